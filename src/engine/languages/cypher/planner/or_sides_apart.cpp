#include "engine/languages/cypher/planner/or_sides_apart.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/languages/cypher/ast/conjuncts.h"
#include "engine/languages/cypher/planner/distinct_upstream.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/parameter_binding.h"
#include "engine/languages/cypher/planner/tree_walk.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {
namespace {

using E = Expression;
using P = Predicate;

// More sides than this make too many parts to pay.
constexpr std::size_t kMostSides = 4;

bool reads_within(const Predicate& p, const NameSet& names) {
  NameSet reads;
  collect_predicate_variables(p, reads);
  return !reads.empty() &&
         std::all_of(reads.begin(), reads.end(), [&](const std::string& n) { return names.contains(n); });
}

// Whether one of the side's conjuncts reads the nodes of one MATCH alone, so that it drops rows
// of that MATCH before they meet the others; and no conjunct of it is itself an OR, which its
// part would split again.
bool side_narrows_a_match(const Predicate& side, const std::vector<NameSet>& per_match) {
  std::vector<const Predicate*> conjuncts;
  append_conjuncts(side, conjuncts);
  if (std::any_of(conjuncts.begin(), conjuncts.end(), [](const Predicate* c) { return c->is<P::Or>(); })) {
    return false;
  }
  return std::any_of(conjuncts.begin(), conjuncts.end(), [&](const Predicate* c) {
    return std::any_of(per_match.begin(), per_match.end(), [&](const NameSet& m) { return reads_within(*c, m); });
  });
}

bool patterns_may_fail_or_change(const MatchClause& m) {
  return any_pattern_property_expression(
      m.patterns, [](const Expression& e) { return expression_may_fail(e) || expression_is_volatile(e); });
}

std::optional<Predicate> conjoined(std::vector<Predicate> items) {
  std::optional<Predicate> out;
  for (Predicate& c : items) out = out ? P(P::And{std::move(*out), std::move(c)}) : std::move(c);
  return out;
}

}  // namespace

bool split_or_sides_apart(CypherQuery& q, const PassContext& ctx) {
  if (!ctx.outer_bound.empty() || !ctx.imported.empty() || ctx.written_before) return false;
  std::vector<Clause>& clauses = q.clauses;
  // MATCH ... WHERE, RETURN, [ORDER BY].
  std::size_t matches = 0;
  while (matches < clauses.size() && clauses[matches].is<Clause::Match>()) ++matches;
  if (matches < 2 || matches + 2 > clauses.size() || !clauses[matches].is<Clause::Where>()) return false;
  const std::size_t consumer = matches + 1;
  if (!clauses[consumer].is<Clause::Return>() || !distinct_consumer(clauses[consumer])) return false;
  if (consumer + 1 < clauses.size() &&
      (consumer + 2 < clauses.size() || !clauses[consumer + 1].is<Clause::OrderBy>())) {
    return false;
  }
  std::vector<NameSet> per_match(matches);
  NameSet matched;
  for (std::size_t i = 0; i < matches; ++i) {
    const MatchClause& m = clauses[i].as<Clause::Match>()->clause;
    if (!m.path_assignments.empty() || patterns_may_fail_or_change(m)) return false;
    if (m.where_clause &&
        (predicate_may_fail(m.where_clause->predicate) || predicate_calls_volatile(m.where_clause->predicate))) {
      return false;
    }
    collect_pattern_variables(m.patterns, per_match[i]);
    matched.insert(per_match[i].begin(), per_match[i].end());
  }
  const Predicate& where = clauses[matches].as<Clause::Where>()->clause.predicate;
  if (predicate_may_fail(where) || predicate_calls_volatile(where)) return false;

  // The one OR among the WHERE's conjuncts, and its sides.
  std::vector<const Predicate*> conjuncts;
  append_conjuncts(where, conjuncts);
  std::optional<std::size_t> split;
  for (std::size_t i = 0; i < conjuncts.size(); ++i) {
    if (!conjuncts[i]->is<P::Or>()) continue;
    if (split) return false;
    split = i;
  }
  // An OR within the nodes of one MATCH is judged there whole.
  if (!split || std::any_of(per_match.begin(), per_match.end(),
                            [&](const NameSet& m) { return reads_within(*conjuncts[*split], m); })) {
    return false;
  }
  std::vector<const Predicate*> sides;
  append_disjuncts(*conjuncts[*split], sides);
  if (sides.size() > kMostSides) return false;
  for (const Predicate* side : sides) {
    if (!side_narrows_a_match(*side, per_match)) return false;
  }

  // What the RETURN and the ORDER BY read, each a variable of the matches.
  const ReturnClause& ret = clauses[consumer].as<Clause::Return>()->clause;
  NameSet read;
  for (const ReturnItem& item : ret.items) collect_expression_variables(item.expression, read);
  if (!std::all_of(read.begin(), read.end(), [&](const std::string& n) { return matched.contains(n); })) {
    return false;
  }
  if (consumer + 1 < clauses.size()) {
    for (const OrderItem& item : clauses[consumer + 1].as<Clause::OrderBy>()->clause.items) {
      NameSet names;
      collect_expression_variables(item.expression, names);
      for (const std::string& n : names) {
        if (matched.contains(n)) read.insert(n);
      }
    }
  }
  if (read.empty()) return false;

  ReturnClause carried;
  carried.distinct = true;
  for (const std::string& n : read) carried.items.push_back(ReturnItem{E(E::Variable{n}), std::nullopt});
  // Each conjunct of a part is judged right after the MATCH that binds the last of what it
  // reads, before the rows meet the next.
  const auto part_for = [&](const Predicate& side) {
    std::vector<const Predicate*> kept;
    for (std::size_t i = 0; i < conjuncts.size(); ++i) {
      if (i == *split) {
        append_conjuncts(side, kept);
      } else {
        kept.push_back(conjuncts[i]);
      }
    }
    std::vector<std::vector<Predicate>> after(matches);
    for (const Predicate* c : kept) {
      NameSet reads;
      collect_predicate_variables(*c, reads);
      std::size_t at = 0;
      for (const std::string& n : reads) {
        std::size_t first = matches - 1;
        for (std::size_t i = 0; i < matches; ++i) {
          if (per_match[i].contains(n)) {
            first = i;
            break;
          }
        }
        at = std::max(at, first);
      }
      after[at].push_back(*c);
    }
    CypherQuery part;
    for (std::size_t i = 0; i < matches; ++i) {
      part.clauses.push_back(clauses[i]);
      if (std::optional<Predicate> w = conjoined(std::move(after[i]))) {
        part.clauses.emplace_back(Clause::Where{WhereClause{std::move(*w)}});
      }
    }
    part.clauses.emplace_back(Clause::Return{carried});
    return part;
  };
  // The parts from the last, each the UNION ALL that follows the one before it.
  std::optional<CypherQuery> body;
  for (std::size_t k = sides.size(); k-- > 0;) {
    CypherQuery part = part_for(*sides[k]);
    if (body) part.clauses.emplace_back(Clause::Union{UnionClause{true, std::move(*body), UnionKind::Union}});
    body = std::move(part);
  }
  run_optimizer_passes(*body, ctx.graph, ctx.params, ctx.disabled, ctx.outer_bound, ctx.imported, ctx.limits,
                       ctx.written_before);
  Clause call(Clause::CallSubquery{SubqueryImport{SubqueryImport::Legacy{}}, std::move(*body)});
  clauses.erase(clauses.begin(), clauses.begin() + static_cast<std::ptrdiff_t>(consumer));
  clauses.insert(clauses.begin(), std::move(call));
  return true;
}

}  // namespace tovlex::cypher
