// RETURN and WITH projection: items evaluated per row, `*` expanded, DISTINCT and HAVING.
//
// A row's projection replaces only its projected values; its node, relationship and path
// bindings stay, so a following ORDER BY can still read variables bound before the projection.
// execute_projection itself (declared with the executor) hands grouping items to aggregation and
// window calls to the window evaluation, and defers the whole projection to the reading of the
// result when the planner marked the RETURN lazy-eligible.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/expression/column_reads.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {
class CypherExecutor;
}

namespace tovlex::cypher::pipeline {

// From this many rows the items are evaluated in a parallel region.
inline constexpr std::size_t kParallelProjectionRows = 4096;

// Whether a projection of `rows` rows gains from its parallel region: rows enough, and a pool
// wider than one worker (a single worker shares the one processor with the calling thread, so
// its region only adds the handoff).
bool gains_from_parallel_projection(std::size_t rows);

// Hashes a list of values consistently with Value equality (NaN equal to NaN, Int64 1 unequal
// to Float64 1.0), for sets and maps keyed by a row's values.
struct ValueListHash {
  std::size_t operator()(const std::vector<Value>& values) const noexcept {
    FxHasher h;
    for (const Value& v : values) v.hash_fx(h);
    return static_cast<std::size_t>(h.finish());
  }
};

// One column name per item: its alias, else the text of its expression.
std::vector<std::string> projection_column_names(const std::vector<ReturnItem>& items);

// The items with every unaliased `*` replaced by one item per variable visible in `first`
// (projected values, then nodes, relationships and paths, each in the row's order). Names that
// start with "__", names another item gives its column, and names already added are skipped.
// Nothing when no item is an unaliased `*`.
std::optional<std::vector<ReturnItem>> expand_star_items(const std::vector<ReturnItem>& items,
                                                         const ResultRow& first);

// The names of the items when every item is a bare variable, else nothing (also for no items).
std::optional<std::vector<const std::string*>> bare_variable_names(const std::vector<ReturnItem>& items);

// Before a DISTINCT projection whose items are all bare variables: drops every row whose items
// all name nodes and relationships (bound as such, not as projected values) that an earlier row
// names alike. An entity's value is the same on every row that binds it, so such a row projects
// to a value list
// an earlier row already gave: the DISTINCT over the projected values (which still runs) keeps
// the same rows in the same order, having built fewer values.
void drop_rows_of_repeated_nodes(std::vector<ResultRow>& rows, const std::vector<ReturnItem>& items);

// Replaces the projected values of `row` by the items' values (folded expressions in `folded`,
// column names in `names`; a repeated name keeps one entry holding the later value), then
// appends the row's previous value of every `carry` name the items did not produce.
// With `kept`, what the row's new values hold that no other copy shares (a text built for this
// row) is charged to it. The names are made once for every row of the projection.
// With `compiled` (one entry per item, ColumnReadExpression::compile of it), the items compiled
// are evaluated through it; it serves one thread.
void project_row(const std::vector<Expression>& folded, const std::vector<BindingName>& names,
                 const std::vector<std::string>* carry, const CypherExecutor& exec,
                 ResultRow& row, KeptItems* kept = nullptr,
                 std::vector<std::optional<ColumnReadExpression>>* compiled = nullptr);

// ColumnReadExpression::compile of every item.
std::vector<std::optional<ColumnReadExpression>> compiled_reads(const std::vector<Expression>& folded);

// DISTINCT with the projection: every row's items are evaluated (a failing one fails the step)
// and only the first row of each distinct list of column values is projected, as project_row
// would, from those values; the others are dropped. The rows kept and their order are those of
// project_row over every row followed by keep_distinct_rows.
void project_distinct_rows(const std::vector<Expression>& folded,
                           const std::vector<std::string>& names,
                           const std::vector<std::string>* carry, const CypherExecutor& exec,
                           std::vector<ResultRow>& rows);

// Keeps the first row of every distinct list of values under `columns` (Null for a column a row
// lacks), in order.
void keep_distinct_rows(std::vector<ResultRow>& rows, const std::vector<std::string>& columns);

// row_number(), rank() and dense_rank() items with their OVER clauses, and the clause's other
// items, over all rows.
RowSet window_functions(CypherExecutor& exec, const ReturnClause& clause, RowSet rows);

}  // namespace tovlex::cypher::pipeline
