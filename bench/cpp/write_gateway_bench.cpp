// What the file-write gateway's guards cost a write, apart from the write itself: the walk of the
// folders above a path asking whether one is a disk graph's, and the whole begin() of an export's
// one file (no file written), at a path some folders deep.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "engine/graph/storage/disk/disk_lease.h"
#include "engine/io/file/guarded_write.h"
#include "engine/util/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string deep_path(const tovlex::TempDir& tmp) {
  fs::path deep = fs::path(tmp.path());
  for (int i = 0; i < 6; ++i) deep /= "level" + std::to_string(i);
  fs::create_directories(deep);
  return (deep / "out.graphml").string();
}

void BM_RefuseInsideDiskGraphWalk(benchmark::State& state) {
  tovlex::TempDir tmp("tovlex_gateway_bench_");
  const std::string path = deep_path(tmp);
  for (auto _ : state) tovlex::refuse_inside_disk_graph(path);
}
BENCHMARK(BM_RefuseInsideDiskGraphWalk);

void BM_ExportFileGatewayBegin(benchmark::State& state) {
  tovlex::TempDir tmp("tovlex_gateway_bench_");
  const std::string path = deep_path(tmp);
  for (auto _ : state) {
    tovlex::graph_file::WriteGuards guards;
    guards.kind = tovlex::graph_file::WriteKind::ExportFile;
    auto write = tovlex::graph_file::GuardedWrite::begin(path, std::move(guards));
    benchmark::DoNotOptimize(write);
  }
}
BENCHMARK(BM_ExportFileGatewayBegin);

}  // namespace
