// The optimizer pass table and its runner.
//
// A statement is rewritten in place by a fixed sequence of 40 named passes. Each pass looks for
// one clause or expression shape and replaces it with a cheaper equivalent or records a hint for
// the executor; a pass whose preconditions do not all hold leaves the statement exactly as it was.
// The names are stable, user-visible identifiers: they can be listed, switched off one by one
// (to bisect a suspected optimizer fault), and EXPLAIN names the passes that changed the plan.
// The table below is the single source of those names.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/planning_graph_view.h"
#include "engine/languages/cypher/planner/planning_limits.h"
#include "engine/languages/cypher/planner/planning_services.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/param/json_params.h"

namespace tovlex::cypher {

// What every pass may read. Passes never change any of it.
struct PassContext {
  const PlanningGraphView& graph;
  const ParamMap& params;
  // Pass names to skip, compared exactly.
  const NameSet& disabled;
  // Variables bound outside the statement and visible at its start (a CALL { } body's imports).
  const NameSet& outer_bound;
  // Variables that stay visible throughout the statement, also after a WITH (the imports of
  // CALL (a, b) { } and CALL (*) { } bodies).
  const NameSet& imported;
  // The statement's deadline and cancel flag, read between passes and in the passes' loops.
  const PlanningLimits& limits = no_planning_limits();
  // The statement may have changed the graph before the first clause runs (a UNION part after
  // a part that writes, a CALL { } body after a write): what the graph recorded when it was
  // planned does not speak for these clauses.
  bool written_before = false;
  // The clauses run again over what their earlier runs wrote (clauses_run_again_after_writes: a
  // writing statement that starts with LOAD CSV runs once per batch of rows).
  bool runs_again = false;
};

using OptimizerPassFn = void (*)(CypherQuery& query, const PassContext& context);

struct OptimizerPassEntry {
  std::string_view name;
  OptimizerPassFn run;
};

inline constexpr std::size_t kOptimizerPassCount = 45;

// The passes in run order.
std::span<const OptimizerPassEntry> optimizer_passes() noexcept;

// The names of the passes, in run order.
std::vector<std::string> cypher_pass_names();

// The disabled set a caller builds from its options before planning: every pass when
// `disable_optimizer` is set, plus each name of `disabled_passes`, which must match a table name
// exactly. An unknown name throws "Unknown optimizer pass: {}. See `tovlex.cypher_pass_names()`
// for valid names." Nothing to disable gives nothing.
std::optional<NameSet> disabled_pass_set(bool disable_optimizer,
                                         const std::optional<std::vector<std::string>>& disabled_passes);

// The empty name set used wherever a pass-name or variable-name set is absent.
const NameSet& empty_name_set();

// The fusion passes that a nested query body runs without in the cases "optimize_nested_queries"
// describes.
inline constexpr std::array<std::string_view, 8> kFusionPassNames = {
    "fuse_anchored_edge_count",      "fuse_count_short_circuits",
    "fuse_optional_match_aggregate", "fuse_match_return_aggregate",
    "fuse_match_with_aggregate",     "fuse_match_with_aggregate_top_k",
    "fuse_node_scan_aggregate",      "fuse_node_scan_top_k"};
const NameSet& fusion_pass_names();

// The passes that answer for a whole statement from what the graph recorded when it was
// planned (type counts, endpoint types, secondary labels): the fusions and the spatial join (it
// scans the type index alone). A write of the statement may have changed what they read, so the
// runner skips them for a query that runs after one (`written_before`: a UNION part after a
// writing part, a CALL { } body after a write or one that writes) and for one that runs again
// after its own writes (`runs_again`). The passes that look at clauses one by one
// (optimize_nested_queries, mark_skip_target_type_check) leave alone, each by itself, the
// clauses that may run after a write that changes what they would read (see WrittenBefore).
inline constexpr auto kPassesOffAfterWrite = [] {
  std::array<std::string_view, kFusionPassNames.size() + 1> out{};
  std::size_t i = 0;
  for (std::string_view name : kFusionPassNames) out[i++] = name;
  out[i++] = "fuse_spatial_join";
  return out;
}();
const NameSet& passes_off_after_write();

// The passes that count the rows of a pattern part per binding instead of producing them: a
// statement under a work budget, which is charged the rows each step produces, is planned
// without them.
inline constexpr std::array<std::string_view, 1> kRowCountingPasses = {"weigh_count_only_parts"};

// Rewrites `query` in place: clears its optimizer tags, folds constant pattern filters (always),
// then runs every pass of the table whose name is not disabled (nor, when `written_before` or when
// the clauses run again after their own writes, one of kPassesOffAfterWrite). For an EXPLAIN statement, each
// pass that changed the clause list is recorded in `optimizer_tags`, in run order.
// The limits are checked before each pass and by the passes as they go.
void run_optimizer_passes(CypherQuery& query, const PlanningGraphView& graph,
                          const ParamMap& params, const NameSet& disabled,
                          const NameSet& outer_bound, const NameSet& imported,
                          const PlanningLimits& limits = no_planning_limits(),
                          bool written_before = false);

// run_optimizer_passes with nothing disabled and empty variable sets.
void run_all_optimizer_passes(CypherQuery& query, const PlanningGraphView& graph,
                              const ParamMap& params);

// The runner over another table (tests run it over passes of their own).
void run_optimizer_pass_table(std::span<const OptimizerPassEntry> table, CypherQuery& query,
                              const PlanningGraphView& graph, const ParamMap& params,
                              const NameSet& disabled, const NameSet& outer_bound,
                              const NameSet& imported,
                              const PlanningLimits& limits = no_planning_limits(),
                              bool written_before = false);

// The texts to embed before the statement runs (text_score and the embedding query
// procedures), with their stores; or the first clause's problem, the later clauses unchecked.
// Rewrites the clauses to read the generated parameters, so it runs on the planner's own copy.
struct EmbeddingCollection {
  EmbeddingTexts texts;
  std::optional<std::string> error;
};
EmbeddingCollection collect_query_embedding_texts(std::vector<Clause>& clauses,
                                                  const ParamMap& params);

}  // namespace tovlex::cypher
