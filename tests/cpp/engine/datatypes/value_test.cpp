/*
 * Exercises Value and the list, string, date and hasher types around it: equality, hashing,
 * copying, moving, shared buffers and very deep nesting. Equality and hashing belong together,
 * since equal values must hash alike under each hasher, and one test fixes the exact sequence fed
 * to the keyed hash. Long strings and lists share their buffer until one holder writes; the tests
 * see this by comparing data pointers, read through const access because writable access gives a
 * holder its own copy. The deep nesting tests run on a thread with a small stack, so that
 * recursion per level would crash instead of passing unnoticed.
 */
#include "engine/datatypes/value.h"

#include <gtest/gtest.h>

#include <absl/container/flat_hash_set.h>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/datatypes/prop_map.h"
#include "engine/util/error.h"

namespace tovlex {
namespace value_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Arc<PropMap> props(std::vector<PropEntry> e) { return PropMap::from_entries(std::move(e)); }

// Builds a new map on every call, so two calls give equal contents in separate objects and a
// comparison cannot succeed just by looking at the pointer.
Value map_ab() {
  return Value::map({PropEntry{"a", Value::int64(1)}, PropEntry{"b", Value::string("x")}});
}

NodeValue node(std::uint32_t id, std::vector<std::string> labels, Arc<PropMap> p) {
  return NodeValue(id, std::move(labels), std::move(p));
}

// The incarnation is left empty unless a test passes one, as only the equality test needs to vary
// it.
RelValue rel(std::uint32_t id, std::optional<RelationshipIncarnation> inc = std::nullopt) {
  return RelValue(id, 1, 2, "KNOWS", props({{"since", Value::int64(2020)}}), inc);
}

std::uint64_t fx(const Value& v) { return ValueHashFx{}(v); }

std::uint64_t sip(const Value& v) {
  // One hasher with a fixed key serves every call. Hashes made under different keys could not be
  // compared with each other.
  static const ValueHashSip h(SipKey{1, 2});
  return h(v);
}

TEST(ValueTest, TypeNamesFollowTags) {
  // The position of a name is the numeric value of its tag, so String is 3 and Null is 7. The hash
  // layout test uses the same numbers, so moving a tag changes hashes as well as names.
  const char* names[] = {"UniqueId", "Int64", "Float64",  "String",       "Boolean", "DateTime",
                         "Point",    "Null",  "NodeRef",  "Duration",     "Node",    "Relationship",
                         "Path",     "List",  "Map",      "Timestamp"};
  for (int t = 0; t < kValueTagCount; ++t)
    EXPECT_EQ(value_type_name(static_cast<ValueTag>(t)), names[t]) << t;
  EXPECT_EQ(Value::int64(1).type_name(), "Int64");
  // A default-constructed Value is Null, which other tests rely on when they assign Value() to
  // drop a payload.
  EXPECT_EQ(Value().type_name(), "Null");
  EXPECT_EQ(Value::list({}).type_name(), "List");
}

// Pairs that must be equal, and so hash alike under both hashers.
TEST(ValueTest, EqualPairsAreEqualAndHashAlike) {
  struct Case {
    const char* what;
    Value a, b;
  };
  // Equality is wider than equal bits: NaN equals NaN of either sign, -0.0 equals 0.0, and the
  // incarnation of a relationship does not count. Each such rule must be matched by the hashers,
  // or equal keys would land in different places of a hash table.
  Case cases[] = {
      {"NaN", Value::float64(kNaN), Value::float64(-kNaN)},
      {"signed zero", Value::float64(0.0), Value::float64(-0.0)},
      {"point NaN", Value::point(kNaN, 1.0), Value::point(kNaN, 1.0)},
      {"point zero", Value::point(-0.0, 0.0), Value::point(0.0, -0.0)},
      {"null", Value::null(), Value()},
      {"string", Value::string("héllo"), Value::string(std::string("héllo"))},
      {"empty string", Value::string(""), Value::string(std::string_view())},
      {"maps built apart", map_ab(), map_ab()},
      {"map shared", map_ab(), Value()},  // filled below
      {"list", Value::list({Value::int64(1), Value::float64(-0.0)}),
       Value::list({Value::int64(1), Value::float64(0.0)})},
      {"duration", Value::duration(1, 2, 3), Value::duration(1, 2, 3)},
      {"timestamp", Value::timestamp(Date{5}, 7, 9), Value::timestamp(Date{5}, 7, 9)},
      {"rel incarnation ignored",
       Value::relationship(rel(4, RelationshipIncarnation{1, 1})),
       Value::relationship(rel(4, RelationshipIncarnation{99, 7}))},
      {"node", Value::node(node(1, {"A", "B"}, props({{"k", Value::int64(1)}}))),
       Value::node(node(1, {"A", "B"}, props({{"k", Value::int64(1)}})))},
      {"path",
       Value::path(PathValue{{node(1, {"A"}, nullptr), node(2, {}, nullptr)}, {rel(3)}}),
       Value::path(PathValue{{node(1, {"A"}, nullptr), node(2, {}, nullptr)}, {rel(3)}})},
      // A unique id is the integer it was loaded as, alone and inside lists and maps.
      {"unique id vs int", Value::unique_id(7), Value::int64(7)},
      {"largest unique id vs int", Value::unique_id(4'294'967'295u), Value::int64(4'294'967'295)},
      {"unique id in a list", Value::list({Value::unique_id(0), Value::string("a")}),
       Value::list({Value::int64(0), Value::string("a")})},
      {"unique id in a map", Value::map({PropEntry{"n", Value::unique_id(1001)}}),
       Value::map({PropEntry{"n", Value::int64(1001)}})},
  };
  // Index 8 is the "map shared" row, whose second value must be a copy of its first and cannot be
  // written inside the table. Adding a row before it shifts the index.
  cases[8].b = cases[8].a;
  for (const Case& c : cases) {
    EXPECT_TRUE(c.a == c.b) << c.what;
    EXPECT_EQ(fx(c.a), fx(c.b)) << c.what;
    EXPECT_EQ(sip(c.a), sip(c.b)) << c.what;
  }
}

TEST(ValueTest, HashSetsKeyedByValue) {
  // Nine inputs leave six distinct values: the two NaNs, the two zeros and the two maps each
  // collapse into one, while Int64 1, Float64 1.0 and the empty string stay separate.
  std::vector<Value> input = {Value::float64(kNaN), Value::float64(-kNaN), Value::float64(0.0),
                              Value::float64(-0.0), Value::int64(1),       Value::float64(1.0),
                              map_ab(),             map_ab(),              Value::string("")};
  absl::flat_hash_set<Value, ValueHashFx> fast(input.begin(), input.end());
  absl::flat_hash_set<Value, ValueHashSip> keyed(input.begin(), input.end());
  // Given no hasher, this set uses std::hash<Value>, so that specialisation is checked against the
  // same equality.
  std::unordered_set<Value> plain(input.begin(), input.end());
  EXPECT_EQ(fast.size(), 6u);
  EXPECT_EQ(keyed.size(), 6u);
  EXPECT_EQ(plain.size(), 6u);
}

TEST(ValueTest, UnequalPairs) {
  struct Case {
    const char* what;
    Value a, b;
  };
  // Int64 1 and Float64 1.0 differ, although a query orders them as equal numbers. The largest
  // unique id is not -1, because it is widened without a sign. Durations are not normalised: one
  // day and 86400 seconds stay different.
  Case cases[] = {
      {"int vs float", Value::int64(1), Value::float64(1.0)},
      {"unique id vs another int", Value::unique_id(7), Value::int64(8)},
      {"unique id vs the int of its bits", Value::unique_id(4'294'967'295u), Value::int64(-1)},
      {"unique id vs float", Value::unique_id(7), Value::float64(7.0)},
      {"unique id vs text", Value::unique_id(7), Value::string("7")},
      {"unique id vs node ref", Value::unique_id(5), Value::node_ref(5)},
      {"NaN vs number", Value::float64(kNaN), Value::float64(1.0)},
      {"month vs 30 days", Value::duration(1, 0, 0), Value::duration(0, 30, 0)},
      {"day vs 86400 s", Value::duration(0, 1, 0), Value::duration(0, 0, 86400)},
      {"string prefix", Value::string("ab"), Value::string("abc")},
      {"list length", Value::list({Value::int64(1)}),
       Value::list({Value::int64(1), Value::null()})},
      {"map value", map_ab(), Value::map({PropEntry{"a", Value::int64(1)},
                                          PropEntry{"b", Value::string("y")}})},
      {"map name", Value::map({PropEntry{"a", Value::int64(1)}}),
       Value::map({PropEntry{"b", Value::int64(1)}})},
      {"date vs timestamp", Value::date_time(Date{3}), Value::timestamp(Date{3}, 0, 0)},
      {"timestamp nanos", Value::timestamp(Date{3}, 0, 0), Value::timestamp(Date{3}, 0, 1)},
      {"node labels", Value::node(node(1, {"A"}, nullptr)),
       Value::node(node(1, {"A", "B"}, nullptr))},
      {"node props", Value::node(node(1, {}, props({{"k", Value::int64(1)}}))),
       Value::node(node(1, {}, props({{"k", Value::int64(2)}})))},
      {"rel type",
       Value::relationship(RelValue(1, 1, 2, "A", nullptr)),
       Value::relationship(RelValue(1, 1, 2, "B", nullptr))},
      {"path rels", Value::path(PathValue{{node(1, {}, nullptr)}, {}}),
       Value::path(PathValue{{node(1, {}, nullptr)}, {rel(1)}})},
      {"bool", Value::boolean(true), Value::boolean(false)},
  };
  // Only equality is checked here, since unequal values are allowed to share a hash.
  for (const Case& c : cases) EXPECT_FALSE(c.a == c.b) << c.what;
}

// The keyed hash consumes exactly the documented byte sequence: the tag as 8 bytes, each field
// at its natural width, strings terminated by 0xFF; a unique id feeds as the Int64 it equals.
TEST(ValueTest, SipFeedLayout) {
  const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  // Feeds one hasher by hand and lets the value feed another under the same key. Only the final
  // hashes are compared, so a wrong width, order or missing field shows up as a mismatch without
  // saying which it was.
  auto expect_feed = [&](const Value& v, auto feed) {
    SipHasher13 want(key);
    feed(want);
    SipHasher13 got(key);
    v.hash_sip(got);
    EXPECT_EQ(got.finish(), want.finish()) << v.type_name();
  };
  // A string has no length in front; the closing 0xFF marks its end and cannot occur inside valid
  // UTF-8.
  expect_feed(Value::string("ab"), [](SipHasher13& h) {
    h.write_u64(3);
    h.write("ab", 2);
    h.write_u8(0xFF);
  });
  // Null has no content but still feeds four zero bytes after its tag. Dropping them would change
  // the hash of every container that holds a Null.
  expect_feed(Value::null(), [](SipHasher13& h) {
    h.write_u64(7);
    h.write_u32(0);
  });
  expect_feed(Value::boolean(true), [](SipHasher13& h) {
    h.write_u64(4);
    h.write_u8(1);
  });
  // Negative zero is fed as plain zero bits, because its own sign bit would give two equal values
  // different hashes.
  expect_feed(Value::float64(-0.0), [](SipHasher13& h) {
    h.write_u64(2);
    h.write_u64(0);
  });
  // Whatever its sign, a NaN is replaced by one fixed bit pattern before it is fed, for the same
  // reason as zero.
  expect_feed(Value::float64(-kNaN), [](SipHasher13& h) {
    h.write_u64(2);
    h.write_u64(0x7ff8000000000000ULL);
  });
  // Months and days take four bytes each and seconds take eight. Negative numbers are fed as their
  // two's complement bits, so -1 month is 0xFFFFFFFF.
  expect_feed(Value::duration(-1, 2, -3), [](SipHasher13& h) {
    h.write_u64(9);
    h.write_u32(0xFFFFFFFFu);
    h.write_u32(2);
    h.write_u64(static_cast<std::uint64_t>(-3));
  });
  // Feeds the list tag 13 and the length 1, then the element as tag 1 and the number 5. Tag 1 is
  // Int64: the id's own tag 0 would make this list hash differently from the equal list that holds
  // Int64 5.
  expect_feed(Value::list({Value::unique_id(5)}), [](SipHasher13& h) {
    h.write_u64(13);
    h.write_u64(1);
    h.write_u64(1);
    h.write_u64(5);
  });
  // Unlike a unique id, a node reference keeps its own tag and its four-byte width, as it does not
  // equal an integer.
  expect_feed(Value::node_ref(5), [](SipHasher13& h) {
    h.write_u64(8);
    h.write_u32(5);
  });
  // The count comes first, then for the one entry its terminated name and its value with a tag of
  // its own.
  expect_feed(Value::map({PropEntry{"k", Value::int64(-1)}}), [](SipHasher13& h) {
    h.write_u64(14);
    h.write_u64(1);
    h.write("k", 1);
    h.write_u8(0xFF);
    h.write_u64(1);
    h.write_u64(~0ULL);
  });
  // The last number is the count of properties, so a null properties pointer is fed as an empty
  // map. The incarnation is absent from the feed because equality ignores it.
  expect_feed(Value::relationship(RelValue(1, 2, 3, "T", nullptr)), [](SipHasher13& h) {
    h.write_u64(11);
    h.write_u32(1);
    h.write_u32(2);
    h.write_u32(3);
    h.write("T", 1);
    h.write_u8(0xFF);
    h.write_u64(0);
  });
  // The terminator keeps ["ab", "c"] and ["a", "bc"] apart.
  EXPECT_NE(sip(Value::list({Value::string("ab"), Value::string("c")})),
            sip(Value::list({Value::string("a"), Value::string("bc")})));
  // The unkeyed hash must separate the two lists as well, although their joined characters are the
  // same.
  EXPECT_NE(fx(Value::list({Value::string("ab"), Value::string("c")})),
            fx(Value::list({Value::string("a"), Value::string("bc")})));
}

TEST(ValueTest, SipHashStreamsIndependentlyOfChunking) {
  // Reference values of SipHash-1-3 under the all-zero key.
  struct Vec {
    const char* in;
    std::uint64_t want;
  };
  for (const Vec& v : {Vec{"a", 0x407448d2b89b1813ULL}, Vec{"abc", 0xc03bc3a0042630f2ULL},
                       Vec{"0123456789abcdef_long_string_x", 0x0cee4b584a4e38f2ULL}}) {
    SipHasher13 h(SipKey{0, 0});
    h.write(v.in, std::strlen(v.in));
    EXPECT_EQ(h.finish(), v.want) << v.in;
  }
  std::string data(100, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
  SipKey key{11, 22};
  // SipHash works on blocks of eight bytes, so the lengths lie around that edge: nothing, less
  // than a block, exactly one, one byte more, and several blocks with a rest.
  for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 63u, 100u}) {
    SipHasher13 whole(key);
    whole.write(data.data(), len);
    SipHasher13 pieces(key);
    for (std::size_t i = 0; i < len;) {
      // Piece sizes vary between 1 and 5 so that pieces cross the block edges, and the minimum
      // keeps the last one inside the data. For a length of 9 the pieces are 1, 2, 4 and 2 bytes.
      std::size_t n = std::min<std::size_t>(1 + i % 5, len - i);
      pieces.write(data.data() + i, n);
      i += n;
    }
    EXPECT_EQ(whole.finish(), pieces.finish()) << len;
  }
  // A different key gives a different hash; the random keys of two maps differ.
  SipHasher13 a(SipKey{1, 2}), b(SipKey{1, 3});
  a.write("x", 1);
  b.write("x", 1);
  EXPECT_NE(a.finish(), b.finish());
  SipKey r1 = SipKey::random(), r2 = SipKey::random();
  // Two random keys could agree by chance in theory, but with both halves compared that is too
  // unlikely to disturb the test.
  EXPECT_FALSE(r1.k0 == r2.k0 && r1.k1 == r2.k1);
}

TEST(ValueTest, CopySharesMapsAndDuplicatesOwnedData) {
  Value m = map_ab();
  Value copy = m;
  // Copying a map value copies the pointer, not the entries.
  EXPECT_TRUE(Arc<PropMap>::ptr_eq(m.as_map(), copy.as_map()));
  // Writing through the mutable handle first gives this value a map of its own, because m still
  // holds the old one. The next lines confirm it: m keeps two entries and only the copy has three.
  PropMap::insert(copy.as_map_mut(), "c", Value::int64(3));
  EXPECT_EQ(m.as_map()->size(), 2u);
  EXPECT_EQ(copy.as_map()->size(), 3u);
  EXPECT_EQ(m.as_map()->get("c"), nullptr);

  Value n = Value::node(node(1, {"L"}, props({{"k", Value::int64(1)}})));
  Value n2 = n;
  // Copying a node shares its property map but duplicates its label vector, which is why the push
  // below does not reach the original.
  EXPECT_TRUE(Arc<PropMap>::ptr_eq(n.as_node().properties, n2.as_node().properties));
  n2.as_node_mut().labels.push_back("M");
  EXPECT_EQ(n.as_node().labels.size(), 1u);

  Value s = Value::string("abc");
  Value s2 = s;
  // A string this short gets its own bytes on copy; only those of at least kSharedTextBytes are
  // shared.
  EXPECT_NE(s.as_str().data(), s2.as_str().data());
  EXPECT_EQ(s2.as_str(), "abc");

  Value l = Value::list({m, Value::string("x")});
  Value l2 = l;
  l2.as_list_mut().push_back(Value::int64(9));
  EXPECT_EQ(l.as_list().size(), 2u);
  // The outer list was duplicated, yet the map inside it is still one shared object.
  EXPECT_TRUE(Arc<PropMap>::ptr_eq(l.as_list()[0].as_map(), l2.as_list()[0].as_map()));
}

TEST(ValueTest, MoveLeavesNullAndAssignmentFromOwnElement) {
  Value a = Value::string("x");
  Value b = std::move(a);
  // Moving out leaves Null, a firmer promise than the valid but unspecified state that C++ asks of
  // standard types.
  EXPECT_TRUE(a.is_null());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.as_str(), "x");

  // Assigning a value from inside itself must copy before the old payload goes.
  Value nested = Value::list({Value::list({Value::string("deep")}), Value::int64(1)});
  // The right side lives inside the payload that the assignment is about to release. Releasing
  // first would read freed memory, so the new content has to be secured before the old goes.
  nested = nested.as_list()[0];
  ASSERT_TRUE(nested.is_list());
  EXPECT_EQ(nested.as_list()[0].as_str(), "deep");
  Value moved = Value::list({Value::string("m")});
  // The move form has the same hazard: the element must be taken out before the list that holds it
  // is destroyed.
  moved = std::move(moved.as_list_mut()[0]);
  EXPECT_EQ(moved.as_str(), "m");

  Value x = Value::int64(1), y = Value::string("y");
  swap(x, y);
  EXPECT_EQ(x.as_str(), "y");
  EXPECT_EQ(y.as_int64(), 1);
}

TEST(ValueTest, ListBufferOperations) {
  ValueList l;
  l.push_back(Value::string("first"));
  // Pushing an element of the list itself while the buffer must grow.
  for (int i = 0; i < 20; ++i) l.push_back(l[0]);
  // One push before the loop and twenty in it. The check of each item below would show a pushed
  // reference that was read after the buffer had moved.
  EXPECT_EQ(l.size(), 21u);
  for (const Value& v : l) EXPECT_EQ(v.as_str(), "first");
  l.emplace_back(Value::int64(5));
  EXPECT_EQ(l.back().as_int64(), 5);
  l.pop_back();
  l.resize(23);
  // After pop_back there are 21 items, so growing to 23 adds two, and new places are filled with
  // Null.
  EXPECT_TRUE(l[22].is_null());
  l.resize(1);
  EXPECT_EQ(l.size(), 1u);
  EXPECT_EQ(l.span().size(), 1u);
  std::vector<Value> v = l.to_vector();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].as_str(), "first");
  l.clear();
  EXPECT_TRUE(l.empty());
}

TEST(ValueTest, CompactStringAppendOfItself) {
  CompactString s("abcd");
  // Each round doubles the text, 4 characters to 64 in four rounds. The source is the string's own
  // buffer, which may be replaced while it grows, so the bytes must be copied before the old
  // buffer is released.
  for (int i = 0; i < 4; ++i) s.append(s.view());
  EXPECT_EQ(s.size(), 64u);
  EXPECT_EQ(s.view().substr(60), "abcd");
  // Appends a piece from the middle of itself: two characters from offset 1 are bc, which then
  // stand at offset 64.
  s.append(std::string_view(s.data() + 1, 2));
  EXPECT_EQ(s.view().substr(64), "bc");
}

TEST(ValueTest, LongStringsShareTheirBytesUntilWritten) {
  // Uses exactly the threshold length, so an off-by-one in the sharing condition would be noticed.
  const std::string long_text(kSharedTextBytes, 'q');
  Value a = Value::string(long_text);
  Value b = a;
  // Both items hold the same bytes as a and b, so four holders share one buffer at this point.
  Value c = Value::list({a, a});
  EXPECT_EQ(a.as_str().data(), b.as_str().data());
  EXPECT_EQ(a.as_str().data(), c.as_list()[1].as_str().data());
  EXPECT_TRUE(a.as_compact_string().shares_buffer());

  // Appending, even within the capacity, makes the written copy exclusive.
  b.as_compact_string_mut().append("!");
  // Only b has moved to a new buffer; a and the two list items stay where they were.
  EXPECT_NE(a.as_str().data(), b.as_str().data());
  EXPECT_EQ(a.as_str(), long_text);
  EXPECT_EQ(b.as_str(), long_text + "!");
  // An append of the shared bytes themselves.
  CompactString& first = c.as_list_mut()[0].as_compact_string_mut();
  // The source points into the buffer that this string is about to leave, so it must still be
  // readable after the split.
  first.append(std::string_view(first.data(), 2));
  EXPECT_EQ(c.as_list()[0].as_str(), long_text + "qq");
  EXPECT_EQ(c.as_list()[1].as_str(), long_text);

  // Dropping the other holders leaves the last one exclusive; it then grows in place.
  c = Value();
  // The append gave b its own buffer earlier, and the list held the last other reference, so a is
  // now the sole owner.
  EXPECT_FALSE(a.as_compact_string().shares_buffer());
  a.as_compact_string_mut().append("x");
  EXPECT_EQ(a.as_str(), long_text + "x");

  // A short string grown past the length becomes shareable; assignment shares too.
  CompactString grown("ab");
  // Eight doublings take 2 characters to 512, which moves a string that began below the sharing
  // length past it.
  for (int i = 0; i < 8; ++i) grown.append(grown.view());
  CompactString assigned;
  assigned = grown;
  EXPECT_EQ(assigned.data(), grown.data());
  EXPECT_EQ(grown.size(), 512u);
  EXPECT_EQ(assigned.view(), grown.view());
  CompactString short_copy = CompactString("ab");
  CompactString short_other = short_copy;
  EXPECT_NE(short_copy.data(), short_other.data());
  EXPECT_FALSE(short_copy.shares_buffer());
}

TEST(ValueTest, LongListsShareTheirItemsUntilWritten) {
  std::vector<Value> items;
  // The list has exactly the threshold number of items. They are distinct and ascending, which the
  // sort case depends on: sorting equal items would leave the copy unchanged and fail the
  // inequality check.
  for (std::size_t i = 0; i < kSharedListItems; ++i) items.push_back(Value::int64(static_cast<std::int64_t>(i)));
  const Value a = Value::list(items);
  // Built from the same items but in a buffer of its own. If a write leaked into the buffer of a,
  // comparing a with this list would reveal it, while comparing it with one of its copies would
  // not.
  const Value original = Value::list(items);
  // The const parameters matter: the writable data() counts as a write and would separate the very
  // buffers that are being compared.
  auto same_buffer = [](const Value& x, const Value& y) {
    return x.as_list().data() == y.as_list().data();
  };

  Value b = a;
  EXPECT_TRUE(same_buffer(a, b));
  EXPECT_TRUE(a.as_list().shares_buffer());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.cmp(b), std::strong_ordering::equal);
  EXPECT_EQ(ValueHashFx{}(a), ValueHashFx{}(original));
  EXPECT_EQ(a, original);

  // Every kind of write gives the written copy items of its own and leaves the others alone.
  struct Write {
    const char* what;
    std::function<void(ValueList&)> write;
    std::size_t size_after;
  };
  // A new mutating method of ValueList needs a row here, with the size it leaves behind.
  // std::as_const in the second row reads the item without splitting the buffer, so push_back
  // receives a reference into items that are still shared. Otherwise the row would not test that
  // case.
  const std::vector<Write> writes = {
      {"push_back", [](ValueList& l) { l.push_back(Value::int64(-1)); }, kSharedListItems + 1},
      {"push_back of its own item", [](ValueList& l) { l.push_back(std::as_const(l)[3]); },
       kSharedListItems + 1},
      {"emplace_back", [](ValueList& l) { l.emplace_back(Value::string("x")); },
       kSharedListItems + 1},
      {"[]", [](ValueList& l) { l[0] = Value::int64(99); }, kSharedListItems},
      {"front and back", [](ValueList& l) { l.front() = Value(); l.back() = Value(); },
       kSharedListItems},
      {"sort", [](ValueList& l) { std::sort(l.begin(), l.end(), std::greater<>()); },
       kSharedListItems},
      {"span_mut", [](ValueList& l) { l.span_mut()[1] = Value::boolean(true); }, kSharedListItems},
      {"data", [](ValueList& l) { l.data()[2] = Value::float64(0.5); }, kSharedListItems},
      {"pop_back", [](ValueList& l) { l.pop_back(); }, kSharedListItems - 1},
      {"resize down", [](ValueList& l) { l.resize(2); }, 2},
      {"resize up", [](ValueList& l) { l.resize(kSharedListItems + 5); }, kSharedListItems + 5},
      {"reserve", [](ValueList& l) { l.reserve(1000); l.push_back(Value()); },
       kSharedListItems + 1},
      {"clear", [](ValueList& l) { l.clear(); }, 0},
  };
  for (const Write& w : writes) {
    // Each case takes a new copy, so its write meets a buffer that is shared with a and b. The
    // copy is dropped at the end of the round.
    Value copy = a;
    ValueList& list = copy.as_list_mut();
    w.write(list);
    EXPECT_EQ(list.size(), w.size_after) << w.what;
    EXPECT_FALSE(same_buffer(a, copy)) << w.what;
    EXPECT_EQ(a, original) << w.what;
    // Guards against a write that does nothing: the three checks above could pass for a copy that
    // was merely duplicated.
    EXPECT_NE(copy, original) << w.what;
  }

  // Dropping the other holders leaves the last one exclusive: it is then written in place.
  b = Value();
  EXPECT_FALSE(a.as_list().shares_buffer());
  Value only = Value::list(items);
  const Value* before = only.as_list().data();
  only.as_list_mut()[0] = Value::int64(7);
  // With a single holder there is nobody to protect, so the write must not pay for a copy and the
  // address stays the same.
  EXPECT_EQ(only.as_list().data(), before);

  // A short list is copied; a long list inside one is shared by the copies of the outer list.
  Value short_list = Value::list({Value::int64(1), a});
  Value short_copy = short_list;
  EXPECT_NE(short_list.as_list().data(), short_copy.as_list().data());
  // Copying the two-item outer list copies its items one by one, and the copy of the long inner
  // list is again a shared one.
  EXPECT_TRUE(same_buffer(short_list.as_list()[1], short_copy.as_list()[1]));
  // Splits only the inner list of this copy. The inner list of short_list goes on sharing the
  // items of a, which matters at the end of the test.
  short_copy.as_list_mut()[1].as_list_mut().push_back(Value());
  EXPECT_EQ(short_list.as_list()[1], original);
  EXPECT_EQ(short_copy.as_list()[1].as_list().size(), kSharedListItems + 1);

  // A long list of lists: writing an inner list of one copy leaves the other copy's alone.
  Value outer = Value::list(std::vector<Value>(kSharedListItems, Value::list({Value::int64(5)})));
  Value outer_copy = outer;
  // The outer lists share one buffer, so the write must first give this copy its own items. The
  // inner lists hold one item and are duplicated in that step, so the 6 lands in this copy alone.
  outer_copy.as_list_mut()[4].as_list_mut()[0] = Value::int64(6);
  EXPECT_EQ(outer.as_list()[4], Value::list({Value::int64(5)}));
  EXPECT_EQ(outer_copy.as_list()[4], Value::list({Value::int64(6)}));

  // Copies made, written and dropped on several threads at once leave the shared items whole.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&a, t] {
      for (int i = 0; i < 2000; ++i) {
        Value mine = a;
        Value kept = mine;
        // Even rounds write while kept and a still hold the items, so a split happens; odd rounds
        // only add and drop holders. Four threads thus change the holder count at once, and a lost
        // update could free the items early or leave them marked as shared.
        if (i % 2 == 0) mine.as_list_mut()[0] = Value::int64(t);
      }
    });
  }
  // The threads refer to a by reference, so they have to finish before it is read here or
  // destroyed.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(a, original);
  // This list still holds the items of a inside its second element. Without dropping it the last
  // check would rightly find the buffer shared.
  short_list = Value();
  EXPECT_FALSE(a.as_list().shares_buffer());
}

TEST(ValueTest, WrongAccessorIsABug) {
  Value v = Value::int64(1);
  EXPECT_THROW(v.as_str(), InternalError);
  // Reading with the accessor of another variant throws instead of reinterpreting the payload, and
  // Null is no exception.
  EXPECT_THROW(Value().as_list(), InternalError);
  EXPECT_EQ(v.number_as_f64(), 1.0);
  // Above the signed 32-bit range, so a signed step in between would give a negative number.
  EXPECT_EQ(Value::unique_id(4000000000u).number_as_f64(), 4000000000.0);
  // A text that looks like a number is not parsed; the result is an empty optional.
  EXPECT_FALSE(Value::string("1").number_as_f64().has_value());
}

TEST(ValueTest, StructuredDefaultsHaveEmptySharedProperties) {
  NodeValue n;
  RelValue r;
  // The pointers are required to be set even in default objects, and a fatal check keeps the lines
  // below from following a null one.
  ASSERT_TRUE(n.properties);
  ASSERT_TRUE(r.properties);
  EXPECT_TRUE(n.properties->empty());
  // Writing to a default map never changes the shared empty one.
  PropMap::insert(n.properties, "k", Value::int64(1));
  EXPECT_TRUE(PropMap::empty_shared()->empty());
  // Checked after the write to the other object, since both start from an empty map and must not
  // influence each other.
  EXPECT_TRUE(r.properties->empty());
}

TEST(ValueTest, CivilDates) {
  struct Case {
    std::int32_t y;
    unsigned m, d;
    std::int32_t days;
  };
  // Day 0 is 1970-01-01 and earlier dates are negative. Year 0 exists and is a leap year: -1-12-31
  // is day -719529, so 0-01-01 is -719528, and 31 + 29 days later 0-03-01 is -719468. The last two
  // rows are the ends of the supported range.
  Case cases[] = {
      {1970, 1, 1, 0},       {1969, 12, 31, -1},          {2024, 1, 31, 19753},
      {2000, 2, 29, 11016},  {-32767, 1, 1, -12687428},   {32767, 12, 31, 11248737},
      {0, 3, 1, -719468},    {-1, 12, 31, -719529},       {-262143, 1, 1, Date::kMinDays},
      {262142, 12, 31, Date::kMaxDays},
  };
  for (const Case& c : cases) {
    auto d = Date::from_civil(c.y, c.m, c.d);
    ASSERT_TRUE(d.has_value()) << c.y;
    EXPECT_EQ(d->days, c.days) << c.y;
    // Converts the day number back, so an error that both directions do not share is caught too.
    EXPECT_EQ(d->to_civil(), (Date::Civil{c.y, static_cast<std::uint8_t>(c.m),
                                          static_cast<std::uint8_t>(c.d)}));
  }
  // 2023 is no leap year, so February 29 is refused and does not roll over into March.
  EXPECT_FALSE(Date::from_civil(2023, 2, 29).has_value());
  EXPECT_FALSE(Date::from_civil(2024, 13, 1).has_value());
  EXPECT_FALSE(Date::from_civil(262143, 1, 1).has_value());
  EXPECT_FALSE(Date::from_civil(-262144, 12, 31).has_value());
  // The sum is made in 64 bits and passed that way, so the value past the limit reaches the range
  // check.
  EXPECT_FALSE(Date::from_days(std::int64_t{Date::kMaxDays} + 1).has_value());
  // Day numbers beyond the supported range still convert (stored data may hold them).
  EXPECT_EQ((Date{std::numeric_limits<std::int32_t>::max()}.to_civil().year), 5881580);
}

}  // namespace
}  // namespace tovlex

namespace tovlex {
namespace value_test {

// Runs fn on a thread with a deliberately small stack.
void run_on_small_stack(void (*fn)()) {
  // Uses pthreads directly because std::thread offers no way to choose the stack size.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t th;
  // The function pointer travels as the thread's void* argument and is cast back inside. That is
  // why fn is a plain pointer: only a lambda without captures converts to it.
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* f) -> void* {
                  reinterpret_cast<void (*)()>(f)();
                  return nullptr;
                },
                reinterpret_cast<void*>(fn)),
            0);
  // Waiting here keeps the work inside the calling test, so a crash or an exit code belongs to it.
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(ValueTest, DestroyingDeeplyNestedContainersDoesNotRecurseOnTheStack) {
  run_on_small_stack([] {
    // Lists inside lists, and maps inside lists inside maps, a million levels deep.
    Value v = Value::list({});
    // 256 KiB of stack for a million levels is about a quarter of a byte per level, so any
    // recursion by level must overflow.
    for (int i = 0; i < 1000000; ++i) {
      Value outer = (i % 2 == 0) ? Value::list({}) : Value::map(std::vector<PropEntry>{});
      if (outer.is_list()) {
        // The chain is moved into its new container; copying it at every level would take
        // quadratic time.
        outer.as_list_mut().push_back(std::move(v));
      } else {
        // An odd round replaces its empty map with one built around the chain, so lists and maps
        // alternate and the teardown has to pass from one kind to the other.
        outer = Value::map(std::vector<PropEntry>{PropEntry{"k", std::move(v)}});
      }
      v = std::move(outer);
    }
    v = Value::null();  // drops the whole chain
  });
  // There is nothing to compare: getting here without a crash is the result.
  SUCCEED();
}

// A chain of `levels` lists, each holding a scalar before the next list.
Value list_chain(int levels) {
  // The innermost list is empty and each wrapper has two items, so a walk can tell the end by
  // size. With levels 2 the result is [1, [0, []]].
  Value v = Value::list({});
  for (int i = 0; i < levels; ++i) {
    ValueList outer;
    outer.reserve(2);
    outer.push_back(Value::int64(i));
    // The nested list goes last, behind the scalar, so a copy has to resume after a plain item
    // before it descends.
    outer.push_back(std::move(v));
    v = Value::list(std::move(outer));
  }
  return v;
}

TEST(ValueTest, CopyingDeeplyNestedListsDoesNotRecurseOnTheStack) {
  // A crash here is a stack overflow: run it in a child process.
  EXPECT_EXIT(
      {
        run_on_small_stack([] {
          // Lists of two items are below the sharing length, so copying must really duplicate
          // every level.
          const Value original = list_chain(1000000);
          Value copy = original;  // copy construction
          Value assigned;
          assigned = original;  // copy assignment
          for (const Value* v : {&copy, &assigned}) {
            int levels = 0;
            const Value* a = v;
            const Value* b = &original;
            // Goes down both chains in step through the second item and stops at the empty list in
            // the centre.
            for (; a->as_list().size() == 2; a = &a->as_list()[1], b = &b->as_list()[1]) {
              // Code 2 means a shared level, 3 a differing scalar and 4 a wrong number of levels.
              // _Exit ends the child process at once, from this thread and without cleanup, and
              // the parent sees a code other than 0.
              if (a->as_list().data() == b->as_list().data()) std::_Exit(2);  // shared, not copied
              if (!(a->as_list()[0] == b->as_list()[0])) std::_Exit(3);
              ++levels;
            }
            if (levels != 1000000) std::_Exit(4);
          }
        });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ValueTest, ACopyIsEqualAndIndependent) {
  const Value shared_map = Value::map({PropEntry{"k", Value::list({Value::int64(1)})}});
  // Covers an empty list, lists that end in another list, lists in the middle with items after
  // them, and items that are maps or nodes.
  const Value cases[] = {
      Value::list({}),
      Value::list({Value::list({}), Value::list({Value::list({})})}),
      Value::list({Value::int64(1), Value::list({Value::string("a"), Value::list({Value::null()})}),
                   Value::string("b"), Value::list({}), Value::float64(2.5)}),
      Value::list({shared_map, Value::list({shared_map}), Value::node(NodeValue())}),
  };
  for (const Value& original : cases) {
    Value copy = original;
    EXPECT_TRUE(copy == original) << original.to_cypher_string();
    // Changing the copy at any depth leaves the original alone.
    Value* p = &copy;
    // Descends through last items as long as they are lists. For [[], [[]]] it goes to [[]] and
    // then to the [] inside, so the text is added at the deepest level; when the last item is no
    // list it stays at the top.
    while (p->is_list() && !p->as_list().empty() && p->as_list().back().is_list())
      p = &p->as_list_mut().back();
    p->as_list_mut().push_back(Value::string("added"));
    // The original is const and built apart from the copy's later changes, so the two can differ
    // only if the added item stayed in the copy.
    EXPECT_FALSE(copy == original) << original.to_cypher_string();
  }
  // Maps inside a list are shared by the copy, as for any Map value.
  const Value& with_map = cases[3];
  const Value copy = with_map;
  // Compared with the map the case was built from, which shows that neither building the list nor
  // copying it duplicated the entries. The next line asks the same one list further in.
  EXPECT_TRUE(Arc<PropMap>::ptr_eq(copy.as_list()[0].as_map(), shared_map.as_map()));
  EXPECT_TRUE(Arc<PropMap>::ptr_eq(copy.as_list()[1].as_list()[0].as_map(), shared_map.as_map()));
}

}  // namespace
}  // namespace tovlex
