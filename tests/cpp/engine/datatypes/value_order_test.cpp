/*
 * Pins down two different orders over Value: the storage order of Value::cmp and the query order
 * of compare_values_for_order. Two small helpers reduce their results to -1, 0 or 1, so one chain
 * checker can run either order over a list of ascending values. Tables then cover single pairs,
 * such as numbers of different types or structures whose first differing field decides. The orders
 * disagree on purpose-built cases: in storage Null comes first and Int64 5 sorts before Float64
 * 1.0, whereas a query puts Null last and compares numbers by value. The last test uses both
 * orders as std::sort comparators.
 */
#include "engine/datatypes/value_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "engine/datatypes/prop_map.h"

namespace tovlex {
namespace value_order_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

Value i(std::int64_t v) { return Value::int64(v); }
Value f(double v) { return Value::float64(v); }
Value s(const char* v) { return Value::string(v); }
Value m(std::vector<PropEntry> e) { return Value::map(std::move(e)); }
// Takes the raw day number, so dates before 1970 are negative and no calendar arithmetic is
// involved.
Value date(std::int32_t days) { return Value::date_time(Date{days}); }
Value node(std::uint32_t id) { return Value::node(NodeValue(id, {}, nullptr)); }
Value rel(std::uint32_t id) { return Value::relationship(RelValue(id, 0, 0, "T", nullptr)); }
Value path1() { return Value::path(PathValue{{NodeValue(1, {}, nullptr)}, {}}); }

// Accepts weak_ordering because a strong ordering converts to it, so it works for either category
// that the field comparisons may return.
int sgn(std::weak_ordering c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

int sign_storage(const Value& a, const Value& b) {
  auto c = a.cmp(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
int sign_query(const Value& a, const Value& b) {
  auto c = compare_values_for_order(a, b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Every element of `chain` is strictly less than every later one, in both directions.
template <class Cmp>
void expect_ascending(const std::vector<Value>& chain, Cmp sign, const char* order) {
  // Compares every pair and not just neighbours, in both directions. An order that is right
  // between neighbours but not transitive, or that gives the same sign both ways, would break
  // std::sort and fails here.
  for (std::size_t x = 0; x < chain.size(); ++x) {
    EXPECT_EQ(sign(chain[x], chain[x]), 0) << order << " #" << x;
    for (std::size_t y = x + 1; y < chain.size(); ++y) {
      EXPECT_EQ(sign(chain[x], chain[y]), -1) << order << " #" << x << " < #" << y;
      EXPECT_EQ(sign(chain[y], chain[x]), 1) << order << " #" << y << " > #" << x;
    }
  }
}

TEST(ValueOrderTest, StorageOrderAcrossAndWithinVariants) {
  // The variant decides before the content, so unique id 4000000000 stands below the smallest
  // Int64. Within a variant, NaN sorts above infinity, strings go by bytes with a prefix first,
  // and durations go by months, then days, then seconds. A new variant needs its place in this
  // chain, as the position is the rule being tested.
  std::vector<Value> chain = {
      Value::null(),
      Value::boolean(false),
      Value::boolean(true),
      Value::unique_id(0),
      Value::unique_id(4000000000u),
      i(kMin),
      i(-1),
      i(kMax),
      f(-kInf),
      f(-1e300),
      f(-0.5),
      f(1.0),  // every Int64 sorts before every Float64
      f(kInf),
      f(kNaN),
      s(""),
      s("B"),
      s("a"),
      s("aa"),
      s("\xC3\xA9"),
      date(-5),
      date(19000),
      Value::duration(-1, 100, 0),
      Value::duration(0, 40, 0),
      Value::duration(1, 0, -5),  // 1 month > 40 days: no normalisation
      Value::duration(1, 0, 0),
      Value::point(0, 5),
      Value::point(1, -5),
      Value::point(kNaN, 0),
      Value::node_ref(0),
      Value::node_ref(10),
      Value::list({}),
      Value::list({i(1), i(2)}),
      Value::list({i(1), i(2), i(0)}),
      Value::list({i(1), s("a")}),  // Int64 rank 3 < String rank 5 at the second element
      m({}),
      m({{"a", i(1)}}),
      m({{"a", i(1)}, {"b", i(0)}}),
      m({{"a", i(2)}}),
      m({{"b", i(1)}}),  // names decide before values
      node(0),
      node(5),
      rel(0),
      rel(9),
      path1(),
      Value::timestamp(Date{-100}, 0, 0),  // any Timestamp is above any DateTime
      Value::timestamp(Date{0}, 0, 0),
      Value::timestamp(Date{0}, 0, 1),
      Value::timestamp(Date{0}, 1, 0),
  };
  expect_ascending(chain, sign_storage, "storage");
}

TEST(ValueOrderTest, StorageOrderEqualities) {
  // The chain can only show that a value ties with itself. These pairs have different bits and
  // still tie: the sign of a NaN and the sign of zero carry no weight.
  EXPECT_EQ(sign_storage(f(kNaN), f(-kNaN)), 0);
  EXPECT_EQ(sign_storage(f(-0.0), f(0.0)), 0);
  EXPECT_EQ(sign_storage(Value::point(-0.0, kNaN), Value::point(0.0, kNaN)), 0);
  // The operator forms follow the storage order.
  EXPECT_TRUE(i(5) < f(1.0));
  // The functor must agree with the operator on the line above: Int64 5 sorts before Float64 1.0
  // by type, although 5 is the larger number.
  EXPECT_TRUE(ValueStorageLess{}(i(5), f(1.0)));
}

TEST(ValueOrderTest, StructuredValuesCompareFieldByField) {
  auto node_with = [](std::uint32_t id, std::vector<std::string> labels,
                      std::vector<PropEntry> p) {
    return NodeValue(id, std::move(labels), PropMap::from_entries(std::move(p)));
  };
  // id, then labels (sequence of byte strings), then properties.
  EXPECT_EQ(sgn(Value::cmp_node(node_with(1, {"Z"}, {}), node_with(2, {"A"}, {}))), -1);
  EXPECT_EQ(sgn(Value::cmp_node(node_with(1, {"A"}, {}), node_with(1, {"A", "A"}, {}))), -1);
  // Label A is below B, and that settles it although the first node also has a property and the
  // second has none.
  EXPECT_EQ(sgn(Value::cmp_node(node_with(1, {"A"}, {{"k", i(9)}}), node_with(1, {"B"}, {}))), -1);
  // With ids and labels equal the property values decide, in storage order: Int64 9 is below
  // Float64 0 because of its type.
  EXPECT_EQ(
      sgn(Value::cmp_node(node_with(1, {}, {{"k", i(9)}}), node_with(1, {}, {{"k", f(0)}}))), -1);
  // Relationships: id, start, end, type, properties; incarnation ignored.
  RelValue a(1, 5, 5, "B", nullptr, RelationshipIncarnation{1, 1});
  RelValue b(1, 5, 5, "B", nullptr, RelationshipIncarnation{2, 2});
  EXPECT_EQ(sgn(Value::cmp_rel(a, b)), 0);
  // 9 before 10 shows that the start id is compared as a number; as text the result would be
  // reversed.
  EXPECT_EQ(sgn(Value::cmp_rel(RelValue(1, 9, 0, "A", nullptr),
                              RelValue(1, 10, 0, "A", nullptr))),
            -1);
  // The end id decides before the type, so 9 against 10 outweighs Z against A.
  EXPECT_EQ(sgn(Value::cmp_rel(RelValue(1, 1, 9, "Z", nullptr),
                              RelValue(1, 1, 10, "A", nullptr))),
            -1);
  EXPECT_EQ(sgn(Value::cmp_rel(RelValue(1, 1, 1, "A", nullptr),
                              RelValue(1, 1, 1, "AB", nullptr))),
            -1);
  // Paths: nodes first; relationships only when all nodes and the counts agree.
  PathValue p1{{node_with(1, {}, {})}, {RelValue(9, 0, 0, "T", nullptr)}};
  // Shares its first node with p1 and has one more. That makes p1 the smaller path, even though p1
  // has a relationship and this one has none.
  PathValue p2{{node_with(1, {}, {}), node_with(0, {}, {})}, {}};
  // Has the same node and the same counts as p1, so the relationships get their turn: id 9 in p1
  // against id 3 here makes p1 the greater.
  PathValue p3{{node_with(1, {}, {})}, {RelValue(3, 0, 0, "T", nullptr)}};
  EXPECT_EQ(sgn(Value::cmp_path(p1, p2)), -1);
  EXPECT_EQ(sgn(Value::cmp_path(p1, p3)), 1);
}

// Unique id 0 sits between the smallest and the largest Int64, because a query treats both
// variants as one class of numbers. The storage chain keeps them apart.
TEST(ValueOrderTest, QueryOrderClasses) {
  // One representative chain per class, ascending: Map < Node < NodeRef < Relationship < List <
  // Path < dates < Duration < Point < String < Boolean < numbers < Null.
  std::vector<Value> chain = {
      m({{"z", i(1)}}),
      node(0),
      Value::node_ref(0),
      rel(0),
      Value::list({}),
      path1(),
      date(0),
      Value::duration(0, 0, 0),
      Value::point(0, 0),
      s("z"),
      Value::boolean(false),
      Value::boolean(true),
      i(kMin),
      Value::unique_id(0),
      i(kMax),
      f(kNaN),
      Value::null(),
  };
  expect_ascending(chain, sign_query, "query");
  EXPECT_TRUE(ValueQueryLess{}(s("z"), i(0)));
  // Checks the far end of the order: Null is not less than a number, so an ascending sort leaves
  // it at the end.
  EXPECT_FALSE(ValueQueryLess{}(Value::null(), i(0)));
}

TEST(ValueOrderTest, QueryOrderNumbersExactly) {
  struct Case {
    Value a, b;
    int want;
  };
  // Mixed pairs must be compared without rounding either side. Converting 9007199254740993 to
  // double gives 9007199254740992, which would wrongly tie. Converting the double instead fails
  // for 1e19, which lies outside the Int64 range, and cutting -0.5 to 0 would lose that it is
  // below 0. NaN ranks above every other number and ties with itself.
  Case cases[] = {
      {i(1), f(1.5), -1},
      {f(1.5), i(2), -1},
      {i(2), f(2.0), 0},
      {f(-0.0), i(0), 0},
      {Value::unique_id(3), i(3), 0},
      {Value::unique_id(3), f(3.0), 0},
      {Value::unique_id(4000000000u), i(-1), 1},
      {f(kNaN), i(kMax), 1},
      {f(kNaN), f(kInf), 1},
      {f(kNaN), f(kNaN), 0},
      {f(-0.5), i(0), -1},
      {f(-0.5), i(-1), 1},
      {f(1e19), i(kMax), 1},
      {f(-1e19), i(kMin), -1},
      {f(9223372036854775808.0), i(kMax), 1},  // 2^63 exactly
      {f(-9223372036854775808.0), i(kMin), 0},  // -2^63 is representable
      // 2^53 + 1 is not a double; the integer side must not be rounded.
      {i(9007199254740993), f(9007199254740992.0), 1},
      {i(9007199254740991), f(9007199254740992.0), -1},
      {f(kInf), i(kMax), 1},
      {f(-kInf), i(kMin), -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign_query(c.a, c.b), c.want) << c.a.type_name() << " vs " << c.b.type_name();
    // Swapping the sides must flip the sign, and a tie of 0 stays 0. This catches a mixed
    // comparison that handles only one argument order.
    EXPECT_EQ(sign_query(c.b, c.a), -c.want) << "reversed";
  }
}

TEST(ValueOrderTest, QueryOrderWithinClasses) {
  struct Case {
    const char* what;
    Value a, b;
    int want;
  };
  // A date counts as midnight of its day, so day 19724 ties with its timestamp at second 0, and
  // day 19723 at 86399 s and 999999999 ns is still below it. Lists and maps compare their elements
  // in query order, where a String is below a number. The properties of a node keep the storage
  // order, where Int64 is below String, so the two rows give opposite answers for the same types.
  Case cases[] = {
      {"date equals midnight timestamp", date(19724), Value::timestamp(Date{19724}, 0, 0), 0},
      {"date before a nanosecond later", date(19724), Value::timestamp(Date{19724}, 0, 1), -1},
      {"timestamp of the day before", Value::timestamp(Date{19723}, 86399, 999999999),
       date(19724), -1},
      {"list: string before number", Value::list({i(1), s("a")}), Value::list({i(1), i(2)}), -1},
      {"list prefix", Value::list({i(1), i(2)}), Value::list({i(1), i(2), i(0)}), -1},
      {"list numbers exact", Value::list({i(2)}), Value::list({f(2.0)}), 0},
      {"map prefix", m({{"a", i(1)}}), m({{"a", i(1)}, {"b", i(0)}}), -1},
      {"map names first", m({{"a", i(2)}}), m({{"b", i(1)}}), -1},
      {"map values by query order", m({{"a", s("x")}}), m({{"a", i(0)}}), -1},
      {"duration months first", Value::duration(1, 0, 0), Value::duration(0, 40, 0), 1},
      {"string bytes", s("B"), s("a"), -1},
      {"node ref", Value::node_ref(2), Value::node_ref(10), -1},
      // Properties of structured values compare in the storage order: Int64 before String.
      {"node props storage order",
       Value::node(NodeValue(1, {}, PropMap::from_entries({{"k", i(5)}}))),
       Value::node(NodeValue(1, {}, PropMap::from_entries({{"k", s("a")}}))), -1},
      {"null equals null", Value::null(), Value::null(), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign_query(c.a, c.b), c.want) << c.what;
    EXPECT_EQ(sign_query(c.b, c.a), -c.want) << c.what << " (reversed)";
  }
}

TEST(ValueOrderTest, SortIsIndependentOfInputOrder) {
  // A mixed bag sorts identically from any starting permutation.
  std::vector<Value> bag = {i(3), f(kNaN), s("a"), Value::null(), f(2.5), Value::unique_id(1),
                            date(3), Value::boolean(true), Value::list({i(1)}), m({})};
  // The second vector starts fully reversed. No two elements of the bag tie, so there is just one
  // sorted result, which matters because std::sort does not keep the order of ties.
  std::vector<Value> a = bag, b(bag.rbegin(), bag.rend());
  std::sort(a.begin(), a.end(), ValueQueryLess{});
  std::sort(b.begin(), b.end(), ValueQueryLess{});
  EXPECT_EQ(a, b);
  // Sorts the same vectors again, now starting from query order, so the storage order has to move
  // whole classes of values.
  std::sort(a.begin(), a.end(), ValueStorageLess{});
  std::sort(b.begin(), b.end(), ValueStorageLess{});
  EXPECT_EQ(a, b);
  // Null leads in storage order; after the query sort above it was the last element.
  EXPECT_TRUE(a.front().is_null());
}

}  // namespace
}  // namespace tovlex
