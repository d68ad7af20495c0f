#include "engine/languages/cypher/planner/distinct_upstream.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/ast/aggregate_names.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/or_sides_apart.h"
#include "engine/languages/cypher/planner/pass_functions.h"
#include "engine/languages/cypher/planner/tree_walk.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {
namespace {

using E = Expression;

bool item_aggregates(const ReturnItem& item) {
  return executor::expression_contains_aggregate(item.expression);
}

bool awkward_item(const ReturnItem& item) {
  return item.expression.is<E::Star>() || item.expression.is<E::WindowFunction>();
}

bool predicate_ignores_repeats(const Predicate& p);

// Whether every aggregate the expression calls gives the same value when some of its rows come
// more than once: min, max and the DISTINCT forms.
bool expression_ignores_repeats(const Expression& e) {
  if (const auto* f = e.as<E::FunctionCall>(); f != nullptr && is_aggregate_function_name(f->name)) {
    std::string_view name = f->name;
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
    if (!f->distinct && !ascii_iequals(name, "min") && !ascii_iequals(name, "max")) return false;
  }
  bool ok = true;
  for_each_expression_child(
      e, [&](const Expression& c) { ok = ok && expression_ignores_repeats(c); },
      [&](const Predicate& c) { ok = ok && predicate_ignores_repeats(c); }, [](const auto&) {});
  return ok;
}

bool predicate_ignores_repeats(const Predicate& p) {
  bool ok = true;
  for_each_predicate_child(
      p, [&](const Expression& c) { ok = ok && expression_ignores_repeats(c); },
      [&](const Predicate& c) { ok = ok && predicate_ignores_repeats(c); }, [](const auto&) {});
  return ok;
}

}  // namespace

bool distinct_consumer(const Clause& c) {
  const std::vector<ReturnItem>* items = nullptr;
  bool distinct = false;
  if (const auto* r = c.as<Clause::Return>()) {
    if (r->clause.having) return false;
    items = &r->clause.items;
    distinct = r->clause.distinct;
  } else if (const auto* w = c.as<Clause::With>()) {
    if (w->clause.group_limit_hint) return false;
    items = &w->clause.items;
    distinct = w->clause.distinct;
  } else {
    return false;
  }
  if (items->empty() || std::any_of(items->begin(), items->end(), awkward_item)) return false;
  const bool aggregating = std::any_of(items->begin(), items->end(), item_aggregates);
  if (!aggregating) return distinct;
  return std::all_of(items->begin(), items->end(),
                     [](const ReturnItem& i) { return expression_ignores_repeats(i.expression); });
}

namespace {

NameSet intersect(const NameSet& a, const NameSet& b) {
  NameSet out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

// Makes the WITH a DISTINCT projection; false when it cannot be one (its aggregates are read
// later or may fail, or it filters, or it keeps a group limit).
bool make_distinct(WithClause& w, const NameSet& needed) {
  if (w.group_limit_hint) return false;
  if (std::any_of(w.items.begin(), w.items.end(), awkward_item)) return false;
  if (std::none_of(w.items.begin(), w.items.end(), item_aggregates)) {
    w.distinct = true;
    return true;
  }
  if (w.where_clause) return false;
  bool any_key = false;
  for (const ReturnItem& item : w.items) {
    if (!item_aggregates(item)) {
      any_key = true;
      continue;
    }
    const std::string* name = projection_output_name(item);
    if (name == nullptr || needed.contains(*name)) return false;
    // Dropping an aggregate drops the errors it would raise.
    if (!aggregate_cannot_fail(item.expression)) return false;
  }
  if (!any_key) return false;
  keep_grouping_keys(w);
  return true;
}

// The variables that hold a node or a single relationship after clause `c`, given those before
// it: equal values of them are the same entity, so a DISTINCT over them never folds values that
// later expressions could tell apart (1 and 1.0 are equal, and their texts differ).
void update_entities(NameSet& entities, const Clause& c) {
  const MatchClause* m = nullptr;
  if (const auto* x = c.as<Clause::Match>()) m = &x->clause;
  if (const auto* x = c.as<Clause::OptionalMatch>()) m = &x->clause;
  if (m != nullptr) {
    for (const auto& pa : m->path_assignments) entities.erase(pa.variable);
    for (const Pattern& p : m->patterns) {
      for (const PatternElement& e : p.elements) {
        if (const NodePattern* n = e.node(); n != nullptr && n->variable) entities.insert(*n->variable);
        if (const EdgePattern* r = e.edge(); r != nullptr && r->variable) {
          if (r->var_length) {
            entities.erase(*r->variable);
          } else {
            entities.insert(*r->variable);
          }
        }
      }
    }
    return;
  }
  if (const auto* w = c.as<Clause::With>()) {
    NameSet kept;
    for (const ReturnItem& item : w->clause.items) {
      const auto* v = item.expression.as<E::Variable>();
      const std::string* name = projection_output_name(item);
      if (v != nullptr && name != nullptr && entities.contains(v->name)) kept.insert(*name);
    }
    entities = std::move(kept);
    return;
  }
  NameSet bound;
  collect_clause_bound_variables(c, bound);
  for (const std::string& name : bound) entities.erase(name);
}

bool all_entities(const WithClause& w, const NameSet& entities) {
  return std::all_of(w.items.begin(), w.items.end(), [&](const ReturnItem& item) {
    if (item_aggregates(item)) return true;
    const auto* v = item.expression.as<E::Variable>();
    return v != nullptr && entities.contains(v->name);
  });
}

// Whether the DISTINCT projection `consumer`, right after the plain projection `w`, shows each of
// w's values that is no node or relationship (of `entities`, bound before w) only as a column of
// its own, and aggregates nothing. Two rows the consumer would fold then hold equal values of w
// where w's DISTINCT would fold them, and w keeps the first of them, whose columns the consumer
// shows: a value of another form (1.0 beside 1) never reaches an expression that tells it apart.
bool values_shown_as_they_are(const WithClause& w, const Clause& consumer, const NameSet& entities) {
  if (std::any_of(w.items.begin(), w.items.end(), item_aggregates)) return false;
  // A condition that draws at random would draw once per distinct row instead of once per row.
  if (w.where_clause && predicate_calls_volatile(w.where_clause->predicate)) return false;
  const auto* r = consumer.as<Clause::Return>();
  const auto* cw = consumer.as<Clause::With>();
  const std::vector<ReturnItem>& items = r != nullptr ? r->clause.items : cw->clause.items;
  if (std::any_of(items.begin(), items.end(), item_aggregates)) return false;
  if (cw != nullptr && cw->clause.where_clause) return false;
  NameSet values;
  for (const ReturnItem& item : w.items) {
    const auto* v = item.expression.as<E::Variable>();
    const std::string* name = projection_output_name(item);
    if (name == nullptr) return false;
    if (v == nullptr || !entities.contains(v->name)) values.insert(*name);
  }
  for (const ReturnItem& item : items) {
    if (item.expression.is<E::Variable>()) continue;
    NameSet read;
    collect_expression_variables(item.expression, read);
    for (const std::string& name : read) {
      if (values.contains(name)) return false;
    }
  }
  return true;
}

Clause distinct_with(const NameSet& names) {
  WithClause w;
  for (const std::string& name : names) w.items.push_back(ReturnItem{E::Variable{name}, std::nullopt});
  w.distinct = true;
  return Clause(Clause::With{std::move(w)});
}

// The clauses whose every read collect_clause_read_variables names: not a projection of *, nor a
// subquery or a write.
bool reads_are_known(const Clause& c) {
  const std::vector<ReturnItem>* items = nullptr;
  if (const auto* r = c.as<Clause::Return>()) items = &r->clause.items;
  if (const auto* w = c.as<Clause::With>()) items = &w->clause.items;
  if (items != nullptr) return std::none_of(items->begin(), items->end(), awkward_item);
  return c.is<Clause::Match>() || c.is<Clause::OptionalMatch>() || c.is<Clause::Where>() || c.is<Clause::Filter>() ||
         c.is<Clause::OrderBy>() || c.is<Clause::Skip>() || c.is<Clause::Limit>() || c.is<Clause::Unwind>();
}

// Whether a MATCH or OPTIONAL MATCH comes after clauses[k] before the next projection.
bool matching_follows(const std::vector<Clause>& clauses, std::size_t k) {
  for (std::size_t i = k + 1; i < clauses.size(); ++i) {
    if (clauses[i].is<Clause::Match>() || clauses[i].is<Clause::OptionalMatch>()) return true;
    if (!clauses[i].is<Clause::Where>() && !clauses[i].is<Clause::Filter>()) return false;
  }
  return false;
}

// Whether the fused aggregate of a MATCH and the WITH after it would count the grouping
// `with`: from each node's relationships, without a row per match, which costs less than
// folding those rows.
bool fused_with_counts(const std::vector<Clause>& clauses, const WithClause& with, const PassContext& ctx) {
  CypherQuery trial;
  trial.clauses = clauses;
  fuse_match_with_aggregate(trial, ctx);
  return std::any_of(trial.clauses.begin(), trial.clauses.end(), [&](const Clause& c) {
    const auto* fused = c.as<Clause::FusedMatchWithAggregate>();
    return fused != nullptr && fused->with_clause == with;
  });
}

// WITH <nodes and relationships>, count(*) AS w whose counts nothing after it reads keeps one row
// per distinct binding of its keys, in the order of their first rows: the DISTINCT projection of
// them, which folds rows by the entities alone instead of building a group for each. Made where a
// match follows, matched once per row (a projection right after the grouping takes its parts'
// weights through the grouping instead), and where the grouping is not counted fused.
void drop_unread_group_counts(std::vector<Clause>& clauses, const PassContext& ctx) {
  NameSet entities;
  for (std::size_t k = 0; k < clauses.size(); ++k) {
    auto* w = clauses[k].as<Clause::With>();
    if (w != nullptr && !w->clause.distinct && !w->clause.where_clause && !w->clause.group_limit_hint &&
        std::any_of(w->clause.items.begin(), w->clause.items.end(), item_aggregates) &&
        all_entities(w->clause, entities) && matching_follows(clauses, k) &&
        std::all_of(clauses.begin() + static_cast<std::ptrdiff_t>(k) + 1, clauses.end(), reads_are_known)) {
      NameSet read_after;
      for (std::size_t i = k + 1; i < clauses.size(); ++i) collect_clause_read_variables(clauses[i], read_after);
      bool any_key = false;
      bool droppable = true;
      for (const ReturnItem& item : w->clause.items) {
        if (!item_aggregates(item)) {
          any_key = true;
          continue;
        }
        const std::string* name = projection_output_name(item);
        droppable = droppable && name != nullptr && !read_after.contains(*name) &&
                    aggregate_cannot_fail(item.expression);
      }
      if (any_key && droppable && !fused_with_counts(clauses, w->clause, ctx)) keep_grouping_keys(w->clause);
    }
    update_entities(entities, clauses[k]);
  }
}

}  // namespace

void keep_grouping_keys(WithClause& w) {
  std::vector<ReturnItem> keys;
  for (ReturnItem& item : w.items) {
    if (!item_aggregates(item)) keys.push_back(std::move(item));
  }
  w.items = std::move(keys);
  w.distinct = true;
}

void push_distinct_upstream(CypherQuery& q, const PassContext& ctx) {
  // A subquery body's imports must stay bound through every projection.
  if (!ctx.outer_bound.empty() || !ctx.imported.empty()) return;
  if (split_or_sides_apart(q, ctx)) return;
  auto& clauses = q.clauses;
  drop_unread_group_counts(clauses, ctx);
  for (std::size_t j = clauses.size(); j-- > 1;) {
    if (!distinct_consumer(clauses[j])) continue;
    // The scope before each clause.
    std::vector<NameSet> scope(j + 1);
    std::vector<NameSet> entities(j + 1);
    for (std::size_t k = 0; k < j; ++k) {
      scope[k + 1] = scope[k];
      update_scope_after_clause(scope[k + 1], clauses[k]);
      entities[k + 1] = entities[k];
      update_entities(entities[k + 1], clauses[k]);
    }
    NameSet needed;
    collect_projection_tail_read_variables(clauses, j, needed);
    needed = intersect(needed, scope[j]);
    std::vector<std::pair<std::size_t, NameSet>> inserts;
    for (std::size_t k = j; k-- > 0;) {
      Clause& c = clauses[k];
      if (auto* w = c.as<Clause::With>()) {
        const bool folds_alike = all_entities(w->clause, entities[k]) ||
                                 (k + 1 == j && values_shown_as_they_are(w->clause, clauses[j], entities[k]));
        if (!folds_alike || !make_distinct(w->clause, needed)) break;
        needed.clear();
        collect_clause_read_variables(c, needed);
        needed = intersect(needed, scope[k]);
        continue;
      }
      const bool match = c.is<Clause::OptionalMatch>() || c.is<Clause::Match>();
      if (!match && !c.is<Clause::Where>() && !c.is<Clause::Filter>() && !c.is<Clause::Unwind>()) {
        break;
      }
      collect_clause_read_variables(c, needed);
      needed = intersect(needed, scope[k]);
      // Rows that differ only in what nothing reads any more are what the WITH folds; where
      // nothing is left out it would hardly fold anything, and it would stand in the way of
      // the fusions of a match with what follows.
      if (match && k > 0 && !needed.empty() && needed.size() < scope[k].size() &&
          !clauses[k - 1].is<Clause::With>() &&
          std::includes(entities[k].begin(), entities[k].end(), needed.begin(), needed.end())) {
        inserts.emplace_back(k, needed);
      }
    }
    // From the last place back, so that the earlier places keep their positions.
    for (auto& [at, names] : inserts) {
      clauses.insert(clauses.begin() + static_cast<std::ptrdiff_t>(at), distinct_with(names));
    }
    return;
  }
}

}  // namespace tovlex::cypher
