/*
 * Covers lookups over declared constraints and the check that decides whether cached type
 * connectivity may be used. The first two tests query constraints placed directly in a graph or
 * its schema. The last builds a single edge and swaps cached rows around it, expecting a result
 * just when the row counts add up to the real edges.
 */
#include "engine/graph/schema/declared_lookups.h"

#include <gtest/gtest.h>

#include "../dir_graph/dir_graph_fixture.h"
#include "engine/graph/schema/cached_connectivity.h"

namespace tovlex {
namespace {

using Names = std::vector<std::string>;

TEST(DeclaredLookupsTest, UniqueConstraintMatchesAsASet) {
  DirGraph g;
  g.constraints_mut().ddl_unique_constraints.insert({"Person", {"a", "b"}});
  // Repeated names collapse, so b, a, b still equals the set of a and b; a subset or an empty list
  // finds nothing.
  const std::pair<Names, bool> cases[] = {
      {{"a", "b"}, true}, {{"b", "a"}, true}, {{"b", "a", "b"}, true}, {{"a"}, false}, {{}, false}};
  for (const auto& [props, found] : cases)
    EXPECT_EQ(find_unique_constraint(g, "Person", props).has_value(), found) << props.size();
  // Labels are compared with their case.
  EXPECT_FALSE(find_unique_constraint(g, "person", {"a", "b"}));
}

TEST(DeclaredLookupsTest, RequiredPropertiesThenTheKey) {
  DirGraph g;
  EXPECT_EQ(declared_constraints_of_type(g, "Person"), Names{});
  SchemaDefinition schema;
  schema.node_schemas["Person"].required_fields = {"name", "email"};
  schema.node_schemas["Person"].primary_key = "pid";
  schema.node_schemas["Doc"].required_fields = {"key"};
  schema.node_schemas["Doc"].primary_key = "key";
  g.schema_definition = schema;
  // Required fields keep their declared order and the key follows; for Doc the key is already
  // required, so it is not listed twice.
  EXPECT_EQ(declared_constraints_of_type(g, "Person"), (Names{"name", "email", "pid"}));
  EXPECT_EQ(declared_constraints_of_type(g, "Doc"), Names{"key"});
  // The hex escape ends before p because p is not a hex digit.
  EXPECT_EQ(table_property_key("T", "p"), std::string("T\x1fp"));
}

TEST(CachedConnectivityTest, ZeroCountRowsAreCheckedAgainstTheEdgeCounts) {
  DirGraph g;
  const std::uint32_t a = testing::add_node(g, "A", Value::int64(1));
  const std::uint32_t b = testing::add_node(g, "B", Value::int64(2));
  g.backend.add_edge(a, b, EdgeData(g.interner.intern("R")));
  // The edge went straight into the backend, so the test drops the edge type caches itself.
  g.invalidate_edge_type_caches();
  EXPECT_FALSE(cached_type_connectivity(g));

  g.set_type_connectivity(std::vector<TypeConnectivity>{{"A", "R", "B", 1}});
  ASSERT_TRUE(cached_type_connectivity(g));
  // A zero row is trusted while the sums still agree with the edge counts...
  g.set_type_connectivity(std::vector<TypeConnectivity>{{"A", "R", "B", 1}, {"B", "R", "A", 0}});
  EXPECT_TRUE(cached_type_connectivity(g));
  // ...and refused once they do not.
  g.set_type_connectivity(std::vector<TypeConnectivity>{{"A", "R", "B", 0}});
  // The rows now sum to 0 while one R edge exists.
  EXPECT_FALSE(cached_type_connectivity(g));
}

}  // namespace
}  // namespace tovlex
