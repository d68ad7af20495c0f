// Where the conjuncts of a MATCH's WHERE are checked.
//
// The WHERE after a MATCH of several comma-separated patterns (or an OPTIONAL MATCH's own WHERE)
// judges complete rows, but a conjunct that reads only what the first patterns bind can already
// drop the partial rows those patterns make, before the later patterns (a variable-length part,
// say) multiply them. The planner lists such conjuncts as the clause's early checks; the executor
// checks each on the partial rows right after the pattern that binds the last variable it reads.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/param/json_params.h"

namespace tovlex::cypher {

// The early checks of `clause` for the WHERE `where` that filters its rows: the conjuncts that
// read no variable the last pattern binds first, no named path of the clause, and that may drop
// a row without hiding an error of the WHERE. None when the clause's patterns can fail on their
// own or it has a single pattern. A conjunct the patterns' property maps already hold is left to
// them. `params` are the statement's parameters.
std::vector<EarlyCheck> plan_early_checks(const MatchClause& clause, const Predicate& where,
                                          const ParamMap& params);

// The index of the pattern of `clause` after which `check` is ready: the last of the patterns
// that first bind a variable it reads (0 when they bind none).
std::size_t early_check_position(const MatchClause& clause, const EarlyCheck& check);

}  // namespace tovlex::cypher
