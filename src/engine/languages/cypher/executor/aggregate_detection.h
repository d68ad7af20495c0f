// Whether a projection item aggregates, and two row operations that go with aggregation.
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
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher::executor {

// True when the expression holds a call of an aggregate function where it contributes to the
// value (see above). Stops at the first one found.
bool expression_contains_aggregate(const Expression& e);

// For every item that aggregates and has an alias different from its expression text: each row
// that holds a projected value under the alias but none under the text gets a copy under the
// text, appended. An aliased aggregate thus stays reachable under the text that HAVING, ORDER BY
// and later expressions use for it. Nothing is removed.
void add_aggregate_text_keys(std::vector<ResultRow>& rows, const std::vector<ReturnItem>& items);

// Carries the node, relationship and path bindings of `name` (each kind independently) from
// `source` into `target`, replacing a binding of the same name and kind or appending one.
// Projected values are not carried. A name the source does not bind changes nothing.
void copy_named_binding(std::string_view name, const ResultRow& source, ResultRow& target);

// copy_named_binding for every name of `names`, in the container's own order.
template <class Names>
void copy_named_bindings(const Names& names, const ResultRow& source, ResultRow& target) {
  for (const auto& name : names) copy_named_binding(name, source, target);
}

}  // namespace tovlex::cypher::executor
