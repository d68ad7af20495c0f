// One thread decoding bzip2 streams: our stream decoder against libbz2 on the same streams.
// TOVLEX_BZ2_BENCH_FILE names a multi-stream .bz2 file (say the dump of
// bench/python/ntriples_disk_bench.py), of which the first 64 streams are decoded; without it
// the streams are 16 compressed pieces of 900 KB of generated N-Triples text.
#include <benchmark/benchmark.h>

#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>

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

}  // namespace
