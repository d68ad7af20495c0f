// The row filter of a node specification: per-column conditions (a value the cell must equal,
// or an object of comparison operators) that an input row must meet to become a node. The
// conditions are plain JSON values compared with the cell texts; filtering never fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/blueprint/document/json_content.h"
#include "engine/blueprint/document/ordered_map.h"
#include "engine/blueprint/input/row_table.h"

namespace tovlex::blueprint::filter {

// Keeps the rows that meet every condition, in order, each with its missing flags and its row
// number (a table without numbers gets them). An empty filter leaves the table as it is.
void row_mask(RowTable& table, const OrderedMap<GenericValue>& conditions);

// The warnings of conditions that keep every row because they cannot be read: a column the
// input does not have (`columns` are its header), an operator that is not one of =, !=, <, >,
// <=, >=. Opened by `label` ("node 'X'"); one per column or operator.
std::vector<std::string> condition_warnings(std::string_view label,
                                            const OrderedMap<GenericValue>& conditions,
                                            const std::vector<std::string>& columns);

}  // namespace tovlex::blueprint::filter
