// A WITH that only computes values, followed by a grouping projection: the grouping reads each
// row's values as the WITH makes them, instead of after the WITH has made every row.
//
// Taken when the WITH has no DISTINCT, WHERE, aggregate, window function, `*` or bare variable
// among its items, none of its items can fail (so the WITH over every row first would not fail
// either, and the grouping meets the rows' failures in the same order), and the clause after it
// is a RETURN or WITH that the streaming aggregation takes; not under a work budget, where the
// WITH's rows are made whole and what their texts hold is charged as they are made. Each row the
// stream gives is made into the WITH's row (its items' values under their columns and nothing
// else, as the WITH's rescope leaves it) and handed on; it is dropped once folded, so no step
// holds every row.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/aggregation/streaming_handoff.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

namespace pipeline {

// Whether clause `index` is a WITH of values whose rows may be handed on one at a time.
bool streams_its_values(const std::vector<Clause>& clauses, std::size_t index);

// Clause `index` (a WITH, see streams_its_values) and the aggregating clause after it over the
// rows of `input`, which is called once and only when the aggregation takes them. Declined:
// nothing. Taken: the aggregation's handoff, its clause count counted from the WITH.
std::optional<StreamingHandoff> aggregate_streamed_values(
    CypherExecutor& exec, const std::vector<Clause>& clauses, std::size_t index,
    const std::function<RowStream()>& input, const std::vector<std::string>* carry);

}  // namespace pipeline
}  // namespace tovlex::cypher
