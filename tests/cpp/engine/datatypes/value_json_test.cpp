/*
 * Checks the conversion between Value and nlohmann JSON in both directions, mostly with tables of
 * literal cases. Writing goes through value_to_json and is judged by the dumped text and by the
 * kind of JSON number, because text alone does not show signedness. Reading has two entries:
 * value_from_json throws an EngineError on a document nested too deeply, while json_to_value
 * returns an empty optional. The round-trip test joins the two directions and shows what is lost:
 * a node comes back as a plain map. The builders at the top return fixed data that the expected
 * strings spell out, so the two must change together.
 */
#include "engine/datatypes/value_json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value.h"
#include "engine/datatypes/value_nesting.h"
#include "engine/datatypes/value_text.h"
#include "engine/util/error.h"

namespace tovlex {
namespace value_json_test {

using json = nlohmann::json;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Goes through std::chrono rather than the engine's own calendar code, so a mistake there cannot
// cancel out in the expected text. The result is a day count from 1970-01-01: 2024-03-01 gives
// 19783.
Date date(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return Date{static_cast<std::int32_t>(
      sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count())};
}

Value list(std::vector<Value> elems) { return Value::list(std::move(elems)); }

Value map(std::vector<PropEntry> entries) { return Value::map(std::move(entries)); }

// Only the id varies; the labels and the single property are repeated literally in the expected
// JSON of the node, path and round-trip cases.
NodeValue node(std::uint32_t id) {
  return NodeValue(id, {"Person", "Admin"},
                   PropMap::from_entries({PropEntry{"name", Value::string("Ann")}}));
}

// The incarnation {99, 4} is set so that the expected texts can show it is left out: the JSON of a
// relationship holds id, start, end, type and properties alone.
RelValue rel() {
  return RelValue(3, 1, 2, "KNOWS", PropMap::from_entries({PropEntry{"w", Value::int64(1)}}),
                  RelationshipIncarnation{99, 4});
}

TEST(ValueJson, ToJsonText) {
  PathValue path;
  // The relationship runs from node 1 to node 2, yet only node 1 is in the path. The conversion
  // writes both lists as they stand and does not require the ends to be present.
  path.nodes = {node(1)};
  path.rels = {rel()};
  struct Case {
    const char* what;
    Value value;
    const char* text;
  };
  // Object keys appear in sorted order because nlohmann::json keeps them in an ordered map,
  // whatever order the writer adds them in. So duration(1, 2, 3), which takes months, days and
  // seconds, reads days 2, months 1, seconds 3. A timestamp gets a fraction only when its
  // nanoseconds are not zero: 500'000'000 becomes .500, while 0 adds nothing. Years above 9999
  // carry a plus sign.
  const Case cases[] = {
      {"unique id", Value::unique_id(4294967295u), "4294967295"},
      {"int", Value::int64(-1), "-1"},
      {"float 2.0", Value::float64(2.0), "2.0"},
      {"float 0.1", Value::float64(0.1), "0.1"},
      {"NaN", Value::float64(kNaN), "null"},
      {"inf", Value::float64(kInf), "null"},
      {"-inf", Value::float64(-kInf), "null"},
      {"string", Value::string("a\"b\n"), "\"a\\\"b\\n\""},
      {"bool", Value::boolean(true), "true"},
      {"date", Value::date_time(date(2024, 3, 1)), "\"2024-03-01\""},
      {"far date", Value::date_time(date(12345, 1, 1)), "\"+12345-01-01\""},
      {"timestamp", Value::timestamp(date(2024, 1, 2), 3 * 3600 + 4 * 60 + 5, 500'000'000),
       "\"2024-01-02T03:04:05.500\""},
      {"timestamp whole", Value::timestamp(date(2024, 1, 2), 0, 0), "\"2024-01-02T00:00:00\""},
      {"point", Value::point(59.9, 10.7), R"({"latitude":59.9,"longitude":10.7})"},
      {"point not finite", Value::point(kNaN, -kInf), R"({"latitude":null,"longitude":null})"},
      {"null", Value::null(), "null"},
      {"node ref", Value::node_ref(4), "4"},
      {"duration", Value::duration(1, 2, 3), R"({"days":2,"months":1,"seconds":3})"},
      {"node", Value::node(node(7)),
       R"({"id":7,"labels":["Person","Admin"],"properties":{"name":"Ann"}})"},
      {"relationship", Value::relationship(rel()),
       R"({"end":2,"id":3,"properties":{"w":1},"start":1,"type":"KNOWS"})"},
      {"path", Value::path(path),
       R"({"nodes":[{"id":1,"labels":["Person","Admin"],"properties":{"name":"Ann"}}],)"
       R"("relationships":[{"end":2,"id":3,"properties":{"w":1},"start":1,"type":"KNOWS"}]})"},
      {"empty path", Value::path(PathValue{}), R"({"nodes":[],"relationships":[]})"},
      {"empty list", list({}), "[]"},
      {"empty map", map({}), "{}"},
      // Keys in ascending byte order: upper case before lower case, é (0xC3 ...) after z.
      {"map key order",
       map({PropEntry{"\xC3\xA9", Value::int64(1)}, PropEntry{"z", Value::int64(2)},
            PropEntry{"a", list({Value::null(), Value::float64(1.5)})},
            PropEntry{"B", Value::int64(4)}}),
       "{\"B\":4,\"a\":[null,1.5],\"z\":2,\"\xC3\xA9\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_to_json(c.value).dump(), c.text) << c.what;
}

// Consumers tell integers from floats and signed from unsigned by the JSON number's kind.
TEST(ValueJson, NumberKinds) {
  // Both 32-bit id kinds must come out unsigned even for a small number such as 5, which would
  // look the same in the text as a signed one.
  EXPECT_TRUE(value_to_json(Value::unique_id(5)).is_number_unsigned());
  EXPECT_TRUE(value_to_json(Value::node_ref(5)).is_number_unsigned());
  const json i = value_to_json(Value::int64(5));
  // is_number_integer is also true for unsigned numbers, so the second half is what proves the
  // value is signed.
  EXPECT_TRUE(i.is_number_integer() && !i.is_number_unsigned());
  EXPECT_TRUE(value_to_json(Value::float64(2.0)).is_number_float());

  // The smallest 64-bit integer shows that seconds keep their full width. Days is 2, a positive
  // number, and must still be signed: the kind follows the field, not the sign of the value it
  // happens to hold.
  const json d = value_to_json(Value::duration(-1, 2, std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(d.at("months").get<std::int64_t>(), -1);
  EXPECT_EQ(d.at("seconds").get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(d.at("days").is_number_unsigned());

  const json r = relationship_value_to_json(rel());
  for (const char* key : {"id", "start", "end"}) EXPECT_TRUE(r.at(key).is_number_unsigned());
  // 4294967295 is the largest 32-bit id; passing through a signed 32-bit type on the way would
  // turn it into -1.
  EXPECT_TRUE(node_value_to_json(node(4294967295u)).at("id").is_number_unsigned());
}

TEST(ValueJson, FromJsonText) {
  struct Case {
    const char* text;
    Value expected;
  };
  // Integers stay Int64 as long as they fit: 9223372036854775807 does, and one more becomes
  // Float64 instead of wrapping to a negative number. A number written with a point or exponent is
  // Float64 even when whole, so 1.0 and 1e2 are not integers. Of two equal keys the later one
  // counts, and a date text stays a String.
  const Case cases[] = {
      {"null", Value::null()},
      {"false", Value::boolean(false)},
      {"-1", Value::int64(-1)},
      {"0", Value::int64(0)},
      {"9223372036854775807", Value::int64(std::numeric_limits<std::int64_t>::max())},
      {"9223372036854775808", Value::float64(9223372036854775808.0)},
      {"18446744073709551615", Value::float64(18446744073709551615.0)},
      {"-9223372036854775808", Value::int64(std::numeric_limits<std::int64_t>::min())},
      {"1.0", Value::float64(1.0)},
      {"1e2", Value::float64(100.0)},
      {"\"2024-03-01\"", Value::string("2024-03-01")},
      {"[1, [2, \"x\"], null]",
       list({Value::int64(1), list({Value::int64(2), Value::string("x")}),
                    Value::null()})},
      {"[]", list({})},
      {"{}", map({})},
      // No special forms are recognised on the way back.
      {R"({"latitude": 59.9, "longitude": 10.7})",
       map({PropEntry{"latitude", Value::float64(59.9)},
            PropEntry{"longitude", Value::float64(10.7)}})},
      {R"({"a": 1, "a": 2})", map({PropEntry{"a", Value::int64(2)}})},
  };
  for (const auto& c : cases) {
    const Value got = value_from_json(json::parse(c.text));
    // Equality alone is not enough, because a unique id equals the Int64 of the same number. The
    // tag check below pins the exact variant.
    EXPECT_TRUE(got == c.expected) << c.text << " gave " << got.to_display_string();
    EXPECT_EQ(got.tag(), c.expected.tag()) << c.text;
  }
}

TEST(ValueJson, ObjectEntriesComeBackInNameOrder) {
  const Value v = value_from_json(json::parse(R"({"b": 1, "a": 2, "\u00e9": 3, "B": 4})"));
  ASSERT_TRUE(v.is_map());
  std::vector<std::string> names;
  // Walks the entries in stored order, which is by the bytes of the name: B is 0x42, a is 0x61, b
  // is 0x62 and é starts with 0xC3. The document lists them in another order on purpose of the
  // check.
  for (const PropEntry& e : *v.as_map()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
  EXPECT_TRUE(*v.as_map()->get("a") == Value::int64(2));
}

TEST(ValueJson, RoundTrips) {
  // Holds only variants that JSON can express without loss, so the result must equal the input. A
  // date or a float that is not finite would come back as a String or Null.
  const Value plain = map({
      PropEntry{"name", Value::string("Ann")},
      PropEntry{"age", Value::int64(-42)},
      PropEntry{"big", Value::int64(std::numeric_limits<std::int64_t>::max())},
      PropEntry{"ok", Value::boolean(true)},
      PropEntry{"none", Value::null()},
      PropEntry{"score", Value::float64(0.1)},
      PropEntry{"tags", list({Value::string("a"), list({Value::int64(1)}),
                                     map({PropEntry{"k", Value::null()}})})},
  });
  EXPECT_TRUE(value_from_json(value_to_json(plain)) == plain);
  // Through the JSON text as well: the writer's number forms read back the same.
  EXPECT_TRUE(value_from_json(json::parse(value_to_json(plain).dump())) == plain);

  // The labels turn into a list and the properties into an inner map. The id is written as an
  // unsigned number, and since 7 fits a signed 64-bit integer it is read as Int64.
  const Value n = value_from_json(value_to_json(Value::node(node(7))));
  ASSERT_TRUE(n.is_map());
  const Value expected = map({
      PropEntry{"id", Value::int64(7)},
      PropEntry{"labels", list({Value::string("Person"), Value::string("Admin")})},
      PropEntry{"properties", map({PropEntry{"name", Value::string("Ann")}})},
  });
  EXPECT_TRUE(n == expected) << n.to_display_string();
}

// Counts the innermost empty array as a level: 1 gives [], 3 gives [[[]]]. The loop starts at 1
// for that reason, and 0 would also give a single array.
json nested_arrays(std::size_t levels) {
  json j = json::array();
  for (std::size_t i = 1; i < levels; ++i) {
    json outer = json::array();
    // Moving keeps the step cheap; a copy would duplicate every level built so far. push_back is
    // used because braces around a single json value may copy it instead of wrapping it.
    outer.push_back(std::move(j));
    j = std::move(outer);
  }
  return j;
}

// A hostile document must not exhaust the stack: nesting beyond the limit is refused.
TEST(ValueJson, NestingLimit) {
  Value v = value_from_json(nested_arrays(kMaxJsonValueDepth));
  std::size_t depth = 0;
  // Follows the first element down and counts lists. The break is needed because the innermost
  // list is empty and has no element 0 to step to.
  for (const Value* p = &v; p->is_list(); p = &p->as_list()[0]) {
    ++depth;
    if (p->as_list().empty()) break;
  }
  EXPECT_EQ(depth, kMaxJsonValueDepth);

  try {
    value_from_json(nested_arrays(kMaxJsonValueDepth + 1));
    // Reached only if nothing was thrown. FAIL returns from the test, so the checks in the handler
    // below cannot hide a missing exception.
    FAIL() << "expected the nesting limit to refuse the document";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidArgumentMessage);
    EXPECT_EQ(e.message(), "JSON value is nested more than 128 levels deep");
  }

  json deep_object = json::object();
  // The inner braces form a key and value pair, so each round wraps the object in another one.
  // With the empty object at the centre this makes 201 levels, which shows the limit covers
  // objects as well as arrays.
  for (std::size_t i = 0; i < 200; ++i) deep_object = json{{"k", std::move(deep_object)}};
  EXPECT_THROW(value_from_json(deep_object), EngineError);
}

// `levels` arrays inside one another around `inner`, built as text so that building it never
// recurses: the parser and the document's destructor work without recursion.
json nested_text(std::size_t levels, const std::string& inner) {
  // For example, 3 levels around 1 parse from [[[1]]], and 2 levels around an empty text parse
  // from [[]].
  return json::parse(std::string(levels, '[') + inner + std::string(levels, ']'));
}

TEST(JsonToValue, StopsAtTheNestingAStoredValueMayHave) {
  struct Case {
    const char* what;
    std::size_t arrays;
    std::string inner;
    bool converts;
  };
  // A scalar counts one level, like an empty array.
  const Case cases[] = {
      {"128 empty arrays", 128, "", true},
      {"129 empty arrays", 129, "", false},
      {"127 arrays around a scalar", 127, "1", true},
      {"128 arrays around a scalar", 128, "1", false},
      {"127 arrays around an empty object", 127, "{}", true},
      {"127 arrays around an object holding a scalar", 127, "{\"a\": 1}", false},
      {"30000 arrays", 30000, "", false},
  };
  for (const Case& c : cases) {
    json doc = nested_text(c.arrays, c.inner);
    // The call on the lvalue has to come first, since the next line gives the document away and
    // its contents can't be relied on afterwards. Both forms must reach the same verdict and an
    // equal value.
    const std::optional<Value> copied = json_to_value(doc);
    const std::optional<Value> released = json_to_value(std::move(doc));
    EXPECT_EQ(copied.has_value(), c.converts) << c.what;
    EXPECT_EQ(released.has_value(), c.converts) << c.what;
    // Refused documents end here, as there is no value to measure.
    if (!copied) continue;
    // An empty inner text adds no level, anything else in the converting rows adds one: 127 arrays
    // around 1 give 128, and 128 arrays around nothing give 128 too.
    EXPECT_EQ(value_nesting_depth(*copied), c.arrays + (c.inner.empty() ? 0 : 1)) << c.what;
    EXPECT_TRUE(*copied == *released) << c.what;
  }

  json deep_object = json::object();
  for (std::size_t i = 0; i < 200; ++i) deep_object = json{{"k", std::move(deep_object)}};
  EXPECT_FALSE(json_to_value(deep_object).has_value());
  // The measured depth stops one past the limit passed in. These 201 levels therefore report
  // kMaxValueNesting + 1, which means too deep and not the real depth.
  EXPECT_EQ(json_nesting_depth(deep_object, kMaxValueNesting), kMaxValueNesting + 1);
  EXPECT_EQ(json_nesting_depth(nested_text(5, "1"), kMaxValueNesting), 6u);
  // The deepest branch decides: the outer array, [2, [3]], [3] and the scalar 3 make four levels,
  // while the empty object beside them reaches only two.
  EXPECT_EQ(json_nesting_depth(json::parse("[1, [2, [3]], {}]"), kMaxValueNesting), 4u);
}

TEST(JsonToValue, ConvertsEachKind) {
  const json doc = json::parse(
      R"({"b": [1, "a", null, true], "a": {"$date": "x"}, "u": 18446744073709551615,
          "i": -9223372036854775808, "f": 1.5e3})");
  // Dereferenced without a check because the document is three levels deep at most, far below the
  // limit. The map reference taken below points into v, so v has to outlive it.
  const Value v = *json_to_value(doc);
  ASSERT_TRUE(v.is_map());
  const PropMap& m = *v.as_map();
  EXPECT_EQ(m[0].name, "a");  // keys in byte order
  EXPECT_TRUE(m.get("a")->is_map());  // no typed forms
  EXPECT_EQ(*m.get("b"), Value::list({Value::int64(1), Value::string("a"), Value::null(),
                                      Value::boolean(true)}));
  // The integer is above the Int64 range, so it is read as a double, and the nearest double to
  // 18446744073709551615 is 2^64.
  EXPECT_EQ(*m.get("u"), Value::float64(18446744073709551616.0));
  EXPECT_EQ(*m.get("i"), Value::int64(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(*m.get("f"), Value::float64(1500.0));
  // A document built in code may hold a number that is not finite: it reads as Null.
  EXPECT_TRUE(json_to_value(json(kInf))->is_null());
  EXPECT_TRUE(json_to_value(json(kNaN))->is_null());
}

}  // namespace
}  // namespace tovlex
