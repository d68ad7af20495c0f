/*
 * Decides from the clause list alone whether rows may be produced one at a time, and records the
 * answer on the query's only RETURN. Each test that does not hold returns early, so the flag is
 * set at the very end or not at all.
 */
#include "engine/languages/cypher/planner/lazy_return.h"

#include <algorithm>

namespace tovlex::cypher {

void mark_lazy_return(CypherQuery& query) {
  auto& clauses = query.clauses;
  for (const auto& c : clauses) {
    if (c.is<Clause::Union>() || c.is<Clause::Create>() || c.is<Clause::Set>() ||
        c.is<Clause::Delete>() || c.is<Clause::Remove>() || c.is<Clause::Merge>()) {
      return;
    }
  }
  Clause::Return* ret = nullptr;
  for (auto& c : clauses) {
    if (c.is<Clause::Match>()) continue;
    if (const auto* m = c.as<Clause::OptionalMatch>(); m && !m->clause.where_clause) continue;
    if (c.is<Clause::Where>() || c.is<Clause::Skip>() || c.is<Clause::Limit>()) continue;
    if (auto* r = c.as<Clause::Return>(); r && ret == nullptr) {
      ret = r;
      continue;
    }
    return;  // any other clause, or a second RETURN
  }
  if (ret == nullptr) return;
  // The loop above accepts its clauses in any order, so `RETURN n.a` followed by WHERE gets this
  // far. This second pass turns it away, as just SKIP and LIMIT may follow the RETURN.
  bool after = false;
  for (auto& c : clauses) {
    if (c.as<Clause::Return>() == ret) {
      after = true;
    } else if (after && !c.is<Clause::Skip>() && !c.is<Clause::Limit>()) {
      return;
    }
  }
  const ReturnClause& rc = ret->clause;
  if (rc.distinct || rc.having) return;
  if (!std::all_of(rc.items.begin(), rc.items.end(), [](const ReturnItem& i) {
        return i.expression.is<Expression::PropertyAccess>();
      })) {
    return;
  }
  ret->clause.lazy_eligible = true;
}

}  // namespace tovlex::cypher
