// The property conditions of a node pattern that a typed column scan may test: comparisons of a
// property with a number constant.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

// A comparison of a property with a constant: a WHERE conjunct, or a pattern condition the
// WHERE was moved into.
struct PropertyComparison {
  std::string property;
  ComparisonOp op = ComparisonOp::Equals;
  Value constant;
};

// The pattern's property conditions as comparisons with number constants; nothing when one of
// them is of another kind. Equalities are left to the scan, which may answer them from an index.
std::optional<std::vector<PropertyComparison>> typed_pattern_conditions(const NodePattern& node);

}  // namespace tovlex::cypher
