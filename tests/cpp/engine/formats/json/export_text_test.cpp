/*
 * Compares the text that export_value_text and export_xml_escape return with exact expected
 * strings. Scalars are written bare, strings and dates in quotes, points and durations as small
 * objects, and list elements with a type tag. The XML escaper hands back either escaped text or an
 * error message with the text left empty. The tests are mostly table-driven, so a new behaviour is
 * pinned by adding a row while the loops stay as they are.
 */
#include "engine/formats/json/export_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value.h"

namespace tovlex {
namespace export_text_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Dereferences what from_civil returns without a check, so the arguments must form a real calendar
// date.
Date day(int y, unsigned m, unsigned d) { return *Date::from_civil(y, m, d); }

struct ValueCase {
  const char* name;
  Value value;
  std::string text;
};

TEST(ExportValueText, EveryKind) {
  // Finite numbers are spelled without an exponent, so 1e21 becomes a 1 with 21 zeros, and NaN or
  // infinity becomes null because JSON has no such numbers. A fraction of a second takes as few
  // groups of three digits as it needs: 250'000'000 nanoseconds give .250 and 1'000 give .000001.
  // The seconds argument counts from midnight, so 14 * 3600 + 7 * 60 + 9 prints as 14:07:09.
  const std::vector<ValueCase> cases = {
      {"null", Value::null(), "null"},
      {"true", Value::boolean(true), "true"},
      {"false", Value::boolean(false), "false"},
      {"unique id", Value::unique_id(4294967295u), "4294967295"},
      {"node ref", Value::node_ref(7), "7"},
      {"negative int", Value::int64(-42), "-42"},
      {"whole float", Value::float64(100.0), "100"},
      {"fraction", Value::float64(2.5), "2.5"},
      {"tenth", Value::float64(0.1), "0.1"},
      {"large", Value::float64(1e21), "1000000000000000000000"},
      {"tiny", Value::float64(1e-7), "0.0000001"},
      {"negative zero", Value::float64(-0.0), "-0"},
      {"nan", Value::float64(kNaN), "null"},
      {"+inf", Value::float64(kInf), "null"},
      {"-inf", Value::float64(-kInf), "null"},
      {"escapes", Value::string("a\nb\"c\\"), "\"a\\nb\\\"c\\\\\""},
      {"control", Value::string("\x01\x1f\b\f\t\r"), "\"\\u0001\\u001f\\b\\f\\t\\r\""},
      {"copied", Value::string("\xC3\xA9/\xE2\x82\xAC\x7F"), "\"\xC3\xA9/\xE2\x82\xAC\x7F\""},
      {"date", Value::date_time(day(2024, 3, 5)), "\"2024-03-05\""},
      {"far date", Value::date_time(day(10000, 1, 1)), "\"+10000-01-01\""},
      {"bc date", Value::date_time(day(-1, 12, 31)), "\"-0001-12-31\""},
      {"whole seconds", Value::timestamp(day(2024, 3, 5), 14 * 3600 + 7 * 60 + 9, 0),
       "\"2024-03-05T14:07:09\""},
      {"milli", Value::timestamp(day(2024, 3, 5), 9, 1'000'000), "\"2024-03-05T00:00:09.001\""},
      {"quarter", Value::timestamp(day(2024, 3, 5), 9, 250'000'000),
       "\"2024-03-05T00:00:09.250\""},
      {"micro", Value::timestamp(day(2024, 3, 5), 9, 1'000), "\"2024-03-05T00:00:09.000001\""},
      {"duration", Value::duration(1, -2, 30), "{\"months\":1,\"days\":-2,\"seconds\":30}"},
      {"point", Value::point(59.9, 10.75), "{\"lat\":59.9,\"lon\":10.75}"},
      {"nan point", Value::point(kNaN, 1.5), "{\"lat\":null,\"lon\":1.5}"},
      {"empty list", Value::list(std::vector<Value>{}), "{\"List\":[]}"},
      {"list", Value::list({Value::int64(1), Value::string("a"), Value::null()}),
       "{\"List\":[{\"Int64\":1},{\"String\":\"a\"},\"Null\"]}"},
  };
  for (const ValueCase& c : cases) EXPECT_EQ(export_value_text(c.value), c.text) << c.name;
}

TEST(ExportValueText, MapIsTaggedWhole) {
  const std::string text = export_value_text(Value::map({PropEntry{"k", Value::int64(1)}}));
  // With position 0, rfind can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(text.rfind("{\"Map\":{", 0), 0u) << text;
  EXPECT_NE(text.find("{\"Int64\":1}"), std::string::npos) << text;
}

struct EscapeCase {
  std::string in;
  std::string out;
  std::string error;  // empty: no refusal
};

TEST(ExportXmlEscape, Table) {
  // Tab, line feed and carriage return become character references, since an XML parser may
  // otherwise normalise them, for instance inside attributes. U+E000 and U+FFFD are legal XML
  // characters and pass, while U+FFFE and U+FFFF are not. The NUL row gives the length 3 because a
  // plain literal would end at the zero byte.
  const std::vector<EscapeCase> cases = {
      {"", "", ""},
      {"plain", "plain", ""},
      {"a<b & \"c\"", "a&lt;b &amp; &quot;c&quot;", ""},
      {"it's >", "it&apos;s &gt;", ""},
      {"t\tn\nr\r", "t&#9;n&#10;r&#13;", ""},
      {"\xF0\x9F\x98\x80 \xC3\xA9 \xEE\x80\x80 \xEF\xBF\xBD", "\xF0\x9F\x98\x80 \xC3\xA9 \xEE\x80\x80 \xEF\xBF\xBD",
       ""},
      {std::string("a\0b", 3), "", "XML export cannot represent character U+0000"},
      {"x\x07", "", "XML export cannot represent character U+0007"},
      {"\x0B", "", "XML export cannot represent character U+000B"},
      {"\x0C", "", "XML export cannot represent character U+000C"},
      {"ok\x1F", "", "XML export cannot represent character U+001F"},
      {"\xEF\xBF\xBE", "", "XML export cannot represent character U+FFFE"},
      {"a&\xEF\xBF\xBF", "", "XML export cannot represent character U+FFFF"},
  };
  for (const EscapeCase& c : cases) {
    XmlEscaped r = export_xml_escape(c.in);
    if (c.error.empty()) {
      EXPECT_FALSE(r.error.has_value()) << c.in;
      EXPECT_EQ(r.text, c.out) << c.in;
    } else {
      // ASSERT leaves the test on failure, so the dereference below cannot read an empty error.
      ASSERT_TRUE(r.error.has_value()) << c.in;
      EXPECT_EQ(*r.error, c.error);
      EXPECT_EQ(r.text, "") << "partial output is dropped";
    }
  }
}

}  // namespace export_text_test
}  // namespace tovlex
