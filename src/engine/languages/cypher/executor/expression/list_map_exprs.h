// The expression kinds that build, take apart or iterate over lists and maps: element access,
// slices, list comprehensions, any/all/none/single, reduce(), map literals and map projections.
//
// Iterations never change the row they are given: each item is evaluated against a copy of it
// in which the iteration variable is bound as a projected value, so the variable hides any
// node, relationship or path of the same name for the duration of the item only. Every
// iteration looks at the statement's deadline and cancel flag before each item, reduce() also
// charges one work unit per item, and the lists and maps they build stop at the nesting a saved
// graph can hold (engine/datatypes/value_nesting.h).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

// The items a comprehension, quantifier or reduce() walks: a List's items, or those of a text
// written as a list literal. Anything else (Null included; callers handle Null first) fails with
// "{context} expects a list to iterate, got {type}".
std::vector<Value> value_to_iteration_list(const Value& value, std::string_view context);

// Element `index` of a List (negative counts from the end) or of a list-literal text; Null when
// out of range and for every other value.
Value list_element_at(const Value& value, std::int64_t index);

Value evaluate_index_access(const CypherExecutor& exec, const Expression::IndexAccess& e,
                            const ResultRow& row);
Value evaluate_list_slice(const CypherExecutor& exec, const Expression::ListSlice& e,
                          const ResultRow& row);
Value evaluate_list_comprehension(const CypherExecutor& exec,
                                  const Expression::ListComprehension& e, const ResultRow& row);
Value evaluate_quantified_list(const CypherExecutor& exec, const Expression::QuantifiedList& e,
                               const ResultRow& row);
Value evaluate_reduce(const CypherExecutor& exec, const Expression::Reduce& e,
                      const ResultRow& row);
// Whether evaluating `e` charges what its value holds itself: a list or map written in the
// statement, a comprehension, reduce(). A list or map literal holding such a value does not
// charge it again.
bool charged_where_built(const Expression& e);

// Charges what the items of a list or map literal hold beyond themselves (see held_beyond_item)
// to the statement's collection budget as the items are made, a batch at a time: a literal that
// would hold more than the budget is refused before it is built whole.
class LiteralCharge {
 public:
  LiteralCharge(const CypherExecutor& exec, std::string_view label) : exec_(exec), label_(label) {}
  // The value of the item written as `item`.
  void add(const Expression& item, const Value& value);
  void flush();

 private:
  const CypherExecutor& exec_;
  std::string_view label_;
  std::uint64_t pending_ = 0;
};
inline constexpr std::string_view kListLiteralBudgetLabel = "a list literal";

Value evaluate_map_literal(const CypherExecutor& exec, const Expression::MapLiteral& e,
                          const ResultRow& row);
Value evaluate_map_projection(const CypherExecutor& exec, const Expression::MapProjection& e,
                              const ResultRow& row);

}  // namespace tovlex::cypher
