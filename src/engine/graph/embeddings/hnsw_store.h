// The nearest-neighbour index of an embedding store: building and installing it, reading it for
// a search (folding in what changed since, within the store's automatic refresh limit),
// refreshing and dropping it, and the node-store entries the front ends call.
//
// The index is opt-in: nothing builds one by itself and a refresh never builds one. Readers use
// it only while it is fresh or can be brought up to date cheaply; otherwise they score exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include "engine/graph/embeddings/hnsw.h"
#include "engine/graph/schema/embedding_lookup.h"
#include "engine/graph/schema/embedding_store.h"
#include "engine/util/function_ref.h"

namespace tovlex {

class DirGraph;

// Metric codes of the index (the poincare code 3 is known but refused).
inline constexpr std::uint8_t kHnswPoincare = 3;

inline constexpr const char* kHnswPoincareRefusal =
    "HNSW does not support the Poincaré metric; it stays on the exact (brute-force) path.";

// A present index held under the store's read lock; searches run through it.
class HnswRead {
 public:
  HnswRead(std::shared_lock<IndexSlotLock> lock, const HnswIndex* index)
      : lock_(std::move(lock)), index_(index) {}
  const HnswIndex& operator*() const;
  const HnswIndex* operator->() const { return &**this; }

 private:
  std::shared_lock<IndexSlotLock> lock_;
  const HnswIndex* index_;
};

// The store's vectors as the index reads them.
HnswDataView hnsw_view(const EmbeddingStore& store);
// Seed of a full build over the store: its slot count XOR 0x9E3779B97F4A7C15.
std::uint64_t hnsw_build_seed(const EmbeddingStore& store);

// Builds an index over every slot and installs it (replacing any), the delta starting over at
// the slot count, with `auto_refresh_limit` when given. None, or the refusal with the store
// unchanged.
std::optional<std::string> hnsw_build(EmbeddingStore& store, std::uint8_t metric,
                                      const HnswParams& params, std::uint64_t seed,
                                      std::optional<std::uint64_t> auto_refresh_limit =
                                          std::nullopt);

// The index for a search, after folding in the outstanding slots when there are at most the
// store's auto_refresh_limit of them and `no_refresh` is not set; none tells the caller to
// score exactly.
std::optional<HnswRead> hnsw_read(const EmbeddingStore& store, bool no_refresh);

// Folds every outstanding slot into the index; the number of slots processed. A store without
// index does nothing; a failing slot drops the index (its 1-based position is returned).
std::uint64_t refresh_hnsw(const EmbeddingStore& store);

// Renumbers a store's entities through `remap` (EmbeddingStore::remap_entities: none drops an
// entity's vector) and keeps its index: untouched when every vector survives (the slots are the
// same), else built again over the survivors with the index's own metric, settings and refresh
// limit. A store without an index stays without one. Vacuum and compaction renumber entities
// the user never asked about: an index the user built must not vanish under them.
void remap_store_keeping_index(EmbeddingStore& store,
                               FunctionRef<std::optional<std::uint64_t>(std::uint64_t)> remap);

// Options of a node index build, each optional.
struct VectorIndexOptions {
  std::optional<std::uint64_t> m;
  std::optional<std::uint64_t> ef_construction;
  std::optional<std::uint64_t> ef_search;
  std::optional<std::string> metric;
  std::optional<std::uint64_t> auto_refresh_limit;
};

struct VectorIndexBuild {
  std::string metric;
  std::uint64_t indexed = 0;
  std::uint64_t m = 0;
  bool operator==(const VectorIndexBuild&) const = default;
};

// The node build: metric name checked, parameters clamped (m at least 2, the ef sizes at least
// 1), the store found, then built. Everything is checked before the store changes: a refused
// build leaves its declared metric, its refresh limit and its index as they were.
std::variant<VectorIndexBuild, std::string> build_node_vector_index_checked(
    DirGraph& g, std::string_view node_type, std::string_view text_column,
    const VectorIndexOptions& options);

// The build the front ends call: the checked build, which builds with a requested metric other
// than the declared one and declares it.
std::variant<VectorIndexBuild, std::string> build_node_vector_index_entry(
    DirGraph& g, std::string_view node_type, std::string_view text_column,
    const VectorIndexOptions& options);

// Removes the index of a node store (the vectors stay); whether one was there. False for a
// missing store.
bool drop_node_hnsw(DirGraph& g, std::string_view node_type, std::string_view text_column);

// Whether the node store exists and has an index.
bool has_node_vector_index(const DirGraph& g, std::string_view node_type,
                           std::string_view text_column);

// "no vector index on '{type}.{store}' to refresh — ...": a store without index.
std::string vector_index_missing_error(EmbeddingKind kind, std::string_view type,
                                       std::string_view text_column, LookupContext context);

// Folds the outstanding vectors of a node store into its index now; the number folded, or the
// refusal for a missing store or a store without index.
std::variant<std::uint64_t, std::string> refresh_node_vector_index(const DirGraph& g,
                                                                    std::string_view node_type,
                                                                    std::string_view text_column,
                                                                    LookupContext context);

}  // namespace tovlex
