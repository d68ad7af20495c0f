#include "engine/languages/cypher/executor/match_clause/subquery_join.h"

#include <optional>
#include <string>
#include <utility>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/match_clause/early_checks.h"
#include "engine/languages/cypher/executor/match_clause/match_binding.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {

namespace {

// The joined rows visited between two drops of the records their tests read.
constexpr std::uint64_t kRowsPerScratchDrop = 1024;

std::uint64_t group_of(const std::vector<std::uint64_t>& groups, std::size_t i) {
  return i < groups.size() ? groups[i] : 0;
}

// Relationship uniqueness is tracked only when two consecutive multi-element patterns share a
// group; single-node patterns bind no relationships and do not interrupt the walk.
bool needs_uniqueness_tracking(const std::vector<Pattern>& patterns,
                               const std::vector<std::uint64_t>& groups) {
  std::optional<std::uint64_t> previous_group;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (patterns[i].elements.size() < 2) continue;
    const std::uint64_t g = group_of(groups, i);
    if (previous_group && *previous_group == g) return true;
    previous_group = g;
  }
  return false;
}

// Whether pattern `i` meets a node an earlier pattern binds and the outer row does not. Matched
// once from the outer row, such a pattern is matched everywhere in the graph and only then joined
// at the node; matched from each row of the earlier patterns, it starts at the node those bind.
bool joined_at_an_earlier_node(const std::vector<Pattern>& patterns, std::size_t i, const ResultRow& outer) {
  if (i == 0) return false;
  NameSet earlier;
  for (std::size_t p = 0; p < i; ++p) {
    for (const PatternElement& e : patterns[p].elements) {
      if (const NodePattern* n = e.node(); n != nullptr && n->variable) earlier.insert(*n->variable);
    }
  }
  for (const PatternElement& e : patterns[i].elements) {
    const NodePattern* n = e.node();
    if (n == nullptr || !n->variable || !earlier.contains(*n->variable)) continue;
    const std::string& v = *n->variable;
    if (!outer.node_binding(v) && outer.projected_value(v) == nullptr) return true;
  }
  return false;
}

class DepthFirstJoin {
 public:
  DepthFirstJoin(const CypherExecutor& exec, const SubqueryJoin& join, const ResultRow& outer,
                 FunctionRef<bool(const ResultRow&)> visit, const JoinMatchVisit* visit_match = nullptr)
      : exec_(exec),
        join_(join),
        outer_(outer),
        visit_(visit),
        visit_match_(visit_match),
        track_(needs_uniqueness_tracking(join.patterns, join.groups)),
        matches_(join.patterns.size()),
        made_(join.patterns.size(), 0),
        joined_(join.patterns.size()),
        scratch_(exec.graph().backend) {
    per_row_.resize(join.patterns.size());
    for (std::size_t i = 0; i < join.patterns.size(); ++i) {
      per_row_[i] = maps_read_earlier_patterns(join.patterns, i, outer) ||
                    joined_at_an_earlier_node(join.patterns, i, outer);
    }
  }

  // Extends `row` by the matches of pattern `i` and goes on with each; false once stopped.
  bool extend(std::size_t i, const ResultRow& row, const std::vector<std::uint32_t>& used) {
    if (i == join_.patterns.size()) {
      const bool go_on = visit_(row);
      // A visited row's test is over: nothing the join holds (its matches and rows keep node
      // and relationship indices and values of their own) refers to what the test read.
      if (++visited_ % kRowsPerScratchDrop == 0) scratch_.drop();
      return go_on;
    }
    std::optional<SubqueryMatches> own;
    if (per_row_[i]) {
      own = join_.matches_of(i, row);
    } else if (!matches_[i]) {
      matches_[i] = join_.matches_of(i, outer_);
    }
    const SubqueryMatches& found = own ? *own : *matches_[i];
    const std::vector<PatternMatch>& matches = found.list();
    const std::vector<PatternElement>& elements =
        found.substituted ? *found.substituted : join_.patterns[i].elements;
    check_matches_looked_at(exec_, looked_, matches.size());
    static const std::vector<std::uint32_t> kNoneUsed;
    // A new group starts with no relationship taken.
    const bool new_group = i > 0 && group_of(join_.groups, i) != group_of(join_.groups, i - 1);
    const std::vector<std::uint32_t>& row_used = track_ && !new_group ? used : kNoneUsed;
    bool go_on = true;
    if (visit_match_ != nullptr && i + 1 == join_.patterns.size()) {
      // The last pattern's matches go to the visit as they are, each charged as its row would be.
      bool fresh_row = true;
      for_each_agreeing_match(
          matches, row, row_used, track_,
          [&](const PatternMatch& match, std::vector<std::uint32_t>) {
            charge_row_budget(*exec_.budget, made_[i], 1, join_.join_label);
            ++made_[i];
            go_on = (*visit_match_)(row, fresh_row, match, elements, found.shared);
            fresh_row = false;
            if (++visited_ % kRowsPerScratchDrop == 0) scratch_.drop();
            return go_on;
          },
          false);
      return go_on;
    }
    for_each_agreeing_match(
        matches, row, row_used, track_,
        [&](const PatternMatch& match, std::vector<std::uint32_t> list) {
          // Each pattern's row is made again in one place for every match: assigned over the
          // previous one, it keeps the storage that one had.
          ResultRow& joined = joined_[i];
          joined = row;
          bind_match_into_row(exec_, joined, match, elements);
          charge_row_budget(*exec_.budget, made_[i], 1, join_.join_label);
          ++made_[i];
          if (join_.checks != nullptr && join_.checks->any_after(i) && !join_.checks->keeps(exec_, i, joined)) {
            return true;
          }
          go_on = extend(i + 1, joined, list);
          return go_on;
        },
        track_);
    return go_on;
  }

 private:
  const CypherExecutor& exec_;
  const SubqueryJoin& join_;
  const ResultRow& outer_;
  FunctionRef<bool(const ResultRow&)> visit_;
  const JoinMatchVisit* visit_match_;
  const bool track_;
  std::vector<std::optional<SubqueryMatches>> matches_;
  std::vector<bool> per_row_;
  // The rows made at each pattern so far, as a pattern-by-pattern join would hold them.
  std::vector<std::uint64_t> made_;
  // The row being made at each pattern; the visit and the later patterns only read it.
  std::vector<ResultRow> joined_;
  std::uint64_t looked_ = 0;
  std::uint64_t visited_ = 0;
  // The records read by the matching and the visits, freed as the join goes: a join of many
  // rows under a scan that keeps its own reads pinned would otherwise keep all of them.
  ScratchReads scratch_;
};

}  // namespace

bool visit_subquery_join(const CypherExecutor& exec, const SubqueryJoin& join, const ResultRow& outer,
                         FunctionRef<bool(const ResultRow&)> visit) {
  DepthFirstJoin walk(exec, join, outer, visit);
  return walk.extend(0, outer, {});
}

bool visit_subquery_join_matches(const CypherExecutor& exec, const SubqueryJoin& join, const ResultRow& outer,
                                 JoinMatchVisit visit) {
  DepthFirstJoin walk(exec, join, outer, [](const ResultRow&) { return true; }, &visit);
  return walk.extend(0, outer, {});
}

}  // namespace tovlex::cypher
