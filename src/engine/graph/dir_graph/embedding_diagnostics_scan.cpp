/*
 * Joins the string values held by nodes or edges with the registered embedding stores, giving one
 * row per type and text column. The public scan checks the filters, picks which kinds to walk and
 * gathers length statistics per column; diag_emit then merges in the stores and appends the rows.
 * Nodes are read type by type through the type index, while relationships are gathered in a single
 * pass over the edges and grouped by type.
 */
#include "engine/graph/dir_graph/embedding_diagnostics_scan.h"

#include <map>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_type_known.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/graph/schema/type_counts.h"

namespace tovlex {

namespace {

// Running statistics of one column. Lengths are in bytes, not characters, and `distinct` keeps its
// own copy of each different text, so memory grows with the variety of the texts.
struct DiagTextStats {
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  std::uint64_t max = 0;
  absl::flat_hash_set<std::string> distinct;
  void add(std::string_view text) {
    ++count;
    total += text.size();
    max = std::max<std::uint64_t>(max, text.size());
    distinct.emplace(text);
  }
};

using DiagColumns = std::map<std::string, DiagTextStats>;

void diag_emit(std::vector<EmbeddingDiagnosticsRow>& out, bool relationship,
               const std::string& type, DiagColumns& columns, const EmbeddingStoreMap& stores,
               std::uint64_t type_size) {
  // Stores of the type add their text columns.
  std::map<std::string, const EmbeddingStore*> type_stores;
  // The map is ordered by type first, so the stores of one type lie next to each other and the
  // walk can stop at the first other type.
  for (auto it = stores.lower_bound({type, std::string()});
       it != stores.end() && it->first.first == type; ++it)
    type_stores.emplace(std::string(embedding_text_column(it->first.second)), it->second.get());
  for (const auto& [column, store] : type_stores) {
    // A store's column that no entity holds as a string gets a zeroed entry here, so its row still
    // appears, with a status of "store_orphan".
    auto [it, inserted] = columns.try_emplace(column);
    // A node store over a built-in field counts every node as holding it.
    if (inserted && !relationship && (column == "id" || column == "title" || column == "type"))
      it->second.count = type_size;
  }
  for (auto& [column, stats] : columns) {
    EmbeddingDiagnosticsRow row;
    row.relationship = relationship;
    row.type = type;
    row.text_column = column;
    row.with_property = stats.count;
    auto s = type_stores.find(column);
    if (s != type_stores.end()) {
      row.has_store = true;
      row.embedded = s->second->slot_count();
      row.dimension = s->second->dimension();
      row.metric = s->second->metric().value_or("cosine");
    }
    const std::uint64_t distinct = stats.distinct.size();
    row.max_length = stats.max;
    row.distinct_count = distinct;
    // Guards the divisions for columns known only from a store. For the texts "ab", "ab" and
    // "abcd" the mean is 8 / 3 and the distinct ratio 2 / 3.
    if (stats.count > 0) {
      row.mean_length = static_cast<double>(stats.total) / static_cast<double>(stats.count);
      row.distinct_ratio = static_cast<double>(distinct) / static_cast<double>(stats.count);
    }
    out.push_back(std::move(row));
  }
}

void diag_node_type(const DirGraph& g, const std::string& type,
                    std::vector<EmbeddingDiagnosticsRow>& out) {
  DiagColumns columns;
  std::uint64_t size = 0;
  if (std::optional<NodeList> nodes = g.nodes_of_type(type)) {
    // Taken from the type index, so nodes whose view is missing below still count towards it.
    size = nodes->size();
    nodes->for_each([&](std::uint32_t n) {
      std::optional<NodeView> view = g.backend.node_view(n);
      if (!view) return;
      for (const NamedValue& p : view->named_properties(g.interner))
        if (p.value.is_string()) columns[p.name].add(p.value.as_str());
    });
  }
  // Runs even when the type has no nodes, so that its stores are still reported.
  diag_emit(out, false, type, columns, g.node_embeddings, size);
}

}  // namespace

std::variant<std::vector<EmbeddingDiagnosticsRow>, std::string> embedding_diagnostics_scan(
    const DirGraph& g, std::optional<std::string_view> node_type,
    std::optional<std::string_view> relationship_type) {
  // Both filters are checked before any scanning. If both name unknown types, the message is about
  // the node type.
  if (node_type && !node_type_known(g, *node_type))
    return missing_node_type_text(g, *node_type, "does not exist in the graph");
  if (relationship_type && !g.has_connection_type(*relationship_type))
    return fmt::format("Relationship type '{}' does not exist in the graph", *relationship_type);
  const bool scan_nodes = node_type || !relationship_type;
  const bool scan_relationships = relationship_type || !node_type;

  std::vector<EmbeddingDiagnosticsRow> out;
  if (scan_nodes) {
    std::vector<std::string> types;
    if (node_type) {
      types.emplace_back(*node_type);
    } else {
      types = g.type_index_names();
      // Types that have a store but no entry in the type index must be listed too. A type with
      // several stores is pushed several times, hence the sort and unique.
      for (const auto& [key, store] : g.node_embeddings) types.push_back(key.first);
      std::sort(types.begin(), types.end());
      types.erase(std::unique(types.begin(), types.end()), types.end());
    }
    for (const std::string& type : types) diag_node_type(g, type, out);
  }
  if (scan_relationships) {
    // Ordered maps, so the relationship rows come out by type and then by column without a
    // separate sort.
    std::map<std::string, DiagColumns> by_type;
    std::map<std::string, std::uint64_t> sizes;
    EdgeIndexIter it = g.backend.edge_indices();
    while (std::optional<std::uint32_t> e = it.next()) {
      const EdgeData* edge = g.backend.edge_record(*e);
      if (edge == nullptr) continue;
      const std::string& type = g.interner.resolve(edge->connection_type);
      if (relationship_type && type != *relationship_type) continue;
      DiagColumns& columns = by_type[type];
      ++sizes[type];
      for (const auto& [key, value] : edge->properties)
        if (value.is_string()) columns[g.interner.resolve(key)].add(value.as_str());
    }
    // Types that have a store but no edges get an empty column set, which diag_emit then fills
    // from the stores.
    for (const auto& [key, store] : g.edge_embeddings)
      if (!relationship_type || key.first == *relationship_type) by_type.try_emplace(key.first);
    if (relationship_type) by_type.try_emplace(std::string(*relationship_type));
    for (auto& [type, columns] : by_type)
      diag_emit(out, true, type, columns, g.edge_embeddings, sizes[type]);
  }
  return out;
}

}  // namespace tovlex
