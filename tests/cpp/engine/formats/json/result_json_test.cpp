/*
 * Checks the tagged JSON that value_result_json writes for query values. A value becomes an object
 * whose single member names its kind, except null, which is the bare string "Null"; lists, maps,
 * nodes and paths apply the same form to the values they hold. A second test nests lists far
 * deeper than call recursion could be relied on to handle.
 */
#include "engine/formats/json/result_json.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value.h"

namespace tovlex {
namespace {

Arc<PropMap> props(std::vector<PropEntry> e) { return PropMap::from_entries(std::move(e)); }

TEST(ResultJsonTest, EveryVariant) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Date d = *Date::from_civil(2024, 1, 2);
  NodeValue n1(1, {"Person"}, props({{"name", Value::string("Ann")}}));
  NodeValue n2(2, {}, PropMap::empty_shared());
  // The relationship carries an incarnation, but the expected texts below have no member for it.
  RelValue r(7, 1, 2, "KNOWS", PropMap::empty_shared(), RelationshipIncarnation{9, 9});
  // Floats keep a ".0" when whole and change to an exponent at the extremes: 1e16 gives 1e+16 and
  // 0.000001 gives 1e-6, while 0.00001 stays in decimal form. Values that are not finite become
  // null inside their tag. Map entries are written by key, so "a" precedes "b" although it was
  // added second, and a map built from an empty Arc is written as an empty object.
  const std::pair<Value, std::string_view> cases[] = {
      {Value::null(), R"("Null")"},
      {Value::int64(-5), R"({"Int64":-5})"},
      {Value::unique_id(4294967295u), R"({"UniqueId":4294967295})"},
      {Value::node_ref(3), R"({"NodeRef":3})"},
      {Value::float64(1.0), R"({"Float64":1.0})"},
      {Value::float64(1e16), R"({"Float64":1e+16})"},
      {Value::float64(0.000001), R"({"Float64":1e-6})"},
      {Value::float64(0.00001), R"({"Float64":0.00001})"},
      {Value::float64(-0.0), R"({"Float64":-0.0})"},
      {Value::float64(nan), R"({"Float64":null})"},
      {Value::float64(-std::numeric_limits<double>::infinity()), R"({"Float64":null})"},
      {Value::point(nan, 2.5), R"({"Point":{"lat":null,"lon":2.5}})"},
      {Value::string("q\"b\\t\t\x01/\xc3\xa9"), R"({"String":"q\"b\\t\t\u0001/é"})"},
      {Value::boolean(false), R"({"Boolean":false})"},
      {Value::date_time(d), R"({"DateTime":"2024-01-02"})"},
      {Value::date_time(*Date::from_civil(10000, 1, 1)), R"({"DateTime":"+10000-01-01"})"},
      {Value::duration(1, -2, 3), R"({"Duration":{"months":1,"days":-2,"seconds":3}})"},
      {Value::timestamp(d, 3 * 3600 + 4 * 60 + 5, 120'000'000),
       R"({"Timestamp":"2024-01-02T03:04:05.120"})"},
      {Value::timestamp(d, 5, 1'000), R"({"Timestamp":"2024-01-02T00:00:05.000001"})"},
      {Value::timestamp(d, 5, 1), R"({"Timestamp":"2024-01-02T00:00:05.000000001"})"},
      {Value::timestamp(d, 5, 0), R"({"Timestamp":"2024-01-02T00:00:05"})"},
      {Value::list({}), R"({"List":[]})"},
      {Value::list({Value::int64(1), Value::null()}), R"({"List":[{"Int64":1},"Null"]})"},
      {Value::map(std::vector<PropEntry>{{"b", Value::int64(2)}, {"a", Value::int64(1)}}),
       R"({"Map":{"a":{"Int64":1},"b":{"Int64":2}}})"},
      {Value::map(Arc<PropMap>()), R"({"Map":{}})"},
      {Value::node(n1),
       R"({"Node":{"id":1,"labels":["Person"],"properties":{"name":{"String":"Ann"}}}})"},
      {Value::relationship(r),
       R"({"Relationship":{"id":7,"start_id":1,"end_id":2,"rel_type":"KNOWS","properties":{}}})"},
      {Value::path(PathValue{{n2, n2}, {r}}),
       R"({"Path":{"nodes":[{"id":2,"labels":[],"properties":{}},{"id":2,"labels":[],)"
       R"("properties":{}}],"rels":[{"id":7,"start_id":1,"end_id":2,"rel_type":"KNOWS",)"
       R"("properties":{}}]}})"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(value_result_json(v), want) << want;
}

TEST(ResultJsonTest, DeepNestingDoesNotExhaustTheStack) {
  Value v = Value::int64(0);
  for (int i = 0; i < 100'000; ++i) {
    ValueList l;
    l.push_back(std::move(v));
    v = Value::list(std::move(l));
  }
  std::string s = value_result_json(v);
  // Each level adds the 11 characters of {"List":[]}, and the innermost {"Int64":0} is 11 more,
  // which makes 1,100,011 in total.
  EXPECT_EQ(s.size(), 100'000 * std::string(R"({"List":[]})").size() + 11);
  // Unwind the value iteratively as well; its destructor is not this test's concern.
  while (v.is_list() && !v.as_list().empty()) {
    // The child lives inside v's own list, so it is moved out to a local before v is overwritten.
    // Each turn removes one level, and the loop ends at the integer.
    Value inner = std::move(v.as_list_mut()[0]);
    v = std::move(inner);
  }
}

}  // namespace
}  // namespace tovlex
