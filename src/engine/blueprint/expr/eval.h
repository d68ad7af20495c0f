// Evaluation of a parsed compute-step expression against one table row: truth, equality, the
// total order of values, the operators, the function table, and the static check that keeps
// aggregate functions out of row-level expressions.
//
// Values are the six kinds of ExprValue (null, bool, int, float, string, list). Integer
// arithmetic is exact 64-bit arithmetic: an overflow is an error, never a wrapped result.
// Errors are ExprEvalError values; the first one ends an evaluation.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/blueprint/expr/syntax.h"
#include "engine/languages/cypher/executor/error_texts.h"
#include "engine/util/function_ref.h"

namespace tovlex::expr {

using EvalError = tovlex::ExprEvalError;

// Gives a copy of the current row's value of a column, or nothing when the row has no column
// of that name.
using ColumnLookup = FunctionRef<std::optional<ExprValue>(std::string_view)>;

std::variant<ExprValue, EvalError> eval(const Expr& e, ColumnLookup lookup);

// The kind names messages print: "null", "bool", "int", "float", "string", "list".
std::string_view kind_name(const ExprValue& v) noexcept;

// Null false; a bool itself; an int when not 0; a float when neither 0 nor NaN; a string or a
// list when not empty.
bool truth(const ExprValue& v) noexcept;

// The equality of ==, != and `in`: an int equals a float when the int's nearest double does;
// NaN equals nothing; values of different kinds (1 and "1", 1 and true) are never equal.
bool values_equal(const ExprValue& a, const ExprValue& b) noexcept;

// A total order over all values, for sorting: null < lists < strings < bools < numbers. Ints
// and floats compare by exact mathematical value (exact beyond 2^53); NaN comes after every
// number and equals NaN; strings by bytes; lists element by element, a prefix first.
std::weak_ordering value_order(const ExprValue& a, const ExprValue& b) noexcept;

// sum, avg, count, first, last and count_distinct (case-sensitive; min and max are ordinary
// row-level functions).
bool is_aggregate_function(std::string_view name) noexcept;

// Nothing when the tree calls no aggregate function; otherwise "aggregate function '{}' not
// allowed in row-level expression" for the first one, depth first, a call's own name before
// its arguments.
std::optional<std::string> check_row_level(const Expr& e);

// The type errors "integer overflow" and "NaN comparison".
EvalError err_integer_overflow();
EvalError err_nan_comparison();

namespace detail {
// The function table: `name` applied to evaluated arguments. Throws EvalError.
ExprValue call_function(const std::string& name, std::vector<ExprValue>& args);
}  // namespace detail

}  // namespace tovlex::expr
