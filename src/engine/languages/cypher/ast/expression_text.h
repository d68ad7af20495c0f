// The short text of an expression: the name of an unaliased RETURN or WITH column. Two
// expressions with the same text name the same column, so the forms are fixed exactly, spaces
// included; several abbreviate with "...". The text is not injective, so aggregate results are
// kept under aggregate_value_key (aggregate_detection.h), which falls back to this text only
// where no other expression can print the same.
#pragma once

#include <string>

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

std::string expression_to_text(const Expression& e);

}  // namespace tovlex::cypher
