// Text tables for the blueprint build tests: one text column per name, "~" marking a missing
// cell; rows carry no numbers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/blueprint/input/row_table.h"

namespace tovlex::blueprint::testing {

inline RowTable marked_rows(std::vector<std::string> columns,
                            std::vector<std::vector<std::string>> rows) {
  RowTable t;
  t.columns = std::move(columns);
  for (auto& row : rows) {
    for (std::string& cell : row)
      if (cell == "~") cell.clear();
    t.push_text_row(row, 0);
  }
  t.row_numbers.clear();
  return t;
}

}  // namespace tovlex::blueprint::testing
