// Blueprint inputs: a CSV file read into a RowTable and typed into a DataFrame, and one XLSX
// sheet read and typed. The files come from bench/python/blueprint_input_bench.py, which times
// pandas.read_csv and openpyxl on the same files in the same run (TOVLEX_BENCH_BLUEPRINT_CSV,
// TOVLEX_BENCH_BLUEPRINT_XLSX name them; a benchmark without its file reports an error).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <variant>

#include "engine/blueprint/input/csv_source.h"
#include "engine/blueprint/input/xlsx.h"
#include "engine/blueprint/typing/infer.h"

namespace {

using namespace tovlex;
using namespace tovlex::blueprint;

void type_all(benchmark::State& state, const RowTable& table) {
  DataFrame frame;
  std::vector<typing::ListCellWarning> lists;
  if (auto failed = typing::infer_columns(frame, table, table.columns, {}, {}, lists))
    state.SkipWithError(failed->c_str());
  benchmark::DoNotOptimize(frame);
}

void BM_BlueprintInputCsv(benchmark::State& state) {
  const char* path = std::getenv("TOVLEX_BENCH_BLUEPRINT_CSV");
  if (!path) {
    state.SkipWithError("TOVLEX_BENCH_BLUEPRINT_CSV is not set");
    return;
  }
  CsvSource source(path, path);
  double load_s = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    RowTableResult loaded = source.load();
    load_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (auto* m = std::get_if<std::string>(&loaded)) {
      state.SkipWithError(m->c_str());
      return;
    }
    type_all(state, std::get<RowTable>(loaded));
  }
  // The reading share of the time (the rest types the columns and frees both).
  state.counters["load_ms"] = 1000.0 * load_s / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BlueprintInputCsv)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same file read as a streamed build reads it: every cell of every column visited once
// (the pass that settles column kinds), then the rows in chunks of 250,000.
void BM_BlueprintInputCsvStreamed(benchmark::State& state) {
  const char* path = std::getenv("TOVLEX_BENCH_BLUEPRINT_CSV");
  if (!path) {
    state.SkipWithError("TOVLEX_BENCH_BLUEPRINT_CSV is not set");
    return;
  }
  CsvSource source(path, path);
  double visit_s = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> names = {"id", "name", "score", "flag", "day", "count"};
    std::uint64_t bytes = 0;
    if (auto failed = source.for_each_cell(names, [&](std::size_t, std::string_view cell) {
          bytes += cell.size();
          return true;
        })) {
      state.SkipWithError(failed->c_str());
      return;
    }
    benchmark::DoNotOptimize(bytes);
    visit_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto opened = source.chunks(250000);
    auto& chunks = std::get<std::unique_ptr<RowChunks>>(opened);
    std::size_t rows = 0;
    while (auto chunk = chunks->next()) rows += std::get<RowTable>(*chunk).row_count();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["visit_ms"] = 1000.0 * visit_s / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BlueprintInputCsvStreamed)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BlueprintInputXlsx(benchmark::State& state) {
  const char* path = std::getenv("TOVLEX_BENCH_BLUEPRINT_XLSX");
  if (!path) {
    state.SkipWithError("TOVLEX_BENCH_BLUEPRINT_XLSX is not set");
    return;
  }
  for (auto _ : state) {
    auto loaded = xlsx::load_sheet(path, path, SheetOptions{});
    if (auto* m = std::get_if<std::string>(&loaded)) {
      state.SkipWithError(m->c_str());
      return;
    }
    type_all(state, std::get<LoadedSheet>(loaded).table);
  }
}
BENCHMARK(BM_BlueprintInputXlsx)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
