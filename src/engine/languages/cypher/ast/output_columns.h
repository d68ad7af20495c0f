// The column names a clause list returns, as the planner's scope checks and the CALL { }
// validation compute them, and the check that the arms of UNION, INTERSECT and EXCEPT return the
// same columns.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

// The columns, or the message of the first arm whose columns differ from the arm before it.
struct OutputColumns {
  std::vector<std::string> columns;
  std::optional<std::string> error;
};

// `imported` are the imported variable names (sorted by bytes); `carried` the same names when a
// WITH keeps them in scope (CALL (x, y) and CALL (*) bodies), else empty.
OutputColumns check_union_columns(const std::vector<Clause>& clauses,
                                  const std::vector<std::string>& imported,
                                  const std::vector<std::string>& carried);

}  // namespace tovlex::cypher
