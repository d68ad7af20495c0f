#include "engine/languages/cypher/planner/counted_apart.h"

#include <cstddef>
#include <utility>

#include "engine/languages/cypher/planner/fallibility.h"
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

}  // namespace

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
