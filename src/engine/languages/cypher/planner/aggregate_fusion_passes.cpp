// Two aggregate fusions: the per-row count of an OPTIONAL MATCH, and the one-pass aggregate over
// a single-node scan.
//
// fuse_optional_match_aggregate: MATCH (p) OPTIONAL MATCH (p)-[:R]->(c) WITH p, count(c) AS n
// becomes one FusedOptionalMatchAggregate that counts each incoming row's matches instead of
// building a row per match. It fuses only what the fused executor answers exactly as the plain
// plan does: grouping items that the incoming rows already hold (variables, and for a RETURN any
// value of them), count calls of `*` or of a variable the OPTIONAL MATCH binds anew, min and max
// of values of the incoming rows, and items built from such counts and extremes through the kinds
// the executor substitutes them into (count_substitution.h), whose other parts read nothing the
// OPTIONAL MATCH binds.
//
// fuse_node_scan_aggregate: MATCH (n:T {...}) [WHERE ...] RETURN keys, count/sum/avg/min/max(...)
// (or RETURN DISTINCT of plain items) at the head of a statement becomes one
// FusedNodeScanAggregate. A WHERE that tests the id stays
// on the plain path (indexed id lookups answer it), and a WHERE that the pattern already states in
// full is dropped.
#include <algorithm>
#include <string>
#include <utility>

#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/ast/aggregate_names.h"
#include "engine/languages/cypher/ast/count_substitution.h"
#include "engine/languages/cypher/planner/fusion/aggregate.h"
#include "engine/languages/cypher/planner/fusion/topk.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/parameter_binding.h"
#include "engine/languages/cypher/planner/pass_functions.h"
#include "engine/languages/cypher/planner/tree_walk.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/languages/cypher/planner/where_pushdown.h"
#include "engine/util/error.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {
namespace {

using E = Expression;
using P = Predicate;

// ---- shared tests -------------------------------------------------------------------------------

bool agg_fusion_pred_reads_any(const Predicate& p, const NameSet& names) {
  NameSet used;
  collect_predicate_variables(p, used);
  return std::any_of(used.begin(), used.end(), [&](const std::string& n) { return names.contains(n); });
}

// The variables of the elements of `patterns`, in pattern and element order.
NameSet agg_fusion_pattern_variables(const std::vector<Pattern>& patterns) {
  NameSet out;
  for (const Pattern& pattern : patterns) {
    for (const PatternElement& el : pattern.elements) {
      if (const NodePattern* n = el.node(); n && n->variable) out.insert(*n->variable);
      if (const EdgePattern* r = el.edge(); r && r->variable) out.insert(*r->variable);
    }
  }
  return out;
}

// ---- OPTIONAL MATCH counts ----------------------------------------------------------------------

// count(*) or count(v) with v bound anew by the OPTIONAL MATCH, not DISTINCT.
bool optional_count_call(const E::FunctionCall& f, const NameSet& fresh) {
  if (f.name != "count" || f.distinct || f.args.size() != 1) return false;
  const Expression& arg = f.args.front();
  if (arg.is<E::Star>()) return true;
  const auto* v = arg.as<E::Variable>();
  return v != nullptr && fresh.contains(v->name);
}

// A part the executor evaluates once per group on the group's first incoming row: it must hold
// no aggregate and read nothing the OPTIONAL MATCH binds.
bool optional_count_plain_part(const Expression& e, const NameSet& fresh) {
  return !expression_calls_aggregate(e) && !references_names(e, fresh);
}

// min or max of a value of the incoming row: each row the OPTIONAL MATCH makes of an incoming
// row holds that row's value, so the extreme over the incoming rows of a group is the one over
// the rows made of them, met in the same order.
bool optional_extreme_call(const E::FunctionCall& f, const NameSet& fresh) {
  if (!is_incoming_extreme_call(f)) return false;
  const Expression& arg = f.args.front();
  return !expression_calls_aggregate(arg) && !references_names(arg, fresh) && !expression_is_volatile(arg);
}

// The item's counts are all put in place by the executor, and every other part is plain.
bool optional_count_item(const Expression& e, const NameSet& fresh) {
  if (const auto* f = e.as<E::FunctionCall>(); f && f->name == "count")
    return optional_count_call(*f, fresh);
  if (const auto* f = e.as<E::FunctionCall>(); f && is_incoming_extreme_call(*f))
    return optional_extreme_call(*f, fresh);
  if (const auto* c = e.as<E::Case>()) {
    if (c->operand && !optional_count_plain_part(**c->operand, fresh)) return false;
    for (const CaseWhen& w : c->when_clauses) {
      if (const auto* pred = std::get_if<Predicate>(&w.condition.kind)) {
        if (predicate_calls_aggregate(*pred) || agg_fusion_pred_reads_any(*pred, fresh))
          return false;
      } else if (!optional_count_plain_part(std::get<Expression>(w.condition.kind), fresh)) {
        return false;
      }
    }
  }
  bool ok = true;
  const bool carrier = for_each_count_carrier_child(
      e, [&](const Expression& child) { ok = ok && optional_count_item(child, fresh); });
  if (carrier) return ok;
  return optional_count_plain_part(e, fresh);
}

// The items of the projection after the OPTIONAL MATCH, when the fused executor answers them.
bool optional_count_items(const std::vector<ReturnItem>& items, bool is_return,
                          const NameSet& fresh) {
  bool any_count = false;
  bool any_key = false;
  for (const ReturnItem& item : items) {
    const Expression& e = item.expression;
    if (executor::expression_contains_aggregate(e)) {
      if (!optional_count_item(e, fresh)) return false;
      any_count = true;
      continue;
    }
    // A grouping item: read from the incoming row (each row made of it holds its values). A
    // WITH's keys are variables, the bindings the groups carry on; a RETURN's may be any value
    // of the incoming row, computed once per incoming row (nothing volatile).
    if (const auto* v = e.as<E::Variable>()) {
      if (fresh.contains(v->name)) return false;
    } else if (!is_return || e.is<E::Star>() || e.is<E::WindowFunction>() || expression_calls_aggregate(e) ||
               references_names(e, fresh) || expression_is_volatile(e)) {
      return false;
    }
    any_key = true;
  }
  return any_count && any_key;
}

bool optional_match_fusable(const MatchClause& m) {
  return m.patterns.size() == 1 && !m.where_clause && m.path_assignments.empty() &&
         !m.limit_hint && !m.distinct_node_hint;
}

}  // namespace

void fuse_optional_match_aggregate(CypherQuery& q, const PassContext& ctx) {
  // The variables visible before each position: what the earlier clauses bound.
  NameSet scope = ctx.outer_bound;
  scope.insert(ctx.imported.begin(), ctx.imported.end());
  for (std::size_t i = 0; i + 1 < q.clauses.size(); ++i) {
    ctx.limits.check_at(i);
    // A first clause has no incoming row to count for: the plain plan starts from one empty row.
    const auto* om = i > 0 ? q.clauses[i].as<Clause::OptionalMatch>() : nullptr;
    const Clause& next = q.clauses[i + 1];
    const bool is_with = next.is<Clause::With>();
    const bool is_return = next.is<Clause::Return>();
    if (om == nullptr || !(is_with || is_return) || !optional_match_fusable(om->clause)) {
      update_scope_after_clause(scope, q.clauses[i]);
      continue;
    }
    const MatchClause& match = om->clause;
    NameSet fresh;
    for (const std::string& v : agg_fusion_pattern_variables(match.patterns)) {
      if (!scope.contains(v)) fresh.insert(v);
    }
    bool reused_relationship = false;
    for (const PatternElement& el : match.patterns.front().elements) {
      if (const EdgePattern* r = el.edge(); r && r->variable && scope.contains(*r->variable))
        reused_relationship = true;
    }
    const std::vector<ReturnItem>& items =
        is_with ? next.as<Clause::With>()->clause.items : next.as<Clause::Return>()->clause.items;
    if (reused_relationship || !optional_count_items(items, is_return, fresh)) {
      update_scope_after_clause(scope, q.clauses[i]);
      continue;
    }

    WithClause with;
    if (is_with) {
      with = next.as<Clause::With>()->clause;
    } else {
      const ReturnClause& ret = next.as<Clause::Return>()->clause;
      with.items = ret.items;
      with.distinct = ret.distinct;
      with.group_limit_hint = ret.group_limit_hint;
      if (ret.having) with.where_clause = WhereClause{*ret.having};
    }
    Clause fused = Clause::FusedOptionalMatchAggregate{match, std::move(with)};
    TOVLEX_CHECK(q.clauses[i + 1].is<Clause::With>() || q.clauses[i + 1].is<Clause::Return>(),
                 "fused OPTIONAL MATCH aggregate removes its projection");
    q.clauses.erase(q.clauses.begin() + static_cast<std::ptrdiff_t>(i + 1));
    TOVLEX_CHECK(q.clauses[i].is<Clause::OptionalMatch>(),
                 "fused OPTIONAL MATCH aggregate removes its OPTIONAL MATCH");
    q.clauses[i] = std::move(fused);
    update_scope_after_clause(scope, q.clauses[i]);
  }
}

namespace {

// ---- node-scan aggregates -----------------------------------------------------------------------

constexpr std::string_view kScanAggregateNames[] = {"sum",   "avg",   "min",     "max",
                                                    "mean",  "count", "average", "collect"};

bool scan_aggregate_call(const Expression& e) {
  const auto* f = e.as<E::FunctionCall>();
  if (f == nullptr) return false;
  const std::string name = ascii_lower(f->name);
  if (std::find(std::begin(kScanAggregateNames), std::end(kScanAggregateNames), name) ==
      std::end(kScanAggregateNames))
    return false;
  const bool count = name == "count";
  if (f->args.size() > 1 || (f->args.empty() && !count)) return false;
  if (!f->args.empty()) {
    const Expression& arg = f->args.front();
    if (arg.is<E::Star>() && (!count || f->distinct)) return false;
    if (expression_calls_aggregate(arg)) return false;
  }
  // count(DISTINCT x) is folded into a set per group; collect(DISTINCT x) is not.
  return !f->distinct || count;
}

bool scan_aggregate_items(const ReturnClause& ret) {
  bool any = false;
  for (const ReturnItem& item : ret.items) {
    const Expression& e = item.expression;
    if (e.is<E::Star>() || e.is<E::WindowFunction>()) return false;
    if (!executor::expression_contains_aggregate(e)) {
      if (expression_calls_aggregate(e)) return false;
      continue;
    }
    if (!scan_aggregate_call(e)) return false;
    any = true;
  }
  // A DISTINCT projection without aggregates groups by all of its items: one row per distinct
  // tuple, in order of its first node, as the grouping gives.
  return any || (ret.distinct && !ret.items.empty());
}

// The RETURN that an aggregating WITH right after the scan stands for, when the fused scan
// answers it as the WITH would: every item named by an alias other than the scan variable, no
// key a bare variable (the WITH would carry its binding on), no WHERE of the WITH's own.
std::optional<ReturnClause> scan_aggregate_with(const WithClause& with, const MatchClause& m) {
  if (with.where_clause) return std::nullopt;
  const NodePattern* n = m.patterns.front().elements.front().node();
  ReturnClause ret;
  ret.items = with.items;
  ret.distinct = with.distinct;
  ret.group_limit_hint = with.group_limit_hint;
  if (!scan_aggregate_items(ret)) return std::nullopt;
  for (const ReturnItem& item : ret.items) {
    if (!item.alias || (n->variable && *item.alias == *n->variable)) return std::nullopt;
    if (item.expression.is<E::Variable>()) return std::nullopt;
  }
  return ret;
}

bool scan_aggregate_node(const MatchClause& m, const PassContext& ctx) {
  if (m.patterns.size() != 1 || m.patterns.front().elements.size() != 1 ||
      !m.path_assignments.empty() || m.where_clause || m.limit_hint || !m.node_anchors.empty())
    return false;
  const NodePattern* n = m.patterns.front().elements.front().node();
  if (n == nullptr || !n->label_params.empty()) return false;
  // A variable bound outside the statement would make the scan a lookup of that node.
  return !n->variable ||
         (!ctx.outer_bound.contains(*n->variable) && !ctx.imported.contains(*n->variable));
}

}  // namespace

void fuse_node_scan_aggregate(CypherQuery& q, const PassContext& ctx) {
  if (q.clauses.size() < 2) return;
  const auto* m = q.clauses[0].as<Clause::Match>();
  if (m == nullptr) return;
  const bool with_where = q.clauses.size() >= 3 && q.clauses[1].is<Clause::Where>();
  const std::size_t return_at = with_where ? 2 : 1;
  const auto* r = q.clauses[return_at].as<Clause::Return>();
  std::optional<ReturnClause> from_with;
  if (r == nullptr) {
    const auto* w = q.clauses[return_at].as<Clause::With>();
    if (w == nullptr || return_at + 1 >= q.clauses.size() || !scan_aggregate_node(m->clause, ctx))
      return;
    from_with = scan_aggregate_with(w->clause, m->clause);
    if (!from_with) return;
  } else if (!scan_aggregate_node(m->clause, ctx) || !scan_aggregate_items(r->clause)) {
    return;
  }
  std::optional<Predicate> where;
  if (with_where) {
    const Predicate& pred = q.clauses[1].as<Clause::Where>()->clause.predicate;
    if (has_id_equality(pred)) return;
    if (!where_covered_by_pattern(pred, m->clause.patterns, ctx.params)) where = pred;
  }
  if (from_with) {
    // The WITH of the output names keeps the scope the aggregating WITH gave the clauses after.
    WithClause names;
    for (const ReturnItem& item : from_with->items)
      names.items.push_back(ReturnItem{Expression::Variable{*item.alias}, *item.alias});
    Clause fused = Clause::FusedNodeScanAggregate{m->clause, std::move(where), std::move(*from_with), true};
    q.clauses.erase(q.clauses.begin(), q.clauses.begin() + static_cast<std::ptrdiff_t>(return_at + 1));
    q.clauses.insert(q.clauses.begin(), Clause(Clause::With{std::move(names)}));
    q.clauses.insert(q.clauses.begin(), std::move(fused));
    return;
  }
  Clause fused = Clause::FusedNodeScanAggregate{m->clause, std::move(where), r->clause, false};
  q.clauses.erase(q.clauses.begin(), q.clauses.begin() + static_cast<std::ptrdiff_t>(return_at + 1));
  q.clauses.insert(q.clauses.begin(), std::move(fused));
}

}  // namespace tovlex::cypher
