// Whether a WHERE that may fail can fail on any match of a pattern, told from one node.
#pragma once

#include <vector>

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

class CypherExecutor;

// A conjunct of a WHERE that reads one node variable of the pattern `elements` and nothing
// else (and calls nothing whose result changes between calls) fails on a match exactly where it
// fails with that node alone bound. True where every conjunct of `where` that may fail is such
// a conjunct and is judged, without failing, on every node the pattern lets its variable bind:
// no match can make the WHERE fail then, so the matches may be judged in any order, or some
// left unjudged, with no error lost. False for any other WHERE, where some node makes a
// conjunct fail, or where the scan of the nodes stops (the road taken then meets the same stop).
bool where_on_one_node_never_fails(const CypherExecutor& exec, const std::vector<PatternElement>& elements,
                                   const Predicate& where);

}  // namespace tovlex::cypher
