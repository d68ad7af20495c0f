// The count of one hop whose two ends carry a label and conditions of their own:
// MATCH (a:L {...})-[:T]->(b:M {...}) RETURN count(*), the WHERE pushed into both ends.
//
// Answered as one loop without a row per match: the start's nodes are found by the node scan
// where an index or the id map could answer, else by testing the label's nodes from their type's
// columns (along the type's row runs where every node is a plain row); each start's
// relationships of the type are read from the type's compact adjacency where the graph keeps one
// or the walks read enough of the type to pay for it (on a disk graph, rows by node gathered from
// the endpoint records), else from the node's own list; and each far end is tested either by one
// bit of the set of nodes the far pattern matches (made by one scan of the far type once the walks
// would reach a quarter as many nodes as the type holds) or one by one from its type's columns. With parallel regions allowed the starts are cut
// into chunks on the query pool and their counts summed. The count is the one the plain match
// gives: an undirected pattern meets a relationship from either end, a self loop once.
#pragma once

#include <cstdint>

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

class CypherExecutor;

std::int64_t count_filtered_hop(const CypherExecutor& exec, const Clause::FusedCountFilteredHop& c);

}  // namespace tovlex::cypher
