/*
 * Decides row by row whether the cells meet the conditions, then drops the failing rows in one
 * pass. Each condition goes through meets, which tests equality with cell_equals and order with
 * cell_compare; both share compare_number for numeric operands. Conditions that cannot be applied
 * count as met, and condition_warnings, a separate call, puts them into words.
 */
#include "engine/blueprint/build/row_filter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/blueprint/build/column_typing.h"
#include "engine/blueprint/build/table_ops.h"
#include "engine/blueprint/typing/cell_parse.h"
#include "engine/datatypes/text_numbers.h"

namespace tovlex::blueprint::filter {

namespace {

using Json = nlohmann::json;

// Incomparable covers a missing cell, text that is no number and NaN. It satisfies none of <, >,
// <= and >=.
enum class Order { Less, Equal, Greater, Incomparable };

// A JSON number that fits a signed 64-bit integer.
std::optional<std::int64_t> json_i64(const Json& j) {
  // The JSON library counts unsigned numbers as integers too, so they are excluded here and get
  // their range check below. 9223372036854775808 is one too large and gives nothing, which leaves
  // it to be compared as a double.
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<std::int64_t>();
  if (j.is_number_unsigned()) {
    std::uint64_t u = j.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

template <class T>
Order order_of(T a, T b) {
  if (a < b) return Order::Less;
  if (b < a) return Order::Greater;
  if (a == b) return Order::Equal;
  return Order::Incomparable;  // NaN on either side
}

// Folds ASCII letters only. Text in neither list, such as "maybe", equals neither true nor false.
bool bool_text_is(std::string_view t, bool want) {
  std::string lower(t);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (want) return lower == "1" || lower == "t" || lower == "y" || lower == "yes" || lower == "true";
  return lower == "0" || lower == "f" || lower == "n" || lower == "no" || lower == "false";
}

// The cell (text, missing) against a number condition: integer comparison when both sides are
// integers, else both as doubles.
Order compare_number(std::string_view trimmed, const Json& j) {
  if (std::optional<std::int64_t> want = json_i64(j)) {
    // Integers are compared exactly because doubles merge large ones: 9007199254740993 and
    // 9007199254740992 would come out equal. A cell such as "2.5" against 2 falls through to
    // doubles and is Greater.
    if (std::optional<std::int64_t> have = coltype::plain_integer(trimmed)) return order_of(*have, *want);
    std::optional<double> d = typing::parse_float_text(trimmed);
    if (!d) return Order::Incomparable;
    return order_of(*d, static_cast<double>(*want));
  }
  std::optional<double> d = typing::parse_float_text(trimmed);
  if (!d) return Order::Incomparable;
  return order_of(*d, j.get<double>());
}

// Null is tested before the missing flag, so it matches missing cells and nothing else. Booleans
// and numbers ignore space around the cell, whereas a string must match the cell byte for byte.
bool cell_equals(std::string_view cell, bool missing, const Json& j) {
  if (j.is_null()) return missing;
  if (missing) return false;
  if (j.is_boolean()) return bool_text_is(typing::trim_cell(cell), j.get<bool>());
  if (j.is_number()) return compare_number(typing::trim_cell(cell), j) == Order::Equal;
  if (j.is_string()) return cell == j.get_ref<const std::string&>();
  return false;
}

Order cell_compare(std::string_view cell, bool missing, const Json& j) {
  if (missing) return Order::Incomparable;
  if (j.is_string()) {
    // Byte order, not numeric order: the cell "10" is Less than the string "9" but Greater than
    // the number 9.
    int c = typing::trim_cell(cell).compare(j.get_ref<const std::string&>());
    return c < 0 ? Order::Less : c > 0 ? Order::Greater : Order::Equal;
  }
  if (j.is_number()) return compare_number(typing::trim_cell(cell), j);
  return Order::Incomparable;
}

constexpr std::string_view kOperators[] = {"=", "!=", "<", ">", "<=", ">="};

bool known_operator(std::string_view op) {
  for (std::string_view k : kOperators)
    if (op == k) return true;
  return false;
}

// The operators of an object must all hold: {">=": 10, "<": 20} keeps "15" and drops "20". An
// empty object keeps every row. A missing cell passes != for any operand but null, and fails the
// four order operators.
bool meets(std::string_view cell, bool missing, const Json& condition) {
  if (!condition.is_object()) return cell_equals(cell, missing, condition);
  for (const auto& [op, operand] : condition.items()) {
    // Stays true for an operator that no branch knows, so such an entry does not drop rows.
    bool ok = true;
    if (op == "=") {
      ok = cell_equals(cell, missing, operand);
    } else if (op == "!=") {
      ok = !cell_equals(cell, missing, operand);
    } else if (op == "<" || op == ">" || op == "<=" || op == ">=") {
      Order o = cell_compare(cell, missing, operand);
      if (op == "<") ok = o == Order::Less;
      else if (op == ">") ok = o == Order::Greater;
      else if (op == "<=") ok = o == Order::Less || o == Order::Equal;
      else ok = o == Order::Greater || o == Order::Equal;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

void row_mask(RowTable& table, const OrderedMap<GenericValue>& conditions) {
  if (conditions.empty()) return;
  std::vector<std::uint8_t> keep(table.row_count(), 1);
  for (const auto& [column, condition] : conditions) {
    std::optional<std::size_t> col = table.column_index(column);
    if (!col || !condition) continue;
    for (std::size_t r = 0; r < table.row_count(); ++r) {
      // A row already dropped by an earlier column is not tested again, and no later condition can
      // bring it back.
      if (keep[r] && !meets(table.cell(r, *col), table.is_missing(r, *col), *condition))
        keep[r] = 0;
    }
  }
  table_ops::keep_rows(table, keep);
}

}  // namespace tovlex::blueprint::filter

namespace tovlex::blueprint::filter {

std::vector<std::string> condition_warnings(std::string_view label,
                                            const OrderedMap<GenericValue>& conditions,
                                            const std::vector<std::string>& columns) {
  std::vector<std::string> out;
  for (const auto& [column, condition] : conditions) {
    // A column the input lacks gets one warning, and its operators are not looked at.
    if (std::find(columns.begin(), columns.end(), column) == columns.end()) {
      std::string names;
      for (const std::string& c : columns) names += (names.empty() ? "'" : ", '") + c + "'";
      out.push_back(fmt::format(
          "{}: filter names column '{}', which the input does not have (its columns: {}); the "
          "condition was not applied, so it keeps every row. Name one of the input's columns.",
          label, column, names));
      continue;
    }
    if (!condition || !condition->is_object()) continue;
    for (const auto& [op, operand] : condition->items()) {
      if (known_operator(op)) continue;
      out.push_back(fmt::format(
          "{}: filter on column '{}' has the unknown operator '{}'; it was not applied, so it "
          "keeps every row. Use one of =, !=, <, >, <=, >=.",
          label, column, op));
    }
  }
  return out;
}

}  // namespace tovlex::blueprint::filter
