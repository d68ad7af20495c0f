/*
 * Checks that the social graph holds its six nodes.
 */
#include <gtest/gtest.h>
#include "engine/languages/cypher/executor/cypher_fixture.h"
TEST(CypherFixture, Builds) {
  tovlex::testing::SocialGraph s;
  EXPECT_EQ(s.graph.node_total(), 6u);
}
