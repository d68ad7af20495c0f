// Whether a projection item aggregates, and the key its value is kept under.
//
// An item that contains an aggregate call turns its whole RETURN or WITH into a grouping
// projection; the fusion passes, the streaming hand-off and the LOAD CSV streaming test ask the
// same question, so they all ask it here. The walk looks only where an aggregate can produce
// the item's value: the branches of a CASE but not its operand or conditions, the list and
// mapping of a comprehension but not its filter, and nothing inside quantifiers, reduce(),
// window functions and COUNT { } (those evaluate per element or per row, never per group).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher::executor {

// True when the expression holds a call of an aggregate function where it contributes to the
// value (see above). Stops at the first one found.
bool expression_contains_aggregate(const Expression& e);

// The name under which the value of an aggregating expression is kept among a row's projected
// values, and under which the evaluator finds it again (HAVING, ORDER BY, a WITH's WHERE).
//
// The expression text is not always enough: every CASE shows as "CASE", a string 'x' shows as x,
// parentheses and filters are dropped, so two different aggregates can share one text and would
// read each other's value. The text is the key only when it cannot stand for another expression:
// a call whose arguments are variables, property reads, numbers, * or calls of the same kind
// (count(*), sum(n.x), count(DISTINCT toLower(n.name))). That text is also the column name of
// the unaliased item, so such rows need no second entry. Every other expression is keyed by a
// hidden name built from its whole tree, which two different trees never share; it starts with
// "__" so that `*` never lists it.
std::string aggregate_value_key(const Expression& e);

// True for a key of aggregate_value_key that is a hidden name rather than the expression text.
bool is_hidden_aggregate_key(std::string_view key) noexcept;

}  // namespace tovlex::cypher::executor
