#include "test_support/engine_error.h"
#include "engine/io/file/portable/section_io.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <string>
#include <vector>
#include <string_view>

#include <fmt/format.h>

#include "engine/util/error.h"

namespace tovlex::graph_file {
namespace section_io_test {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes repeated(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7) % 251);
  return b;
}

// Magic, descriptor, window byte, dictionary id and content size of a frame's header.
std::size_t frame_header_size(const Bytes& frame) {
  const std::uint8_t fhd = frame[4];
  const bool single_segment = (fhd >> 5) & 1;
  const std::size_t dict[] = {0, 1, 2, 4};
  const std::size_t fcs[] = {single_segment ? 1u : 0u, 2, 4, 8};
  return 4 + 1 + (single_segment ? 0 : 1) + dict[fhd & 3] + fcs[fhd >> 6];
}

using test_support::engine_error;

TEST(PortableSectionCodecTest, RoundTripsAndIsDeterministic) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{100000}}) {
    Bytes payload = repeated(n);
    Bytes a = compress_section(payload);
    EXPECT_EQ(a, compress_section(payload)) << n;
    EXPECT_EQ(decode_section(a), payload) << n;
    // The frame records its content checksum (bit 2 of the frame header descriptor).
    ASSERT_GT(a.size(), 4u);
    EXPECT_EQ(a[4] & 0x04, 0x04);
  }
}

TEST(PortableSectionCodecTest, ReadsConcatenatedFramesToTheEnd) {
  Bytes a = compress_section(bytes_of("first "));
  Bytes b = compress_section(bytes_of("second"));
  a.insert(a.end(), b.begin(), b.end());
  EXPECT_EQ(decode_section(a), bytes_of("first second"));
}

std::size_t frame_count(const Bytes& stored) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < stored.size(); ++n) {
    const std::size_t size = ZSTD_findFrameCompressedSize(stored.data() + at, stored.size() - at);
    if (ZSTD_isError(size)) return 0;
    at += size;
  }
  return n;
}

// `size` bytes that compress barely (six random bits a byte) or a thousandfold (runs of one
// byte value).
Bytes sample_payload(std::size_t size, bool compressible) {
  Bytes payload(size);
  std::uint64_t x = 88172645463325252ull;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    payload[i] = compressible ? static_cast<std::uint8_t>(i >> 16)
                              : static_cast<std::uint8_t>(x >> 56) & 0x3F;
  }
  return payload;
}

TEST(PortableSectionCodecTest, LargePayloadsAreCutIntoFramesOfTwoMebibytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    std::size_t size;
    std::size_t frames;
  } cases[] = {{2 * kMiB, 1}, {2 * kMiB + 1, 2}, {5 * kMiB + 3, 3}, {8 * kMiB, 4}};
  // Barely compressible frames are decoded side by side at once; highly compressible ones are
  // first confirmed one by one. Both must give the payload back and hold to the limit.
  for (bool compressible : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} bytes, compressible {}", c.size, compressible));
      const Bytes payload = sample_payload(c.size, compressible);
      const Bytes stored = compress_section(payload);
      if (compressible) {
        EXPECT_LT(stored.size() * 16, payload.size());
      }
      EXPECT_EQ(frame_count(stored), c.frames);
      EXPECT_EQ(stored, compress_section(payload));
      EXPECT_EQ(decode_section(stored), payload);
      EngineError e = engine_error([&] { decode_section(stored, c.size - 1); });
      EXPECT_EQ(e.message(),
                fmt::format("decompressed section exceeds the {} byte load limit", c.size - 1));
    }
  }
}

TEST(PortableSectionCodecTest, AFrameOfSeveralThatLiesAboutItsSizeIsRefused) {
  constexpr std::size_t kSize = (std::size_t{5} << 20) + 3;
  for (bool compressible : {false, true}) {
    SCOPED_TRACE(compressible);
    const Bytes stored = compress_section(sample_payload(kSize, compressible));
    // The second frame starts where the first ends; its header's content size is 4 bytes.
    const std::size_t second = ZSTD_findFrameCompressedSize(stored.data(), stored.size());
    ASSERT_EQ(stored[second + 4] >> 6, 2);
    for (std::uint8_t flip : {0x01, 0x80}) {  // the declared size a little or a lot off
      Bytes forged = stored;
      forged[second + 6] ^= flip;
      EngineError e = engine_error([&] { decode_section(forged); });
      EXPECT_EQ(e.io_kind(), IoKind::InvalidData);
      EXPECT_EQ(e.message().rfind("invalid zstd section: ", 0), 0u) << e.message();
    }
    Bytes cut(stored.begin(), stored.end() - 5);
    EXPECT_EQ(engine_error([&] { decode_section(cut); }).message().rfind("invalid zstd section: ", 0),
              0u);
  }
}

TEST(PortableSectionCodecTest, ManySmallFramesShareTheirDecoders) {
  // Frames as another writer may cut them: thousands of small ones, each decoded with a context
  // that decoded the frames before it in its chunk.
  for (bool compressible : {false, true}) {
    SCOPED_TRACE(compressible);
    const Bytes whole = sample_payload(3000 * 700, compressible);
    Bytes stored;
    std::vector<std::size_t> ends;
    for (std::size_t at = 0; at < whole.size(); at += 700) {
      const Bytes frame = compress_section(ByteView(whole).subspan(at, 700));
      stored.insert(stored.end(), frame.begin(), frame.end());
      ends.push_back(stored.size());
    }
    EXPECT_EQ(decode_section(stored), whole);
    Bytes damaged = stored;
    damaged[ends[1500] - 1] ^= 0x10;  // the content checksum of frame 1500
    EngineError e = engine_error([&] { decode_section(damaged); });
    EXPECT_EQ(e.message().rfind("invalid zstd section: ", 0), 0u) << e.message();
  }
}

TEST(PortableSectionCodecTest, EmptyStoredBytesDecodeToNothing) {
  EXPECT_TRUE(decode_section({}).empty());
}

TEST(PortableSectionCodecTest, RefusesDamagedFrames) {
  const Bytes good = compress_section(repeated(5000));
  Bytes truncated(good.begin(), good.end() - 10);
  Bytes flipped = good;
  flipped.at(flipped.size() - 2) ^= 0x40;  // inside the content checksum
  Bytes trailing = good;
  trailing.push_back(0x00);
  trailing.push_back(0x01);
  struct Case {
    const char* name;
    Bytes stored;
  } cases[] = {
      {"not zstd", bytes_of("this is not a zstd frame")},
      {"truncated", truncated},
      {"checksum", flipped},
      {"trailing garbage", trailing},
  };
  for (const auto& c : cases) {
    EngineError e = engine_error([&] { decode_section(c.stored); });
    EXPECT_EQ(e.io_kind(), IoKind::InvalidData) << c.name;
    EXPECT_EQ(e.message().rfind("invalid zstd section: ", 0), 0u) << c.name << ": " << e.message();
  }
  EXPECT_EQ(engine_error([&] { decode_section(truncated); }).message(),
            "invalid zstd section: incomplete frame");
}

TEST(PortableSectionCodecTest, LimitIsInclusive) {
  const Bytes payload = repeated(4096);
  const Bytes stored = compress_section(payload);
  EXPECT_EQ(decode_section(stored, 4096), payload);
  EngineError e = engine_error([&] { decode_section(stored, 4095); });
  EXPECT_EQ(e.message(), "decompressed section exceeds the 4095 byte load limit");
  EXPECT_EQ(e.io_kind(), IoKind::InvalidData);
}

TEST(PortableSectionCodecTest, BombIsStoppedAtTheLimitWithoutInflatingItAll) {
  // 64 MiB of zeros compress to a few kilobytes; a 1 MiB limit stops the decoder after one
  // byte more than that.
  Bytes zeros(64u << 20, 0);
  Bytes stored = compress_section(zeros);
  zeros = Bytes();
  ASSERT_LT(stored.size(), 64u * 1024);
  EngineError e = engine_error([&] { decode_section(stored, 1u << 20); });
  EXPECT_EQ(e.message(), "decompressed section exceeds the 1048576 byte load limit");
}

TEST(PortableSectionCodecTest, ForgedContentSizeDoesNotDriveTheAllocation) {
  // A frame whose header claims 1 TiB but holds 100 bytes: refused as a bad frame, and the
  // result of a truthful small frame keeps a small buffer.
  Bytes payload = repeated(100);
  Bytes forged(ZSTD_compressBound(payload.size()) + 32);
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setPledgedSrcSize(c, payload.size());
  std::size_t n = ZSTD_compress2(c, forged.data(), forged.size(), payload.data(), payload.size());
  ZSTD_freeCCtx(c);
  ASSERT_FALSE(ZSTD_isError(n));
  forged.resize(n);
  // Rewrite the frame header with an 8-byte content size of 2^40.
  const std::size_t header = frame_header_size(forged);
  Bytes rebuilt = {0x28, 0xB5, 0x2F, 0xFD};
  // Frame header descriptor: content size field of 8 bytes (flag 3), single segment off, no
  // checksum, no dictionary; then a window descriptor.
  rebuilt.push_back(0xC0);
  rebuilt.push_back(0x58);  // window 2^(10+11) bytes
  for (int i = 0; i < 8; ++i) rebuilt.push_back(i == 5 ? 0x01 : 0x00);  // 2^40
  rebuilt.insert(rebuilt.end(), forged.begin() + static_cast<std::ptrdiff_t>(header),
                 forged.end());
  ASSERT_EQ(ZSTD_getFrameContentSize(rebuilt.data(), rebuilt.size()), 1ull << 40);
  EngineError e = engine_error([&] { decode_section(rebuilt); });
  EXPECT_EQ(e.message().rfind("invalid zstd section: ", 0), 0u) << e.message();

  Bytes ok = decode_section(compress_section(payload));
  EXPECT_EQ(ok, payload);
  EXPECT_LE(ok.capacity(), 64u * 1024);
}

TEST(PortableSectionCodecTest, Crc32IsTheZlibOne) {
  const Bytes b = bytes_of("123456789");
  EXPECT_EQ(section_crc32(b), 0xCBF43926u);  // the standard check value
  EXPECT_EQ(section_crc32({}), 0u);
}

TEST(PortableSectionCursorTest, ReadsInOrderAndChecksRecordedDigests) {
  Bytes input = bytes_of("HEADaaaabbbbbbcc");
  SectionCursor::DigestMap digests;
  digests["a"] = section_crc32(bytes_of("aaaa"));
  digests["b"] = 0xDEADBEEF;  // wrong on purpose
  SectionCursor cursor(input, 4, digests);

  ByteView a = cursor.read_section(4, "a");
  EXPECT_EQ(std::string(a.begin(), a.end()), "aaaa");
  EXPECT_EQ(cursor.offset(), 8u);

  EngineError bad = engine_error([&] { cursor.read_section(6, "b"); });
  EXPECT_EQ(bad.message(),
            "the 'b' section of this .tvx file is corrupt — it does not match the CRC32 digest "
            "recorded when the file was written (recorded 0xdeadbeef, computed 0x" +
                fmt::format("{:08x}", section_crc32(bytes_of("bbbbbb"))) +
                "). Restore the file from a backup or rebuild the graph from its source.");
  EXPECT_EQ(bad.io_kind(), IoKind::InvalidData);
  EXPECT_EQ(cursor.offset(), 8u);  // a refused read does not advance

  // A key without a digest is read unchecked.
  SectionCursor unchecked(input, 8, {});
  EXPECT_EQ(unchecked.read_section(6, "b").size(), 6u);
  EXPECT_EQ(unchecked.read_section(2, "c").size(), 2u);
  EXPECT_EQ(unchecked.read_section(0, "empty").size(), 0u);
}

TEST(PortableSectionCursorTest, RefusesReadsPastTheInput) {
  Bytes input = bytes_of("0123456789");
  struct Case {
    std::uint64_t offset;
    std::uint64_t size;
    const char* message;
  } cases[] = {
      {4, 7, "file is truncated — topology section needs 7 bytes at offset 4"},
      {10, 1, "file is truncated — topology section needs 1 bytes at offset 10"},
      {4, ~0ull, "topology section offset overflow"},
  };
  for (const auto& c : cases) {
    SectionCursor cursor(input, c.offset, {});
    EngineError e = engine_error([&] { cursor.read_section(c.size, "topology"); });
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.io_kind(), IoKind::InvalidData);
  }
}

}  // namespace
}  // namespace tovlex::graph_file
