/*
 * Checks how group keys are classified, hashed and looked up. The SipKey is drawn at random on
 * each run, so the tests compare hashes with one another or count them per bucket and expect no
 * fixed hash. FirstSeenKeys numbers distinct keys in order of first insertion, which lets a key's
 * index in the input vector serve as its expected position.
 */
#include "engine/languages/cypher/executor/aggregation/group_keys.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovlex::cypher {
namespace group_keys_test {

GroupKeyPart node(std::uint32_t n) { return GroupKeyPart::of_node(n); }
GroupKeyPart val(Value v) { return GroupKeyPart::of_value(std::move(v)); }

// One part of another kind is enough to turn the whole key away: {node(3), 1} is refused although
// its node part alone would pass. A list of booleans is refused too, since the part itself is a
// list, and the empty key passes.
TEST(GroupKeyHash, TakesTheWordRoadOnlyForNodesNullsAndBooleans) {
  struct Case {
    const char* name;
    GroupKey key;
    bool words;
  };
  const std::vector<Case> cases = {
      {"no parts", {}, true},
      {"nodes", {node(0), node(7)}, true},
      {"node, null, boolean", {node(3), val(Value::null()), val(Value::boolean(true))}, true},
      {"an integer", {node(3), val(Value::int64(1))}, false},
      {"a float", {val(Value::float64(1.0))}, false},
      {"a string", {node(1), val(Value::string("a"))}, false},
      {"a list of booleans", {val(Value::list({Value::boolean(true)}))}, false},
      {"a node id", {val(Value::unique_id(3))}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(group_key_has_engine_words(c.key), c.words) << c.name;
  }
}

// Equal keys land in the same bucket whichever road they take, and FirstSeenKeys finds them;
// keys that differ only in the kind of a part stay apart.
TEST(GroupKeyHash, EqualKeysHashAlikeAndDistinctKindsStayApart) {
  const SipKey sip = SipKey::random();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Order matters here: the lookups of -0.0 and NaN at the end name positions 11 and 12, so a key
  // inserted before those entries shifts both numbers.
  const std::vector<GroupKey> keys = {
      {node(1)},
      {node(2)},
      {val(Value::null())},
      {val(Value::boolean(false))},
      {val(Value::boolean(true))},
      {node(1), val(Value::null())},
      {val(Value::null()), node(1)},
      {node(1), node(2)},
      {node(2), node(1)},
      {val(Value::int64(1))},
      {val(Value::float64(1.0))},
      {val(Value::float64(0.0))},
      {val(Value::float64(nan))},
      {val(Value::string("1"))},
      {val(Value::list({Value::int64(1), Value::null()}))},
      {node(0), val(Value::boolean(false))},
      {node(0), val(Value::int64(0))},
      {},
  };
  FirstSeenKeys<GroupKey> seen;
  for (const GroupKey& k : keys) {
    auto [pos, fresh] = seen.find_or_append(k);
    EXPECT_TRUE(fresh) << "a distinct key was found equal to an earlier one";
    (void)pos;
  }
  // Looking up starts after all keys are in, so this also shows that later insertions leave
  // earlier positions unchanged.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    GroupKey copy = keys[i];
    EXPECT_EQ(group_key_hash(copy, sip), group_key_hash(keys[i], sip));
    const auto found = seen.find(copy);
    ASSERT_TRUE(found.has_value()) << i;
    EXPECT_EQ(*found, i);
  }
  // -0.0 equals 0.0 and NaN equals NaN as keys: found again, not appended.
  EXPECT_EQ(seen.find({val(Value::float64(-0.0))}), std::optional<std::size_t>(11));
  EXPECT_EQ(seen.find({val(Value::float64(-nan))}), std::optional<std::size_t>(12));
  EXPECT_EQ(seen.size(), keys.size());
}

// The word road spreads dense node numbers over the table's buckets rather than piling them up.
TEST(GroupKeyHash, DenseNodeNumbersSpreadOverBuckets) {
  const SipKey sip = SipKey::random();
  constexpr std::uint32_t kNodes = 1 << 14;
  std::vector<int> buckets(256, 0);
  for (std::uint32_t n = 0; n < kNodes; ++n) {
    ++buckets[group_key_hash(GroupKey{node(n), val(Value::boolean(n % 2 == 0))}, sip) & 255];
  }
  // 16384 keys over 256 buckets average 64 each, so every count must lie strictly between 32 and
  // 128. The wide margin leaves room for the random key.
  for (int count : buckets) {
    EXPECT_GT(count, kNodes / 256 / 2);
    EXPECT_LT(count, kNodes / 256 * 2);
  }
}

}  // namespace group_keys_test
}  // namespace tovlex::cypher
