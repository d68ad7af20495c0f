// Simplifications of projections, and LIMIT and DISTINCT carried to where rows are produced:
// count(v) of a never-null variable becomes count(*), a WITH that only passes variables through
// disappears, an aggregate over two MATCH clauses is split into a WITH and a RETURN, and the
// MATCH or the aggregation learns the LIMIT or the DISTINCT variable it may stop at.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/ast/expression_text.h"
#include "engine/languages/cypher/planner/distinct_upstream.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/pass_functions.h"
#include "engine/languages/cypher/planner/planner_names.h"
#include "engine/languages/cypher/planner/tree_walk.h"

namespace tovlex::cypher {
namespace {

using E = Expression;

bool projection_item_aggregates(const ReturnItem& item) {
  return executor::expression_contains_aggregate(item.expression);
}

void add_match_element_variables(const MatchClause& m, NameSet& out) {
  for (const Pattern& p : m.patterns) {
    for (const PatternElement& e : p.elements) {
      if (const NodePattern* n = e.node(); n != nullptr && n->variable) out.insert(*n->variable);
      if (const EdgePattern* r = e.edge(); r != nullptr && r->variable) out.insert(*r->variable);
    }
  }
}

// A literal integer above zero.
std::optional<std::uint64_t> positive_literal_count(const Expression& e) {
  const auto* l = e.as<E::Literal>();
  if (l == nullptr || !l->value.is_int64()) return std::nullopt;
  const std::int64_t n = l->value.as_int64();
  if (n <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

bool is_window_item(const ReturnItem& item) { return item.expression.is<E::WindowFunction>(); }

// The variable a Variable or PropertyAccess names.
const std::string* projected_variable_name(const Expression& e) {
  if (const auto* v = e.as<E::Variable>()) return &v->name;
  if (const auto* p = e.as<E::PropertyAccess>()) return &p->variable;
  return nullptr;
}

// ---- push_distinct_into_match ------------------------------------------------------------------

struct DistinctProjection {
  std::string var;
  bool aggregate_only = false;
};

bool duplicate_insensitive_call(const E::FunctionCall& call) {
  const std::string name = normalised_function_name(call.name);
  if (name == "min" || name == "max") return true;
  return call.distinct && (name == "collect" || name == "count");
}

std::optional<DistinctProjection> distinct_projection(const ReturnClause& r) {
  if (r.items.empty()) return std::nullopt;
  const bool any_aggregate = std::any_of(r.items.begin(), r.items.end(), projection_item_aggregates);
  const std::string* var = nullptr;
  auto same_var = [&](const std::string* name) {
    if (name == nullptr) return false;
    if (var == nullptr) var = name;
    return *var == *name;
  };
  if (r.distinct && !any_aggregate) {
    for (const ReturnItem& item : r.items) {
      if (!same_var(projected_variable_name(item.expression))) return std::nullopt;
    }
    return DistinctProjection{*var, false};
  }
  for (const ReturnItem& item : r.items) {
    const auto* call = item.expression.as<E::FunctionCall>();
    if (call == nullptr || !duplicate_insensitive_call(*call) || call->args.size() != 1 ||
        !same_var(projected_variable_name(call->args[0]))) {
      return std::nullopt;
    }
  }
  return DistinctProjection{*var, true};
}

bool pattern_has_node_variable(const Pattern& p, const std::string& var) {
  return std::any_of(p.elements.begin(), p.elements.end(), [&](const PatternElement& e) {
    const NodePattern* n = e.node();
    return n != nullptr && n->variable && *n->variable == var;
  });
}

// A condition between the MATCH and its RETURN may run after the matcher has kept one row per
// distinct node; that is only the same when the condition reads nothing but that node.
bool condition_reads_only(const Predicate& p, const std::string& var) {
  NameSet read;
  collect_predicate_variables(p, read);
  return std::all_of(read.begin(), read.end(), [&](const std::string& n) { return n == var; });
}

// ---- desugar_multi_match_return_aggregate --------------------------------------------------------

bool is_plain_match_clause(const Clause& c) {
  const auto* m = c.as<Clause::Match>();
  return m != nullptr && m->clause.path_assignments.empty();
}

bool projection_has_star_item(const std::vector<ReturnItem>& items) {
  return std::any_of(items.begin(), items.end(),
                     [](const ReturnItem& item) { return item.expression.is<E::Star>(); });
}

bool clause_reads_whole_scope(const Clause& c) {
  if (const auto* r = c.as<Clause::Return>()) return projection_has_star_item(r->clause.items);
  if (const auto* w = c.as<Clause::With>()) return projection_has_star_item(w->clause.items);
  if (const auto* s = c.as<Clause::CallSubquery>()) {
    return std::holds_alternative<SubqueryImport::All>(s->import.kind);
  }
  return false;
}

std::string dgr_group_name(std::size_t j) { return "__dgr_grp_" + std::to_string(j); }

}  // namespace

namespace {

// Makes each count(v) in `e` of a variable that every row binds count(*): it counts the rows.
// Conditions inside `e` are left as they are. True when something changed.
bool count_bound_variables_as_rows(Expression& e, const NameSet& required, const NameSet& optional) {
  if (auto* call = e.as<E::FunctionCall>();
      call != nullptr && !call->distinct && call->args.size() == 1 && normalised_function_name(call->name) == "count") {
    const auto* v = call->args[0].as<E::Variable>();
    if (v != nullptr && required.contains(v->name) && !optional.contains(v->name)) {
      call->args[0] = E::Star{};
      return true;
    }
  }
  bool changed = false;
  for_each_expression_child(
      e, [&](Expression& child) { changed = count_bound_variables_as_rows(child, required, optional) || changed; },
      [](Predicate&) {}, [](auto&) {});
  return changed;
}

}  // namespace

namespace {

// Whether the ORDER BY right after clauses[j] names an aggregate: it finds it among the
// projection's items by the expression as written.
bool sort_names_an_aggregate(const std::vector<Clause>& clauses, std::size_t j) {
  if (j + 1 >= clauses.size()) return false;
  const auto* o = clauses[j + 1].as<Clause::OrderBy>();
  return o != nullptr && std::any_of(o->clause.items.begin(), o->clause.items.end(), [](const OrderItem& item) {
           return executor::expression_contains_aggregate(item.expression);
         });
}

}  // namespace

void rewrite_count_bound_var_to_star(CypherQuery& q, const PassContext& ctx) {
  // Each projection counts the rows of the clauses since the one before it: a name a MATCH of
  // those clauses binds is never null there (a row where it was null matches nothing), unless an
  // OPTIONAL MATCH binds it too.
  NameSet required;
  NameSet optional;
  for (std::size_t i = 0; i < q.clauses.size(); ++i) {
    ctx.limits.check_at(i);
    Clause& c = q.clauses[i];
    if (const auto* m = c.as<Clause::Match>()) add_match_element_variables(m->clause, required);
    if (const auto* m = c.as<Clause::OptionalMatch>()) add_match_element_variables(m->clause, optional);
    std::vector<ReturnItem>* items = nullptr;
    if (auto* r = c.as<Clause::Return>()) {
      if (!r->clause.distinct && !r->clause.having) items = &r->clause.items;
    } else if (auto* w = c.as<Clause::With>()) {
      if (!w->clause.distinct) items = &w->clause.items;
    } else {
      continue;
    }
    if (items != nullptr && !required.empty() && !sort_names_an_aggregate(q.clauses, i)) {
      for (ReturnItem& item : *items) {
        // The column keeps the name the item had as written.
        const std::string written = item.alias ? std::string() : expression_to_text(item.expression);
        if (count_bound_variables_as_rows(item.expression, required, optional) && !item.alias) {
          item.alias = written;
        }
      }
    }
    required.clear();
    optional.clear();
  }
}

void fold_pass_through_with(CypherQuery& q, const PassContext& ctx) {
  auto& clauses = q.clauses;
  if (!clauses.empty() && clauses.back().is<Clause::Call>()) return;
  const std::size_t n = clauses.size();
  // What the statement reads is gathered once, so that each WITH is judged in time of its own
  // items rather than of the whole statement. A WITH is folded when no clause after it reads a
  // name bound before it that it does not pass on: with `last_read` the last clause that reads a
  // name, those are the names bound before it whose last read lies after it (`live`).
  std::map<std::string, std::size_t, std::less<>> last_read;
  for (std::size_t i = 0; i < n; ++i) {
    ctx.limits.check_at(i);
    NameSet read;
    collect_clause_read_variables(clauses[i], read);
    for (const std::string& name : read) last_read[name] = i;
  }
  // whole_scope_after[i]: a clause after clause i reads whatever is in scope (RETURN *, CALL (*)),
  // which the WITH narrows.
  std::vector<char> whole_scope_after(n + 1, 0);
  for (std::size_t i = n; i-- > 1;) {
    whole_scope_after[i - 1] = whole_scope_after[i] || clause_reads_whole_scope(clauses[i]);
  }
  std::vector<std::vector<std::string>> expires(n);
  NameSet before;
  NameSet live;
  std::vector<char> erased(n, 0);
  bool any_erased = false;
  for (std::size_t m = 0; m < n; ++m) {
    ctx.limits.check_at(m);
    for (const std::string& name : expires[m]) live.erase(name);
    const auto* w = clauses[m].as<Clause::With>();
    bool removable = w != nullptr && !w->clause.distinct && !w->clause.where_clause &&
                     !w->clause.group_limit_hint && !w->clause.items.empty();
    NameSet passed;
    if (removable) {
      for (const ReturnItem& item : w->clause.items) {
        const auto* v = item.expression.as<E::Variable>();
        if (v == nullptr || (item.alias && *item.alias != v->name)) {
          removable = false;
          break;
        }
        passed.insert(v->name);
      }
    }
    if (removable && m + 1 < n) {
      const Clause& next = clauses[m + 1];
      removable = !next.is<Clause::OrderBy>() && !next.is<Clause::Skip>() && !next.is<Clause::Limit>();
    }
    if (removable) removable = !whole_scope_after[m];
    if (removable) {
      std::size_t kept = 0;
      for (const std::string& name : passed) kept += live.contains(name) ? 1 : 0;
      removable = kept == live.size();
    }
    if (removable) {
      erased[m] = 1;
      any_erased = true;
      continue;
    }
    NameSet bound;
    collect_clause_bound_variables(clauses[m], bound);
    for (const std::string& name : bound) {
      if (!before.insert(name).second) continue;
      const auto it = last_read.find(name);
      if (it == last_read.end() || it->second <= m) continue;
      live.insert(name);
      expires[it->second].push_back(name);
    }
  }
  if (!any_erased) return;
  std::vector<Clause> kept;
  kept.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!erased[i]) kept.push_back(std::move(clauses[i]));
  }
  clauses = std::move(kept);
}

void desugar_multi_match_return_aggregate(CypherQuery& q, const PassContext& ctx) {
  auto& clauses = q.clauses;
  std::size_t at = clauses.size();
  for (std::size_t i = 0; i + 2 < clauses.size(); ++i) {
    ctx.limits.check_at(i);
    if (is_plain_match_clause(clauses[i]) && is_plain_match_clause(clauses[i + 1]) &&
        clauses[i + 2].is<Clause::Return>()) {
      at = i + 2;
      break;
    }
  }
  if (at == clauses.size()) return;
  const ReturnClause& r = clauses[at].as<Clause::Return>()->clause;
  if (r.having || r.distinct || r.items.empty()) return;
  const std::string* group_var = nullptr;
  bool any_group = false;
  bool any_aggregate = false;
  for (const ReturnItem& item : r.items) {
    if (projection_item_aggregates(item)) {
      if (!item.alias) return;
      any_aggregate = true;
      continue;
    }
    const std::string* var = projected_variable_name(item.expression);
    if (var == nullptr || (group_var != nullptr && *group_var != *var)) return;
    group_var = var;
    any_group = true;
  }
  if (!any_group || !any_aggregate) return;
  // Behind the new WITH only the RETURN's columns are in scope: an ORDER BY that reads a.name
  // through `a` itself would read nothing.
  NameSet columns;
  collect_clause_bound_variables(clauses[at], columns);
  NameSet read_after;
  for (std::size_t i = at + 1; i < clauses.size(); ++i) {
    collect_clause_read_variables(clauses[i], read_after);
  }
  for (const std::string& name : read_after) {
    if (!columns.contains(name)) return;
  }

  WithClause with;
  ReturnClause ret;
  for (std::size_t j = 0; j < r.items.size(); ++j) {
    const ReturnItem& item = r.items[j];
    if (projection_item_aggregates(item)) {
      with.items.push_back(ReturnItem{item.expression, item.alias});
      ret.items.push_back(ReturnItem{E::Variable{*item.alias}, item.alias});
      continue;
    }
    with.items.push_back(ReturnItem{item.expression, dgr_group_name(j)});
    std::string column;
    if (item.alias) {
      column = *item.alias;
    } else if (const auto* v = item.expression.as<E::Variable>()) {
      column = v->name;
    } else {
      const auto* p = item.expression.as<E::PropertyAccess>();
      column = p->variable + "." + p->property;
    }
    ret.items.push_back(ReturnItem{E::Variable{dgr_group_name(j)}, std::move(column)});
  }
  clauses[at] = Clause::With{std::move(with)};
  clauses.insert(clauses.begin() + static_cast<std::ptrdiff_t>(at) + 1, Clause::Return{std::move(ret)});
}

void push_limit_into_match(CypherQuery& q, const PassContext& ctx) {
  auto& clauses = q.clauses;
  if (clauses.size() < 3) return;
  const auto* match = clauses[0].as<Clause::Match>();
  if (match == nullptr) return;
  // The shape only ever fits at the first clause, as the MATCH must be the statement's first.
  std::size_t ret = 1;
  bool with_where = false;
  if (clauses[1].is<Clause::Where>() && clauses.size() > 2 &&
      (clauses[2].is<Clause::Return>() || clauses[2].is<Clause::With>())) {
    ret = 2;
    with_where = true;
  } else if (!clauses[1].is<Clause::Return>() && !clauses[1].is<Clause::With>()) {
    return;
  }
  // A RETURN ends the statement; after a WITH the clauses past the LIMIT read only the rows the
  // LIMIT keeps, so they may match again (but a UNION arm is a statement of its own).
  const bool is_with = clauses[ret].is<Clause::With>();
  for (std::size_t i = 1; i < clauses.size(); ++i) {
    ctx.limits.check_at(i);
    if (clauses[i].is<Clause::Union>()) return;
    if (!is_with && (clauses[i].is<Clause::Match>() || clauses[i].is<Clause::OptionalMatch>())) return;
  }
  // RETURN|WITH ... [SKIP s] LIMIT n: the MATCH needs s + n rows at most.
  std::size_t at = ret + 1;
  std::optional<std::uint64_t> skip;
  if (at < clauses.size() && clauses[at].is<Clause::Skip>()) {
    const auto* l = clauses[at].as<Clause::Skip>()->clause.count.as<E::Literal>();
    if (l == nullptr || !l->value.is_int64() || l->value.as_int64() < 0) return;
    skip = static_cast<std::uint64_t>(l->value.as_int64());
    ++at;
  }
  if (at >= clauses.size() || !clauses[at].is<Clause::Limit>()) return;
  const std::vector<ReturnItem>* items = nullptr;
  bool distinct = false;
  if (is_with) {
    const WithClause& w = clauses[ret].as<Clause::With>()->clause;
    if (w.where_clause || w.group_limit_hint) return;
    items = &w.items;
    distinct = w.distinct;
  } else {
    const ReturnClause& r = clauses[ret].as<Clause::Return>()->clause;
    if (r.having) return;
    items = &r.items;
    distinct = r.distinct;
  }
  if (std::any_of(items->begin(), items->end(), [](const ReturnItem& item) {
        return projection_item_aggregates(item) || is_window_item(item);
      })) {
    return;
  }
  const auto n = positive_literal_count(clauses[at].as<Clause::Limit>()->clause.count);
  if (!n) return;
  std::uint64_t rows = *n;
  if (skip && __builtin_add_overflow(rows, *skip, &rows)) return;
  // With the hint the MATCH stops after n rows, so the WHERE and the projection never see the
  // rest: one that would fail on a later row must keep seeing every row.
  if (std::any_of(items->begin(), items->end(),
                  [](const ReturnItem& item) { return expression_may_fail(item.expression); })) {
    return;
  }
  if (with_where && predicate_may_fail(clauses[1].as<Clause::Where>()->clause.predicate)) return;
  const auto& patterns = match->clause.patterns;
  if (patterns.empty()) return;
  if (patterns.size() >= 2) {
    if (with_where) return;
    const bool lone_nodes = std::all_of(patterns.begin(), patterns.end(), [](const Pattern& p) {
      return p.elements.size() == 1 && p.elements[0].is_node();
    });
    if (!lone_nodes) return;
  }
  if (distinct) {
    // How many matches give s + n distinct rows is known only while matching: the executor
    // matches growing prefixes, and the projection, SKIP and LIMIT stay as they are.
    if (!match->clause.path_assignments.empty() && match->clause.path_assignments[0].is_shortest_path) return;
    clauses[0].as<Clause::Match>()->clause.distinct_limit_hint = rows;
    return;
  }
  clauses[0].as<Clause::Match>()->clause.limit_hint = rows;
  // Without a SKIP the MATCH gives exactly the rows the LIMIT would keep; after a SKIP both stay.
  if (!skip) clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(at));
}

void push_limit_into_aggregate(CypherQuery& q, const PassContext& ctx) {
  auto& clauses = q.clauses;
  for (std::size_t i = 1; i < clauses.size(); ++i) {
    ctx.limits.check_at(i);
    const auto* limit = clauses[i].as<Clause::Limit>();
    if (limit == nullptr) continue;
    const auto n = positive_literal_count(limit->clause.count);
    if (!n) continue;
    std::vector<ReturnItem>* items = nullptr;
    std::optional<std::uint64_t>* hint = nullptr;
    if (auto* r = clauses[i - 1].as<Clause::Return>(); r && !r->clause.distinct && !r->clause.having) {
      items = &r->clause.items;
      hint = &r->clause.group_limit_hint;
    } else if (auto* w = clauses[i - 1].as<Clause::With>();
               w && !w->clause.distinct && !w->clause.where_clause) {
      items = &w->clause.items;
      hint = &w->clause.group_limit_hint;
    }
    if (items == nullptr) continue;
    const bool grouped = std::any_of(items->begin(), items->end(), projection_item_aggregates);
    const bool keyed = std::any_of(items->begin(), items->end(),
                                   [](const ReturnItem& item) { return !projection_item_aggregates(item); });
    if (grouped && keyed) *hint = *n;
  }
}

void push_distinct_into_match(CypherQuery& q, const PassContext& ctx) {
  push_distinct_upstream(q, ctx);
  auto& clauses = q.clauses;
  for (std::size_t i = 0; i + 1 < clauses.size(); ++i) {
    ctx.limits.check_at(i);
    auto* m = clauses[i].as<Clause::Match>();
    if (m == nullptr) continue;
    const Predicate* between = nullptr;
    const ReturnClause* r = nullptr;
    // WITH DISTINCT x, like RETURN DISTINCT x, keeps one row per node of x (in the order of
    // their first rows), and what follows it sees x alone: the match may drop the repeats.
    // Only the DISTINCT form: a WITH of aggregates is left to the aggregation.
    ReturnClause with_projection;
    auto projection_at = [&](std::size_t k) -> const ReturnClause* {
      if (const auto* ret = clauses[k].as<Clause::Return>()) return &ret->clause;
      if (const auto* with = clauses[k].as<Clause::With>(); with != nullptr && with->clause.distinct) {
        with_projection.items = with->clause.items;
        with_projection.distinct = true;
        return &with_projection;
      }
      return nullptr;
    };
    if (const ReturnClause* next = projection_at(i + 1)) {
      r = next;
    } else if (const auto* w = clauses[i + 1].as<Clause::Where>();
               w != nullptr && i + 2 < clauses.size()) {
      if (const ReturnClause* after = projection_at(i + 2)) {
        r = after;
        between = &w->clause.predicate;
      }
    }
    if (r == nullptr) continue;
    const std::optional<DistinctProjection> projection = distinct_projection(*r);
    if (!projection) continue;
    MatchClause& match = m->clause;
    if (match.patterns.size() != 1 || !pattern_has_node_variable(match.patterns[0], projection->var)) {
      continue;
    }
    if (between != nullptr && !condition_reads_only(*between, projection->var)) continue;
    if (match.where_clause && !condition_reads_only(match.where_clause->predicate, projection->var)) {
      continue;
    }
    match.distinct_node_hint = DistinctNodeHint{projection->var, projection->aggregate_only};
  }
}

}  // namespace tovlex::cypher
