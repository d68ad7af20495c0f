// The count of one hop whose two ends carry a label and conditions of their own:
// MATCH (a:L {...})-[:T]->(b:M {...}) RETURN count(*), the WHERE pushed into both ends.
//
// Answered as one loop without a row per match: the start's nodes are found by the node scan
// (indexes and column filters), each start's relationships of the type are read from the type's
// compact adjacency where the graph keeps one (else from the node's own list), and each far end is
// tested either by one bit of the set of nodes the far pattern matches (made by one scan of the
// far type when the walks would reach about as many nodes as that scan reads) or, when few are
// reached, one by one from its type's columns. With parallel regions allowed the starts are cut
// into chunks on the query pool and their counts summed. The count is the one the plain match
// gives: an undirected pattern meets a relationship from either end, a self loop once.
#pragma once

#include <cstdint>

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

class CypherExecutor;

std::int64_t count_filtered_hop(const CypherExecutor& exec, const Clause::FusedCountFilteredHop& c);

}  // namespace tovlex::cypher
