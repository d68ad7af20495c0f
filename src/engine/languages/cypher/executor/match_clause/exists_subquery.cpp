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
#include "engine/languages/cypher/executor/match_clause/subquery_join.h"
#include "engine/languages/cypher/executor/match_clause/where_fast_paths.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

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

// The rows that reach a spatial or distance condition are judged in batches of this many, as
// the WHERE clause judges its rows, so that the join is never held whole.
constexpr std::size_t kWhereRoadBatch = 4096;

bool general_exists(const CypherExecutor& exec, const Predicate::Exists& exists, const ResultRow& row) {
  const auto& patterns = exists.patterns;
  const Predicate* where = exists.where_clause ? &exists.where_clause->get() : nullptr;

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

  // Each pattern matched from the row its maps read, the first time the join reaches it.
  auto matches_of = [&](std::size_t i, const ResultRow& from) {
    SubqueryMatches out;
    if (has_row_dependent_properties(patterns[i].elements)) {
      out.substituted = substitute_row_pattern_properties(exec, patterns[i].elements, from);
    }
    const std::vector<PatternElement>& elements = out.substituted ? *out.substituted : patterns[i].elements;
    std::optional<NodeBindingList> seeded = prebind_pattern_variables(elements, from, &exec.graph());
    const NodeBindingList outer = seeded ? std::move(*seeded) : row_node_bindings(from);
    JoinMatcherSettings settings;
    if (single) settings.limit = 1;
    settings.outer_nodes = &outer;
    settings.ceiling_label = "EXISTS subquery expansion";
    MatchResult found = run_join_matcher(exec, settings, elements);
    if (!found.ok()) throw EngineError::cypher_execution(std::move(*found.error));
    out.matches = std::move(found.matches);
    return out;
  };
  const SubqueryJoin join{patterns, exists.pattern_groups, matches_of, "EXISTS subquery join"};

  if (where == nullptr) {
    return !visit_subquery_join(exec, join, row, [](const ResultRow&) { return false; });
  }

  if (!judged_by_a_where_road(*where)) {
    WhereOverMatches judged(exec, *where);
    bool held = false;
    std::uint64_t step = 0;
    visit_subquery_join(exec, join, row, [&](const ResultRow& r) {
      check_loop_limits(exec, step++);
      held = judged.holds_on(r);
      return !held;
    });
    if (held) return true;
    if (step == 0) return false;
    return judged.none_held();
  }

  // A spatial or distance condition is judged as the WHERE clause judges it, and the rest of
  // the condition on the rows that test keeps.
  std::optional<Predicate> folded;
  bool folded_yet = false;
  bool any_row = false;
  std::optional<WhereOverMatches> judged_rest;
  std::optional<WhereOverMatches> judged_whole;
  std::vector<ResultRow> batch;
  bool held = false;
  std::uint64_t step = 0;
  auto judge_batch = [&]() {
    if (batch.empty()) return;
    if (!folded_yet) {
      folded = fold_constant_predicate(exec, *where);
      folded_yet = true;
    }
    if (!folded) {
      held = true;
      return;
    }
    const FastPathOutcome fast = apply_where_fast_paths(exec, *folded, batch);
    if (fast.applied && fast.remainder == nullptr) {
      held = !batch.empty();
    } else {
      std::optional<WhereOverMatches>& judged = fast.applied ? judged_rest : judged_whole;
      if (!judged) judged.emplace(exec, fast.applied ? *fast.remainder : *where);
      for (const ResultRow& r : batch) {
        check_loop_limits(exec, step++);
        if (judged->holds_on(r)) {
          held = true;
          break;
        }
      }
    }
    batch.clear();
  };
  visit_subquery_join(exec, join, row, [&](const ResultRow& r) {
    any_row = true;
    batch.push_back(r);
    if (batch.size() >= kWhereRoadBatch) judge_batch();
    return !held;
  });
  if (!held) judge_batch();
  if (held || !any_row) return held;
  if (judged_whole) judged_whole->none_held();
  if (judged_rest) judged_rest->none_held();
  return false;
}

}  // namespace

bool evaluate_exists_predicate(const CypherExecutor& exec, const Predicate::Exists& exists,
                               const ResultRow& row) {
  return remembered_exists(exec, exists, row, [&]() {
    // The answer is a truth value: nothing read for it outlives the test.
    const ScratchReads scratch(exec.graph().backend);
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
