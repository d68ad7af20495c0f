// The conjuncts and disjuncts of a condition: its AND or OR tree flattened.
#pragma once

#include <vector>

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

// Appends to `out` the conjuncts of `p` left to right, the order in which AND evaluates them
// (and stops at the first false one); a condition that is no AND is its own single conjunct.
void append_conjuncts(const Predicate& p, std::vector<const Predicate*>& out);

// The same for the disjuncts of `p`: its OR tree flattened, left to right.
void append_disjuncts(const Predicate& p, std::vector<const Predicate*>& out);

}  // namespace tovlex::cypher
