// The ids of a node type's store as plain cells, for typed scans that fold them: 8-byte whole
// numbers (Int64) or 4-byte unique ids (UniqueId, row r at byte r * 4).
//
// The cells are the id a node reads while its record holds no id of its own (a columnar record
// leaves it Null and the store's column holds it): the mapped part's ids on a store with one
// (the rows appended after it hold theirs in the heap id column alone), else the heap id column.
// None for a store with a write overlay, whose cells a read asks first. Ids of other kinds
// (texts) do not qualify. Rows at or past `rows` are not covered.
#pragma once

#include <optional>

#include "engine/graph/storage/number_cells.h"

namespace tovlex::cypher {

std::optional<NumberCells> id_number_cells(const ColumnStore& store);

}  // namespace tovlex::cypher
