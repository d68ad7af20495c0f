// Whether evaluating a condition can raise an error.
//
// The rewrites that move a condition into a pattern, fold an OR or put a cheaper operand first
// change which rows the remaining conditions are evaluated on, and in which order. Evaluation
// stops at the first operand that decides an AND or OR, so a condition that can fail (an integer
// division by zero, an invalid regular expression, a function refusing its argument) would fail
// on other rows, or not at all, and a statement that fails as written would succeed once
// optimized. The rewrites therefore only move conditions past others that cannot fail. The test
// is conservative: anything it does not know is taken to fail.
#pragma once

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

bool expression_may_fail(const Expression& e);
bool predicate_may_fail(const Predicate& p);
// An aggregate that cannot fail: count(*), or a count, collect, min or max of a value whose
// evaluation cannot. A rewrite that drops an aggregate nothing reads may drop only these.
bool aggregate_cannot_fail(const Expression& e);

}  // namespace tovlex::cypher
