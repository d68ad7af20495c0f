// Passes whose rewrites are not built yet. Each leaves the statement unchanged, which is always
// a correct plan; a pass moves out of this file into its own once it rewrites anything.
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/pass_functions.h"

namespace tovlex::cypher {

#define TOVLEX_PENDING_PASS(name) \
  void name(CypherQuery&, const PassContext&) {}

TOVLEX_PENDING_PASS(optimize_nested_queries)
TOVLEX_PENDING_PASS(rewrite_count_bound_var_to_star)
TOVLEX_PENDING_PASS(hoist_with_where)
TOVLEX_PENDING_PASS(fold_pass_through_with)
TOVLEX_PENDING_PASS(fold_aliasing_with)
TOVLEX_PENDING_PASS(hoist_terminal_return_over_with_top_k)
TOVLEX_PENDING_PASS(desugar_multi_match_return_aggregate)
TOVLEX_PENDING_PASS(fuse_spatial_join)
TOVLEX_PENDING_PASS(reorder_match_clauses)
TOVLEX_PENDING_PASS(reorder_cyclic_pattern_edges)
TOVLEX_PENDING_PASS(optimize_pattern_start_node)
TOVLEX_PENDING_PASS(reorder_match_patterns)
TOVLEX_PENDING_PASS(push_limit_into_match)
TOVLEX_PENDING_PASS(push_limit_into_aggregate)
TOVLEX_PENDING_PASS(push_distinct_into_match)
TOVLEX_PENDING_PASS(fuse_optional_match_aggregate)
TOVLEX_PENDING_PASS(fuse_match_return_aggregate)
TOVLEX_PENDING_PASS(fuse_match_with_aggregate)
TOVLEX_PENDING_PASS(fuse_match_with_aggregate_top_k)
TOVLEX_PENDING_PASS(fuse_node_scan_aggregate)
TOVLEX_PENDING_PASS(fuse_node_scan_top_k)
TOVLEX_PENDING_PASS(fuse_vector_score_order_limit)
TOVLEX_PENDING_PASS(mark_fast_var_length_paths)
TOVLEX_PENDING_PASS(mark_disjoint_fixed_trails)
TOVLEX_PENDING_PASS(mark_skip_target_type_check)

#undef TOVLEX_PENDING_PASS

}  // namespace tovlex::cypher
