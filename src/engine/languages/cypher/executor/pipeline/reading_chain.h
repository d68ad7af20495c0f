// Reading clauses composed as one stream into the step that consumes their rows.
//
// A chain is a lead and the steps after it:
// - the lead: a MATCH joined to the incoming rows, the incoming rows themselves when an OPTIONAL
//   MATCH comes first, or a first MATCH without incoming rows (alone, or with its rows kept by
//   their values while the MATCH after it, or after the WHERE that follows a MATCH of one
//   pattern, is joined to them);
// - then any run of OPTIONAL MATCH clauses and WHERE clauses that judge each row alone, each
//   taking the rows of the one before as they come;
// - then the consuming step: an aggregating (or DISTINCT) RETURN or WITH the streaming
//   aggregation takes, the bounded top-k of RETURN ... ORDER BY ... LIMIT, a RETURN DISTINCT,
//   the fused count of an OPTIONAL MATCH per group, or a WITH whose WHERE keeps some of the rows
//   (these two after a lead that makes its rows).
// The consuming step sees the rows of the ordinary road in their order, none of them held all at
// once. Where the step reads only some names, consecutive rows alike in them travel as one row
// with a weight, and an OPTIONAL MATCH whose new variables nothing after it reads only counts
// its rows. The rows a MATCH lead's join hands on are never held, so they do not count against
// the row ceiling of a statement without a work budget; what the consuming step keeps (groups,
// distinct rows, the rows a WHERE keeps) does, as do the rows an OPTIONAL MATCH step makes. A
// failure is the one the ordinary road would meet first: that of the earliest clause that
// fails, at its first failing row.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {
class CypherExecutor;
}

namespace tovlex::cypher::pipeline {

struct StreamedReads {
  RowSet rows;
  // Every clause from the chain's first up to this position is done.
  std::size_t done_through = 0;
};

// Runs the chain starting at clause `i` over `rows` (the rows before it; none for a first
// clause), when there is one whose consuming step takes it. `consumed` marks the clauses already
// done (none of the chain's may be). Otherwise nothing, and `rows` is left as it was. For a
// RETURN DISTINCT the rows handed back are those it is still to project (the first of each
// distinct list of its items' values); the RETURN itself is not done. Failures are thrown.
std::optional<StreamedReads> stream_reading_chain(CypherExecutor& exec,
                                                  const std::vector<Clause>& clauses,
                                                  std::size_t i, RowSet& rows,
                                                  const std::vector<bool>& consumed);

}  // namespace tovlex::cypher::pipeline
