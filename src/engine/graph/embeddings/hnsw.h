// HnswIndex: the approximate nearest-neighbour graph over an embedding store's slots.
//
// A hierarchical navigable small world: every node (a store slot) has a level drawn from a
// seeded sequence, and on each layer from 0 up to its level a short list of neighbour slots.
// A search descends greedily from the entry point through the upper layers and then explores
// layer 0 with a candidate list of `ef` entries.
//
// The index holds no vectors: every operation is given a view of the owning store's data, norms
// and dimension, so the index costs a few bytes per link. It is built in one parallel pass
// (build), extended slot by slot (insert) and repaired for slots whose vector changed (relink);
// the store decides when each runs. Level draws depend only on the seed and the draw number, so
// a slot gets the same level whether it was built in bulk or inserted later; the links of a
// build depend only on the vectors and the settings, never on the threads that made them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tovlex {

inline constexpr std::uint64_t kHnswDefaultM = 16;
inline constexpr std::uint64_t kHnswDefaultEfConstruction = 200;
inline constexpr std::uint64_t kHnswDefaultEfSearch = 64;
// The largest degree and build breadth a build accepts: far past any useful setting, and small
// enough that the per-node link room stays addressable.
inline constexpr std::uint64_t kHnswMaxM = 1024;
inline constexpr std::uint64_t kHnswMaxEfConstruction = 1000000;

// Distance kinds the index serves (the codes of the metrics): cosine, dot product, euclidean.
inline constexpr std::uint8_t kHnswCosine = 0;
inline constexpr std::uint8_t kHnswDotProduct = 1;
inline constexpr std::uint8_t kHnswEuclidean = 2;

struct HnswParams {
  std::uint64_t m = kHnswDefaultM;
  std::uint64_t ef_construction = kHnswDefaultEfConstruction;
  std::uint64_t ef_search = kHnswDefaultEfSearch;
};

// The store's vectors as the index sees them: slot s is data[s*dimension, (s+1)*dimension).
struct HnswDataView {
  std::span<const float> data;
  std::span<const float> norms;
  std::uint64_t dimension = 0;
};

struct HnswHit {
  std::uint32_t slot = 0;
  float distance = 0;
  bool operator==(const HnswHit&) const = default;
};

// Level of draw number `draw` of an index seeded with `seed` (before truncation to a byte).
std::uint64_t hnsw_draw_level(std::uint64_t seed, std::uint64_t draw, std::uint64_t m) noexcept;

// Distance between two vectors under a metric code (smaller is nearer); the norms are the
// callers' (the stored ones, or the query's).
float hnsw_distance(std::uint8_t metric, std::span<const float> a, float norm_a,
                    std::span<const float> b, float norm_b) noexcept;

struct HnswIndex {
  std::vector<std::uint8_t> levels;
  // layers[node][layer]: the neighbour slots of the node on that layer.
  std::vector<std::vector<std::vector<std::uint32_t>>> layers;
  std::optional<std::uint32_t> entry_point;
  std::uint64_t m = kHnswDefaultM;
  std::uint64_t ef_construction = kHnswDefaultEfConstruction;
  std::uint64_t ef_search = kHnswDefaultEfSearch;
  std::uint64_t dimension = 0;
  std::uint64_t node_count = 0;
  std::uint64_t max_level = 0;
  std::uint64_t seed = 0;
  std::uint64_t draws = 0;
  std::uint8_t metric = kHnswCosine;

  // Equal topologies and parameters (the search copy of layer 0 below is left out).
  bool operator==(const HnswIndex& o) const;

  // The index over every whole vector of the view (a trailing partial vector is ignored); empty
  // when the dimension is 0 or there is no vector. Slots after the first are linked in batches,
  // each batch's searches in parallel on the query thread pool.
  static HnswIndex build(const HnswDataView& view, std::uint8_t metric, const HnswParams& params,
                         std::uint64_t seed);

  // Adds slot `node_count` (whose vector the view holds); none, or the first failed check's
  // message with the index unchanged.
  std::optional<std::string> incremental_insert_checked(std::uint64_t slot,
                                                        const HnswDataView& view);
  // Re-links a slot whose vector changed; none, or the failed check's message.
  std::optional<std::string> relink_checked(std::uint64_t slot, const HnswDataView& view);

  // Up to k (slot, distance) pairs, nearest first. The candidate list holds max(ef, k) entries,
  // ef being `ef_override` when given, else ef_search.
  std::vector<HnswHit> search(std::span<const float> query, float query_norm, std::uint64_t k,
                              std::optional<std::uint64_t> ef_override,
                              const HnswDataView& view) const;

  // The unchecked insert behind incremental_insert_checked.
  void insert(std::uint64_t slot, const HnswDataView& view);

  // Derives the packed search copy of layer 0 again after `layers` was filled from outside (an
  // index read back from a file).
  void refresh_search_copy() { pack_layer0(); }

 private:
  // Layer 0 once more, packed for searches: per node a count and up to 2*m neighbours, so a
  // search reads a node's list from one place. Derived from `layers` (empty when a list is
  // longer than the stride allows, and then searches read `layers`).
  std::vector<std::uint32_t> packed0_;
  void pack_layer0();
  void pack_node(std::uint32_t node);
  std::size_t packed_stride() const noexcept { return 2 * static_cast<std::size_t>(m) + 1; }
  bool packed_valid() const noexcept;

  std::optional<std::string> check_topology() const;
  void connect(std::uint32_t slot, std::uint64_t level, std::uint32_t entry,
               const HnswDataView& view);
};

}  // namespace tovlex
