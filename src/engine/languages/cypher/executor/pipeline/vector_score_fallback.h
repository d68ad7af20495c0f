// The answer of a vector-score top-k when no vector index can serve it: the incoming rows ranked by
// the score expression itself.
//
// RETURN ..., vector_score(n.embedding, $q) AS s ORDER BY s DESC LIMIT k is fused into one clause
// that asks the vector index for the best k. When the index declines (no index on the property, a
// filter it cannot apply), this ranks the rows the clause received instead: rows whose score is
// Null are dropped first when the clause only keeps scored rows (its WHERE asked for a score that
// is not null), then the best k by score are projected through the RETURN items. A score that is
// one of the RETURN items is sorted by that item's value, without evaluating the call twice.
#pragma once

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {
class CypherExecutor;
}

namespace tovlex::cypher::pipeline {

// Rows between two deadline and cancel checks while the scores are tested for Null.
inline constexpr std::size_t kScoreNullCheckRows = 4096;

// The RETURN of `clause` over `rows` ordered by its score call (ascending exactly when the clause
// is not descending, nulls after scores when ascending and before them when descending) and cut
// to its limit. An error of the score expression while dropping Null scores ends the call.
RowSet vector_score_top_k_fallback(CypherExecutor& exec,
                                   const Clause::FusedVectorScoreTopK& clause, RowSet rows);

}  // namespace tovlex::cypher::pipeline
