// Layered index costs: point lookups by stack depth (against a plain hash map holding the same
// entries), range walks, and the memory that snapshots of a large index cost.
#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <mimalloc.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/graph/dir_graph/index_layer.h"
#include "engine/graph/dir_graph/range_index_layer.h"

namespace {

using tovlex::IndexLayer;
using tovlex::NodeIndexList;
using tovlex::RangeBound;
using tovlex::RangeIndexLayer;
using tovlex::Value;

constexpr std::int64_t kMillion = 1'000'000;

template <class Layer>
Layer filled(std::int64_t n) {
  Layer l;
  for (std::int64_t k = 0; k < n; ++k) l.entry_mut(Value::int64(k)).push_back(static_cast<std::uint32_t>(k));
  return l;
}

// `levels` levels: one big bottom level, then one small level per snapshot-and-write cycle. The
// snapshots are kept so that no level can be merged.
template <class Layer>
Layer stacked(std::int64_t n, int levels, std::vector<Layer>& snaps) {
  Layer l = filled<Layer>(n);
  for (int k = 1; k < levels; ++k) {
    snaps.push_back(l);
    l.entry_mut(Value::int64(n + k)).push_back(0);
  }
  return l;
}

std::vector<Value> probe_keys(std::int64_t n) {
  std::mt19937_64 rng(1);
  std::vector<Value> keys;
  for (int k = 0; k < 4096; ++k) keys.push_back(Value::int64(static_cast<std::int64_t>(rng() % n)));
  return keys;
}

// Keys found in the bottom level, so every level above is probed first (the worst case).
void BM_IndexLayerGet(benchmark::State& state) {
  const auto levels = static_cast<int>(state.range(0));
  std::vector<IndexLayer<Value>> snaps;
  auto layer = stacked<IndexLayer<Value>>(kMillion, levels, snaps);
  auto keys = probe_keys(kMillion);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(layer.get(keys[i++ & 4095]));
  }
}
BENCHMARK(BM_IndexLayerGet)->Arg(1)->Arg(4)->Arg(32);

void BM_IndexLayerGet_Baseline(benchmark::State& state) {
  absl::flat_hash_map<Value, NodeIndexList, tovlex::ValueHashSip> map;
  for (std::int64_t k = 0; k < kMillion; ++k) map[Value::int64(k)].push_back(static_cast<std::uint32_t>(k));
  auto keys = probe_keys(kMillion);
  std::size_t i = 0;
  for (auto _ : state) {
    auto it = map.find(keys[i++ & 4095]);
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_IndexLayerGet_Baseline);

// The write pattern of the graph on a flat layer and on a layer whose levels are shared.
void BM_IndexLayerAppend(benchmark::State& state) {
  const bool shared = state.range(0) != 0;
  auto layer = filled<IndexLayer<Value>>(100'000);
  IndexLayer<Value> snap;
  if (shared) snap = layer;
  std::uint32_t n = 0;
  for (auto _ : state) {
    layer.entry_mut(Value::int64(n % 100'000)).push_back(n);
    ++n;
  }
}
BENCHMARK(BM_IndexLayerAppend)->Arg(0)->Arg(1);

// A walk over 1,000 consecutive keys.
void BM_RangeIndexLayerWalk(benchmark::State& state) {
  const auto levels = static_cast<int>(state.range(0));
  std::vector<RangeIndexLayer> snaps;
  auto layer = stacked<RangeIndexLayer>(100'000, levels, snaps);
  std::int64_t start = 0;
  for (auto _ : state) {
    std::size_t count = 0;
    layer.for_each_in_range(RangeBound::included(Value::int64(start)),
                            RangeBound::excluded(Value::int64(start + 1000)),
                            [&](const Value&, const NodeIndexList& nodes) { count += nodes.size(); });
    benchmark::DoNotOptimize(count);
    start = (start + 7919) % 99'000;
  }
}
BENCHMARK(BM_RangeIndexLayerWalk)->Arg(1)->Arg(4)->Arg(32);

// Committed heap bytes (mimalloc serves the process's malloc).
std::size_t committed() {
  std::size_t elapsed, user, sys, rss, peak_rss, commit, peak_commit, faults;
  mi_process_info(&elapsed, &user, &sys, &rss, &peak_rss, &commit, &peak_commit, &faults);
  return commit;
}

// Index entries held by all the copies together, each level counted once however many copies
// share it.
template <class Layer>
std::size_t distinct_entries(const std::vector<const Layer*>& copies) {
  absl::flat_hash_set<const void*> seen;
  std::size_t entries = 0;
  for (const Layer* l : copies) {
    for (const auto& level : l->levels()) {
      if (seen.insert(level.get()).second) entries += level->size();
    }
  }
  return entries;
}

// Memory of 100 snapshots of a 1-million-entry index. Taken back to back (range 0) they share
// every level: the copies together hold the index's entries once. With one write after each
// (range 1) each write costs one small level, and every 32nd write finds the stack full and
// flattens it, copying the shared entries once; entries_per_index shows how many index-sized
// copies that adds up to.
void BM_IndexLayerSnapshotMemory(benchmark::State& state) {
  const bool write_between = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto layer = filled<IndexLayer<Value>>(kMillion);
    std::size_t before = committed();
    state.ResumeTiming();
    std::vector<IndexLayer<Value>> snaps;
    snaps.reserve(100);
    for (int k = 0; k < 100; ++k) {
      snaps.push_back(layer);
      if (write_between) layer.entry_mut(Value::int64(k)).push_back(7);
    }
    state.PauseTiming();
    std::size_t after = committed();
    std::vector<const IndexLayer<Value>*> copies{&layer};
    for (const auto& s : snaps) copies.push_back(&s);
    state.counters["commit_bytes_per_snapshot"] =
        static_cast<double>(after > before ? after - before : 0) / 100.0;
    state.counters["entries_per_index"] =
        static_cast<double>(distinct_entries(copies)) / static_cast<double>(kMillion);
    state.counters["levels"] = static_cast<double>(layer.level_count());
    snaps.clear();
    layer = IndexLayer<Value>();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_IndexLayerSnapshotMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
