// Joining the matcher's output with binding rows.
//
// A pattern matched for an existing row (a MATCH join, OPTIONAL MATCH, EXISTS, COUNT) must agree
// with what the row already binds under the same names, is seeded with the row's node variables,
// keeps relationships unique across the comma-separated patterns of one clause, and is finally
// written into a copy of the row. Named paths are assembled afterwards from the pieces a match
// leaves in the row.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/match_clause/pattern_matcher.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/util/function_ref.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

class CypherExecutor;

// ---- agreement and binding ----------------------------------------------------------------------

// Whether every binding of a match is consistent with what `row` binds under the same name.
bool row_agrees_with_pattern(const ResultRow& row,
                             const std::vector<std::pair<std::string, MatchBinding>>& bindings);

// Writes a match of the pattern `elements` into `row`: its fixed-length part first (under
// fixed_path_name) when the match recorded fixed steps and `with_fixed_path`, then every binding
// in order (names the row already binds are replaced in place). Without `with_anonymous_paths`
// the paths of anonymous variable-length relationships are left out: like the fixed part, they
// serve named paths and the relationship uniqueness across a clause's patterns only, and a
// caller that needs neither spares each row their steps.
void bind_match_into_row(const CypherExecutor& exec, ResultRow& row, const PatternMatch& match,
                         const std::vector<PatternElement>& elements, bool with_fixed_path = true,
                         bool with_anonymous_paths = true);

// Whether (a)-[r]-(b) is simple enough, for `row`, to be answered by walking one bound node's
// relationships.
bool single_hop_fast_path_applies(const std::vector<PatternElement>& elements, const ResultRow& row);

// ---- seeding ------------------------------------------------------------------------------------

// The row's node bindings as (name, node) pairs.
NodeBindingList row_node_bindings(const ResultRow& row);

// None when the row's own node bindings suffice; else a copy of them extended by the pattern's
// node variables the row carries as projected nodes, and by the end nodes of fixed-length
// relationship variables the row already binds (their stored ends read from `graph` when given).
std::optional<NodeBindingList> prebind_pattern_variables(const std::vector<PatternElement>& elements,
                                                         const ResultRow& row,
                                                         const DirGraph* graph);

// The bindings followed by every anchor whose name is not bound yet (first one wins); none when
// no anchor had to be added. With anchors and no bindings the answer is always a list.
std::optional<NodeBindingList> add_node_anchors(
    const std::vector<std::pair<std::string, std::uint32_t>>& anchors, const NodeBindingList& bindings);

// Appends to `slots`, each once, the relationship slots of the match's fixed steps, then of its
// relationship bindings and of its path bindings' steps.
void match_relationship_slots(const PatternMatch& match, std::vector<std::uint32_t>& slots);

// ---- rows of matches ---------------------------------------------------------------------------

// A copy of `base` with `match` bound into it (room for the new bindings made up front).
ResultRow extended_row(const CypherExecutor& exec, const ResultRow& base, const PatternMatch& match,
                       const std::vector<PatternElement>& elements, bool with_fixed_path);

// Room in a new row for exactly the nodes, relationships and paths of `match`: a row of nodes alone
// allocates no relationship list.
// Without `with_anonymous_paths`, none for the paths bind_match_into_row then leaves out.
void reserve_for_match(ResultRow& row, const PatternMatch& match, bool with_anonymous_paths = true);
// `row` emptied and made the row of `match` alone, as a new row with reserve_for_match and
// bind_match_into_row would be, in the lists the row already holds: a loop that keeps only the
// rows that pass a filter reuses one row for the matches it drops instead of allocating each.
void rebind_row_to_match(const CypherExecutor& exec, ResultRow& row, const PatternMatch& match,
                         const std::vector<PatternElement>& elements, bool with_fixed_path,
                         bool with_anonymous_paths = true);

// `scratch` made equal to `base` without giving back the room it has: a join binding its
// matches into one row in turn allocates nothing per match once the row has grown.
void reset_scratch_row(ResultRow& scratch, const ResultRow& base);

// The relationships a fresh row already uses: its relationship bindings, then its path steps.
std::vector<std::uint32_t> row_used_relationships(const ResultRow& row);

// ---- row-dependent pattern properties -----------------------------------------------------------

// Whether some element carries a condition that reads the row (EqualsVar, EqualsNodeProp,
// EqualsExpr).
bool has_row_dependent_properties(const std::vector<PatternElement>& elements);
// The same for one node pattern.
bool has_row_dependent_properties(const NodePattern& node);
// Whether the maps of patterns[i] read a name that an earlier one of `patterns` binds and `row`
// does not: their values then differ between the rows the earlier patterns make.
bool maps_read_earlier_patterns(const std::vector<Pattern>& patterns, std::size_t i, const ResultRow& row);

// A copy of the elements in which each row-dependent condition is replaced by an equality with its
// value for `row`. Evaluation errors propagate.
std::vector<PatternElement> substitute_row_pattern_properties(const CypherExecutor& exec,
                                                              const std::vector<PatternElement>& elements,
                                                              const ResultRow& row);

// ---- joins --------------------------------------------------------------------------------------

// The matcher of one join run: the executor's limits, the given outer bindings, and the ceiling
// labelled `ceiling_label` when no max_work_units is set.
struct JoinMatcherSettings {
  std::optional<std::uint64_t> limit;
  const NodeBindingList* outer_nodes = nullptr;
  const absl::flat_hash_set<std::uint32_t>* excluded = nullptr;
  std::optional<std::string> dedup_var;
  std::string_view ceiling_label = "MATCH join";
};
MatchResult run_join_matcher(const CypherExecutor& exec, const JoinMatcherSettings& spec,
                             const std::vector<PatternElement>& elements);

// The matches that agree with `row` and (with `track`) use no relationship of `used`, each with
// the used list of the row it will produce (empty without `track`).
std::vector<std::pair<const PatternMatch*, std::vector<std::uint32_t>>> filter_agreeing_matches(
    const std::vector<PatternMatch>& matches, const ResultRow& row,
    const std::vector<std::uint32_t>& used, bool track);
// The same matches handed to `fn` in order as they are found, with nothing collected; `fn`
// returns false to stop. Without `lists_needed` every match comes with an empty list (a match
// that clashes with `used` is still left out).
void for_each_agreeing_match(
    const std::vector<PatternMatch>& matches, const ResultRow& row,
    const std::vector<std::uint32_t>& used, bool track,
    FunctionRef<bool(const PatternMatch&, std::vector<std::uint32_t>)> fn,
    bool lists_needed = true);

// At least two of the patterns have two or more elements.
bool several_relationship_patterns(const std::vector<Pattern>& patterns);

// Whether `pred` may refer to the variable `name`.
bool predicate_mentions_variable(const Predicate& pred, std::string_view name);

// ---- named paths --------------------------------------------------------------------------------

// The first path binding of `row` that belongs to the variable-length relationship `edge` at
// position `position` of its pattern.
const PathBinding* find_var_length_path_binding(const EdgePattern& edge, std::size_t position,
                                                const ResultRow& row);

// Binds every named (non-shortest) path of `clause` that can be assembled from `row`'s bindings.
// Never fails: a path that cannot be assembled is left unbound.
void bind_path_assignments(const CypherExecutor& exec, const MatchClause& clause, ResultRow& row);

// Binds to null every path variable the row binds neither as a path nor as a projected value.
void bind_null_path_assignments(const std::vector<PathAssignment>& assignments, ResultRow& row);

// ---- budgets ------------------------------------------------------------------------------------

// The effective match limit: max_work_units + 1 (capped by `hint`), else `hint`.
std::optional<std::uint64_t> effective_match_limit(const CypherExecutor& exec,
                                                   std::optional<std::uint64_t> hint);

// The budget check of a CALL procedure that produced `count` rows: the "work units" budget text
// under "CALL {name}" above max_work_units, the row ceiling text without it; none when it passes.
std::optional<std::string> check_procedure_budget(const CypherExecutor& exec, std::string_view name,
                                                  std::uint64_t count);

// The deadline and cancel check of the clause loops: looks at the clock when `step` is a
// multiple of 4096.
void check_loop_limits(const CypherExecutor& exec, std::uint64_t step);
// Adds `matches` to `looked`, the matches a join has looked at so far, and checks the deadline
// and the cancel flag whenever the count passes a check position.
void check_matches_looked_at(const CypherExecutor& exec, std::uint64_t& looked, std::uint64_t matches);

}  // namespace tovlex::cypher
