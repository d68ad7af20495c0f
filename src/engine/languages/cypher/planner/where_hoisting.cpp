#include "engine/languages/cypher/planner/where_hoisting.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/languages/cypher/ast/conjuncts.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/parameter_binding.h"
#include "engine/languages/cypher/planner/tree_walk.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {
namespace {

Predicate conjunction(std::vector<Predicate> parts) {
  Predicate out = std::move(parts.front());
  for (std::size_t k = 1; k < parts.size(); ++k) {
    out = Predicate(Predicate::And{Box<Predicate>(std::move(out)), Box<Predicate>(std::move(parts[k]))});
  }
  return out;
}

}  // namespace

void hoist_where_over_match(CypherQuery& q, const PassContext& ctx) {
  std::vector<Clause>& clauses = q.clauses;
  // What the clauses before clause i bind: the conditions at i are judged against it before the
  // clause's own names join it at the end of the step (one set, never copied per clause).
  NameSet scope(ctx.outer_bound.begin(), ctx.outer_bound.end());
  scope.insert(ctx.imported.begin(), ctx.imported.end());
  const NameSet& before = scope;
  const auto hoist_at = [&](std::size_t& i) {
    const auto* m = clauses[i].as<Clause::Match>();
    if (m == nullptr || i == 0 || i + 1 >= clauses.size() || !patterns_only_match(m->clause)) return;
    // Where the conditions go: the WHERE after the MATCH before, or a new one after that MATCH.
    const bool after_where = clauses[i - 1].is<Clause::Where>() && i >= 2 && clauses[i - 2].is<Clause::Match>();
    if (!after_where && !clauses[i - 1].is<Clause::Match>()) return;
    auto* where = clauses[i + 1].as<Clause::Where>();
    if (where == nullptr || predicate_may_fail(where->clause.predicate)) return;
    std::vector<const Predicate*> parts;
    append_conjuncts(where->clause.predicate, parts);
    std::vector<Predicate> hoisted;
    std::vector<Predicate> kept;
    for (const Predicate* part : parts) {
      NameSet reads;
      collect_predicate_variables(*part, reads);
      const bool read_before = std::all_of(reads.begin(), reads.end(),
                                           [&](const std::string& v) { return before.contains(v); });
      if (read_before && !predicate_calls_volatile(*part) && !predicate_walks_patterns(*part)) {
        hoisted.push_back(*part);
      } else {
        kept.push_back(*part);
      }
    }
    if (hoisted.empty()) return;
    if (after_where) {
      Predicate& earlier = clauses[i - 1].as<Clause::Where>()->clause.predicate;
      hoisted.insert(hoisted.begin(), std::move(earlier));
      earlier = conjunction(std::move(hoisted));
    } else {
      clauses.insert(clauses.begin() + static_cast<std::ptrdiff_t>(i),
                     Clause(Clause::Where{WhereClause{conjunction(std::move(hoisted))}}));
      ++i;
    }
    // `i` is the MATCH again; its WHERE follows it.
    if (kept.empty()) {
      clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(i + 1));
    } else {
      clauses[i + 1].as<Clause::Where>()->clause.predicate = conjunction(std::move(kept));
    }
  };
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    ctx.limits.check_at(i);
    hoist_at(i);
    update_scope_after_clause(scope, clauses[i]);
  }
}

}  // namespace tovlex::cypher
