#include "engine/languages/cypher/planner/weighed_projection.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/ast/aggregate_names.h"
#include "engine/languages/cypher/ast/expression_text.h"
#include "engine/languages/cypher/planner/clause_expression_walk.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/join_order.h"
#include "engine/languages/cypher/planner/tree_walk.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {
namespace {

using E = Expression;
using P = Predicate;

constexpr std::string_view kRowWeightPrefix = "__row_weight_";

std::string_view function_base_name(std::string_view name) {
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return name;
}

bool is_plain_count(const E::FunctionCall& f) {
  return !f.distinct && f.args.size() == 1 && ascii_iequals(function_base_name(f.name), "count");
}

// sum(w) of a row weight: the weights of the copies it stands for, added up.
bool is_row_weight_sum(const E::FunctionCall& f) {
  if (f.distinct || f.args.size() != 1 || !ascii_iequals(function_base_name(f.name), "sum")) return false;
  const auto* v = f.args.front().as<E::Variable>();
  return v != nullptr && is_row_weight_name(v->name);
}

}  // namespace

bool sums_exactly(const E::FunctionCall& f) {
  if (f.args.size() != 1 || f.args.front().is<E::Star>()) return false;
  const std::string_view name = function_base_name(f.name);
  return (ascii_iequals(name, "sum") || ascii_iequals(name, "avg") || ascii_iequals(name, "mean") ||
          ascii_iequals(name, "average")) &&
         !expression_may_fail(f.args.front());
}

bool is_copyable_sum(const E::FunctionCall& f) { return !f.distinct && sums_exactly(f); }

namespace {

// Whether every aggregate the expression calls is count, min, max, a DISTINCT one, a sum of
// row weights or a sum or mean of a value that cannot fail; `counts` tells whether one that
// sees the weights is among them.
bool predicate_aggregates_weighable(const Predicate& p, bool& counts);

bool aggregates_weighable(const Expression& e, bool& counts) {
  if (e.is<E::WindowFunction>()) return false;
  if (const auto* f = e.as<E::FunctionCall>(); f != nullptr && is_aggregate_function_name(f->name)) {
    const std::string_view name = function_base_name(f->name);
    if (is_plain_count(*f) || is_row_weight_sum(*f) || is_sum_of_copies(*f) || is_copyable_sum(*f)) {
      counts = true;
    } else if (!f->distinct && !ascii_iequals(name, "min") && !ascii_iequals(name, "max")) {
      return false;
    }
  }
  bool ok = true;
  for_each_expression_child(
      e, [&](const Expression& c) { ok = ok && aggregates_weighable(c, counts); },
      [&](const Predicate& c) { ok = ok && predicate_aggregates_weighable(c, counts); },
      [](const auto&) {});
  return ok;
}

bool predicate_aggregates_weighable(const Predicate& p, bool& counts) {
  bool ok = true;
  for_each_predicate_child(
      p, [&](const Expression& c) { ok = ok && aggregates_weighable(c, counts); },
      [&](const Predicate& c) { ok = ok && predicate_aggregates_weighable(c, counts); },
      [](const auto&) {});
  return ok;
}

// count(*) or count(v) of a WITH under a name nothing after it reads: it cannot fail, and what
// it counts is never seen.
bool unread_count(const ReturnItem& item, const NameSet& read_after) {
  const auto* f = item.expression.as<E::FunctionCall>();
  if (f == nullptr || !item.alias || read_after.contains(*item.alias) || f->args.size() != 1) return false;
  if (!ascii_iequals(function_base_name(f->name), "count")) return false;
  return f->args.front().is<E::Star>() || f->args.front().is<E::Variable>();
}

void weigh_counts(Expression& e, const Expression& weight) {
  if (auto* f = e.as<E::FunctionCall>(); f != nullptr && is_aggregate_function_name(f->name)) {
    if (is_row_weight_sum(*f)) {
      f->args.front() = E(E::Multiply{std::move(f->args.front()), weight});
      return;
    }
    if (is_sum_of_copies(*f)) {
      f->args.back() = E(E::Multiply{std::move(f->args.back()), weight});
      return;
    }
    if (is_copyable_sum(*f)) {
      f->name = std::string(ascii_iequals(function_base_name(f->name), "sum") ? kSumOfCopiesName : kMeanOfCopiesName);
      f->args.push_back(weight);
      return;
    }
    if (!is_plain_count(*f)) return;
    Expression term = weight;
    if (!f->args.front().is<E::Star>()) {
      E::Case c;
      c.when_clauses.push_back(CaseWhen{CaseCondition{P(P::IsNull{f->args.front()})},
                                        E(E::Literal{Value::int64(0)})});
      c.else_expr = weight;
      term = E(std::move(c));
    }
    e = E(E::FunctionCall{"sum", {std::move(term)}, false});
    return;
  }
  for_each_expression_child(
      e, [&](Expression& c) { weigh_counts(c, weight); }, [](Predicate&) {}, [](auto&) {});
}

// A whole number made of row weights, COUNT subqueries and integers: what the weights are.
bool whole_weight(const Expression& e) {
  if (const auto* v = e.as<E::Variable>()) return is_row_weight_name(v->name);
  if (const auto* l = e.as<E::Literal>()) return l->value.is_int64();
  if (e.is<E::CountSubquery>()) return true;
  if (const auto* m = e.as<E::Multiply>()) return whole_weight(*m->left) && whole_weight(*m->right);
  if (const auto* a = e.as<E::Add>()) return whole_weight(*a->left) && whole_weight(*a->right);
  if (const auto* s = e.as<E::Subtract>()) return whole_weight(*s->left) && whole_weight(*s->right);
  if (const auto* f = e.as<E::FunctionCall>()) {
    return !f->distinct && f->args.size() == 1 && ascii_iequals(f->name, "sign") && whole_weight(f->args.front());
  }
  if (const auto* c = e.as<E::Case>()) {
    if (c->operand || !c->else_expr || !whole_weight(**c->else_expr)) return false;
    return std::all_of(c->when_clauses.begin(), c->when_clauses.end(),
                       [](const CaseWhen& w) { return whole_weight(w.result); });
  }
  return false;
}

// Finds a call whose value changes from one evaluation to the next: copies of a row would not
// all see the same.
struct VaryingCallFinder : ClauseExpressionWalk<VaryingCallFinder, true> {
  bool found = false;

  void expr(const Expression& e) {
    if (const auto* f = e.as<E::FunctionCall>()) {
      std::string name = ascii_lower(f->name);
      if (name.starts_with("tovlex.")) name.erase(0, 7);
      for (std::string_view always : {"rand", "random", "randomuuid", "timestamp"}) {
        found = found || name == always;
      }
      for (std::string_view now : {"date", "datetime", "localdatetime", "localtime", "time"}) {
        found = found || (f->args.empty() && name == now);
      }
    }
    expression_children(e);
  }
};

bool clauses_may_vary_impl(const std::vector<Clause>& clauses, std::size_t from, std::size_t to) {
  VaryingCallFinder finder;
  for (std::size_t k = from; k < to; ++k) finder.clause(clauses[k]);
  return finder.found;
}

// Rows returned one by one, sorted on every column: a group's copies can be made again where
// the rows are returned, as rows that tie on every sort key show the same values wherever they
// came from. A limit keeps no more than SKIP + LIMIT copies of one row. Nothing when the
// projection at clauses[j] is not such a RETURN; else how many copies of a row may show, if
// that is bounded.
std::optional<std::int64_t> literal_count(const Clause& c) {
  const Expression* e = nullptr;
  if (const auto* s = c.as<Clause::Skip>()) e = &s->clause.count;
  if (const auto* l = c.as<Clause::Limit>()) e = &l->clause.count;
  const auto* lit = e != nullptr ? e->as<E::Literal>() : nullptr;
  if (lit == nullptr || !lit->value.is_int64() || lit->value.as_int64() < 0) return std::nullopt;
  return lit->value.as_int64();
}

std::optional<RowCopies> returned_copies(const std::vector<Clause>& clauses, std::size_t j) {
  const auto* r = clauses[j].as<Clause::Return>();
  if (r == nullptr || r->clause.distinct || r->clause.having || r->clause.items.empty()) return std::nullopt;
  for (const ReturnItem& item : r->clause.items) {
    if (item.expression.is<E::Star>() || expression_calls_aggregate(item.expression)) return std::nullopt;
  }
  if (j + 1 >= clauses.size() || clauses_may_vary_impl(clauses, j, clauses.size())) return std::nullopt;
  const auto* order = clauses[j + 1].as<Clause::OrderBy>();
  if (order == nullptr || !order_by_is_total(r->clause.items, false, order->clause)) return std::nullopt;
  for (const OrderItem& item : order->clause.items) {
    if (expression_calls_aggregate(item.expression)) return std::nullopt;
  }
  RowCopies out;
  std::optional<std::int64_t> skip = 0;
  for (std::size_t i = j + 2; i < clauses.size(); ++i) {
    if (clauses[i].is<Clause::Skip>()) {
      skip = literal_count(clauses[i]);
    } else if (clauses[i].is<Clause::Limit>()) {
      const std::optional<std::int64_t> limit = literal_count(clauses[i]);
      if (skip && limit && *limit <= (std::int64_t{1} << 40) && *skip <= (std::int64_t{1} << 40)) {
        // One copy at least: the RETURN still evaluates each row, as the plain plan does.
        out.most = std::max<std::int64_t>(*skip + *limit, 1);
      }
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// UNWIND range(1, the weight, or at most `most`) AS <copy>: the copies of each row again.
Clause copies_of(const Expression& weight, std::optional<std::int64_t> most, std::string name) {
  Expression count = weight;
  if (most) {
    E::Case c;
    c.when_clauses.push_back(CaseWhen{
        CaseCondition{Predicate(Predicate::Comparison{weight, ComparisonOp::LessThan,
                                                      E(E::Literal{Value::int64(*most)})})},
        weight});
    c.else_expr = E(E::Literal{Value::int64(*most)});
    count = E(std::move(c));
  }
  UnwindClause u{E(E::FunctionCall{"range", {E(E::Literal{Value::int64(1)}), std::move(count)}, false}),
                 std::move(name)};
  return Clause(Clause::Unwind{std::move(u)});
}

}  // namespace

bool clauses_may_vary(const std::vector<Clause>& clauses, std::size_t from, std::size_t to) {
  return clauses_may_vary_impl(clauses, from, to);
}

bool sums_row_weights(const Expression::FunctionCall& f) {
  return !f.distinct && f.args.size() == 1 && ascii_iequals(function_base_name(f.name), "sum") &&
         whole_weight(f.args.front());
}

bool is_sum_of_copies(const Expression::FunctionCall& f) {
  return f.args.size() == 2 && (f.name == kSumOfCopiesName || f.name == kMeanOfCopiesName);
}

std::string row_weight_name(std::size_t n) { return std::string(kRowWeightPrefix) + std::to_string(n); }

bool is_row_weight_name(std::string_view name) { return name.starts_with(kRowWeightPrefix); }

namespace {
constexpr std::string_view kRowCopyPrefix = "__row_copy_";
}  // namespace

std::string row_copy_name(std::size_t n) { return std::string(kRowCopyPrefix) + std::to_string(n); }

bool is_row_copy_name(std::string_view name) { return name.starts_with(kRowCopyPrefix); }

void add_clause_reads(const Clause& c, NameSet& out) {
  collect_clause_read_variables(c, out);
  const MatchClause* m = nullptr;
  if (const auto* x = c.as<Clause::Match>()) m = &x->clause;
  if (const auto* x = c.as<Clause::OptionalMatch>()) m = &x->clause;
  if (m != nullptr) collect_pattern_variables(m->patterns, out);
}

std::vector<ReturnItem>& projection_items(Clause& projection) {
  if (auto* r = projection.as<Clause::Return>()) return r->clause.items;
  return projection.as<Clause::With>()->clause.items;
}

std::optional<WeighedProjection> weighed_rows_at(const std::vector<Clause>& clauses, std::size_t j) {
  if (std::optional<RowCopies> copies = returned_copies(clauses, j)) {
    return WeighedProjection{true, false, copies};
  }
  return weighed_projection_at(clauses, j);
}

std::optional<WeighedProjection> weighed_projection_at(const std::vector<Clause>& clauses, std::size_t j) {
  const std::vector<ReturnItem>* items = nullptr;
  bool distinct = false;
  // What a WITH's own WHERE and the clauses after it read, gathered the first time an aggregate
  // of the WITH asks (a walk over the rest of the statement).
  std::optional<NameSet> read_after;
  const auto reads_after = [&]() -> const NameSet& {
    if (!read_after) {
      read_after.emplace();
      const WithClause& w = clauses[j].as<Clause::With>()->clause;
      if (w.where_clause) collect_predicate_variables(w.where_clause->predicate, *read_after);
      for (std::size_t k = j + 1; k < clauses.size(); ++k) add_clause_reads(clauses[k], *read_after);
    }
    return *read_after;
  };
  if (const auto* r = clauses[j].as<Clause::Return>()) {
    if (r->clause.having) return std::nullopt;
    items = &r->clause.items;
    distinct = r->clause.distinct;
  } else if (const auto* w = clauses[j].as<Clause::With>()) {
    // A WHERE of the WITH may name an aggregate by its text, which the rewrite changes.
    if (w->clause.where_clause && predicate_calls_aggregate(w->clause.where_clause->predicate)) {
      return std::nullopt;
    }
    items = &w->clause.items;
    distinct = w->clause.distinct;
  } else {
    return std::nullopt;
  }
  if (items->empty()) return std::nullopt;
  bool aggregating = false;
  bool counts = false;
  bool counts_alone = true;
  for (const ReturnItem& item : *items) {
    if (item.expression.is<E::Star>()) return std::nullopt;
    if (!executor::expression_contains_aggregate(item.expression)) {
      if (expression_calls_aggregate(item.expression)) return std::nullopt;
      counts_alone = false;
      continue;
    }
    aggregating = true;
    if (clauses[j].is<Clause::With>() && unread_count(item, reads_after())) {
      counts_alone = false;
      continue;
    }
    if (!aggregates_weighable(item.expression, counts)) return std::nullopt;
    // A row of weight 0 is one the statement does not have: a count's argument that may fail
    // must not be evaluated on it.
    const auto* f = item.expression.as<E::FunctionCall>();
    if (f == nullptr || !is_plain_count(*f) || expression_may_fail(f->args.front())) counts_alone = false;
  }
  if (!aggregating && !distinct) return std::nullopt;
  if (counts) {
    // An ORDER BY after the projection may name an aggregate by its text as well.
    for (std::size_t k = j + 1; k < clauses.size(); ++k) {
      const auto* o = clauses[k].as<Clause::OrderBy>();
      if (o == nullptr) {
        if (clauses[k].is<Clause::Skip>() || clauses[k].is<Clause::Limit>()) continue;
        break;
      }
      for (const OrderItem& item : o->clause.items) {
        if (expression_calls_aggregate(item.expression)) return std::nullopt;
      }
    }
  }
  return WeighedProjection{counts, counts && counts_alone, std::nullopt};
}

void weigh_projection(std::vector<Clause>& clauses, std::size_t j, const WeighedProjection& projection,
                      const Expression& weight) {
  if (!projection.copies) {
    weigh_projection_counts(projection_items(clauses[j]), weight);
    return;
  }
  // A name no other UNWIND of copies binds.
  std::size_t n = 0;
  for (const Clause& c : clauses) {
    if (const auto* u = c.as<Clause::Unwind>(); u != nullptr && is_row_copy_name(u->clause.alias)) ++n;
  }
  std::string name = row_copy_name(n);
  while (std::any_of(clauses.begin(), clauses.end(), [&](const Clause& c) {
    const auto* u = c.as<Clause::Unwind>();
    return u != nullptr && u->clause.alias == name;
  })) {
    name = row_copy_name(++n);
  }
  clauses.insert(clauses.begin() + static_cast<std::ptrdiff_t>(j), copies_of(weight, projection.copies->most, std::move(name)));
}

void weigh_projection_counts(std::vector<ReturnItem>& items, const Expression& weight) {
  for (ReturnItem& item : items) {
    if (!executor::expression_contains_aggregate(item.expression)) continue;
    if (!item.alias) item.alias = expression_to_text(item.expression);
    weigh_counts(item.expression, weight);
  }
}

void follow_entity_names(const Clause& c, NameSet& entities) {
  const MatchClause* m = nullptr;
  if (const auto* x = c.as<Clause::Match>()) m = &x->clause;
  if (const auto* x = c.as<Clause::OptionalMatch>()) m = &x->clause;
  if (m != nullptr) {
    for (const Pattern& p : m->patterns) {
      for (const PatternElement& e : p.elements) {
        if (const NodePattern* n = e.node(); n != nullptr && n->variable) entities.insert(*n->variable);
        if (const EdgePattern* r = e.edge(); r != nullptr && r->variable) entities.insert(*r->variable);
      }
    }
    for (const PathAssignment& a : m->path_assignments) entities.erase(a.variable);
    return;
  }
  if (c.is<Clause::Where>() || c.is<Clause::Filter>()) return;
  if (const auto* w = c.as<Clause::With>()) {
    NameSet next;
    for (const ReturnItem& item : w->clause.items) {
      const auto* v = item.expression.as<E::Variable>();
      if (v != nullptr && entities.contains(v->name)) next.insert(item.alias.value_or(v->name));
    }
    entities = std::move(next);
    return;
  }
  NameSet bound;
  collect_clause_bound_variables(c, bound);
  for (const std::string& name : bound) entities.erase(name);
}

}  // namespace tovlex::cypher
