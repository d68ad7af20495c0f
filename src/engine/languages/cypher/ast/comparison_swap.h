// The comparison operator that holds with its operands swapped: a < b is b > a.
#pragma once

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

constexpr ComparisonOp swapped_comparison(ComparisonOp op) noexcept {
  switch (op) {
    case ComparisonOp::LessThan: return ComparisonOp::GreaterThan;
    case ComparisonOp::GreaterThan: return ComparisonOp::LessThan;
    case ComparisonOp::LessThanEq: return ComparisonOp::GreaterThanEq;
    case ComparisonOp::GreaterThanEq: return ComparisonOp::LessThanEq;
    default: return op;
  }
}

}  // namespace tovlex::cypher
