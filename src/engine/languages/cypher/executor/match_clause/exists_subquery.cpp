// EXISTS { patterns [WHERE ...] } for one binding row.
//
// The common shape, a bound node that must have a suitable neighbour, is answered by walking the
// bound node's relationships directly (one_hop_walk.h); every other shape runs the pattern
// matcher pattern by pattern and joins the matches with the row.
#include "engine/languages/cypher/executor/match_clause/exists_subquery.h"

#include <algorithm>
#include <exception>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/constant_args.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/expression/predicates.h"
#include "engine/languages/cypher/executor/expression/subquery_memo.h"
#include "engine/languages/cypher/executor/match_clause/match_binding.h"
#include "engine/languages/cypher/executor/match_clause/one_hop_walk.h"
#include "engine/languages/cypher/executor/match_clause/where_fast_paths.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

std::uint64_t group_of(const std::vector<std::uint64_t>& groups, std::size_t i) {
  return i < groups.size() ? groups[i] : 0;
}

// Whether the WHERE clause judges the condition by a row test of its own (a spatial containment
// or a distance bound), which drops a row without the data it reads, negated or not.
bool judged_by_a_where_road(const Predicate& where) {
  return match_spatial_contains(where).has_value() || match_distance_filter(where).has_value();
}

// The WHERE of the subquery judged on its matches in turn. The first match that makes it true
// answers the subquery; a match whose evaluation fails does not end the search, but when no
// match makes the condition true the first failure is the statement's error. The answer is
// therefore the same whichever order the walk or the matcher meets the matches in. A timeout, a
// cancel or an exhausted budget ends the statement at once.
class WhereOverMatches {
 public:
  WhereOverMatches(const CypherExecutor& exec, const Predicate& where) : exec_(exec), where_(where) {}

  bool holds_on(const ResultRow& row) {
    try {
      return exec_.evaluate_predicate(where_, row) == Truth(true);
    } catch (const EngineError& e) {
      if (is_limit_error(e)) throw;
      if (!failure_) failure_ = std::current_exception();
      return false;
    }
  }

  // The answer once no match made the condition true.
  bool none_held() const {
    if (failure_) std::rethrow_exception(failure_);
    return false;
  }

 private:
  const CypherExecutor& exec_;
  const Predicate& where_;
  std::exception_ptr failure_;
};

// The fused one-hop check; none when it does not apply or gives up.
std::optional<bool> fused_exists(const CypherExecutor& exec, const Predicate::Exists& exists,
                                 const ResultRow& row) {
  if (exists.patterns.size() != 1) return std::nullopt;
  const auto& elements = exists.patterns[0].elements;
  if (!one_hop_walk_applies(elements, row)) return std::nullopt;
  const Predicate* where = exists.where_clause ? &exists.where_clause->get() : nullptr;
  if (where != nullptr && judged_by_a_where_road(*where)) return std::nullopt;
  std::optional<ResultRow> eval_row;
  std::optional<WhereOverMatches> judged;
  if (where != nullptr) {
    eval_row = row;
    judged.emplace(exec, *where);
  }
  bool found = false;
  const std::optional<OneHopWalk> walked =
      walk_one_hop(exec, elements, row, [&](const OneHopMatch& m) {
        if (where == nullptr) {
          found = true;
          return false;
        }
        TOVLEX_CHECK(eval_row.has_value(), std::string(kExistsEvalRowInvariant));
        bind_one_hop_match(exec, elements, m, *eval_row);
        found = judged->holds_on(*eval_row);
        return !found;
      });
  if (!walked || *walked == OneHopWalk::GaveUp) return std::nullopt;
  return found || (judged && judged->none_held());
}

bool general_exists(const CypherExecutor& exec, const Predicate::Exists& exists, const ResultRow& row) {
  const auto& patterns = exists.patterns;
  const auto& groups = exists.pattern_groups;
  const Predicate* where = exists.where_clause ? &exists.where_clause->get() : nullptr;

  bool tracking = false;
  std::optional<std::uint64_t> previous_group;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (patterns[i].elements.size() < 2) continue;
    if (previous_group && *previous_group == group_of(groups, i)) tracking = true;
    previous_group = group_of(groups, i);
  }

  bool single = patterns.size() == 1 && where == nullptr;
  if (single) {
    for (const PatternElement& e : patterns[0].elements) {
      if (const EdgePattern* r = e.edge(); r && r->variable) {
        const std::string& v = *r->variable;
        if (row.node_binding(v) || row.edge_binding(v) != nullptr || row.projected_value(v) != nullptr) {
          single = false;
        }
      } else if (const NodePattern* n = e.node(); n && n->variable) {
        if (!row.node_binding(*n->variable) && row.projected_value(*n->variable) != nullptr) single = false;
      }
    }
  }

  std::vector<ResultRow> partial{row};
  std::vector<std::vector<std::uint32_t>> used(1);
  // The matches looked at so far: the deadline and the cancel flag are read every few thousand.
  std::uint64_t looked = 0;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (partial.empty()) return false;
    if (tracking && i > 0 && group_of(groups, i) != group_of(groups, i - 1)) {
      for (auto& list : used) list.clear();
    }
    // The pattern matched from `from` (its maps read there), as `elements` then reads.
    std::optional<std::vector<PatternElement>> substituted;
    auto matches_from = [&](const ResultRow& from) {
      substituted.reset();
      if (has_row_dependent_properties(patterns[i].elements)) {
        substituted = substitute_row_pattern_properties(exec, patterns[i].elements, from);
      }
      const std::vector<PatternElement>& elements = substituted ? *substituted : patterns[i].elements;
      std::optional<NodeBindingList> seeded = prebind_pattern_variables(elements, from, &exec.graph());
      const NodeBindingList outer = seeded ? std::move(*seeded) : row_node_bindings(from);
      JoinMatcherSettings settings;
      if (single) settings.limit = 1;
      settings.outer_nodes = &outer;
      settings.ceiling_label = "EXISTS subquery expansion";
      MatchResult found = run_join_matcher(exec, settings, elements);
      if (!found.ok()) throw EngineError::cypher_execution(std::move(*found.error));
      return found;
    };
    // A map reading what an earlier pattern binds is decided per row of that pattern.
    const bool per_row = maps_read_earlier_patterns(patterns, i, row);
    MatchResult found;
    if (!per_row) found = matches_from(row);

    std::vector<ResultRow> next;
    std::vector<std::vector<std::uint32_t>> next_used;
    for (std::size_t p = 0; p < partial.size(); ++p) {
      if (per_row) found = matches_from(partial[p]);
      const std::vector<PatternElement>& elements = substituted ? *substituted : patterns[i].elements;
      check_matches_looked_at(exec, looked, found.matches.size());
      for (auto& [match, list] : filter_agreeing_matches(found.matches, partial[p], used[p], tracking)) {
        ResultRow extended = partial[p];
        bind_match_into_row(exec, extended, *match, elements);
        next.push_back(std::move(extended));
        next_used.push_back(std::move(list));
      }
    }
    partial = std::move(next);
    used = std::move(next_used);
  }
  if (partial.empty()) return false;
  if (where == nullptr) return true;
  // A spatial or distance condition is judged as the WHERE clause judges it, and the rest of
  // the condition on the rows that test keeps.
  std::optional<Predicate> folded;
  if (judged_by_a_where_road(*where)) {
    folded = fold_constant_predicate(exec, *where);
    if (!folded) return true;
    const FastPathOutcome fast = apply_where_fast_paths(exec, *folded, partial);
    if (fast.applied) {
      if (fast.remainder == nullptr) return !partial.empty();
      where = fast.remainder;
    }
  }
  WhereOverMatches judged(exec, *where);
  std::uint64_t step = 0;
  for (const ResultRow& r : partial) {
    check_loop_limits(exec, step++);
    if (judged.holds_on(r)) return true;
  }
  return judged.none_held();
}

}  // namespace

bool evaluate_exists_predicate(const CypherExecutor& exec, const Predicate::Exists& exists,
                               const ResultRow& row) {
  return remembered_exists(exec, exists, row, [&]() {
    if (std::optional<bool> fused = fused_exists(exec, exists, row)) return *fused;
    return general_exists(exec, exists, row);
  });
}

std::optional<std::string> filter_rows(const CypherExecutor& exec, std::vector<ResultRow>& rows,
                                       const Predicate& pred) {
  std::optional<std::string> remembered;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    bool keep = false;
    try {
      keep = exec.evaluate_predicate(pred, rows[i]) == Truth(true);
    } catch (const EngineError& e) {
      if (is_limit_error(e)) throw;
      if (!remembered && executor::is_fallback_user_error(e.message())) remembered = e.message();
    }
    if (!keep) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
  return remembered;
}

}  // namespace tovlex::cypher
