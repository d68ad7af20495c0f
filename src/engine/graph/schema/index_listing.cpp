/*
 * Flattens a graph's index registries into listing rows and renders a row as one line of text.
 * index_listing_rows collects equality, composite, range, text and vector rows in that order, then
 * sorts them by name and kind. While index_build_pending is set, the first three families come
 * from the declarations instead of the built maps, whereas text and vector rows are read from the
 * live indexes in both states. Node embedding stores are summarised with or without an index, and
 * the ones without are filtered out only when rows are made.
 */
#include "engine/graph/schema/index_listing.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/text_index/text_index_graph.h"

namespace tovlex {
namespace {

constexpr std::string_view kIndexListingEmbSuffix = "_emb";

// The property a store's source column stands for: the column without its "_emb" ending.
std::string index_listing_store_property(const std::string& column) {
  // The length test has to come first: for a column shorter than the suffix the subtraction would
  // wrap and substr would throw. "title_emb" has 9 characters, 4 of them suffix, so the first 5
  // are kept: "title". A column without the ending comes back unchanged.
  if (column.size() >= kIndexListingEmbSuffix.size() &&
      std::string_view(column).substr(column.size() - kIndexListingEmbSuffix.size()) ==
          kIndexListingEmbSuffix)
    return column.substr(0, column.size() - kIndexListingEmbSuffix.size());
  return column;
}

// Leaves delta, stale and unembedded unset, so a reader can tell "lag does not apply" from a lag
// of zero.
IndexListingRow index_listing_plain_row(const std::string& label, std::vector<std::string> properties,
                                        IndexListingKind kind, bool deferred) {
  IndexListingRow row;
  // The name is built before `properties` is moved into the row below. The count decides the form,
  // not the kind: {"age"} gives "Person.age" and {"first", "last"} gives "Person.(first,last)". A
  // composite index over a single property therefore shares its name with an equality index on it.
  row.name = properties.size() == 1 ? fmt::format("{}.{}", label, properties.front())
                                    : fmt::format("{}.({})", label, fmt::join(properties, ","));
  row.labels_or_types = {label};
  row.properties = std::move(properties);
  row.deferred = deferred;
  row.kind = kind;
  return row;
}

IndexListingRow index_listing_vector_row(const std::string& type, const std::string& property,
                                         bool relationship, std::uint64_t delta,
                                         std::uint64_t unembedded) {
  IndexListingRow row;
  row.name = relationship ? fmt::format("relationship:{}.{}", type, property)
                          : fmt::format("{}.{}", type, property);
  row.labels_or_types = {type};
  row.properties = {property};
  row.relationship = relationship;
  row.delta = delta;
  // Derived from delta here, so the two fields cannot disagree in a vector row.
  row.stale = delta != 0;
  row.unembedded = unembedded;
  row.kind = IndexListingKind::Vector;
  return row;
}

void index_listing_edge_vector_rows(const DirGraph& graph, std::vector<IndexListingRow>& out) {
  // Fetched at the first store that has an index and reused for the rest, so a graph without edge
  // vector indexes never asks for the counts.
  Arc<EdgeTypeCounts> edge_counts;
  for (const auto& [key, store] : graph.edge_embeddings) {
    if (!store || !store->has_index()) continue;
    const std::uint64_t stored = store->slot_count();
    if (!edge_counts) edge_counts = graph.edge_type_counts();
    auto it = edge_counts->find(key.first);
    // A type missing from the counts has no edges. The subtraction below is guarded because both
    // numbers are unsigned: 10 edges and 7 vectors give 3 unembedded, while 5 edges and 7 vectors
    // give 0 instead of wrapping.
    const std::uint64_t entities = it == edge_counts->end() ? 0 : it->second;
    out.push_back(index_listing_vector_row(key.first, index_listing_store_property(key.second),
                                           true, store->delta().pending(stored),
                                           entities > stored ? entities - stored : 0));
  }
}

}  // namespace

std::string_view IndexListingRow::type_text() const noexcept {
  // Equality and composite rows share one text, so code that must tell them apart has to look at
  // `kind`.
  switch (kind) {
    case IndexListingKind::Equality:
    case IndexListingKind::Composite: return "PROPERTY";
    case IndexListingKind::Range: return "RANGE";
    case IndexListingKind::Text: return "FULLTEXT";
    case IndexListingKind::Vector: return "VECTOR";
  }
  return "PROPERTY";
}

IndexListingRow text_index_listing_row(const TextIndexListingSource& source, bool relationship,
                                       std::uint64_t current_bound) {
  IndexListingRow row;
  row.name = relationship
                 ? fmt::format("relationship:{}.{}", source.label_or_type, source.property)
                 : fmt::format("{}.{}", source.label_or_type, source.property);
  row.labels_or_types = {source.label_or_type};
  row.properties = {source.property};
  row.relationship = relationship;
  // Entities above the build bound count as outstanding without being marked. Built at 100, now at
  // 130, with 4 changed rows: added is 30 and delta 34. A current bound below the built one adds 0
  // instead of wrapping.
  const std::uint64_t added =
      current_bound > source.built_bound ? current_bound - source.built_bound : 0;
  row.delta = source.changed_rows + added;
  row.stale = *row.delta != 0;
  row.kind = IndexListingKind::Text;
  return row;
}

std::vector<EmbeddingStoreSummary> list_node_embedding_stores(const DirGraph& graph) {
  std::vector<EmbeddingStoreSummary> out;
  for (const auto& [key, store] : graph.node_embeddings) {
    if (!store) continue;
    EmbeddingStoreSummary summary;
    summary.node_type = key.first;
    summary.text_column = index_listing_store_property(key.second);
    std::uint64_t vectors = 0;
    {
      // Counts read together under the index's read lock, so a refresh running beside this
      // cannot tear them.
      EmbeddingStore::ReadIndex read = store->read_index();
      // `read` holds the lock until the inner scope ends, so has_index, the vector count and the
      // delta describe one state of the store. `vectors` is declared outside because the
      // unembedded count needs it after the lock is gone.
      summary.has_index = read.index != nullptr;
      vectors = store->slot_count();
      summary.delta = store->delta().pending(vectors);
    }
    summary.stale = summary.delta != 0;
    const std::uint64_t nodes = graph.type_node_count(key.first);
    summary.unembedded = nodes > vectors ? nodes - vectors : 0;
    out.push_back(std::move(summary));
  }
  return out;
}

std::vector<CompositeIndexEntry> list_composite_indexes(const DirGraph& graph) {
  std::vector<CompositeIndexEntry> out;
  // The built map is not looked at while the build is owed, so declared and built entries are
  // never mixed in one result.
  if (graph.declared_indexes.index_build_pending) {
    for (const auto& [type, properties] : graph.declared_indexes.composite_index_keys)
      out.push_back(CompositeIndexEntry{type, properties, true});
    return out;
  }
  for (const auto& [key, layer] : graph.composite_indices)
    out.push_back(CompositeIndexEntry{key.first, key.second, false});
  return out;
}

std::vector<EqualityIndexEntry> list_equality_indexes(const DirGraph& graph) {
  std::vector<EqualityIndexEntry> out;
  if (graph.declared_indexes.index_build_pending) {
    for (const auto& [type, property] : graph.declared_indexes.property_index_keys)
      out.push_back(EqualityIndexEntry{type, property, true});
    return out;
  }
  for (const auto& [key, layer] : graph.property_indices)
    out.push_back(EqualityIndexEntry{key.first, key.second, false});
  return out;
}

std::vector<IndexListingRow> index_listing_rows(const DirGraph& graph) {
  std::vector<IndexListingRow> rows;
  // The built index maps are hash maps: each family is put in key order first, so that rows
  // equal in name and kind still come out the same in every process.
  const DeclaredIndexes& declared = graph.declared_indexes;
  // The two list helpers called below test the same flag themselves, so it must not change during
  // this call, or rows could carry the wrong state.
  const bool deferred = declared.index_build_pending;
  std::vector<TypePropKey> equality;
  std::vector<TypePropsKey> composite;
  std::vector<TypePropKey> range;
  if (deferred) {
    range = declared.range_index_keys;
  } else {
    for (const auto& [key, layer] : graph.range_indices) range.push_back(key);
  }
  // The helper returns its entries by value, which is why their strings can be moved out. Each
  // entry's own deferred flag is dropped, as `deferred` speaks for the whole family.
  for (EqualityIndexEntry& entry : list_equality_indexes(graph))
    equality.emplace_back(std::move(entry.node_type), std::move(entry.property));
  for (CompositeIndexEntry& entry : list_composite_indexes(graph))
    composite.emplace_back(std::move(entry.node_type), std::move(entry.properties));
  std::sort(equality.begin(), equality.end());
  std::sort(composite.begin(), composite.end());
  std::sort(range.begin(), range.end());
  for (const auto& [label, property] : equality)
    rows.push_back(index_listing_plain_row(label, {property}, IndexListingKind::Equality, deferred));
  for (const auto& [label, properties] : composite)
    rows.push_back(index_listing_plain_row(label, properties, IndexListingKind::Composite, deferred));
  for (const auto& [label, property] : range)
    rows.push_back(index_listing_plain_row(label, {property}, IndexListingKind::Range, deferred));
  // FULLTEXT rows, node text indexes first; the delta is what a refresh would index.
  for (const bool relationship : {false, true}) {
    const std::uint64_t bound =
        relationship ? relationship_text_slot_bound(graph) : node_text_slot_bound(graph);
    for (const TextIndexEntry& entry : relationship ? relationship_text_index_entries(graph)
                                                    : node_text_index_entries(graph)) {
      // The same bound is passed as built and as current, so text_index_listing_row adds nothing
      // for new entities and the delta is exactly what text_index_pending counted.
      const TextIndexListingSource source{entry.type, entry.property,
                                          text_index_pending(*entry.index, graph, relationship),
                                          bound};
      rows.push_back(text_index_listing_row(source, relationship, bound));
    }
  }
  for (const EmbeddingStoreSummary& store : list_node_embedding_stores(graph)) {
    if (!store.has_index) continue;
    rows.push_back(index_listing_vector_row(store.node_type, store.text_column, false,
                                            store.delta, store.unembedded));
  }
  index_listing_edge_vector_rows(graph, rows);

  // Stability matters because different keys can give one name: label "a.b" with property "c" and
  // label "a" with property "b.c" both become "a.b.c". Such rows keep the order they were appended
  // in. When only the names match, the kind decides, so an equality row precedes a text row.
  std::stable_sort(rows.begin(), rows.end(), [](const IndexListingRow& a, const IndexListingRow& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.kind < b.kind;
  });
  return rows;
}

std::string index_listing_summary(const IndexListingRow& row) {
  // Both vectors must hold at least one entry, since front() on an empty vector is undefined.
  const std::string& label = row.labels_or_types.front();
  const std::string& property = row.properties.front();
  const std::string_view prefix = row.relationship ? "relationship:" : "";
  std::string out;
  switch (row.kind) {
    case IndexListingKind::Equality: out = fmt::format("{}.{}", label, property); break;
    case IndexListingKind::Composite:
      // Joined with ", " where the row's name uses ",", so a composite summary does not equal the
      // row's name.
      out = fmt::format("{}.({})", label, fmt::join(row.properties, ", "));
      break;
    case IndexListingKind::Range: out = fmt::format("{}.{} [range]", label, property); break;
    case IndexListingKind::Text:
      out = fmt::format("{}{}.{} [text]", prefix, label, property);
      break;
    case IndexListingKind::Vector:
      out = fmt::format("{}{}.{} [vector]", prefix, label, property);
      break;
  }
  // Comes after the kind tag, as in "Person.age [range] [deferred]".
  if (row.deferred) out += " [deferred]";
  return out;
}

}  // namespace tovlex
