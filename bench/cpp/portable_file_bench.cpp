// Saving and loading a generated graph as a portable .tvx file.
//
// The graph: N nodes of two types (Person with int, float and text properties, Company with a
// text property) held in column stores, and 2N relationships with an int property.
//   BM_PortableSave: write the file (no fsync), bytes_per_second = file bytes written.
//   BM_PortableLoad: load it from the path (mapped above 64 KiB), bytes_per_second = file bytes.
// Counters: file_mb, and peak_rss_mb / peak_over_file, the process's peak resident memory during
// the timed runs (the peak is reset before them) against the file size.
//
// N defaults to 200,000 nodes (about 30 s for the whole run); set
// TOVLEX_BENCH_PORTABLE_NODES=1000000 for the 1M-node case.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/io/file/portable/graph_records.h"
#include "engine/io/file/portable/portable_load.h"
#include "engine/io/file/portable/portable_save.h"
#include "engine/util/temp_dir.h"

namespace portable_file_bench {

using namespace tovlex;

std::uint32_t node_count() {
  if (const char* v = std::getenv("TOVLEX_BENCH_PORTABLE_NODES")) {
    const long n = std::strtol(v, nullptr, 10);
    if (n > 0) return static_cast<std::uint32_t>(n);
  }
  return 200'000;
}

Arc<DirGraph> build() {
  const std::uint32_t nodes = node_count();
  auto slot = make_arc<DirGraph>();
  DirGraph& g = *slot.get_mut();
  const InternedKey person = g.interner.intern("Person");
  const InternedKey company = g.interner.intern("Company");
  const InternedKey age = g.interner.intern("age");
  const InternedKey score = g.interner.intern("score");
  const InternedKey name = g.interner.intern("name");
  const InternedKey knows = g.interner.intern("KNOWS");
  const InternedKey since = g.interner.intern("since");
  auto& people = type_index_entry(g.type_indices, "Person");
  auto& companies = type_index_entry(g.type_indices, "Company");
  std::uint64_t state = 88172645463325252ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (std::uint32_t i = 0; i < nodes; ++i) {
    InlineProps props;
    const bool is_company = i % 10 == 0;
    props.emplace(name, Value::string("n" + std::to_string(next() % 1000000)));
    if (!is_company) {
      props.emplace(age, Value::int64(static_cast<std::int64_t>(next() % 100)));
      props.emplace(score, Value::float64(static_cast<double>(next() % 10000) / 100.0));
    }
    const std::uint32_t n = g.backend.add_node(NodeData::inline_node(
        Value::int64(i), Value::null(), is_company ? company : person, std::move(props)));
    (is_company ? companies : people).push_back(n);
  }
  for (std::uint32_t i = 0; i < 2 * nodes; ++i) {
    const auto s = static_cast<std::uint32_t>(next() % nodes);
    const auto t = static_cast<std::uint32_t>(next() % nodes);
    g.backend.add_edge(s, t, EdgeData(knows, {{since, Value::int64(2000 + i % 25)}}));
  }
  g.rebuild_column_stores();
  return slot;
}

struct Fixture {
  Arc<DirGraph> graph = build();
  TempDir dir{"tovlex_bench_"};
  std::string path = dir.child("bench.tvx");
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Peak resident memory of the process in bytes (VmHWM), and its reset.
std::uint64_t peak_rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void report(benchmark::State& state, std::uint64_t file_bytes) {
  const double peak = static_cast<double>(peak_rss_bytes());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
  state.counters["file_mb"] = static_cast<double>(file_bytes) / 1e6;
  state.counters["peak_rss_mb"] = peak / 1e6;
  state.counters["peak_over_file"] = peak / static_cast<double>(file_bytes);
}

void BM_PortableSave(benchmark::State& state) {
  Fixture& f = fixture();
  reset_peak_rss();
  for (auto _ : state) graph_file::write_portable(*f.graph, f.path, /*fsync=*/false);
  report(state, std::filesystem::file_size(f.path));
}
BENCHMARK(BM_PortableSave)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PortableLoad(benchmark::State& state) {
  Fixture& f = fixture();
  if (!std::filesystem::exists(f.path)) graph_file::write_portable(*f.graph, f.path, false);
  reset_peak_rss();
  for (auto _ : state) {
    Arc<DirGraph> loaded = graph_file::load_path(f.path, {});
    benchmark::DoNotOptimize(loaded);
  }
  report(state, std::filesystem::file_size(f.path));
}
BENCHMARK(BM_PortableLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
