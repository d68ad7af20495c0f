// Disk CSR build from pending relationships. BM_DiskCsrBuild appends TOVLEX_BENCH_CSR_EDGES
// (default 1,000,000) random pending relationships of three types over one node per ten
// relationships to a fresh bulk-load directory, then times DiskGraphBuilder::build_csr alone
// (the sections, the connection-type index and the peer-count histogram) and reports the
// process's peak resident memory during the build, and the largest growth of its anonymous
// (heap) memory over the build, sampled every 5 ms. The algorithm and
// chunking come from TOVLEX_CSR_ALGO, TOVLEX_CSR_CHUNK_MB and TOVLEX_CSR_FORCE_CHUNKS as in any
// build. bench/python/disk_csr_build_bench.py runs it beside Kùzu and reports peak memory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/util/temp_dir.h"

namespace disk_csr_build_bench {

using namespace tovlex;

std::uint64_t bench_edge_count() {
  const char* v = std::getenv("TOVLEX_BENCH_CSR_EDGES");
  if (v == nullptr || *v == '\0') return 1'000'000;
  return std::strtoull(v, nullptr, 10);
}

// The process's peak resident memory in KiB ("VmHWM"), and its reset to the current size.
std::uint64_t bench_peak_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}
void bench_reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The process's anonymous resident memory in KiB ("RssAnon"): heap and other private memory,
// without the pages of mapped files, which the kernel can drop and read again.
std::uint64_t bench_anon_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::strtoull(line.c_str() + 8, nullptr, 10);
  return 0;
}

// Samples RssAnon every 5 ms while it lives; `peak()` is the largest sample.
class AnonSampler {
 public:
  AnonSampler() : thread_([this] {
      while (!stop_.load()) {
        const std::uint64_t now = bench_anon_kib();
        if (now > peak_.load()) peak_.store(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }) {}
  ~AnonSampler() { finish(); }
  std::uint64_t finish() {
    if (thread_.joinable()) {
      stop_.store(true);
      thread_.join();
    }
    return peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> peak_{0};
  std::thread thread_;
};

void BM_DiskCsrBuild(benchmark::State& state) {
  const std::uint64_t edges = bench_edge_count();
  const auto nodes = static_cast<std::uint32_t>(edges / 10 > 0 ? edges / 10 : 1);
  const InternedKey node_type = InternedKey::from_name("Thing");
  const InternedKey types[] = {InternedKey::from_name("A"), InternedKey::from_name("B"),
                               InternedKey::from_name("C")};
  std::uint64_t peak = 0;
  std::uint64_t anon_before = 0, anon_peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = make_private_temp_dir("tovlex_csr_bench_");
    {
      auto g = DiskGraph::open_pending_edges(dir + "/g");
      for (std::uint32_t k = 0; k < nodes; ++k) g->add_node(NodeData::columnar(node_type, k));
      std::uint64_t x = 12345;
      for (std::uint64_t e = 0; e < edges; ++e) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        g->try_add_pending_edge(static_cast<std::uint32_t>((x >> 20) % nodes),
                                static_cast<std::uint32_t>((x >> 40) % nodes),
                                EdgeData(types[(x >> 10) % 3]));
      }
      bench_reset_peak();
      anon_before = bench_anon_kib();
      AnonSampler sampler;
      state.ResumeTiming();
      DiskGraphBuilder::build_csr(*g);
      state.PauseTiming();
      peak = bench_peak_kib();
      anon_peak = sampler.finish();
    }
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["edges"] = static_cast<double>(edges);
  // The peak during the build (the pending records already resident count too).
  state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
  // What the build itself held in private memory above what was resident before it (sampled).
  state.counters["peak_anon_added_mib"] =
      static_cast<double>(anon_peak > anon_before ? anon_peak - anon_before : 0) / 1024.0;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * edges));
}
BENCHMARK(BM_DiskCsrBuild)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace disk_csr_build_bench
