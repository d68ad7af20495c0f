// The refusal of the methods that return a dict keyed by node id or title when two nodes share a
// key: a dict would silently keep one of them.
#pragma once

#include <Python.h>

#include "python/binding/py_ref.h"

namespace tovlex::py {

struct NodeKeyContext {
  const char* operation;  // the method as the message names it, e.g. "degrees()"
  const char* remedy;     // what the caller should do instead
  bool by_title;          // keyed by title (else by id)
};

inline constexpr NodeKeyContext kToNetworkxKeyContext{
    "to_networkx()",
    "give the colliding node types disjoint ids, or export with node_key='type_id' to key nodes "
    "by (node_type, id) - the export always covers the whole graph, so narrowing the selection "
    "cannot avoid this",
    false};
inline constexpr NodeKeyContext kEmbeddingsKeyContext{
    "embeddings()",
    "call the two-arg form embeddings(node_type, text_column) once per type, which keys a single "
    "type's id namespace",
    false};
inline constexpr NodeKeyContext kDegreesKeyContext{
    "degrees()",
    "use degree_centrality() instead, whose ResultView carries one row per node with its type and "
    "id",
    true};
inline constexpr NodeKeyContext kLengthsFromKeyContext{
    "shortest_path_lengths_from()", "pass target_type= to pick one id namespace", false};

// The ArgumentError for `key` met twice, not raised.
PyRef check_node_key_choice(const NodeKeyContext& context, PyObject* key);

// Raises check_node_key_choice's error.
[[noreturn]] void raise_node_key_choice(const NodeKeyContext& context, PyObject* key);

}  // namespace tovlex::py
