// The operations behind the rows of the optimizer pass table. Rows 5 and 7 share one operation
// (push_where_into_match), run before and after OR-ed equalities are folded into IN lists.
#pragma once

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

// The rewrites declared here share one shape: each takes the parsed query by mutable reference and
// a read-only context, and returns nothing. A pass therefore tells the next one what it did only
// through the query it leaves behind, and the order of the table rows decides what each pass gets
// to see. A caller can switch passes off by name, as the plan cache does when a work budget is
// set, so a pass must leave a query that is correct on its own and not count on a later pass to
// finish its work.
struct PassContext;

void optimize_nested_queries(CypherQuery& q, const PassContext& ctx);
void lower_fixed_var_length_hops(CypherQuery& q, const PassContext& ctx);
void rewrite_count_bound_var_to_star(CypherQuery& q, const PassContext& ctx);
void hoist_with_where(CypherQuery& q, const PassContext& ctx);
// The second run gets the query as the first run and the passes between left it, so the operation
// has to accept a query whose conditions it has already moved once.
void push_where_into_match(CypherQuery& q, const PassContext& ctx);
void fold_or_to_in(CypherQuery& q, const PassContext& ctx);
void split_negated_or(CypherQuery& q, const PassContext& ctx);
void anchor_element_id(CypherQuery& q, const PassContext& ctx);
void extract_pushable_rel_predicates(CypherQuery& q, const PassContext& ctx);
void fold_pass_through_with(CypherQuery& q, const PassContext& ctx);
void fold_aliasing_with(CypherQuery& q, const PassContext& ctx);
void hoist_terminal_return_over_with_top_k(CypherQuery& q, const PassContext& ctx);
void narrow_unwind_source(CypherQuery& q, const PassContext& ctx);
void desugar_multi_match_return_aggregate(CypherQuery& q, const PassContext& ctx);
void fuse_spatial_join(CypherQuery& q, const PassContext& ctx);
void reorder_match_clauses(CypherQuery& q, const PassContext& ctx);
void reorder_cyclic_pattern_edges(CypherQuery& q, const PassContext& ctx);
void optimize_pattern_start_node(CypherQuery& q, const PassContext& ctx);
void reorder_match_patterns(CypherQuery& q, const PassContext& ctx);
void push_limit_into_match(CypherQuery& q, const PassContext& ctx);
void push_limit_into_aggregate(CypherQuery& q, const PassContext& ctx);
void push_distinct_into_match(CypherQuery& q, const PassContext& ctx);
void fuse_anchored_edge_count(CypherQuery& q, const PassContext& ctx);
void fuse_count_short_circuits(CypherQuery& q, const PassContext& ctx);
void fuse_optional_match_aggregate(CypherQuery& q, const PassContext& ctx);
// The query goes through this call untouched, and likewise through fuse_match_with_aggregate and
// its top_k form, so later rows see the clauses just as earlier ones left them.
void fuse_match_return_aggregate(CypherQuery& q, const PassContext& ctx);
void fuse_match_with_aggregate(CypherQuery& q, const PassContext& ctx);
void fuse_match_with_aggregate_top_k(CypherQuery& q, const PassContext& ctx);
void fuse_node_scan_aggregate(CypherQuery& q, const PassContext& ctx);
void fuse_node_scan_top_k(CypherQuery& q, const PassContext& ctx);
void fuse_vector_score_order_limit(CypherQuery& q, const PassContext& ctx);
void fuse_text_bm25_order_limit(CypherQuery& q, const PassContext& ctx);
void fuse_order_by_top_k(CypherQuery& q, const PassContext& ctx);
void reorder_predicates_by_cost(CypherQuery& q, const PassContext& ctx);
void check_where_conjuncts_early(CypherQuery& q, const PassContext& ctx);
void mark_fast_var_length_paths(CypherQuery& q, const PassContext& ctx);
void mark_disjoint_fixed_trails(CypherQuery& q, const PassContext& ctx);
void mark_skip_target_type_check(CypherQuery& q, const PassContext& ctx);

}  // namespace tovlex::cypher
