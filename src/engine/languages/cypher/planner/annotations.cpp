// The annotation passes: they change no clause, only flags on relationship patterns that let
// the matcher skip work. An anonymous variable-length relationship whose duplicates cannot
// change the answer is walked as a reachability search, the relationships of a fixed-length
// pattern that can never meet the same relationship twice drop their uniqueness bookkeeping,
// and a relationship whose type only ever reaches the written target label skips the target's
// label test (the recorded ends speak only for relationships that exist when the statement is
// planned, so no clause that may run after the statement created a relationship of the type
// trusts them: a later clause, or any clause of a plan that runs again, batch by batch).
#include <algorithm>
#include <set>

#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/pass_functions.h"
#include "engine/languages/cypher/planner/planner_names.h"
#include "engine/languages/cypher/planner/statement_mutates.h"
#include "engine/languages/cypher/planner/tree_walk.h"

namespace tovlex::cypher {
namespace {

using E = Expression;
using TypeSet = std::optional<std::vector<std::string>>;

TypeSet relationship_type_set(const EdgePattern& e) {
  if (e.connection_types && !e.connection_types->empty()) return *e.connection_types;
  if (e.connection_type) return std::vector<std::string>{*e.connection_type};
  return std::nullopt;
}

bool type_sets_overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::any_of(a.begin(), a.end(),
                     [&](const std::string& t) { return std::find(b.begin(), b.end(), t) != b.end(); });
}

void mark_fast_var_length_in_patterns(std::vector<Pattern>& patterns) {
  std::vector<EdgePattern*> edges;
  for (Pattern& p : patterns) {
    for (PatternElement& e : p.elements) {
      if (EdgePattern* edge = e.edge()) edges.push_back(edge);
    }
  }
  for (std::size_t i = 0; i < edges.size(); ++i) {
    EdgePattern& candidate = *edges[i];
    if (candidate.variable || !candidate.var_length || candidate.var_length->min > 1) continue;
    if (edges.size() > 1) {
      const TypeSet own = relationship_type_set(candidate);
      if (!own) continue;
      bool disjoint = true;
      for (std::size_t j = 0; j < edges.size() && disjoint; ++j) {
        if (j == i) continue;
        const TypeSet other = relationship_type_set(*edges[j]);
        disjoint = other && !type_sets_overlap(*own, *other);
      }
      if (!disjoint) continue;
    }
    candidate.needs_path_info = false;
  }
}

void mark_predicate_subpatterns(Predicate& p);

void mark_expression_subpatterns(Expression& e) {
  for_each_expression_child(
      e, [](Expression& x) { mark_expression_subpatterns(x); },
      [](Predicate& x) { mark_predicate_subpatterns(x); },
      [](std::vector<Pattern>&) {});
}

void mark_predicate_subpatterns(Predicate& p) {
  if (auto* x = p.as<Predicate::Exists>()) mark_fast_var_length_in_patterns(x->patterns);
  for_each_predicate_child(
      p, [](Expression& x) { mark_expression_subpatterns(x); },
      [](Predicate& x) { mark_predicate_subpatterns(x); },
      [](std::vector<Pattern>&) {});
}

bool is_duplicate_insensitive_aggregate(const Expression& e) {
  const auto* f = e.as<E::FunctionCall>();
  if (f == nullptr) return false;
  const std::string name = normalised_function_name(f->name);
  if (name == "min" || name == "max") return true;
  return f->distinct && (name == "collect" || name == "count");
}

bool projection_ignores_duplicates(const std::vector<ReturnItem>& items, bool distinct) {
  if (items.empty()) return false;
  return std::all_of(items.begin(), items.end(), [&](const ReturnItem& item) {
    if (distinct && !executor::expression_contains_aggregate(item.expression)) return true;
    return is_duplicate_insensitive_aggregate(item.expression);
  });
}

// Whether the first clause after `i` that is not a MATCH, WHERE, ORDER BY or UNWIND is a
// projection whose result the duplicates of clause i cannot change.
// For each clause, whether the rows after it reach a projection that ignores duplicates before
// anything else reads them: matches, filters, sorts and UNWIND pass the rows on, the first
// other clause decides. One walk back over the clauses.
std::vector<bool> duplicates_irrelevant_after_each(const std::vector<Clause>& clauses) {
  std::vector<bool> out(clauses.size(), false);
  bool decided = false;
  for (std::size_t k = clauses.size(); k-- > 0;) {
    out[k] = decided;
    const Clause& c = clauses[k];
    if (c.is<Clause::Match>() || c.is<Clause::OptionalMatch>() || c.is<Clause::Where>() ||
        c.is<Clause::Filter>() || c.is<Clause::OrderBy>() || c.is<Clause::Unwind>()) {
      continue;
    }
    if (const auto* r = c.as<Clause::Return>()) {
      decided = projection_ignores_duplicates(r->clause.items, r->clause.distinct);
    } else if (const auto* w = c.as<Clause::With>()) {
      decided = projection_ignores_duplicates(w->clause.items, w->clause.distinct);
    } else {
      decided = false;
    }
  }
  return out;
}

MatchClause* annotated_match_of(Clause& c) {
  if (auto* m = c.as<Clause::Match>()) return &m->clause;
  if (auto* m = c.as<Clause::OptionalMatch>()) return &m->clause;
  return nullptr;
}

void mark_clause_subpatterns(Clause& c) {
  if (MatchClause* m = annotated_match_of(c)) {
    if (m->where_clause) mark_predicate_subpatterns(m->where_clause->predicate);
  } else if (auto* w = c.as<Clause::Where>()) {
    mark_predicate_subpatterns(w->clause.predicate);
  } else if (auto* f = c.as<Clause::Filter>()) {
    mark_predicate_subpatterns(f->clause.predicate);
  } else if (auto* r = c.as<Clause::Return>()) {
    for (ReturnItem& item : r->clause.items) mark_expression_subpatterns(item.expression);
    if (r->clause.having) mark_predicate_subpatterns(*r->clause.having);
  } else if (auto* w2 = c.as<Clause::With>()) {
    for (ReturnItem& item : w2->clause.items) mark_expression_subpatterns(item.expression);
    if (w2->clause.where_clause) mark_predicate_subpatterns(w2->clause.where_clause->predicate);
  } else if (auto* o = c.as<Clause::OrderBy>()) {
    for (OrderItem& item : o->clause.items) mark_expression_subpatterns(item.expression);
  } else if (auto* u = c.as<Clause::Unwind>()) {
    mark_expression_subpatterns(u->clause.expression);
  }
}

}  // namespace

void mark_fast_var_length_paths(CypherQuery& q, const PassContext& ctx) {
  auto& clauses = q.clauses;
  const std::vector<bool> eligible = duplicates_irrelevant_after_each(clauses);
  for (Clause& c : clauses) mark_clause_subpatterns(c);
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    ctx.limits.check_at(i);
    MatchClause* m = annotated_match_of(clauses[i]);
    if (m != nullptr && eligible[i] && m->path_assignments.empty()) {
      mark_fast_var_length_in_patterns(m->patterns);
    }
  }
}

void mark_disjoint_fixed_trails(CypherQuery& q, const PassContext& ctx) {
  std::uint64_t step = 0;
  for (Clause& c : q.clauses) {
    ctx.limits.check_at(step++);
    MatchClause* m = annotated_match_of(c);
    if (m == nullptr || !m->path_assignments.empty() || m->patterns.size() != 1) continue;
    Pattern& pattern = m->patterns[0];
    std::set<std::string> seen;
    bool disjoint = true;
    bool any = false;
    for (const PatternElement& e : pattern.elements) {
      const EdgePattern* edge = e.edge();
      if (edge == nullptr) continue;
      any = true;
      const TypeSet types = relationship_type_set(*edge);
      if (edge->var_length || !types) {
        disjoint = false;
        break;
      }
      for (const std::string& t : *types) {
        if (!seen.insert(t).second) disjoint = false;
      }
      if (!disjoint) break;
    }
    if (!disjoint || !any) continue;
    for (PatternElement& e : pattern.elements) {
      if (EdgePattern* edge = e.edge()) edge->needs_path_info = false;
    }
  }
}

void mark_skip_target_type_check(CypherQuery& q, const PassContext& ctx) {
  const WrittenBefore written(q.clauses, ctx.written_before, ctx.runs_again);
  for (std::size_t i = 0; i < q.clauses.size(); ++i) {
    ctx.limits.check_at(i);
    MatchClause* m = annotated_match_of(q.clauses[i]);
    if (m == nullptr) continue;
    for (Pattern& pattern : m->patterns) {
      auto& elements = pattern.elements;
      for (std::size_t j = 0; j + 2 < elements.size(); ++j) {
        EdgePattern* edge = elements[j + 1].edge();
        const NodePattern* target = elements[j + 2].node();
        if (edge == nullptr || target == nullptr) continue;
        if (!target->extra_labels.empty() || target->alt_labels || !target->node_type) continue;
        if (edge->direction == Direction::Both) continue;
        const TypeSet types = relationship_type_set(*edge);
        // A relationship of the type the statement may have created before the clause (in this
        // run, or in an earlier run of the same plan) may end anywhere.
        if (!types || written.relationship_of(i, *types)) continue;
        bool guaranteed = true;
        for (const std::string& t : *types) {
          const auto ends = ctx.graph.connection_endpoint_types(t);
          const std::vector<std::string>* reached =
              !ends ? nullptr
                    : (edge->direction == Direction::Outgoing ? &ends->target_types : &ends->source_types);
          if (reached == nullptr || reached->size() != 1 || reached->front() != *target->node_type) {
            guaranteed = false;
            break;
          }
        }
        if (guaranteed) edge->skip_target_type_check = true;
      }
    }
  }
}

}  // namespace tovlex::cypher
