// The checks a node load runs over all of its rows before it writes the first one: a declared
// primary key unique within the input, required properties and the primary key present, declared
// property types held, and UNIQUE / NODE KEY constraints held against the stored nodes and within
// the input. The first failing row refuses the whole load, so a refused load writes nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/data_frame.h"
#include "engine/datatypes/value.h"

namespace tovlex {

class DirGraph;

namespace bulk {

// One row as the checks see it (a node row about to be upserted).
struct NodeRowView {
  const DataFrame& frame;
  std::size_t row = 0;
  const std::optional<Value>* id = nullptr;     // the row's id cell
  const std::optional<Value>* title = nullptr;  // the row's title
  std::string_view id_field;
  std::string_view title_field;
};

// The value the row gives a property: the id for "id" or the id field, the title for "title" or
// the title field, else the cell of the column of that name; none for a missing column or cell or
// a Null.
using PendingRowContext = NodeRowView;
std::optional<Value> pending_row_property(const NodeRowView& row, std::string_view property);

// The row's title: the precomputed list's element when the list covers the row, else the title
// column's cell; Null when missing.
Value row_title_value(const DataFrame& frame, std::size_t row,
                      std::optional<std::size_t> title_column,
                      const std::vector<Value>* title_values);

// Runs the checks; none when every row passes, else the message of the first failure. A
// constraint violation is also left on the graph (take it with take_constraint_violation).
// `constraints` may be null: then only what the graph's schema declares is checked.
std::optional<std::string> check_node_rows(DirGraph& graph, const DataFrame& frame,
                                           std::string_view node_type, std::string_view id_field,
                                           std::size_t id_column, std::string_view title_field,
                                           std::optional<std::size_t> title_column,
                                           const std::vector<Value>* title_values);

}  // namespace bulk

}  // namespace tovlex
