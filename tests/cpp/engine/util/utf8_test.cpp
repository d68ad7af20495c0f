/*
 * Pins down the UTF-8 helpers with tables of byte strings: decoding, finding the first error,
 * encoding, trimming, ASCII case folding and lossy repair. The decoders return a sequence length,
 * with 0 for failure, while the error finder returns the length of the valid prefix and of the bad
 * part. Where several helpers cover the same ground, they run on the same row and so have to
 * agree.
 */
#include "engine/util/utf8.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tovlex {
namespace {

using namespace std::string_view_literals;

// The lengths describe the sequence at the start of the input, and what follows is ignored: C2 80
// followed by "rest" gives 2. The strict and lenient columns differ only in the two surrogate
// rows, where the lenient decoder returns 3.
TEST(Utf8, DecodeTakesOnlyWellFormedSequences) {
  struct Case {
    std::string_view bytes;
    std::size_t strict_len;   // utf8_decode
    std::size_t lenient_len;  // utf8_decode_allowing_surrogates
    char32_t cp;              // when decoded
  };
  const Case cases[] = {
      {"A"sv, 1, 1, U'A'},
      {"\x00"sv, 1, 1, 0},
      {"\xC2\x80rest"sv, 2, 2, 0x80},
      {"\xDF\xBF"sv, 2, 2, 0x7FF},
      {"\xE0\xA0\x80"sv, 3, 3, 0x800},
      {"\xEF\xBF\xBF"sv, 3, 3, 0xFFFF},
      {"\xF0\x90\x80\x80"sv, 4, 4, 0x10000},
      {"\xF4\x8F\xBF\xBF"sv, 4, 4, 0x10FFFF},
      {"\xED\xA0\x80"sv, 0, 3, 0xD800},  // a surrogate
      {"\xED\xBF\xBF"sv, 0, 3, 0xDFFF},
      {""sv, 0, 0, 0},
      {"\x80"sv, 0, 0, 0},                // stray continuation byte
      {"\xC0\x80"sv, 0, 0, 0},            // overlong forms
      {"\xC1\xBF"sv, 0, 0, 0},
      {"\xE0\x9F\xBF"sv, 0, 0, 0},
      {"\xF0\x8F\xBF\xBF"sv, 0, 0, 0},
      {"\xF4\x90\x80\x80"sv, 0, 0, 0},    // past U+10FFFF
      {"\xF5\x80\x80\x80"sv, 0, 0, 0},
      {"\xF8\x88\x80\x80\x80"sv, 0, 0, 0},
      {"\xE2\x82"sv, 0, 0, 0},            // truncated
      {"\xE2\x28\xA1"sv, 0, 0, 0},        // bad continuation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    // No row expects 0xABCD, so this starting value reveals a decoder that writes its output
    // although it failed.
    char32_t strict = 0xABCD;
    EXPECT_EQ(utf8_decode(c.bytes, strict), c.strict_len);
    EXPECT_EQ(strict, c.strict_len != 0 ? c.cp : 0xABCD);  // untouched on failure
    EXPECT_EQ(utf8_sequence_length(c.bytes), c.strict_len);
    char32_t lenient = 0xABCD;
    EXPECT_EQ(utf8_decode_allowing_surrogates(c.bytes, lenient), c.lenient_len);
    EXPECT_EQ(lenient, c.lenient_len != 0 ? c.cp : 0xABCD);
  }
}

TEST(Utf8, FirstErrorGivesValidPrefixAndBadLength) {
  struct Case {
    std::string_view bytes;
    // An error_len of 0 means the input ends inside a sequence that more bytes could still
    // complete; otherwise it counts the bad bytes. F0 9F 28 80 gives {0, 2}, because F0 9F is a
    // valid start that 28 then breaks.
    std::optional<std::pair<std::size_t, std::size_t>> error;  // valid_up_to, error_len
  };
  const Case cases[] = {
      {""sv, std::nullopt},
      {"plain ascii longer than eight bytes"sv, std::nullopt},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80"sv, std::nullopt},
      {"ab\xC3"sv, std::pair<std::size_t, std::size_t>{2, 0}},          // cut off
      {"\xF0\x9F\x98"sv, std::pair<std::size_t, std::size_t>{0, 0}},
      {"a\xE2\x28\xA1"sv, std::pair<std::size_t, std::size_t>{1, 1}},   // bad second byte
      {"\xF0\x9F\x28\x80"sv, std::pair<std::size_t, std::size_t>{0, 2}},  // bad third byte
      {"\xED\xA0\x80"sv, std::pair<std::size_t, std::size_t>{0, 1}},    // surrogate
      {"\xE0\x80\x80"sv, std::pair<std::size_t, std::size_t>{0, 1}},    // overlong
      {"\xF4\x90\x80\x80"sv, std::pair<std::size_t, std::size_t>{0, 1}},  // past U+10FFFF
      {"\xC0\x80"sv, std::pair<std::size_t, std::size_t>{0, 1}},
      {"0123456789\xFF"sv, std::pair<std::size_t, std::size_t>{10, 1}},  // after the fast path
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    const std::optional<Utf8Error> e = utf8_first_error(c.bytes);
    // A mismatch has to end the test here, since the block below dereferences c.error whenever e
    // holds a value.
    ASSERT_EQ(e.has_value(), c.error.has_value());
    EXPECT_EQ(is_valid_utf8(c.bytes), !c.error.has_value());
    if (e) {
      EXPECT_EQ(e->valid_up_to, c.error->first);
      EXPECT_EQ(e->error_len, c.error->second);
    }
  }
}

TEST(Utf8, AppendRoundTripsAtEveryLengthBoundary) {
  for (const std::uint32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string out = "x";
    // Appending must keep the x already in the string, so the check decodes from index 1 and
    // expects out.size() - 1 bytes.
    append_utf8(out, cp);
    char32_t back = 0;
    EXPECT_EQ(utf8_decode(std::string_view(out).substr(1), back), out.size() - 1) << cp;
    EXPECT_EQ(static_cast<std::uint32_t>(back), cp);
  }
  std::string euro;
  // A round trip cannot show a mistake that encoder and decoder share, so one encoding is also
  // fixed byte by byte.
  append_utf8(euro, 0x20AC);
  EXPECT_EQ(euro, "\xE2\x82\xAC");
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
  for (const std::uint32_t c : {0x09u, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x200Au, 0x2028u,
                           0x2029u, 0x202Fu, 0x205Fu, 0x3000u}) {
    EXPECT_TRUE(is_unicode_white_space(static_cast<char32_t>(c))) << c;
  }
  // Zero-width space and the byte order mark look blank but are not white space.
  for (const std::uint32_t c : {0x08u, 0x0Eu, 0x1Fu, 0x61u, 0x200Bu, 0xFEFFu, 0x180Eu, 0x2060u}) {
    EXPECT_FALSE(is_unicode_white_space(static_cast<char32_t>(c))) << c;
  }
}

TEST(Utf8, TrimRemovesUnicodeSpaceAndStopsAtBadBytes) {
  struct Case {
    std::string_view in, left, right, both;
  };
  // In the third row the left trim removes C2 A0 (U+00A0), and the right trim removes the plain
  // space and then all three bytes of E3 80 80 (U+3000). The space between x and y stays in each
  // result.
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\n", "", "", ""},
      {"\xC2\xA0x y\xE3\x80\x80 "sv, "x y\xE3\x80\x80 "sv, "\xC2\xA0x y"sv, "x y"},
      {"\xE2\x80\xAFx\xE2\x81\x9F"sv, "x\xE2\x81\x9F"sv, "\xE2\x80\xAFx"sv, "x"},
      // Bytes that are not UTF-8 are content, even next to space.
      {"\xA0 x"sv, "\xA0 x"sv, "\xA0 x"sv, "\xA0 x"sv},
      {" x\xE2\x80"sv, "x\xE2\x80"sv, " x\xE2\x80"sv, "x\xE2\x80"sv},
      {" \x80\x80\x80\x80"sv, "\x80\x80\x80\x80"sv, " \x80\x80\x80\x80"sv, "\x80\x80\x80\x80"sv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(trim_unicode_white_space_left(c.in), c.left);
    EXPECT_EQ(trim_unicode_white_space_right(c.in), c.right);
    EXPECT_EQ(trim_unicode_white_space(c.in), c.both);
  }
}

TEST(Utf8, AsciiCaseFoldingLeavesOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("MATCH Ünïcode_Z@["), "match Ünïcode_z@[");
  EXPECT_EQ(ascii_lower('Q'), 'q');
  // C3 is the lead byte of a longer sequence and negative where char is signed; changing it would
  // corrupt the text around it.
  EXPECT_EQ(ascii_lower('\xC3'), '\xC3');
  EXPECT_TRUE(ascii_iequals("StartsWith", "STARTSwith"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("Ä", "ä"));  // only ASCII letters fold
  EXPECT_FALSE(ascii_iequals("abc", "abcd"));
  EXPECT_FALSE(ascii_iequals("a[", "A{"));  // '[' and '{' differ by the case bit
}

// EF BF BD is the replacement character U+FFFD. The cut-off pair E2 82 yields one of them, while
// FF FE yields two, since neither byte can begin a sequence.
TEST(Utf8, LossyReplacesEachBadSequenceOnce) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xff", "caf\xEF\xBF\xBD"},
      {"\xC3", "\xEF\xBF\xBD"},                    // cut inside a sequence
      {"a\xE2\x82" "b", "a\xEF\xBF\xBD" "b"},          // a truncated three-byte sequence
      {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // two bad bytes, two replacements
      {"\xC3\xA9\xff\xC3\xA9", "\xC3\xA9\xEF\xBF\xBD\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tovlex
