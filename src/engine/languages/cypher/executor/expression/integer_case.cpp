/*
 * Evaluates a searched CASE in two passes. The first checks the shape of every WHEN without
 * evaluating anything, then the shared subject is read once; the second compares that integer with
 * each literal in order and evaluates only the chosen result. An empty optional means the caller
 * must evaluate the CASE itself, whereas a contained null is a finished answer.
 */
#include "engine/languages/cypher/executor/expression/integer_case.h"

#include <cstdint>

#include "engine/languages/cypher/executor/cypher_executor.h"

namespace tovlex::cypher {

namespace {

using E = Expression;
using P = Predicate;

// The comparison of a WHEN of the shape, or null.
const P::Comparison* integer_test(const CaseWhen& when) {
  const auto* cond = std::get_if<Predicate>(&when.condition.kind);
  if (cond == nullptr) return nullptr;
  const auto* c = cond->as<P::Comparison>();
  if (c == nullptr || c->op == ComparisonOp::RegexMatch) return nullptr;
  if (!c->left.is<E::Variable>() && !c->left.is<E::PropertyAccess>()) return nullptr;
  const auto* literal = c->right.as<E::Literal>();
  // A literal such as 40.0 is refused too, so the later as_int64 reads only integers.
  if (literal == nullptr || literal->value.tag() != ValueTag::Int64) return nullptr;
  return c;
}

// Whether two compared values of the shape read the same thing.
bool same_subject(const Expression& a, const Expression& b) {
  if (const auto* va = a.as<E::Variable>()) {
    const auto* vb = b.as<E::Variable>();
    return vb != nullptr && va->name == vb->name;
  }
  // A variable in `b` leaves pb null, so x and n.x never count as the same subject.
  const auto* pa = a.as<E::PropertyAccess>();
  const auto* pb = b.as<E::PropertyAccess>();
  return pa != nullptr && pb != nullptr && pa->variable == pb->variable && pa->property == pb->property;
}

bool holds(ComparisonOp op, std::int64_t a, std::int64_t b) {
  switch (op) {
    case ComparisonOp::Equals: return a == b;
    case ComparisonOp::NotEquals: return a != b;
    case ComparisonOp::LessThan: return a < b;
    case ComparisonOp::LessThanEq: return a <= b;
    case ComparisonOp::GreaterThan: return a > b;
    case ComparisonOp::GreaterThanEq: return a >= b;
    // integer_test has already turned regex tests away, so this case only completes the switch.
    case ComparisonOp::RegexMatch: break;
  }
  return false;
}

}  // namespace

std::optional<Value> integer_classes_case(const CypherExecutor& exec, const Expression::Case& c,
                                          const ResultRow& row) {
  if (c.operand || c.when_clauses.empty()) return std::nullopt;
  const P::Comparison* first = integer_test(c.when_clauses.front());
  if (first == nullptr) return std::nullopt;
  for (std::size_t k = 1; k < c.when_clauses.size(); ++k) {
    const P::Comparison* test = integer_test(c.when_clauses[k]);
    if (test == nullptr || !same_subject(test->left, first->left)) return std::nullopt;
  }
  const Value subject = exec.evaluate_expression(first->left, row);
  if (subject.tag() != ValueTag::Int64) return std::nullopt;
  const std::int64_t x = subject.as_int64();
  for (const CaseWhen& when : c.when_clauses) {
    // Dereferenced without checks because the first pass accepted every WHEN.
    const auto& test = *std::get<Predicate>(when.condition.kind).as<P::Comparison>();
    // The first match wins: with x = 50, x < 40 fails and x < 80 holds, so later WHENs are not
    // tried.
    if (holds(test.op, x, test.right.as<E::Literal>()->value.as_int64())) {
      return exec.evaluate_expression(when.result, row);
    }
  }
  if (c.else_expr) return exec.evaluate_expression(**c.else_expr, row);
  return Value::null();
}

}  // namespace tovlex::cypher
