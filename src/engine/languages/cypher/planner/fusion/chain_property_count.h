// MATCH <a chain of two or more fixed hops> [WHERE <conditions on single nodes>] RETURN
// <properties of one node of the chain>, count(*): the matches are counted per node of that place
// without being listed, and the counts summed per value of the properties.
//
// A chain's matches through a node are the ways to reach it from the first node times the ways
// to go on from it to the last; the walk (executor/fused/chain_property_count.h) adds up the ways
// to reach each node place by place and remembers the ways on from each node, so that a match is
// never walked whole. That count equals the number of matches only where no match can use one
// relationship twice: every hop names its types and no two hops share one. The clause is taken
// for the chains chain_with_node_conditions admits with such hops and none of variable length,
// where every key item reads a property of one end node of the chain and every aggregate
// item is count(*) or the count of a variable of the chain, without DISTINCT, and the RETURN has
// neither DISTINCT nor HAVING. The chain is walked toward the keyed
// end, or from it where an index pins it and not the other end.
#pragma once

#include <optional>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/planning_graph_view.h"

namespace tovlex::cypher {

std::optional<Clause::FusedMatchReturnAggregate> chain_property_count_fusion(
    const PlanningGraphView& graph, const MatchClause& m, const WhereClause* where,
    const ReturnClause& r);

}  // namespace tovlex::cypher
