// A MATCH joined to the incoming rows straight into the bounded top-k of RETURN ... ORDER BY ...
// LIMIT k: the joined rows go into the heap as the join produces them, so at most k of them are
// ever held instead of every row of the join.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {
class CypherExecutor;
}

namespace tovlex::cypher::pipeline {

struct StreamedTopK {
  // The top-k's output rows.
  RowSet rows;
  // The position of the top-k clause: every clause from the MATCH up to it is done.
  std::size_t top_k_at = 0;
};

// When clause `i` is a MATCH over the non-empty `rows` whose join may stream, followed by the
// planner's top-k (a WHERE between them that judges each row alone filters the rows as they
// come): the top-k's rows, exactly those execute_match, the WHERE and the top-k give one after
// the other. Otherwise nothing, and `rows` is left as it was.
std::optional<StreamedTopK> stream_match_into_top_k(CypherExecutor& exec,
                                                    std::span<const Clause> clauses, std::size_t i,
                                                    RowSet& rows);

// The same for a first MATCH without incoming rows (and no WHERE folded into it): one pattern
// whose matches stream into the top-k, or one whose rows are kept by their values while the
// MATCH after it streams its join over them into the top-k. Nothing when the shape is not one
// of those; then nothing has run.
std::optional<StreamedTopK> stream_first_match_into_top_k(CypherExecutor& exec,
                                                          std::span<const Clause> clauses);

}  // namespace tovlex::cypher::pipeline
