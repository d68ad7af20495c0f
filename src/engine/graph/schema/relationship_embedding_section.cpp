/*
 * Turns saved records of relationship embeddings into live stores, and live stores back into
 * records. On reading, a record is first checked against itself, then becomes a store whose norms
 * are recomputed, and last is compared with the relationships of the loaded graph. A failed check
 * comes back as a message, not an exception, and the caller puts the key of the store in front of
 * it. Writing copies out of the stores and leaves them as they were.
 */
#include "engine/graph/schema/relationship_embedding_section.h"
#include "engine/datatypes/format.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/embedding_registry.h"

namespace tovlex {

namespace {

// Checks one record and builds its store; the reason of the first failed check otherwise.
std::variant<EmbeddingStore, std::string> build_store(const DirGraph& g, const std::string& type,
                                                      const std::string& name,
                                                      EdgeEmbeddingStoreRecord record) {
  // Inverts slot_to_edge and finds duplicates on the way: [7, 9, 7] gives 7 -> 0 and 9 -> 1, then
  // the third insert fails and 7 is reported. This must come before slot_to_edge is moved into the
  // store.
  EmbeddingStore::EntityMap to_slot;
  to_slot.reserve(record.slot_to_edge.size());
  for (std::uint64_t slot = 0; slot < record.slot_to_edge.size(); ++slot) {
    if (!to_slot.emplace(record.slot_to_edge[slot], slot).second)
      return fmt::format("relationship slot {} appears more than once", record.slot_to_edge[slot]);
  }
  if (type.empty()) return std::string("relationship type is empty");
  if (name.size() < 4 || !name.ends_with(kEmbeddingStoreSuffix))
    return fmt::format("embedding property '{}' is not a canonical *_emb store name", name);
  if (record.dimension == 0) return std::string("embedding dimension is zero");

  EmbeddingStore::EntityMap hashes(record.source_hashes.begin(), record.source_hashes.end());
  // The vectors and strings of the record are moved out here, so nothing below may read them from
  // `record`; the later checks ask the store instead.
  EmbeddingStore store = EmbeddingStore::from_parts(
      record.dimension, std::move(record.data), std::move(record.slot_to_edge), std::move(to_slot),
      std::move(record.metric), std::move(record.model_id), std::move(hashes));
  // Consistency of the parts comes before the norms, so a record whose parts do not fit together
  // is refused before its vectors are worked on.
  if (std::optional<std::string> broken = store.check_invariants()) return *broken;
  if (std::optional<NonFiniteComponent> bad = store.recompute_norms_checked())
    return fmt::format("vector coordinate {} must be finite (got {})", bad->position,
                       format_float32_shortest(bad->value));
  // Reported in relationship order so the same file always names the same relationship.
  std::vector<std::uint64_t> hashed;
  // A source hash must belong to a relationship that has a vector. Strays are collected first and
  // the smallest is named: absent 12 and 5 report 5, whatever order the map is walked in.
  for (const auto& [edge, hash] : store.text_hashes())
    if (!store.node_to_slot().contains(edge)) hashed.push_back(edge);
  if (!hashed.empty())
    return fmt::format("source hash names absent relationship slot {}",
                       *std::min_element(hashed.begin(), hashed.end()));

  const GraphBackend& backend = g.backend.innermost();
  for (std::uint64_t edge : store.slot_to_node()) {
    // The store holds 64-bit numbers but the backend takes 32-bit ones. Without the range test,
    // 4294967299 would be cut to 3 and relationship 3 would be checked in its place.
    const EdgeData* data = edge <= std::numeric_limits<std::uint32_t>::max()
                               ? backend.edge_record(static_cast<std::uint32_t>(edge))
                               : nullptr;
    if (data == nullptr) return fmt::format("relationship slot {} is not live", edge);
    // A type the interner cannot name comes from a damaged file: refused like any other
    // problem of the section rather than stopping the engine.
    const std::string* actual = g.interner.find(data->connection_type);
    if (actual == nullptr) return fmt::format("relationship slot {} has an unknown type", edge);
    if (*actual != type)
      return fmt::format("relationship slot {} has type '{}', expected '{}'", edge, *actual, type);
    // The cast loses nothing here: a larger number left `data` null and has already returned.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> ends =
        backend.edge_endpoints(static_cast<std::uint32_t>(edge));
    if (!ends) return fmt::format("relationship slot {} has no endpoints", edge);
    if (!backend.node_type_of(ends->first) || !backend.node_type_of(ends->second))
      return fmt::format("relationship slot {} has a dead endpoint", edge);
  }
  return store;
}

}  // namespace

// Takes the records by value so that each can be moved into its store. A failure at the third
// record also drops the two stores already built.
std::variant<EmbeddingStoreMap, std::string> decode_relationship_embedding_section(
    const DirGraph& g, binary_codec::EdgeEmbeddingStores records) {
  // An empty section is an error, not a graph without stores.
  if (records.empty()) return std::string("required payload contains no stores");
  EmbeddingStoreMap out;
  for (auto& [key, record] : records) {
    std::variant<EmbeddingStore, std::string> built =
        build_store(g, key.first, key.second, std::move(record));
    if (auto* reason = std::get_if<std::string>(&built))
      return fmt::format("store '{}.{}' is invalid: {}", key.first, key.second, *reason);
    out.emplace(key, make_arc<EmbeddingStore>(std::move(std::get<EmbeddingStore>(built))));
  }
  return out;
}

namespace {

U64Map to_u64_map(const EmbeddingStore::EntityMap& m) { return U64Map(m.begin(), m.end()); }

}  // namespace

// Unlike the relationship form, this one saves both directions of the slot map and the auto
// refresh limit.
binary_codec::NodeEmbeddingStores node_store_records(const EmbeddingStoreMap& stores) {
  binary_codec::NodeEmbeddingStores out;
  for (const auto& [key, store] : stores) {
    NodeEmbeddingStoreRecord r;
    r.dimension = store->dimension();
    r.data.assign(store->data().begin(), store->data().end());
    r.node_to_slot = to_u64_map(store->node_to_slot());
    r.slot_to_node = store->slot_to_node();
    r.metric = store->metric();
    r.model_id = store->model();
    r.source_hashes = to_u64_map(store->text_hashes());
    r.auto_refresh_limit = store->delta().auto_refresh_limit();
    out.emplace(key, std::move(r));
  }
  return out;
}

// In these stores `slot_to_node` holds relationship numbers. The inverse map is not written;
// build_store derives it again on reading.
binary_codec::EdgeEmbeddingStores relationship_store_records(const EmbeddingStoreMap& stores) {
  binary_codec::EdgeEmbeddingStores out;
  for (const auto& [key, store] : stores) {
    EdgeEmbeddingStoreRecord r;
    r.dimension = store->dimension();
    r.data.assign(store->data().begin(), store->data().end());
    r.slot_to_edge = store->slot_to_node();
    r.metric = store->metric();
    r.model_id = store->model();
    r.source_hashes = to_u64_map(store->text_hashes());
    out.emplace(key, std::move(r));
  }
  return out;
}

}  // namespace tovlex
