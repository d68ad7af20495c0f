// Takes the parts out of one MATCH whose matches may be counted or tested per row instead of
// enumerated: whole comma-separated patterns, tails beyond a node and heads before one.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/count_only_pieces.h"
#include "engine/languages/cypher/planner/planning_graph_view.h"
#include "engine/languages/cypher/planner/planning_limits.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher::count_only {

struct SplitParts {
  std::vector<Part> parts;
  // Whether a part was taken that a count of the walk back the way it was written or a count
  // told apart beside the rest made takeable: the rows it spares multiply whatever follows.
  bool spares_what_follows = false;
};

// `conditions` are the conjuncts of the WHERE that filters the clause's rows: those that read a
// part's own variables go with it. `order_free` holds a flag per pattern and a last one for the
// whole clause, `reversible` one per pattern; `names` numbers the relationships the splitting
// names. With `from_the_middle` no tail of the first pattern from its first node is taken (see
// counted_from_the_middle). The clause keeps what is not taken.
SplitParts split_match(MatchClause& m, std::vector<Predicate>& conditions, const NameSet& scope,
                       const NameSet& needed, std::vector<bool> order_free, std::vector<bool> reversible,
                       std::size_t& names, const Counting& counting, const PlanningGraphView& graph,
                       const PlanningLimits& limits, bool from_the_middle = false);

}  // namespace tovlex::cypher::count_only
