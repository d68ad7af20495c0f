// One number property of one node type read by node straight from the type's column cells, for
// walks that read it for many nodes met in any order.
//
// A node of the type that is a plain row of the type's column store (its properties are the
// row's cells: a columnar record in memory, a disk graph's slot without a record of its own)
// and whose cell holds a value reads it from the column, without a view of the node. Any other
// node, and any cell without a value (a missing property may still read as the node's title,
// type or a spatial part), is read the general way by the caller. Neither the built-in id and
// title nor a store whose cells are not the property's whole answer (see number_cells.h) is
// read here. Holds no state a read changes: threads may share one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/datatypes/interned_key.h"
#include "engine/graph/storage/memory_graph.h"
#include "engine/graph/storage/number_cells.h"

namespace tovlex {
class DirGraph;
class DiskGraph;
}  // namespace tovlex

namespace tovlex::cypher {

class NodeTypeCells {
 public:
  NodeTypeCells(const DirGraph& g, std::string_view type_name, std::string_view property);

  // Whether any node is read from the cells.
  bool usable() const noexcept { return cells_.has_value(); }
  // Int64 or Float64, when usable.
  TypedColumnKind kind() const noexcept { return cells_->kind; }

  // The row of `node` whose cell holds its value, or none (read the node the general way).
  std::optional<std::uint32_t> row_of(std::uint32_t node) const;
  std::int64_t int_at(std::uint32_t row) const noexcept { return cells_->ints()[row]; }
  double float_at(std::uint32_t row) const noexcept { return cells_->floats()[row]; }

 private:
  InternedKey type_;
  const NodeGraph* records_ = nullptr;
  const DiskGraph* disk_ = nullptr;
  std::optional<NumberCells> cells_;
};

}  // namespace tovlex::cypher
