/*
 * Judges expressions and predicates by recursion over their trees, answering true for any kind not
 * listed. Arithmetic is handed to number_range, which works out an interval from the leaves
 * upwards; a missing interval means it may fail. Property leaves take their interval from the
 * innermost scope on the thread, which also caches it. Opening and closing a FallibilityScope
 * pushes and pops that thread-local stack, so scopes must close in reverse order on the thread
 * that opened them.
 */
#include "engine/languages/cypher/planner/fallibility.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "engine/datatypes/number_range.h"
#include "engine/languages/cypher/planner/planner_names.h"
#include "engine/languages/cypher/planner/tree_walk.h"

namespace tovlex::cypher {

namespace {

thread_local FallibilityScope::State* open_scope = nullptr;

using E = Expression;
using P = Predicate;

// The range of `v.p` for an entity variable v of the open scope's statement.
std::optional<NumberRange> property_range(const E::PropertyAccess& access) {
  FallibilityScope::State* scope = open_scope;
  if (scope == nullptr || scope->graph == nullptr) return std::nullopt;
  // Reached with no variables only under Read::OnFirstRange, where the statement pointer is still
  // set. Clearing it afterwards marks the statement as read, and the stored variables serve all
  // later questions.
  if (!scope->variables) {
    scope->variables = statement_entity_variables(*scope->statement);
    scope->statement = nullptr;
  }
  const auto variable = scope->variables->find(access.variable);
  if (variable == scope->variables->end()) return std::nullopt;
  // The key holds the kind of entity, not the variable's name, so n.age and m.age on two nodes
  // share one entry.
  std::pair<BoundEntity, std::string> key(variable->second, access.property);
  if (auto it = scope->ranges.find(key); it != scope->ranges.end()) return it->second;
  std::optional<NumberRange> range =
      scope->graph->property_number_range(variable->second, access.property);
  // An absent range is stored as well, so a property the graph cannot answer for is asked about
  // once per scope.
  scope->ranges.emplace(std::move(key), range);
  return range;
}

// The range of an arithmetic expression's values; nothing when it may fail or holds something
// other than numbers and Null.
std::optional<NumberRange> number_range(const Expression& e) {
  if (const auto* l = e.as<E::Literal>()) return NumberRange::of(l->value);
  if (const auto* p = e.as<E::PropertyAccess>()) return property_range(*p);
  if (const auto* n = e.as<E::Negate>()) {
    const std::optional<NumberRange> operand = number_range(*n->operand);
    return operand ? range_negate(*operand) : std::nullopt;
  }
  // Either operand without a range leaves the whole without one, and the right side is not
  // examined once the left has failed. With n.age in 0..120, n.age + 1 gives 1..121, and an
  // enclosing operation then works from that interval.
  const auto binary = [](const Expression& left, const Expression& right, auto op) {
    const std::optional<NumberRange> a = number_range(left);
    if (!a) return std::optional<NumberRange>();
    const std::optional<NumberRange> b = number_range(right);
    return b ? op(*a, *b) : std::nullopt;
  };
  if (const auto* x = e.as<E::Add>()) return binary(*x->left, *x->right, range_add);
  if (const auto* x = e.as<E::Subtract>()) return binary(*x->left, *x->right, range_sub);
  if (const auto* x = e.as<E::Multiply>()) return binary(*x->left, *x->right, range_mul);
  if (const auto* x = e.as<E::Divide>()) return binary(*x->left, *x->right, range_div);
  if (const auto* x = e.as<E::Modulo>()) return binary(*x->left, *x->right, range_mod);
  return std::nullopt;
}

// Must name the same operations that number_range handles: one listed only here would always be
// judged fallible.
bool is_arithmetic(const Expression& e) {
  return e.is<E::Add>() || e.is<E::Subtract>() || e.is<E::Multiply>() || e.is<E::Divide>() ||
         e.is<E::Modulo>() || e.is<E::Negate>();
}

bool any_may_fail(const std::vector<Expression>& items) {
  return std::any_of(items.begin(), items.end(), [](const Expression& e) { return expression_may_fail(e); });
}

// Functions that answer null, never an error, for an argument they cannot use.
bool lenient_function(const E::FunctionCall& call) {
  if (call.distinct) return false;
  // The names below are in lower case, so the comparison relies on the normalised form. Coalesce
  // is accepted with any number of arguments, the others with exactly one. Whether the arguments
  // themselves may fail is left to the caller.
  const std::string name = normalised_function_name(call.name);
  if (name == "coalesce") return true;
  static constexpr std::string_view kOneArgument[] = {
      "id", "elementid", "type", "startnode", "endnode", "labels", "tostring", "tointeger", "tofloat"};
  return call.args.size() == 1 &&
         std::find(std::begin(kOneArgument), std::end(kOneArgument), name) != std::end(kOneArgument);
}

// The executor compiles the pattern and its whole-text form on the linear-time engine with a
// 2 MiB program budget and fails the statement when either does not compile.
constexpr std::int64_t kExecutorRegexProgramBytes = 0x200000;

bool regex_compiles(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kExecutorRegexProgramBytes);
  // Neither check implies the other. The pattern a)|(b is unbalanced alone, yet wrapped it becomes
  // ^(?:a)|(b)$, which compiles; and the wrapping adds to the program size, so a pattern just
  // within the budget can exceed it once anchored.
  const std::string anchored = "^(?:" + std::string(pattern) + ")$";
  return re2::RE2(re2::StringPiece(pattern.data(), pattern.size()), options).ok() &&
         re2::RE2(anchored, options).ok();
}

bool patterns_may_fail(const std::vector<Pattern>& patterns) {
  return any_pattern_property_expression(patterns,
                                         [](const Expression& e) { return expression_may_fail(e); });
}

}  // namespace

bool expression_may_fail(const Expression& e) {
  // Reading a property cannot fail even when its range is unknown; the range matters only once
  // arithmetic is done on the value.
  if (e.is<E::Variable>() || e.is<E::Literal>() || e.is<E::Parameter>() ||
      e.is<E::PropertyAccess>() || e.is<E::Star>()) {
    return false;
  }
  // A negative number is written as the negation of its literal: only the smallest integer
  // has no negation.
  if (is_arithmetic(e)) return !number_range(e).has_value();
  if (const auto* l = e.as<E::ListLiteral>()) return any_may_fail(l->items);
  if (const auto* m = e.as<E::MapLiteral>()) {
    return std::any_of(m->entries.begin(), m->entries.end(),
                       [](const MapEntry& entry) { return expression_may_fail(entry.value); });
  }
  if (const auto* f = e.as<E::FunctionCall>()) return !lenient_function(*f) || any_may_fail(f->args);
  if (const auto* n = e.as<E::IsNull>()) return expression_may_fail(*n->operand);
  if (const auto* n = e.as<E::IsNotNull>()) return expression_may_fail(*n->operand);
  if (const auto* p = e.as<E::PredicateExpr>()) return predicate_may_fail(*p->predicate);
  // A count of matches fails only where its patterns or its WHERE may, as EXISTS { } does.
  if (const auto* c = e.as<E::CountSubquery>()) {
    return patterns_may_fail(c->patterns) || (c->where_clause && predicate_may_fail(**c->where_clause));
  }
  // Kinds not listed above, such as list comprehensions, quantifiers and reduce, are taken to
  // fail.
  return true;
}

FallibilityScope::FallibilityScope(const PlanningGraphView* graph, const CypherQuery& statement,
                                   Read read) {
  state_.graph = graph;
  // Without a graph no range is asked of the statement.
  if (graph != nullptr && read == Read::Now) {
    state_.variables = statement_entity_variables(statement);
  } else if (graph != nullptr) {
    // Only the address is kept, so under Read::OnFirstRange the statement must stay alive and
    // unchanged until the first range is asked for.
    state_.statement = &statement;
  }
  // The enclosing scope has to be saved before open_scope is overwritten, or the destructor could
  // not restore it.
  state_.outer = open_scope;
  open_scope = &state_;
}

FallibilityScope::~FallibilityScope() { open_scope = state_.outer; }

bool predicate_may_fail(const Predicate& p) {
  if (const auto* c = p.as<P::Comparison>()) {
    if (expression_may_fail(c->left) || expression_may_fail(c->right)) return true;
    if (c->op != ComparisonOp::RegexMatch) return false;
    // Only a string literal can be compiled ahead of time. A pattern from a parameter or property
    // has no text to test here, so the comparison counts as fallible.
    const auto* l = c->right.as<E::Literal>();
    return l == nullptr || !l->value.is_string() || !regex_compiles(l->value.as_str());
  }
  // Both operands are judged, although evaluation may stop after the left one, because which
  // operand decides depends on the row.
  if (const auto* a = p.as<P::And>()) return predicate_may_fail(*a->left) || predicate_may_fail(*a->right);
  if (const auto* o = p.as<P::Or>()) return predicate_may_fail(*o->left) || predicate_may_fail(*o->right);
  if (const auto* x = p.as<P::Xor>()) return predicate_may_fail(*x->left) || predicate_may_fail(*x->right);
  if (const auto* n = p.as<P::Not>()) return predicate_may_fail(*n->operand);
  if (const auto* n = p.as<P::IsNull>()) return expression_may_fail(n->expr);
  if (const auto* n = p.as<P::IsNotNull>()) return expression_may_fail(n->expr);
  if (const auto* in = p.as<P::In>()) return expression_may_fail(in->expr) || any_may_fail(in->list);
  // Unlike the list of In, the literal set holds no expressions to evaluate, so only the tested
  // value matters.
  if (const auto* in = p.as<P::InLiteralSet>()) return expression_may_fail(in->expr);
  if (const auto* in = p.as<P::InExpression>()) {
    return expression_may_fail(in->expr) || expression_may_fail(in->list_expr);
  }
  if (const auto* s = p.as<P::StartsWith>()) return expression_may_fail(s->expr) || expression_may_fail(s->pattern);
  if (const auto* s = p.as<P::EndsWith>()) return expression_may_fail(s->expr) || expression_may_fail(s->pattern);
  if (const auto* s = p.as<P::Contains>()) return expression_may_fail(s->expr) || expression_may_fail(s->pattern);
  if (const auto* x = p.as<P::Exists>()) {
    return patterns_may_fail(x->patterns) || (x->where_clause && predicate_may_fail(**x->where_clause));
  }
  // A label check is the one remaining kind known not to fail.
  return !p.is<P::LabelCheck>();
}

// Only the name and the single argument decide; DISTINCT is not looked at. So max(n.age) passes,
// while sum(n.age) does not, and max(n.age + 1) passes only if n.age has a range that leaves room
// for the addition.
bool aggregate_cannot_fail(const Expression& e) {
  const auto* f = e.as<E::FunctionCall>();
  if (f == nullptr || f->args.size() != 1) return false;
  const std::string name = normalised_function_name(f->name);
  if (name == "count" && f->args.front().is<E::Star>()) return true;
  // Values of every kind are counted, collected and ordered; a sum or an average is not.
  return (name == "count" || name == "collect" || name == "min" || name == "max") &&
         !expression_may_fail(f->args.front());
}

}  // namespace tovlex::cypher
