#include "engine/languages/cypher/planner/count_only_pieces.h"

#include <algorithm>

#include "engine/languages/cypher/planner/fallibility.h"

namespace tovlex::cypher::count_only {

using P = Predicate;

std::optional<Predicate> conjoin(std::vector<Predicate> items) {
  if (items.empty()) return std::nullopt;
  Predicate out = std::move(items.front());
  for (std::size_t i = 1; i < items.size(); ++i) {
    out = P(P::And{std::move(out), std::move(items[i])});
  }
  return out;
}

const std::optional<std::string>& element_variable(const PatternElement& e) {
  if (const NodePattern* n = e.node()) return n->variable;
  return e.edge()->variable;
}

namespace {

// Whether a pattern's map reads a name another pattern of the clause binds: its matches then
// depend on that pattern's row, so the two are never counted apart.
bool maps_read_another_pattern(const MatchClause& m) {
  for (std::size_t i = 0; i < m.patterns.size(); ++i) {
    NameSet reads;
    collect_pattern_map_reads(m.patterns[i].elements, reads);
    if (reads.empty()) continue;
    for (std::size_t j = 0; j < m.patterns.size(); ++j) {
      if (j == i) continue;
      NameSet bound;
      for (const PatternElement& e : m.patterns[j].elements) {
        if (const std::optional<std::string>& name = element_variable(e)) bound.insert(*name);
      }
      if (std::any_of(reads.begin(), reads.end(), [&](const std::string& n) { return bound.contains(n); })) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

bool clause_takes_parts(const MatchClause& m) {
  return m.path_assignments.empty() && !m.limit_hint && !m.distinct_node_hint &&
         !m.distinct_limit_hint && m.node_anchors.empty() && !m.patterns.empty() &&
         !maps_read_another_pattern(m);
}

// A variable-length relationship of more than two hops: at the end of a match over rows that
// seldom repeat the node it starts from, counting its walks per binding costs about what
// enumerating them there does, and spares nothing after them.
bool long_walk(const PatternElement& e) {
  const EdgePattern* r = e.edge();
  return r != nullptr && r->var_length && r->var_length->max > 2;
}

std::size_t hops_of(const std::vector<Pattern>& patterns) {
  std::size_t out = 0;
  for (const Pattern& p : patterns) out += p.elements.size() / 2;
  return out;
}

// Whether the elements [from, to) hold a variable-length relationship that may take several
// hops: its walks are many for one binding of its ends, as a chain of two hops or more.
bool has_walk_of_hops(const std::vector<PatternElement>& elements, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to && i < elements.size(); ++i) {
    const EdgePattern* r = elements[i].edge();
    if (r != nullptr && r->var_length && r->var_length->max >= 2) return true;
  }
  return false;
}

// Whether the elements [from, to) have several matches for a binding of where they meet the rest:
// two hops or more, or a walk of several.
bool heavy_piece(const std::vector<PatternElement>& elements, std::size_t from, std::size_t to) {
  return to - from >= 5 || has_walk_of_hops(elements, from, to);
}

// Whether an edge of the patterns is bound before the clause: the part would then read a
// relationship rather than match one, which the count does not model.
bool reuses_bound_edge(const std::vector<Pattern>& patterns, const NameSet& scope) {
  for (const Pattern& p : patterns) {
    for (const PatternElement& e : p.elements) {
      if (const EdgePattern* r = e.edge(); r != nullptr && r->variable && scope.contains(*r->variable)) {
        return true;
      }
    }
  }
  return false;
}

// Whether a condition reads one of `own`.
bool reads_any(const std::vector<Predicate>& conditions, const NameSet& own) {
  return std::any_of(conditions.begin(), conditions.end(), [&](const Predicate& c) {
    NameSet reads;
    collect_predicate_variables(c, reads);
    return std::any_of(reads.begin(), reads.end(), [&](const std::string& n) { return own.contains(n); });
  });
}

bool any_may_fail(const std::vector<Predicate>& conditions) {
  return std::any_of(conditions.begin(), conditions.end(), [](const Predicate& c) { return predicate_may_fail(c); });
}

// Whether the conditions would be split between a part that reads `own` and the rest while one
// of them may fail: the AND then decides on other rows than in the match (a condition of the
// rest evaluated only where the part's hold, or the other way round).
bool split_may_fail(const std::vector<Predicate>& conditions, const NameSet& own) {
  bool part = false;
  bool rest = false;
  for (const Predicate& c : conditions) (reads_any({c}, own) ? part : rest) = true;
  return part && rest && any_may_fail(conditions);
}

// Moves the conditions that read one of `own` out of `conditions`.
std::optional<Predicate> take_conditions(std::vector<Predicate>& conditions, const NameSet& own) {
  std::vector<Predicate> kept;
  std::vector<Predicate> moved;
  for (Predicate& c : conditions) {
    NameSet reads;
    collect_predicate_variables(c, reads);
    const bool mine =
        std::any_of(reads.begin(), reads.end(), [&](const std::string& n) { return own.contains(n); });
    (mine ? moved : kept).push_back(std::move(c));
  }
  conditions = std::move(kept);
  return conjoin(std::move(moved));
}

}  // namespace tovlex::cypher::count_only
