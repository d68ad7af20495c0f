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

// `p` IS NULL OR `p`: holds where `p` holds or is null.
Predicate dropped_only_when_false(const Predicate& p) {
  Expression value(Expression::PredicateExpr{Box<Predicate>(p)});
  return Predicate(Predicate::Or{Box<Predicate>(Predicate(Predicate::IsNull{std::move(value)})), Box<Predicate>(p)});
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
    const bool after_match = clauses[i].is<Clause::Match>();
    std::vector<const Predicate*> parts;
    append_conjuncts(where->predicate, parts);
    // The WHERE evaluates its conjuncts in their order and stops at the first false one. A
    // conjunct after the first that may fail or draws at random is met only where those did
    // not decide the row, so only the ones before it may be judged earlier. After a FILTER of an
    // OPTIONAL MATCH's rows nothing in it may fail, and a conjunct that draws is left in place.
    std::size_t safe = 0;
    if (after_match) {
      while (safe < parts.size() && !predicate_may_fail(*parts[safe]) && !predicate_calls_volatile(*parts[safe])) {
        ++safe;
      }
    } else {
      if (predicate_may_fail(where->predicate)) return;
      safe = parts.size();
    }
    // A conjunct that is null lets the WHERE go on to the rest: where one of those may fail, the
    // rows it is null on must still meet them, so the earlier check drops only the rows it is
    // false on, and the WHERE keeps it.
    const bool rest_may_fail = safe < parts.size();
    std::vector<Predicate> hoisted;
    std::vector<Predicate> kept;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const Predicate* part = parts[k];
      NameSet reads;
      collect_predicate_variables(*part, reads);
      const bool read_before = std::all_of(reads.begin(), reads.end(),
                                           [&](const std::string& v) { return before.contains(v); });
      if (k < safe && read_before && !predicate_calls_volatile(*part) && !predicate_walks_patterns(*part)) {
        hoisted.push_back(rest_may_fail ? dropped_only_when_false(*part) : *part);
        if (!rest_may_fail) continue;
      }
      kept.push_back(*part);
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
