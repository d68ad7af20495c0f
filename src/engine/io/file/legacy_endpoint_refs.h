// Stored node references in a loaded graph. Titles and property values of nodes and
// relationships may hold bare node references (NodeRef), written by older builds; a node index
// means nothing outside the graph object that wrote it, so every load ends by rewriting them the
// way values leaving a query are rewritten: a reference becomes the referenced node's title, and
// Null when that node does not exist or the reference closes a cycle of titles. A graph holding
// none is only scanned. The rewrite is refused when it would break a declared constraint, and
// the load then publishes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "engine/datatypes/interned_key.h"
#include "engine/io/file/portable/load_memory.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::graph_file {

// The properties whose stored values were rewritten: indexes built over them before the
// rewrite describe values that are no longer there.
struct NormalizedPropertyKeys {
  absl::flat_hash_set<std::pair<std::string, std::string>> node_keys;  // (node type, property)
  absl::flat_hash_set<std::pair<std::uint64_t, std::uint64_t>> edge_keys;  // (connection, property)
};

// Rewrites every stored value that holds a node reference. With a budget, the values to rewrite
// are charged on top of the load's estimated peak first; over the ceiling the load is refused
// (an out-of-memory error) before anything changes. Throws the decode error of a damaged
// relationship record, and an invalid-data error "legacy endpoint-reference normalization was
// refused before publication: ..." when the rewrite would introduce a constraint violation.
NormalizedPropertyKeys normalize_legacy_endpoint_references(DirGraph& g,
                                                            std::optional<LoadBudget> budget);

// The disk directory load's step: the same rewrite without a budget.
void load_disk_dir_normalize(DirGraph& g);

}  // namespace tovlex::graph_file
