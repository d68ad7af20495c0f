/*
 * Tests IN-list membership, which is answered by scanning short lists and through an index for
 * longer ones. The main table asks every question both ways, padding the short list until it is
 * indexed, so the two paths cannot drift apart. Further tests cover the empty set, the point where
 * the index appears, and how the index alone treats Null.
 */
#include "engine/languages/cypher/ast/membership_set.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/datatypes/prop_map.h"
#include "engine/formats/records/debug_text.h"

namespace tovlex::cypher {
namespace membership_set_test {

constexpr tovlex::Truth T = tovlex::Truth::True;
constexpr tovlex::Truth F = tovlex::Truth::False;
constexpr tovlex::Truth U = tovlex::Truth::Unknown;

Value I(std::int64_t i) { return Value::int64(i); }
Value D(double f) { return Value::float64(f); }
Value S(std::string_view s) { return Value::string(s); }
const Value N = Value::null();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// This is 2^53. The next integer, 2^53 + 1, has no exact double and rounds back to 2^53, so
// comparing through doubles would wrongly call the two equal.
constexpr std::int64_t kTwo53 = 9007199254740992LL;

Value day(int y, unsigned m, unsigned d) { return Value::date_time(*Date::from_civil(y, m, d)); }
Value at(int y, unsigned m, unsigned d, std::uint32_t secs) {
  return Value::timestamp(*Date::from_civil(y, m, d), secs, 0);
}

// `members` followed by filler texts that equal no probe, up to nine members: the same list
// answered through the index.
std::vector<Value> padded(std::vector<Value> members) {
  // The loop stops at the index threshold, so a one-member list gains eight fillers. Fillers are
  // neither Null nor structured, so they cannot turn a miss into unknown.
  for (int k = 0; members.size() < MembershipSet::kIndexThreshold; ++k) {
    members.push_back(S("\x01pad" + std::to_string(k)));
  }
  return members;
}

// The two answers differ only for unknown, which the two-valued one reports as not found. For
// example, 2 IN [1, null] gives false and Unknown.
TEST(MembershipSet, IndexedAndScannedListsAnswerAlike) {
  struct Case {
    std::vector<Value> members;
    Value probe;
    bool found;   // the two-valued answer
    tovlex::Truth truth;  // the three-valued IN answer of conditions
  };
  const Value node3 = Value::node(NodeValue(3, {"T"}, make_arc<PropMap>()));
  const std::vector<Case> cases = {
      {{I(1)}, D(1.0), true, T},
      {{I(1)}, D(1.5), false, F},
      {{I(1)}, Value::unique_id(1), true, T},
      {{D(-0.0)}, I(0), true, T},
      {{D(3.0)}, Value::unique_id(3), true, T},
      {{D(kNaN)}, D(kNaN), false, F},
      {{Value::boolean(true)}, I(1), false, F},
      {{D(std::numeric_limits<double>::infinity())}, D(std::numeric_limits<double>::infinity()),
       true, T},
      // Beyond 2^53 numbers are compared exactly.
      {{D(static_cast<double>(kTwo53))}, I(kTwo53 + 1), false, F},
      {{D(static_cast<double>(kTwo53))}, I(kTwo53), true, T},
      {{I(kTwo53 + 1)}, D(static_cast<double>(kTwo53)), false, F},
      {{I(kTwo53 + 1)}, I(kTwo53 + 1), true, T},
      {{I(-kTwo53)}, D(-static_cast<double>(kTwo53)), true, T},
      // A date is the timestamp of its midnight.
      {{at(2024, 1, 5, 0)}, day(2024, 1, 5), true, T},
      {{at(2024, 1, 5, 1)}, day(2024, 1, 5), false, F},
      {{day(2024, 1, 5)}, at(2024, 1, 5, 0), true, T},
      // A text equals its one-element list text form, both ways.
      {{S("abc")}, S("[\"abc\"]"), true, T},
      {{S("[\"abc\"]")}, S("abc"), true, T},
      {{S("[\"abc\", \"d\"]")}, S("abc"), false, F},
      // Structured members compare member by member.
      {{Value::list({I(1), I(2)})}, Value::list({I(1), D(2.0)}), true, T},
      {{Value::list({I(1), N})}, Value::list({I(1), I(2)}), false, U},
      {{Value::list({I(3), N})}, Value::list({I(1), I(2)}), false, F},
      {{Value::map(std::vector<PropEntry>{{"a", I(1)}})},
       Value::map(std::vector<PropEntry>{{"a", D(1.0)}}), true, T},
      {{Value::node_ref(3)}, node3, true, T},
      // Nulls in the list turn a miss into unknown; a null probe is never found.
      {{I(1), N}, I(2), false, U},
      {{I(1), N}, I(1), true, T},
      {{I(1)}, N, false, U},
      {{N}, N, false, U},
  };
  for (const Case& c : cases) {
    const MembershipSet small(c.members);
    const MembershipSet big(padded(c.members));
    // These two assertions guard the comparison: without them a changed threshold could send both
    // sets down the same path unnoticed.
    ASSERT_FALSE(small.index());
    ASSERT_TRUE(big.index());
    for (const MembershipSet* set : {&small, &big}) {
      const std::string where = debug_text(c.probe) + " IN " + debug_text(set->values());
      EXPECT_EQ(set->contains(c.probe), c.found) << where;
      EXPECT_EQ(set->contains_ternary(c.probe), c.truth) << where;
    }
  }
}

// With no members there is nothing to compare, so even a Null probe gives False and not Unknown.
TEST(MembershipSet, EmptySet) {
  const MembershipSet empty;
  EXPECT_FALSE(empty.contains(N));
  EXPECT_EQ(empty.contains_ternary(N), F);
  EXPECT_EQ(empty.contains_ternary(I(1)), F);
}

TEST(MembershipSet, IndexFromNineMembersKeepsListWhole) {
  std::vector<Value> eight;
  // Only four values are distinct among these eight members, and the ninth is Null. The index
  // still appears at nine, so the threshold counts written entries, not distinct ones.
  for (int i = 0; i < 8; ++i) eight.push_back(I(i % 4));
  EXPECT_FALSE(MembershipSet(eight).index());
  std::vector<Value> nine = eight;
  nine.push_back(N);
  const MembershipSet set = MembershipSet::from_values(nine);
  ASSERT_TRUE(set.index());
  EXPECT_TRUE(set.has_null());
  EXPECT_EQ(set.values(), nine);  // written order, duplicates and nulls kept
  // Copies share the one index.
  const MembershipSet copy = set;
  // Sharing spares a copy the cost of building the index again.
  EXPECT_TRUE(Arc<MembershipIndex>::ptr_eq(copy.index(), set.index()));
  EXPECT_EQ(copy, set);
  // Equality compares the lists as written, so the same members in another order make a different
  // set.
  EXPECT_NE(MembershipSet({I(1), I(2)}), MembershipSet({I(2), I(1)}));
}

// The index does not settle Null by itself. For a Null probe against these members it answers
// False, while MembershipSet answers Unknown for the same list, so the set must handle Null around
// the index.
TEST(MembershipIndex, NullProbeIsUnknownOnlyAgainstResidualMembers) {
  const MembershipIndex scalars_only(padded({I(1), N}));
  EXPECT_EQ(scalars_only.contains(N), F);
  EXPECT_TRUE(scalars_only.residual().empty());
  // A list member cannot be answered by scalar lookup and stays in the residual part, which is
  // compared one by one. Null against that list is Unknown, but NaN is a plain miss.
  const MembershipIndex with_list(padded({Value::list({I(1)})}));
  EXPECT_EQ(with_list.contains(N), U);
  EXPECT_EQ(with_list.contains(D(kNaN)), F);
}

}  // namespace
}  // namespace tovlex::cypher
