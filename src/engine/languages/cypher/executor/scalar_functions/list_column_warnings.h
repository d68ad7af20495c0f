// The warnings a blueprint build gives for list columns whose cells were not JSON arrays.
//
// A cell of a column declared as a list that is not a JSON array but holds one of the
// separators | ; or , is kept whole as a one-element list; the loaders of node specs,
// foreign-key edges and junction edges collect such cells per column and report each column
// once, with its first affected cell as a sample.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovlex::cypher {

struct ListCellIssue {
  std::string column;
  std::uint64_t cells = 0;
  std::uint64_t first_row = 0;
  // The first affected cell as read.
  std::string sample;
};

// One warning per issue, in order. `context` names the blueprint entry: "node 'X'",
// "fk_edge 'E' (node 'X')" or "junction 'J' (node 'X')".
std::vector<std::string> format_list_column_warnings(std::vector<ListCellIssue> issues,
                                                     std::string_view context);

}  // namespace tovlex::cypher
