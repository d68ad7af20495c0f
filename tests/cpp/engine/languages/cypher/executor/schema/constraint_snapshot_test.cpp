/*
 * Builds small graphs by hand, writes constraints straight into the graph's stores and checks
 * which breaches the snapshot scan finds. The constraints are added after the nodes and edges, so
 * the data can already break them when the scan runs. The ids handed back on insertion are kept,
 * because duplicate-key holders and property violations are both identified by element id.
 * Property violations are compared as one sorted text list, so an extra breach fails a test just
 * as a lost one does.
 */
#include "engine/languages/cypher/executor/schema/constraint_snapshot.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "../../../../graph/dir_graph/dir_graph_fixture.h"
#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex::cypher {
namespace {

using testing::add_node;

Value I(std::int64_t v) { return Value::int64(v); }
Value S(const char* v) { return Value::string(v); }

// "Type.property@element:Required" or ":Typed(INTEGER)", sorted.
std::vector<std::string> violations(const ViolationSnapshot& s) {
  std::vector<std::string> out;
  // Only relationship entries get the "rel " prefix, so a node type and a relationship type of the
  // same name stay apart in the text.
  for (const PropertyViolation& v : s.property_violations)
    out.push_back(fmt::format("{}{}.{}@{}:{}", v.entity == ViolationEntity::Node ? "" : "rel ",
                              v.type_name, v.property, v.element, violation_kind_text(v.kind)));
  // Makes the result independent of scan order. Expected lists must follow the same text order, in
  // which an id of 10 would come before 9.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ConstraintSnapshot, NodeKeysAndViolations) {
  DirGraph g;
  EXPECT_TRUE(build_constraint_snapshot(g).duplicate_keys.empty());

  // Person: UNIQUE (a, b), NOT NULL name and type, age INTEGER.
  const std::uint32_t p0 = add_node(g, "Person", I(1), {{"a", I(1)}, {"b", S("x")}, {"name", S("n")}});
  // Breaks three rules at once: it shares the key (1, "x") with p0, has no name, and holds a float
  // as age.
  const std::uint32_t p1 = add_node(g, "Person", I(2), {{"a", I(1)}, {"b", S("x")}, {"age", Value::float64(2.0)}});
  // b absent: part of no key group
  const std::uint32_t p2 = add_node(g, "Person", I(3), {{"a", I(1)}, {"name", S("m")}, {"age", Value::unique_id(4)}});
  // provisional stub: exempt from NOT NULL, still type checked
  const std::uint32_t p3 = add_node(g, "Person", I(4), {{"_provisional", Value::boolean(true)}, {"age", S("old")}});
  // "_provisional" false is no stub
  const std::uint32_t p4 = add_node(g, "Person", I(5), {{"_provisional", Value::boolean(false)}, {"name", S("k")}, {"age", Value::null()}});
  // A type without constraints is passed over.
  add_node(g, "Other", I(1), {});
  // Primary key "id" gives a key on ["id"] without a declared UNIQUE constraint.
  const std::uint32_t k0 = add_node(g, "Keyed", I(7), {});
  const std::uint32_t k1 = add_node(g, "Keyed", I(7), {});

  ConstraintStores& c = g.constraints_mut();
  // The bare operator[] inserts an empty index. Its key alone declares the constraint: p0 and p1
  // are still found, though nothing was put into the index here.
  c.unique_indexes[{"Person", {"a", "b"}}];
  c.ddl_not_null_constraints.insert({"Person", "name"});
  // No Person above stores "type", yet no Required entry for it is expected below, so a node's
  // type counts as present without a stored value.
  c.ddl_not_null_constraints.insert({"Person", "type"});
  c.ddl_property_type_constraints["Person"]["age"] = PropertyType::Integer;
  SchemaDefinition schema;
  schema.node_schemas["Keyed"].primary_key = "id";
  g.schema_definition = schema;

  const ViolationSnapshot s = build_constraint_snapshot(g);
  ASSERT_EQ(s.duplicate_keys.size(), 2u);
  const auto person = s.duplicate_keys.find(DuplicateKey{"Person", {"a", "b"}, {I(1), S("x")}});
  ASSERT_NE(person, s.duplicate_keys.end());
  EXPECT_EQ(person->second.nodes, (std::set<std::uint64_t>{p0, p1}));
  // Neither Keyed node stores an "id" property; the 7 in the key is the node id given to add_node.
  const auto keyed = s.duplicate_keys.find(DuplicateKey{"Keyed", {"id"}, {I(7)}});
  ASSERT_NE(keyed, s.duplicate_keys.end());
  EXPECT_EQ(keyed->second.nodes, (std::set<std::uint64_t>{k0, k1}));

  // p2 and p4 are missing on purpose: a unique id passes as INTEGER, and a null age breaks no type
  // rule.
  const std::vector<std::string> expected = {
      fmt::format("Person.age@{}:Typed(INTEGER)", p1),  // Float64 2.0 is no INTEGER
      fmt::format("Person.age@{}:Typed(INTEGER)", p3),
      fmt::format("Person.name@{}:Required", p1),
  };
  EXPECT_EQ(violations(s), expected) << "p2 " << p2 << " p4 " << p4;

  // Restricted to some types, only those are looked at.
  const NameSet only_keyed = {"Keyed"};
  // Narrowing the spec to Keyed drops Person's key group and its three violations, which leaves
  // the single group for id 7.
  const ViolationSnapshot part = scan_constraint_snapshot(g, constraint_spec_of(g, &only_keyed));
  EXPECT_EQ(part.duplicate_keys.size(), 1u);
  EXPECT_TRUE(part.property_violations.empty());
}

TEST(ConstraintSnapshot, RelationshipsOfTheNamedTypesOnly) {
  DirGraph g;
  const std::uint32_t a = add_node(g, "P", I(1), {});
  const std::uint32_t b = add_node(g, "P", I(2), {});
  // Every edge runs from a to b, so the tests can tell them apart only by type, properties and the
  // returned edge id.
  auto edge = [&](const char* type, std::vector<KeyValue> props) {
    EdgeData d(g.interner.intern(type));
    for (auto& kv : props) d.properties.push_back(std::move(kv));
    return g.backend.add_edge(a, b, std::move(d));
  };
  const InternedKey w = g.interner.intern("w");
  const std::uint32_t r_missing = edge("R", {});
  edge("R", {{w, I(3)}});
  const std::uint32_t r_string = edge("R", {{w, S("3")}});
  const std::uint32_t s_missing = edge("S", {});

  ConstraintStores& c = g.constraints_mut();
  c.rel_ddl_not_null_constraints.insert({"R", "w"});
  c.rel_ddl_not_null_constraints.insert({"S", "w"});
  // R.w is now both required and typed. An edge without w breaks only the first rule, 3 passes
  // both, and the string "3" is not converted, so it breaks the second.
  c.rel_ddl_property_type_constraints["R"]["w"] = PropertyType::Integer;

  const std::vector<std::string> all = {
      fmt::format("rel R.w@{}:Required", r_missing),
      fmt::format("rel R.w@{}:Typed(INTEGER)", r_string),
      fmt::format("rel S.w@{}:Required", s_missing),
  };
  EXPECT_EQ(violations(build_constraint_snapshot(g)), all);

  const NameSet only_s = {"S"};
  // The spec still covers R and S here; the third argument alone limits which relationship types
  // are scanned.
  EXPECT_EQ(violations(scan_constraint_snapshot(g, constraint_spec_of(g), &only_s)),
            std::vector<std::string>{fmt::format("rel S.w@{}:Required", s_missing)});
}

}  // namespace
}  // namespace tovlex::cypher
