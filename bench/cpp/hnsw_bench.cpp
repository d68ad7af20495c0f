// HnswIndex::search alone, one query per iteration, over 100,000 normalised 128-dimensional
// vectors (TOVLEX_HNSW_BENCH_N sets another count) from seeded Gaussian clusters (m 16, ef_construction 200): set beside the Python
// vector benchmark (bench/python/vector_bench.py) it shows what the binding adds to a query.
// The argument is ef (16 and 32 are raised to 40 by the 40 nearest asked for); each search asks for the 40 nearest slots, as a node search for the top 10
// does.
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/graph/embeddings/hnsw.h"
#include "engine/graph/embeddings/hnsw_store.h"
#include "engine/graph/schema/embedding_store.h"

namespace {

std::size_t hnsw_bench_n() {
  const char* text = std::getenv("TOVLEX_HNSW_BENCH_N");
  const long long n = text != nullptr ? std::atoll(text) : 0;
  return n > 0 ? static_cast<std::size_t>(n) : 100000;
}
constexpr std::size_t kHnswBenchDim = 128;
constexpr std::size_t kHnswBenchQueries = 256;

struct HnswBenchData {
  tovlex::EmbeddingStore store{kHnswBenchDim};
  std::vector<std::vector<float>> queries;
  tovlex::HnswIndex index;
};

std::vector<float> hnsw_bench_point(const std::vector<std::vector<float>>& centres,
                                    std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<std::size_t> pick(0, centres.size() - 1);
  std::vector<float> v = centres[pick(rng)];
  float sum = 0;
  for (float& x : v) {
    x += 0.6F * normal(rng);
    sum += x * x;
  }
  for (float& x : v) x /= std::sqrt(sum);
  return v;
}

const HnswBenchData& hnsw_bench_data() {
  static const HnswBenchData data = [] {
    HnswBenchData d;
    std::mt19937 rng(2026);
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> centres(100, std::vector<float>(kHnswBenchDim));
    for (auto& c : centres) {
      for (float& x : c) x = normal(rng);
    }
    for (std::size_t i = 0; i < hnsw_bench_n(); ++i) d.store.upsert(i, hnsw_bench_point(centres, rng));
    for (std::size_t i = 0; i < kHnswBenchQueries; ++i) {
      d.queries.push_back(hnsw_bench_point(centres, rng));
    }
    d.index = tovlex::HnswIndex::build(tovlex::hnsw_view(d.store), tovlex::kHnswCosine, {},
                                       tovlex::hnsw_build_seed(d.store));
    return d;
  }();
  return data;
}

void BM_HnswSearch(benchmark::State& state) {
  const HnswBenchData& d = hnsw_bench_data();
  const auto ef = static_cast<std::uint64_t>(state.range(0));
  const tovlex::HnswDataView view = tovlex::hnsw_view(d.store);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::vector<float>& q = d.queries[i++ % d.queries.size()];
    benchmark::DoNotOptimize(d.index.search(q, 1.0F, 40, ef, view));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_HnswSearch)->Arg(32)->Arg(64)->Arg(128)->Arg(256);

}  // namespace
