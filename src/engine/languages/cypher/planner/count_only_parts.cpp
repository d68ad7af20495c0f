#include "engine/languages/cypher/planner/count_only_parts.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/languages/cypher/ast/aggregate_names.h"
#include "engine/languages/cypher/planner/cardinality_estimate.h"
#include "engine/languages/cypher/planner/counted_apart.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/join_order.h"
#include "engine/languages/cypher/planner/count_only_pieces.h"
#include "engine/languages/cypher/planner/middle_tail.h"
#include "engine/languages/cypher/planner/match_name_counts.h"
#include "engine/languages/cypher/planner/part_splitter.h"
#include "engine/languages/cypher/planner/pass_functions.h"
#include "engine/languages/cypher/planner/statement_mutates.h"
#include "engine/languages/cypher/planner/tree_walk.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/languages/cypher/planner/weighed_projection.h"
#include "engine/languages/cypher/planner/with_row_weights.h"
#include "engine/util/error.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {
namespace {

using count_only::any_may_fail;
using count_only::clause_takes_parts;
using count_only::conjoin;
using count_only::counted_from_the_middle;
using count_only::Counting;
using count_only::element_variable;
using count_only::heavy_piece;
using count_only::hops_of;
using count_only::long_walk;
using count_only::Part;
using count_only::reuses_bound_edge;
using count_only::split_match;
using count_only::split_may_fail;
using count_only::SplitParts;
using count_only::take_conditions;

using E = Expression;
using P = Predicate;

// ---- pattern parts -------------------------------------------------------------------------------

void reverse_part_pattern(Pattern& p) {
  std::reverse(p.elements.begin(), p.elements.end());
  for (PatternElement& e : p.elements) {
    EdgePattern* r = e.edge();
    if (r == nullptr) continue;
    if (r->direction == Direction::Outgoing) {
      r->direction = Direction::Incoming;
    } else if (r->direction == Direction::Incoming) {
      r->direction = Direction::Outgoing;
    }
  }
}

bool has_edge_filter(const Pattern& p) {
  return std::any_of(p.elements.begin(), p.elements.end(), [](const PatternElement& e) {
    return e.edge() != nullptr && e.edge()->edge_filter.has_value();
  });
}

bool node_is_bound(const PatternElement& e, const NameSet& bound) {
  const NodePattern* n = e.node();
  return n != nullptr && n->variable && bound.contains(*n->variable);
}

// Makes each pattern of the part start at a node the row binds: a subquery walks a pattern from
// its first node, and one that starts elsewhere scans every candidate for each row. False for a
// part that cannot be walked so, and for one that binds no node of its own (a test of what the
// row holds, which the match already answers best).
bool orient_part(Part& part, const NameSet& bound, bool reads_row) {
  bool own_node = false;
  for (Pattern& p : part.patterns) {
    const auto& els = p.elements;
    for (std::size_t i = 0; i < els.size(); i += 2) own_node = own_node || !node_is_bound(els[i], bound);
    if (node_is_bound(els.front(), bound)) continue;
    if (node_is_bound(els.back(), bound)) {
      if (has_edge_filter(p)) return false;
      reverse_part_pattern(p);
      continue;
    }
    // Each pattern of a subquery is matched from the row alone: only a lone pattern that reads
    // nothing of it may start anywhere (it is counted once).
    if (part.patterns.size() > 1 || reads_row) return false;
    for (std::size_t i = 0; i < els.size(); i += 2) {
      if (node_is_bound(els[i], bound)) return false;
    }
  }
  return own_node;
}

void conjuncts_of(const Predicate& p, std::vector<Predicate>& out) {
  if (const auto* a = p.as<P::And>()) {
    conjuncts_of(*a->left, out);
    conjuncts_of(*a->right, out);
    return;
  }
  out.push_back(p);
}

bool has_long_walk(const std::vector<Pattern>& patterns) {
  return std::any_of(patterns.begin(), patterns.end(), [](const Pattern& p) {
    return std::any_of(p.elements.begin(), p.elements.end(), long_walk);
  });
}

// The clause as a whole, when nothing after it reads what it binds. An OPTIONAL MATCH takes its
// own WHERE along; a MATCH the `conditions` after it that read what it binds.
std::optional<Part> whole_clause_part(const MatchClause& m, bool optional,
                                      std::vector<Predicate>& conditions, const NameSet& scope,
                                      const NameSet& needed, const Counting& counting) {
  if (!clause_takes_parts(m) || reuses_bound_edge(m.patterns, scope) ||
      (has_long_walk(m.patterns) && !counting.long_walk_pays(0))) {
    return std::nullopt;
  }
  if (counting.heavy_only && std::none_of(m.patterns.begin(), m.patterns.end(), [](const Pattern& p) {
        return heavy_piece(p.elements, 0, p.elements.size());
      })) {
    return std::nullopt;
  }
  NameSet own;
  for (const Pattern& p : m.patterns) {
    for (const PatternElement& e : p.elements) {
      if (const auto& v = element_variable(e); v && !scope.contains(*v)) own.insert(*v);
    }
  }
  for (const std::string& name : own) {
    if (needed.contains(name)) return std::nullopt;
  }
  Part part;
  part.patterns = m.patterns;
  part.optional = optional;
  part.own = own;
  // What the part would read of the row: through its property filters or its conditions.
  NameSet reads;
  collect_pattern_variables(part.patterns, reads);
  if (optional && m.where_clause) collect_predicate_variables(m.where_clause->predicate, reads);
  for (const Predicate& c : conditions) {
    NameSet r;
    collect_predicate_variables(c, r);
    if (std::any_of(r.begin(), r.end(), [&](const std::string& n) { return own.contains(n); })) {
      reads.merge(r);
    }
  }
  const bool reads_row =
      std::any_of(reads.begin(), reads.end(), [&](const std::string& n) { return scope.contains(n); });
  if (!orient_part(part, scope, reads_row)) return std::nullopt;
  if (optional) {
    if (m.where_clause) part.where = m.where_clause->predicate;
  } else {
    if (split_may_fail(conditions, own)) return std::nullopt;
    part.where = take_conditions(conditions, own);
  }
  return part;
}

// ---- where the rows' order cannot show --------------------------------------------------------

bool exact_value(const Expression& e, const NameSet& entities);

// An expression of aggregates whose every aggregate gives an exact value (count, or min and
// max of exact values) or one that is the same in any order (an exact sum or mean), combined by
// arithmetic.
bool aggregates_exact(const Expression& e, const NameSet& entities) {
  if (const auto* f = e.as<E::FunctionCall>(); f != nullptr && is_aggregate_function_name(f->name)) {
    return exact_value(e, entities) || is_copyable_sum(*f) || is_sum_of_copies(*f);
  }
  if (e.is<E::Literal>()) return true;
  if (const auto* a = e.as<E::Add>()) return aggregates_exact(*a->left, entities) && aggregates_exact(*a->right, entities);
  if (const auto* b = e.as<E::Subtract>()) return aggregates_exact(*b->left, entities) && aggregates_exact(*b->right, entities);
  if (const auto* m = e.as<E::Multiply>()) return aggregates_exact(*m->left, entities) && aggregates_exact(*m->right, entities);
  return false;
}

// Whether the value cannot be a number that equals another one it is told apart from (0.0 and
// -0.0, 1 and 1.0): a node, a relationship, a truth value, a text or a count. Of such values a
// DISTINCT or a grouping keeps the same form whichever row comes first.
bool exact_value(const Expression& e, const NameSet& entities) {
  if (const auto* v = e.as<E::Variable>()) return entities.contains(v->name);
  if (e.is<E::Literal>()) return true;  // the same in every row
  if (e.is<E::PredicateExpr>() || e.is<E::IsNull>() || e.is<E::IsNotNull>() || e.is<E::CountSubquery>()) return true;
  if (const auto* f = e.as<E::FunctionCall>()) {
    std::string name = ascii_lower(f->name);
    for (const char* text : {"id", "elementid", "type", "labels", "tostring", "tolower", "toupper", "trim",
                             "size", "length", "count"}) {
      if (name == text) return true;
    }
    if (name == "coalesce") {
      return std::all_of(f->args.begin(), f->args.end(), [&](const Expression& a) { return exact_value(a, entities); });
    }
    if (name == "min" || name == "max") return f->args.size() == 1 && exact_value(f->args.front(), entities);
    return sums_row_weights(*f);
  }
  return false;
}

// Whether the projections after clauses[k] that fold rows together (DISTINCT ones, groupings)
// keep the same values whichever of the rows they fold comes first: their keys, and what their
// min and max read, are exact values.
bool folds_exact_values(const std::vector<Clause>& clauses, std::size_t k) {
  NameSet entities;
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    const std::vector<ReturnItem>* items = nullptr;
    bool distinct = false;
    if (const auto* r = clauses[i].as<Clause::Return>()) {
      items = &r->clause.items;
      distinct = r->clause.distinct;
    } else if (const auto* w = clauses[i].as<Clause::With>()) {
      items = &w->clause.items;
      distinct = w->clause.distinct;
    }
    if (items != nullptr && i > k) {
      const bool aggregating = std::any_of(items->begin(), items->end(), [](const ReturnItem& item) {
        return expression_calls_aggregate(item.expression);
      });
      if (distinct || aggregating) {
        for (const ReturnItem& item : *items) {
          if (!exact_value(item.expression, entities)) {
            // An aggregate of aggregates (count(*) + 3) folds nothing by its own value.
            if (!expression_calls_aggregate(item.expression) || !aggregates_exact(item.expression, entities)) {
              return false;
            }
          }
        }
      }
    }
    follow_entity_names(clauses[i], entities);
  }
  return true;
}

// Whether the rows the RETURN at clauses[j] gives are exact values: rows its sort ties then
// show the same values whichever comes first (not 0.0 before -0.0, or 1 before 1.0).
bool returns_exact_values(const std::vector<Clause>& clauses, std::size_t j) {
  NameSet entities;
  for (std::size_t i = 0; i < j; ++i) follow_entity_names(clauses[i], entities);
  const auto* r = clauses[j].as<Clause::Return>();
  return r != nullptr && std::all_of(r->clause.items.begin(), r->clause.items.end(), [&](const ReturnItem& item) {
           return exact_value(item.expression, entities);
         });
}

// A test that the part has a match for the row. Where its conditions or property filters may
// fail, it counts every match instead of stopping at the first: the match met each of them, and
// an error on any ends the statement as it did there.
Predicate exists_of(const Part& part) {
  // (row AND EXISTS { rest }) OR EXISTS { rest AND own }: where `row` holds, the first match ends the test.
  if (std::optional<RowSideSplit> split = split_row_side(part.where, part.own)) {
    Part plain = part;
    plain.own.clear();
    plain.where = std::move(split->rest);
    Part judged = std::move(plain);
    Predicate where_row = P(P::And{std::move(split->row), exists_of(judged)});
    judged.where = std::move(split->rest_with_own);
    return P(P::Or{std::move(where_row), exists_of(judged)});
  }
  if (std::optional<Predicate> counted = exists_told_apart(part.patterns, part.where, part.apart)) return *counted;
  P::Exists exists;
  exists.patterns = part.patterns;
  exists.pattern_groups.assign(part.patterns.size(), 0);
  if (std::optional<Predicate> where = with_told_apart(part.where, part.apart)) exists.where_clause = std::move(*where);
  P test(std::move(exists));
  if (!predicate_may_fail(test)) return test;
  E::CountSubquery count;
  count.patterns = part.patterns;
  count.pattern_groups.assign(part.patterns.size(), 0);
  if (std::optional<Predicate> where = with_told_apart(part.where, part.apart)) count.where_clause = std::move(*where);
  return P(P::Comparison{E(std::move(count)), ComparisonOp::GreaterThan, E(E::Literal{Value::int64(0)})});
}

// A test that holds for every row once the part's matches are counted: where the part's
// conditions fail for one of them, it fails as the match did.
Predicate matched_through(const Part& part) {
  E::CountSubquery count;
  count.patterns = part.patterns;
  count.pattern_groups.assign(part.patterns.size(), 0);
  if (std::optional<Predicate> where = with_told_apart(part.where, part.apart)) count.where_clause = std::move(*where);
  return P(P::Comparison{E(std::move(count)), ComparisonOp::GreaterThanEq, E(E::Literal{Value::int64(0)})});
}

// The number of the part's matches for the row: where one OR of its condition splits into
// disjuncts of the row's alone and the rest, CASE WHEN row THEN COUNT { rest } ELSE
// COUNT { rest AND own } END, so that rows where the row's side holds count without judging.
Expression count_of_part(const Part& part) {
  std::optional<RowSideSplit> split = split_row_side(part.where, part.own);
  if (!split) return count_told_apart(part.patterns, part.where, part.apart);
  E::Case pick;
  pick.when_clauses.push_back(
      CaseWhen{CaseCondition{std::move(split->row)}, count_told_apart(part.patterns, split->rest, part.apart)});
  pick.else_expr = count_told_apart(part.patterns, split->rest_with_own, part.apart);
  return E(std::move(pick));
}

// The weight a part gives each row: its number of matches, at least 1 for an OPTIONAL MATCH
// (c + 1 - sign(c)).
Expression weight_of(const Part& part) {
  Expression c = count_of_part(part);
  if (!part.optional) return c;
  Expression sign = E(E::FunctionCall{"sign", {c}, false});
  Expression plus_one = E(E::Add{std::move(c), E(E::Literal{Value::int64(1)})});
  return E(E::Subtract{std::move(plus_one), std::move(sign)});
}

// The test that the part has a match for a row it also weighs: the count the weight reads, more
// than none. The statement remembers a count per binding, so the weight finds it counted, where
// an EXISTS would walk the part once more. A statement that writes remembers no counts: there
// the EXISTS stops at the first match and the weight counts once.
Predicate weighed_exists_of(const Part& part, bool weighed) {
  if (!weighed || part.optional || !part.apart.empty() || split_row_side(part.where, part.own)) return exists_of(part);
  return P(P::Comparison{count_of_part(part), ComparisonOp::GreaterThan, E(E::Literal{Value::int64(0)})});
}


void add_part_reads(const Part& part, NameSet& needed) {
  collect_pattern_variables(part.patterns, needed);
  if (const std::optional<Predicate> w = with_told_apart(part.where, part.apart)) collect_predicate_variables(*w, needed);
}

bool is_plain_distinct_with(const Clause& c) {
  const auto* w = c.as<Clause::With>();
  if (w == nullptr || !w->clause.distinct || w->clause.where_clause || w->clause.group_limit_hint) {
    return false;
  }
  return std::all_of(w->clause.items.begin(), w->clause.items.end(), [](const ReturnItem& item) {
    return item.expression.is<E::Variable>() && !item.alias;
  });
}

// The names bound before each clause that the walk back from the projection at `j` may visit,
// in time and memory linear in the statement: the scope before the run of matches, filters and
// WITHs right before the projection is gathered once, each clause of the run notes what it added
// to it (a WITH, the whole scope before it), and the walk back takes them off again. The scopes
// are those of the clauses as they were when it was made.
class ScopesBefore {
 public:
  ScopesBefore(const std::vector<Clause>& clauses, std::size_t j) : at_(j) {
    std::size_t first = j;
    while (first > 0 && in_run(clauses[first - 1])) --first;
    first_ = first;
    for (std::size_t i = 0; i < first; ++i) update_scope_after_clause(scope_, clauses[i]);
    undo_.resize(j - first);
    for (std::size_t i = first; i < j; ++i) {
      Undo& u = undo_[i - first];
      if (clauses[i].is<Clause::With>()) {
        u.whole = scope_;
        update_scope_after_clause(scope_, clauses[i]);
        continue;
      }
      NameSet bound;
      update_scope_after_clause(bound, clauses[i]);
      for (const std::string& name : bound) {
        if (scope_.insert(name).second) u.added.push_back(name);
      }
    }
  }

  // The scope before clauses[k], for k in the run and no later than the last one asked for.
  const NameSet& before(std::size_t k) {
    TOVLEX_CHECK(k >= first_ && k <= at_, "scopes before a projection are asked for walking back");
    while (at_ > k) {
      Undo& u = undo_[--at_ - first_];
      if (u.whole) {
        scope_ = std::move(*u.whole);
      } else {
        for (const std::string& name : u.added) scope_.erase(name);
      }
    }
    return scope_;
  }

 private:
  static bool in_run(const Clause& c) {
    return c.is<Clause::Match>() || c.is<Clause::OptionalMatch>() || c.is<Clause::Where>() ||
           c.is<Clause::Filter>() || c.is<Clause::With>();
  }
  struct Undo {
    std::vector<std::string> added;
    std::optional<NameSet> whole;
  };
  NameSet scope_;
  std::vector<Undo> undo_;
  std::size_t first_ = 0;
  std::size_t at_ = 0;
};

// Rewrites the clauses before the consumer at `j`; true when it changed any.
// `split` tells whether a part was taken out of a match that the walk back the way it was
// written or a count told apart beside the rest made takeable.
// `counts_remembered` tells whether the statement remembers the counts it takes (it writes
// nothing).
bool weigh_before(std::vector<Clause>& clauses, std::size_t j, std::size_t& names, const PlanningGraphView& graph,
                  bool& split, const PlanningLimits& limits, bool counts_remembered) {
  // A volatile call (rand(), randomUUID()) evaluated on the rows a part would fold draws a value
  // for each of them: they are not copies of one another.
  if (clauses_may_vary(clauses, 0, j + 1)) return false;
  std::optional<WeighedProjection> consumer = weighed_projection_at(clauses, j);
  // Rows returned one by one under a sort over every column: each row is returned as many
  // times as its weight (at most SKIP + LIMIT times), a row of weight 0 not at all. Only parts
  // of several matches per row are taken there (`heavy_only`): each of their counts spares the
  // match and the sort as many rows.
  std::optional<RowCopies> copies;
  if (!consumer) {
    const std::optional<WeighedProjection> rows = weighed_rows_at(clauses, j);
    if (rows) copies = rows->copies;
    if (!copies || clauses_may_vary(clauses, j + 1, clauses.size())) return false;
    consumer = WeighedProjection{true, true};
  }
  // The copies come where their row came: the order of the rows changes only where the sort
  // ties nothing that would show.
  const bool ties_hidden = !copies || returns_exact_values(clauses, j);
  ScopesBefore scope(clauses, j);
  NameSet needed;
  collect_projection_tail_read_variables(clauses, j, needed);
  for (std::size_t k = 0; k < j; ++k) {
    const MatchClause* m = nullptr;
    if (const auto* x = clauses[k].as<Clause::Match>()) m = &x->clause;
    if (const auto* x = clauses[k].as<Clause::OptionalMatch>()) m = &x->clause;
    // A match that stops after so many rows counts rows the weights no longer stand for.
    if (m != nullptr && (m->limit_hint || m->distinct_limit_hint)) return false;
  }
  std::vector<Part> weighed;
  // How far the consumer moved with the clauses taken out or put in before it.
  std::ptrdiff_t shift = 0;
  bool changed = false;
  // What the walk judges of the whole statement, judged again only after the clauses changed:
  // the order of the rows after a clause, and whether the projections after it fold only exact
  // values. That one changes only when the walk passes a WITH or takes one out: a match or a
  // filter it takes binds only names that nothing after it reads, so the projections after it
  // read the same nodes and relationships as before (judged again after each change, a chain of
  // matches took time in the square of its clauses).
  MatchOrderMemo order(clauses);
  std::size_t withs_taken = 0;
  std::size_t withs_passed = 0;
  std::optional<std::pair<std::pair<std::size_t, std::size_t>, bool>> folds_known;
  const auto note_change = [&]() {
    changed = true;
    order.reset();
  };
  // The hops of the run of matches and filters right before each clause (the clauses before the
  // walk's place never change), and whether a match lies between the walk's place and the
  // consumer (the walk only turns the clause it is at into a filter, or takes it out).
  std::vector<std::size_t> hops_before(j + 1, 0);
  for (std::size_t i = 0; i < j; ++i) {
    if (const auto* x = clauses[i].as<Clause::Match>()) {
      hops_before[i + 1] = hops_before[i] + hops_of(x->clause.patterns);
    } else if (const auto* y = clauses[i].as<Clause::OptionalMatch>()) {
      hops_before[i + 1] = hops_before[i] + hops_of(y->clause.patterns);
    } else if (clauses[i].is<Clause::Where>() || clauses[i].is<Clause::Filter>()) {
      hops_before[i + 1] = hops_before[i];
    }
  }
  bool matching_follows = false;
  // The tests a MATCH taken whole leaves, kept apart (last first) while the MATCH before it is
  // taken whole too, and conjoined once into the WHERE at `carried_at` when the walk moves on:
  // split and joined again at each MATCH, they took time in the square of the clauses. None of
  // them reads what the MATCH before them binds (they read only what `needed` holds, and a MATCH
  // is taken whole only where nothing it binds is needed), so that MATCH is judged as with no
  // WHERE and keeps them all after its own test, as it would have. The tests of the last MATCH
  // taken (`fresh`) are split into their conjuncts when the next one takes them, as its WHERE's
  // conjuncts would have been.
  std::vector<Predicate> carried;
  std::size_t fresh = 0;
  bool carried_may_fail = false;
  bool carrying = false;
  std::size_t carried_at = 0;
  const auto settle = [&]() {
    if (!carrying) return;
    carrying = false;
    std::reverse(carried.begin(), carried.end());
    clauses[carried_at].as<Clause::Where>()->clause.predicate = *conjoin(std::move(carried));
    carried.clear();
    fresh = 0;
    carried_may_fail = false;
  };
  for (std::size_t k = j; k-- > 0;) {
    limits.check_at(k);
    if (static_cast<std::ptrdiff_t>(k + 1) < static_cast<std::ptrdiff_t>(j) + shift &&
        (clauses[k + 1].is<Clause::Match>() || clauses[k + 1].is<Clause::OptionalMatch>())) {
      matching_follows = true;
    }
    Clause& c = clauses[k];
    const bool carried_here =
        carrying && ((carried_at == k && k > 0 && c.is<Clause::Where>() && clauses[k - 1].is<Clause::Match>()) ||
                     (carried_at == k + 1 && c.is<Clause::Match>()));
    if (!carried_here) settle();
    if (c.is<Clause::With>()) ++withs_passed;
    if (c.is<Clause::Where>() || c.is<Clause::Filter>()) {
      // The WHERE of a MATCH is read with the MATCH, whose parts may take some of it.
      if (c.is<Clause::Where>() && k > 0 && clauses[k - 1].is<Clause::Match>()) continue;
      add_clause_reads(c, needed);
      continue;
    }
    if (!consumer->weights_matter && k > 0 && is_plain_distinct_with(c)) {
      // Followed by one of fewer variables (a clause taken out stood between them), it folds
      // nothing the next one does not.
      if (k + 1 < clauses.size() && is_plain_distinct_with(clauses[k + 1])) {
        clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(k));
        --shift;
        ++withs_taken;
        note_change();
        continue;
      }
      needed.clear();
      add_clause_reads(c, needed);
      continue;
    }
    const bool optional = c.is<Clause::OptionalMatch>();
    if (!optional && !c.is<Clause::Match>()) break;
    MatchClause& m = optional ? c.as<Clause::OptionalMatch>()->clause : c.as<Clause::Match>()->clause;
    const bool has_where = !optional && clauses[k + 1].is<Clause::Where>();
    const bool from_carried = carrying && has_where;
    std::vector<Predicate> conditions;
    if (has_where && !from_carried) conjuncts_of(clauses[k + 1].as<Clause::Where>()->clause.predicate, conditions);
    std::vector<Predicate> tests;
    std::optional<Part> whole;
    // The hops of the matches right before the clause, and whether one still follows it.
    Counting counting{consumer->weights_matter, hops_before[k], matching_follows, copies.has_value()};
    // A condition left to the rest that may fail is evaluated on the rows where the parts taken
    // out match, as in the match: after the tests for a match, even where a row of weight 0
    // would do no harm.
    // The flags of each pattern of the clause for split_match: whether its order may show, and
    // whether it may be walked from its other end.
    const auto split_flags = [&] {
      std::pair<std::vector<bool>, std::vector<bool>> flags;
      auto& [order_free, reversible] = flags;
      const std::pair<std::size_t, std::size_t> folds_key{withs_taken, withs_passed};
      if (!folds_known || folds_known->first != folds_key) {
        folds_known.emplace(folds_key, folds_exact_values(clauses, k));
      }
      const bool exact = ties_hidden && folds_known->second;
      const bool after_free = order.free_from(k + 1);
      for (std::size_t p = 0; p < m.patterns.size(); ++p) {
        reversible.push_back(pattern_walk_may_reverse_when(after_free, clauses, k, p));
        order_free.push_back(exact && reversible.back());
      }
      order_free.push_back(exact && after_free);
      return flags;
    };
    // A chain whose first hop reaches a node that many rows share is counted from that node, the
    // hop kept in the match, where the rest of the chain can be taken so.
    bool middle = false;
    if (k > 0 && !optional && !from_carried && counted_from_the_middle(clauses, k, m, scope.before(k), graph)) {
      auto [order_free, reversible] = split_flags();
      MatchClause trial = m;
      std::vector<Predicate> trial_conditions = conditions;
      std::size_t trial_names = names;
      const SplitParts tried = split_match(trial, trial_conditions, scope.before(k), needed, std::move(order_free),
                                           std::move(reversible), trial_names, counting, graph, limits, true);
      middle = tried.parts.size() == 1 && trial.patterns.size() == 1 && trial.patterns[0].elements.size() == 3;
    }
    if (k > 0 && !middle) whole = whole_clause_part(m, optional, conditions, scope.before(k), needed, counting);
    if (from_carried && !whole) {
      settle();
      conjuncts_of(clauses[k + 1].as<Clause::Where>()->clause.predicate, conditions);
    }
    if (whole && from_carried) {
      add_part_reads(*whole, needed);
      if (!consumer->zero_weight_harmless || carried_may_fail) tests.push_back(weighed_exists_of(*whole, consumer->weights_matter && counts_remembered));
      if (consumer->weights_matter) weighed.push_back(std::move(*whole));
      // The last MATCH's tests, split into their conjuncts, in order, then this one's before them.
      std::vector<Predicate> last;
      for (std::size_t i = 0; i < fresh; ++i) {
        conjuncts_of(carried.back(), last);
        carried.pop_back();
      }
      for (std::size_t i = last.size(); i-- > 0;) carried.push_back(std::move(last[i]));
      fresh = tests.size();
      for (std::size_t i = tests.size(); i-- > 0;) {
        collect_predicate_variables(tests[i], needed);
        carried_may_fail = carried_may_fail || predicate_may_fail(tests[i]);
        carried.push_back(std::move(tests[i]));
      }
      clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(k) + 1);
      --shift;
      if (carried.empty()) {
        carrying = false;
        clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(k));
        --shift;
      } else {
        clauses[k] = Clause(Clause::Where{WhereClause{carried.back()}});
        carried_at = k;
      }
      note_change();
      continue;
    }
    if (whole) {
      add_part_reads(*whole, needed);
      const bool rest_may_fail = any_may_fail(conditions);
      if (!optional && (!consumer->zero_weight_harmless || rest_may_fail)) tests.push_back(weighed_exists_of(*whole, consumer->weights_matter && counts_remembered));
      // An OPTIONAL MATCH whose conditions may fail is still matched where it stood, each
      // binding once: a count of its matches fails where they did.
      if (optional && whole->where && predicate_may_fail(*whole->where)) tests.push_back(matched_through(*whole));
      if (consumer->weights_matter) weighed.push_back(std::move(*whole));
      // What stays of the clause: the conditions that read what was bound before it.
      for (Predicate& rest : conditions) tests.push_back(std::move(rest));
      std::optional<Predicate> filter = conjoin(std::move(tests));
      if (has_where) {
        clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(k) + 1);
        --shift;
      }
      if (filter) {
        // Kept apart too, for the MATCH before it (a conjunction may fail where one of its
        // conjuncts may).
        carried_may_fail = predicate_may_fail(*filter);
        carried.assign(1, *filter);
        fresh = 1;
        carrying = true;
        carried_at = k;
        clauses[k] = Clause(Clause::Where{WhereClause{std::move(*filter)}});
        add_clause_reads(clauses[k], needed);
      } else {
        clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(k));
        --shift;
      }
      note_change();
      continue;
    }
    if (!optional) {
      auto [order_free, reversible] = split_flags();
      SplitParts taken = split_match(m, conditions, scope.before(k), needed, std::move(order_free),
                                     std::move(reversible), names, counting, graph, limits, middle);
      std::vector<Part> parts = std::move(taken.parts);
      split = split || taken.spares_what_follows;
      if (!parts.empty()) {
        const bool rest_may_fail = any_may_fail(conditions);
        if (!rest_may_fail) {
          for (Predicate& rest : conditions) tests.push_back(std::move(rest));
        }
        for (Part& part : parts) {
          if (!consumer->zero_weight_harmless || rest_may_fail) tests.push_back(weighed_exists_of(part, consumer->weights_matter && counts_remembered));
          add_part_reads(part, needed);
          if (consumer->weights_matter) weighed.push_back(std::move(part));
        }
        if (rest_may_fail) {
          for (Predicate& rest : conditions) tests.push_back(std::move(rest));
        }
        std::optional<Predicate> filter = conjoin(std::move(tests));
        if (has_where && filter) {
          clauses[k + 1] = Clause(Clause::Where{WhereClause{std::move(*filter)}});
        } else if (has_where) {
          clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(k) + 1);
          --shift;
        } else if (filter) {
          clauses.insert(clauses.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                         Clause(Clause::Where{WhereClause{std::move(*filter)}}));
          ++shift;
        }
        note_change();
      }
      if (k + 1 < clauses.size() && clauses[k + 1].is<Clause::Where>()) add_clause_reads(clauses[k + 1], needed);
    }
    add_clause_reads(clauses[k], needed);
  }
  settle();
  if (!consumer->weights_matter || weighed.empty()) return changed;
  // The weights of the parts multiply: in the order of the clauses, the first part first.
  std::reverse(weighed.begin(), weighed.end());
  std::optional<Expression> weight;
  for (const Part& part : weighed) {
    Expression w = weight_of(part);
    weight = weight ? E(E::Multiply{std::move(*weight), std::move(w)}) : std::move(w);
  }
  const auto at = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(j) + shift);
  // Rows returned one by one get their copies again just before the RETURN (a top-k after it
  // takes each row's weight instead of its copies); a grouping counts by the weight.
  weigh_projection(clauses, at, WeighedProjection{true, true, copies}, *weight);
  return true;
}

// Whether the walk back from the projection at `j` can reach anything it rewrites: a MATCH or
// an OPTIONAL MATCH past the filters and DISTINCT WITHs right before it, or two such WITHs in a
// row (the first of which it takes out). Elsewhere weigh_before changes nothing.
bool walk_back_may_change(const std::vector<Clause>& clauses, std::size_t j) {
  for (std::size_t k = j; k-- > 0;) {
    const Clause& c = clauses[k];
    if (c.is<Clause::Match>() || c.is<Clause::OptionalMatch>()) return true;
    if (c.is<Clause::Where>() || c.is<Clause::Filter>()) continue;
    if (!is_plain_distinct_with(c)) return false;
    if (k + 1 < clauses.size() && is_plain_distinct_with(clauses[k + 1])) return true;
  }
  return false;
}

// Whether the OPTIONAL MATCH right before the projection at `j` is counted by the fused
// aggregate of OPTIONAL MATCH counts.
bool fused_optional_counts(const std::vector<Clause>& clauses, std::size_t j, const PassContext& ctx) {
  if (j == 0 || !clauses[j - 1].is<Clause::OptionalMatch>()) return false;
  CypherQuery trial;
  trial.clauses = clauses;
  fuse_optional_match_aggregate(trial, ctx);
  // The fusion takes out the projections of the ones it fuses: find this one by its match.
  const MatchClause& optional = clauses[j - 1].as<Clause::OptionalMatch>()->clause;
  return std::any_of(trial.clauses.begin(), trial.clauses.end(), [&](const Clause& c) {
    const auto* fused = c.as<Clause::FusedOptionalMatchAggregate>();
    return fused != nullptr && fused->match_clause == optional;
  });
}

}  // namespace

void weigh_count_only_parts(CypherQuery& q, const PassContext& ctx) {
  // A subquery body's imports must stay readable where the body reads them.
  if (!ctx.outer_bound.empty() || !ctx.imported.empty()) return;
  auto& clauses = q.clauses;
  // Asked only of a statement the pass may change, and not of the UNION part that holds the
  // later parts (each part asks of its own clauses).
  std::optional<bool> counts_remembered;
  const auto remembered = [&] {
    if (!counts_remembered) {
      counts_remembered = !ctx.written_before && std::none_of(clauses.begin(), clauses.end(), [](const Clause& c) {
        return !c.is<Clause::Union>() && statement_mutates(c);
      });
    }
    return *counts_remembered;
  };
  std::size_t names = 0;
  for (std::size_t j = clauses.size(); j-- > 1;) {
    ctx.limits.check_at(j);
    // A rewrite after the projection may have taken out several clauses.
    if (j >= clauses.size()) continue;
    // Only a RETURN or a WITH counts the rows before it: the statement is copied for no other.
    if (!clauses[j].is<Clause::Return>() && !clauses[j].is<Clause::With>()) continue;
    if (!walk_back_may_change(clauses, j)) continue;
    std::vector<Clause> weighed = clauses;
    bool split = false;
    if (!weigh_before(weighed, j, names, ctx.graph, split, ctx.limits, remembered())) continue;
    // Before an OPTIONAL MATCH that the fused aggregate counts for each row it meets, that
    // count costs less than weights for every row, unless a part spares rows that multiply
    // whatever follows.
    if (!split && fused_optional_counts(clauses, j, ctx)) continue;
    clauses = std::move(weighed);
  }
}

}  // namespace tovlex::cypher
