// Exact scoring of a query against the vectors of one embedding store: the bounded top-k
// selection and the sequential and parallel scorers.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/algorithms/vector/metrics.h"

namespace tovlex {

class EmbeddingStore;

// (node index, score), best first.
using ScoredNodes = std::vector<std::pair<std::uint32_t, float>>;

// Candidate lists longer than this are scored on the query thread pool.
inline constexpr std::size_t kExactParallelThreshold = 10000;
// Chunks of the parallel scorer hold at least this many candidates.
inline constexpr std::size_t kExactMinChunk = 1024;

// A float's position in the IEEE total order, as a signed integer (a positive NaN ranks above
// +inf, a negative one below -inf; -0 below +0).
std::int32_t float_total_order_key(float value) noexcept;

// The best k (score, node) pairs offered: a min-heap on the score; once full, an offer replaces
// the minimum only when its score is strictly greater.
class TopKHeap {
 public:
  explicit TopKHeap(std::size_t k) : k_(k) { heap_.reserve(std::min<std::size_t>(k, 4096)); }
  void offer(float score, std::uint32_t node);
  // Whether an offer of this score now would change the content.
  bool admits(float score) const noexcept;
  std::size_t size() const noexcept { return heap_.size(); }
  // The content by descending score (a stable sort of the heap's order).
  ScoredNodes into_sorted() &&;

 private:
  std::size_t k_;
  std::vector<std::pair<float, std::uint32_t>> heap_;
};

// Scores every candidate that has a vector in the store (others are skipped) and keeps the best
// k.
ScoredNodes score_exact(const EmbeddingStore& store, std::span<const std::uint32_t> candidates,
                        std::span<const float> query, std::size_t k, const VectorMetric& metric);
// The same over chunks of the candidates on the query thread pool, merged in chunk order.
ScoredNodes score_exact_parallel(const EmbeddingStore& store,
                                 std::span<const std::uint32_t> candidates,
                                 std::span<const float> query, std::size_t k,
                                 const VectorMetric& metric);
// The chunk length of the parallel scorer for n candidates over t threads.
std::size_t exact_chunk_len(std::size_t n, std::size_t threads) noexcept;

}  // namespace tovlex
