// One thread decoding bzip2 streams: our stream decoder against libbz2 on the same streams.
// TOVLEX_BZ2_BENCH_FILE names a multi-stream .bz2 file (say the dump of
// bench/python/ntriples_disk_bench.py), of which the first 64 streams are decoded; without it
// the streams are 16 compressed pieces of 900 KB of generated N-Triples text.
// The WholeFile benchmarks need TOVLEX_BZ2_BENCH_FILE: every stream of it decoded on one
// thread, the same in as many threads at once as the reader's plan has decoders (each thread
// all of the file), and the parallel reader (the threads of its plan for this process's
// processors) read to the end, each with our decoder and with libbz2 for every stream. All
// count decoded bytes per second of wall time, so a reader's figure over its one-thread figure
// is its speed-up with no line scan behind it, and the threads' figure over the one-thread
// figure is what that many decoders reach side by side on this machine. The machine's
// processors change speed from one moment to the next, so the reader also reports
// `busy_threads`: the process's CPU seconds over the wall seconds of its reads.
#include <benchmark/benchmark.h>

#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/io/ntriples/bz2_decoder.h"
#include "engine/io/ntriples/bz2_parallel.h"

namespace {

struct Streams {
  std::vector<std::string> z;
  std::size_t text_bytes = 0;
};

std::string compress(const std::string& text) {
  std::string out(text.size() + text.size() / 50 + 1024, '\0');
  unsigned len = static_cast<unsigned>(out.size());
  BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(text.data()), static_cast<unsigned>(text.size()), 9, 0,
                           0);
  out.resize(len);
  return out;
}

const Streams& streams() {
  static const Streams s = [] {
    Streams r;
    if (const char* path = std::getenv("TOVLEX_BZ2_BENCH_FILE")) {
      const int fd = ::open(path, O_RDONLY);
      std::vector<std::uint64_t> starts = tovlex::parallel_bz2::find_stream_starts(fd);
      ::close(fd);
      std::ifstream in(path, std::ios::binary);
      const std::string file{std::istreambuf_iterator<char>(in), {}};
      starts.push_back(file.size());
      for (std::size_t i = 0; i + 1 < starts.size() && i < 64; ++i)
        r.z.push_back(file.substr(starts[i], starts[i + 1] - starts[i]));
    } else {
      for (int piece = 0; piece < 16; ++piece) {
        std::string text;
        for (int i = 0; text.size() < 900000; ++i) {
          const int q = piece * 100000 + i / 9;
          text += "<http://www.wikidata.org/entity/Q" + std::to_string(q) + "> <http://www.wikidata.org/prop/direct/P" +
                  std::to_string(i % 31) + "> <http://www.wikidata.org/entity/Q" + std::to_string(q * 7 % 99991) +
                  "> .\n";
        }
        r.z.push_back(compress(text));
      }
    }
    std::vector<char> out;
    for (const std::string& z : r.z) {
      out.clear();
      tovlex::parallel_bz2::decode_stream(reinterpret_cast<const unsigned char*>(z.data()), z.size(), out);
      r.text_bytes += out.size();
    }
    return r;
  }();
  return s;
}

void BM_Bz2DecodeOurs(benchmark::State& state) {
  const Streams& s = streams();
  std::vector<char> out;
  for (auto _ : state) {
    for (const std::string& z : s.z) {
      out.clear();
      tovlex::parallel_bz2::decode_stream(reinterpret_cast<const unsigned char*>(z.data()), z.size(), out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.text_bytes));
}
BENCHMARK(BM_Bz2DecodeOurs)->Unit(benchmark::kMillisecond);

void BM_Bz2DecodeLibbz2(benchmark::State& state) {
  const Streams& s = streams();
  std::vector<char> out(64u << 20);
  for (auto _ : state) {
    for (const std::string& z : s.z) {
      unsigned len = static_cast<unsigned>(out.size());
      BZ2_bzBuffToBuffDecompress(out.data(), &len, const_cast<char*>(z.data()), static_cast<unsigned>(z.size()), 0, 0);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.text_bytes));
}
BENCHMARK(BM_Bz2DecodeLibbz2)->Unit(benchmark::kMillisecond);

struct WholeFile {
  std::string path;
  std::string bytes;
  std::vector<tovlex::parallel_bz2::Bz2Block> blocks;
};

const WholeFile* whole_file() {
  static const WholeFile* f = []() -> const WholeFile* {
    const char* path = std::getenv("TOVLEX_BZ2_BENCH_FILE");
    if (path == nullptr) return nullptr;
    auto* w = new WholeFile{path, {}, {}};
    const int fd = ::open(path, O_RDONLY);
    if (fd < 0) return nullptr;
    const std::vector<std::uint64_t> starts = tovlex::parallel_bz2::find_stream_starts(fd);
    struct stat st {};
    ::fstat(fd, &st);
    ::close(fd);
    for (std::size_t i = 0; i < starts.size(); ++i)
      w->blocks.push_back({starts[i], i + 1 < starts.size() ? starts[i + 1] : static_cast<std::uint64_t>(st.st_size)});
    std::ifstream in(path, std::ios::binary);
    w->bytes.assign(std::istreambuf_iterator<char>(in), {});
    return w;
  }();
  return f;
}

using tovlex::parallel_bz2::StreamDecoder;

// The decode threads the reader's plan gives this process (its processors less two, at least 2).
int plan_threads() {
  const std::uint64_t n = tovlex::parallel_bz2::available_parallelism();
  return n >= 5 ? static_cast<int>(n - 2) : 2;
}

// Every stream of the file, one after the other, the way a reader's worker decodes one (read
// from the file, decoded into a buffer kept from stream to stream). Run in plan_threads()
// threads at once (each its own copy of the whole file), it is what that many decoders reach
// side by side with nothing between them: the machine's ceiling for the reader.
void whole_file_one_thread(benchmark::State& state, StreamDecoder decoder) {
  const WholeFile* f = whole_file();
  if (f == nullptr) {
    state.SkipWithError("TOVLEX_BZ2_BENCH_FILE names no readable file");
    return;
  }
  std::vector<char> out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& b : f->blocks) {
      tovlex::parallel_bz2::decode_block_into(f->path, b, out, decoder);
      bytes += out.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
void BM_Bz2WholeFileOneThread(benchmark::State& state) { whole_file_one_thread(state, StreamDecoder::Own); }
void BM_Bz2WholeFileOneThreadLibbz2(benchmark::State& state) { whole_file_one_thread(state, StreamDecoder::Libbz2); }
BENCHMARK(BM_Bz2WholeFileOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bz2WholeFileOneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(plan_threads());
BENCHMARK(BM_Bz2WholeFileOneThreadLibbz2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void whole_file_parallel_reader(benchmark::State& state, StreamDecoder decoder) {
  const WholeFile* f = whole_file();
  if (f == nullptr) {
    state.SkipWithError("TOVLEX_BZ2_BENCH_FILE names no readable file");
    return;
  }
  std::vector<char> buf(1u << 20);
  std::size_t bytes = 0;
  const auto cpu_seconds = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  const tovlex::parallel_bz2::DecodePlan plan = tovlex::parallel_bz2::plan_decoding(
      f->bytes.size(), f->blocks.size(), tovlex::parallel_bz2::available_parallelism());
  const double cpu_before = cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  for (auto _ : state) {
    bytes = 0;
    // The scan and the plan as open_path() does them, with the decoder chosen.
    std::vector<std::uint64_t> starts;
    {
      const int fd = ::open(f->path.c_str(), O_RDONLY | O_CLOEXEC);
      starts = tovlex::parallel_bz2::find_stream_starts(fd);
      ::close(fd);
    }
    std::vector<tovlex::parallel_bz2::Bz2Block> blocks;
    for (std::size_t i = 0; i < starts.size(); ++i)
      blocks.push_back({starts[i], i + 1 < starts.size() ? starts[i + 1] : f->bytes.size()});
    const auto source = tovlex::parallel_bz2::open_parallel(f->path, std::move(blocks), plan.threads, plan.queue, decoder);
    while (const std::size_t n = source->read(buf.data(), buf.size())) bytes += n;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  state.counters["busy_threads"] = wall > 0 ? (cpu_seconds() - cpu_before) / wall : 0.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["threads"] = static_cast<double>(plan.threads);
}
void BM_Bz2WholeFileParallelReader(benchmark::State& state) { whole_file_parallel_reader(state, StreamDecoder::Own); }
void BM_Bz2WholeFileParallelReaderLibbz2(benchmark::State& state) {
  whole_file_parallel_reader(state, StreamDecoder::Libbz2);
}
BENCHMARK(BM_Bz2WholeFileParallelReader)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bz2WholeFileParallelReaderLibbz2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
