/*
 * Checks constraint violations from detection to report. The check functions return an empty
 * optional when a write is allowed and otherwise a record naming the label, the properties, the
 * kind and the detail; the formatting functions turn such a record into the user's message.
 * Producing that message through `constraint_violation_text` also leaves the report on the graph,
 * where it can be taken back by its exact text. Unique keys are looked up in separate stores, and
 * the graph's schema decides whether a clash is called a node key or a plain uniqueness violation.
 */
#include "engine/languages/cypher/executor/write/constraint_checks.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex::cypher {
namespace {

ConstraintViolationRecord record(std::string label, std::vector<std::string> props,
                                 ViolationDetail detail, ConstraintKind kind, bool rel = false) {
  // The record takes `rel` before `kind`; the helper takes it last, where it can default to a node
  // constraint.
  return ConstraintViolationRecord{std::move(label), std::move(props), std::move(detail), rel, kind};
}

TEST(ConstraintReportTest, Paragraphs) {
  struct Case {
    ConstraintViolationRecord r;
    std::string text;
  };
  // The wording follows from detail, kind and the relationship flag together: the same `NodeKey`
  // reads NODE KEY on a node and RELATIONSHIP KEY on a relationship. One property prints as
  // Person.email, several as Person.(name, age). String values are quoted and integers are not.
  // Violations found while declaring a constraint speak of existing data and give a count, with
  // the noun following it: 1 node, 3 relationships.
  const std::vector<Case> cases = {
      {record("Person", {"email"}, violation::Duplicate{{Value::string("ann")}}, ConstraintKind::Unique),
       "a node with label 'Person' and property 'email' = 'ann' already exists \u2014 the UNIQUE "
       "constraint on Person.email rejects the duplicate. Use MERGE to upsert an existing node "
       "instead of CREATE."},
      {record("Person", {"name", "age"},
              violation::Duplicate{{Value::string("Bo"), Value::int64(42)}}, ConstraintKind::NodeKey),
       "a node with label 'Person' and properties 'name' = 'Bo', 'age' = 42 already exists \u2014 "
       "the NODE KEY constraint on Person.(name, age) rejects the duplicate. Use MERGE to upsert "
       "an existing node instead of CREATE."},
      {record("KNOWS", {"since"}, violation::MissingProperty{"since"}, ConstraintKind::NodeKey, true),
       "a relationship of type 'KNOWS' must have the property 'since' \u2014 the RELATIONSHIP KEY "
       "constraint on KNOWS.since rejects the write. Supply a non-null 'since', or drop the "
       "constraint."},
      {record("Person", {"email"}, violation::MissingProperty{"email"}, ConstraintKind::NotNull),
       "a node with label 'Person' must have the property 'email' \u2014 the NOT NULL constraint on "
       "Person.email rejects the write. Supply a non-null 'email', or drop the requirement from "
       "the node type's schema."},
      {record("Person", {"email"}, violation::ExistingMissing{1}, ConstraintKind::NotNull),
       "cannot declare a NOT NULL constraint on Person.email: 1 existing node of type 'Person' "
       "have no value for it. Populate or delete those nodes before declaring the constraint."},
      {record("Person", {"email"}, violation::ExistingDuplicates{{Value::string("a")}, 1},
              ConstraintKind::Unique),
       "cannot declare a UNIQUE constraint on Person.email: the existing data already has 1 "
       "duplicate value (for example 'email' = 'a'). Deduplicate the node type before declaring "
       "the constraint."},
      {record("Person", {"age"}, violation::TypeMismatch{"age", "INTEGER", "FLOAT"},
              ConstraintKind::PropertyType),
       "a node with label 'Person' must have a value of type INTEGER for the property 'age', but "
       "the write supplies FLOAT \u2014 the PROPERTY TYPE constraint on Person.age rejects it. "
       "Supply a value of type INTEGER, or drop the constraint."},
      {record("R", {"w"}, violation::ExistingTypeMismatch{"w", "STRING", "INTEGER", 3},
              ConstraintKind::PropertyType, true),
       "cannot declare a PROPERTY TYPE constraint on R.w: 3 existing relationships of type 'R' "
       "hold a value for 'w' that is not STRING (for example INTEGER). Convert or delete those "
       "relationships before declaring the constraint."},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt_constraint_violation(c.r), c.text);
}

TEST(ConstraintReportTest, SmallTexts) {
  EXPECT_EQ(quoted_list_text({}), "");
  EXPECT_EQ(quoted_list_text({"a"}), "'a'");
  EXPECT_EQ(quoted_list_text({"a", "b"}), "'a' and 'b'");
  EXPECT_EQ(quoted_list_text({"a", "b", "c"}), "'a', 'b' and 'c'");
  // The parentheses are left out only for exactly one property, so an empty list still prints
  // them.
  EXPECT_EQ(constraint_target_text("Person", {}), "Person.()");
  EXPECT_EQ(constraint_target_text("Person", {"first", "last"}), "Person.(first, last)");
  // Fewer values than properties: only the pairs that exist.
  EXPECT_EQ(key_value_pairs_text({"a", "b"}, {Value::boolean(true)}), "'a' = true");
}

TEST(ConstraintReportTest, LeavesOnlyTheLatestReportOnTheGraph) {
  DirGraph g;
  const auto first = record("A", {"x"}, violation::MissingProperty{"x"}, ConstraintKind::NotNull);
  const auto second = record("B", {"y"}, violation::MissingProperty{"y"}, ConstraintKind::NotNull);
  const std::string t1 = constraint_violation_text(g, first);
  const std::string t2 = constraint_violation_text(g, second);
  // The second report replaced the first, so asking with the older text finds nothing. This stops
  // one failure from being matched with the details of another.
  EXPECT_FALSE(g.take_constraint_violation(t1).has_value());
  // The slot is cleared and filled again, so the next take does not depend on what the failed one
  // left behind. The call below is made for that side effect; the same record gives the same text
  // as `t2`.
  g.pending_constraint_violation.reset();
  constraint_violation_text(g, second);
  std::optional<EngineError> back = g.take_constraint_violation(t2);
  ASSERT_TRUE(back.has_value());
  // The error taken back must carry the constraint violation code, not merely the right message.
  EXPECT_EQ(back->code(), EngineError::constraint_violation("").code());
}

TEST(PropertyTypeCheckTest, NoWideningBetweenKinds) {
  struct Case {
    PropertyType type;
    Value value;
    std::string actual;  // empty: passes
  };
  // The match is by kind, not by numeric value: 42.0 fails INTEGER and 42 fails FLOAT, and a date
  // and a local datetime do not stand in for each other. A unique id does count as an integer.
  // Null passes, because presence is the concern of the NOT NULL and key constraints.
  const std::vector<Case> cases = {
      {PropertyType::Integer, Value::int64(42), ""},
      {PropertyType::Integer, Value::unique_id(42), ""},
      {PropertyType::Integer, Value::float64(42.0), "FLOAT"},
      {PropertyType::Float, Value::int64(42), "INTEGER"},
      {PropertyType::Date, Value::timestamp(Date{0}, 0, 0), "LOCAL DATETIME"},
      {PropertyType::LocalDateTime, Value::date_time(Date{0}), "DATE"},
      {PropertyType::String, Value::list({Value::string("a")}), "LIST"},
      {PropertyType::String, Value::node_ref(3), "NODE"},
      {PropertyType::Boolean, Value::null(), ""},
  };
  for (const Case& c : cases) {
    auto r = check_property_type_constraint(c.type, "P", "p", c.value);
    if (c.actual.empty()) {
      EXPECT_FALSE(r.has_value()) << c.value.type_name();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.value.type_name();
    // `std::get` throws if the detail holds another alternative, so this line also checks the kind
    // of violation reported.
    const auto& d = std::get<violation::TypeMismatch>(r->detail);
    EXPECT_EQ(d.actual, c.actual);
    EXPECT_EQ(d.expected, property_type_display(c.type));
    EXPECT_FALSE(r->is_relationship);
  }
  // The value has to be one that fails, here an integer for a point, because the flag is read
  // straight from the returned record.
  EXPECT_TRUE(check_relationship_property_type_constraint(PropertyType::Point, "R", "p",
                                                          Value::int64(1))
                  ->is_relationship);
}

TEST(UniqueConflictTest, ExcludesTheRewrittenNodeAndReportsTheFirstConflict) {
  DirGraph g;
  ConstraintStores stores;
  // An index is found by label and property list, and inside it a value tuple maps to the node
  // holding it: 7 holds the email and 8 the nick.
  stores.unique_indexes[{"Person", {"email"}}][{Value::string("a")}] = 7;
  stores.unique_indexes[{"Person", {"nick"}}][{Value::string("n")}] = 8;
  const std::vector<UniqueKeyEntry> own = {{"Person", {"email"}, {Value::string("a")}}};
  // Node 7 is being rewritten with its own email. With the exclusion on, its own entry is no
  // conflict; with it off, the 7 is ignored and the same key clashes.
  EXPECT_FALSE(check_unique_conflicts(g, stores, own, true, 7).has_value());
  ASSERT_TRUE(check_unique_conflicts(g, stores, own, false, 7).has_value());

  const std::vector<UniqueKeyEntry> both = {{"Person", {"nick"}, {Value::string("n")}},
                                            {"Person", {"email"}, {Value::string("a")}}};
  // Both keys clash, and the result follows the order of the entries passed in: nick is listed
  // first, so nick is reported.
  auto r = check_unique_conflicts(g, stores, both, false, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->properties, std::vector<std::string>{"nick"});
  EXPECT_EQ(r->kind, ConstraintKind::Unique);
  // An index that does not exist, or a tuple nobody holds, is no conflict.
  EXPECT_FALSE(check_unique_conflicts(g, stores, {{"Dog", {"email"}, {Value::string("a")}}}, false, 0));
  EXPECT_FALSE(check_unique_conflicts(g, stores, {{"Person", {"email"}, {Value::string("b")}}}, false, 0));
}

TEST(UniqueConflictTest, RequiredPropertiesReportAsNodeKey) {
  DirGraph g;
  SchemaDefinition schema;
  // Primary key and required fields both count as required. A key is a node key when all its
  // properties are required: (first, email) qualifies, while (first, nick) does not because nick
  // may be absent. An empty list and a label without a schema both fall back to Unique, although
  // "all required" would hold trivially for the empty list.
  schema.node_schemas["Person"].primary_key = "email";
  schema.node_schemas["Person"].required_fields = {"first"};
  g.schema_definition = schema;
  EXPECT_EQ(uniqueness_violation_kind(g, "Person", {"email"}), ConstraintKind::NodeKey);
  EXPECT_EQ(uniqueness_violation_kind(g, "Person", {"first", "email"}), ConstraintKind::NodeKey);
  EXPECT_EQ(uniqueness_violation_kind(g, "Person", {"first", "nick"}), ConstraintKind::Unique);
  EXPECT_EQ(uniqueness_violation_kind(g, "Person", {}), ConstraintKind::Unique);
  EXPECT_EQ(uniqueness_violation_kind(g, "Dog", {"email"}), ConstraintKind::Unique);
}

}  // namespace
}  // namespace tovlex::cypher

namespace tovlex::cypher {
namespace {

TEST(UniqueKeyEq, LabelNamesAndValuesMustAllAgreeExactly) {
  const UniqueKeyEntry base{"Person", {"email", "age"}, {Value::string("ann"), Value::int64(1)}};
  // Each call changes one part of a fresh copy of `base`, so a failing check points at the part
  // that was compared wrongly.
  const auto with = [&](auto change) {
    UniqueKeyEntry k = base;
    change(k);
    return k;
  };
  EXPECT_TRUE(unique_key_eq(base, base));
  EXPECT_FALSE(unique_key_eq(base, with([](auto& k) { k.label = "person"; })));
  EXPECT_FALSE(unique_key_eq(base, with([](auto& k) { k.properties.pop_back(); })));
  // A key with one value fewer must not match as a prefix of the longer one.
  EXPECT_FALSE(unique_key_eq(base, with([](auto& k) { k.values.pop_back(); })));
  // Equality is stricter than in sorting, where 2 and 2.0 tie: here the integer 1 and the float
  // 1.0 are different keys.
  EXPECT_FALSE(unique_key_eq(base, with([](auto& k) { k.values[1] = Value::float64(1.0); })));
  // A loaded unique id is the integer it was given as.
  EXPECT_TRUE(unique_key_eq(base, with([](auto& k) { k.values[1] = Value::unique_id(1); })));

  const UniqueKeyEntry nan{"T", {"x"}, {Value::float64(std::nan(""))}};
  // A plain double comparison says NaN differs from itself, and under that rule a key containing
  // NaN could never be matched again.
  EXPECT_TRUE(unique_key_eq(nan, nan));
}

}  // namespace
}  // namespace tovlex::cypher
