// Relationship embedding stores in a form that fits any graph: each vector addressed by the
// relationship type, its endpoints' types and ids and, inside a group of parallel relationships,
// the value of a key property. Used by the embedding export file and by copy_embeddings_from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/algorithms/vector/embedding_file.h"
#include "engine/algorithms/vector/skipped_keys.h"

namespace tovlex {

class DirGraph;

// A portable store resolved against a destination graph.
struct ResolvedRelationshipStore {
  PortableRelationshipStore store;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> matches;  // (relationship, entry)
  std::uint64_t skipped = 0;
  // The first entry that names no relationship of the graph.
  std::optional<std::uint64_t> first_skipped;

  void skip(std::uint64_t entry) {
    if (skipped++ == 0) first_skipped = entry;
  }
};

struct RelationshipCarryCounts {
  std::uint64_t stores = 0;
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  std::uint64_t dropped_stores = 0;
  // The stores with vectors naming no relationship of the graph, in order.
  std::vector<StoreSkippedRelationships> skipped_stores;
  bool operator==(const RelationshipCarryCounts&) const = default;
};

// The relationship stores of `g`, by type then store name; or the message of a parallel group
// that the keys cannot tell apart.
std::variant<std::vector<PortableRelationshipStore>, std::string> portable_relationship_stores(
    const DirGraph& g, const RelationshipKeys& keys);

// Validates every store and finds the relationships of `g` its vectors belong to; the message
// of the first failure otherwise. Changes nothing in `g` but its id indexes.
std::variant<std::vector<ResolvedRelationshipStore>, std::string>
resolve_portable_relationship_stores(const DirGraph& g,
                                     std::vector<PortableRelationshipStore> stores,
                                     const RelationshipKeys& keys);

// Installs the resolved stores (a store without any match is dropped and leaves an installed
// store of its key alone), logging each for a durable graph.
RelationshipCarryCounts install_resolved_relationship_stores(
    DirGraph& g, std::vector<ResolvedRelationshipStore> stores);

}  // namespace tovlex
