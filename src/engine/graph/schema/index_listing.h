// One row per installed index, shared by SHOW INDEXES, the index procedures and the schema
// overview's index summary.
//
// Five families: equality and composite indexes (PROPERTY), range indexes (RANGE), BM25 text
// indexes (FULLTEXT) and vector indexes over embedding stores (VECTOR). Text and vector rows also
// say how far the index lags the graph (`delta`, `stale`); vector rows how many entities of the
// indexed type carry no vector (`unembedded`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovlex {

class DirGraph;

// In the order rows with one name are listed.
enum class IndexListingKind : std::uint8_t { Equality, Composite, Range, Text, Vector };

struct IndexListingRow {
  std::optional<std::uint64_t> delta;
  std::optional<std::uint64_t> unembedded;
  std::string name;
  // Always exactly one entry: the node label or relationship type.
  std::vector<std::string> labels_or_types;
  // One entry, or a composite index's property list.
  std::vector<std::string> properties;
  bool relationship = false;
  bool deferred = false;
  std::optional<bool> stale;
  IndexListingKind kind = IndexListingKind::Equality;

  // "PROPERTY", "RANGE", "FULLTEXT", "VECTOR".
  std::string_view type_text() const noexcept;
  // "NODE" or "RELATIONSHIP".
  std::string_view entity_type_text() const noexcept { return relationship ? "RELATIONSHIP" : "NODE"; }
  // "ONLINE" or "DEFERRED".
  std::string_view state_text() const noexcept { return deferred ? "DEFERRED" : "ONLINE"; }

  friend bool operator==(const IndexListingRow&, const IndexListingRow&) = default;
};

// What a text index tells the listing about itself: rows recorded as changed since the build and
// the entity bound (node or edge index bound) it was built at.
struct TextIndexListingSource {
  std::string label_or_type;
  std::string property;
  std::uint64_t changed_rows = 0;
  std::uint64_t built_bound = 0;
};

// The text row of one text index, given the graph's current node (or edge) index bound.
IndexListingRow text_index_listing_row(const TextIndexListingSource& source, bool relationship,
                                       std::uint64_t current_bound);

// One node embedding store as the index listing and the store procedures see it: how far its
// vector index lags (`delta`: changed slots plus vectors added after the build) and how many
// nodes of the type carry no vector.
struct EmbeddingStoreSummary {
  std::string node_type;
  // The store's column without a trailing "_emb".
  std::string text_column;
  std::uint64_t delta = 0;
  std::uint64_t unembedded = 0;
  bool has_index = false;
  bool stale = false;
  friend bool operator==(const EmbeddingStoreSummary&, const EmbeddingStoreSummary&) = default;
};

// One summary per node embedding store, in registry order (callers sort when they need to).
std::vector<EmbeddingStoreSummary> list_node_embedding_stores(const DirGraph& graph);

// One composite index: the node type, its properties in column order, and whether it is a
// declaration whose build a deferred load still owes.
struct CompositeIndexEntry {
  std::string node_type;
  std::vector<std::string> properties;
  bool deferred = false;
  friend bool operator==(const CompositeIndexEntry&, const CompositeIndexEntry&) = default;
};

// While the deferred build is owed: the declared composite indexes in declaration order, each
// deferred. Otherwise the built ones, in the index map's order.
std::vector<CompositeIndexEntry> list_composite_indexes(const DirGraph& graph);

// One equality index: the node type, the property, and whether it is a declaration whose build
// a deferred load still owes.
struct EqualityIndexEntry {
  std::string node_type;
  std::string property;
  bool deferred = false;
  friend bool operator==(const EqualityIndexEntry&, const EqualityIndexEntry&) = default;
};

// While the deferred build is owed: the declared equality indexes in declaration order, each
// deferred. Otherwise the built in-memory ones, in the index map's order.
std::vector<EqualityIndexEntry> list_equality_indexes(const DirGraph& graph);

// Every index of the graph, sorted by name (bytes), then by kind; rows equal in both keep the
// family order. While a deferred load still owes its index build, equality, composite and range
// indexes are listed from their declarations with state DEFERRED.
std::vector<IndexListingRow> index_listing_rows(const DirGraph& graph);

// The one-line summary of a row in the schema overview: "Person.name", "Person.(first, last)",
// "Person.age [range]", "relationship:KNOWS.text [vector]", with " [deferred]" appended while the
// build is owed.
std::string index_listing_summary(const IndexListingRow& row);

}  // namespace tovlex
