/*
 * Counts the time series and vectors that belong to a set of nodes and turns the counts into
 * warning texts. series_and_vectors_in walks the series first and then the node and relationship
 * embedding maps; left_behind_warnings hands it a membership test over the given nodes and formats
 * what comes back. When the whole graph is asked for, that test is never called.
 */
#include "engine/io/export/left_behind.h"

#include <map>
#include <set>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_payloads.h"

namespace tovlex {

SeriesAndVectors series_and_vectors_in(const DirGraph& graph,
                                       const std::function<bool(std::uint32_t)>& in_scope,
                                       bool every_node) {
  SeriesAndVectors out;
  for (const auto& [node, s] : graph.node_timeseries) {
    // A key above 32 bits is skipped before the cast, which would otherwise wrap it onto another
    // node's index: 4294967297 would become 1.
    if (node > UINT32_MAX || s.dates.empty()) continue;
    const auto index = static_cast<std::uint32_t>(node);
    if (!every_node && !in_scope(index)) continue;
    const auto named = node_type_name_and_id(graph, index);
    if (!named) continue;
    SeriesOfType& entry = out.series[named->first];
    ++entry.nodes;
    for (const auto& [channel, _values] : s.channels) entry.channels.insert(channel);
  }
  auto stores = [&](const EmbeddingStoreMap& map, bool of_edges) {
    for (const auto& [key, store] : map) {
      std::uint64_t vectors = 0;
      for (const auto& [entity, _slot] : store->node_to_slot()) {
        // For the whole graph each slot counts as it stands, without the range check or the
        // endpoint lookup below.
        if (every_node) {
          ++vectors;
          continue;
        }
        if (entity > UINT32_MAX) continue;
        const auto index = static_cast<std::uint32_t>(entity);
        if (!of_edges) {
          if (in_scope(index)) ++vectors;
          continue;
        }
        // A relationship whose endpoints are not found adds nothing to the count.
        const auto ends = graph.backend.edge_endpoints(index);
        if (ends && in_scope(ends->first) && in_scope(ends->second)) ++vectors;
      }
      if (vectors == 0) continue;
      std::string column = key.second;
      // "summary_emb" is reported as "summary"; the length test keeps a key that is just "_emb"
      // from becoming an empty name.
      if (column.size() > 4 && column.ends_with("_emb")) column.resize(column.size() - 4);
      out.stores.push_back(VectorsOfStore{key.first, std::move(column), of_edges, vectors});
    }
  };
  stores(graph.node_embeddings, false);
  stores(graph.edge_embeddings, true);
  return out;
}

std::vector<std::string> left_behind_warnings(const DirGraph& graph,
                                              std::span<const std::uint32_t> nodes, bool all_nodes,
                                              std::string_view what, std::string_view where,
                                              const std::set<std::string>& series_kept) {
  absl::flat_hash_set<std::uint32_t> taken;
  // With `all_nodes` false, an empty `nodes` admits nothing and no warning results; with it true
  // the set can stay empty, as the predicate is not consulted.
  if (!all_nodes) taken.insert(nodes.begin(), nodes.end());
  const SeriesAndVectors found = series_and_vectors_in(
      graph, [&](std::uint32_t node) { return taken.contains(node); }, all_nodes);
  std::vector<std::string> out;
  for (const auto& [type, s] : found.series)
    if (!series_kept.contains(type))
      out.push_back(fmt::format(
        "{}: the time series of {} '{}' node(s) (channels {}) are not carried over; {}", what,
        s.nodes, type, fmt::join(s.channels, ", "), where));
  for (const VectorsOfStore& store : found.stores)
    out.push_back(fmt::format("{}: the {} vector(s) of the {} vector store '{}.{}' are not "
                              "carried over; {}",
                              what, store.vectors, store.of_relationships ? "relationship" : "node",
                              store.type, store.column, where));
  return out;
}

}  // namespace tovlex
