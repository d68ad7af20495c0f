#include "engine/languages/cypher/executor/match_clause/where_clause.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/expression/node_check_memo.h"
#include "engine/languages/cypher/executor/match_clause/match_join.h"
#include "engine/languages/cypher/executor/match_clause/where_fast_paths.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/languages/cypher/planner/where_pushdown.h"
#include "engine/util/parallel.h"

namespace tovlex::cypher {

namespace {

// Rows a WHERE judges on the query threads at once from this many on.
constexpr std::size_t kParallelWhereRows = 4096;

// Calls `leaf` for every operand of the top-level AND chain, left to right. Nothing below an
// OR, XOR or NOT is visited: a condition there does not have to hold for a row to pass.
template <class Leaf>
void for_each_and_operand(const Predicate& pred, Leaf&& leaf) {
  const Predicate* current = &pred;
  while (const auto* conj = current->as<Predicate::And>()) {
    for_each_and_operand(*conj->left, leaf);
    current = &*conj->right;
  }
  leaf(*current);
}

}  // namespace

void collect_equality_conditions(const Predicate& pred, std::vector<EqualityCondition>& out) {
  for_each_and_operand(pred, [&](const Predicate& leaf) {
    const auto* cmp = leaf.as<Predicate::Comparison>();
    if (cmp == nullptr || cmp->op != ComparisonOp::Equals) return;
    const auto* access = cmp->left.as<Expression::PropertyAccess>();
    const auto* literal = cmp->right.as<Expression::Literal>();
    if (access == nullptr || literal == nullptr) {
      access = cmp->right.as<Expression::PropertyAccess>();
      literal = cmp->left.as<Expression::Literal>();
    }
    if (access == nullptr || literal == nullptr) return;
    out.push_back(EqualityCondition{access->variable, access->property, literal->value});
  });
}

void collect_in_list_conditions(const Predicate& pred, std::vector<InListCondition>& out) {
  for_each_and_operand(pred, [&](const Predicate& leaf) {
    if (const auto* in = leaf.as<Predicate::In>()) {
      const auto* access = in->expr.as<Expression::PropertyAccess>();
      if (access == nullptr) return;
      std::vector<Value> values;
      values.reserve(in->list.size());
      for (const Expression& item : in->list) {
        const auto* literal = item.as<Expression::Literal>();
        if (literal == nullptr) return;
        values.push_back(literal->value);
      }
      out.push_back(InListCondition{access->variable, access->property, std::move(values)});
    } else if (const auto* set = leaf.as<Predicate::InLiteralSet>()) {
      const auto* access = set->expr.as<Expression::PropertyAccess>();
      if (access == nullptr) return;
      out.push_back(InListCondition{access->variable, access->property, set->values.values()});
    }
  });
}

std::optional<std::string> bound_node_type(const DirGraph& graph, const std::string& variable,
                                           const std::vector<ResultRow>& rows) {
  PinGuard pin = graph.backend.pin_reads();
  for (const ResultRow& row : rows) {
    const std::optional<std::uint32_t> node = row.node_binding(variable);
    if (!node) continue;
    const std::optional<InternedKey> type = graph.backend.node_type_of(*node);
    if (!type) continue;
    return graph.interner.resolve(*type);
  }
  return std::nullopt;
}

void retain_rows_in_node_set(const DirGraph& graph, std::vector<ResultRow>& rows,
                             const std::string& variable, const std::string& type_name,
                             const NodeSet& nodes) {
  PinGuard pin = graph.backend.pin_reads();
  const InternedKey type_key = InternedKey::from_name(type_name);
  auto cannot_match = [&](const ResultRow& row) {
    const std::optional<std::uint32_t> node = row.node_binding(variable);
    if (!node) return true;
    const std::optional<InternedKey> type = graph.backend.node_type_of(*node);
    // A vanished node or one of another type is left to the full evaluation: the index only
    // speaks for the nodes of its own type.
    if (!type || *type != type_key) return false;
    return !nodes.contains(*node);
  };
  rows.erase(std::remove_if(rows.begin(), rows.end(), cannot_match), rows.end());
}

void apply_index_prefilters(const DirGraph& graph, const Predicate& pred,
                            std::vector<ResultRow>& rows) {
  std::vector<EqualityCondition> equalities;
  collect_equality_conditions(pred, equalities);
  for (const EqualityCondition& cond : equalities) {
    const std::optional<std::string> type = bound_node_type(graph, cond.variable, rows);
    if (!type) continue;
    std::optional<std::vector<std::uint32_t>> hits =
        graph.lookup_by_property(*type, cond.property, cond.value);
    if (!hits) continue;
    const NodeSet set(hits->begin(), hits->end());
    retain_rows_in_node_set(graph, rows, cond.variable, *type, set);
  }

  std::vector<InListCondition> lists;
  collect_in_list_conditions(pred, lists);
  for (const InListCondition& cond : lists) {
    const std::optional<std::string> type = bound_node_type(graph, cond.variable, rows);
    if (!type) continue;
    NodeSet set;
    bool answered = true;
    for (const Value& value : cond.values) {
      std::optional<std::vector<std::uint32_t>> hits =
          graph.lookup_by_property(*type, cond.property, value);
      if (!hits) {
        answered = false;
        break;
      }
      set.insert(hits->begin(), hits->end());
    }
    if (answered) retain_rows_in_node_set(graph, rows, cond.variable, *type, set);
  }
}

RowSet filter_where(const CypherExecutor& exec, const Predicate& pred, RowSet rows,
                    const WhereSteps& steps) {
  // The prefilters read the condition as written: folding may turn literals into shapes they
  // do not recognise, and they must see the same conditions the user wrote.
  apply_index_prefilters(exec.graph(), pred, rows.rows);
  const std::optional<Predicate> folded = steps.fold(pred);
  // A recognised spatial or distance condition filters the rows by itself; only the rest of the
  // condition, if any, is judged below.
  const Predicate* to_judge = folded ? &*folded : nullptr;
  if (folded) {
    const FastPathOutcome fast = apply_where_fast_paths(exec, *folded, rows.rows);
    if (fast.applied) to_judge = fast.remainder;
  }

  // One look per call, even for no rows: a WHERE over nothing must still report a timeout.
  check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
  if (to_judge == nullptr) return rows;

  // Stable compaction in place; an evaluation error discards everything.
  std::vector<ResultRow>& list = rows.rows;
  std::size_t kept = 0;
  if (steps.judge_for_thread && list.size() >= kParallelWhereRows &&
      !predicate_may_fail(*to_judge)) {
    // Nothing judged can fail, so which row is judged first is not seen: the rows are judged
    // on the query threads, then the kept ones moved up in order.
    std::vector<char> keep(list.size(), 0);
    parallel::for_each_chunk(list.size(), 0, [&](const parallel::Chunk& chunk) {
      const auto judge = steps.judge_for_thread();
      for (std::size_t i = chunk.begin; i < chunk.end && !chunk.stopped(); ++i) {
        if (is_check_position(i)) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
        const Truth truth = judge(*to_judge, list[i]);
        keep[i] = truth.has_value() && *truth ? 1 : 0;
      }
    });
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (keep[i] == 0) continue;
      if (kept != i) list[kept] = std::move(list[i]);
      ++kept;
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
    return rows;
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0 && is_check_position(i)) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    const Truth truth = steps.judge(*to_judge, list[i]);
    if (!truth.has_value() || !*truth) continue;
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
  return rows;
}

namespace {

// A judge that answers the parts of the condition that read one node once per node.
std::function<Truth(const Predicate&, const ResultRow&)> judge_with_node_memo(
    const CypherExecutor& exec) {
  struct Memo {
    std::optional<NodeCheckMemo> memo;
    const Predicate* memo_for = nullptr;
  };
  auto state = std::make_shared<Memo>();
  return [&exec, state](const Predicate& p, const ResultRow& row) {
    if (state->memo_for != &p) {
      state->memo.emplace(exec, p);
      state->memo_for = &p;
    }
    return state->memo->judge(exec, p, row);
  };
}

}  // namespace

RowSet CypherExecutor::execute_where(const Predicate& pred, RowSet rows) {
  const CypherExecutor& exec = *this;
  const WhereSteps steps{[&exec](const Predicate& p) { return fold_constant_predicate(exec, p); },
                         judge_with_node_memo(exec),
                         [&exec] { return judge_with_node_memo(exec); }};
  return filter_where(*this, pred, std::move(rows), steps);
}

namespace {

// Operands and conditions the WHERE step judges row by row. `judged` widens them to every
// arithmetic operator, list literals and IN (for judged_row_by_row): none has a road of its own
// in the step, though some may fail.
bool expression_is_plain(const Expression& e, bool judged = false) {
  using E = Expression;
  if (e.is<E::PropertyAccess>() || e.is<E::Variable>() || e.is<E::Literal>() ||
      e.is<E::Parameter>()) {
    return true;
  }
  const auto both = [&](const Expression& l, const Expression& r) {
    return expression_is_plain(l, judged) && expression_is_plain(r, judged);
  };
  if (const auto* a = e.as<E::Add>()) return both(*a->left, *a->right);
  if (const auto* s = e.as<E::Subtract>()) return both(*s->left, *s->right);
  if (const auto* m = e.as<E::Multiply>()) return both(*m->left, *m->right);
  if (const auto* n = e.as<E::Negate>()) return expression_is_plain(*n->operand, judged);
  if (!judged) return false;
  if (const auto* d = e.as<E::Divide>()) return both(*d->left, *d->right);
  if (const auto* m = e.as<E::Modulo>()) return both(*m->left, *m->right);
  if (const auto* c = e.as<E::Concat>()) return both(*c->left, *c->right);
  if (const auto* l = e.as<E::ListLiteral>()) {
    return std::all_of(l->items.begin(), l->items.end(),
                       [](const Expression& item) { return expression_is_plain(item, true); });
  }
  return false;
}

bool predicate_is_plain(const Predicate& p, bool judged = false) {
  using P = Predicate;
  const auto plain = [&](const Expression& e) { return expression_is_plain(e, judged); };
  const auto both = [&](const Predicate& l, const Predicate& r) {
    return predicate_is_plain(l, judged) && predicate_is_plain(r, judged);
  };
  if (const auto* c = p.as<P::Comparison>()) return plain(c->left) && plain(c->right);
  if (const auto* a = p.as<P::And>()) return both(*a->left, *a->right);
  if (const auto* o = p.as<P::Or>()) return both(*o->left, *o->right);
  if (const auto* x = p.as<P::Xor>()) return both(*x->left, *x->right);
  if (const auto* n = p.as<P::Not>()) return predicate_is_plain(*n->operand, judged);
  if (const auto* n = p.as<P::IsNull>()) return plain(n->expr);
  if (const auto* n = p.as<P::IsNotNull>()) return plain(n->expr);
  // Text tests have no road of their own in the WHERE step: each row is judged.
  if (const auto* s = p.as<P::StartsWith>()) return plain(s->expr) && plain(s->pattern);
  if (const auto* s = p.as<P::EndsWith>()) return plain(s->expr) && plain(s->pattern);
  if (const auto* s = p.as<P::Contains>()) return plain(s->expr) && plain(s->pattern);
  if (!judged) return false;
  // IN lists the prefilters take are told apart by judged_row_by_row.
  if (const auto* in = p.as<P::In>()) return plain(in->expr) && std::all_of(in->list.begin(), in->list.end(), plain);
  if (const auto* in = p.as<P::InExpression>()) return plain(in->expr) && plain(in->list_expr);
  return false;
}

}  // namespace

bool judged_row_by_row(const Predicate& where) {
  if (!predicate_is_plain(where, true)) return false;
  std::vector<EqualityCondition> equalities;
  collect_equality_conditions(where, equalities);
  std::vector<InListCondition> lists;
  collect_in_list_conditions(where, lists);
  return equalities.empty() && lists.empty();
}

bool joinable_where_filter(const Predicate& where) {
  if (!predicate_is_plain(where) || predicate_may_fail(where)) return false;
  std::vector<EqualityCondition> equalities;
  collect_equality_conditions(where, equalities);
  std::vector<InListCondition> lists;
  collect_in_list_conditions(where, lists);
  return equalities.empty() && lists.empty();
}

bool first_pattern_binds_reads(const MatchClause& clause, const Predicate& filter) {
  NameSet bound;
  for (const PatternElement& element : clause.patterns.front().elements) {
    if (const NodePattern* n = element.node()) {
      if (n->variable) bound.insert(*n->variable);
    } else if (const EdgePattern* e = element.edge()) {
      if (e->variable && !e->var_length) bound.insert(*e->variable);
    }
  }
  NameSet read;
  collect_predicate_variables(filter, read);
  return std::all_of(read.begin(), read.end(), [&](const std::string& name) { return bound.contains(name); });
}

std::vector<std::string> names_deciding_runs(const std::vector<std::string>& needed,
                                             const Predicate* filter) {
  std::vector<std::string> names = needed;
  if (filter != nullptr) {
    NameSet read;
    collect_predicate_variables(*filter, read);
    names.insert(names.end(), read.begin(), read.end());
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
  }
  return names;
}

const Predicate* where_left_to_judge(const CypherExecutor& exec, const MatchClause& clause,
                                     const Predicate* where) {
  if (where == nullptr || predicate_may_fail(*where)) return where;
  // Only a pattern that holds conditions can hold the WHERE's; most hold none, and a MATCH run
  // once per incoming row should not sort its WHERE each time to find that out.
  const auto holds_conditions = [](const Pattern& pattern) {
    return std::any_of(pattern.elements.begin(), pattern.elements.end(), [](const PatternElement& e) {
      const NodePattern* n = e.node();
      return n != nullptr && n->properties && !n->properties->empty();
    });
  };
  if (std::none_of(clause.patterns.begin(), clause.patterns.end(), holds_conditions)) return where;
  return where_covered_by_pattern(*where, clause.patterns, exec.params()) ? nullptr : where;
}

}  // namespace tovlex::cypher
