/*
 * Checks which writes a set of allowed node types lets through. Node writes are judged by their
 * own type, relationship writes by the types of their two endpoints, and an edge binding first has
 * its relationship type looked up in the graph. A check that passes returns quietly, so the bare
 * calls are assertions too.
 */
#include "engine/languages/cypher/executor/write/write_scope.h"

#include <gtest/gtest.h>

#include "engine/languages/cypher/executor/cypher_fixture.h"
#include "test_support/engine_error.h"

namespace tovlex::cypher {
namespace {

using test_support::engine_error;

// The result holds a set even when no names are given, which differs from a default WriteScope
// that holds none.
WriteScope scope_of(std::initializer_list<const char*> names) {
  absl::flat_hash_set<std::string> s;
  for (const char* n : names) s.insert(n);
  return s;
}

// The set has no fixed iteration order, so the names are sorted to keep the message stable: Task
// and Plan are listed as Plan, Task.
TEST(WriteScopeTest, NodeTypesOutsideTheScopeAreRefusedWithASortedListing) {
  const WriteScope scope = scope_of({"Task", "Plan"});
  write_scope_check(&scope, "Plan");
  EXPECT_EQ(engine_error([&] { write_scope_check(&scope, "Note"); }).message(),
            "write scope violation: node type 'Note' is not in the allowed write set (Plan, Task)");
  // An empty scope refuses every type, whereas an absent one permits them all.
  const WriteScope empty = scope_of({});
  EXPECT_EQ(engine_error([&] { write_scope_check(&empty, "Plan"); }).message(),
            "write scope violation: node type 'Plan' is not in the allowed write set ()");
  // No scope (absent or never installed) restricts nothing.
  const WriteScope none;
  write_scope_check(&none, "Anything");
  write_scope_check(nullptr, "Anything");
}

// With only Company allowed, alice to acme passes through its target and acme to bob through its
// source. Two Person endpoints leave nothing in scope.
TEST(WriteScopeTest, ARelationshipNeedsOneEndpointInScope) {
  testing::SocialGraph s;
  const WriteScope scope = scope_of({"Company"});
  check_relationship_write_scope(s.graph, &scope, "WORKS_AT", s.alice, s.acme);
  check_relationship_write_scope(s.graph, &scope, "OWNS", s.acme, s.bob);
  EXPECT_EQ(engine_error([&] {
              check_relationship_write_scope(s.graph, &scope, "KNOWS", s.alice, s.bob);
            }).message(),
            "write scope violation: relationship 'KNOWS' connects 'Person' to 'Person' and neither "
            "endpoint type is in the allowed write set (Company)");
  // The stored type of an edge binding names the relationship.
  EXPECT_EQ(engine_error([&] {
              check_edge_write_scope(s.graph, &scope, EdgeBinding{std::nullopt, s.alice, s.bob, 0});
            }).message(),
            "write scope violation: relationship 'KNOWS' connects 'Person' to 'Person' and neither "
            "endpoint type is in the allowed write set (Company)");
}

TEST(WriteScopeTest, WithoutAScopeNoNodeIsLookedUp) {
  testing::SocialGraph s;
  // A vacant node index would read as an empty type; without a scope it is never read.
  check_relationship_write_scope(s.graph, nullptr, "R", 999, 998);
  check_edge_write_scope(s.graph, nullptr, EdgeBinding{std::nullopt, 999, 998, 999});
  EXPECT_EQ(node_type_name(s.graph, 999), "");
  EXPECT_EQ(node_type_name(s.graph, s.acme), "Company");
}

}  // namespace
}  // namespace tovlex::cypher
