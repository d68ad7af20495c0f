/*
 * Answers yes-or-no questions about parsed expressions, predicates and patterns, so that a planner
 * pass can decide whether an aggregate may be fused. The expression tests recurse through the tree
 * and stop at the first part that disqualifies it, while the pattern tests look at the node and
 * edge fields directly. They keep no state and take their input by const reference, so they can be
 * asked in whatever order suits the caller.
 */
#include "engine/languages/cypher/planner/fusion/aggregate.h"

#include <type_traits>
#include <variant>

#include "engine/languages/cypher/ast/aggregate_detection.h"

namespace tovlex::cypher {
namespace {

using E = Expression;

// Looks at the property name alone: the result does not tell which variable the id belongs to, so
// a caller that needs one particular node has to check that itself.
bool aggregate_test_id_access(const Expression& e) {
  const auto* a = e.as<E::PropertyAccess>();
  return a != nullptr && a->property == "id";
}

}  // namespace

// The graph-wide test comes first because without secondary labels a node has just its type to
// compare. After it, extra or alternative labels force the check whatever the graph holds, and a
// lone type forces it only if that type also occurs as a secondary label.
bool label_check_needed(const PlanningGraphView& graph, const NodePattern& node) {
  if (!graph.any_secondary_labels()) return false;
  if (!node.extra_labels.empty() || node.alt_labels) return true;
  if (!node.node_type) return false;
  return graph.has_secondary_label(*node.node_type);
}

std::optional<std::string> name_matches_either(const std::optional<std::string>& candidate,
                                               const std::optional<std::string>& a,
                                               const std::optional<std::string>& b) {
  if (!candidate) return std::nullopt;
  // Each side is tested for presence before it is read, so an absent name matches nothing. With
  // candidate "n", a absent and b "n", the result is "n"; with both absent it is empty.
  if ((a && *candidate == *a) || (b && *candidate == *b)) return candidate;
  return std::nullopt;
}

bool only_count_aggregates(const Expression& e) {
  return std::visit(
      [&](const auto& k) -> bool {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, E::FunctionCall>) {
          // The aggregate test takes the whole call, arguments included, so a call wrapped round a
          // count is refused too: 1 + count(n) passes through Add, but abs(count(n)) fails here
          // since its name is not "count". The name comparison is case-sensitive.
          if (executor::expression_contains_aggregate(e) && k.name != "count") return false;
          for (const Expression& a : k.args) {
            if (!only_count_aggregates(a)) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<K, E::Add> || std::is_same_v<K, E::Subtract> ||
                             std::is_same_v<K, E::Multiply> || std::is_same_v<K, E::Divide> ||
                             std::is_same_v<K, E::Modulo> || std::is_same_v<K, E::Concat>) {
          return only_count_aggregates(*k.left) && only_count_aggregates(*k.right);
        } else if constexpr (std::is_same_v<K, E::IndexAccess>) {
          return only_count_aggregates(*k.expr) && only_count_aggregates(*k.index);
        } else if constexpr (std::is_same_v<K, E::Negate>) {
          return only_count_aggregates(*k.operand);
        } else if constexpr (std::is_same_v<K, E::ExprPropertyAccess>) {
          return only_count_aggregates(*k.expr);
        } else if constexpr (std::is_same_v<K, E::ListLiteral>) {
          for (const Expression& item : k.items) {
            if (!only_count_aggregates(item)) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<K, E::Case>) {
          for (const CaseWhen& w : k.when_clauses) {
            if (!only_count_aggregates(w.result)) return false;
          }
          // A CASE without ELSE yields null when no branch matches, which adds no aggregate to
          // check.
          return !k.else_expr || only_count_aggregates(**k.else_expr);
        } else if constexpr (std::is_same_v<K, E::ListComprehension>) {
          return only_count_aggregates(*k.list_expr) &&
                 (!k.map_expr || only_count_aggregates(**k.map_expr));
        } else if constexpr (std::is_same_v<K, E::ListSlice>) {
          return only_count_aggregates(*k.expr) && (!k.start || only_count_aggregates(**k.start)) &&
                 (!k.end || only_count_aggregates(**k.end));
        } else if constexpr (std::is_same_v<K, E::MapLiteral>) {
          for (const MapEntry& entry : k.entries) {
            if (!only_count_aggregates(entry.value)) return false;
          }
          return true;
        } else {
          return true;
        }
      },
      e.kind);
}

bool counts_only_allowed_vars(const Expression& e, const NameSet& allowed) {
  if (const auto* f = e.as<E::FunctionCall>()) {
    if (f->name == "count") {
      // count(DISTINCT n) and count(n.age) are both refused: the first depends on repeated values,
      // the second skips rows where the property is null, so neither is a plain count of rows.
      if (f->distinct || f->args.size() != 1) return false;
      const Expression& arg = f->args.front();
      if (arg.is<E::Star>()) return true;
      const auto* v = arg.as<E::Variable>();
      return v != nullptr && allowed.contains(v->name);
    }
    // Reached for calls not named "count": one with an aggregate inside fails before its arguments
    // are visited.
    if (executor::expression_contains_aggregate(e)) return false;
    for (const Expression& a : f->args) {
      if (!counts_only_allowed_vars(a, allowed)) return false;
    }
    return true;
  }
  return std::visit(
      [&](const auto& k) -> bool {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, E::Add> || std::is_same_v<K, E::Subtract> ||
                      std::is_same_v<K, E::Multiply> || std::is_same_v<K, E::Divide> ||
                      std::is_same_v<K, E::Modulo> || std::is_same_v<K, E::Concat>) {
          return counts_only_allowed_vars(*k.left, allowed) &&
                 counts_only_allowed_vars(*k.right, allowed);
        } else if constexpr (std::is_same_v<K, E::Negate>) {
          return counts_only_allowed_vars(*k.operand, allowed);
        } else {
          return true;
        }
      },
      e.kind);
}

bool has_id_equality(const Predicate& p) {
  using P = Predicate;
  if (const auto* c = p.as<P::Comparison>()) {
    return c->op == ComparisonOp::Equals &&
           (aggregate_test_id_access(c->left) || aggregate_test_id_access(c->right));
  }
  if (const auto* in = p.as<P::In>()) return aggregate_test_id_access(in->expr);
  if (const auto* in = p.as<P::InLiteralSet>()) return aggregate_test_id_access(in->expr);
  if (const auto* in = p.as<P::InExpression>()) return aggregate_test_id_access(in->expr);
  // One side is enough, because both sides of an AND must hold for a row to pass. Thus n.id = 5
  // AND n.age > 3 gives true, while n.id = 5 OR n.age > 3 gives false, since rows with other ids
  // can pass it.
  if (const auto* a = p.as<P::And>()) return has_id_equality(*a->left) || has_id_equality(*a->right);
  return false;
}

std::optional<std::string> bare_node_variable(const PatternElement& element) {
  const NodePattern* n = element.node();
  // A property map that is present but empty still disqualifies the node here, unlike in
  // grouping_node_constrained, which treats an empty map as no constraint.
  if (n == nullptr || !n->variable || n->node_type || !n->extra_labels.empty() || n->alt_labels ||
      n->properties)
    return std::nullopt;
  return n->variable;
}

bool grouping_node_constrained(const MatchClause& match, const std::vector<ReturnItem>& items) {
  if (match.patterns.size() != 1) return false;
  const std::vector<PatternElement>& el = match.patterns.front().elements;
  if (el.size() != 3 || el[0].node() == nullptr || el[1].edge() == nullptr || el[2].node() == nullptr)
    return false;
  const std::string* grouping = nullptr;
  for (const ReturnItem& item : items) {
    const auto* v = item.expression.as<E::Variable>();
    // The first bare variable decides and later ones are not looked at: for a, b, count(*) the
    // answer depends on a alone.
    if (v != nullptr && !executor::expression_contains_aggregate(item.expression)) {
      grouping = &v->name;
      break;
    }
  }
  if (grouping == nullptr) return false;
  const NodePattern* node = nullptr;
  // An unnamed node compares unequal to the name, so it needs no presence test. If both ends carry
  // the same variable, the first end is the one judged.
  if (el[0].node()->variable == *grouping) {
    node = el[0].node();
  } else if (el[2].node()->variable == *grouping) {
    node = el[2].node();
  } else {
    return false;
  }
  return node->node_type.has_value() || (node->properties && !node->properties->empty());
}

}  // namespace tovlex::cypher
