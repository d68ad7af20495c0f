// A MATCH whose rows go straight into the step after it as the join makes them, instead of all
// of them being made first:
// - the bounded top-k of RETURN ... ORDER BY ... [SKIP s] LIMIT k keeps at most s + k of them;
// - RETURN DISTINCT keeps the first row of each distinct list of its items' values.
// A WHERE between them that judges each row alone filters the rows as they come.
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

struct StreamedTail {
  // The top-k's output rows, or the rows the RETURN DISTINCT is still to project.
  RowSet rows;
  // Every clause after the MATCH up to this position is done.
  std::size_t done_through = 0;
};

// When clause `i` is a MATCH over the non-empty `rows` whose join may stream into a step that
// takes it: that step's rows, exactly those execute_match, the WHERE and the step would give
// one after the other (for a RETURN DISTINCT, its incoming rows reduced to the first of each
// distinct value list; the RETURN itself still runs over them). Otherwise nothing, and `rows`
// is left as it was.
std::optional<StreamedTail> stream_match_into_tail(CypherExecutor& exec,
                                                   std::span<const Clause> clauses, std::size_t i,
                                                   RowSet& rows);

// The same for a first MATCH without incoming rows (and no WHERE folded into it): one pattern
// whose matches stream, or one whose rows are kept by their values while the MATCH after it
// streams its join over them. Nothing when the shape is not one of those; then nothing has run.
std::optional<StreamedTail> stream_first_match_into_tail(CypherExecutor& exec,
                                                         std::span<const Clause> clauses);

}  // namespace tovlex::cypher::pipeline
