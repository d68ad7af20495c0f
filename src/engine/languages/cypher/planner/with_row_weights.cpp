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

bool may_vary(const std::vector<Clause>& clauses, std::size_t from, std::size_t to) {
  VaryingCallFinder finder;
  for (std::size_t k = from; k < to; ++k) finder.clause(clauses[k]);
  return finder.found;
}

// The names that hold a node or a relationship before clauses[k] (follow_entity_names).
NameSet entity_names_before(const std::vector<Clause>& clauses, std::size_t k) {
  NameSet entities;
  for (std::size_t i = 0; i < k; ++i) follow_entity_names(clauses[i], entities);
  return entities;
}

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

// Rows returned one by one, sorted on every column: a group's copies can be made again where
// the rows are returned, as rows that tie on every sort key show the same values wherever they
// came from. A limit keeps no more than SKIP + LIMIT copies of one row. Nothing when the
// projection at clauses[j] is not such a RETURN; else how many copies of a row may show, if
// that is bounded.
struct Copies {
  std::optional<std::int64_t> most;
};

std::optional<std::int64_t> literal_count(const Clause& c) {
  const Expression* e = nullptr;
  if (const auto* s = c.as<Clause::Skip>()) e = &s->clause.count;
  if (const auto* l = c.as<Clause::Limit>()) e = &l->clause.count;
  const auto* lit = e != nullptr ? e->as<E::Literal>() : nullptr;
  if (lit == nullptr || !lit->value.is_int64() || lit->value.as_int64() < 0) return std::nullopt;
  return lit->value.as_int64();
}

std::optional<Copies> returned_copies(const std::vector<Clause>& clauses, std::size_t j) {
  const auto* r = clauses[j].as<Clause::Return>();
  if (r == nullptr || r->clause.distinct || r->clause.having || r->clause.items.empty()) return std::nullopt;
  for (const ReturnItem& item : r->clause.items) {
    if (item.expression.is<E::Star>() || expression_calls_aggregate(item.expression)) return std::nullopt;
  }
  if (j + 1 >= clauses.size()) return std::nullopt;
  const auto* order = clauses[j + 1].as<Clause::OrderBy>();
  if (order == nullptr || !order_by_is_total(r->clause.items, false, order->clause)) return std::nullopt;
  for (const OrderItem& item : order->clause.items) {
    if (expression_calls_aggregate(item.expression)) return std::nullopt;
  }
  Copies out;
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
Clause copies_of(const std::string& weight, std::optional<std::int64_t> most, std::size_t n) {
  Expression count = E(E::Variable{weight});
  if (most) {
    E::Case c;
    c.when_clauses.push_back(CaseWhen{
        CaseCondition{Predicate(Predicate::Comparison{E(E::Variable{weight}), ComparisonOp::LessThan,
                                                      E(E::Literal{Value::int64(*most)})})},
        E(E::Variable{weight})});
    c.else_expr = E(E::Literal{Value::int64(*most)});
    count = E(std::move(c));
  }
  UnwindClause u{E(E::FunctionCall{"range", {E(E::Literal{Value::int64(1)}), std::move(count)}, false}),
                 row_copy_name(n)};
  return Clause(Clause::Unwind{std::move(u)});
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

bool weigh_with(std::vector<Clause>& clauses, std::size_t k, std::size_t& weights, const PassContext& ctx) {
  auto* with = clauses[k].as<Clause::With>();
  if (with == nullptr) return false;
  WithClause& w = with->clause;
  if (w.distinct || w.group_limit_hint || w.items.empty()) return false;
  if (k + 1 < clauses.size()) {
    const Clause& next = clauses[k + 1];
    if (next.is<Clause::OrderBy>() || next.is<Clause::Skip>() || next.is<Clause::Limit>()) return false;
  }
  const std::optional<std::size_t> j = next_projection(clauses, k);
  if (!j) return false;
  const std::optional<WeighedProjection> consumer = weighed_projection_at(clauses, *j);
  const std::optional<Copies> copies = consumer ? std::nullopt : returned_copies(clauses, *j);
  if (!consumer && !copies) return false;
  // A WITH of variables alone is folded away, after which the counted parts see through it to
  // the counting projection; a grouping would only stand in their way.
  if (consumer && passes_variables_on(w) && !ctx.disabled.contains("fold_pass_through_with")) return false;
  if (may_vary(clauses, k, clauses.size())) return false;
  NameSet read_after;
  if (w.where_clause) collect_predicate_variables(w.where_clause->predicate, read_after);
  for (std::size_t i = k + 1; i < clauses.size(); ++i) add_clause_reads(clauses[i], read_after);
  const NameSet entities = entity_names_before(clauses, k);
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
    if (!read_after.contains(name)) {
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
  const std::size_t copy_name = weights + 1;
  auto read_weight = [&](std::vector<Clause>& out) {
    if (copies) {
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), copies_of(weight, copies->most, copy_name));
    } else if (consumer->weights_matter) {
      weigh_projection_counts(projection_items(out[at]), E(E::Variable{weight}));
    }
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
  // From the last WITH back: a WITH turned into a grouping is the counting projection the one
  // before it feeds.
  for (std::size_t k = q.clauses.size(); k-- > 1;) weigh_with(q.clauses, k, weights, ctx);
}

}  // namespace tovlex::cypher
