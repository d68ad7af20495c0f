// Conditions: the three-valued truth of a Predicate for one binding row.
//
// One evaluator serves WHERE, the WHERE of OPTIONAL MATCH, EXISTS and shortestPath, the filters
// pushed into candidate selection and expansion, and conditions used as values. Every answer is
// true, false or unknown (null); row filters keep a row only on true. AND and OR stop as soon as
// the left side decides, so an error the right side would raise does not surface then; XOR, the
// comparisons and the string tests always compute both operands. Errors of operand evaluation,
// of EXISTS and of `=~` are thrown unchanged, and the first one ends the evaluation.
//
// Two truth types meet here: tovlex::Truth (one byte: False, True, Unknown), which the
// comparison, membership and equality helpers return, and cypher::Truth (an optional bool),
// the answer of CypherExecutor::evaluate_predicate. Headers in this namespace that mean the
// former spell it tovlex::Truth, since the executor header's alias hides it.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "engine/datatypes/value_compare.h"
#include "engine/languages/cypher/executor/expression/comparison.h"
#include "engine/languages/cypher/executor/cypher_executor.h"

namespace tovlex::cypher {

// The executor's answer form (an optional bool, empty for unknown) of a one-byte truth value.
constexpr Truth truth_as_optional(tovlex::Truth t) noexcept {
  if (t == tovlex::Truth::Unknown) return std::nullopt;
  return t == tovlex::Truth::True;
}
// And the one-byte truth value of an executor's answer.
constexpr tovlex::Truth truth_from_optional(Truth t) noexcept {
  return t.has_value() ? truth_of(*t) : tovlex::Truth::Unknown;
}

// Computes one operand of a condition for a row.
using OperandEvaluator = std::function<Value(const Expression&, const ResultRow&)>;

// The truth of `pred` for `row`, with every operand computed by `operand` instead of the
// executor's expression evaluator (conditions over operands that are already known, and the
// evaluator's own tests). Nested conditions use `operand` too; EXISTS subqueries run through
// the executor as usual.
tovlex::Truth evaluate_predicate_with(const CypherExecutor& exec, const Predicate& pred,
                                      const ResultRow& row, const OperandEvaluator& operand);

// `text STARTS WITH / ENDS WITH / CONTAINS part`, byte-wise and case-sensitive: unknown when
// either side is null, false unless both are strings; the empty part is always found.
enum class StringTest : std::uint8_t { StartsWith, EndsWith, Contains };
tovlex::Truth string_test_truth(StringTest test, const Value& text, const Value& part) noexcept;

// `variable:label`: false unless the row binds `variable` to a node that still exists; then
// whether the node's primary type or one of its secondary labels is `label`. Relationship, path
// and projected bindings of the name are not consulted.
bool row_node_has_label(const DirGraph& graph, const ResultRow& row, std::string_view variable,
                        std::string_view label);

// EXISTS { patterns [WHERE ...] } for `row` as the outer bindings: whether some match of the
// patterns agrees with the row (and makes the WHERE true). Defined beside the MATCH executors;
// failures are thrown as EngineError.
bool evaluate_exists_predicate(const CypherExecutor& exec, const Predicate::Exists& exists,
                               const ResultRow& row);

}  // namespace tovlex::cypher
