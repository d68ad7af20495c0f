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
  // The conditions on the rows of clause i: the WHERE of a MATCH, or a FILTER of the rows of an
  // OPTIONAL MATCH (which keeps every row before it, each with its own values, so a condition
  // on those values alone drops the same rows judged before it).
  const auto conditions_at = [&](std::size_t i) -> WhereClause* {
    if (i + 1 >= clauses.size()) return nullptr;
    if (const auto* m = clauses[i].as<Clause::Match>(); m != nullptr && patterns_only_match(m->clause)) {
      auto* where = clauses[i + 1].as<Clause::Where>();
      return where != nullptr ? &where->clause : nullptr;
    }
    if (const auto* m = clauses[i].as<Clause::OptionalMatch>(); m != nullptr && patterns_only_match(m->clause)) {
      auto* filter = clauses[i + 1].as<Clause::Filter>();
      return filter != nullptr ? &filter->clause : nullptr;
    }
    return nullptr;
  };
  const auto hoist_at = [&](std::size_t& i) {
    if (i == 0) return;
    WhereClause* where = conditions_at(i);
    if (where == nullptr) return;
    // Where the conditions go: the WHERE after the MATCH before, or a new one after that MATCH.
    const bool after_where = clauses[i - 1].is<Clause::Where>() && i >= 2 && clauses[i - 2].is<Clause::Match>();
    if (!after_where && !clauses[i - 1].is<Clause::Match>()) return;
    if (predicate_may_fail(where->predicate)) return;
    std::vector<const Predicate*> parts;
    append_conjuncts(where->predicate, parts);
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
      conditions_at(i)->predicate = conjunction(std::move(kept));
    }
  };
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    ctx.limits.check_at(i);
    hoist_at(i);
    update_scope_after_clause(scope, clauses[i]);
  }
}

}  // namespace tovlex::cypher
