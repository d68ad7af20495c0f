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
    std::vector<std::uint8_t> flags(row.size());
    for (std::size_t i = 0; i < row.size(); ++i)
      if (row[i] == "~") {
        row[i].clear();
        flags[i] = 1;
      }
    t.rows.push_back(std::move(row));
    t.missing.push_back(std::move(flags));
  }
  return t;
}

}  // namespace tovlex::blueprint::testing
