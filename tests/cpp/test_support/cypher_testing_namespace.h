// Opens tovlex::cypher::testing, the namespace of the Cypher test helpers, so that it also
// reaches tovlex::testing, the engine-wide ones. Inside tovlex::cypher an unqualified
// `testing::` finds the inner namespace first once it exists; a test that means
// tovlex::testing::SocialGraph, say, then still finds it when a unity batch has put a Cypher
// helper header ahead of it: a qualified lookup falls through the using-directive for the names
// the inner namespace lacks.
#pragma once

namespace tovlex::testing {}

namespace tovlex::cypher::testing {
using namespace ::tovlex::testing;
}  // namespace tovlex::cypher::testing
