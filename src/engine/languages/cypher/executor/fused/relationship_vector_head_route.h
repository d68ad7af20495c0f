// MATCH (a)-[r:TYPE]->(b) straight into ORDER BY vector_score(r, ...) DESC LIMIT k, answered from
// the relationship embedding stores of the pattern's types without a row per relationship.
//
// The clause pipeline offers a first one-hop MATCH followed by a descending FusedVectorScoreTopK
// here. The stores of the relationship's types (every type of the graph when the pattern names
// none) are searched for their best k + 1 vectors, through each store's index when it has a fresh
// one, else exactly; only the hits become rows. The route declines (nothing is changed and the
// ordinary road answers) whenever its answer could differ from that road's: a type without a
// store, relationships without a vector that a descending order would put first, an endpoint
// label that not every stored relationship satisfies, a query of the wrong size, tied or NaN
// scores among the hits, a hit whose relationship is gone, or an item that may fail on rows the
// route never builds.
#pragma once

#include <optional>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

// The rows of the fused clause over the MATCH's relationships, or nothing when the route
// declines. Charges the searched stores' vectors as work units under "MATCH" before searching,
// and records the retrieval route it took.
std::optional<RowSet> execute_relationship_vector_head(CypherExecutor& exec,
                                                       const MatchClause& match,
                                                       const Clause::FusedVectorScoreTopK& clause);

}  // namespace tovlex::cypher
