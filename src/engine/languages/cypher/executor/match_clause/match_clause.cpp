// MATCH: the fresh expansion of the first pattern, joins of further patterns and of incoming
// rows, relationship uniqueness across the clause's patterns, named paths and the row budgets.
#include <algorithm>
#include <limits>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/match_clause/indexed_join.h"
#include "engine/languages/cypher/executor/match_clause/match_binding.h"
#include "engine/languages/cypher/executor/match_clause/match_join.h"
#include "engine/languages/cypher/executor/match_clause/pattern_matcher.h"
#include "engine/languages/cypher/executor/match_clause/shortest_path.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

const WorkBudget& budget_of(const CypherExecutor& exec) {
  static const WorkBudget kNoBudget;
  return exec.budget ? *exec.budget : kNoBudget;
}

std::optional<std::uint64_t> max_work_units(const CypherExecutor& exec) {
  return exec.budget ? exec.budget->max_work_units : std::nullopt;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

bool binds_as_node_or_value(const ResultRow& row, const std::string& name) {
  return row.node_binding(name).has_value() || row.projected_value(name) != nullptr;
}

// The relationships a fresh row already uses: its relationship bindings, then its path steps.
std::vector<std::uint32_t> row_used_relationships(const ResultRow& row) {
  std::vector<std::uint32_t> used;
  auto push = [&](std::uint32_t e) {
    if (std::find(used.begin(), used.end(), e) == used.end()) used.push_back(e);
  };
  for (const auto& e : row.edges) push(e.value.edge);
  for (const auto& p : row.paths) {
    for (const PathStep& s : p.value.steps) push(s.edge);
  }
  return used;
}

void final_row_check(const CypherExecutor& exec, std::uint64_t n) {
  if (auto m = max_work_units(exec)) {
    if (n > *m) {
      throw EngineError::cypher_execution(work_budget_exceeded_message(n, kUnitRows, "MATCH", *m));
    }
  } else if (n > kRowSafetyCeiling) {
    throw EngineError::cypher_execution(safety_ceiling_message(n, kUnitRows, "MATCH"));
  }
}

bool has_plain_named_path(const MatchClause& clause) {
  return std::any_of(clause.path_assignments.begin(), clause.path_assignments.end(),
                     [](const PathAssignment& a) { return !a.is_shortest_path; });
}

std::vector<ResultRow> fresh_regime(CypherExecutor& exec, const MatchClause& clause,
                                    const Predicate* where, std::optional<std::uint64_t> limit,
                                    bool several, bool& paths_bound) {
  // F1: a pushed WHERE that reads a named path needs the path bound before it runs.
  paths_bound = false;
  if (where != nullptr && clause.patterns.size() == 1) {
    for (const PathAssignment& a : clause.path_assignments) {
      if (!a.is_shortest_path && predicate_mentions_variable(*where, a.variable)) paths_bound = true;
    }
  }
  // F2
  std::optional<std::string> dedup;
  if (clause.distinct_node_hint &&
      (where == nullptr || !predicate_mentions_variable(*where, clause.distinct_node_hint->var))) {
    dedup = clause.distinct_node_hint->var;
  }
  const auto& first = clause.patterns[0].elements;
  ExpandOutcome outcome = expand_match(exec, clause, first, limit, clause.limit_hint, where, dedup);
  if (std::holds_alternative<DedupInvalidated>(outcome)) {
    outcome = expand_match(exec, clause, first, limit, clause.limit_hint, where, std::nullopt);
    TOVLEX_CHECK(!std::holds_alternative<DedupInvalidated>(outcome),
                 "no matcher dedup leaves nothing to invalidate");
  }
  std::vector<ResultRow> rows = std::move(std::get<std::vector<ResultRow>>(outcome));
  // F3
  std::vector<std::vector<std::uint32_t>> used;
  if (several) {
    used.reserve(rows.size());
    for (const ResultRow& r : rows) used.push_back(row_used_relationships(r));
  }
  // F4
  const std::vector<std::uint32_t> kNoUsed;
  const bool skip_fixed_path = !has_plain_named_path(clause);
  for (std::size_t p = 1; p < clause.patterns.size(); ++p) {
    if (rows.empty()) break;
    JoinMatchCache cache;
    std::vector<ResultRow> next_rows;
    std::vector<std::vector<std::uint32_t>> next_used;
    std::uint64_t produced = 0;
    std::uint64_t loop = 0;
    bool stop = false;
    for (std::size_t r = 0; r < rows.size() && !stop; ++r) {
      check_loop_limits(exec, loop++);
      if (clause.limit_hint && produced >= *clause.limit_hint) break;
      JoinStep step;
      step.limit = effective_match_limit(
          exec, clause.limit_hint ? std::optional<std::uint64_t>(saturating_sub(*clause.limit_hint, produced))
                                  : std::nullopt);
      step.loop_counter = &loop;
      // The limit hint changes from row to row, so only a run without one is remembered.
      if (!clause.limit_hint) step.cache = &cache;
      step.skip_fixed_path = skip_fixed_path;
      join_pattern_to_row(exec, clause, clause.patterns[p].elements, rows[r],
                          several ? used[r] : kNoUsed, several, step,
                          [&](ResultRow row, std::vector<std::uint32_t> list) {
                            charge_row_budget(budget_of(exec), produced, 1, "MATCH join");
                            next_rows.push_back(std::move(row));
                            if (several) next_used.push_back(std::move(list));
                            ++produced;
                            if (clause.limit_hint && produced >= *clause.limit_hint) {
                              stop = true;
                              return false;
                            }
                            return true;
                          });
    }
    rows = std::move(next_rows);
    used = std::move(next_used);
  }
  return rows;
}

std::vector<ResultRow> join_regime(CypherExecutor& exec, const MatchClause& clause,
                                   std::vector<ResultRow> incoming, const Predicate* where,
                                   bool several) {
  // J2
  std::optional<std::string> dedup;
  if (clause.patterns.size() == 1 && where == nullptr && !clause.limit_hint &&
      clause.distinct_node_hint && clause.distinct_node_hint->aggregate_only && !several &&
      clause.patterns[0].elements.size() >= 2) {
    dedup = clause.distinct_node_hint->var;
  }
  const std::vector<std::optional<JoinIndex>> join_indexes =
      build_join_indexes(exec, clause, incoming.size());
  absl::flat_hash_set<std::uint32_t> excluded;
  std::vector<ResultRow> result;
  std::uint64_t loop = 0;
  // One cache per pattern, kept across the incoming rows: many rows share the nodes a pattern
  // starts from (the variables the clauses share).
  std::vector<JoinMatchCache> caches(clause.patterns.size());
  const bool skip_fixed_path = !has_plain_named_path(clause);
  for (ResultRow& incoming_row : incoming) {
    check_loop_limits(exec, loop++);
    if (clause.limit_hint && result.size() >= *clause.limit_hint) break;
    std::vector<ResultRow> partial;
    partial.push_back(std::move(incoming_row));
    std::vector<std::vector<std::uint32_t>> used(1);
    for (std::size_t p = 0; p < clause.patterns.size(); ++p) {
      const Pattern& pattern = clause.patterns[p];
      if (partial.empty()) break;
      std::vector<ResultRow> next;
      std::vector<std::vector<std::uint32_t>> next_used;
      std::uint64_t produced = 0;
      for (std::size_t q = 0; q < partial.size(); ++q) {
        if (join_indexes[p] && join_index_applies(*join_indexes[p], partial[q]) &&
            join_rows_from_index(exec, *join_indexes[p], partial[q], produced, next)) {
          // No relationship is bound, so each produced row inherits the partial row's list.
          next_used.resize(next.size(), used[q]);
          continue;
        }
        JoinStep step;
        if (dedup && !binds_as_node_or_value(partial[q], *dedup)) {
          step.dedup_var = dedup;
          step.excluded = &excluded;
        }
        std::optional<std::uint64_t> hint;
        if (clause.limit_hint && clause.patterns.size() == 1) {
          hint = saturating_sub(*clause.limit_hint, result.size());
        }
        step.limit = effective_match_limit(exec, hint);
        step.loop_counter = &loop;
        step.cache = &caches[p];
        step.skip_fixed_path = skip_fixed_path;
        join_pattern_to_row(exec, clause, pattern.elements, partial[q], used[q], several, step,
                            [&](ResultRow row, std::vector<std::uint32_t> list) {
                              charge_row_budget(budget_of(exec), produced, 1, "MATCH join");
                              next.push_back(std::move(row));
                              next_used.push_back(std::move(list));
                              ++produced;
                              return true;
                            });
      }
      partial = std::move(next);
      used = std::move(next_used);
    }
    for (ResultRow& row : partial) {
      check_loop_limits(exec, loop++);
      charge_row_budget(budget_of(exec), result.size(), 1, "MATCH join");
      result.push_back(std::move(row));
      if (clause.limit_hint && result.size() >= *clause.limit_hint) break;
    }
  }
  return result;
}

}  // namespace

RowPatternSeed seed_pattern_for_row(const CypherExecutor& exec, const MatchClause& clause,
                                    const std::vector<PatternElement>& pattern,
                                    const ResultRow& row) {
  RowPatternSeed seed;
  if (has_row_dependent_properties(pattern)) {
    seed.substituted = substitute_row_pattern_properties(exec, pattern, row);
  }
  const std::vector<PatternElement>& elements = seed.elements(pattern);
  std::optional<NodeBindingList> derived = prebind_pattern_variables(elements, row, &exec.graph());
  NodeBindingList seeded = derived ? std::move(*derived) : row_node_bindings(row);
  std::optional<NodeBindingList> anchored = add_node_anchors(clause.node_anchors, seeded);
  seed.outer = anchored ? std::move(*anchored) : std::move(seeded);
  return seed;
}

bool JoinMatchCache::applies(const std::vector<PatternElement>& pattern) {
  if (state_ == State::Unknown) {
    state_ = has_row_dependent_properties(pattern) ? State::Off : State::On;
    for (const PatternElement& e : pattern) {
      if (const NodePattern* n = e.node(); n && n->variable &&
          std::find(node_names_.begin(), node_names_.end(), *n->variable) == node_names_.end()) {
        node_names_.push_back(*n->variable);
      } else if (const EdgePattern* r = e.edge(); r && r->variable && !r->var_length) {
        edge_names_.push_back(*r->variable);
      }
    }
  }
  return state_ == State::On;
}

std::optional<std::vector<std::uint32_t>> JoinMatchCache::key_of(const ResultRow& row,
                                                                 const MatchClause& clause) const {
  // A bound relationship variable seeds its end nodes (see prebind_pattern_variables).
  for (const std::string& name : edge_names_) {
    if (row.edge_binding(name) != nullptr || row.projected_value(name) != nullptr) return std::nullopt;
  }
  std::vector<std::uint32_t> key;
  key.reserve(node_names_.size());
  for (const std::string& name : node_names_) {
    std::uint32_t seeded = kUnseeded;
    if (auto node = row.node_binding(name)) {
      seeded = *node;
    } else if (const Value* v = row.projected_value(name); v && (v->is_node() || v->is_node_ref())) {
      seeded = v->is_node() ? v->as_node().id : v->as_node_ref();
    } else {
      for (const auto& [anchor, node] : clause.node_anchors) {
        if (anchor == name) {
          seeded = node;
          break;
        }
      }
    }
    key.push_back(seeded);
  }
  return key;
}

const MatchResult* JoinMatchCache::find(const std::vector<std::uint32_t>& key,
                                        std::optional<std::uint64_t> limit) {
  if (state_ != State::On) return nullptr;
  if (limit_set_ && limit != limit_) return nullptr;
  ++lookups_;
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  ++hits_;
  return it->second.get();
}

const MatchResult* JoinMatchCache::remember(std::vector<std::uint32_t>& key,
                                            std::optional<std::uint64_t> limit, MatchResult& found) {
  // Matches of keys that never come back only cost memory: past a few thousand look-ups with
  // hardly a hit, or past a cap on what is kept, the cache stops.
  constexpr std::uint64_t kMaxStored = std::uint64_t{1} << 21;
  constexpr std::uint64_t kProbe = 4096;
  if (state_ != State::On) return nullptr;
  if (lookups_ >= kProbe && hits_ * 16 < lookups_) {
    state_ = State::Off;
    entries_.clear();
    return nullptr;
  }
  if (!limit_set_) {
    limit_ = limit;
    limit_set_ = true;
  } else if (limit != limit_) {
    return nullptr;
  }
  if (stored_ + found.matches.size() > kMaxStored) return nullptr;
  stored_ += found.matches.size();
  auto [it, inserted] = entries_.try_emplace(std::move(key), std::make_unique<MatchResult>(std::move(found)));
  return it->second.get();
}

void join_pattern_to_row(CypherExecutor& exec, const MatchClause& clause,
                         const std::vector<PatternElement>& pattern, const ResultRow& row,
                         const std::vector<std::uint32_t>& used, bool track, const JoinStep& step,
                         const JoinEmit& emit) {
  // Remembered matches serve plain runs only: a deduplicated run depends on what earlier rows
  // produced.
  std::optional<std::vector<std::uint32_t>> key;
  const MatchResult* cached = nullptr;
  if (step.cache != nullptr && !step.dedup_var && step.cache->applies(pattern)) {
    key = step.cache->key_of(row, clause);
    if (key) cached = step.cache->find(*key, step.limit);
  }
  MatchResult found;
  std::optional<RowPatternSeed> seed;
  JoinMatcherSettings settings;
  if (cached == nullptr) {
    seed = seed_pattern_for_row(exec, clause, pattern, row);
    settings.limit = step.limit;
    settings.outer_nodes = &seed->outer;
    settings.excluded = step.excluded;
    settings.dedup_var = step.dedup_var;
    settings.ceiling_label = step.ceiling_label;
    found = run_join_matcher(exec, settings, seed->elements(pattern));
    if (!found.ok()) throw EngineError::cypher_execution(std::move(*found.error));
    if (key) cached = step.cache->remember(*key, step.limit, found);
  }
  // A cached pattern has no row-dependent conditions, so without a seed its elements are `pattern`.
  const std::vector<PatternElement>& elements = seed ? seed->elements(pattern) : pattern;
  if (step.dedup_var) {
    // The matcher's dedup may have dropped a match that agrees with the row while keeping one
    // that does not; then only a run without it is exact.
    const bool all_agree = std::all_of(found.matches.begin(), found.matches.end(), [&](const PatternMatch& m) {
      return row_agrees_with_pattern(row, m.bindings);
    });
    if (!all_agree) {
      settings.dedup_var.reset();
      settings.excluded = nullptr;
      found = run_join_matcher(exec, settings, elements);
      if (!found.ok()) throw EngineError::cypher_execution(std::move(*found.error));
    }
  }
  const std::vector<PatternMatch>& matches = cached != nullptr ? cached->matches : found.matches;
  charge_work_units(budget_of(exec), matches.size(), step.work_label);
  std::uint64_t local_loop = 0;
  std::uint64_t& loop = step.loop_counter != nullptr ? *step.loop_counter : local_loop;
  for (auto& [match, list] : filter_agreeing_matches(matches, row, used, track)) {
    check_loop_limits(exec, loop++);
    if (step.dedup_var && step.excluded != nullptr) {
      for (const auto& [name, b] : match->bindings) {
        if (name != *step.dedup_var) continue;
        if (auto node = b.node_index()) step.excluded->insert(*node);
        break;
      }
    }
    // Room for the new bindings up front, so that binding them does not move the copied row.
    ResultRow extended;
    extended.nodes.reserve(row.nodes.size() + match->bindings.size());
    extended.nodes = row.nodes;
    extended.edges.reserve(row.edges.size() + match->bindings.size());
    extended.edges = row.edges;
    extended.paths = row.paths;
    extended.projected = row.projected;
    bind_match_into_row(exec, extended, *match, elements, !step.skip_fixed_path);
    if (!emit(std::move(extended), std::move(list))) return;
  }
}

ExpandOutcome expand_match(CypherExecutor& exec, const MatchClause& clause,
                           const std::vector<PatternElement>& pattern,
                           std::optional<std::uint64_t> limit,
                           std::optional<std::uint64_t> limit_hint, const Predicate* where,
                           const std::optional<std::string>& dedup_key) {
  std::optional<std::vector<PatternElement>> substituted;
  if (has_row_dependent_properties(pattern)) {
    substituted = substitute_row_pattern_properties(exec, pattern, ResultRow{});
  }
  const std::vector<PatternElement>& elements = substituted ? *substituted : pattern;
  std::optional<NodeBindingList> anchors = add_node_anchors(clause.node_anchors, NodeBindingList{});
  const NodeBindingList outer = anchors ? std::move(*anchors) : NodeBindingList{};

  PatternMatcher m;
  set_up_for_statement(m, exec, outer);
  m.max_matches = limit;
  m.distinct_var = dedup_key;
  if (!max_work_units(exec)) m.ceiling = std::make_pair(std::string("MATCH expansion"), kRowSafetyCeiling);
  MatchResult found = m.run_with_retry(elements);
  if (!found.ok()) throw EngineError::cypher_execution(std::move(*found.error));
  charge_work_units(budget_of(exec), found.matches.size(), "MATCH expansion");

  bool paths_bound = false;
  if (where != nullptr && clause.patterns.size() == 1) {
    for (const PathAssignment& a : clause.path_assignments) {
      if (!a.is_shortest_path && predicate_mentions_variable(*where, a.variable)) paths_bound = true;
    }
  }

  // The hidden fixed-length path of a match serves named paths and the relationship uniqueness
  // across the clause's patterns only; without either, rows need not carry (and copy) it.
  const bool with_fixed_path = has_plain_named_path(clause) || several_relationship_patterns(clause.patterns);
  std::vector<ResultRow> rows;
  if (where == nullptr || dedup_key) {
    std::size_t n = found.matches.size();
    if (limit_hint) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *limit_hint));
    rows.reserve(n);
  }
  absl::flat_hash_set<std::uint32_t> seen;
  if (clause.distinct_node_hint && !found.matches.empty()) {
    seen.reserve(std::min<std::size_t>(found.matches.size(), 10000));
  }
  std::uint64_t step = 0;
  for (const PatternMatch& match : found.matches) {
    check_loop_limits(exec, step++);
    std::optional<std::uint32_t> remembered;
    bool duplicate = false;
    if (clause.distinct_node_hint) {
      for (const auto& [name, b] : match.bindings) {
        if (name != clause.distinct_node_hint->var) continue;
        if (auto node = b.node_index()) {
          duplicate = seen.contains(*node);
          remembered = node;
        }
        break;
      }
    }
    if (duplicate) continue;
    ResultRow row;
    row.nodes.reserve(match.bindings.size());
    row.edges.reserve(match.bindings.size() / 2);
    bind_match_into_row(exec, row, match, elements, with_fixed_path);
    if (paths_bound) bind_path_assignments(exec, clause, row);
    if (where != nullptr) {
      const Truth truth = exec.evaluate_predicate(*where, row);
      if (truth != Truth(true)) {
        if (dedup_key) return DedupInvalidated{};
        continue;
      }
    }
    if (remembered) seen.insert(*remembered);
    charge_row_budget(budget_of(exec), rows.size(), 1, "MATCH");
    rows.push_back(std::move(row));
    if (limit_hint && rows.size() >= *limit_hint) break;
  }
  if (where == nullptr && limit_hint && rows.size() > *limit_hint) {
    rows.resize(static_cast<std::size_t>(*limit_hint));
  }
  return rows;
}

RowSet CypherExecutor::execute_match(const MatchClause& clause, RowSet rows, const Predicate* pushdown) {
  if (!clause.path_assignments.empty() && clause.path_assignments[0].is_shortest_path) {
    return execute_shortest_path(*this, clause.patterns, clause.path_assignments[0], std::move(rows),
                                 pushdown);
  }
  const std::optional<std::uint64_t> hint = pushdown != nullptr ? std::nullopt : clause.limit_hint;
  const std::optional<std::uint64_t> limit = effective_match_limit(*this, hint);
  const bool several = several_relationship_patterns(clause.patterns);

  std::vector<ResultRow> result;
  bool paths_bound = false;
  if (!rows.rows.empty()) {
    result = join_regime(*this, clause, std::move(rows.rows), pushdown, several);
  } else if (!clause.patterns.empty()) {
    result = fresh_regime(*this, clause, pushdown, limit, several, paths_bound);
  }
  if (!paths_bound && has_plain_named_path(clause)) {
    std::uint64_t step = 0;
    for (ResultRow& row : result) {
      check_loop_limits(*this, step++);
      bind_path_assignments(*this, clause, row);
    }
  }
  final_row_check(*this, result.size());
  RowSet out;
  out.rows = std::move(result);
  out.columns = std::move(rows.columns);
  return out;
}

}  // namespace tovlex::cypher
