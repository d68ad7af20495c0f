#include "engine/languages/cypher/executor/aggregation/group_key_hash.h"

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/languages/cypher/executor/aggregation/group_keys.h"

namespace tovlex::cypher {
namespace group_key_hash_test {

GroupKeyPart node(std::uint32_t n) { return GroupKeyPart::of_node(n); }
GroupKeyPart val(Value v) { return GroupKeyPart::of_value(std::move(v)); }

std::optional<std::uint64_t> words_of(const ResolvedKey& key, SipKey sip) {
  return scalar_key_hash(key, sip, [](ScalarKeyHasher& h, const Value& v) { return h.value(v); });
}

TEST(ScalarKeyHash, TakesScalarsAndLeavesTheRestToSipHash) {
  const SipKey sip = SipKey::random();
  struct Case {
    const char* name;
    ResolvedKey key;
    bool words;
  };
  const std::vector<Case> cases = {
      {"integers", {Value::int64(1), Value::int64(-7)}, true},
      {"float, text, null", {Value::float64(2.5), Value::string("en"), Value::null()}, true},
      {"a unique id and a boolean", {Value::unique_id(4), Value::boolean(false)}, true},
      {"a list", {Value::int64(1), Value::list({Value::int64(1)})}, false},
      {"a point", {Value::point(1.0, 2.0)}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(words_of(c.key, sip).has_value(), c.words) << c.name;
  }
}

// Keys equal by value hash alike and are found again; keys that differ in a part's kind, in
// one byte of a text or in where a text ends stay apart.
TEST(ScalarKeyHash, EqualKeysAreFoundAgainAndOthersStayApart) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  FirstSeenKeys<GroupKey> seen;
  const std::vector<GroupKey> keys = {
      {val(Value::int64(3))},
      {val(Value::float64(3.0))},
      {val(Value::string("3"))},
      {val(Value::float64(0.0))},
      {val(Value::float64(nan))},
      {val(Value::int64(3)), val(Value::null())},
      {val(Value::null()), val(Value::int64(3))},
      {node(3), val(Value::int64(3))},
      {val(Value::int64(3)), node(3)},
      {val(Value::string("ab")), val(Value::string("c"))},
      {val(Value::string("a")), val(Value::string("bc"))},
      {val(Value::string("abcdefgh")), val(Value::string(""))},
      {val(Value::string(std::string_view("abcdefgh\0", 9)))},
      {val(Value::string(""))},
  };
  for (const GroupKey& k : keys) EXPECT_TRUE(seen.find_or_append(k).second);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(seen.find(GroupKey(keys[i])), std::optional<std::size_t>(i)) << i;
  }
  // A unique id equals the integer of its number; -0.0 equals 0.0; every NaN equals NaN.
  EXPECT_EQ(seen.find({val(Value::unique_id(3))}), std::optional<std::size_t>(0));
  EXPECT_EQ(seen.find({val(Value::float64(-0.0))}), std::optional<std::size_t>(3));
  EXPECT_EQ(seen.find({val(Value::float64(-nan))}), std::optional<std::size_t>(4));
  EXPECT_EQ(seen.size(), keys.size());

  FirstSeenKeys<ResolvedKey> resolved;
  EXPECT_TRUE(resolved.find_or_append({Value::int64(9), Value::string("x")}).second);
  EXPECT_FALSE(resolved.find_or_append({Value::unique_id(9), Value::string("x")}).second);
}

// Every byte of a text counts: texts of every length up to three words that differ in one
// byte anywhere get different hashes.
TEST(ScalarKeyHash, EveryByteOfATextCounts) {
  const SipKey sip = SipKey::random();
  std::set<std::uint64_t> hashes;
  std::size_t made = 0;
  for (std::size_t len = 0; len <= 24; ++len) {
    const std::string base(len, 'a');
    hashes.insert(*words_of({Value::string(base)}, sip));
    ++made;
    for (std::size_t at = 0; at < len; ++at) {
      std::string changed = base;
      changed[at] = 'b';
      hashes.insert(*words_of({Value::string(changed)}, sip));
      ++made;
    }
  }
  EXPECT_EQ(hashes.size(), made);
}

// Dense integers spread over the buckets, both by the low bits and by the bits above the seven
// a table keeps for its control bytes; another table's key gives other hashes.
TEST(ScalarKeyHash, DenseIntegersSpreadAndTheKeyCounts) {
  const SipKey sip = SipKey::random();
  constexpr int kKeys = 1 << 14;
  std::vector<int> low(256, 0);
  std::vector<int> high(256, 0);
  for (int n = 0; n < kKeys; ++n) {
    const std::uint64_t h = *words_of({Value::int64(n), Value::int64(n % 4)}, sip);
    ++low[h & 255];
    ++high[(h >> 7) & 255];
  }
  for (int b = 0; b < 256; ++b) {
    EXPECT_GT(low[b], kKeys / 256 / 2);
    EXPECT_LT(low[b], kKeys / 256 * 2);
    EXPECT_GT(high[b], kKeys / 256 / 2);
    EXPECT_LT(high[b], kKeys / 256 * 2);
  }
  const SipKey other = SipKey::random();
  int same = 0;
  for (int n = 0; n < 64; ++n) {
    same += *words_of({Value::int64(n)}, sip) == *words_of({Value::int64(n)}, other);
  }
  EXPECT_EQ(same, 0);
}

}  // namespace group_key_hash_test
}  // namespace tovlex::cypher
