/*
 * Exercises a property map that keeps its entries sorted by name and is held through Arc. Maps are
 * mostly built with from_entries and read back by iteration or get, so a sorting mistake would
 * also surface in the lookup tests. Writes go through the static insert and make_exclusive, which
 * take the Arc itself because a shared map has to be replaced by a copy before it changes. The
 * last test reads node type names out of such a map with connection_endpoint_type and pins its
 * error texts.
 */
#include "engine/datatypes/prop_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovlex {
namespace {

// Collects names in iteration order and does not sort them, since that order is what the caller
// checks.
std::vector<std::string> names_of(const PropMap& m) {
  std::vector<std::string> out;
  for (const PropEntry& e : m) out.push_back(e.name);
  return out;
}

TEST(PropMapTest, FromEntriesSortsAndLastDuplicateWins) {
  struct Case {
    const char* what;
    std::vector<PropEntry> in;
    std::vector<PropEntry> want;
  };
  Case cases[] = {
      {"empty", {}, {}},
      {"single null", {{"x", Value::null()}}, {{"x", Value::null()}}},
      {"later b wins",
       {{"b", Value::int64(1)}, {"a", Value::int64(2)}, {"b", Value::int64(3)}},
       {{"a", Value::int64(2)}, {"b", Value::int64(3)}}},
      {"three of one name",
       {{"k", Value::int64(1)}, {"k", Value::int64(2)}, {"k", Value::int64(3)}},
       {{"k", Value::int64(3)}}},
      {"duplicates among others",
       {{"c", Value::int64(1)},
        {"a", Value::int64(1)},
        {"c", Value::int64(2)},
        {"b", Value::int64(1)},
        {"a", Value::int64(2)},
        {"d", Value::int64(1)}},
       {{"a", Value::int64(2)}, {"b", Value::int64(1)}, {"c", Value::int64(2)},
        {"d", Value::int64(1)}}},
      // Unsigned bytes: upper case before lower, a prefix first, é (0xC3 0xA9) after z.
      {"byte order",
       {{"\xC3\xA9", Value::int64(1)},
        {"aa", Value::int64(2)},
        {"z", Value::int64(3)},
        {"a", Value::int64(4)},
        {"B", Value::int64(5)}},
       {{"B", Value::int64(5)},
        {"a", Value::int64(4)},
        {"aa", Value::int64(2)},
        {"z", Value::int64(3)},
        {"\xC3\xA9", Value::int64(1)}}},
  };
  for (Case& c : cases) {
    // The input is moved out here, which is why the loop variable is not const; failure output can
    // use what and want, but no longer in.
    Arc<PropMap> m = PropMap::from_entries(std::move(c.in));
    ASSERT_TRUE(m);
    // A fresh map has one holder, so its creator can write to it without a copy being made.
    EXPECT_EQ(m.strong_count(), 1u);
    EXPECT_EQ(std::vector<PropEntry>(m->begin(), m->end()), c.want) << c.what;
  }
}

TEST(PropMapTest, GetByBinarySearch) {
  Arc<PropMap> m = PropMap::from_entries(
      {{"b", Value::int64(2)}, {"a", Value::int64(1)}, {"d", Value::null()}});
  EXPECT_EQ(m->get("a")->as_int64(), 1);
  EXPECT_EQ(m->get("b")->as_int64(), 2);
  EXPECT_TRUE(m->get("d")->is_null());  // stored Null is found, not absent
  // These names probe the gaps of the search over a, b, d: the empty name and "A" sort before "a",
  // "aa" falls between "a" and "b", "c" between "b" and "d", and "e" past the end.
  for (const char* absent : {"", "c", "aa", "e", "A"}) EXPECT_EQ(m->get(absent), nullptr) << absent;
  EXPECT_EQ(PropMap().get("a"), nullptr);
}

TEST(PropMapTest, InsertReplacesOrAddsInOrder) {
  Arc<PropMap> m = PropMap::from_entries({{"b", Value::int64(2)}, {"d", Value::int64(4)}});
  // insert returns the value it displaced, or an empty optional for a new name. The size staying
  // at 2 shows that the entry was overwritten and not added beside the old one.
  auto old = PropMap::insert(m, "b", Value::string("two"));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->as_int64(), 2);
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->get("b")->as_str(), "two");

  // Starting from b and d, these land at the end, at the front and in the middle.
  for (const char* name : {"e", "a", "c"})
    EXPECT_FALSE(PropMap::insert(m, name, Value::int64(0)).has_value()) << name;
  EXPECT_EQ(names_of(*m), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST(PropMapTest, WritesNeverReachOtherHolders) {
  Value first = Value::map({PropEntry{"a", Value::int64(1)}});
  Value second = first;  // shares the map
  // as_map_mut gives access to the Arc inside second, so insert can put a private copy there while
  // first keeps the old map.
  PropMap::insert(second.as_map_mut(), "a", Value::int64(9));
  EXPECT_EQ(first.as_map()->get("a")->as_int64(), 1);
  EXPECT_EQ(second.as_map()->get("a")->as_int64(), 9);
  EXPECT_FALSE(Arc<PropMap>::ptr_eq(first.as_map(), second.as_map()));

  // Sole holder: make_exclusive writes in place. Shared: it copies, and nested maps stay shared.
  Arc<PropMap> nested = PropMap::from_entries({{"n", Value::int64(1)}});
  Arc<PropMap> m = PropMap::from_entries({{"inner", Value::map(nested)}});
  // A raw pointer is kept because a second Arc would count as a holder and force the copy this
  // check rules out.
  const PropMap* before = m.get();
  EXPECT_EQ(&PropMap::make_exclusive(m), before);
  Arc<PropMap> other = m;
  PropMap& mine = PropMap::make_exclusive(m);
  EXPECT_NE(&mine, other.get());
  EXPECT_TRUE(Arc<PropMap>::ptr_eq(mine.get("inner")->as_map(), other->get("inner")->as_map()));
  EXPECT_EQ(other.strong_count(), 1u);  // the caller's old reference was released
}

TEST(PropMapTest, SharedMapEqualsWithoutWalking) {
  Arc<PropMap> m = PropMap::from_entries({{"x", Value::float64(0.0)}});
  Arc<PropMap> same = m;
  // This is a separate map, so its equality with m has to come from the entries, where 0.0 and
  // -0.0 count as equal.
  Arc<PropMap> rebuilt = PropMap::from_entries({{"x", Value::float64(-0.0)}});
  EXPECT_TRUE(prop_maps_equal(m, same));
  EXPECT_TRUE(prop_maps_equal(m, rebuilt));
  EXPECT_FALSE(prop_maps_equal(m, PropMap::empty_shared()));
}

TEST(PropMapTest, ConnectionEndpointType) {
  Arc<PropMap> schema = PropMap::from_entries(
      {{"source", Value::int64(42)}, {"via", Value::list({})}, {"from", Value::string("Person")}});
  struct Case {
    const char* field;
    // Empty when the lookup should succeed.
    std::optional<EndpointTypeError::Kind> kind;
    std::string text;  // type name on success, else the message
  };
  Case cases[] = {
      {"source", EndpointTypeError::Kind::NotString,
       "Connection 'WORKS_AT' field 'source' must name a node type as a string, got Int64"},
      {"via", EndpointTypeError::Kind::NotString,
       "Connection 'WORKS_AT' field 'via' must name a node type as a string, got List"},
      {"target", EndpointTypeError::Kind::Missing,
       "Connection 'WORKS_AT' missing required 'target' field"},
      {"from", std::nullopt, "Person"},
  };
  for (const Case& c : cases) {
    // The result is a variant of type name or error. The assertions below stop the test before the
    // wrong alternative is read.
    auto r = connection_endpoint_type("WORKS_AT", *schema, c.field);
    if (c.kind) {
      auto* err = std::get_if<EndpointTypeError>(&r);
      ASSERT_NE(err, nullptr) << c.field;
      EXPECT_EQ(err->kind, *c.kind) << c.field;
      EXPECT_EQ(err->message, c.text);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.field;
      EXPECT_EQ(std::get<std::string>(r), c.text);
    }
  }
}

}  // namespace
}  // namespace tovlex
