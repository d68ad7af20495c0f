// The rows of a fused chain count grouped by properties of one node place (a fused clause with
// `chain_walk` whose RETURN holds key items; planner/fusion/chain_property_count.h says which).
//
// The matches are never walked whole. From the starts (the first node's candidates that hold its
// labels, map and conditions), place by place up to the keyed place, every node reached is given
// the number of ways the chain reaches it; from each node of the keyed place, the number of ways
// the chain goes on to its last node is counted once per (place, node) and remembered. A node of
// the keyed place stands for the product of the two numbers of matches; its key items are read
// once and the products summed per key (keys equal by value, as a grouping compares them). A
// node tested at a place is tested once there, by its labels, its map and the WHERE's conditions
// that read it; a node's relationships of a hop are read as the walk needs them. Deadline and
// cancel are looked at as the walk goes, and the work budget is charged with the matches counted.
// The groups come in the order the walk first reaches their keyed nodes.
#pragma once

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

// Whether a fused chain count groups by properties (its RETURN holds key items).
bool chain_walk_groups_by_property(const Clause::FusedMatchReturnAggregate& clause);

RowSet execute_chain_property_count(CypherExecutor& exec, const Clause::FusedMatchReturnAggregate& clause);

}  // namespace tovlex::cypher
