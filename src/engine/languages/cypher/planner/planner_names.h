// The form of a function name that the planner's shape tests compare. The tree keeps function
// names as written; dispatch lower-cases ASCII letters and drops a "tovlex." prefix, so a rewrite
// that recognises a call must read the name the same way or it would miss ID(n) and type(r)
// written in another case.
#pragma once

#include <string>
#include <string_view>

#include "engine/languages/cypher/parser/tokenizer.h"

namespace tovlex::cypher {

inline std::string normalised_function_name(std::string_view name) {
  std::string n = ascii_lower(name);
  if (n.rfind("tovlex.", 0) == 0) n.erase(0, 7);
  return n;
}

}  // namespace tovlex::cypher
