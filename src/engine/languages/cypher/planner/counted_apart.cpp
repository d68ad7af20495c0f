#include "engine/languages/cypher/planner/counted_apart.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>
#include <utility>

#include "engine/languages/cypher/ast/conjuncts.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/parameter_binding.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {
namespace {

using E = Expression;
using P = Predicate;

// More pairs than this give too many terms to pay.
constexpr std::size_t kMostPairs = 3;

Expression count_of(std::vector<Pattern> patterns, std::optional<Predicate> where) {
  E::CountSubquery count;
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
    if (found != 1) return false;
  }
  return true;
}

// Told apart from one relationship that is always one of its matches, with no condition.
bool always_one_match(const std::optional<Predicate>& where, const std::vector<ToldApart>& apart) {
  return !where && apart.size() == 1 && apart.front().always_matches;
}

void append_disjuncts(const Predicate& p, std::vector<const Predicate*>& out) {
  if (const auto* o = p.as<P::Or>()) {
    append_disjuncts(*o->left, out);
    append_disjuncts(*o->right, out);
    return;
  }
  out.push_back(&p);
}

std::optional<Predicate> conjoined(std::vector<Predicate> items) {
  std::optional<Predicate> out;
  for (Predicate& c : items) out = out ? P(P::And{std::move(*out), std::move(c)}) : std::move(c);
  return out;
}

std::optional<Predicate> disjoined(const std::vector<const Predicate*>& items) {
  std::optional<Predicate> out;
  for (const Predicate* d : items) out = out ? P(P::Or{std::move(*out), *d}) : *d;
  return out;
}

}  // namespace

std::optional<RowSideSplit> split_row_side(const std::optional<Predicate>& where, const NameSet& own) {
  if (!where || own.empty() || predicate_may_fail(*where) || predicate_calls_volatile(*where)) return std::nullopt;
  std::vector<const Predicate*> conjuncts;
  append_conjuncts(*where, conjuncts);
  for (std::size_t i = 0; i < conjuncts.size(); ++i) {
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
    if (row.empty() || mine.empty()) continue;
    std::vector<Predicate> rest;
    for (std::size_t k = 0; k < conjuncts.size(); ++k) {
      if (k != i) rest.push_back(*conjuncts[k]);
    }
    RowSideSplit split{*disjoined(row), conjoined(rest), std::nullopt};
    rest.push_back(*disjoined(mine));
    split.rest_with_own = conjoined(std::move(rest));
    return split;
  }
  return std::nullopt;
}

std::optional<Predicate> exists_told_apart(const std::vector<Pattern>& patterns, const std::optional<Predicate>& where,
                                           const std::vector<ToldApart>& apart) {
  if (!always_one_match(where, apart)) return std::nullopt;
  return P(P::Comparison{count_of(patterns, std::nullopt), ComparisonOp::GreaterThan, E(E::Literal{Value::int64(1)})});
}

std::optional<Predicate> with_told_apart(std::optional<Predicate> where, const std::vector<ToldApart>& apart) {
  // The tests come first: the match never meets the part's conditions on a relationship it
  // already holds, so a condition that may fail must not be evaluated there either.
  std::optional<Predicate> out;
  for (const ToldApart& pair : apart) {
    P differs(P::Comparison{E(E::Variable{pair.own}), ComparisonOp::NotEquals, E(E::Variable{pair.row})});
    out = out ? P(P::And{std::move(*out), std::move(differs)}) : std::move(differs);
  }
  if (!where) return out;
  if (!out) return where;
  return P(P::And{std::move(*out), std::move(*where)});
}

Expression count_told_apart(const std::vector<Pattern>& patterns, const std::optional<Predicate>& where,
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
  for (const ToldApart& pair : apart) plain = plain || read.contains(pair.own);
  if (plain) return count_of(patterns, with_told_apart(where, apart));
  // The subsets of pairs, each a set of relationships that are the same in a match.
  std::optional<Expression> out;
  for (std::size_t mask = 0; mask < (std::size_t{1} << apart.size()); ++mask) {
    std::vector<const ToldApart*> pairs;
    bool possible = true;
    for (std::size_t i = 0; i < apart.size() && possible; ++i) {
      if ((mask & (std::size_t{1} << i)) == 0) continue;
      for (const ToldApart* other : pairs) {
        possible = possible && other->own != apart[i].own && other->row != apart[i].row;
      }
      pairs.push_back(&apart[i]);
    }
    if (!possible) continue;
    Expression term = count_of(renamed(patterns, pairs), where);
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

}  // namespace tovlex::cypher
