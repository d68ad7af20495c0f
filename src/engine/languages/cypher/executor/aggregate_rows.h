// Two row operations that go with aggregation: the aggregate text keys of a projection's rows,
// and carrying a name's bindings from one row to another.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher::executor {

// For every item that aggregates and whose column name (alias, else expression text) differs
// from its aggregate_value_key: each row that holds a projected value under the column name but
// none under the key gets a copy under the key, appended. An aliased aggregate thus stays
// reachable from HAVING, ORDER BY and later expressions that name it by its expression. Nothing
// is removed.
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

// Appends a copy of `source`'s projected value of each of `names` to `target`, unless `target`
// already holds a projected value of that name. Bindings are not touched.
void copy_named_values(const std::vector<std::string>& names, const ResultRow& source,
                       ResultRow& target);

}  // namespace tovlex::cypher::executor
