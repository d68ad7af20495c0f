/*
 * Runs a statement through a fixed table of rewriting passes, each working on what the ones before
 * it left. One loop skips the passes switched off by name or ruled out by a write, checks the
 * limits, runs the pass and, for EXPLAIN, notes whether the clauses changed. The first pass enters
 * the same runner again for nested statements, so these are planned before the outer statement's
 * other passes see them.
 */
#include "engine/languages/cypher/planner/optimizer_passes.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "engine/languages/cypher/planner/aggregates_apart.h"
#include "engine/languages/cypher/planner/count_only_parts.h"
#include "engine/languages/cypher/planner/first_match_keys.h"
#include "engine/languages/cypher/planner/middle_node_counts.h"
#include "engine/languages/cypher/planner/optional_match_grouping.h"
#include "engine/languages/cypher/planner/parameter_binding.h"
#include "engine/languages/cypher/planner/statement_mutates.h"
#include "engine/languages/cypher/planner/pass_functions.h"
#include "engine/languages/cypher/planner/with_row_weights.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

// The order is part of the behaviour, since each pass matches the shapes that earlier ones leave.
// One function may stand under two names: switching off push_where_into_match.1 leaves the .2 run,
// after fold_or_to_in, in place. A new entry needs kOptimizerPassCount raised with it; a count
// above the number of entries would leave a null function for the runner to call.
constexpr std::array<OptimizerPassEntry, kOptimizerPassCount> kPasses = {{
    {"optimize_nested_queries", optimize_nested_queries},
    {"lower_fixed_var_length_hops", lower_fixed_var_length_hops},
    {"rewrite_count_bound_var_to_star", rewrite_count_bound_var_to_star},
    {"hoist_with_where", hoist_with_where},
    {"push_where_into_match.1", push_where_into_match},
    {"fold_or_to_in", fold_or_to_in},
    {"push_where_into_match.2", push_where_into_match},
    {"split_negated_or", split_negated_or},
    {"anchor_element_id", anchor_element_id},
    {"extract_pushable_rel_predicates", extract_pushable_rel_predicates},
    {"count_through_middle_nodes", count_through_middle_nodes},
    {"weigh_rows_through_with", weigh_rows_through_with},
    {"fold_pass_through_with", fold_pass_through_with},
    {"fold_aliasing_with", fold_aliasing_with},
    {"group_rows_before_optional_match", group_rows_before_optional_match},
    {"hoist_terminal_return_over_with_top_k", hoist_terminal_return_over_with_top_k},
    {"narrow_unwind_source", narrow_unwind_source},
    {"desugar_multi_match_return_aggregate", desugar_multi_match_return_aggregate},
    {"fuse_spatial_join", fuse_spatial_join},
    {"reorder_match_clauses", reorder_match_clauses},
    {"reorder_cyclic_pattern_edges", reorder_cyclic_pattern_edges},
    {"optimize_pattern_start_node", optimize_pattern_start_node},
    {"reorder_match_patterns", reorder_match_patterns},
    {"push_limit_into_match", push_limit_into_match},
    {"push_limit_into_aggregate", push_limit_into_aggregate},
    {"push_distinct_into_match", push_distinct_into_match},
    {"fuse_anchored_edge_count", fuse_anchored_edge_count},
    {"fuse_count_short_circuits", fuse_count_short_circuits},
    {"fuse_match_return_aggregate", fuse_match_return_aggregate},
    {"fuse_match_with_aggregate", fuse_match_with_aggregate},
    {"fuse_match_with_aggregate_top_k", fuse_match_with_aggregate_top_k},
    {"fuse_node_scan_aggregate", fuse_node_scan_aggregate},
    {"fuse_node_scan_top_k", fuse_node_scan_top_k},
    {"weigh_count_only_parts", weigh_count_only_parts},
    {"fuse_optional_match_aggregate", fuse_optional_match_aggregate},
    {"keep_first_match_per_key", keep_first_match_per_key},
    {"fuse_vector_score_order_limit", fuse_vector_score_order_limit},
    {"fuse_text_bm25_order_limit", fuse_text_bm25_order_limit},
    {"fuse_order_by_top_k", fuse_order_by_top_k},
    {"split_aggregates_from_arithmetic", split_aggregates_from_arithmetic},
    {"reorder_predicates_by_cost", reorder_predicates_by_cost},
    {"check_where_conjuncts_early", check_where_conjuncts_early},
    {"mark_fast_var_length_paths", mark_fast_var_length_paths},
    {"mark_disjoint_fixed_trails", mark_disjoint_fixed_trails},
    {"mark_skip_target_type_check", mark_skip_target_type_check},
}};

}  // namespace

std::span<const OptimizerPassEntry> optimizer_passes() noexcept { return kPasses; }

std::vector<std::string> cypher_pass_names() {
  std::vector<std::string> names;
  names.reserve(kPasses.size());
  for (const auto& p : kPasses) names.emplace_back(p.name);
  return names;
}

std::optional<NameSet> disabled_pass_set(
    bool disable_optimizer, const std::optional<std::vector<std::string>>& disabled_passes) {
  // Without either option the result is nullopt, while an empty list alone gives an empty set.
  if (!disable_optimizer && !disabled_passes) return std::nullopt;
  NameSet out;
  if (disable_optimizer) {
    for (const auto& p : kPasses) out.emplace(p.name);
  }
  if (disabled_passes) {
    for (const auto& name : *disabled_passes) {
      // Names are checked even when disable_optimizer has already put every pass in the set, so an
      // unknown one throws either way. push_where_into_match without its .1 or .2 is unknown.
      const bool known = std::any_of(kPasses.begin(), kPasses.end(),
                                     [&](const OptimizerPassEntry& p) { return p.name == name; });
      if (!known) {
        throw EngineError::invalid_argument(fmt::format(
            "Unknown optimizer pass: {}. See `tovlex.cypher_pass_names()` for valid names.", name));
      }
      out.insert(name);
    }
  }
  return out;
}

// The set is allocated once and never freed, so the reference stays valid even while static
// objects are destroyed at exit.
const NameSet& empty_name_set() {
  static const NameSet* empty = new NameSet();
  return *empty;
}

const NameSet& fusion_pass_names() {
  static const NameSet* names = new NameSet(kFusionPassNames.begin(), kFusionPassNames.end());
  return *names;
}

const NameSet& passes_off_after_write() {
  static const NameSet* names = new NameSet(kPassesOffAfterWrite.begin(), kPassesOffAfterWrite.end());
  return *names;
}

void run_optimizer_pass_table(std::span<const OptimizerPassEntry> table, CypherQuery& query,
                              const PlanningGraphView& graph, const ParamMap& params,
                              const NameSet& disabled, const NameSet& outer_bound,
                              const NameSet& imported, const PlanningLimits& limits,
                              bool written_before) {
  query.optimizer_tags.clear();
  limits.check();
  // This step is outside the table, so no name can disable it, and it comes before the EXPLAIN
  // copy, so its changes earn no tag.
  fold_constant_pattern_properties(query.clauses, graph, params);
  // Decided once, before a pass can reshape the clauses. With `written_before` set the question is
  // not asked, as either flag alone skips the same passes below.
  const bool runs_again = !written_before && clauses_run_again_after_writes(query.clauses);
  // The context mostly holds references to the arguments, so a pass must not keep it beyond its
  // call.
  const PassContext context{graph,   params,         disabled,  outer_bound,
                            imported, limits, written_before, runs_again};
  // Only EXPLAIN tells which passes changed the plan. It keeps one copy of the clauses as they
  // were before the pass, taken again only after a pass that changed them, and compares the tree
  // (every field but the relationships' serial numbers, as the debug text shows it): a pass that
  // changes nothing then costs one walk of the tree on top, not two renderings of it.
  std::optional<std::vector<Clause>> before;
  if (query.explain) before = query.clauses;
  for (const OptimizerPassEntry& pass : table) {
    if (!disabled.empty() && disabled.contains(pass.name)) continue;
    // In a UNION part after a writing part, for example, fuse_node_scan_top_k is skipped while
    // push_limit_into_match still runs.
    if ((written_before || runs_again) && passes_off_after_write().contains(pass.name)) continue;
    limits.check();
    pass.run(query, context);
    // The comparison is with the clauses after the last change, not those at the start, so a
    // change is credited to the pass that made it: if the third pass alters the tree and the
    // fourth does not, only the third is tagged.
    if (!before || query.clauses == *before) continue;
    query.optimizer_tags.emplace_back(pass.name);
    *before = query.clauses;
  }
}

void run_optimizer_passes(CypherQuery& query, const PlanningGraphView& graph,
                          const ParamMap& params, const NameSet& disabled,
                          const NameSet& outer_bound, const NameSet& imported,
                          const PlanningLimits& limits, bool written_before) {
  run_optimizer_pass_table(kPasses, query, graph, params, disabled, outer_bound, imported, limits,
                           written_before);
}

void run_all_optimizer_passes(CypherQuery& query, const PlanningGraphView& graph,
                              const ParamMap& params) {
  // One empty set serves for the disabled, outer and imported names. The defaults add no planning
  // limits and take the graph as unwritten.
  const NameSet& none = empty_name_set();
  run_optimizer_passes(query, graph, params, none, none, none);
}

EmbeddingCollection collect_query_embedding_texts(std::vector<Clause>& clauses,
                                                  const ParamMap& params) {
  EmbeddingCollection out;
  auto services = planning_services();
  for (auto& c : clauses) {
    // A returned value is the problem found and ends the loop. Texts gathered up to then stay in
    // the result beside it, so `error` has to be looked at before `texts` is used.
    if (auto err = services->embedding_query_call_check(out.texts, c, params)) {
      out.error = std::move(err);
      return out;
    }
  }
  return out;
}

}  // namespace tovlex::cypher
