// Mutation fuzzer for our bzip2 stream decoder.
//
// Starts from streams libbz2 compressed (text, runs, random bytes, every block size), mutates
// them (flipped bits, overwritten bytes, cuts, inserted and deleted runs, spliced streams) and
// decodes each result. A decoding may succeed or fail with a data error; anything else (a
// crash, another exception), or a success whose text differs from libbz2's decoding of the same
// bytes, is a finding, printed with the input's size and seed. Runs until the given number of
// seconds has passed (default 60) and exits non-zero on the first finding.
//
//   tovlex_fuzz_bz2_decode [seconds] [seed]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/io/ntriples/bz2_decoder.h"
#include "engine/util/compressed_input.h"
#include "engine/io/ntriples/bz2_reference.h"

namespace {

using tovlex::bz2_reference::compress;

std::vector<std::string> corpus(std::mt19937_64& rng) {
  std::vector<std::string> c;
  std::string text;
  for (int i = 0; i < 400; ++i) text += "<http://example.org/Q" + std::to_string(i % 37) + "> \"x\" .\n";
  std::string runs;
  while (runs.size() < 5000) runs.append(1 + rng() % 300, static_cast<char>('a' + rng() % 4));
  std::string noise(3000, '\0');
  for (char& ch : noise) ch = static_cast<char>(rng());
  for (const std::string* t : {&text, &runs, &noise})
    for (int level : {1, 5, 9}) c.push_back(compress(*t, level));
  c.push_back(compress("", 9));
  c.push_back(compress("a", 9));
  return c;
}

std::string mutate(std::string s, const std::vector<std::string>& all, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const int rounds = 1 + static_cast<int>(rng() % 3);
  for (int r = 0; r < rounds; ++r) {
    switch (rng() % 6) {
      case 0:  // flip a bit
        if (!s.empty()) {
          const std::size_t at = pick(s.size());
          s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8)));
        }
        break;
      case 1:  // overwrite a byte
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        break;
      case 2:  // cut
        s.resize(pick(s.size() + 1));
        break;
      case 3:  // delete a run
        if (!s.empty()) s.erase(pick(s.size()), 1 + pick(16));
        break;
      case 4:  // insert random bytes
        s.insert(pick(s.size() + 1), std::string(1 + pick(16), static_cast<char>(rng())));
        break;
      default: {  // splice another stream's tail
        const std::string& o = all[pick(all.size())];
        s = s.substr(0, pick(s.size() + 1)) + o.substr(pick(o.size() + 1));
      }
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  std::mt19937_64 rng(seed);
  const std::vector<std::string> base = corpus(rng);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t runs = 0, decoded = 0;
  std::vector<char> out;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::uint64_t case_seed = rng();
    std::mt19937_64 case_rng(case_seed);
    const std::string input = mutate(base[case_rng() % base.size()], base, case_rng);
    ++runs;
    out.clear();
    try {
      if (tovlex::parallel_bz2::decode_stream(reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                                              out) == tovlex::parallel_bz2::StreamDecode::Randomised)
        continue;
    } catch (const tovlex::ByteSourceError& e) {
      if (e.kind() != tovlex::ByteSourceError::Kind::Data) {
        std::printf("finding: error of another kind (%s), case seed %llu\n", e.what(),
                    static_cast<unsigned long long>(case_seed));
        return 1;
      }
      continue;
    } catch (const std::exception& e) {
      std::printf("finding: exception %s, case seed %llu\n", e.what(), static_cast<unsigned long long>(case_seed));
      return 1;
    }
    ++decoded;
    const std::optional<std::string> want = tovlex::bz2_reference::first_stream(input);
    if (!want || *want != std::string(out.begin(), out.end())) {
      std::printf("finding: decoded %zu bytes where libbz2 %s, case seed %llu\n", out.size(),
                  want ? "gives other text" : "fails", static_cast<unsigned long long>(case_seed));
      return 1;
    }
  }
  std::printf("%llu inputs, %llu decoded, no finding\n", static_cast<unsigned long long>(runs),
              static_cast<unsigned long long>(decoded));
  return 0;
}
