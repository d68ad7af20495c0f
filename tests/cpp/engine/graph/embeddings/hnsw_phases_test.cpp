#include "engine/graph/embeddings/hnsw_phases.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/embeddings/hnsw.h"
#include "engine/util/deadline.h"
#include "engine/util/error.h"
#include "engine/util/stop_scope.h"

namespace tovlex {
namespace {

// Phases of the given sizes (empty ones among them): every item runs once, and each opening sees
// every item of the phases before it done. The items of a phase write into a table that the
// opening of the next phase reads, as the build hands its chosen lists to the links back.
TEST(HnswPhasesTest, EveryItemRunsOnceAndEachOpeningSeesThePhaseBefore) {
  const std::vector<std::size_t> sizes = {1, 0, 3, 0, 0, 2000, 1, 257};
  std::size_t opened = 0;
  std::vector<std::unique_ptr<std::atomic<int>>> runs;
  std::vector<int> written;
  std::size_t current = 0;
  std::vector<std::size_t> seen_done;
  auto open = [&]() -> std::optional<std::size_t> {
    std::size_t done = 0;
    for (int w : written) done += static_cast<std::size_t>(w);
    seen_done.push_back(done);
    if (opened == sizes.size()) return std::nullopt;
    current = opened++;
    written.assign(sizes[current], 0);
    runs.clear();
    for (std::size_t i = 0; i < sizes[current]; ++i)
      runs.push_back(std::make_unique<std::atomic<int>>(0));
    return sizes[current];
  };
  std::atomic<std::size_t> total{0};
  auto item = [&](std::size_t i) {
    ASSERT_LT(i, runs.size());
    runs[i]->fetch_add(1);
    written[i] = 1;
    total.fetch_add(1);
  };
  hnsw_run_phases(open, item);
  for (const auto& r : runs) EXPECT_EQ(r->load(), 1);
  std::size_t all = 0;
  for (std::size_t s : sizes) all += s;
  EXPECT_EQ(total.load(), all);
  ASSERT_EQ(seen_done.size(), sizes.size() + 1);
  // The first opening sees nothing; each later one the whole phase before it.
  EXPECT_EQ(seen_done[0], 0u);
  for (std::size_t p = 1; p <= sizes.size(); ++p) EXPECT_EQ(seen_done[p], sizes[p - 1]) << p;
}

// A failure in an item or in an opening ends the run: it is rethrown, no later phase opens, and
// the phases run again afterwards (nothing is left waiting).
TEST(HnswPhasesTest, AFailureEndsTheRunAndIsRethrown) {
  for (const bool in_item : {true, false}) {
    SCOPED_TRACE(in_item);
    std::size_t opened = 0;
    std::atomic<std::size_t> later{0};
    auto open = [&]() -> std::optional<std::size_t> {
      ++opened;
      if (!in_item && opened == 3) throw std::runtime_error("opening failed");
      return opened < 6 ? std::optional<std::size_t>(100) : std::nullopt;
    };
    auto item = [&](std::size_t i) {
      if (opened >= 3) later.fetch_add(1);
      if (in_item && opened == 2 && i == 7) throw std::runtime_error("item failed");
    };
    EXPECT_THROW(hnsw_run_phases(open, item), std::runtime_error);
    EXPECT_EQ(opened, in_item ? 2u : 3u);
    EXPECT_EQ(later.load(), 0u);
  }
  std::size_t rounds = 0;
  std::atomic<std::size_t> items{0};
  hnsw_run_phases([&]() -> std::optional<std::size_t> {
    return rounds++ < 2 ? std::optional<std::size_t>(50) : std::nullopt;
  }, [&](std::size_t) { items.fetch_add(1); });
  EXPECT_EQ(items.load(), 100u);
}

// A build whose caller's stop flag is set stops with the cancellation, from a pool task.
TEST(HnswPhasesTest, AStoppedBuildFailsAsCancelled) {
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  const std::size_t n = 600;
  const std::size_t dim = 8;
  std::vector<float> data(n * dim);
  for (float& x : data) x = normal(rng);
  std::vector<float> norms(n, 0.0F);
  for (std::size_t i = 0; i < n; ++i) {
    float s = 0;
    for (std::size_t d = 0; d < dim; ++d) s += data[i * dim + d] * data[i * dim + d];
    norms[i] = std::sqrt(s);
  }
  const HnswDataView view{data, norms, dim};
  CancelFlag flag;
  flag.cancel();
  StopScope scope(flag);
  try {
    (void)HnswIndex::build(view, kHnswEuclidean, {}, 1);
    FAIL() << "the build did not stop";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineError::cancelled().kind());
  }
}

}  // namespace
}  // namespace tovlex
