// FusedTextBm25TopK answered from the BM25 index.
//
// MATCH (d:Doc) RETURN d.title, text_bm25(d, 'body', 'graph') AS s ORDER BY s DESC LIMIT 5 asks
// for the five best documents. When the index of Doc.body is fresh and its documents are
// exactly the nodes of the incoming rows (each row a different node, every node indexed), one
// search of the index gives the answer without scoring every row. Otherwise the retrieval
// declines and the clause runs as the ordinary bounded top-k, which scores row by row.
//
// The answer is the ordinary path's: rows are ranked by score descending with ties in row order,
// and rows whose documents hold no query term follow with the score 0.0, in row order.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

// The projected rows, or none when the index cannot answer (the caller runs the ordinary
// top-k then). Preparation errors of the score call (a missing index, a bad argument) are
// thrown as the ordinary path would throw them.
std::optional<RowSet> execute_text_retrieval(CypherExecutor& exec,
                                             const Clause::FusedTextBm25TopK& clause,
                                             const RowSet& rows);

// The streaming form: MATCH (v:Label) directly followed by the fused clause. The answer is
// taken from the index without building a row per node when the index is fresh and its
// documents are exactly the label's nodes; none otherwise (the pipeline then runs the MATCH).
std::optional<RowSet> execute_text_retrieval_over_label(CypherExecutor& exec,
                                                        const MatchClause& match,
                                                        const Clause::FusedTextBm25TopK& clause);

// How many times, in this process, the label form answered from the index, and how many times
// it walked a label's nodes to check the index holds every one (once per unchanged graph and
// index, as read-only queries share that check).
struct TextLabelRouteCounts {
  std::uint64_t answers = 0;
  std::uint64_t coverage_walks = 0;
};
TextLabelRouteCounts text_label_route_counts();

}  // namespace tovlex::cypher
