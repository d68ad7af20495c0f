/*
 * Walks a value and replaces the node references in it, descending through nested lists and maps.
 * An empty optional means that nothing changed, and each level passes that upward so untouched
 * containers are not rebuilt. Node values are kept in the caller's cache and never refreshed
 * there, so a cache goes on showing each node as it was at its first lookup.
 */
#include "engine/session/node_refs.h"

#include <string>
#include <vector>

#include "engine/datatypes/prop_map.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/node_reads.h"
#include "engine/util/stack.h"

namespace tovlex::noderefs {

namespace {

// The result points into the cache, where the next insertion may move entries, so rebind copies it
// into its own result at once. An index without a node is cached as Null, which spares a repeated
// lookup too.
const Value& node_value(const DirGraph& graph, std::uint32_t index, NodeValueCache& cache) {
  auto it = cache.find(index);
  if (it != cache.end()) return it->second;
  std::optional<NodeValue> node = cypher::node_value_for_index(graph, index);
  Value v = node ? Value::node(std::move(*node)) : Value::null();
  return cache.emplace(index, std::move(v)).first->second;
}

std::optional<Value> rebind(const DirGraph& graph, const Value& value, NodeValueCache& cache);

std::optional<Value> rebind_list(const DirGraph& graph, const ValueList& list,
                                 NodeValueCache& cache) {
  // The copy is made only when the first element changes, so lists without references cost a
  // walk and no allocation.
  std::optional<ValueList> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::optional<Value> fresh = rebind(graph, list[i], cache);
    if (!fresh) continue;
    if (!out) out.emplace(list);
    (*out)[i] = std::move(*fresh);
  }
  if (!out) return std::nullopt;
  return Value::list(std::move(*out));
}

std::optional<Value> rebind_map(const DirGraph& graph, const Arc<PropMap>& map,
                                NodeValueCache& cache) {
  std::optional<std::vector<PropEntry>> out;
  for (std::size_t i = 0; i < map->size(); ++i) {
    std::optional<Value> fresh = rebind(graph, (*map)[i].value, cache);
    if (!fresh) continue;
    // Copies every entry, so keys and unchanged values keep their positions; later hits in the
    // same map overwrite this one copy.
    if (!out) out.emplace(map->entries().begin(), map->entries().end());
    (*out)[i].value = std::move(*fresh);
  }
  if (!out) return std::nullopt;
  return Value::map(std::move(*out));
}

std::optional<Value> rebind(const DirGraph& graph, const Value& value, NodeValueCache& cache) {
  switch (value.tag()) {
    case ValueTag::NodeRef: return node_value(graph, value.as_node_ref(), cache);
    case ValueTag::List:
      // Nesting depth comes from the data, so each descent into a container goes through
      // ensure_stack.
      return ensure_stack([&] { return rebind_list(graph, value.as_list(), cache); });
    case ValueTag::Map:
      return ensure_stack([&] { return rebind_map(graph, value.as_map(), cache); });
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<Value> rebind_value(const DirGraph& graph, const Value& value,
                                  NodeValueCache& cache) {
  return rebind(graph, value, cache);
}

}  // namespace tovlex::noderefs
