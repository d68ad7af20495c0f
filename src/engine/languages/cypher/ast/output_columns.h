// The column names a clause list returns, as the planner's scope checks and the CALL { }
// validation compute them, and the check that the arms of UNION, INTERSECT and EXCEPT return the
// same columns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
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

// The refusal of arms that return different columns: the operation (UNION, INTERSECT, EXCEPT),
// then each side's columns as column_list_text writes them.
inline constexpr std::string_view kUnionColumnsText =
    "All sub queries in a {} must have the same return column names (left side {} != right side "
    "{}).";

// Column names as that refusal lists them: ["a", "b"].
std::string column_list_text(const std::vector<std::string>& cols);

}  // namespace tovlex::cypher
