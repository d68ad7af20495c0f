// A condition written over a projection's names, restated over what they stand for.
#pragma once

#include <optional>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/with_boundary.h"

namespace tovlex::cypher {

// A copy of `p` with every reference to a key of `aliases` replaced by its expression; nothing
// when that cannot be done faithfully: a subquery or pattern inside it, a label test of an
// alias, or an expression substitute_expression_aliases declines.
std::optional<Predicate> substitute_predicate_aliases(const Predicate& p, const AliasMap& aliases);

}  // namespace tovlex::cypher
