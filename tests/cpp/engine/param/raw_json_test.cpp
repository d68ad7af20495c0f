#include "engine/param/raw_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovlex {
namespace {

using Pattern = std::vector<std::string>;

std::optional<ParamDecodeError> found(std::string path, ParamDecodeKind kind) {
  return ParamDecodeError{std::move(path), kind};
}

constexpr auto kInt = ParamDecodeKind::IntegerOutOfRange;
constexpr auto kFloat = ParamDecodeKind::FloatOutOfRange;

struct Case {
  std::string text;
  Pattern pattern;
  std::optional<ParamDecodeError> expected;
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(find_lossy_number(c.text, c.pattern), c.expected) << c.text;
  }
}

TEST(RawJsonLossyNumber, FindsNumbersOutsideTheRanges) {
  run_cases({
      {R"({"p":{"n":123456789012345678901}})", {"p"}, found("$.n", kInt)},
      {R"({"p":{"n":123456789012345678901}})", {"q"}, std::nullopt},
      {R"({"P":{"n":123456789012345678901}})", {"p"}, std::nullopt},
      // Integer bounds.
      {R"({"p":{"n":9223372036854775807}})", {"p"}, std::nullopt},
      {R"({"p":{"n":9223372036854775808}})", {"p"}, found("$.n", kInt)},
      {R"({"p":{"n":-9223372036854775808}})", {"p"}, std::nullopt},
      {R"({"p":{"n":-9223372036854775809}})", {"p"}, found("$.n", kInt)},
      {R"({"p":{"n":99999999999999999999}})", {"p"}, found("$.n", kInt)},
      {R"({"p":{"n":999999999999999}})", {"p"}, std::nullopt},
      // Float bounds: too large is a finding, too small rounds to zero and is not.
      {R"({"p":{"n":1.7976931348623157e308}})", {"p"}, std::nullopt},
      {R"({"p":{"n":1.8e308}})", {"p"}, found("$.n", kFloat)},
      {R"({"p":{"n":-1e999}})", {"p"}, found("$.n", kFloat)},
      {R"({"p":{"n":100000e304}})", {"p"}, found("$.n", kFloat)},
      {R"({"p":{"n":0.001e310}})", {"p"}, std::nullopt},
      {R"({"p":{"n":1e-999}})", {"p"}, std::nullopt},
      {R"({"p":{"n":0.0e999}})", {"p"}, std::nullopt},
      {R"({"p":{"n":1E+99999999999999999999}})", {"p"}, found("$.n", kFloat)},
      {R"({"p":{"n":123456789012345678901.0}})", {"p"}, std::nullopt},
      // Numbers outside the pattern are not examined.
      {R"({"n":1e999,"p":{"m":1}})", {"p"}, std::nullopt},
      {R"({"p":5e999})", {"p"}, found("$", kFloat)},
  });
}

TEST(RawJsonLossyNumber, RendersPathsBelowThePattern) {
  run_cases({
      // The pattern's keys are left out, its array positions kept.
      {R"({"p":[{"x":1e999}]})", {"p", "[]"}, found("$[0].x", kFloat)},
      {R"({"p":[1,[2,1e999]]})", {"p", "[]"}, found("$[1][1]", kFloat)},
      {R"({"a":{"b":{"c":[7,18446744073709551615]}}})", {"a", "b"}, found("$.c[1]", kInt)},
      {R"([0,[1,2,1e999]])", {}, found("$[1][2]", kFloat)},
      // Keys that are not plain words are written as JSON strings; escapes are decoded first.
      {R"({"p":{"x y":[1,1e400]}})", {"p"}, found(R"($["x y"][1])", kFloat)},
      {R"({"p":{"a\u0062_1":1e999}})", {"p"}, found("$.ab_1", kFloat)},
      {R"({"p":{"q\"\\\n\u0001":1e999}})", {"p"}, found(R"($["q\"\\\n\u0001"])", kFloat)},
      {R"({"p":{"é":1e999}})", {"p"}, found(R"($["é"])", kFloat)},
      {R"({"p":{"\ud83d\ude00":1e999}})", {"p"}, found("$[\"\U0001F600\"]", kFloat)},
      {R"({"p":{"":1e999}})", {"p"}, found(R"($[""])", kFloat)},
      // The first number in the text is reported, not the first key in sort order.
      {R"({"p":{"b":1e999,"a":99999999999999999999}})", {"p"}, found("$.b", kFloat)},
  });
}

TEST(RawJsonLossyNumber, LaterDuplicateKeyReplacesEarlierValue) {
  run_cases({
      {R"({"p":{"n":1e999,"n":1}})", {"p"}, std::nullopt},
      {R"({"p":{"n":1,"n":1e999}})", {"p"}, found("$.n", kFloat)},
      {R"({"p":{"a":{"n":1e999},"a":{"m":1}}})", {"p"}, std::nullopt},
      {R"({"p":{"a":[1e999],"b":2,"a":[3]}})", {"p"}, std::nullopt},
      // Only the repeated key's findings go; a sibling's or another object's stay.
      {R"({"p":{"a":1e999,"b":{"a":1}}})", {"p"}, found("$.a", kFloat)},
      {R"({"p":{"c":1e999,"a":1,"a":2}})", {"p"}, found("$.c", kFloat)},
      {R"({"p":{"n":1e999},"p":{"m":1}})", {"p"}, std::nullopt},
      // A key that merely starts with the repeated one keeps its finding.
      {R"({"p":{"a":[1e400],"ab":1e400,"a":1}})", {"p"}, found("$.ab", kFloat)},
  });
}

std::string nested_arrays(int depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(RawJsonLossyNumber, MalformedTextFindsNothing) {
  // Every text holds a lossy number, so finding nothing means the text was refused.
  const std::string cases[] = {
      "",
      "   ",
      R"({"p":{"n":1e999}} x)",
      R"({"p":{"n":1e999}}})",
      R"({"p":{"n":1e999})",
      std::string(R"({"p":{"n":1e999,"s":"a)") + '\x01' + R"(b"}})",
      R"({"p":{"n":1e999,"s":"\x"}})",
      R"({"p":{"n":1e999,"s":"\u12G4"}})",
      R"({"p":{"n":1e999,"\ud800":1}})",
      R"({"p":{"n":1e999,"\udc00\ud800":1}})",
      R"({"p":{"n":1e999,"m":01}})",
      R"({"p":{"n":1e999,"m":1.}})",
      R"({"p":{"n":1e999,"m":1e}})",
      R"({"p":{"n":1e999,"m":.5}})",
      R"({"p":{"n":1e999,"m":+1}})",
      R"({"p":{"n":1e999,"m":-}})",
      R"({"p":{"n":1e999,"m":tru}})",
      R"({"p":{"n":1e999,"m":nul}})",
      R"({"p":{"n":1e999,}})",
      R"({"p":[1e999,]})",
      R"({"p":{"n" 1e999}})",
      R"({"p":{n:1e999}})",
      "{\"p\":{\"n\":1e999,\"s\":\"unterminated}}",
      nested_arrays(128, "1e999"),
  };
  for (const auto& text : cases) {
    EXPECT_EQ(find_lossy_number(text, {}), std::nullopt) << text;
  }
}

TEST(RawJsonLossyNumber, FollowsNestingUpTo127Levels) {
  std::string path = "$";
  for (int i = 0; i < 127; ++i) path += "[0]";
  EXPECT_EQ(find_lossy_number(nested_arrays(127, "1e999"), {}), found(path, kFloat));
  // Objects count towards the same limit.
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += R"({"a":)";
  std::string keys = "$";
  for (int i = 0; i < 127; ++i) keys += ".a";
  EXPECT_EQ(find_lossy_number(objects + "1e999" + std::string(127, '}'), {}), found(keys, kFloat));
  EXPECT_EQ(find_lossy_number(objects + "[1e999]" + std::string(127, '}'), {}), std::nullopt);
}

TEST(RawJsonLossyNumber, AcceptsWhitespaceAndEveryTokenKind) {
  const std::string text =
      " \t\r\n{ \"p\" : { \"s\" : \"a\\\"\\/\\b\\f\\n\\r\\t\\u00e9 \xc3\xa9\" , \"t\" : true ,"
      " \"f\" : false , \"z\" : null , \"e\" : [ ] , \"o\" : { } , \"l\" : [ 0 , -0.5e-3 , 1E2 ] ,"
      " \"n\" : 1e999 } } \n";
  EXPECT_EQ(find_lossy_number(text, {"p"}), found("$.n", kFloat));
}

// The request line of a tools/call as the transport reads it, with `params` as the arguments'
// parameter object.
std::string call_line(const std::string& params) {
  return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"cypher_query",)"
         R"("arguments":{"query":"RETURN $x","params":)" +
         params + "}}}";
}

const Pattern kCypherPath = {"params", "arguments", "params"};
constexpr auto kTag = ParamDecodeKind::InvalidTaggedValue;

TEST(ParamsFromJsonText, ReportsNumbersAndBadTaggedValuesInTextOrder) {
  const std::vector<std::pair<std::string, std::optional<ParamDecodeError>>> cases = {
      {R"({"n":9223372036854775807,"x":1.5})", std::nullopt},
      {R"({"n":9223372036854775808})", found("$.n", kInt)},
      {R"({"x":1e999})", found("$.x", kFloat)},
      {R"({"a key":[1,2,1e400]})", found("$[\"a key\"][2]", kFloat)},
      // Tagged values the parameter reader accepts, and ones it refuses.
      {R"({"d":{"$date":"2024-02-29"},"t":{"$datetime":"2024-03-15T10:30:00Z"}})", std::nullopt},
      {R"({"s":{"$duration":{"months":1,"days":2,"seconds":3}}})", std::nullopt},
      {R"({"d":{"$date":"2023-02-29"}})", found("$.d", kTag)},
      {R"({"d":{"$date":5}})", found("$.d", kTag)},
      {R"({"l":[0,{"$datetime":"yesterday"}]})", found("$.l[1]", kTag)},
      {R"({"s":{"$duration":{"weeks":1}}})", found("$.s", kTag)},
      {R"({"s":{"$duration":{"days":1.0}}})", found("$.s", kTag)},
      // Two members, or a tag that is not the only key: an ordinary map.
      {R"({"m":{"$date":"nope","other":1}})", std::nullopt},
      {R"({"m":{"$dates":"nope"}})", std::nullopt},
      // A number inside a tagged payload is named itself.
      {R"({"s":{"$duration":{"seconds":9223372036854775808}}})", found("$.s[\"$duration\"].seconds", kInt)},
      // The first offending value in text order, whatever the kinds.
      {R"({"b":{"$date":"x"},"a":1e999})", found("$.b", kTag)},
      {R"({"b":1e999,"a":{"$date":"x"}})", found("$.b", kFloat)},
      // A later duplicate replaces the earlier value.
      {R"({"d":{"$date":"x"},"d":{"$date":"2024-01-01"}})", std::nullopt},
  };
  for (const auto& [params, expected] : cases) {
    EXPECT_EQ(params_from_json_text(call_line(params), kCypherPath), expected) << params;
  }
}

TEST(ParamsFromJsonText, LooksOnlyBelowTheKeyPath) {
  // The parameter object itself is a map of names, even when its one key looks like a tag.
  EXPECT_EQ(params_from_json_text(call_line(R"({"$date":"x"})"), kCypherPath), std::nullopt);
  // A bad value elsewhere in the line is not the parameters' business.
  const std::string elsewhere =
      R"({"params":{"name":"q","arguments":{"other":{"$date":"x"},"n":1e999,"params":{}}}})";
  EXPECT_EQ(params_from_json_text(elsewhere, kCypherPath), std::nullopt);
  // No parameters argument at all, or a line that is not JSON.
  EXPECT_EQ(params_from_json_text(R"({"params":{"arguments":{}}})", kCypherPath), std::nullopt);
  EXPECT_EQ(params_from_json_text(call_line(R"({"n":1e999})") + " x", kCypherPath), std::nullopt);
  EXPECT_EQ(params_from_json_text(R"({"params":{"arguments":{"params":{"d":{"$date":"x"})", kCypherPath),
            std::nullopt);
  // The whole arguments object, as recipe tools check it.
  EXPECT_EQ(params_from_json_text(call_line(R"({"n":1e999})"), Pattern{"params", "arguments"}),
            found("$.params.n", kFloat));
}

TEST(RawJsonRepeatedKey, FindsTheFirstRepeatOfThatObjectOnly) {
  const Pattern args = {"params", "arguments"};
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"params":{"arguments":{"query":"a","query":"b"}}})", "query"},
      {R"({"params":{"arguments":{"x":1,"params":{},"x":2,"params":{}}}})", "x"},
      {R"({"params":{"arguments":{"query":"a","params":{"n":1,"n":2}}}})", std::nullopt},
      {R"({"params":{"arguments":{"query":"a"}},"params":{}})", std::nullopt},
      {R"({"params":{"arguments":{"query":"a","query":"b"}})", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(find_repeated_key(text, args), want) << text;
}

}  // namespace
}  // namespace tovlex
