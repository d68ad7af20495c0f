// The count of a chain's matches (a fused clause with `chain_walk`), walked without rows.
//
// The chain's hops are walked depth first from every candidate of one end (the first node when
// it has a label, else the last, the chain then read backwards): each step crosses a relationship
// the match has not used yet (an undirected step a self-loop once), a variable-length hop ends
// at every length of its range, and a node where a hop ends must hold its labels and the WHERE's
// conditions that read it (each condition reads one node; its answers, and the labels', are
// remembered per node). A node's relationships of a hop are read once and kept. Deadline, cancel
// and the work budget (the matches counted so far) are looked at as the walk goes. With parallel
// regions allowed, the starts are cut into chunks on the query pool, each walked on its own and
// the counts summed (the groups in the order the walk from the first start on meets them), where
// nothing is judged by the general evaluation and no work budget counts the matches.
#pragma once

#include <cstdint>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

// The number of matches of `match` (one linear pattern, conditions in its where_clause).
std::int64_t count_chain_walks(CypherExecutor& exec, const MatchClause& match);

// The one row of `clause` (its RETURN holds count(*) alone): the count of its match's walks.
RowSet execute_chain_walk_count(CypherExecutor& exec, const Clause::FusedMatchReturnAggregate& clause);

// The rows of `clause` (its WITH holds an end node of the chain and count(*)): one per node at
// that end with a match, in the order the walk first meets them, with its count of matches.
RowSet execute_chain_walk_group_count(CypherExecutor& exec,
                                      const Clause::FusedMatchWithAggregate& clause);

}  // namespace tovlex::cypher
