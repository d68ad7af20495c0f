// What the compute steps share between reading a source table and writing their output: the
// node specification a step names, cells turned into expression values by their declared
// types and values back into cells.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/blueprint/document/blueprint.h"
#include "engine/datatypes/expr_value.h"

namespace tovlex::compute {

using blueprint::Blueprint;
using blueprint::NodeSpec;

// The node specification of `type`: the top-level entry of that name, else the first
// `sub_nodes` entry of that name at any depth, depth first in document order.
NodeSpec* find_node_spec(Blueprint& bp, std::string_view type);
const NodeSpec* find_node_spec(const Blueprint& bp, std::string_view type);

// How a column's declared type keyword reads cells. Only these keywords change it; any other
// keyword reads like an undeclared column.
enum class CellType : std::uint8_t { Infer, Int, Float, Bool, Str };
CellType cell_type(const std::string* keyword) noexcept;

// The trimmed cell (Unicode white space) as the declared type reads it: empty gives null;
// "int"/"integer" a 64-bit integer, "float" a float, "bool"/"boolean" true for 1, y, yes, true
// and false for 0, n, no, false (any letter case); undeclared an integer, else a float; when
// that reading fails (and always for "str"/"string") the untrimmed text as a string.
ExprValue parse_cell_value(std::string_view text, CellType type);

// The cell text of a value: null and NaN empty, floats that are whole and below 10^15 in size
// with ".0", other floats in their shortest positional form, lists as "[a, b]".
void append_cell_value(std::string& out, const ExprValue& value);
std::string format_cell_value(const ExprValue& value);

// The type a computed column is declared with, found over every value it holds: nulls leave it;
// bools alone make "bool", ints alone "int", ints and floats "float", anything else "string";
// a column of nulls only is "string".
enum class ColumnKind : std::uint8_t { Unset, Integer, Float, Boolean, String };
ColumnKind widen_column_kind(ColumnKind kind, const ExprValue& v);
std::string_view column_kind_keyword(ColumnKind kind);

// The fields at `positions`, in that order; a position past the record gives "".
std::vector<std::string> pick_fields(std::span<const std::string> record,
                                     std::span<const std::size_t> positions);

// The expression values of the current row's columns, read on first use: an identifier names
// the first header column of exactly that name, read by that column's declared type.
class RowValues {
 public:
  RowValues(const std::vector<std::string>& header, const NodeSpec& spec);
  void set_row(const std::vector<std::string>* fields) noexcept {
    fields_ = fields;
    views_ = {};
    ++generation_;
  }
  // The row as views, which must stay valid while the row is read.
  void set_row(std::span<const std::string_view> views) noexcept {
    fields_ = nullptr;
    views_ = views;
    ++generation_;
  }
  std::optional<ExprValue> lookup(std::string_view name);
  // The value of the column at `position` in the current row.
  const ExprValue& at(std::size_t position);

 private:
  std::unordered_map<std::string_view, std::size_t> first_of_;
  std::vector<CellType> types_;
  std::vector<ExprValue> values_;
  std::vector<std::uint64_t> stamps_;
  const std::vector<std::string>* fields_ = nullptr;
  std::span<const std::string_view> views_;
  std::uint64_t generation_ = 0;
};

// The source table of a step: its `csv` resolved against the input root (unless absolute).
// Nothing when the file system reports nothing there, which a step takes as nothing to do.
std::optional<std::string> existing_source_path(const std::string& input_root,
                                                const std::string& csv);

}  // namespace tovlex::compute
