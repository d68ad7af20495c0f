// Constant folding of expressions and conditions before a clause evaluates them per row.
//
// Every sub-expression whose value cannot depend on the row (literals, parameters, arithmetic
// and deterministic function calls over those) is evaluated once against an empty row and
// replaced by a literal; IN lists that became constant turn into prepared membership sets.
// Folding is an optimisation only: the folded tree answers exactly like the original for every
// row. A constant part that fails to evaluate (a missing parameter, an overflow) stays in the
// tree unchanged, so the failure is raised per row, and a query over no rows still succeeds.
//
// fold_constant_expression and fold_constant_predicate (declared with the executor) are the
// entries; the pieces below serve callers that fold parts of other structures.
#pragma once

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/cypher_executor.h"

namespace tovlex::cypher {

// Whether `e` gives the same value for every row: literals and parameters; arithmetic,
// concatenation and negation over such operands; list literals of such items; calls of
// functions that are neither aggregates nor random (rand, random, randomUUID) with such
// arguments. Every other kind counts as row-dependent.
bool is_row_independent(const Expression& e);

// fold_constant_expression for an optional bound kept in a box (slice bounds).
Box<Expression> fold_boxed_expression(const CypherExecutor& exec, const Box<Expression>& e);

}  // namespace tovlex::cypher
