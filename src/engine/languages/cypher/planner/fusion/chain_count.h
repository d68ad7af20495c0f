// MATCH <one chain with a variable-length hop> [WHERE <conditions on single nodes>] RETURN
// count(*): the matches are counted by a walk that binds no rows.
//
// The walk (executor/fused/chain_walk_count.h) visits exactly the matches the plain plan makes:
// every hop of the chain in turn, each variable-length hop a trail of its lengths, one match
// never using a relationship twice, an undirected hop crossing a self-loop once, each node tested
// by its labels and by the conditions that read it alone. It takes only what it answers alike: a
// single pattern without path variable, hints or anchors; no inline property map or condition
// on a relationship, a node's map reading only constants and parameters, no label or type from
// a parameter; no variable met twice; a WHERE whose
// every AND operand reads one node of the chain and nothing else, cannot fail and gives the same
// answer at every call. A chain of fixed hops keeps the plain plan (the counted parts take
// fixed hops apart), unless it is two hops from a start whose labelled node carries conditions
// of its own that keep at most three in four of its type's nodes (as the planner estimates
// them): its starts are walked at once, and one after another on the query pool. However long
// its walks, the walk holds nothing per match: the deadline, Ctrl-C and the work budget end a
// count of too many.
// WITH <an end node>, count(*) AS w after such a chain is counted by the same walk per end node.
#pragma once

#include <optional>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/planning_graph_view.h"

namespace tovlex::cypher {

// Whether a node's property map reads nothing but constants and parameters: the node is then
// tested on its own, without the rest of the match.
bool node_properties_self_contained(const NodePattern& n);

// `m` with the WHERE `where` (when not null) folded into its where_clause when a walk that binds
// no rows answers its matches: one chain without path variable, hints or anchors, no variable met
// twice, hops without property maps, filters or types from parameters, nodes tested by
// themselves, and a WHERE whose every AND operand reads one node of the chain, cannot fail and
// gives the same answer at every call. Nothing otherwise.
std::optional<MatchClause> chain_with_node_conditions(const MatchClause& m, const WhereClause* where);

// The fused clause counting the matches of `m` (its WHERE `where`, when not null) for `r`, or
// nothing when the walk does not answer them.
std::optional<Clause::FusedMatchReturnAggregate> chain_count_fusion(const PlanningGraphView& graph,
                                                                    const MatchClause& m,
                                                                    const WhereClause* where,
                                                                    const ReturnClause& r);

// The same walk for WITH v, count(*) AS w, v an end node of the chain: the clause gives one row
// per node at that end with a match, and its count.
std::optional<Clause::FusedMatchWithAggregate> chain_group_count_fusion(const PlanningGraphView& graph,
                                                                        const MatchClause& m,
                                                                        const WhereClause* where,
                                                                        const WithClause& w);

}  // namespace tovlex::cypher
