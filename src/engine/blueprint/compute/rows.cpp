/*
 * Turns CSV cells into typed expression values and back, and finds the node specification whose
 * declared column types steer that reading. A row is set on RowValues first; a column is then
 * parsed when it is first asked for and kept until the next row is set. Values a step computes go
 * the other way: they become cell text, while their kinds are folded into one column kind whose
 * keyword can be declared in a specification. Parsing doesn't fail: text that does not fit its
 * type stays a string.
 */
#include "engine/blueprint/compute/rows.h"

#include <sys/stat.h>

#include <cmath>
#include <utility>

#include "engine/blueprint/typing/cell_parse.h"
#include "engine/datatypes/format.h"
#include "engine/datatypes/text_numbers.h"
#include "engine/util/utf8.h"

namespace tovlex::compute {

namespace {

// The longest accepted word, "false", has five bytes, so the length test also keeps the copy
// inside `lower`. Text of five bytes or fewer that is no listed word, such as "2", gives nothing
// and the caller keeps it as a string.
std::optional<bool> parse_bool(std::string_view t) noexcept {
  if (t.size() > 5) return std::nullopt;
  char lower[5];
  for (std::size_t i = 0; i < t.size(); ++i) lower[i] = ascii_lower(t[i]);
  const std::string_view w(lower, t.size());
  if (w == "1" || w == "y" || w == "yes" || w == "true") return true;
  if (w == "0" || w == "n" || w == "no" || w == "false") return false;
  return std::nullopt;
}

}  // namespace

namespace {

// The sub-node specification named `type` at any depth below `spec`, depth first in document
// order (the order the build makes them in).
const NodeSpec* find_sub_spec(const NodeSpec& spec, std::string_view type) {
  for (const auto& [name, sub] : spec.sub_nodes) {
    if (name == type) return &sub;
    if (const NodeSpec* deeper = find_sub_spec(sub, type)) return deeper;
  }
  return nullptr;
}

}  // namespace

const NodeSpec* find_node_spec(const Blueprint& bp, std::string_view type) {
  // A top-level entry wins over a sub-node of the same name, even one nested under an earlier
  // node.
  if (const NodeSpec* spec = bp.nodes.find(type)) return spec;
  for (const auto& [_, spec] : bp.nodes)
    if (const NodeSpec* sub = find_sub_spec(spec, type)) return sub;
  return nullptr;
}

NodeSpec* find_node_spec(Blueprint& bp, std::string_view type) {
  // as_const selects the const overload; without it this function would call itself for ever.
  // Casting the const away is sound because the specification belongs to `bp`, which the caller
  // passed as mutable.
  return const_cast<NodeSpec*>(find_node_spec(std::as_const(bp), type));
}

// Keywords match exactly, case included, so "Int" reads like an undeclared column, as does a null
// pointer.
CellType cell_type(const std::string* keyword) noexcept {
  if (keyword == nullptr) return CellType::Infer;
  const std::string& k = *keyword;
  if (k == "int" || k == "integer") return CellType::Int;
  if (k == "float") return CellType::Float;
  if (k == "bool" || k == "boolean") return CellType::Bool;
  if (k == "str" || k == "string") return CellType::Str;
  return CellType::Infer;
}

ExprValue parse_cell_value(std::string_view text, CellType type) {
  const std::string_view t = typing::trim_cell(text);
  if (t.empty()) return ExprValue{};
  switch (type) {
    case CellType::Int:
      if (auto v = typing::parse_i64_text(t)) return ExprValue{*v};
      break;
    case CellType::Float:
      if (auto v = typing::parse_float_text(t)) return ExprValue{*v};
      break;
    case CellType::Bool:
      if (auto v = parse_bool(t)) return ExprValue{*v};
      break;
    case CellType::Str:
      break;
    case CellType::Infer:
      // The integer reading goes first so that "7" becomes the integer 7 and not a float; "7.5"
      // falls through to the float reading.
      if (auto v = typing::parse_i64_text(t)) return ExprValue{*v};
      if (auto v = typing::parse_float_text(t)) return ExprValue{*v};
      break;
  }
  // Reached by strings and failed readings: " n/a " in an int column keeps both spaces, while " 42
  // " there has already returned 42.
  return ExprValue{std::string(text)};
}

void append_cell_value(std::string& out, const ExprValue& value) {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) const {}
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::int64_t i) const { append_int(out, i); }
    void operator()(double f) const {
      if (std::isnan(f)) return;
      // 3.0 is written "3.0", not "3", so the cell still shows a float. The 10^15 bound also keeps
      // the cast within 64 bits; infinities fail the isfinite test and go to the shortest form.
      if (std::isfinite(f) && std::trunc(f) == f && std::fabs(f) < 1e15) {
        append_int(out, static_cast<std::int64_t>(f));
        out += ".0";
        return;
      }
      append_float_shortest(out, f);
    }
    void operator()(const std::string& s) const { out += s; }
    void operator()(const ExprList&) const {}
  };
  // Lists are written here, before the visit; the visitor's empty list overload only makes the
  // visit cover every alternative.
  if (std::holds_alternative<ExprList>(value.v)) {
    out += value.display();
    return;
  }
  std::visit(Visitor{out}, value.v);
}

std::string format_cell_value(const ExprValue& value) {
  std::string out;
  append_cell_value(out, value);
  return out;
}

std::vector<std::string> pick_fields(std::span<const std::string> record,
                                     std::span<const std::size_t> positions) {
  std::vector<std::string> out;
  out.reserve(positions.size());
  for (const std::size_t p : positions)
    out.push_back(p < record.size() ? record[p] : std::string());
  return out;
}

// The map's keys are views into `header`, so those strings must outlive this object unchanged.
// try_emplace keeps the first position of a repeated name: with "id", "name", "id", looking up
// "id" gives column 0, while column 2 is reachable through at().
RowValues::RowValues(const std::vector<std::string>& header, const NodeSpec& spec)
    : types_(header.size()), values_(header.size()), stamps_(header.size(), 0) {
  for (std::size_t i = 0; i < header.size(); ++i) {
    first_of_.try_emplace(header[i], i);
    types_[i] = cell_type(spec.properties.find(header[i]));
  }
}

const ExprValue& RowValues::at(std::size_t position) {
  // A stamp equal to the current generation means the value was already parsed for this row, so
  // set_row discards the whole cache by raising one counter. The returned reference is overwritten
  // once a later row reads this column; `position` must be below the header's size.
  if (stamps_[position] != generation_) {
    std::string_view cell;
    if (fields_ != nullptr) {
      // A row shorter than the header leaves `cell` empty, which parses to null.
      if (position < fields_->size()) cell = (*fields_)[position];
    } else if (position < views_.size()) {
      cell = views_[position];
    }
    values_[position] = parse_cell_value(cell, types_[position]);
    stamps_[position] = generation_;
  }
  return values_[position];
}

// Nothing means the header has no such column; an empty cell of a known column gives a null value
// instead.
std::optional<ExprValue> RowValues::lookup(std::string_view name) {
  auto it = first_of_.find(name);
  if (it == first_of_.end()) return std::nullopt;
  return at(it->second);
}

std::optional<std::string> existing_source_path(const std::string& input_root,
                                                const std::string& csv) {
  std::string path = blueprint::join_path(input_root, csv);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return path;
}

// Folded over a column starting from Unset: 1, 2.5, 3 goes Integer, Float, Float, while true
// followed by 1 gives String. String is final, and the result does not depend on the order of the
// values.
ColumnKind widen_column_kind(ColumnKind kind, const ExprValue& v) {
  using K = ColumnKind;
  if (std::holds_alternative<std::monostate>(v.v)) return kind;
  if (kind == K::String) return K::String;
  if (std::holds_alternative<bool>(v.v))
    return kind == K::Unset || kind == K::Boolean ? K::Boolean : K::String;
  if (std::holds_alternative<std::int64_t>(v.v)) {
    if (kind == K::Unset || kind == K::Integer) return K::Integer;
    if (kind == K::Float) return K::Float;
    return K::String;
  }
  if (std::holds_alternative<double>(v.v))
    return kind == K::Unset || kind == K::Integer || kind == K::Float ? K::Float : K::String;
  return K::String;
}

std::string_view column_kind_keyword(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::Integer: return "int";
    case ColumnKind::Float: return "float";
    case ColumnKind::Boolean: return "bool";
    default: return "string";
  }
}

}  // namespace tovlex::compute
