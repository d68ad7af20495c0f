#include "engine/languages/cypher/executor/expression/predicates.h"

#include <type_traits>
#include <variant>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/expression/in_list.h"

namespace tovlex::cypher {

namespace {

using Ternary = tovlex::Truth;

// Decides a condition tree with operands computed by `Eval`; a template so that the executor's
// own path calls its evaluator directly, without a type-erased hop per operand.
template <class Eval>
class PredicateDecider {
 public:
  // `row_variables`: variables are read from the row as the executor's evaluator reads them
  // (a custom evaluator may scope names of its own).
  PredicateDecider(const CypherExecutor& exec, const ResultRow& row, const Eval& eval,
                   bool row_variables = false)
      : exec_(exec), row_(row), eval_(eval), row_variables_(row_variables) {}

  Ternary decide(const Predicate& pred) const {
    return std::visit([this](const auto& k) { return decide_kind(k); }, pred.kind);
  }

 private:
  Value operand(const Expression& e) const { return eval_(e, row_); }

  // `a = b` / `a <> b` over two node variables of the row: nodes with different indexes are
  // never equal, so those rows are decided without building either node's value. The same node
  // on both sides takes the general comparison (a NaN property makes a node unequal to itself).
  std::optional<Ternary> distinct_nodes(const Predicate::Comparison& k) const {
    if (!row_variables_) return std::nullopt;
    if (k.op != ComparisonOp::Equals && k.op != ComparisonOp::NotEquals) return std::nullopt;
    const auto* l = std::get_if<Expression::Variable>(&k.left.kind);
    const auto* r = std::get_if<Expression::Variable>(&k.right.kind);
    if (l == nullptr || r == nullptr) return std::nullopt;
    // A projected value of the name shadows a node binding of it.
    if (row_.projected_value(l->name) != nullptr || row_.projected_value(r->name) != nullptr) {
      return std::nullopt;
    }
    const std::optional<std::uint32_t> a = row_.node_binding(l->name);
    const std::optional<std::uint32_t> b = row_.node_binding(r->name);
    if (a.has_value() != b.has_value()) return std::nullopt;
    if (!a) return distinct_relationships(k.op, l->name, r->name);
    if (*a == *b) return std::nullopt;
    return k.op == ComparisonOp::Equals ? Ternary::False : Ternary::True;
  }

  // The same for two relationship variables: a relationship's value carries its slot as its
  // id, so relationships of different slots never compare equal. This is the test that keeps
  // a counted pattern's relationship apart from the row's, asked once per match.
  std::optional<Ternary> distinct_relationships(ComparisonOp op, const std::string& left,
                                                const std::string& right) const {
    const EdgeBinding* a = row_.edge_binding(left);
    const EdgeBinding* b = row_.edge_binding(right);
    if (a == nullptr || b == nullptr || a->edge == b->edge) return std::nullopt;
    return op == ComparisonOp::Equals ? Ternary::False : Ternary::True;
  }

  Ternary decide_kind(const Predicate::Comparison& k) const {
    if (const std::optional<Ternary> quick = distinct_nodes(k)) return *quick;
    const Value left = operand(k.left);
    const Value right = operand(k.right);
    return compare_values_by_operator(left, k.op, right);
  }

  Ternary decide_kind(const Predicate::And& k) const {
    return truth_and(decide(*k.left), [&] { return decide(*k.right); });
  }

  Ternary decide_kind(const Predicate::Or& k) const {
    return truth_or(decide(*k.left), [&] { return decide(*k.right); });
  }

  Ternary decide_kind(const Predicate::Xor& k) const {
    const Ternary left = decide(*k.left);
    return truth_xor(left, decide(*k.right));
  }

  Ternary decide_kind(const Predicate::Not& k) const { return truth_not(decide(*k.operand)); }

  Ternary decide_kind(const Predicate::IsNull& k) const {
    return truth_of(operand(k.expr).is_null());
  }

  Ternary decide_kind(const Predicate::IsNotNull& k) const {
    return truth_of(!operand(k.expr).is_null());
  }

  Ternary decide_kind(const Predicate::In& k) const {
    const Value probe = operand(k.expr);
    if (k.list.empty()) return Ternary::False;
    // The items of a null probe are never computed: the answer is unknown whatever they hold.
    if (probe.is_null()) return Ternary::Unknown;
    InListFold fold;
    for (const Expression& item : k.list) {
      if (fold.add(probe, operand(item))) break;
    }
    return fold.result();
  }

  Ternary decide_kind(const Predicate::InLiteralSet& k) const {
    return k.values.contains_ternary(operand(k.expr));
  }

  Ternary decide_kind(const Predicate::StartsWith& k) const {
    return string_test(StringTest::StartsWith, k.expr, k.pattern);
  }
  Ternary decide_kind(const Predicate::EndsWith& k) const {
    return string_test(StringTest::EndsWith, k.expr, k.pattern);
  }
  Ternary decide_kind(const Predicate::Contains& k) const {
    return string_test(StringTest::Contains, k.expr, k.pattern);
  }

  Ternary decide_kind(const Predicate::Exists& k) const {
    return truth_of(evaluate_exists_predicate(exec_, k, row_));
  }

  Ternary decide_kind(const Predicate::InExpression& k) const {
    const Value probe = operand(k.expr);
    const Value list = operand(k.list_expr);
    return computed_list_membership(probe, list);
  }

  Ternary decide_kind(const Predicate::LabelCheck& k) const {
    return truth_of(row_node_has_label(exec_.graph(), row_, k.variable, k.label));
  }

  Ternary string_test(StringTest test, const Expression& text, const Expression& part) const {
    const Value t = operand(text);
    const Value p = operand(part);
    return string_test_truth(test, t, p);
  }

  const CypherExecutor& exec_;
  const ResultRow& row_;
  const Eval& eval_;
  bool row_variables_ = false;
};

}  // namespace

Ternary string_test_truth(StringTest test, const Value& text, const Value& part) noexcept {
  if (text.is_null() || part.is_null()) return Ternary::Unknown;
  if (!text.is_string() || !part.is_string()) return Ternary::False;
  const std::string_view t = text.as_str();
  const std::string_view p = part.as_str();
  switch (test) {
    case StringTest::StartsWith: return truth_of(t.starts_with(p));
    case StringTest::EndsWith: return truth_of(t.ends_with(p));
    case StringTest::Contains: return truth_of(t.find(p) != std::string_view::npos);
  }
  return Ternary::False;
}

bool row_node_has_label(const DirGraph& graph, const ResultRow& row, std::string_view variable,
                        std::string_view label) {
  const std::optional<std::uint32_t> node = row.node_binding(variable);
  if (!node) return false;
  // A node deleted since it was bound may still be listed under a secondary label.
  if (!graph.backend.node_type_of(*node)) return false;
  return graph.node_has_label(*node, InternedKey::from_name(label));
}

Ternary evaluate_predicate_with(const CypherExecutor& exec, const Predicate& pred,
                                const ResultRow& row, const OperandEvaluator& operand) {
  return PredicateDecider<OperandEvaluator>(exec, row, operand).decide(pred);
}

Truth CypherExecutor::evaluate_predicate(const Predicate& pred, const ResultRow& row) const {
  const auto eval = [this](const Expression& e, const ResultRow& r) {
    return evaluate_expression(e, r);
  };
  return truth_as_optional(PredicateDecider<decltype(eval)>(*this, row, eval, true).decide(pred));
}

}  // namespace tovlex::cypher
