/*
 * Converts the vector (HNSW) and text indexes attached to a graph's nodes and relationships to
 * section bytes and back. Encoders give no section when there is nothing to index, and codec
 * errors during a save surface as EngineError. On the way back, an HNSW record is attached only
 * after its graph and delta are checked against the vectors the store holds. The restore functions
 * skip a record that does not fit, while install_vector_index_records reports the first such
 * record and attaches none. Text index records are rebuilt one by one, and those the loaded graph
 * cannot use are passed over.
 */
#include "engine/io/file/portable/index_sections.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "engine/datatypes/interned_key.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_type_known.h"
#include "engine/graph/embeddings/hnsw.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/graph/schema/embedding_store.h"
#include "engine/graph/text_index/text_index.h"
#include "engine/graph/text_index/text_index_graph.h"
#include "engine/io/file/portable/section_io.h"
#include "engine/util/error.h"

namespace tovlex::graph_file {

namespace {

bool hnsw_record_fits(const EmbeddingStore& store, const VectorIndexRecord& r);

// One store with an index, held under its read lock until the section's bytes exist.
struct HeldIndexStore {
  std::string type_name;
  std::string text_column;
  IndexDelta::Snapshot delta;
  EmbeddingStore::ReadIndex index;
};

// Gives nullopt, not an empty section, when no store has an index. All the read locks gathered in
// `held` last until the function returns, so the graphs copied into the records cannot be swapped
// out between stores.
std::optional<Bytes> encode_index_records_of(const EmbeddingStoreMap& stores) {
  std::vector<HeldIndexStore> held;
  for (const auto& [key, store] : stores) {
    // The delta first, then the index: the delta lock is never held while the index lock is
    // waited for.
    IndexDelta::Snapshot snapshot = store->delta().snapshot();
    EmbeddingStore::ReadIndex index = store->read_index();
    // A store without an index adds nothing, and its read lock ends with this iteration.
    if (index.index == nullptr) continue;
    held.push_back(HeldIndexStore{key.first, std::string(embedding_text_column(key.second)),
                                  std::move(snapshot), std::move(index)});
  }
  if (held.empty()) return std::nullopt;
  // Ordered by type, then text column, so the bytes do not depend on the order in which the map
  // yields its stores.
  std::sort(held.begin(), held.end(), [](const HeldIndexStore& a, const HeldIndexStore& b) {
    return std::tie(a.type_name, a.text_column) < std::tie(b.type_name, b.text_column);
  });
  std::vector<VectorIndexRecord> records;
  records.reserve(held.size());
  for (const HeldIndexStore& h : held) {
    const HnswIndex& ix = *h.index.index;
    VectorIndexRecord r;
    r.type_name = h.type_name;
    r.text_column = h.text_column;
    r.m = ix.m;
    r.ef_construction = ix.ef_construction;
    r.ef_search = ix.ef_search;
    r.metric = ix.metric;
    r.dimension = ix.dimension;
    r.point_count = ix.node_count;
    r.levels = ix.levels;
    r.neighbours = ix.layers;
    r.entry_point = ix.entry_point;
    r.top_level = ix.max_level;
    r.level_seed = ix.seed;
    r.level_draws = ix.draws;
    // These three members rebuild the delta on load. The bound has to equal point_count and each
    // pending slot has to lie below it, or hnsw_record_fits turns the record down.
    r.indexed_slots = h.delta.indexed_bound;
    r.auto_refresh_limit = h.delta.auto_refresh_limit;
    r.pending_slots = h.delta.changed;
    records.push_back(std::move(r));
  }
  try {
    return binary_codec::encode_vector_index_section(records);
  } catch (const binary_codec::BinaryCodecError& e) {
    throw EngineError::file_io(e.text(), IoKind::Other);
  }
}

// The store a saved index belongs to: the one named after its text column.
EmbeddingStore* index_target_store(EmbeddingStoreMap& stores, const std::string& type,
                                   const std::string& text_column) {
  auto it = stores.find(EmbeddingRegistryKey{type, embedding_store_name(text_column)});
  if (it == stores.end()) return nullptr;
  return &it->second.make_mut();
}

// The result of install_hnsw_index is ignored: a record that names no store or does not fit is
// skipped, and the records after it are still tried.
void restore_vector_indexes_into(ByteView payload, EmbeddingStoreMap& stores) {
  for (const VectorIndexRecord& record : binary_codec::decode_vector_index_section(payload)) {
    if (EmbeddingStore* store = index_target_store(stores, record.type_name, record.text_column))
      install_hnsw_index(*store, record);
  }
}

std::optional<Bytes> encode_text_indexes_of(const TextIndexMap& map, std::string_view magic) {
  try {
    return encode_text_index_section(text_index_entries(map), magic);
  } catch (const binary_codec::BinaryCodecError& e) {
    throw EngineError::file_io(e.text(), IoKind::Other);
  }
}

// A section that cannot be decoded counts as holding no indexes, so the load goes on without them.
// Exceptions outside these three types still reach the caller.
std::vector<StoredTextIndex> decode_text_records(ByteView payload, std::string_view magic) {
  try {
    return decode_text_index_section(payload, magic);
  } catch (const EngineError&) {
    return {};
  } catch (const binary_codec::BinaryCodecError&) {
    return {};
  } catch (const binary_codec::CompactError&) {
    return {};
  }
}

}  // namespace

std::optional<Bytes> encode_hnsw_section(const DirGraph& g) {
  return encode_index_records_of(g.node_embeddings);
}

// Reads the relationship stores, not the node ones: the records are those of
// encode_relationship_hnsw_section, compressed.
std::optional<Bytes> encode_hnsw_section_zstd(const DirGraph& g) {
  std::optional<Bytes> raw = encode_index_records_of(g.edge_embeddings);
  if (!raw) return std::nullopt;
  return compress_section(*raw);
}

std::optional<Bytes> encode_relationship_hnsw_section(const DirGraph& g) {
  return encode_index_records_of(g.edge_embeddings);
}

// Returns nullopt on success, otherwise a message about the first record that cannot be attached.
std::optional<std::string> install_vector_index_records(const std::vector<VectorIndexRecord>& records,
                                                        DirGraph& g, bool relationships) {
  EmbeddingStoreMap& stores = relationships ? g.edge_embeddings : g.node_embeddings;
  // Every record is checked before any is attached, so a refusal leaves the stores as they were.
  for (const VectorIndexRecord& record : records) {
    const std::string label = record.type_name + "." + record.text_column;
    const auto it =
        stores.find(EmbeddingRegistryKey{record.type_name, embedding_store_name(record.text_column)});
    if (it == stores.end()) return fmt::format("vector index of {} names no embedding store", label);
    if (!hnsw_record_fits(*it->second, record))
      return fmt::format("vector index of {} does not fit its {} stored vectors", label,
                         it->second->slot_count());
  }
  // Dereferencing the target relies on the first pass having found a store for each record.
  for (const VectorIndexRecord& record : records)
    install_hnsw_index(*index_target_store(stores, record.type_name, record.text_column), record);
  return std::nullopt;
}

std::optional<Bytes> encode_node_text_indexes(const DirGraph& g) {
  return encode_text_indexes_of(g.node_text_indexes, kNodeTextIndexMagic);
}

std::optional<Bytes> encode_relationship_text_indexes(const DirGraph& g) {
  std::optional<Bytes> raw = encode_text_indexes_of(g.edge_text_indexes, kEdgeTextIndexMagic);
  if (!raw) return std::nullopt;
  return compress_section(*raw);
}

namespace {

// Whether the index of `r` can be attached to `store`: its settings, its graph and its delta
// agree with each other and with the vectors the store holds.
bool hnsw_record_fits(const EmbeddingStore& store, const VectorIndexRecord& r) {
  if (store.dimension() == 0 || store.dimension() != r.dimension) return false;
  if (r.m < 2 || r.ef_construction == 0 || r.ef_search == 0) return false;
  const std::uint64_t count = r.point_count;
  // Neighbour lists hold 32-bit slot numbers, so the point count has to stay below 2^32.
  if (count >= (std::uint64_t{1} << 32)) return false;
  // Keeps the product on the next line from wrapping. With dimension 2^33 and 2^31 points it would
  // wrap to 0 and pass the size test; here 2^31 exceeds the quotient 2^31 - 1 and the record is
  // refused.
  if (r.dimension != 0 && count > UINT64_MAX / r.dimension) return false;
  // The store may hold more than the index covers: 3 points of dimension 4 need at least 12 stored
  // numbers and 3 slots.
  if (store.data().size() < count * r.dimension || store.slot_count() < count) return false;
  if (r.levels.size() != count || r.neighbours.size() != count) return false;
  // An index without points has no entry point, no levels and no draws.
  if (count == 0) {
    if (r.entry_point || r.top_level != 0 || r.level_draws != 0) return false;
  } else {
    if (r.level_draws != count) return false;
    if (!r.entry_point || *r.entry_point >= count) return false;
    std::uint64_t highest = 0;
    std::vector<std::uint32_t> seen;
    for (std::uint64_t s = 0; s < count; ++s) {
      const std::uint64_t level = r.levels[s];
      highest = std::max(highest, level);
      const auto& layers = r.neighbours[s];
      // A point has one list for each layer from 0 to its level, so level 2 means 3 lists.
      if (layers.size() != level + 1) return false;
      for (std::uint64_t l = 0; l < layers.size(); ++l) {
        const std::vector<std::uint32_t>& list = layers[l];
        // The bottom layer may hold twice as many links as the others: with m = 16, 32 links in
        // layer 0 and 16 above it.
        const std::uint64_t bound = l == 0 ? 2 * r.m : r.m;
        if (list.size() > bound) return false;
        // Sorting a copy brings repeated neighbours side by side and leaves the record's own list
        // order alone.
        seen.assign(list.begin(), list.end());
        std::sort(seen.begin(), seen.end());
        if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) return false;
        for (std::uint32_t n : list) {
          // The range test comes first because it guards the read of r.levels[n]. A neighbour also
          // has to reach layer l itself: a point of level 1 has no list in layer 2, so a search
          // could not continue from it there.
          if (n >= count || n == s || r.levels[n] < l) return false;
        }
      }
    }
    // A search descends from the entry point, which therefore has to sit on the highest layer in
    // use.
    if (highest != r.top_level || r.levels[*r.entry_point] != r.top_level) return false;
  }
  if (r.indexed_slots != count) return false;
  for (std::uint32_t slot : r.pending_slots)
    if (slot >= r.indexed_slots) return false;
  return true;
}

}  // namespace

// Returns false and leaves the store untouched when the record does not fit. Otherwise the whole
// state is built first and handed over in one step.
bool install_hnsw_index(EmbeddingStore& store, const VectorIndexRecord& r) {
  if (!hnsw_record_fits(store, r)) return false;
  const std::uint64_t count = r.point_count;
  HnswIndex index;
  index.m = r.m;
  index.ef_construction = r.ef_construction;
  index.ef_search = r.ef_search;
  index.metric = r.metric;
  index.dimension = r.dimension;
  index.node_count = count;
  index.levels = r.levels;
  index.layers = r.neighbours;
  index.entry_point = r.entry_point;
  index.max_level = r.top_level;
  index.seed = r.level_seed;
  index.draws = r.level_draws;
  index.refresh_search_copy();
  EmbeddingStore::IndexState state{std::move(index), IndexDelta(r.auto_refresh_limit)};
  // The bound is set before the pending slots are marked, since those are slots within it.
  state.delta.reset(r.indexed_slots, r.auto_refresh_limit);
  for (std::uint32_t slot : r.pending_slots) state.delta.mark_changed(slot);
  store.restore_index(std::move(state));
  return true;
}

void restore_node_vector_indexes(ByteView payload, DirGraph& g) {
  restore_vector_indexes_into(payload, g.node_embeddings);
}

void restore_relationship_vector_indexes(ByteView payload, DirGraph& g) {
  restore_vector_indexes_into(payload, g.edge_embeddings);
}

void restore_node_text_indexes(ByteView payload, DirGraph& g,
                               const RewrittenProperties& rewritten) {
  for (StoredTextIndex& record : decode_text_records(payload, kNodeTextIndexMagic)) {
    // The index is dropped if either the property it is filed under or the one that resolves to
    // was rewritten.
    if (rewritten.node.contains({record.type, record.property}) ||
        rewritten.node.contains({record.type, record.resolved_property}))
      continue;
    if (!node_type_known(g, record.type)) continue;
    // The key is copied out before the record is moved from on the next line.
    TextIndexKey key{record.type, record.property};
    RestoredTextIndex restored = text_index_from_record(std::move(record));
    if (restored.refusal || !restored.index) continue;
    // A later record for the same type and property replaces an earlier one.
    g.node_text_indexes.insert_or_assign(std::move(key), std::move(restored.index));
  }
}

void restore_relationship_text_indexes(ByteView payload, DirGraph& g,
                                       const RewrittenProperties& rewritten) {
  for (StoredTextIndex& record : decode_text_records(payload, kEdgeTextIndexMagic)) {
    // The rewritten relationship properties are looked up by the 64-bit keys of their names,
    // unlike the node ones, which are looked up by the names themselves.
    const std::uint64_t type_key = InternedKey::from_name(record.type).as_u64();
    const std::uint64_t property_key = InternedKey::from_name(record.property).as_u64();
    if (rewritten.relationship.contains({type_key, property_key})) continue;
    // Unlike a node index, a relationship index is kept only when its property resolves to itself.
    if (record.resolved_property != record.property) continue;
    if (!g.has_connection_type(record.type)) continue;
    TextIndexKey key{record.type, record.property};
    RestoredTextIndex restored = text_index_from_record(std::move(record));
    if (restored.refusal || !restored.index) continue;
    g.edge_text_indexes.insert_or_assign(std::move(key), std::move(restored.index));
  }
}

}  // namespace tovlex::graph_file
