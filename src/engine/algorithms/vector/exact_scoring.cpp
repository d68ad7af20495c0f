/*
 * Scores candidate nodes against a query and keeps the k best in a bounded min-heap. The
 * sequential scorer feeds one heap; the parallel one runs it on chunks of the candidates and
 * offers each chunk's winners to a second heap. All comparisons go through one integer key, so NaN
 * and signed zeros still have a fixed rank.
 */
#include "engine/algorithms/vector/exact_scoring.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/graph/schema/embedding_store.h"
#include "engine/util/parallel.h"

namespace tovlex {

namespace {

// Min-heap order on the score alone (the heap's top is the smallest score).
bool exact_heap_after(const std::pair<float, std::uint32_t>& a,
                      const std::pair<float, std::uint32_t>& b) noexcept {
  // The standard heap functions put the largest element first, so the reversed comparison brings
  // the smallest score to the front.
  return float_total_order_key(a.first) > float_total_order_key(b.first);
}

constexpr std::size_t kExactInsertionSortMax = 20;

}  // namespace

std::int32_t float_total_order_key(float value) noexcept {
  // For a negative float the shift yields all ones, and the mask becomes 0x7FFFFFFF, which
  // reverses the order of the negative values; positive ones are unchanged. Example: -0 gives -1
  // and +0 gives 0.
  const auto bits = std::bit_cast<std::int32_t>(value);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

void TopKHeap::offer(float score, std::uint32_t node) {
  if (k_ == 0) return;
  if (heap_.size() < k_) {
    heap_.emplace_back(score, node);
    std::push_heap(heap_.begin(), heap_.end(), exact_heap_after);
    return;
  }
  // When full, a score equal to the minimum is refused, so the entry already held stays.
  if (float_total_order_key(score) <= float_total_order_key(heap_.front().first)) return;
  std::pop_heap(heap_.begin(), heap_.end(), exact_heap_after);
  heap_.back() = {score, node};
  std::push_heap(heap_.begin(), heap_.end(), exact_heap_after);
}

bool TopKHeap::admits(float score) const noexcept {
  if (k_ == 0) return false;
  if (heap_.size() < k_) return true;
  return float_total_order_key(score) > float_total_order_key(heap_.front().first);
}

ScoredNodes TopKHeap::into_sorted() && {
  ScoredNodes out;
  out.reserve(heap_.size());
  for (const auto& [score, node] : heap_) out.emplace_back(node, score);
  auto better = [](const std::pair<std::uint32_t, float>& a,
                   const std::pair<std::uint32_t, float>& b) {
    return float_total_order_key(a.second) > float_total_order_key(b.second);
  };
  // Both branches are stable, so equal scores keep their order in the heap's array, which need not
  // be the order they were offered in.
  if (out.size() <= kExactInsertionSortMax) {
    for (std::size_t i = 1; i < out.size(); ++i) {
      for (std::size_t j = i; j > 0 && better(out[j], out[j - 1]); --j) std::swap(out[j], out[j - 1]);
    }
  } else {
    std::stable_sort(out.begin(), out.end(), better);
  }
  return out;
}

ScoredNodes score_exact(const EmbeddingStore& store, std::span<const std::uint32_t> candidates,
                        std::span<const float> query, std::size_t k, const VectorMetric& metric) {
  TopKHeap heap(k);
  if (k == 0) return {};
  const std::span<const float> norms = store.norms();
  for (std::uint32_t node : candidates) {
    const std::optional<std::uint64_t> slot = store.slot_of(node);
    if (!slot) continue;
    // A slot beyond the end of the norms is scored with a norm of 0.
    const float norm = *slot < norms.size() ? norms[*slot] : 0.0F;
    heap.offer(metric.score(query, store.slot_vector(*slot), norm), node);
  }
  return std::move(heap).into_sorted();
}

std::size_t exact_chunk_len(std::size_t n, std::size_t threads) noexcept {
  // Examples: 20000 candidates on 8 threads give chunks of 2500; 4000 give a share of 500, raised
  // to 1024. A thread count of 0 is taken as 1.
  const std::size_t share = n / std::max<std::size_t>(threads, 1);
  return share > kExactMinChunk ? share : kExactMinChunk;
}

ScoredNodes score_exact_parallel(const EmbeddingStore& store,
                                 std::span<const std::uint32_t> candidates,
                                 std::span<const float> query, std::size_t k,
                                 const VectorMetric& metric) {
  if (k == 0) return {};
  const std::size_t chunk = exact_chunk_len(candidates.size(), parallel::pool_size());
  std::vector<ScoredNodes> parts =
      parallel::run_region(candidates.size(), chunk, [&](const parallel::Chunk& c) {
        return score_exact(store, candidates.subspan(c.begin, c.size()), query, k, metric);
      });
  // Each part holds up to k entries, so a score among the best k overall cannot be lost before the
  // merge.
  TopKHeap merged(k);
  for (const ScoredNodes& part : parts) {
    for (const auto& [node, score] : part) merged.offer(score, node);
  }
  return std::move(merged).into_sorted();
}

}  // namespace tovlex
