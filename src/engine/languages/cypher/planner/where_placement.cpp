#include "engine/languages/cypher/planner/where_placement.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "engine/languages/cypher/ast/conjuncts.h"
#include "engine/languages/cypher/planner/cardinality_estimate.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/join_order.h"
#include "engine/languages/cypher/planner/later_pattern_checks.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/parameter_binding.h"
#include "engine/languages/cypher/planner/pass_functions.h"
#include "engine/languages/cypher/planner/tree_walk.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/languages/cypher/planner/where_pushdown.h"

namespace tovlex::cypher {
namespace {

using P = Predicate;

// For each variable the patterns bind, the first pattern binding it.
std::map<std::string, std::size_t, std::less<>> first_bound_pattern_of(const std::vector<Pattern>& patterns) {
  std::map<std::string, std::size_t, std::less<>> out;
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    for (const PatternElement& e : patterns[p].elements) {
      if (const NodePattern* n = e.node(); n != nullptr && n->variable) out.try_emplace(*n->variable, p);
      if (const EdgePattern* r = e.edge(); r != nullptr && r->variable) out.try_emplace(*r->variable, p);
    }
  }
  return out;
}

// A check the WHERE's rows may meet early: a conjunct of `where`, preceded by every conjunct
// before it that can fail, evaluated in the WHERE's order, with the clause variables they read.
// The WHERE stops at its first false conjunct, so the check decides that the WHERE drops a row
// when it is false without an error: every conjunct the WHERE would evaluate before its first
// false one either cannot fail or is part of the check and did not. A null lets the WHERE go on,
// so it decides only when no conjunct after the check's last can fail. A check that fails keeps
// the row, for the WHERE to fail on as written.
struct EarlyCandidate {
  Predicate predicate;
  std::vector<std::size_t> members;  // positions in the WHERE's conjuncts, ascending
  std::vector<std::string> reads;
  bool may_fail = true;
  bool later_may_fail = true;
};

bool placement_patterns_may_fail(const std::vector<Pattern>& patterns) {
  return any_pattern_property_expression(patterns,
                                         [](const Expression& e) { return expression_may_fail(e); });
}

// Whether the patterns already hold the condition `conjunct` would push into them: a matcher on
// each (node, property) pair it constrains. Such a conjunct stays in the WHERE only because
// everything else was pushed too, and its nodes are chosen by it already.
bool held_by_patterns(const Predicate& conjunct, const std::vector<Pattern>& patterns,
                      const ParamMap& params) {
  const NameSet none;
  const PushdownExtraction pushed = extract_pushable_conditions(
      conjunct, pattern_node_variables(patterns), none, none, params, InlinePropertyKeys{});
  if (pushed.residual || pushed.nothing_pushed()) return false;
  const InlinePropertyKeys held = pattern_inline_property_keys(patterns);
  auto has = [&](const std::string& v, const std::string& p) { return held.contains({v, p}); };
  for (const auto& x : pushed.equalities) if (!has(x.variable, x.property)) return false;
  for (const auto& x : pushed.in_lists) if (!has(x.variable, x.property)) return false;
  for (const auto& x : pushed.ranges) if (!has(x.variable, x.property)) return false;
  for (const auto& x : pushed.variable_joins) if (!has(x.variable, x.property)) return false;
  for (const auto& x : pushed.property_joins) if (!has(x.variable, x.property)) return false;
  for (const auto& x : pushed.string_matches) if (!has(x.variable, x.property)) return false;
  return true;
}

// The conjuncts of a WHERE with what each reads of the clause and whether it can fail.
struct WhereConjuncts {
  std::vector<const Predicate*> conjuncts;
  std::vector<std::vector<std::string>> reads;  // the clause variables, sorted
  std::vector<bool> fails;
  // Whether a conjunct after the k-th may fail (one flag per conjunct, gathered from the end).
  std::vector<bool> fails_later;
  std::vector<bool> reads_path;

  WhereConjuncts(const MatchClause& clause, const Predicate& where) {
    const auto bound_at = first_bound_pattern_of(clause.patterns);
    NameSet paths;
    for (const PathAssignment& a : clause.path_assignments) paths.insert(a.variable);
    append_conjuncts(where, conjuncts);
    for (const Predicate* c : conjuncts) {
      fails.push_back(predicate_may_fail(*c));
      NameSet names;
      collect_predicate_variables(*c, names);
      std::vector<std::string> mine;
      bool path = false;
      for (const std::string& v : names) {
        path = path || paths.contains(v);
        if (bound_at.contains(v)) mine.push_back(v);
      }
      reads.push_back(std::move(mine));
      reads_path.push_back(path);
    }
    fails_later.assign(conjuncts.size(), false);
    for (std::size_t k = conjuncts.size(); k-- > 1;) fails_later[k - 1] = fails_later[k] || fails[k];
  }

  // The check over `members` (ascending; every conjunct before the last that can fail among them).
  EarlyCandidate check_of(std::vector<std::size_t> members) const {
    std::set<std::string> names;
    std::optional<Predicate> all;
    bool may_fail = false;
    for (std::size_t k : members) {
      names.insert(reads[k].begin(), reads[k].end());
      may_fail = may_fail || fails[k];
      all = all ? Predicate(Predicate::And{std::move(*all), *conjuncts[k]}) : *conjuncts[k];
    }
    EarlyCandidate c{std::move(*all)};
    c.reads.assign(names.begin(), names.end());
    c.may_fail = may_fail;
    c.later_may_fail = fails_later[members.back()];
    c.members = std::move(members);
    return c;
  }
};

// One candidate per conjunct that may be checked early: none after a conjunct that reads a
// named path (the check would have to evaluate it first), none for a conjunct the patterns hold.
std::vector<EarlyCandidate> early_candidates(const MatchClause& clause, const Predicate& where,
                                             const ParamMap& params) {
  std::vector<EarlyCandidate> out;
  const WhereConjuncts w(clause, where);
  std::vector<std::size_t> failing_before;
  for (std::size_t k = 0; k < w.conjuncts.size(); ++k) {
    // A conjunct that calls something volatile (rand()) draws once per row of the match, where
    // the WHERE judges it; checked before that as well, a row would draw twice. The conjuncts
    // after it are evaluated only where it holds.
    if (predicate_calls_volatile(*w.conjuncts[k])) break;
    if (w.reads_path[k]) {
      // A failing conjunct that reads a path would have to be evaluated before any later one.
      if (w.fails[k]) break;
      continue;
    }
    if (!held_by_patterns(*w.conjuncts[k], clause.patterns, params)) {
      std::vector<std::size_t> members = failing_before;
      members.push_back(k);
      out.push_back(w.check_of(std::move(members)));
    }
    if (w.fails[k]) failing_before.push_back(k);
  }
  return out;
}

// Where, in the patterns in their order, the last of `reads` is first bound: (pattern, element
// index of the node at which the match has bound them all); none when nothing is read.
std::optional<std::pair<std::size_t, std::size_t>> pattern_ready_point(const std::vector<Pattern>& patterns,
                                                               const std::vector<std::string>& reads) {
  if (reads.empty()) return std::nullopt;
  NameSet missing(reads.begin(), reads.end());
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    const auto& elements = patterns[p].elements;
    for (std::size_t e = 0; e < elements.size(); ++e) {
      const std::optional<std::string>* name = nullptr;
      if (const NodePattern* n = elements[e].node()) name = &n->variable;
      if (const EdgePattern* r = elements[e].edge()) name = &r->variable;
      if (name != nullptr && *name) missing.erase(**name);
      // A relationship is bound with the node its hop reaches.
      if (missing.empty()) return std::make_pair(p, elements[e].is_node() ? e : e + 1);
    }
  }
  return std::nullopt;
}

// Splits the patterns of `clause` at the named nodes where a candidate becomes ready before its
// pattern ends: (a)-[r]->(b)-[s*1..3]->(c) split at b is (a)-[r]->(b), (b)-[s*1..3]->(c), the
// same matches (one MATCH keeps its relationships distinct across its comma-separated parts)
// in the same order, and the rows of the first part can then be checked before the second
// multiplies them.
void split_at_ready_points(MatchClause& clause, const std::vector<EarlyCandidate>& candidates,
                           bool joined) {
  std::vector<std::set<std::size_t>> points(clause.patterns.size());
  for (const EarlyCandidate& c : candidates) {
    auto point = pattern_ready_point(clause.patterns, c.reads);
    if (!point) continue;
    const auto& elements = clause.patterns[point->first].elements;
    if (point->second + 1 >= elements.size()) continue;
    const NodePattern* node = elements[point->second].node();
    if (node == nullptr || !node->variable) continue;
    // Worth a split only where the rest multiplies the rows: a variable-length hop or two hops.
    // (One hop checked after instead costs little, and a first MATCH left whole keeps the roads
    // of a single pattern; a MATCH joined to incoming rows, or a pattern after the first, is
    // matched row by row anyway, so one hop is enough there.)
    std::size_t hops = 0;
    bool var_length = false;
    for (std::size_t e = point->second + 1; e < elements.size(); ++e) {
      if (const EdgePattern* r = elements[e].edge()) {
        ++hops;
        var_length = var_length || r->var_length.has_value();
      }
    }
    if (hops < (joined || point->first > 0 ? 1u : 2u) && !var_length) continue;
    points[point->first].insert(point->second);
  }
  std::vector<Pattern> out;
  for (std::size_t p = 0; p < clause.patterns.size(); ++p) {
    const auto& elements = clause.patterns[p].elements;
    // Elements [from, to] make a piece; a piece after the first starts at the node the piece
    // before it ends with, bound by then, so only its variable is written.
    auto piece = [&](std::size_t from, std::size_t to, bool first) {
      Pattern part;
      if (!first) part.elements.push_back(PatternElement{NodePattern{elements[from].node()->variable}});
      for (std::size_t e = first ? from : from + 1; e <= to; ++e) part.elements.push_back(elements[e]);
      out.push_back(std::move(part));
    };
    std::size_t from = 0;
    bool first = true;
    for (std::size_t at : points[p]) {
      piece(from, at, first);
      from = at;
      first = false;
    }
    piece(from, elements.size() - 1, first);
  }
  clause.patterns = std::move(out);
}

}  // namespace

// The names the conjuncts of `w` outside `members` read, sorted; none where one of them calls a
// volatile function.
std::optional<std::vector<std::string>> names_read_outside(const WhereConjuncts& w,
                                                           const std::set<std::size_t>& members) {
  NameSet names;
  for (std::size_t k = 0; k < w.conjuncts.size(); ++k) {
    if (members.contains(k)) continue;
    if (predicate_calls_volatile(*w.conjuncts[k])) return std::nullopt;
    collect_predicate_variables(*w.conjuncts[k], names);
  }
  return std::vector<std::string>(names.begin(), names.end());
}

std::vector<EarlyCheck> plan_early_checks(const MatchClause& clause, const Predicate& where,
                                          const ParamMap& params) {
  std::vector<EarlyCheck> out;
  if (clause.patterns.size() < 2) return out;
  if (!clause.path_assignments.empty() && clause.path_assignments[0].is_shortest_path) return out;
  // A row dropped early never meets the later patterns: their own values must not be able to
  // fail, or a statement that fails as written would succeed.
  if (placement_patterns_may_fail(clause.patterns)) return out;
  const auto bound_at = first_bound_pattern_of(clause.patterns);
  const std::size_t last = clause.patterns.size() - 1;
  // The candidates ready after the same pattern make one check, so that a conjunct that can
  // fail and the ones it guards are evaluated once.
  std::map<std::size_t, std::set<std::size_t>> at;
  for (const EarlyCandidate& c : early_candidates(clause, where, params)) {
    std::size_t ready = 0;
    for (const std::string& v : c.reads) ready = std::max(ready, bound_at.find(v)->second);
    if (ready >= last) continue;
    at[ready].insert(c.members.begin(), c.members.end());
  }
  const WhereConjuncts w(clause, where);
  auto ready_of = [&](std::size_t k) {
    std::size_t ready = 0;
    for (const std::string& v : w.reads[k]) ready = std::max(ready, bound_at.find(v)->second);
    return ready;
  };
  for (auto& [ready, members] : at) {
    // The conjuncts after the check's last that may fail and are ready here join it, up to the
    // first that is not: a row on which they evaluate without failing will not fail on them
    // later either, so a null may drop it once no conjunct outside the check can fail.
    for (std::size_t k = *members.rbegin() + 1; k < w.conjuncts.size(); ++k) {
      if (!w.fails[k]) continue;
      if (w.reads_path[k] || ready_of(k) > ready) break;
      members.insert(k);
    }
    EarlyCandidate c = w.check_of(std::vector<std::size_t>(members.begin(), members.end()));
    out.push_back(EarlyCheck{std::move(c.predicate), std::move(c.reads), /*drop_on_false=*/true,
                             /*drop_on_null=*/!c.later_may_fail, c.may_fail});
    out.back().others_read = names_read_outside(w, members);
  }
  return out;
}

std::size_t early_check_position(const MatchClause& clause, const EarlyCheck& check) {
  const auto bound_at = first_bound_pattern_of(clause.patterns);
  std::size_t ready = 0;
  for (const std::string& v : check.reads) {
    if (auto it = bound_at.find(v); it != bound_at.end()) ready = std::max(ready, it->second);
  }
  return ready;
}

// Walks from its last node a pattern whose last node alone answers a conjunct, when the walk
// may turn and its first node is free: the conjunct then drops rows right after the start
// instead of after the whole pattern. Not where a conjunct answerable inside the pattern as
// written would be answered further from the start once it is turned.
void turn_towards_ready_ends(std::vector<Clause>& clauses, std::size_t i, bool order_free,
                             MatchClause& m, const std::vector<EarlyCandidate>& candidates,
                             const PassContext& ctx, const Predicate& where, const NameSet& scope) {
  // What the patterns before each one bind, beside what is bound before the clause (not copied:
  // it may hold the names of thousands of clauses before this one).
  NameSet added;
  auto bound = [&](const std::string& name) { return scope.contains(name) || added.contains(name); };
  for (std::size_t p = 0; p < m.patterns.size(); ++p) {
    Pattern& pattern = m.patterns[p];
    const auto& elements = pattern.elements;
    const NodePattern* first = elements.front().node();
    const NodePattern* last = elements.back().node();
    bool turn = false;
    bool blocked = false;
    std::vector<Pattern> turned = m.patterns;
    reverse_pattern_walk(turned[p]);
    for (const EarlyCandidate& c : candidates) {
      auto point = pattern_ready_point(m.patterns, c.reads);
      if (!point || point->first != p) continue;
      if (point->second + 1 < elements.size()) {
        // Answerable inside the pattern as written: turned, no further from the start.
        const auto after = pattern_ready_point(turned, c.reads);
        if (!after || after->first != p || after->second > point->second) blocked = true;
        continue;
      }
      // The pattern's own variables it reads: only the last node.
      bool last_only = true;
      for (std::size_t e = 0; e + 1 < elements.size(); ++e) {
        const std::optional<std::string>* name = nullptr;
        if (const NodePattern* n = elements[e].node()) name = &n->variable;
        if (const EdgePattern* r = elements[e].edge()) name = &r->variable;
        if (name != nullptr && *name && !bound(**name) &&
            std::binary_search(c.reads.begin(), c.reads.end(), **name)) {
          last_only = false;
        }
      }
      if (last_only) turn = true;
    }
    const bool first_free = first != nullptr && first->variable && !bound(*first->variable);
    const bool last_free = last != nullptr && last->variable && !bound(*last->variable);
    bool var_length = false;
    for (const PatternElement& e : elements) {
      if (const EdgePattern* r = e.edge()) var_length = var_length || r->var_length.has_value();
    }
    // Turned, the walk starts at the checked end: not where that end is the wider start (every
    // node of a label against one the pattern pins).
    if (turn && !blocked && first_free && last_free && (elements.size() >= 5 || var_length) &&
        pattern_walk_may_reverse_when(order_free, clauses, i, p) &&
        start_no_dearer(*last, *first, ctx.graph, scope, &where)) {
      reverse_pattern_walk(pattern);
    }
    for (const PatternElement& e : pattern.elements) {
      if (const NodePattern* n = e.node(); n != nullptr && n->variable) added.insert(*n->variable);
      if (const EdgePattern* r = e.edge(); r != nullptr && r->variable) added.insert(*r->variable);
    }
  }
}

// What a start at `n` costs. A node variable holds what every one of its elements asks of it:
// the cheapest of them tells.
std::uint64_t node_start_cost(const MatchClause& m, const NodePattern& n, const PassContext& ctx,
                              const NameSet& scope) {
  std::uint64_t cost = estimate_start_cost(n, ctx.graph, scope);
  if (!n.variable) return cost;
  for (const Pattern& other : m.patterns) {
    for (const PatternElement& e : other.elements) {
      const NodePattern* o = e.node();
      if (o != nullptr && o->variable == n.variable) {
        cost = std::min(cost, estimate_start_cost(*o, ctx.graph, scope));
      }
    }
  }
  return cost;
}

// Starts the walk of a clause's first pattern at the stretch of it that a check reads, when the
// check reads neither end of it: (a)-[r]->(b)-[s]-(c)-[t]->(d) checked on b and c becomes
// (b)-[s]-(c), (b)<-[r]-(a), (c)-[t]->(d), the same matches (one MATCH keeps its relationships
// distinct across its comma-separated parts) in another order, and the check drops rows before
// either end is walked. Only where the order of the rows cannot show, the first node is not bound
// before the clause, and the stretch starts at a node no dearer to start at.
// Returns whether the pattern was cut.
bool lead_with_checked_stretch(std::vector<Clause>& clauses, std::size_t i, bool order_free,
                               MatchClause& m,
                               const std::vector<EarlyCandidate>& candidates, const PassContext& ctx,
                               const NameSet& scope) {
  // A walk that keeps the first match per key, or starts at anchored nodes, takes one pattern.
  if (m.patterns.empty() || !m.path_assignments.empty() || !m.first_match_keys.empty() ||
      !m.node_anchors.empty() || !match_patterns_may_reorder_when(order_free, clauses, i)) {
    return false;
  }
  const std::vector<PatternElement>& elements = m.patterns.front().elements;
  if (elements.size() < 5) return false;
  const NodePattern* first = elements.front().node();
  if (first == nullptr || (first->variable && scope.contains(*first->variable))) return false;
  std::map<std::string, std::pair<std::size_t, std::size_t>, std::less<>> place;  // name -> nodes
  for (std::size_t e = 0; e < elements.size(); ++e) {
    if (const NodePattern* n = elements[e].node(); n != nullptr && n->variable) {
      place.try_emplace(*n->variable, e, e);
    }
    if (const EdgePattern* r = elements[e].edge(); r != nullptr && r->variable) {
      place.try_emplace(*r->variable, e - 1, e + 1);
    }
  }
  std::optional<std::pair<std::size_t, std::size_t>> stretch;
  for (const EarlyCandidate& c : candidates) {
    std::size_t lo = elements.size();
    std::size_t hi = 0;
    bool inside = true;
    for (const std::string& v : c.reads) {
      auto it = place.find(v);
      if (it == place.end()) {
        inside = inside && scope.contains(v);
        continue;
      }
      lo = std::min(lo, it->second.first);
      hi = std::max(hi, it->second.second);
    }
    if (!inside || lo > hi) continue;
    // A check on the pattern's first nodes is met early as written.
    if (lo == 0) return false;
    if (!stretch) stretch.emplace(lo, hi);
  }
  if (!stretch) return false;
  const auto [lo, hi] = *stretch;
  const NodePattern* lead = elements[lo].node();
  const NodePattern* tail = elements[hi].node();
  if (lead == nullptr || !lead->variable || tail == nullptr || !tail->variable) return false;
  const std::uint64_t lead_cost = node_start_cost(m, *lead, ctx, scope);
  if (lead_cost == kUnknownRows || lead_cost > node_start_cost(m, *first, ctx, scope)) return false;
  auto bare = [](const NodePattern* n) { return PatternElement{NodePattern{n->variable}}; };
  Pattern middle;
  middle.elements.assign(elements.begin() + static_cast<std::ptrdiff_t>(lo),
                         elements.begin() + static_cast<std::ptrdiff_t>(hi) + 1);
  Pattern before;
  before.elements.assign(elements.begin(), elements.begin() + static_cast<std::ptrdiff_t>(lo) + 1);
  reverse_pattern_walk(before);
  before.elements.front() = bare(lead);
  std::vector<Pattern> out;
  out.push_back(std::move(middle));
  out.push_back(std::move(before));
  if (hi + 1 < elements.size()) {
    Pattern after;
    after.elements.push_back(bare(tail));
    after.elements.insert(after.elements.end(), elements.begin() + static_cast<std::ptrdiff_t>(hi) + 1,
                          elements.end());
    out.push_back(std::move(after));
  }
  m.patterns.erase(m.patterns.begin());
  m.patterns.insert(m.patterns.begin(), std::make_move_iterator(out.begin()),
                    std::make_move_iterator(out.end()));
  return true;
}

// The names the pattern binds.
NameSet pattern_binds(const Pattern& pattern) {
  NameSet out;
  for (const PatternElement& e : pattern.elements) {
    if (const NodePattern* n = e.node(); n != nullptr && n->variable) out.insert(*n->variable);
    if (const EdgePattern* r = e.edge(); r != nullptr && r->variable) out.insert(*r->variable);
  }
  return out;
}

// About how many rows a walk of `pattern` from its first node makes: the nodes it may start at
// times the average degree of each hop from the nodes of the label it leaves (both ways for a
// hop that may go either way), where the graph keeps relationship counts; else a guess of two
// for each hop. None for a start of no known size, or a variable-length hop.
std::optional<double> walk_rows(const MatchClause& m, const Pattern& pattern, const PassContext& ctx,
                                const NameSet& scope) {
  const std::optional<std::map<std::string, std::uint64_t, std::less<>>> counts =
      ctx.graph.cached_relationship_counts();
  const NodePattern* first = pattern.elements.front().node();
  if (first == nullptr) return std::nullopt;
  const std::uint64_t start = node_start_cost(m, *first, ctx, scope);
  if (start == kUnknownRows) return std::nullopt;
  double rows = static_cast<double>(start);
  for (std::size_t e = 1; e + 1 < pattern.elements.size(); e += 2) {
    const EdgePattern* r = pattern.elements[e].edge();
    const NodePattern* from = pattern.elements[e - 1].node();
    if (r == nullptr || from == nullptr || r->var_length) return std::nullopt;
    double degree = 2.0;
    if (counts && r->connection_type && !r->connection_types && from->node_type) {
      const auto it = counts->find(*r->connection_type);
      const std::uint64_t nodes = ctx.graph.nodes_in_type(*from->node_type);
      if (it != counts->end() && nodes > 0) {
        const double ways = r->direction == Direction::Both ? 2.0 : 1.0;
        degree = ways * static_cast<double>(it->second) / static_cast<double>(nodes);
      }
    }
    rows *= degree;
  }
  return rows;
}

bool expression_runs_subquery(const Expression& e);

// Whether evaluating `p` may walk patterns of its own (EXISTS { }, COUNT { }).
bool predicate_runs_subquery(const Predicate& p) {
  bool found = false;
  for_each_predicate_child(
      p, [&](const Expression& x) { found = found || expression_runs_subquery(x); },
      [&](const Predicate& x) { found = found || predicate_runs_subquery(x); },
      [&](const std::vector<Pattern>&) { found = true; });
  return found;
}

bool expression_runs_subquery(const Expression& e) {
  bool found = false;
  for_each_expression_child(
      e, [&](const Expression& x) { found = found || expression_runs_subquery(x); },
      [&](const Predicate& x) { found = found || predicate_runs_subquery(x); },
      [&](const std::vector<Pattern>&) { found = true; });
  return found;
}

// Starts a clause at the far end of a later pattern whose last node alone answers a check the
// WHERE would only meet after every pattern: MATCH (a)-[:R]->(b)-[:R]->(c), (c)-[:S]->(d) WHERE
// d.k = 1 becomes (d)<-[:S]-(c), (c)<-[:R]-(b)<-[:R]-(a), the same matches (one MATCH keeps its
// relationships distinct across its comma-separated parts) in another order, and the check
// drops rows before the first pattern is walked. The first pattern is walked from the node the
// later one joins it at (split there where that is inside it). Only where the order of the rows
// cannot show, nothing is bound before the clause that either pattern reads, and starting at
// the checked node costs no more than the rows the first pattern makes. Not for a check that
// runs a subquery: it would run for every node the start may bind, not only those the walk
// reaches.
bool lead_with_checked_end(std::vector<Clause>& clauses, std::size_t i, bool order_free,
                           MatchClause& m,
                           const std::vector<EarlyCandidate>& candidates, const PassContext& ctx,
                           const NameSet& scope) {
  if (m.patterns.size() < 2 || !m.path_assignments.empty() || !m.first_match_keys.empty() ||
      !m.node_anchors.empty() || !match_patterns_may_reorder_when(order_free, clauses, i) ||
      !pattern_walk_may_reverse_when(order_free, clauses, i, 0)) {
    return false;
  }
  const auto bound_at = first_bound_pattern_of(m.patterns);
  const std::size_t last = m.patterns.size() - 1;
  const Pattern& head = m.patterns.front();
  const NameSet head_binds = pattern_binds(head);
  for (const std::string& v : head_binds) {
    if (scope.contains(v)) return false;
  }
  // A condition the first pattern holds itself thins its rows by more than its size tells.
  for (const PatternElement& e : head.elements) {
    const std::optional<PropertyMatcherMap>* held = nullptr;
    if (const NodePattern* n = e.node()) held = &n->properties;
    if (const EdgePattern* r = e.edge()) held = &r->properties;
    if (held != nullptr && *held && !(*held)->empty()) return false;
  }
  // The checks met early now are met no later once the clause starts at the checked end.
  std::vector<std::size_t> early_now;
  for (const EarlyCandidate& c : candidates) {
    std::size_t ready = 0;
    for (const std::string& v : c.reads) ready = std::max(ready, bound_at.find(v)->second);
    early_now.push_back(ready);
  }
  for (const EarlyCandidate& c : candidates) {
    if (c.reads.size() != 1 || predicate_runs_subquery(c.predicate)) continue;
    const auto at = bound_at.find(c.reads.front());
    if (at == bound_at.end() || at->second != last) continue;
    Pattern& tail = m.patterns[last];
    const NodePattern* end = tail.elements.back().node();
    const NodePattern* join = tail.elements.front().node();
    if (tail.elements.size() < 3 || end == nullptr || end->variable != c.reads.front() || join == nullptr ||
        !join->variable || !head_binds.contains(*join->variable) ||
        !pattern_walk_may_reverse_when(order_free, clauses, i, last)) {
      continue;
    }
    // The tail binds nothing else that the patterns before it bind.
    NameSet own = pattern_binds(tail);
    own.erase(*join->variable);
    bool apart = true;
    for (const std::string& v : own) apart = apart && bound_at.find(v)->second == last && !scope.contains(v);
    if (!apart) continue;
    const std::uint64_t lead_cost = node_start_cost(m, *end, ctx, scope);
    const std::optional<double> head_rows = walk_rows(m, head, ctx, scope);
    if (lead_cost == kUnknownRows || !head_rows || static_cast<double>(lead_cost) > *head_rows) continue;
    std::size_t j = 0;
    while (j < head.elements.size() &&
           (head.elements[j].node() == nullptr || head.elements[j].node()->variable != join->variable)) {
      j += 1;
    }
    if (j >= head.elements.size()) continue;
    Pattern lead = tail;
    reverse_pattern_walk(lead);
    std::vector<Pattern> out;
    out.push_back(std::move(lead));
    // Each piece of the first pattern starts at the node as the first pattern writes it.
    if (j > 0) {
      Pattern before;
      before.elements.assign(head.elements.begin(), head.elements.begin() + static_cast<std::ptrdiff_t>(j) + 1);
      reverse_pattern_walk(before);
      out.push_back(std::move(before));
    }
    if (j + 1 < head.elements.size()) {
      Pattern after;
      after.elements.assign(head.elements.begin() + static_cast<std::ptrdiff_t>(j), head.elements.end());
      out.push_back(std::move(after));
    }
    for (std::size_t p = 1; p < last; ++p) out.push_back(m.patterns[p]);
    const auto moved_at = first_bound_pattern_of(out);
    bool in_place = true;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
      std::size_t ready = 0;
      for (const std::string& v : candidates[k].reads) ready = std::max(ready, moved_at.find(v)->second);
      in_place = in_place && (early_now[k] >= last || ready <= early_now[k]);
    }
    if (!in_place) continue;
    m.patterns = std::move(out);
    return true;
  }
  return false;
}

// Moves one later pattern forward so that a check the WHERE would only meet after the last
// pattern is met before it: the pattern binds, with those before its new place and what is bound
// before the clause, everything the check reads, and it starts at a node they bind (or, first,
// no dearer than the first pattern does, which then starts at a node it binds). Every pattern
// that started at a bound node still does. Only where the clause's rows may come in any order.
// (MATCH (a)-[:S*1..3]-(b), (a)<-[:W]-(c) WHERE c.k = 1 checks c before the variable-length part
// once (a)<-[:W]-(c) comes first.) With `keep_each_check_in_place`, only to a place after a
// pattern that binds its start, and only where no other check is then met later than before.
// Returns whether a pattern moved.
bool bring_forward_ready_pattern(MatchClause& m, const Predicate& where, const PassContext& ctx,
                                 const NameSet& scope, bool keep_each_check_in_place) {
  const std::vector<EarlyCandidate> candidates = early_candidates(m, where, ctx.params);
  const auto bound_at = first_bound_pattern_of(m.patterns);
  const std::size_t last = m.patterns.size() - 1;
  auto start_cost = [&](const Pattern& p) {
    const NodePattern* n = p.elements.empty() ? nullptr : p.elements.front().node();
    return n == nullptr ? kUnknownRows : node_start_cost(m, *n, ctx, scope);
  };
  const std::uint64_t first_cost = start_cost(m.patterns.front());
  // The pattern after which each candidate is ready.
  auto ready_points = [&](const std::map<std::string, std::size_t, std::less<>>& at) {
    std::vector<std::size_t> out;
    for (const EarlyCandidate& c : candidates) {
      std::size_t ready = 0;
      for (const std::string& v : c.reads) ready = std::max(ready, at.find(v)->second);
      out.push_back(ready);
    }
    return out;
  };
  const std::vector<std::size_t> ready_now = ready_points(bound_at);
  // A move may not push a check that is met early now to the end (nor, where each check is to
  // stay in place, after any pattern it was met before).
  auto keeps_early_ones = [&]() {
    const std::vector<std::size_t> after = ready_points(first_bound_pattern_of(m.patterns));
    for (std::size_t k = 0; k < after.size(); ++k) {
      if (ready_now[k] < last && after[k] >= last) return false;
      if (keep_each_check_in_place && after[k] > ready_now[k]) return false;
    }
    return true;
  };
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const EarlyCandidate& c = candidates[k];
    if (c.reads.empty() || ready_now[k] < last) continue;
    for (std::size_t p = 1; p < m.patterns.size(); ++p) {
      const NameSet binds = pattern_binds(m.patterns[p]);
      const NodePattern* start = m.patterns[p].elements.front().node();
      NameSet before = scope;
      for (std::size_t q = 0; q < p; ++q) {
        const bool all = std::all_of(c.reads.begin(), c.reads.end(), [&](const std::string& v) {
          return binds.contains(v) || before.contains(v);
        });
        const bool starts_bound = start != nullptr && start->variable && before.contains(*start->variable);
        // Put first, it starts no dearer than the first pattern, which must then start at a node
        // it binds (or be matched from scratch for each of its rows).
        const NodePattern* first = m.patterns.front().elements.front().node();
        const bool first_joins = first != nullptr && first->variable &&
                                 (binds.contains(*first->variable) || scope.contains(*first->variable));
        const bool leads = !keep_each_check_in_place && q == 0 && first_joins &&
                           start_cost(m.patterns[p]) <= first_cost;
        if (all && (starts_bound || leads)) {
          const auto from = m.patterns.begin() + static_cast<std::ptrdiff_t>(q);
          const auto at = m.patterns.begin() + static_cast<std::ptrdiff_t>(p);
          std::rotate(from, at, at + 1);
          if (keeps_early_ones()) return true;
          std::rotate(from, from + 1, at + 1);
        }
        const NameSet more = pattern_binds(m.patterns[q]);
        before.insert(more.begin(), more.end());
      }
    }
  }
  return false;
}

void place_where_checks(std::vector<Clause>& clauses, std::size_t i, MatchOrderMemo& order,
                        MatchClause& m, const Predicate& where, const PassContext& ctx,
                        const NameSet& scope) {
  const ParamMap& params = ctx.params;
  m.early_checks.clear();
  // The limit and DISTINCT hints count or cut the clause's own rows: their roads stay.
  if (m.limit_hint || m.distinct_limit_hint || m.distinct_node_hint) return;
  if (!m.path_assignments.empty() && m.path_assignments[0].is_shortest_path) return;
  if (placement_patterns_may_fail(m.patterns)) return;
  // The clauses after this one do not change here: the order of their rows is judged once.
  const bool order_free = order.free_from(i + 1);
  // A named path is built from its pattern as written, so its patterns stay whole.
  if (m.path_assignments.empty()) {
    if (m.patterns.size() >= 2 && match_patterns_may_reorder_when(order_free, clauses, i)) {
      for (std::size_t moves = 0; moves < m.patterns.size(); ++moves) {
        if (!bring_forward_ready_pattern(m, where, ctx, scope, false)) break;
      }
    }
    const std::size_t before = m.patterns.size();
    lead_with_checked_end(clauses, i, order_free, m, early_candidates(m, where, params), ctx,
                          scope);
    turn_towards_ready_ends(clauses, i, order_free, m, early_candidates(m, where, params), ctx, where,
                            scope);
    lead_with_checked_stretch(clauses, i, order_free, m, early_candidates(m, where, params), ctx,
                              scope);
    // A piece split off a pattern is matched row by row from the node it starts at, and may be
    // split again where a check becomes ready before its single last hop.
    for (std::size_t n = 0; n != m.patterns.size();) {
      n = m.patterns.size();
      split_at_ready_points(m, early_candidates(m, where, params), i > 0);
    }
    // Once a pattern is turned and split at the node its check reads, a later pattern that
    // starts there may come before the rest of it: (a)-[:R]->(b)-[:R]->(c), (c)-[:S]->(d)-[:S]->(e)
    // WHERE c.k = 1 AND e.k = 2 becomes (c), (c)-[:S]->(d)-[:S]->(e), (c)<-[:R]-(b)<-[:R]-(a),
    // and e is checked before the walk to a multiplies the rows.
    if (m.patterns.size() > before && match_patterns_may_reorder_when(order_free, clauses, i)) {
      for (std::size_t moves = 0; moves < m.patterns.size(); ++moves) {
        if (!bring_forward_ready_pattern(m, where, ctx, scope, true)) break;
      }
    }
    // The WHERE may then also judge the first part's rows before the others join them, where
    // the executor finds that it reads nothing else and cannot fail.
    if (m.patterns.size() > before) m.where_on_first_pattern = true;
  }
  m.early_checks = plan_early_checks(m, where, params);
}

void check_where_conjuncts_early(CypherQuery& q, const PassContext& ctx) {
  std::vector<Clause>& clauses = q.clauses;
  NameSet scope = ctx.outer_bound;
  scope.insert(ctx.imported.begin(), ctx.imported.end());
  // The pass changes patterns inside their clauses, never which clauses the list holds.
  MatchOrderMemo order(clauses);
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    ctx.limits.check_at(i);
    if (auto* om = clauses[i].as<Clause::OptionalMatch>()) {
      if (om->clause.where_clause) {
        const Predicate where = om->clause.where_clause->predicate;
        place_where_checks(clauses, i, order, om->clause, where, ctx, scope);
      }
    } else if (auto* mm = clauses[i].as<Clause::Match>()) {
      if (i + 1 < clauses.size()) {
        if (const auto* w = clauses[i + 1].as<Clause::Where>()) {
          place_where_checks(clauses, i, order, mm->clause, w->clause.predicate, ctx, scope);
        }
      }
      check_later_pattern_at_start(mm->clause, scope);
    }
    update_scope_after_clause(scope, clauses[i]);
  }
}

}  // namespace tovlex::cypher
