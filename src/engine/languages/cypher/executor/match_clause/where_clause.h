// WHERE (and FILTER): keeps the rows for which a condition is true.
//
// Before any row is evaluated, equality and IN-list conditions on node properties that an
// equality index answers drop the rows the index rules out. They never decide a row alone: every
// row they keep is still judged by the whole condition, so an index changes the cost of a WHERE,
// never its answer. The condition is then constant-folded and evaluated on each remaining row in
// order; false and null drop the row, and the first evaluation error fails the clause.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/executor/cypher_executor.h"

namespace tovlex::cypher {

// variable.property = value, taken from the top-level AND chain of a condition.
struct EqualityCondition {
  std::string variable;
  std::string property;
  Value value;
  bool operator==(const EqualityCondition&) const = default;
};

// variable.property IN [values], from the same chain.
struct InListCondition {
  std::string variable;
  std::string property;
  std::vector<Value> values;
  bool operator==(const InListCondition&) const = default;
};

using NodeSet = absl::flat_hash_set<std::uint32_t>;

// Appends the equality conditions of the AND chain (either operand order; only property
// accesses compared with literals).
void collect_equality_conditions(const Predicate& pred, std::vector<EqualityCondition>& out);
// Appends the IN-list conditions of the AND chain (literal lists only).
void collect_in_list_conditions(const Predicate& pred, std::vector<InListCondition>& out);

// The type name of the node that the first row binding `variable` to an existing node binds it
// to; none when no row does.
std::optional<std::string> bound_node_type(const DirGraph& graph, const std::string& variable,
                                           const std::vector<ResultRow>& rows);

// Drops, in place and in order, the rows that cannot satisfy an indexed condition: rows that do
// not bind `variable` as a node, and rows whose node has type `type_name` but is not in `nodes`.
// Rows whose node is gone or has another type are kept for the full evaluation.
void retain_rows_in_node_set(const DirGraph& graph, std::vector<ResultRow>& rows,
                             const std::string& variable, const std::string& type_name,
                             const NodeSet& nodes);

// Both index prefilters over `rows`, in condition order (equality first, then IN lists).
void apply_index_prefilters(const DirGraph& graph, const Predicate& pred,
                            std::vector<ResultRow>& rows);

// How the WHERE steps fold and judge a condition; execute_where uses the executor's constant
// folding and predicate evaluation.
struct WhereSteps {
  // The folded copy of a condition; none when it folds to true entirely.
  std::function<std::optional<Predicate>(const Predicate&)> fold;
  std::function<Truth(const Predicate&, const ResultRow&)> judge;
  // Where set, a judge of its own for each thread: many rows of a condition that cannot fail
  // are then judged at once, each thread on rows of its own, keeping the order of those kept.
  std::function<std::function<Truth(const Predicate&, const ResultRow&)>()> judge_for_thread;
};

// The WHERE a MATCH is handed to judge on its rows, or null when the pattern's own conditions
// already decide it: every condition of a WHERE that cannot fail stands in the pattern as an
// equal matcher, so a row the matcher makes would be judged true again.
const Predicate* where_left_to_judge(const CypherExecutor& exec, const MatchClause& clause,
                                     const Predicate* where);

// Whether filter_where judges `where` on each row in turn and nothing else: no index prefilter
// and no spatial or distance road drops a row unjudged, so judging the rows one at a time as
// they are made, in the same order, keeps and fails the same rows.
bool judged_row_by_row(const Predicate& where);

// The whole WHERE with the given folding and judging: prefilters, folding, one deadline and
// cancel test (even for no rows), then each row judged.
RowSet filter_where(const CypherExecutor& exec, const Predicate& pred, RowSet rows,
                    const WhereSteps& steps);

}  // namespace tovlex::cypher
