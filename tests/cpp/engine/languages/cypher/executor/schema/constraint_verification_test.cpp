/*
 * Feeds handmade before and after snapshots to verify_constraints_after_batch and checks both the
 * verdict and the exact message. A breach that is already in the first snapshot is tolerated while
 * it stays the same; a new or altered one returns a message opening with the label the caller
 * passed. No graph is involved, since the verdict rests on the two snapshots alone.
 */
#include "engine/languages/cypher/executor/schema/constraint_verification.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tovlex::cypher {
namespace {

// All cases share one key, so they differ only in their holders. The count is set by hand from the
// list size, so ids must not repeat: {1, 1} would give one node but a count of 2.
ViolationSnapshot duplicates(std::initializer_list<std::uint64_t> holders) {
  ViolationSnapshot s;
  KeyHolders& h = s.duplicate_keys[DuplicateKey{"Person", {"email", "team"}, {Value::string("a@x"), Value::int64(7)}}];
  h.nodes = holders;
  h.count = holders.size();
  return s;
}

PropertyViolation typed_violation(std::uint64_t node, Value value) {
  PropertyViolation v;
  v.type_name = "Person";
  v.property = "age";
  v.element = node;
  v.value = std::move(value);
  v.kind = ViolationKind{false, PropertyType::Integer};
  return v;
}

TEST(ConstraintVerificationTest, DuplicateKeysMustNotGrow) {
  struct Case {
    const char* what;
    ViolationSnapshot before;
    ViolationSnapshot after;
    bool passes;
  };
  // Going from {1, 2} to {1, 3} keeps the count at two and still fails, so the holders themselves
  // are compared, not just their number.
  const Case cases[] = {
      {"two holders saved with the graph, untouched", duplicates({1, 2}), duplicates({1, 2}), true},
      {"a third holder", duplicates({1, 2}), duplicates({1, 2, 3}), false},
      {"another pair", duplicates({1, 2}), duplicates({1, 3}), false},
      {"a new duplicate", ViolationSnapshot{}, duplicates({4, 5}), false},
      {"one holder is no duplicate", ViolationSnapshot{}, duplicates({4}), true},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> found =
        verify_constraints_after_batch(c.before, c.after, "WAL replay");
    EXPECT_EQ(!found.has_value(), c.passes) << c.what;
    if (found) {
      EXPECT_EQ(*found,
                "WAL replay introduces a UNIQUE/NODE KEY violation on Person(email, team): "
                "[a@x, 7]")
          << c.what;
    }
  }
}

TEST(ConstraintVerificationTest, PropertyViolationsAreToleratedOnlyWhenUnchanged) {
  // NaN is unequal to itself under ==, so with plain double comparison node 4's untouched value
  // would look like a new violation.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ViolationSnapshot before;
  before.property_violations = {typed_violation(3, Value::string("old")),
                                typed_violation(4, Value::float64(nan))};
  ViolationSnapshot same = before;
  EXPECT_EQ(verify_constraints_after_batch(before, same, "WAL replay"), std::nullopt);

  // Node 3 already broke the type rule, but with "old"; a different bad value counts as
  // introduced. Node 4's violation is gone, which is not reported.
  ViolationSnapshot changed;
  changed.property_violations = {typed_violation(3, Value::string("new"))};
  EXPECT_EQ(verify_constraints_after_batch(before, changed, "WAL replay"),
            "WAL replay introduces a Typed(INTEGER) constraint violation on Person.age at node 3");

  ViolationSnapshot required;
  PropertyViolation missing = typed_violation(9, Value::null());
  // With the first field true the message says Required, and the Boolean beside it does not
  // appear.
  missing.kind = ViolationKind{true, PropertyType::Boolean};
  missing.entity = ViolationEntity::Relationship;
  missing.type_name = "KNOWS";
  missing.property = "since";
  required.property_violations = {missing};
  EXPECT_EQ(verify_constraints_after_batch(before, required,
                                           "legacy endpoint-reference normalization"),
            "legacy endpoint-reference normalization introduces a Required constraint violation on "
            "KNOWS.since at relationship 9");
}

}  // namespace
}  // namespace tovlex::cypher
