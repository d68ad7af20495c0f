/*
 * Pins the exact bytes, error kinds and message texts of the compact Reader and Writer, and of the
 * payload envelope built on them. Expected output is spelled out as literal byte lists, so an
 * encoder and decoder that changed together would still be caught. Refusal tests mostly go through
 * a helper that turns a thrown CompactError into its kind. The low-level calls throw CompactError,
 * while the envelope calls encode, decode and check_codec_tag throw BinaryCodecError, so the catch
 * clauses differ by layer.
 */
#include "engine/formats/codec/compact.h"

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovlex::binary_codec {
namespace compact_test {

// Each int is cut to its low eight bits, so an entry above 0xFF would wrap silently: 0x1AC would
// become 0xAC.
Bytes hex(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

template <class F>
Bytes write_with(F&& f) {
  // The writer appends to this buffer as f runs; no closing call is needed before the bytes are
  // returned.
  Bytes out;
  Writer w(out);
  f(w);
  return out;
}

template <class F>
CompactErrorKind read_error(const Bytes& bytes, F&& f) {
  Reader r(bytes);
  try {
    f(r);
  } catch (const CompactError& e) {
    return e.kind();
  }
  // Reached only when f returns normally. The failure is recorded without ending the test, and the
  // kind returned below is a filler that no expectation here asks for, so the caller's comparison
  // fails too. Exceptions of other types pass through to the test framework.
  ADD_FAILURE() << "no CompactError";
  return CompactErrorKind::BadEncoding;
}

// A varint holds seven bits per byte, lowest group first, with the high bit set on each byte but
// the last. For 300 the low group is 44, written as 0x2C | 0x80 = 0xAC, and 300 >> 7 leaves 0x02.
TEST(CompactCodec, UnsignedVarints) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  const std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
  // The values sit on length boundaries: 127 is the last to fit in one byte, 128 the first to need
  // two and 16384 (2^14) the first to need three. The largest 64-bit value fills nine bytes with
  // 63 bits and puts the last bit in a tenth.
  const Case cases[] = {
      {0, hex({0x00})},
      {127, hex({0x7F})},
      {128, hex({0x80, 0x01})},
      {300, hex({0xAC, 0x02})},
      {16384, hex({0x80, 0x80, 0x01})},
      {0xFFFFFFFFu, hex({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {max64, hex({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_with([&](Writer& w) { w.u64(c.value); }), c.bytes) << c.value;
    Reader r(c.bytes);
    EXPECT_EQ(r.u64(), c.value);
    EXPECT_TRUE(r.at_end());
    // Both widths share one encoding, so bytes written by u64 must read back through u32 whenever
    // the value fits.
    if (c.value <= 0xFFFFFFFFu) {
      Reader r32(c.bytes);
      EXPECT_EQ(r32.u32(), c.value);
    }
  }
  // Over-long forms are accepted.
  Bytes overlong_bytes = hex({0x80, 0x00});
  // The first byte gives seven zero bits and a continuation flag, the second gives zero again. One
  // value can therefore have several byte forms, and equal values do not imply equal input bytes.
  Reader overlong(overlong_bytes);
  EXPECT_EQ(overlong.u64(), 0u);
}

TEST(CompactCodec, VarintRefusals) {
  // The fifth byte of a u32 sits at shift 28 and has room for four bits, so 0x0F is its maximum
  // and 0x10 would set bit 32.
  EXPECT_EQ(read_error(hex({0xFF, 0xFF, 0xFF, 0xFF, 0x10}), [](Reader& r) { r.u32(); }),
            CompactErrorKind::BadVarint);
  // Here the fifth byte still asks for another, which no 32-bit value needs.
  EXPECT_EQ(read_error(hex({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), [](Reader& r) { r.u32(); }),
            CompactErrorKind::BadVarint);
  // The tenth byte of a u64 sits at shift 63 and may only add one bit, so 0x02 overflows.
  EXPECT_EQ(read_error(hex({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
                       [](Reader& r) { r.u64(); }),
            CompactErrorKind::BadVarint);
  // Input that stops while the continuation flag is set counts as truncated, not as a malformed
  // number.
  EXPECT_EQ(read_error(hex({0x80, 0x80}), [](Reader& r) { r.u64(); }),
            CompactErrorKind::UnexpectedEnd);
}

// Zigzag maps n >= 0 to 2n and n < 0 to -2n - 1, so small magnitudes of either sign stay short.
// For example -65 becomes 129, written 0x81 0x01. The smallest int64 becomes 2^64 - 1 and the
// largest 2^64 - 2, so both need ten bytes.
TEST(CompactCodec, SignedZigzag) {
  struct Case {
    std::int64_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, hex({0x00})},
      {-1, hex({0x01})},
      {1, hex({0x02})},
      {-65, hex({0x81, 0x01})},
      {std::numeric_limits<std::int64_t>::min(),
       hex({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {std::numeric_limits<std::int64_t>::max(),
       hex({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const auto& c : cases) {
    Bytes out;
    write_i64(c.value, out);
    EXPECT_EQ(out, c.bytes) << c.value;
    Reader r(out);
    EXPECT_EQ(r.i64(), c.value);
  }
  for (std::int32_t v : {0, -1, 1, std::numeric_limits<std::int32_t>::min(),
                         std::numeric_limits<std::int32_t>::max()}) {
    Bytes b = write_with([&](Writer& w) { w.i32(v); });
    Reader r(b);
    EXPECT_EQ(r.i32(), v);
  }
  // The smallest i32 maps to 2^32 - 1, the largest u32, so an i32 never takes more than five
  // bytes.
  EXPECT_EQ(write_with([](Writer& w) { w.i32(std::numeric_limits<std::int32_t>::min()); }),
            hex({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
}

TEST(CompactCodec, ScalarsTextsOptionsAndLists) {
  // The stream carries no type marks, so reads must repeat the writes in the same order. The first
  // three bytes are all 0x00 and mean an empty text, an empty list and an absent option only
  // through the call that reads them.
  Bytes b = write_with([](Writer& w) {
    w.str("");
    w.len(0);  // an empty list
    w.none();
    w.some();
    w.u8(9);
    w.boolean(true);
    w.f64(0.5);
    w.f32(-2.0f);
    w.str("hé");
    w.bytes(hex({1, 2}));
    w.variant(3);
  });
  Bytes expect = hex({0x00, 0x00, 0x00, 0x01, 0x09, 0x01});
  // Floats have a fixed width and are little-endian: 0.5 is 0x3FE0000000000000, so its E0 3F come
  // last, and -2.0f is 0xC0000000.
  for (int x : {0, 0, 0, 0, 0, 0, 0xE0, 0x3F}) expect.push_back(static_cast<std::uint8_t>(x));
  for (int x : {0, 0, 0, 0xC0}) expect.push_back(static_cast<std::uint8_t>(x));
  // A text's length counts bytes, not characters: "hé" is 3 because é takes C3 A9. The int{}
  // around 'h' keeps the braced list to one element type, which the loop needs to deduce it.
  for (int x : {3, int{'h'}, 0xC3, 0xA9, 2, 1, 2, 3})
    expect.push_back(static_cast<std::uint8_t>(x));
  EXPECT_EQ(b, expect);

  Reader r(b);
  EXPECT_EQ(r.str(), "");
  EXPECT_EQ(r.len(), 0u);
  EXPECT_FALSE(r.option());
  EXPECT_TRUE(r.option());
  EXPECT_EQ(r.u8(), 9);
  EXPECT_TRUE(r.boolean());
  EXPECT_EQ(r.f64(), 0.5);
  EXPECT_EQ(r.f32(), -2.0f);
  EXPECT_EQ(r.str(), "hé");
  EXPECT_EQ(r.bytes().size(), 2u);
  EXPECT_EQ(r.variant(), 3u);
  EXPECT_TRUE(r.at_end());

  // NaN keeps its bits.
  double nan = std::numeric_limits<double>::quiet_NaN();
  Bytes nb = write_with([&](Writer& w) { w.f64(nan); });
  Reader nr(nb);
  EXPECT_TRUE(std::isnan(nr.f64()));
}

TEST(CompactCodec, ReaderRefusals) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::function<void(Reader&)> read;
    CompactErrorKind kind;
  };
  // ED A0 80 has the shape of a three-byte sequence but would encode the surrogate U+D800, which
  // UTF-8 forbids. The huge byte list announces 2^32 - 1 bytes with none following, and must end
  // as ordinary truncation.
  const Case cases[] = {
      {"empty", {}, [](Reader& r) { r.u8(); }, CompactErrorKind::UnexpectedEnd},
      {"short text", hex({3, 'a'}), [](Reader& r) { r.str(); }, CompactErrorKind::UnexpectedEnd},
      {"bad utf8", hex({1, 0xFF}), [](Reader& r) { r.str(); }, CompactErrorKind::BadUtf8},
      {"surrogate", hex({3, 0xED, 0xA0, 0x80}), [](Reader& r) { r.str(); },
       CompactErrorKind::BadUtf8},
      {"short f64", hex({0, 0, 0, 0, 0, 0, 0}), [](Reader& r) { r.f64(); },
       CompactErrorKind::UnexpectedEnd},
      {"short f32", hex({0, 0, 0}), [](Reader& r) { r.f32(); }, CompactErrorKind::UnexpectedEnd},
      {"bool 2", hex({2}), [](Reader& r) { r.boolean(); }, CompactErrorKind::BadBool},
      {"option 2", hex({2}), [](Reader& r) { r.option(); }, CompactErrorKind::BadOptionTag},
      {"huge byte list", hex({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), [](Reader& r) { r.bytes(); },
       CompactErrorKind::UnexpectedEnd},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.bytes, c.read), c.kind) << c.name;
}

TEST(CompactCodec, AnnouncedCountsReserveWithinBudget) {
  // 2^40 elements announced in a 10-byte payload: nothing is reserved and the read fails.
  Bytes b;
  // The count takes six bytes, so four zero bytes are left after the resize. Each reads as one u64
  // of value 0, and the fifth element hits the end.
  put_varint(b, 1ull << 40);
  b.resize(10, 0);
  Reader r(b);
  EXPECT_EQ(r.list_reserve(1ull << 40, 8), 0u);
  try {
    read_list<std::uint64_t>(r, [](Reader& rr) { return rr.u64(); });
    FAIL();
  } catch (const CompactError& e) {
    EXPECT_EQ(e.kind(), CompactErrorKind::UnexpectedEnd);
  }
  Bytes hundred(100, 0);
  Reader small(hundred);
  // The count is weighed against the bytes left, not its size in memory: 50 elements of 8 bytes
  // would need 400, yet 50 is within the 100 bytes of input and is granted in full.
  EXPECT_EQ(small.list_reserve(50, 8), 50u);
  // map_reserve is static and sees no input, so the budget alone caps it.
  EXPECT_EQ(Reader::map_reserve(1ull << 40, 64), kPreallocBudget / 64);
  Bytes budget(kPreallocBudget, 0);
  Reader big(budget);
  // This count equals the bytes left, so it passes that test and the budget divided by the element
  // size becomes the cap.
  EXPECT_EQ(big.list_reserve(kPreallocBudget, 16), kPreallocBudget / 16);
}

TEST(CompactCodec, PayloadEnvelope) {
  auto read_u64 = [](Reader& r) { return r.u64(); };
  EXPECT_EQ(decode(hex({0xAC, 0x02}), 10, 0, 10, read_u64), 300u);

  struct Case {
    Bytes bytes;
    std::uint64_t payload_limit, alloc, alloc_limit;
    BinaryCodecErrorKind kind;
    const char* text;
  };
  // In the trailing case 0x01 is already a complete varint, which leaves three bytes. In the last
  // case a lone 0xFF would be a cut-short varint, so a Decode error there would show that reading
  // had begun before the limit test.
  const Case cases[] = {
      {{}, 10, 0, 10, BinaryCodecErrorKind::Decode,
       "postcard-v1 decode failed: Hit the end of buffer, expected more data"},
      {hex({1, 2, 3, 4}), 10, 0, 10, BinaryCodecErrorKind::TrailingBytes,
       "payload has 3 trailing bytes"},
      {hex({1, 2, 3}), 2, 0, 10, BinaryCodecErrorKind::PayloadTooLarge,
       "payload is 3 bytes; limit is 2"},
      {hex({1}), 2, 11, 10, BinaryCodecErrorKind::AllocationTooLarge,
       "payload allocation is 11 bytes; limit is 10"},
      // Limits are tested before the payload is read.
      {hex({0xFF}), 0, 0, 10, BinaryCodecErrorKind::PayloadTooLarge,
       "payload is 1 bytes; limit is 0"},
  };
  for (const auto& c : cases) {
    try {
      decode(c.bytes, c.payload_limit, c.alloc, c.alloc_limit, read_u64);
      ADD_FAILURE() << c.text;
    } catch (const BinaryCodecError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_STREQ(e.what(), c.text);
    }
  }

  // Section-sized encoders refuse a result over the limit and accept one at it.
  auto four = [](Writer& w) { w.raw(hex({1, 2, 3, 4})); };
  EXPECT_EQ(encode(four, 4).size(), 4u);
  try {
    encode(four, 3);
    FAIL();
  } catch (const BinaryCodecError& e) {
    EXPECT_STREQ(e.what(), "payload is 4 bytes; limit is 3");
  }

  check_codec_tag(kCompactCodecTag);
  try {
    check_codec_tag(1);
    FAIL();
  } catch (const BinaryCodecError& e) {
    EXPECT_EQ(e.kind(), BinaryCodecErrorKind::UnknownCodecVersion);
    EXPECT_STREQ(e.what(), "unknown binary codec version 1");
  }
  EXPECT_STREQ(BinaryCodecError::encode("Serialization error").what(),
               "postcard-v1 encode failed: Serialization error");
  // The size is one above the 2^31 limit. The factory only formats its arguments, so no buffer of
  // that size is needed.
  EXPECT_STREQ(BinaryCodecError::payload_too_large(2147483649ull, kSectionPayloadLimit).what(),
               "payload is 2147483649 bytes; limit is 2147483648");
}

TEST(CompactCodec, NestingGuard) {
  Bytes b(3, 0);
  Reader r(b);
  // Both guards stay alive on the same reader and use up the limit of 2, so constructing a third
  // throws.
  Reader::DepthGuard g1(r, 2);
  Reader::DepthGuard g2(r, 2);
  try {
    Reader::DepthGuard g3(r, 2);
    FAIL();
  } catch (const CompactError& e) {
    EXPECT_EQ(e.kind(), CompactErrorKind::ReadCustom);
  }
}

TEST(CompactCodec, Utf8Diagnostics) {
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  // The index is where the broken sequence starts, and the byte count covers the part that was
  // still a valid beginning. In E2 82 'x' two bytes fit before 'x' breaks them, whereas F4 90
  // fails at its second byte, so only F4 counts. Input that ends inside a sequence is reported as
  // incomplete instead.
  const Case cases[] = {
      {"plain ascii text longer than eight", std::nullopt},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"ab\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},       // over-long
      {"a\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"a\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    auto e = first_utf8_error(c.text);
    EXPECT_EQ(e.has_value(), c.error.has_value()) << c.text;
    // A mismatch in presence is already reported above; this test keeps it from dereferencing an
    // empty optional.
    if (e && c.error) {
      EXPECT_EQ(describe_utf8_error(*e), *c.error);
    }
    EXPECT_EQ(is_utf8(c.text), !c.error.has_value());
  }
}

}  // namespace
}  // namespace tovlex::binary_codec
