/*
 * Checks vectors meant for the nodes of one type and writes them into that type's store for a
 * column. The upsert works in two halves: the first only reads, and returns a message at the first
 * failed check; the second creates or fetches the store, writes each vector, records the touched
 * nodes and advances the change counter. A refused call therefore leaves the graph as it was.
 */
#include "engine/algorithms/vector/node_embedding_writes.h"
#include "engine/datatypes/format.h"

#include <cmath>

#include <fmt/format.h>

#include "engine/algorithms/vector/metrics.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/embedding_capture.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/graph/schema/embedding_store.h"
#include "engine/graph/schema/type_counts.h"

namespace tovlex {

std::optional<std::string> check_text_column(const DirGraph& g, std::string_view type,
                                             std::string_view column) {
  // These two names are accepted for any type, before a single node is read.
  if (column == "id" || column == "title") return std::nullopt;
  for (const FieldAliasMap* aliases : {g.id_field_aliases.get(), g.title_field_aliases.get()}) {
    if (aliases == nullptr) continue;
    auto it = aliases->find(std::string(type));
    if (it != aliases->end() && it->second == column) return std::nullopt;
  }
  bool found = false;
  if (std::optional<NodeList> nodes = g.nodes_of_type(type)) {
    PinGuard pin = g.backend.pin_reads();
    nodes->for_each([&](std::uint32_t node) {
      // The callback cannot end the walk, so once one node has the property the rest are passed
      // over without being read.
      if (found) return;
      std::optional<NodeView> view = g.backend.node_view(node);
      if (!view) return;
      ValueRef value = view->property_by_name(column);
      // A null value does not count: a column that is null on every node of the type is reported
      // as not found.
      if (value.has_value() && !value.get()->is_null()) found = true;
    });
  }
  if (found || column == "node_type" || column == "label" || column == "name" || column == "type")
    return std::nullopt;
  return fmt::format(
      "Source column '{}' not found on any '{}' node. set_embeddings() expects the text column "
      "name (e.g. 'summary'), not the embedding store name.",
      column, type);
}

std::optional<std::string> check_metric_name(std::string_view metric) {
  if (metric_kind_from_name(metric)) return std::nullopt;
  return fmt::format("Unknown distance metric '{}'. Use cosine, dot_product, euclidean, or poincare.",
                     metric);
}

std::variant<NodeEmbeddingUpsert, std::string> upsert_node_embeddings(
    DirGraph& g, const std::string& type, const std::string& column,
    const std::optional<std::string>& metric,
    const std::vector<std::pair<std::uint32_t, std::vector<float>>>& entries) {
  const EmbeddingStore* existing = node_store(g, type, column);
  if (!g.nodes_of_type(type)) return missing_node_type_text(g, type, "does not exist in the graph");
  if (!entries.empty()) {
    if (std::optional<std::string> refused = check_text_column(g, type, column)) return *refused;
  }
  // Starts as the existing store's dimension, otherwise as the length of the first vector. With no
  // store and vectors of length 3, 3 and 4, it becomes 3 and the third vector is refused.
  std::optional<std::uint64_t> expected;
  if (existing != nullptr) expected = existing->dimension();
  for (const auto& [node, vector] : entries) {
    for (std::size_t i = 0; i < vector.size(); ++i) {
      if (!std::isfinite(vector[i])) {
        return fmt::format("Invalid embedding: vector coordinate {} must be finite (got {})", i,
                           format_float32_shortest(vector[i]));
      }
    }
    if (!expected) expected = vector.size();
    if (vector.size() != *expected) {
      if (existing != nullptr) {
        return fmt::format("Inconsistent embedding dimension: store has {} but got {}", *expected,
                           vector.size());
      }
      return fmt::format("Inconsistent embedding dimensions: expected {} but got {}", *expected,
                         vector.size());
    }
  }
  // Placed after the type check, so an empty list for an unknown type still gets the message. Past
  // this line there is at least one entry, so expected holds a value.
  if (entries.empty()) return NodeEmbeddingUpsert{};
  // The flag keeps what is needed of existing, which must not be read after node_store_mut: the
  // store it points to may have been replaced by a copy.
  const bool created = existing == nullptr;
  if (created) {
    // The metric argument is used only here; a store that already exists keeps its own.
    install_node_store(g, type, embedding_store_name(column),
                       make_arc<EmbeddingStore>(*expected, metric));
  }
  // A store shared with a snapshot (the statement's undo copy among them) is copied first.
  EmbeddingStore* store = node_store_mut(g, type, column);
  std::vector<std::uint32_t> nodes;
  nodes.reserve(entries.size());
  for (const auto& [node, vector] : entries) {
    store->upsert(node, vector);
    store->forget_text_hash(node);
    nodes.push_back(node);
  }
  if (!created) store->set_model(std::nullopt);
  record_node_embedding_change(g, type, column, 1, nodes);
  // One step per call, however many entries were written.
  ++g.change_counter;
  return NodeEmbeddingUpsert{store->slot_count(), store->dimension(), created};
}

}  // namespace tovlex
