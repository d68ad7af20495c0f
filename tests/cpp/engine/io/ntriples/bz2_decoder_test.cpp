// Our bzip2 stream decoder against libbz2: generated inputs of every block size must decode to
// the same text, and cut, flipped or hand-made hostile streams must give a clean error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/io/ntriples/bz2_decoder.h"
#include "engine/io/ntriples/bz2_parallel.h"
#include "engine/util/temp_dir.h"
#include "engine/io/ntriples/bz2_reference.h"
#include "engine/util/compressed_input.h"

namespace tovlex {
namespace {

using parallel_bz2::decode_stream;
using parallel_bz2::StreamDecode;

using bz2_reference::compress;

std::optional<std::string> reference(const std::string& bytes) { return bz2_reference::first_stream(bytes); }

struct Ours {
  bool randomised = false;
  std::optional<std::string> text;  // nothing: an error
  std::string error;
};

Ours ours(const std::string& bytes) {
  Ours r;
  std::vector<char> out;
  try {
    if (decode_stream(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out) ==
        StreamDecode::Randomised) {
      r.randomised = true;
      EXPECT_TRUE(out.empty());
      return r;
    }
    r.text = std::string(out.begin(), out.end());
  } catch (const ByteSourceError& e) {
    EXPECT_EQ(e.kind(), ByteSourceError::Kind::Data) << e.what();
    r.error = e.what();
  }
  return r;
}

std::string random_bytes(std::size_t n, unsigned seed, int alphabet = 256) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() % alphabet);
  return s;
}

// Runs of random lengths (1 to 600) of random bytes: every run-length case of both stages.
std::string random_runs(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s.append(1 + rng() % 600, static_cast<char>(rng() % 7));
  s.resize(n);
  return s;
}

std::string text_lines(int count) {
  std::string s;
  for (int i = 0; i < count; ++i)
    s += "<http://www.wikidata.org/entity/Q" + std::to_string(i * 7919 % 100003) +
         "> <http://schema.org/name> \"item " + std::to_string(i) + "\"@en .\n";
  return s;
}

TEST(Bz2Decoder, MatchesLibbz2OnGeneratedInputs) {
  struct Case {
    const char* name;
    std::function<std::string()> make;
    std::vector<int> levels;
  };
  const std::vector<int> all = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<Case> cases = {
      {"empty", [] { return std::string(); }, all},
      {"one byte", [] { return std::string("a"); }, {1, 9}},
      {"byte 0xff", [] { return std::string(1, '\xff'); }, {9}},
      {"run of 3", [] { return std::string(3, 'z'); }, {9}},
      {"run of 4", [] { return std::string(4, 'z'); }, {9}},
      {"run of 5", [] { return std::string(5, 'z'); }, {9}},
      {"run of 259", [] { return std::string(259, 'z'); }, {9}},
      {"run of 260", [] { return std::string(260, 'z'); }, {9}},
      {"run of 261", [] { return std::string(261, 'z'); }, {9}},
      {"run of a million", [] { return std::string(1000000, 'x'); }, {1, 9}},
      {"two symbols", [] { return random_bytes(200000, 1, 2); }, {1, 9}},
      {"all byte values", [] {
         std::string s;
         for (int r = 0; r < 300; ++r)
           for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
         return s;
       }, {1, 9}},
      {"random bytes", [] { return random_bytes(350000, 2); }, all},
      {"random runs", [] { return random_runs(600000, 3); }, {1, 5, 9}},
      {"text lines", [] { return text_lines(40000); }, all},
      // A periodic block: its rows form several rings, so the walk cannot be cut into stretches.
      {"periodic text", [] {
         std::string s;
         while (s.size() < 300000) s += "abcdefg";
         return s;
       }, {9}},
      {"periodic then not", [] {
         std::string s;
         while (s.size() < 150000) s += "xyz";
         return s + random_bytes(50000, 10);
       }, {9}},
      {"text then a long run", [] { return text_lines(3000) + std::string(70000, ' ') + text_lines(100); }, {1, 9}},
  };
  for (const Case& c : cases) {
    const std::string text = c.make();
    for (const int level : c.levels) {
      SCOPED_TRACE(std::string(c.name) + " level " + std::to_string(level));
      const std::string z = compress(text, level);
      const Ours got = ours(z);
      ASSERT_TRUE(got.text.has_value()) << got.error;
      EXPECT_TRUE(*got.text == text) << "decoded " << got.text->size() << " of " << text.size() << " bytes";
      EXPECT_EQ(reference(z), text);
    }
  }
}

// A run of four or more equal bytes at every place of short blocks, where the search for runs
// goes from whole 16-byte windows to its tail.
TEST(Bz2Decoder, RunsOfFourAtEveryPlace) {
  for (const std::size_t n : {20u, 35u, 50u}) {
    for (const std::size_t run : {4u, 5u, 7u}) {
      for (std::size_t at = 0; at + run <= n; ++at) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 3);
        text.replace(at, run, std::string(run, 'z'));
        const Ours got = ours(compress(text, 9));
        ASSERT_TRUE(got.text.has_value()) << got.error;
        EXPECT_EQ(*got.text, text) << "length " << n << ", run of " << run << " at " << at;
      }
    }
  }
}

TEST(Bz2Decoder, OnlyTheFirstStreamAndItsCrcCode) {
  const std::string a = text_lines(500), b = random_bytes(1000, 4);
  // Bytes after the stream (another stream, or rubbish) are not its text.
  for (const std::string& after : {compress(b, 9), std::string("rubbish"), std::string()}) {
    const Ours got = ours(compress(a, 9) + after);
    ASSERT_TRUE(got.text.has_value()) << got.error;
    EXPECT_TRUE(*got.text == a);
  }
  // The CRC is bzip2's (most significant bit first), whatever the alignment of the input.
  const std::string check = "123456789";
  for (std::size_t skip = 0; skip < 4; ++skip) {
    const std::string s = std::string(skip, '#') + check;
    std::uint32_t crc = parallel_bz2::bz2_crc_update(
        0xffffffffu, reinterpret_cast<const unsigned char*>(s.data()) + skip, check.size());
    EXPECT_EQ(~crc, 0xfc891918u) << skip;
  }
  const std::string long_text = random_bytes(1000, 5);
  const auto* p = reinterpret_cast<const unsigned char*>(long_text.data());
  std::uint32_t whole = parallel_bz2::bz2_crc_update(0xffffffffu, p, long_text.size());
  std::uint32_t split = parallel_bz2::bz2_crc_update(0xffffffffu, p, 333);
  split = parallel_bz2::bz2_crc_update(split, p + 333, long_text.size() - 333);
  EXPECT_EQ(whole, split);
}

// The CRC against its bit-by-bit definition: lengths on both sides of the multiplying path's
// minimum, every leftover of its 16-byte pieces, odd alignments and starting values.
TEST(Bz2Decoder, CrcMatchesItsBitwiseDefinition) {
  auto bitwise = [](std::uint32_t crc, const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      crc ^= static_cast<std::uint32_t>(p[i]) << 24;
      for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    return crc;
  };
  const std::string bytes = random_bytes(70000, 11);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (const std::size_t n : {255u, 256u, 1000u, 4099u, 65543u}) lengths.push_back(n);
  std::mt19937 rng(12);
  for (const std::size_t n : lengths) {
    for (std::size_t skip = 0; skip < 4; ++skip) {
      const std::uint32_t start = skip == 0 ? 0xffffffffu : static_cast<std::uint32_t>(rng());
      EXPECT_EQ(parallel_bz2::bz2_crc_update(start, p + skip, n), bitwise(start, p + skip, n))
          << "length " << n << " from byte " << skip;
    }
  }
}

TEST(Bz2Decoder, CutStreamsAreErrors) {
  struct Case {
    const char* name;
    std::string z;
    std::size_t step;
  };
  const std::vector<Case> cases = {
      {"empty stream", compress("", 9), 1},
      {"one block", compress(text_lines(60), 9), 1},
      {"many blocks", compress(random_bytes(250000, 6), 1), 997},
  };
  for (const Case& c : cases) {
    for (std::size_t len = 0; len < c.z.size(); len += c.step) {
      const Ours got = ours(c.z.substr(0, len));
      EXPECT_FALSE(got.text.has_value()) << c.name << " cut to " << len << " of " << c.z.size();
    }
    EXPECT_FALSE(ours(c.z.substr(0, c.z.size() - 1)).text.has_value()) << c.name;
  }
}

// Every single-bit change of small streams: where libbz2 gives text ours gives the same text, and
// where libbz2 reports an error ours reports one (or defers a randomised block to libbz2).
TEST(Bz2Decoder, FlippedBitsAgreeWithLibbz2) {
  const std::vector<std::string> streams = {
      compress("", 9),
      compress(text_lines(30), 9),
      compress(random_runs(3000, 7), 5),
      compress(random_bytes(300, 8, 5), 1),
  };
  for (const std::string& z : streams) {
    for (std::size_t bit = 0; bit < z.size() * 8; ++bit) {
      std::string f = z;
      f[bit / 8] = static_cast<char>(f[bit / 8] ^ (1 << (bit % 8)));
      const Ours got = ours(f);
      if (got.randomised) continue;
      const std::optional<std::string> want = reference(f);
      EXPECT_EQ(got.text.has_value(), want.has_value()) << "bit " << bit << " of " << z.size() << " bytes: " << got.error;
      if (got.text && want) {
        EXPECT_TRUE(*got.text == *want) << "bit " << bit;
      }
    }
  }
  // A sample of flips in a stream of several blocks: an error, or the text libbz2 gives too.
  const std::string big = compress(text_lines(20000), 1);
  std::mt19937 rng(9);
  for (int i = 0; i < 300; ++i) {
    std::string f = big;
    const std::size_t at = 14 + rng() % (big.size() - 14);
    f[at] = static_cast<char>(f[at] ^ (1 << (rng() % 8)));
    const Ours got = ours(f);
    if (!got.randomised && got.text) {
      EXPECT_EQ(reference(f), got.text) << at;
    }
  }
}

// A stream written field by field, so that each field can be made hostile.
struct BitWriter {
  std::string bytes;
  std::uint64_t acc = 0;
  int n = 0;
  void put(std::uint64_t v, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      acc = acc << 1 | ((v >> i) & 1);
      if (++n == 8) {
        bytes += static_cast<char>(acc);
        acc = 0;
        n = 0;
      }
    }
  }
  std::string done() {
    if (n) put(0, 8 - n);
    return bytes;
  }
};

struct Block {
  char level = '9';
  std::uint64_t magic = 0x314159265359ull;
  std::uint32_t crc = 0;  // 0: the CRC of "a"
  bool bad_stream_crc = false;
  std::uint32_t orig_ptr = 0;
  std::vector<int> used = {'a'};
  int groups = 2;
  std::uint32_t n_selectors = 1;
  int selector = 0;  // the value of every selector (as a move-to-front index)
  std::vector<std::vector<int>> lengths = {{1, 2, 2}, {1, 2, 2}};
  int start_length = -1;  // the 5-bit first length of table 0 when >= 0
  std::vector<int> symbols = {0, 2};  // RUNA, end of block: the block "a"
};

std::uint32_t crc_of_a() {
  const std::string z = compress("a", 9);
  return static_cast<std::uint32_t>(static_cast<unsigned char>(z[10])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(z[11])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(z[12])) << 8 | static_cast<unsigned char>(z[13]);
}

std::string write(const Block& b) {
  BitWriter w;
  w.put('B', 8);
  w.put('Z', 8);
  w.put('h', 8);
  w.put(static_cast<unsigned char>(b.level), 8);
  const std::uint32_t crc = b.crc ? b.crc : crc_of_a();
  w.put(b.magic, 48);
  w.put(crc, 32);
  w.put(0, 1);
  w.put(b.orig_ptr, 24);
  std::uint32_t used16 = 0;
  for (int u : b.used) used16 |= 0x8000u >> (u / 16);
  w.put(used16, 16);
  for (int i = 0; i < 16; ++i) {
    if (!(used16 & (0x8000u >> i))) continue;
    std::uint32_t bits = 0;
    for (int u : b.used)
      if (u / 16 == i) bits |= 0x8000u >> (u % 16);
    w.put(bits, 16);
  }
  w.put(static_cast<std::uint64_t>(b.groups), 3);
  w.put(b.n_selectors, 15);
  for (std::uint32_t i = 0; i < b.n_selectors; ++i) {
    for (int j = 0; j < b.selector; ++j) w.put(1, 1);
    w.put(0, 1);
  }
  for (std::size_t t = 0; t < b.lengths.size(); ++t) {
    int cur = t == 0 && b.start_length >= 0 ? b.start_length : b.lengths[t][0];
    w.put(static_cast<std::uint64_t>(cur), 5);
    for (int want : b.lengths[t]) {
      while (cur < want) w.put(2, 2), ++cur;
      while (cur > want) w.put(3, 2), --cur;
      w.put(0, 1);
    }
  }
  // The symbols in table 0's canonical code; -1 writes twenty 1 bits.
  const std::vector<int>& len = b.lengths[0];
  std::vector<std::uint32_t> code(len.size());
  std::uint32_t next = 0;
  for (int l = 1; l <= 20; ++l) {
    for (std::size_t s = 0; s < len.size(); ++s)
      if (len[s] == l) code[s] = next++;
    next <<= 1;
  }
  for (int s : b.symbols) {
    if (s < 0)
      w.put(0xfffff, 20);
    else
      w.put(code[static_cast<std::size_t>(s)], len[static_cast<std::size_t>(s)]);
  }
  w.put(0x177245385090ull, 48);
  w.put(b.bad_stream_crc ? crc ^ 1 : crc, 32);
  return w.done();
}

TEST(Bz2Decoder, HostileFieldsAreErrors) {
  struct Case {
    const char* name;
    std::function<void(Block&)> change;
    const char* error;        // nullptr: decodes to `text`, as libbz2 does
    const char* text = "a";
  };
  const std::vector<Case> cases = {
      {"the block as written", [](Block&) {}, nullptr},
      {"an unused table oversubscribed", [](Block& b) { b.lengths[1] = {1, 1, 1}; }, nullptr},
      {"more selectors than a block can use", [](Block& b) { b.n_selectors = 20000; }, nullptr},
      {"a run of four ends the block without its count", [](Block& b) {
         b.symbols = {1, 0, 2};  // RUNB RUNA: a run of 2 + 2
         b.crc = ~parallel_bz2::bz2_crc_update(0xffffffffu, reinterpret_cast<const unsigned char*>("aaaa"), 4);
       }, "without its count"},
      {"used table oversubscribed", [](Block& b) { b.lengths[0] = {1, 1, 1}; }, "oversubscribed"},
      {"one table", [](Block& b) { b.groups = 1; b.lengths.resize(1); }, "table count"},
      {"seven tables", [](Block& b) { b.groups = 7; b.lengths.resize(7, {1, 2, 2}); }, "table count"},
      {"no selectors", [](Block& b) { b.n_selectors = 0; }, "no selectors"},
      {"selector past the tables", [](Block& b) { b.selector = 2; }, "selector out of range"},
      {"code length 0", [](Block& b) { b.start_length = 0; }, "code length"},
      {"code length 21", [](Block& b) { b.lengths[1] = {21, 2, 2}; }, "code length"},
      {"no bytes used", [](Block& b) { b.used.clear(); b.lengths = {{1, 1}, {1, 1}}; b.symbols = {}; }, "no bytes"},
      {"origin pointer past the block", [](Block& b) { b.orig_ptr = 1; }, "origin pointer"},
      {"origin pointer of an empty block", [](Block& b) { b.symbols = {2}; }, "origin pointer"},
      {"run longer than the block", [](Block& b) {
         b.level = '1';
         b.symbols.assign(17, 0);  // a run of 2^17 - 1 > 100,000
         b.symbols.push_back(2);
       }, "longer than its declared size"},
      {"run weight without end", [](Block& b) { b.symbols.assign(49, 1); b.symbols.push_back(2); }, "run too long"},
      {"symbols past the last selector", [](Block& b) {
         b.used = {'a', 'b'};
         b.lengths = {{2, 2, 2, 2}, {2, 2, 2, 2}};
         b.symbols.assign(50, 2);
       }, "past the last selector"},
      {"a code no symbol has", [](Block& b) { b.lengths[0] = {2, 2, 2}; b.symbols = {-1}; }, "no Huffman code"},
      {"block CRC", [](Block& b) { b.crc = 12345; }, "block CRC"},
      {"stream CRC", [](Block& b) { b.bad_stream_crc = true; }, "stream CRC"},
      {"block magic", [](Block& b) { b.magic ^= 1; }, "bad block header"},
      {"block size digit 0", [](Block& b) { b.level = '0'; }, "stream header"},
  };
  for (const Case& c : cases) {
    Block b;
    c.change(b);
    const Ours got = ours(write(b));
    if (!c.error) {
      ASSERT_TRUE(got.text.has_value()) << c.name << ": " << got.error;
      EXPECT_EQ(*got.text, c.text) << c.name;
      EXPECT_EQ(reference(write(b)), std::optional<std::string>(c.text)) << c.name;
    } else {
      EXPECT_FALSE(got.text.has_value()) << c.name;
      EXPECT_NE(got.error.find(c.error), std::string::npos) << c.name << ": " << got.error;
      EXPECT_EQ(reference(write(b)), std::nullopt) << c.name;
    }
  }
  for (const std::string& header : {std::string(), std::string("BZ"), std::string("BZh"), std::string("BZx9")})
    EXPECT_NE(ours(header).error.find("stream header"), std::string::npos) << header;
}

// Blocks no compressor writes: their last column a^k b^2k a^2k makes rings of one and two rows,
// so from an origin on a ring of two the text is that ring read over and over, also where its
// length (5k) is odd. The text is worked out here from the format's definition (byte i is the
// last-column byte of the row i + 1 steps forward from the origin) and must be libbz2's too.
TEST(Bz2Decoder, BlocksOfSeveralRingsFollowTheOriginsRing) {
  auto run_symbols = [](std::uint32_t r, std::vector<int>& out) {
    while (r > 0) {  // RUNA adds the weight, RUNB twice the weight
      if (r & 1) {
        out.push_back(0);
        r = (r - 1) / 2;
      } else {
        out.push_back(1);
        r = (r - 2) / 2;
      }
    }
  };
  for (const std::uint32_t k : {1u, 2u, 7001u}) {
    for (const std::uint32_t origin : {k, 3 * k + k / 2}) {
      SCOPED_TRACE("k " + std::to_string(k) + " origin " + std::to_string(origin));
      const std::string last = std::string(k, 'a') + std::string(2 * k, 'b') + std::string(2 * k, 'a');
      // Forward from row j: the row holding the same occurrence of its first-column byte in the
      // last column.
      std::string first = last;
      std::sort(first.begin(), first.end());
      std::vector<std::uint32_t> next(last.size());
      for (const char c : {'a', 'b'}) {
        std::uint32_t in_first = static_cast<std::uint32_t>(first.find(c));
        for (std::uint32_t i = 0; i < last.size(); ++i)
          if (last[i] == c) next[in_first++] = i;
      }
      std::string text;
      for (std::uint32_t row = next[origin]; text.size() < last.size(); row = next[row]) text += last[row];

      Block b;
      b.used = {'a', 'b'};
      b.orig_ptr = origin;
      b.lengths = {{2, 2, 2, 2}, {2, 2, 2, 2}};
      b.symbols.clear();
      run_symbols(k, b.symbols);
      b.symbols.push_back(2);  // 'b'
      run_symbols(2 * k - 1, b.symbols);
      b.symbols.push_back(2);  // 'a'
      run_symbols(2 * k - 1, b.symbols);
      b.symbols.push_back(3);  // end of block
      b.n_selectors = static_cast<std::uint32_t>(b.symbols.size() / 50 + 1);
      b.crc = ~parallel_bz2::bz2_crc_update(0xffffffffu, reinterpret_cast<const unsigned char*>(text.data()),
                                            text.size());
      const std::string z = write(b);
      EXPECT_EQ(reference(z), std::optional<std::string>(text));
      const Ours got = ours(z);
      ASSERT_TRUE(got.text.has_value()) << got.error;
      EXPECT_TRUE(*got.text == text);
    }
  }
}

TEST(Bz2Decoder, RandomisedBlocksAreLeftToLibbz2) {
  std::string z = compress(text_lines(100), 9);
  z[14] = static_cast<char>(z[14] | 0x80);  // the randomised flag follows magic and CRC
  std::vector<char> out = {'k'};
  EXPECT_EQ(decode_stream(reinterpret_cast<const unsigned char*>(z.data()), z.size(), out), StreamDecode::Randomised);
  EXPECT_EQ(out, std::vector<char>{'k'});

  // Through the reader's block decoding: libbz2 takes the stream over, and this one (not really
  // randomised) fails its CRC there, as a clean error. The stream unchanged still decodes.
  TempDir dir("tovlex_bz2dec_");
  const std::string good = compress(text_lines(100), 9);
  std::ofstream(dir.child("r.bz2"), std::ios::binary) << z << good;
  EXPECT_THROW(parallel_bz2::decode_block(dir.child("r.bz2"), {0, z.size()}), ByteSourceError);
  const std::vector<char> text = parallel_bz2::decode_block(dir.child("r.bz2"), {z.size(), z.size() + good.size()});
  EXPECT_EQ(std::string(text.begin(), text.end()), text_lines(100));
}

}  // namespace
}  // namespace tovlex
