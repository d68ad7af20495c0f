// The short text of an expression: the name of an unaliased RETURN or WITH column, and the key
// under which aggregate results are kept. Two expressions with the same text name the same
// column, so the forms are fixed exactly, spaces included; several abbreviate with "...".
#pragma once

#include <string>

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

std::string expression_to_text(const Expression& e);

}  // namespace tovlex::cypher
