#include "engine/languages/cypher/planner/early_semi_join.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/languages/cypher/planner/exists_chain.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/parameter_binding.h"
#include "engine/languages/cypher/planner/statement_mutates.h"
#include "engine/languages/cypher/planner/tree_walk.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/languages/cypher/planner/where_pushdown.h"

namespace tovlex::cypher {

void test_later_match_early(CypherQuery& q, const PassContext& ctx) {
  std::vector<Clause>& clauses = q.clauses;
  // A statement that writes is left as it is; asked only once a pair is found, since most
  // statements have none and asking walks every clause (and each part of a UNION chain).
  std::optional<bool> writes;
  auto statement_writes = [&] {
    if (!writes)
      writes = std::any_of(clauses.begin(), clauses.end(), [](const Clause& c) { return statement_mutates(c); });
    return *writes;
  };
  // What the clauses before clause i bind: the pair ending at i is judged against it before the
  // clause's own names join it at the end of the step (one set, never copied per clause).
  NameSet scope(ctx.outer_bound.begin(), ctx.outer_bound.end());
  scope.insert(ctx.imported.begin(), ctx.imported.end());
  const NameSet& before = scope;
  // The earlier MATCH of the pair looked at, and which of its node variables were bound before it.
  std::size_t first = clauses.size();
  NameSet first_rebinds;
  // The names given to the unnamed elements of the chains tested hop by hop.
  std::size_t names = 0;
  const auto test_at = [&](std::size_t& i) {
    const auto* later = clauses[i].as<Clause::Match>();
    // The earlier MATCH: the clause before, or the one before its WHERE.
    std::size_t earlier = clauses.size();
    if (i >= 1 && clauses[i - 1].is<Clause::Match>()) earlier = i - 1;
    if (i >= 2 && clauses[i - 1].is<Clause::Where>() && clauses[i - 2].is<Clause::Match>()) earlier = i - 2;
    if (later == nullptr || earlier >= clauses.size() || earlier != first || i + 1 >= clauses.size()) return;
    const auto* where = clauses[i + 1].as<Clause::Where>();
    const MatchClause& a = clauses[earlier].as<Clause::Match>()->clause;
    const MatchClause& b = later->clause;
    bool ok = where != nullptr && patterns_only_match(a) && patterns_only_match(b) &&
              !predicate_may_fail(where->clause.predicate) && !predicate_calls_volatile(where->clause.predicate);
    const auto* earlier_where = earlier + 1 < i ? clauses[earlier + 1].as<Clause::Where>() : nullptr;
    if (ok && earlier_where != nullptr) ok = !predicate_may_fail(earlier_where->clause.predicate);
    NameSet own;
    if (ok) collect_pattern_variables(b.patterns, own);
    // What b shares with the rows before it: node variables a binds anew, and nothing else.
    bool shares = false;
    if (ok) {
      const std::vector<std::string> a_nodes = pattern_node_variables(a.patterns);
      for (const std::string& v : own) {
        if (!before.contains(v)) continue;
        if (first_rebinds.contains(v) || std::find(a_nodes.begin(), a_nodes.end(), v) == a_nodes.end()) {
          ok = false;
          break;
        }
        shares = true;
      }
    }
    if (ok && shares) {
      NameSet reads;
      collect_predicate_variables(where->clause.predicate, reads);
      ok = std::all_of(reads.begin(), reads.end(), [&](const std::string& v) { return own.contains(v); });
    }
    if (!ok || !shares || statement_writes()) return;
    // A chain is tested hop by hop, each condition where what it reads is bound: the whole
    // chain's matches are not made for the rows that the first hops already rule out.
    std::optional<Predicate> hop_by_hop;
    if (b.patterns.size() == 1) hop_by_hop = exists_hop_by_hop(b.patterns[0], where->clause.predicate, before, names);
    Predicate::Exists exists;
    if (!hop_by_hop) {
      exists.patterns = b.patterns;
      exists.pattern_groups.assign(b.patterns.size(), 0);
      exists.where_clause = where->clause.predicate;
    }
    Predicate test = hop_by_hop ? std::move(*hop_by_hop) : Predicate(std::move(exists));
    if (earlier_where != nullptr) {
      Predicate& p = clauses[earlier + 1].as<Clause::Where>()->clause.predicate;
      p = Predicate(Predicate::And{Box<Predicate>(std::move(p)), Box<Predicate>(std::move(test))});
    } else {
      clauses.insert(clauses.begin() + static_cast<std::ptrdiff_t>(earlier + 1),
                     Clause(Clause::Where{WhereClause{std::move(test)}}));
      ++i;
    }
  };
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    ctx.limits.check_at(i);
    test_at(i);
    if (const auto* m = clauses[i].as<Clause::Match>()) {
      first = i;
      first_rebinds.clear();
      for (const std::string& v : pattern_node_variables(m->clause.patterns)) {
        if (scope.contains(v)) first_rebinds.insert(v);
      }
    }
    update_scope_after_clause(scope, clauses[i]);
  }
}

}  // namespace tovlex::cypher
