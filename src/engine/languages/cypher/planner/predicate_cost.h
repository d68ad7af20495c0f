// The static cost of conditions and expressions that "reorder_predicates_by_cost" compares.
#pragma once

#include <cstdint>

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

std::uint32_t predicate_cost(const Predicate& p);
std::uint32_t expression_cost(const Expression& e);

// The same condition with the cheaper operand first in every AND and OR (equal costs keep the
// written order); XOR operands keep their places.
Predicate reorder_predicate(const Predicate& p);

}  // namespace tovlex::cypher
