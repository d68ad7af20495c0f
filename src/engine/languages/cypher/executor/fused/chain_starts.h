// The start nodes of a chain walked without rows: what the node scan matches for the chain's
// first node pattern (its labels and property map), in the scan's order.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/languages/cypher/executor/match_clause/pattern_matcher.h"

namespace tovlex::cypher {

// Failures of the scan are thrown as Cypher execution errors.
std::vector<std::uint32_t> chain_start_candidates(const PatternMatcher& matcher,
                                                  const NodePattern& first);

}  // namespace tovlex::cypher
