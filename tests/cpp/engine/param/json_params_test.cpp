/*
 * Converts JSON parameter documents into engine values and checks both the results and the
 * reported failures. Single values go through a helper that wraps them in a one-member object, so
 * they take the same route as a full parameter document. A bad member comes back as an error value
 * with a path and a kind, whereas a document that is not an object throws.
 */
#include "engine/param/json_params.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <variant>
#include <vector>

#include "engine/datatypes/date_parse.h"
#include "engine/datatypes/prop_map.h"
#include "engine/util/error.h"

namespace tovlex {
namespace {

using nlohmann::json;

Date date(std::int64_t y, unsigned m, unsigned d) {
  return Date{static_cast<std::int32_t>(cypher::days_from_civil(y, m, d))};
}

Value map_of(std::vector<PropEntry> entries) { return Value::map(std::move(entries)); }

// Converts a one-member parameter object {"v": <text>} and returns the value of "v".
Value convert_member(const std::string& value_text) {
  // The text is spliced in as raw JSON, so strings in the case tables need their own quotes.
  const auto result = params_from_json(json::parse(R"({"v":)" + value_text + "}"));
  const auto* params = std::get_if<ParamMap>(&result);
  if (params == nullptr) {
    ADD_FAILURE() << value_text << ": " << std::get<ParamDecodeError>(result).message();
    return Value::null();
  }
  EXPECT_EQ(params->size(), 1u);
  return params->at("v");
}

// The kind of number follows its spelling: 1.0 stays a float although it is whole, and integers
// are accepted up to both ends of the signed 64-bit range. Map members compare equal whatever
// order the document lists them in.
TEST(JsonParams, ConvertsEveryJsonKind) {
  const std::pair<std::string, Value> cases[] = {
      {"null", Value::null()},
      {"true", Value::boolean(true)},
      {"false", Value::boolean(false)},
      {"0", Value::int64(0)},
      {"-5", Value::int64(-5)},
      {"9223372036854775807", Value::int64(INT64_MAX)},
      {"-9223372036854775808", Value::int64(INT64_MIN)},
      {"1.5", Value::float64(1.5)},
      {"1.0", Value::float64(1.0)},
      {R"("héllo")", Value::string("héllo")},
      {"[]", Value::list(std::vector<Value>{})},
      {R"([1,"a",[null]])",
       Value::list(std::vector<Value>{Value::int64(1), Value::string("a"),
                                      Value::list(std::vector<Value>{Value::null()})})},
      {"{}", map_of({})},
      {R"({"b":[true],"a":1})",
       map_of({{"a", Value::int64(1)},
               {"b", Value::list(std::vector<Value>{Value::boolean(true)})}})},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(convert_member(text), expected) << text;
  }
}

// Datetimes are normalised to UTC. 10:30 at +02:00 becomes 08:30, or 30600 seconds into the day,
// and 01:00:00.5 at +02:00 falls back to 23:00 on the previous day with 500000000 nanoseconds.
// Missing date parts default to the first, so "2024" is 1 January. Absent duration members count
// as zero.
TEST(JsonParams, ConvertsTaggedObjects) {
  const std::pair<std::string, Value> cases[] = {
      {R"({"$date":"2024-02-29"})", Value::date_time(date(2024, 2, 29))},
      {R"({"$date":"2024"})", Value::date_time(date(2024, 1, 1))},
      {R"({"$datetime":"2024-03-15T10:30:00+02:00"})",
       Value::timestamp(date(2024, 3, 15), 8 * 3600 + 30 * 60, 0)},
      {R"({"$datetime":"2024-03-15T01:00:00.5+02:00"})",
       Value::timestamp(date(2024, 3, 14), 23 * 3600, 500'000'000)},
      {R"({"$datetime":"2024-03-15"})", Value::timestamp(date(2024, 3, 15), 0, 0)},
      {R"({"$duration":{}})", Value::duration(0, 0, 0)},
      {R"({"$duration":{"months":14,"days":-3}})", Value::duration(14, -3, 0)},
      {R"({"$duration":{"seconds":-9223372036854775808}})",
       Value::duration(0, 0, INT64_MIN)},
      {R"({"$duration":{"months":-2147483648,"days":2147483647,"seconds":9223372036854775807}})",
       Value::duration(INT32_MIN, INT32_MAX, INT64_MAX)},
      // Only a single member under one of the three exact tags is typed.
      {R"({"$date":"2024-02-29","x":1})",
       map_of({{"$date", Value::string("2024-02-29")}, {"x", Value::int64(1)}})},
      {R"({"$Date":"2024-02-29"})", map_of({{"$Date", Value::string("2024-02-29")}})},
      {R"({"date":"2024-02-29"})", map_of({{"date", Value::string("2024-02-29")}})},
      // Tags work inside lists and maps too.
      {R"([{"$date":"2020-1-2"}])",
       Value::list(std::vector<Value>{Value::date_time(date(2020, 1, 2))})},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(convert_member(text), expected) << text;
  }
}

TEST(JsonParams, ConvertsAllMembersOfTheParameterObject) {
  const auto result = params_from_json(
      json::parse(R"({"limit":10,"name":"Ada","ids":[1,2],"when":{"$date":"2020-03-07"}})"));
  const auto& params = std::get<ParamMap>(result);
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params.at("limit"), Value::int64(10));
  EXPECT_EQ(params.at("name"), Value::string("Ada"));
  EXPECT_EQ(params.at("ids"), Value::list(std::vector<Value>{Value::int64(1), Value::int64(2)}));
  EXPECT_EQ(params.at("when"), Value::date_time(date(2020, 3, 7)));

  // An empty object is valid input and gives an empty map, not an error.
  EXPECT_TRUE(std::get<ParamMap>(params_from_json(json::object())).empty());
}

// Here the whole document is unusable and there is no member to name, so the failure is an
// exception and not a returned ParamDecodeError.
TEST(JsonParams, RefusesAParameterDocumentThatIsNoObject) {
  for (const char* text : {"[1,2]", "null", "5", R"("limit")"}) {
    try {
      params_from_json(json::parse(text));
      ADD_FAILURE() << text << " was accepted";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidArgumentMessage) << text;
      EXPECT_EQ(e.message(), "Query parameters must be a JSON object") << text;
    }
  }
}

// Plain names are joined with dots; names with a space, a quote or a non-ASCII letter go in
// brackets, quoted and escaped. Order is by bytes: "B" (0x42) precedes "a" (0x61), and "é"
// (starting with 0xC3) follows "z" (0x7A). An oversized integer inside a tag is reported as an
// invalid tagged value, not as an integer out of range. Days and months stop at 32 bits, so
// 2147483648 days is one too many.
TEST(JsonParams, NamesTheFirstFailingParameterByPath) {
  constexpr auto kInt = ParamDecodeKind::IntegerOutOfRange;
  constexpr auto kTag = ParamDecodeKind::InvalidTaggedValue;
  const std::tuple<std::string, std::string, ParamDecodeKind> cases[] = {
      {R"({"a":1,"b":18446744073709551615})", "$.b", kInt},
      {R"({"n":9223372036854775808})", "$.n", kInt},
      {R"({"ids":[1,2,{"x y":18446744073709551615}]})", R"($.ids[2]["x y"])", kInt},
      {R"({"m":{"inner":[0,{"$date":"x"}]}})", "$.m.inner[1]", kTag},
      {R"({"a\"b":{"$date":"x"}})", R"($["a\"b"])", kTag},
      {R"({"é":{"$date":"x"}})", R"($["é"])", kTag},
      // Several failures: the name that sorts first by bytes ("B" before "a") is reported.
      {R"({"z":{"$date":5},"a":{"$date":"nope"},"B":18446744073709551615})", "$.B", kInt},
      {R"({"é":{"$date":5},"z":{"$date":5}})", "$.z", kTag},
      // Invalid tagged payloads.
      {R"({"d":{"$date":5}})", "$.d", kTag},
      {R"({"d":{"$date":"2020-02-30"}})", "$.d", kTag},
      {R"({"d":{"$date":"no date"}})", "$.d", kTag},
      {R"({"d":{"$date":null}})", "$.d", kTag},
      {R"({"d":{"$datetime":"2024-03-15T25:00"}})", "$.d", kTag},
      {R"({"d":{"$datetime":"2024-03-15 10:30"}})", "$.d", kTag},
      {R"({"d":{"$datetime":1710498600}})", "$.d", kTag},
      {R"({"d":{"$duration":{"days":1.0}}})", "$.d", kTag},
      {R"({"d":{"$duration":{"weeks":1}}})", "$.d", kTag},
      {R"({"d":{"$duration":{"days":2147483648}}})", "$.d", kTag},
      {R"({"d":{"$duration":{"months":-2147483649}}})", "$.d", kTag},
      {R"({"d":{"$duration":{"seconds":9223372036854775808}}})", "$.d", kTag},
      {R"({"d":{"$duration":{"seconds":"1"}}})", "$.d", kTag},
      {R"({"d":{"$duration":{"days":null}}})", "$.d", kTag},
      {R"({"d":{"$duration":[1,2,3]}})", "$.d", kTag},
      {R"({"d":{"$duration":"P1D"}})", "$.d", kTag},
  };
  for (const auto& [text, path, kind] : cases) {
    const auto result = params_from_json(json::parse(text));
    ASSERT_TRUE(std::holds_alternative<ParamDecodeError>(result)) << text;
    // The comparison covers path and kind together, so the right place with the wrong reason also
    // fails.
    EXPECT_EQ(std::get<ParamDecodeError>(result), (ParamDecodeError{path, kind})) << text;
  }
}

TEST(JsonParams, ErrorMessageJoinsPathAndPhrase) {
  const std::pair<ParamDecodeKind, std::string> cases[] = {
      {ParamDecodeKind::IntegerOutOfRange,
       "Query parameter $.b integer is outside the signed 64-bit range"},
      {ParamDecodeKind::FloatOutOfRange,
       "Query parameter $.b number is outside the finite 64-bit float range"},
      {ParamDecodeKind::InvalidTaggedValue,
       "Query parameter $.b is a tagged date, datetime or duration with an invalid payload"},
  };
  // The errors are built directly, which covers the float phrase without needing a document that
  // triggers it.
  for (const auto& [kind, message] : cases) {
    EXPECT_EQ((ParamDecodeError{"$.b", kind}).message(), message);
  }
}

// This lower-level call returns the position as separate segments, and params_from_json hands out
// finished path text. The bad number sits at index 1 of the array under "k", and that map sits at
// index 1 of the outer list.
TEST(JsonParams, ValueFailureCarriesContextInnermostFirst) {
  const auto result = json_to_param_value(json::parse(R"([0,{"k":[1,18446744073709551615]}])"));
  const auto& failure = std::get<ParamValueFailure>(result);
  EXPECT_EQ(failure.kind, ParamDecodeKind::IntegerOutOfRange);
  const std::vector<JsonPathSegment> expected = {
      JsonPathSegment::index(1), JsonPathSegment::key("k"), JsonPathSegment::index(1)};
  EXPECT_EQ(failure.context, expected);
}

TEST(JsonParams, DeeplyNestedArraysDoNotExhaustTheStack) {
  // One call frame per level would be a risk at this depth, so the conversion must not recurse
  // with the nesting.
  constexpr int kDepth = 100000;
  // The integer that does not fit lies at the very bottom, so the error can only appear once all
  // levels have been walked.
  const json doc = json::parse("{\"deep\":" + std::string(kDepth, '[') + "18446744073709551615" +
                               std::string(kDepth, ']') + "}");
  const auto result = params_from_json(doc);
  const auto& err = std::get<ParamDecodeError>(result);
  EXPECT_EQ(err.kind, ParamDecodeKind::IntegerOutOfRange);
  // Each level adds "[0]", three characters, to the six of "$.deep": 6 + 3 * 100000 = 300006.
  // Checking the length confirms that no level was lost or cut off.
  EXPECT_EQ(err.path.size(), std::string("$.deep").size() + 3 * kDepth);
}

}  // namespace
}  // namespace tovlex
