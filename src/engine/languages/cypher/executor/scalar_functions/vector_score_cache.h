// The per-execution cache of vector_score() preparations.
//
// vector_score(n, 'emb', $q) is evaluated once per row, but everything after the node is the same
// on every row: the query vector, the metric and its query norm. The first rows of an execution
// prepare that once and leave it in one of four cells, each filled at most once (the first
// writer wins, so rows scored on several threads need no lock); later rows whose call has the
// same constant arguments and whose node has the same type reuse it. A call with an argument
// that depends on the row, or one that finds every cell taken, is prepared on each row.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>

namespace tovlex::cypher {

struct VectorScoreContext;

class VectorScoreCache {
 public:
  static constexpr std::size_t kCells = 4;

  VectorScoreCache() = default;
  VectorScoreCache(const VectorScoreCache&) = delete;
  VectorScoreCache& operator=(const VectorScoreCache&) = delete;
  ~VectorScoreCache();

  // The context of cell i, or null while it is empty.
  const VectorScoreContext* cell(std::size_t i) const noexcept {
    return cells_[i].load(std::memory_order_acquire);
  }
  // Puts `context` in the first empty cell and returns that cell's context; a cell another
  // thread fills first is skipped. When every cell is taken, `context` stays with the caller and
  // null is returned.
  const VectorScoreContext* offer(std::unique_ptr<VectorScoreContext>& context);

 private:
  std::array<std::atomic<VectorScoreContext*>, kCells> cells_{};
};

}  // namespace tovlex::cypher
