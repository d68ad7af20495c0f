/*
 * Builds expressions and predicates that count a pattern's matches, or test for one, while leaving
 * out matches that use a relationship the row already holds. Nothing is evaluated here: the
 * functions copy the patterns and conditions they are given into new syntax trees.
 * count_told_apart chooses between three forms of the count and passes the result through
 * guarded_count, whose test comes from own_part_test; exists_told_apart uses the same pieces for a
 * yes or no answer. An empty optional means that the form does not apply, or that there is no
 * condition.
 */
#include "engine/languages/cypher/planner/counted_apart.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>
#include <utility>

#include "engine/languages/cypher/ast/conjuncts.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/parameter_binding.h"
#include "engine/languages/cypher/planner/tree_walk.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/languages/cypher/planner/where_pushdown.h"

namespace tovlex::cypher {
namespace {

using E = Expression;
using P = Predicate;

// More pairs than this give too many terms to pay.
constexpr std::size_t kMostPairs = 3;

Expression count_of(std::vector<Pattern> patterns, std::optional<Predicate> where) {
  E::CountSubquery count;
  // The groups are sized before the patterns are moved out, since patterns.size() no longer gives
  // their number afterwards.
  count.pattern_groups.assign(patterns.size(), 0);
  count.patterns = std::move(patterns);
  if (where) count.where_clause = std::move(*where);
  return E(std::move(count));
}

// The patterns with each relationship named `from[i]` named `to[i]`.
std::vector<Pattern> renamed(std::vector<Pattern> patterns, const std::vector<const ToldApart*>& pairs) {
  for (Pattern& p : patterns) {
    for (PatternElement& e : p.elements) {
      EdgePattern* r = e.edge();
      if (r == nullptr || !r->variable) continue;
      for (const ToldApart* pair : pairs) {
        if (*r->variable == pair->own) {
          r->variable = pair->row;
          // Stops at the first pair, so that a relationship just given a row's name is not
          // compared again and renamed by a later pair.
          break;
        }
      }
    }
  }
  return patterns;
}

// Whether each own relationship names one single-hop relationship of the patterns.
bool own_hops_are_plain(const std::vector<Pattern>& patterns, const std::vector<ToldApart>& apart) {
  for (const ToldApart& pair : apart) {
    std::size_t found = 0;
    for (const Pattern& p : patterns) {
      for (const PatternElement& e : p.elements) {
        const EdgePattern* r = e.edge();
        if (r == nullptr || !r->variable || *r->variable != pair.own) continue;
        if (r->var_length || r->edge_filter) return false;
        ++found;
      }
    }
    // With no such relationship, renaming would change nothing and the whole count would be
    // subtracted from itself; with two, both would be bound to the row's one relationship.
    if (found != 1) return false;
  }
  return true;
}

// Told apart from one relationship that is always one of its matches, with no condition.
bool always_one_match(const std::optional<Predicate>& where, const std::vector<ToldApart>& apart) {
  // A condition could reject the row's own relationship, and taking one off the count would then
  // be wrong, so `where` must be absent.
  return !where && apart.size() == 1 && apart.front().always_matches;
}

std::optional<Predicate> conjoined(std::vector<Predicate> items) {
  std::optional<Predicate> out;
  for (Predicate& c : items) out = out ? P(P::And{std::move(*out), std::move(c)}) : std::move(c);
  return out;
}

// Copies the disjuncts, because the pointers lead into a condition that the caller still owns; no
// items give no predicate.
std::optional<Predicate> disjoined(const std::vector<const Predicate*>& items) {
  std::optional<Predicate> out;
  for (const Predicate* d : items) out = out ? P(P::Or{std::move(*out), *d}) : *d;
  return out;
}

// Labels do not count as narrowing here, only property maps and edge filters.
bool narrowed_by_a_map(const std::vector<Pattern>& patterns) {
  for (const Pattern& p : patterns) {
    for (const PatternElement& e : p.elements) {
      if (const NodePattern* n = e.node(); n != nullptr && n->properties) return true;
      if (const EdgePattern* r = e.edge(); r != nullptr && (r->properties || r->edge_filter)) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<Predicate> own_part_test(const std::vector<Pattern>& patterns, const std::optional<Predicate>& where) {
  if (!where || predicate_may_fail(*where) || predicate_calls_volatile(*where)) return std::nullopt;
  if (any_pattern_property_expression(
          patterns, [](const Expression& e) { return expression_may_fail(e) || expression_is_volatile(e); })) {
    return std::nullopt;
  }
  NameSet names;
  collect_pattern_variables(patterns, names);
  std::vector<const Predicate*> conjuncts;
  append_conjuncts(*where, conjuncts);
  std::vector<Predicate> narrow;
  bool reads_the_row = false;
  for (const Predicate* c : conjuncts) {
    NameSet reads;
    collect_predicate_variables(*c, reads);
    // A conjunct that reads no variable passes too. For patterns binding a, `a.x = 1 AND a.y =
    // s.z` puts the first conjunct in `narrow`, and the second sets `reads_the_row`.
    if (std::all_of(reads.begin(), reads.end(), [&](const std::string& n) { return names.contains(n); })) {
      narrow.push_back(*c);
    } else {
      reads_the_row = true;
    }
  }
  // If nothing reads the row, the count already depends on the patterns' names alone and a test
  // before it would spare nothing.
  if (!reads_the_row || (narrow.empty() && !narrowed_by_a_map(patterns))) return std::nullopt;
  P::Exists exists;
  exists.patterns = patterns;
  exists.pattern_groups.assign(patterns.size(), 0);
  std::optional<Predicate> own = conjoined(std::move(narrow));
  if (own) {
    // What the patterns' maps can hold is judged by the matcher as it picks the candidates,
    // before it walks on from them; the test is made once per binding, but of every match.
    const NameSet none;
    const PushdownExtraction pushed = extract_pushable_conditions(
        *own, pattern_node_variables(exists.patterns), none, none, ParamMap{}, pattern_inline_property_keys(patterns));
    if (!pushed.nothing_pushed() && attach_pushed_conditions(exists.patterns, pushed)) {
      // Only what was not pushed stays as a condition; if nothing is left, the EXISTS gets no
      // where_clause.
      own = pushed.residual;
    } else {
      // Goes back to the patterns as given, to match `own`, which still holds the whole condition.
      exists.patterns = patterns;
    }
  }
  if (own) exists.where_clause = std::move(*own);
  return P(std::move(exists));
}

Expression guarded_count(Expression count, std::optional<Predicate> test) {
  if (!test) return count;
  E::Case pick;
  pick.when_clauses.push_back(CaseWhen{CaseCondition{std::move(*test)}, std::move(count)});
  // Without an ELSE the CASE would give null instead of a count of zero.
  pick.else_expr = E(E::Literal{Value::int64(0)});
  return E(std::move(pick));
}

std::optional<RowSideSplit> split_row_side(const std::optional<Predicate>& where, const NameSet& own) {
  if (!where || own.empty() || predicate_may_fail(*where) || predicate_calls_volatile(*where)) return std::nullopt;
  std::vector<const Predicate*> conjuncts;
  append_conjuncts(*where, conjuncts);
  for (std::size_t i = 0; i < conjuncts.size(); ++i) {
    // Later ORs are left whole among the other conjuncts once one has been split.
    if (!conjuncts[i]->is<P::Or>()) continue;
    std::vector<const Predicate*> disjuncts;
    append_disjuncts(*conjuncts[i], disjuncts);
    std::vector<const Predicate*> row;
    std::vector<const Predicate*> mine;
    for (const Predicate* d : disjuncts) {
      NameSet reads;
      collect_predicate_variables(*d, reads);
      const bool reads_own =
          std::any_of(reads.begin(), reads.end(), [&](const std::string& n) { return own.contains(n); });
      (reads_own ? mine : row).push_back(d);
    }
    // An OR that lies wholly on one side gives nothing to split, so the next conjunct is tried.
    if (row.empty() || mine.empty()) continue;
    std::vector<Predicate> rest;
    for (std::size_t k = 0; k < conjuncts.size(); ++k) {
      if (k != i) rest.push_back(*conjuncts[k]);
    }
    // With own = {a}, `a.x > 1 AND (s.y = 2 OR a.z = 3)` gives row `s.y = 2`, rest `a.x > 1` and
    // rest_with_own `a.x > 1 AND a.z = 3`. conjoined takes a copy of `rest` here, so it can still
    // be extended below.
    RowSideSplit split{*disjoined(row), conjoined(rest), std::nullopt};
    rest.push_back(*disjoined(mine));
    split.rest_with_own = conjoined(std::move(rest));
    return split;
  }
  return std::nullopt;
}

std::optional<Predicate> exists_told_apart(const std::vector<Pattern>& patterns, const std::optional<Predicate>& where,
                                           const std::vector<ToldApart>& apart) {
  if (always_one_match(where, apart)) {
    // The row's relationship is itself one match, so a count of 1 means no other match and 2 means
    // one other.
    return P(P::Comparison{count_of(patterns, std::nullopt), ComparisonOp::GreaterThan, E(E::Literal{Value::int64(1)})});
  }
  std::optional<Predicate> whole = with_told_apart(where, apart);
  std::optional<Predicate> first = own_part_test(patterns, whole);
  // own_part_test gives nothing for an absent condition, so past this point `whole` holds a value.
  if (!first) return std::nullopt;
  P::Exists exists;
  exists.patterns = patterns;
  exists.pattern_groups.assign(patterns.size(), 0);
  exists.where_clause = std::move(*whole);
  return P(P::And{std::move(*first), P(std::move(exists))});
}

std::optional<Predicate> with_told_apart(std::optional<Predicate> where, const std::vector<ToldApart>& apart) {
  // The tests come first: the match never meets the part's conditions on a relationship it
  // already holds, so a condition that may fail must not be evaluated there either.
  std::optional<Predicate> out;
  for (const ToldApart& pair : apart) {
    P differs(P::Comparison{E(E::Variable{pair.own}), ComparisonOp::NotEquals, E(E::Variable{pair.row})});
    out = out ? P(P::And{std::move(*out), std::move(differs)}) : std::move(differs);
  }
  // Without a condition the tests stand alone; with neither, the result is empty.
  if (!where) return out;
  if (!out) return where;
  return P(P::And{std::move(*out), std::move(*where)});
}

namespace {

Expression count_told_apart_unguarded(const std::vector<Pattern>& patterns, const std::optional<Predicate>& where,
                                      const std::vector<ToldApart>& apart) {
  if (apart.empty()) return count_of(patterns, where);
  if (always_one_match(where, apart)) {
    return E(E::Subtract{count_of(patterns, std::nullopt), E(E::Literal{Value::int64(1)})});
  }
  NameSet read;
  if (where) collect_predicate_variables(*where, read);
  // Counting the matches through the row's relationships would evaluate a condition that may
  // fail on matches the plain road never meets.
  bool plain = apart.size() > kMostPairs || !own_hops_are_plain(patterns, apart) ||
               (where && predicate_may_fail(*where));
  // Renaming takes `own` out of the pattern, so a condition reading it would name something the
  // pattern no longer binds.
  for (const ToldApart& pair : apart) plain = plain || read.contains(pair.own);
  if (plain) return count_of(patterns, with_told_apart(where, apart));
  // The subsets of pairs, each a set of relationships that are the same in a match.
  std::optional<Expression> out;
  // Each bit of `mask` picks one pair, at most eight subsets for three pairs. For two independent
  // pairs the terms are all - first - second + both: with 10 matches, 3 and 2 sharing and 1
  // sharing both, 10 - 3 - 2 + 1 = 6.
  for (std::size_t mask = 0; mask < (std::size_t{1} << apart.size()); ++mask) {
    std::vector<const ToldApart*> pairs;
    bool possible = true;
    for (std::size_t i = 0; i < apart.size() && possible; ++i) {
      if ((mask & (std::size_t{1} << i)) == 0) continue;
      for (const ToldApart* other : pairs) {
        // Pairs with a common `own` or `row` cannot hold together, so their subset adds no term.
        possible = possible && other->own != apart[i].own && other->row != apart[i].row;
      }
      pairs.push_back(&apart[i]);
    }
    if (!possible) continue;
    Expression term = count_of(renamed(patterns, pairs), where);
    // Mask 0 picks no pair and is never skipped, so the first term is the full count and `out` is
    // set when the loop ends.
    if (!out) {
      out = std::move(term);
    } else if (pairs.size() % 2 == 1) {
      out = E(E::Subtract{std::move(*out), std::move(term)});
    } else {
      out = E(E::Add{std::move(*out), std::move(term)});
    }
  }
  return std::move(*out);
}

}  // namespace

Expression count_told_apart(const std::vector<Pattern>& patterns, const std::optional<Predicate>& where,
                            const std::vector<ToldApart>& apart) {
  // The test is drawn from the condition with the pairs added: `own <> row` reads the row, so even
  // a `where` on the patterns' own names alone can yield a guard.
  return guarded_count(count_told_apart_unguarded(patterns, where, apart),
                       own_part_test(patterns, with_told_apart(where, apart)));
}

}  // namespace tovlex::cypher
