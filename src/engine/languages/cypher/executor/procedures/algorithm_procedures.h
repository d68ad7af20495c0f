// CALL of the graph-algorithm procedures: the preparation all 24 names share, and their arms.
//
// The preparation checks and completes the parameter map (synonyms, unknown keys with a
// suggestion, unknown relationship and node types as warnings or, where an empty answer would be
// a wrong answer, refusals), builds the node scope of the centrality and community procedures
// from `node_type` and `where`, and refuses an unscoped whole-graph run over more than
// 2,000,000 nodes while the query has a deadline. Then the procedure's arm calls the algorithm
// and turns its result into rows. Nothing here writes to the graph.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/algorithms/algorithm_frame.h"
#include "engine/algorithms/community_result.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/procedures/call_clause.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

// Whole-graph runs above this many nodes need a scope or a query without deadline.
inline constexpr std::uint64_t kAlgorithmNodeGuard = 2'000'000;

// The keys a procedure accepts (its own keys, then the five common ones), or none for a name that
// is not one of the graph-algorithm procedures.
std::optional<std::vector<std::string_view>> algorithm_config_keys(std::string_view lowered);

// Checks and completes `params` for the procedure and records the query's warnings; throws the
// refusal otherwise. Does nothing for other names.
void resolve_procedure_scope(CypherExecutor& exec, std::string_view lowered,
                             ProcedureParams& params);

// The condition of a `where` or `done` text over `n`. The text is parsed as the condition of
// "MATCH (n) WHERE ... RETURN n" and the statement must be exactly that: text that closes the
// condition early and goes on with clauses of its own is refused, never run.
Predicate parse_where_predicate(std::string_view text);

// One run of a graph-algorithm procedure (`written` is the name as the query spells it).
std::vector<ResultRow> execute_graph_algorithm(CypherExecutor& exec, std::string_view lowered,
                                               std::string_view written,
                                               const std::vector<YieldItem>& yield_items,
                                               ProcedureParams& params);

// One row per (node, score), in the given order, with `node` and `score` as the yield items ask.
std::vector<ResultRow> centrality_rows(const CypherExecutor& exec,
                                       const std::vector<graph_algorithms::ScoredNode>& scores,
                                       const std::vector<YieldItem>& yield_items);

// One row per (node, community): every recorded level, finest first, when an item yields `level`
// and the result has levels; otherwise the last level alone with `level` 0.
std::vector<ResultRow> community_rows(const CypherExecutor& exec,
                                      const community::CommunityResult& result,
                                      const std::vector<YieldItem>& yield_items);

}  // namespace tovlex::cypher
