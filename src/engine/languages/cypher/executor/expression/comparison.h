// The seven comparison operators of Cypher conditions: = <> < <= > >= and =~.
//
// Each gives a three-valued answer. A null on either side gives Unknown for every operator.
// Ordering operators on values that have no order between them give False when both are
// numbers (a NaN is involved) and Unknown otherwise, so `1 < 'a'` is unknown while `NaN < 1`
// is false. `=~` matches the whole text; its patterns are compiled once through the regex cache.
#pragma once

#include "engine/datatypes/value.h"
#include "engine/datatypes/value_compare.h"
#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

// The truth of `left op right`. An invalid `=~` pattern throws EngineError::cypher_execution
// with the message of regex_error_message. The return type is spelled out: the executor header
// declares a cypher::Truth of its own (an optional bool), and a header read after it must not
// change what this declaration means.
tovlex::Truth compare_values_by_operator(const Value& left, ComparisonOp op, const Value& right);

}  // namespace tovlex::cypher
