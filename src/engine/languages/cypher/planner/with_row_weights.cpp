#include "engine/languages/cypher/planner/with_row_weights.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/ast/ast_debug.h"
#include "engine/languages/cypher/planner/clause_expression_walk.h"
#include "engine/languages/cypher/planner/count_only_parts.h"
#include "engine/languages/cypher/planner/join_order.h"
#include "engine/languages/cypher/planner/tree_walk.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/languages/cypher/planner/weighed_projection.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {
namespace {

using E = Expression;

// What the judgement of each WITH reads of the clauses around it, kept as the walk goes from the
// last clause back, so that a statement of many WITH clauses is walked a few times in all rather
// than once per WITH.
struct AroundWith {
  // The names that hold a node or a relationship before each WITH (follow_entity_names), found
  // in one walk forward: a WITH passes on only what it projects, so together these sets are no
  // larger than the statement. The walk back changes no clause before the one it is at.
  absl::flat_hash_map<std::size_t, NameSet> entities_before;
  // What the clauses after the one the walk is at read, as they now are (a grouping reads less
  // than the WITH it replaced, a weighed projection reads the weight as well).
  NameSet read_after;
  // Whether those clauses call something whose value changes from one evaluation to the next.
  bool varies_after = false;

  explicit AroundWith(const std::vector<Clause>& clauses) {
    NameSet entities;
    for (std::size_t i = 0; i < clauses.size(); ++i) {
      if (clauses[i].is<Clause::With>()) entities_before.emplace(i, entities);
      follow_entity_names(clauses[i], entities);
    }
  }

  // Takes in clauses[from, to) as they now are: the walk moves back past them.
  void take(const std::vector<Clause>& clauses, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < clauses.size(); ++i) add_clause_reads(clauses[i], read_after);
    varies_after = varies_after || clauses_may_vary(clauses, from, std::min(to, clauses.size()));
  }
};

// The first projection after clauses[k] when only MATCH, OPTIONAL MATCH and WHERE clauses lie
// between.
std::optional<std::size_t> next_projection(const std::vector<Clause>& clauses, std::size_t k) {
  for (std::size_t j = k + 1; j < clauses.size(); ++j) {
    const Clause& c = clauses[j];
    if (c.is<Clause::With>() || c.is<Clause::Return>()) return j;
    if (const auto* m = c.as<Clause::Match>(); m != nullptr && m->clause.path_assignments.empty()) continue;
    if (const auto* m = c.as<Clause::OptionalMatch>(); m != nullptr && m->clause.path_assignments.empty()) {
      continue;
    }
    if (c.is<Clause::Where>()) continue;
    return std::nullopt;
  }
  return std::nullopt;
}

// A WITH that passes variables on under their own names, without a WHERE.
bool passes_variables_on(const WithClause& w) {
  if (w.where_clause) return false;
  for (const ReturnItem& item : w.items) {
    const auto* v = item.expression.as<E::Variable>();
    if (v == nullptr || (item.alias && *item.alias != v->name)) return false;
  }
  return true;
}

// Whether the grouping spares work: a MATCH after the WITH then runs once per group instead of
// once per copy, or the counted parts before it become countable (their rows only counted now).
// A grouping that only hashes every row once more is left out.
// `grouped` is the WITH as a grouping, `read_weight` what then reads its weight: the copies made
// again before clauses[j], or the projection there counting by it.
bool grouping_pays(const std::vector<Clause>& clauses, std::size_t k, std::size_t j, const WithClause& grouped,
                   const std::function<void(std::vector<Clause>&)>& read_weight, const PassContext& ctx) {
  for (std::size_t i = k + 1; i < j; ++i) {
    if (clauses[i].is<Clause::Match>() || clauses[i].is<Clause::OptionalMatch>()) return true;
  }
  if (ctx.disabled.contains("weigh_count_only_parts")) return false;
  // The judgement weighs the whole statement twice.
  ctx.limits.check();
  // The whole statement: what follows the WITH decides whether the order of the rows before it
  // may change, and with it which parts may be taken.
  CypherQuery as_written;
  as_written.clauses = clauses;
  CypherQuery as_grouped = as_written;
  as_grouped.clauses[k] = Clause(Clause::With{grouped});
  read_weight(as_grouped.clauses);
  weigh_count_only_parts(as_written, ctx);
  weigh_count_only_parts(as_grouped, ctx);
  // The clauses before the WITH (which the weighing of a later projection does not reach: it
  // stops at the WITH), found as the same number of WITH clauses on.
  const auto withs = static_cast<std::size_t>(std::count_if(
      clauses.begin(), clauses.begin() + static_cast<std::ptrdiff_t>(k), [](const Clause& c) { return c.is<Clause::With>(); }));
  auto before = [withs](const CypherQuery& q) -> std::optional<std::vector<Clause>> {
    std::size_t seen = 0;
    for (std::size_t end = 0; end < q.clauses.size(); ++end) {
      if (!q.clauses[end].is<Clause::With>()) continue;
      if (seen++ == withs) {
        return std::vector<Clause>(q.clauses.begin(), q.clauses.begin() + static_cast<std::ptrdiff_t>(end));
      }
    }
    return std::nullopt;
  };
  const std::optional<std::vector<Clause>> written = before(as_written);
  const std::optional<std::vector<Clause>> weighed = before(as_grouped);
  return !written || !weighed || debug_text(*written) != debug_text(*weighed);
}

// Whether clauses[k] is a WITH of the form a grouping may replace, judged on the clause alone:
// no DISTINCT, no limit hint, items and none of them an aggregate.
bool groupable_with(const Clause& c) {
  const auto* with = c.as<Clause::With>();
  if (with == nullptr) return false;
  const WithClause& w = with->clause;
  if (w.distinct || w.group_limit_hint || w.items.empty()) return false;
  return std::none_of(w.items.begin(), w.items.end(), [](const ReturnItem& item) {
    return executor::expression_contains_aggregate(item.expression) ||
           expression_calls_aggregate(item.expression);
  });
}

// The grouping of clauses[k], when it pays. `around` holds what the clauses after k read; the
// clauses from k on may change (a grouping at k, a weighed projection after it), never those
// before k.
bool weigh_with(std::vector<Clause>& clauses, std::size_t k, std::size_t& weights, const AroundWith& around,
                const PassContext& ctx) {
  if (!groupable_with(clauses[k])) return false;
  WithClause& w = clauses[k].as<Clause::With>()->clause;
  if (k + 1 < clauses.size()) {
    const Clause& next = clauses[k + 1];
    if (next.is<Clause::OrderBy>() || next.is<Clause::Skip>() || next.is<Clause::Limit>()) return false;
  }
  const std::optional<std::size_t> j = next_projection(clauses, k);
  if (!j) return false;
  const std::optional<WeighedProjection> consumer = weighed_rows_at(clauses, *j);
  if (!consumer) return false;
  // A WITH of variables alone is folded away, after which the counted parts see through it to
  // the counting projection; a grouping would only stand in their way.
  if (!consumer->copies && passes_variables_on(w) && !ctx.disabled.contains("fold_pass_through_with")) return false;
  if (around.varies_after || clauses_may_vary(clauses, k, k + 1)) return false;
  NameSet where_reads;
  if (w.where_clause) collect_predicate_variables(w.where_clause->predicate, where_reads);
  const auto read_after = [&](const std::string& name) {
    return where_reads.contains(name) || around.read_after.contains(name);
  };
  const NameSet& entities = around.entities_before.at(k);
  std::vector<ReturnItem> kept;
  NameSet kept_names;
  const ReturnItem* spare = nullptr;
  for (const ReturnItem& item : w.items) {
    if (executor::expression_contains_aggregate(item.expression) || expression_calls_aggregate(item.expression)) {
      return false;
    }
    const auto* v = item.expression.as<E::Variable>();
    const auto* p = item.expression.as<E::PropertyAccess>();
    const std::string name = item.alias ? *item.alias : (v != nullptr ? v->name : std::string());
    const bool entity = v != nullptr && entities.contains(v->name);
    if (name.empty() || is_row_weight_name(name)) return false;
    if (!read_after(name)) {
      // Dropped: a name nothing reads, whose value cannot fail to come out (a variable, or a
      // property of a node or relationship).
      if (v == nullptr && (p == nullptr || !entities.contains(p->variable))) return false;
      if (entity && spare == nullptr) spare = &item;
      continue;
    }
    if (!entity || kept_names.contains(name)) return false;
    kept_names.insert(name);
    kept.push_back(item);
  }
  // A grouping without keys gives a row even for no rows at all.
  if (kept.empty()) {
    if (spare == nullptr) return false;
    kept.push_back(*spare);
  }
  if (w.where_clause) {
    NameSet reads;
    collect_predicate_variables(w.where_clause->predicate, reads);
    for (const std::string& name : reads) {
      if (!kept_names.contains(name)) return false;
    }
    if (predicate_calls_aggregate(w.where_clause->predicate)) return false;
  }
  const std::string weight = row_weight_name(weights);
  kept.push_back(ReturnItem{E(E::FunctionCall{"count", {E(E::Star{})}, false}), weight});
  WithClause grouped = w;
  grouped.items = std::move(kept);
  const std::size_t at = *j;
  auto read_weight = [&](std::vector<Clause>& out) {
    if (consumer->weights_matter) weigh_projection(out, at, *consumer, E(E::Variable{weight}));
  };
  if (!grouping_pays(clauses, k, at, grouped, read_weight, ctx)) return false;
  ++weights;
  w = std::move(grouped);
  read_weight(clauses);
  return true;
}

}  // namespace

void weigh_rows_through_with(CypherQuery& q, const PassContext& ctx) {
  // A subquery body's imports stay readable after a WITH; a grouping would hide them.
  if (!ctx.outer_bound.empty() || !ctx.imported.empty()) return;
  std::size_t weights = 0;
  AroundWith around(q.clauses);
  ctx.limits.check();
  // From the last WITH back: a WITH turned into a grouping is the counting projection the one
  // before it feeds.
  for (std::size_t k = q.clauses.size(); k-- > 1;) {
    ctx.limits.check_at(k);
    const std::size_t before = q.clauses.size();
    const std::size_t j = groupable_with(q.clauses[k]) ? next_projection(q.clauses, k).value_or(k) : k;
    const bool grouped = weigh_with(q.clauses, k, weights, around, ctx);
    // What the walk leaves behind, as it now is: the clause at k, and when it became a grouping,
    // the projection that now reads its weight (after the copies made again before it).
    around.take(q.clauses, k, grouped ? j + 1 + (q.clauses.size() - before) : k + 1);
  }
}

}  // namespace tovlex::cypher
