/*
 * Pins what JsonReader accepts, the wording and position of its errors, and the layouts the JSON
 * sinks produce. Reader tests pull one value from a JsonReader and usually call finish, which
 * rejects leftover input; a failure arrives as a JsonReadError whose text is compared in full.
 * Sink tests push the same kind of begin, key, value and end calls into a text sink or a value
 * sink and compare the result. Since whole messages are compared, a change in wording or column
 * counting shows up here.
 */
#include "engine/formats/json/json_reader.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/formats/json/json_sink.h"
#include "engine/formats/json/json_values.h"

namespace tovlex {
namespace {

// Runs one read and then finish on a fresh reader, and returns the message of the first
// JsonReadError. Having finish inside the try block lets trailing characters count as an error of
// the read. Other exception types pass through and fail the calling test.
template <class F>
std::string error_of(std::string_view input, F&& read) {
  JsonReader r(input);
  try {
    read(r);
    r.finish();
  } catch (const JsonReadError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(JsonReaderTest, UnsignedReadersAcceptRangeAndRefuseTheRest) {
  struct Case {
    std::string_view input;
    int width;  // 32, 64, or 0 for read_count
    std::string expected;  // error text, or the value read
  };
  const Case cases[] = {
      {"18446744073709551615", 64, "18446744073709551615"},
      {"18446744073709551615", 32,
       "invalid value: integer `18446744073709551615`, expected u32 at line 1 column 20"},
      {"4294967295", 32, "4294967295"},
      {"4294967296", 32, "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"-1", 64, "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"1.5", 64, "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
      {"1e3", 32, "invalid type: floating point `1000.0`, expected u32 at line 1 column 3"},
      {"1e300", 32, "invalid type: floating point `1e300`, expected u32 at line 1 column 5"},
      {"\"7\"", 64, "invalid type: string \"7\", expected u64 at line 1 column 3"},
      {"null", 64, "invalid type: null, expected u64 at line 1 column 4"},
      {" [1]", 64, "invalid type: sequence, expected u64 at line 1 column 1"},
      {"{}", 0, "invalid type: map, expected usize at line 1 column 0"},
      {"true", 0, "invalid type: boolean `true`, expected usize at line 1 column 4"},
      {"\n  01", 64, "invalid number at line 2 column 4"},
      {"", 64, "EOF while parsing a value at line 1 column 0"},
      {"1 2", 64, "trailing characters at line 1 column 3"},
  };
  for (const auto& c : cases) {
    std::string got;
    JsonReader r(c.input);
    try {
      // The results are widened to 64 bits without loss, so one decimal text can be compared for
      // the three readers.
      std::uint64_t v = c.width == 32   ? json_value::read_u32(r)
                        : c.width == 64 ? json_value::read_u64(r)
                                        : json_value::read_count(r);
      r.finish();
      got = std::to_string(v);
    } catch (const JsonReadError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.input;
  }
}

TEST(JsonReaderTest, OptionalFloatTakesAnyNumber) {
  JsonReader r("1");
  // An integer token is accepted where a float is wanted; null gives an empty optional instead of
  // an error.
  EXPECT_EQ(json_value::read_optional_f64(r), 1.0);
  JsonReader n("null");
  EXPECT_EQ(json_value::read_optional_f64(n), std::nullopt);
  EXPECT_EQ(error_of("\"x\"", [](JsonReader& r) { json_value::read_optional_f64(r); }),
            "invalid type: string \"x\", expected f64 at line 1 column 3");
}

TEST(JsonReaderTest, StringsDecodeEscapesAndRefuseBadInput) {
  // The last two escapes form a surrogate pair: 0x10000 + (0xD83D - 0xD800) * 0x400 + (0xDE00 -
  // 0xDC00) is 0x1F600, which UTF-8 writes as the four bytes f0 9f 98 80.
  JsonReader r(R"("a\"\\\/\b\f\n\r\t\u001f\u00e9\ud83d\ude00")");
  EXPECT_EQ(json_value::read_string(r), "a\"\\/\b\f\n\r\t\x1f\xc3\xa9\xf0\x9f\x98\x80");
  // The surrogate row fails at column 7, after its fourth hex digit, because the escape must be
  // read whole before it can be judged. The byte 0xFF cannot occur in UTF-8.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected a string at line 1 column 1"},
  };
  for (const auto& [input, want] : bad)
    EXPECT_EQ(error_of(input, [](JsonReader& r) { json_value::read_string(r); }), want) << input;
}

TEST(JsonReaderTest, TextMapKeepsLaterValueAndRefusesNonStrings) {
  JsonReader r(R"({"a": "1", "b": "2", "a": "3"})");
  TextMap m = json_value::read_text_map(r);
  // The third member replaces the value "1" stored for the first; a repeated key is no error in a
  // text map.
  EXPECT_EQ(m, (TextMap{{"a", "3"}, {"b", "2"}}));
  EXPECT_EQ(error_of(R"({"a": 1})", [](JsonReader& r) { json_value::read_text_map(r); }),
            "invalid type: integer `1`, expected a string at line 1 column 7");
  EXPECT_EQ(error_of("[]", [](JsonReader& r) { json_value::read_text_map(r); }),
            "invalid type: sequence, expected a map at line 1 column 0");
}

TEST(JsonReaderTest, SyntaxErrorsInsideContainers) {
  auto skip = [](JsonReader& r) { r.skip_value(); };
  // Skipping a value still checks its syntax, and even its number range: 1e999 exceeds the largest
  // double and is refused although nobody uses it. Positions name the offending character, such as
  // the 2 at column 4 of "[1 2]", or the last one read when the input ends early.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"1e999", "number out of range at line 1 column 5"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(error_of(input, skip), want) << input;
}

TEST(JsonReaderTest, NestingBudgetAllows127Levels) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  auto skip = [](JsonReader& r) { r.skip_value(); };
  // The limit is hit while opening the 128th bracket, which is why the column equals the depth.
  EXPECT_EQ(error_of(nested(127), skip), "<no error>");
  EXPECT_EQ(error_of(nested(128), skip), "recursion limit exceeded at line 1 column 128");
  // A hostile depth fails the same way without exhausting the stack.
  EXPECT_EQ(error_of(std::string(1'000'000, '['), skip),
            "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReaderTest, UnitVariantsFromStringOrSingleMemberObject) {
  // read_unit_variant returns an index into this list, so the order matters: "error" yields 2. The
  // list also supplies the names in the message, joined by "or" when there are two and introduced
  // by "one of" when there are three.
  static constexpr std::string_view kNames[] = {"advisory", "warn", "error"};
  static constexpr std::string_view kTwo[] = {"Node", "Relationship"};
  auto read3 = [](std::string_view in) {
    JsonReader r(in);
    return read_unit_variant(r, kNames);
  };
  EXPECT_EQ(read3(R"("warn")"), 1u);
  EXPECT_EQ(read3(R"({"error": null})"), 2u);
  auto variant_error = [&](std::string_view in, std::span<const std::string_view> names) {
    return error_of(in, [&](JsonReader& r) { read_unit_variant(r, names); });
  };
  EXPECT_EQ(variant_error(R"("Warn")", kNames),
            "unknown variant `Warn`, expected one of `advisory`, `warn`, `error` at line 1 "
            "column 6");
  EXPECT_EQ(variant_error(R"("node")", kTwo),
            "unknown variant `node`, expected `Node` or `Relationship` at line 1 column 6");
  EXPECT_EQ(variant_error("3", kTwo),
            "invalid type: integer `3`, expected variant identifier at line 1 column 1");
  EXPECT_EQ(variant_error(R"({"Node": true})", kTwo),
            "invalid type: boolean `true`, expected unit at line 1 column 13");
  // Column 14 is the comma after null: the object form must close after its single member.
  EXPECT_EQ(variant_error(R"({"Node": null, "x": 1})", kTwo), "expected value at line 1 column 14");
}

TEST(JsonSinkTest, StringEscapes) {
  std::string out;
  // Quotes, backslashes and bytes below 0x20 are escaped; the slash, the byte 0x7F and UTF-8
  // sequences are copied unchanged.
  append_json_string(out, "q\"b\\t\tn\nx\x01u\x1f/\xc3\xa9\x7f");
  EXPECT_EQ(out, "\"q\\\"b\\\\t\\tn\\nx\\u0001u\\u001f/\xc3\xa9\x7f\"");
}

TEST(JsonSinkTest, PrettyAndCompactLayouts) {
  // One call sequence drives both layouts, so commas, colons and indentation are the work of the
  // sink. A key call must come before the value it names. Whole floats keep a ".0", NaN turns into
  // null, and empty containers stay on one line even in the pretty layout.
  auto write = [](JsonSink& s) {
    s.begin_object();
    s.member_u64("a", 18446744073709551615ull);
    s.key("b");
    s.begin_array();
    s.f64(1.0);
    s.f64(0.3);
    s.begin_object();
    s.end_object();
    s.begin_array();
    s.end_array();
    s.f64(std::numeric_limits<double>::quiet_NaN());
    s.end_array();
    s.end_object();
  };
  JsonTextSink pretty(JsonTextSink::Layout::Pretty);
  write(pretty);
  EXPECT_EQ(pretty.text(),
            "{\n  \"a\": 18446744073709551615,\n  \"b\": [\n    1.0,\n    0.3,\n    {},\n    [],\n"
            "    null\n  ]\n}");
  JsonTextSink compact(JsonTextSink::Layout::Compact);
  write(compact);
  EXPECT_EQ(compact.text(), R"({"a":18446744073709551615,"b":[1.0,0.3,{},[],null]})");
}

TEST(JsonSinkTest, ValueFormSortsMembersAtEveryLevel) {
  JsonValueSink s;
  s.begin_object();
  s.key("zeta");
  s.begin_object();
  s.member_u64("b", 1);
  s.member_u64("a", 2);
  s.end_object();
  s.member_string("Zeta", "x");
  s.member_string("a_b", "y");
  s.member_string("\xc3\xa9", "e");
  s.member_string("ab", "z");
  s.end_object();
  // Members come out in byte order whatever the order of insertion: "Zeta" leads because capitals
  // sort below lower case, "a_b" precedes "ab" because 0x5F is below 0x62, and the name starting
  // with byte 0xC3 ends the list.
  EXPECT_EQ(write_json_value_compact(s.take()),
            "{\"Zeta\":\"x\",\"a_b\":\"y\",\"ab\":\"z\",\"zeta\":{\"a\":2,\"b\":1},\"\xc3\xa9\":\"e\"}");
}

}  // namespace
}  // namespace tovlex
