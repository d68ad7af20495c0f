// ORDER BY ... LIMIT k: the bounded heap against a stable full sort of the same rows cut to k,
// both measured in the same run. The "full_sort_x" counter is how many times longer the full
// sort took than the heap.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/languages/cypher/executor/sort_keys.h"

namespace {

using tovlex::Value;
using tovlex::cypher::compare_order_keys;
using tovlex::cypher::SortFlag;
using tovlex::cypher::TopKHeap;

// The enumerator order is part of the benchmark's arguments: the third Args number is cast
// straight to this type, so 0 is Int, 1 is Float and 2 is String.
enum class KeyKind { Int, Float, String };

// Builds n rows of two keys each. The fixed seed gives the same rows for the same n and kind, so
// runs can be compared.
std::vector<std::vector<Value>> make_rows(std::size_t n, KeyKind kind) {
  std::mt19937_64 rng(42);
  std::vector<std::vector<Value>> rows(n);
  for (auto& r : rows) {
    switch (kind) {
      case KeyKind::Int: r.push_back(Value::int64(static_cast<std::int64_t>(rng() % 1'000'000))); break;
      // Dividing by 7 gives mostly fractional doubles, so this case is not just integers stored as
      // floats.
      case KeyKind::Float: r.push_back(Value::float64(static_cast<double>(rng() % 1'000'000) / 7.0)); break;
      case KeyKind::String: r.push_back(Value::string("key-" + std::to_string(rng() % 1'000'000))); break;
    }
    // A second key to break ties, as ORDER BY score DESC, name does.
    r.push_back(Value::int64(static_cast<std::int64_t>(rng() % 1000)));
  }
  return rows;
}

// One entry per key, in the order make_rows pushes them. Both runs rank by this same vector, which
// their results need in order to agree.
const std::vector<SortFlag> kFlags = {{false, false}, {true, true}};

std::size_t run_top_k(const std::vector<std::vector<Value>>& rows, std::uint64_t k) {
  TopKHeap<std::size_t> heap(k, kFlags);
  // The row index is passed twice, so the payload that comes back identifies the row, just as the
  // sorted index does in run_full_sort.
  for (std::size_t i = 0; i < rows.size(); ++i) heap.push(rows[i], i, i);
  auto sorted = std::move(heap).into_sorted();
  return sorted.empty() ? 0 : sorted.front().payload;
}

std::size_t run_full_sort(const std::vector<std::vector<Value>>& rows, std::uint64_t k) {
  std::vector<std::size_t> idx(rows.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  // Sorts indices rather than rows, so no row is moved. Stability leaves fully equal rows in input
  // order, which makes the first index well defined.
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    return compare_order_keys(rows[a], rows[b], kFlags) < 0;
  });
  if (idx.size() > k) idx.resize(k);
  return idx.empty() ? 0 : idx.front();
}

void BM_TopKVsFullSort(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto k = static_cast<std::uint64_t>(state.range(1));
  const auto kind = static_cast<KeyKind>(state.range(2));
  const auto rows = make_rows(n, kind);
  using Clock = std::chrono::steady_clock;
  double heap_s = 0, sort_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::size_t a = run_top_k(rows, k);
    auto t1 = Clock::now();
    // The full sort runs with the benchmark's timer paused, so the reported time covers the heap.
    // The sort's time reaches the output through the counter.
    state.PauseTiming();
    std::size_t b = run_full_sort(rows, k);
    auto t2 = Clock::now();
    if (a != b) state.SkipWithError("top-k and full sort disagree");
    state.ResumeTiming();
    heap_s += std::chrono::duration<double>(t1 - t0).count();
    sort_s += std::chrono::duration<double>(t2 - t1).count();
    benchmark::DoNotOptimize(a);
  }
  // The sums cover all iterations: 0.2 s of heap against 1.0 s of sorting gives 5. A zero heap
  // time yields 0 instead of a division by zero.
  state.counters["full_sort_x"] = heap_s > 0 ? sort_s / heap_s : 0;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

BENCHMARK(BM_TopKVsFullSort)
    ->ArgNames({"rows", "k", "key"})
    ->Args({100'000, 10, 0})
    ->Args({100'000, 1000, 0})
    ->Args({100'000, 10, 1})
    ->Args({100'000, 10, 2})
    ->Args({1'000'000, 100, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
