// One pattern of a MATCH joined to a row: the row's seed, the matches remembered per seed, and
// the matches that agree with the row handed on.
#include <algorithm>

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/match_clause/match_binding.h"
#include "engine/languages/cypher/executor/match_clause/match_join.h"
#include "engine/languages/cypher/executor/match_clause/pattern_matcher.h"
#include "engine/languages/cypher/executor/match_clause/written_walk_order.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

bool JoinMatchCache::applies(const CypherExecutor& exec, const MatchClause& clause,
                             const std::vector<PatternElement>& pattern) {
  if (state_ == State::Unknown) {
    state_ = has_row_dependent_properties(pattern) ? State::Off : State::On;
    // Only a single fixed-length hop: its matches from one node are that node's relationships,
    // while a longer pattern from the start alone may find far more than the seeded far end
    // lets through. Anchors seed variables the row leaves free, which the start-only run would
    // leave free too; under a work budget every run is charged what it found.
    const NodePattern* first = pattern.size() == 3 ? pattern.front().node() : nullptr;
    const EdgePattern* hop = pattern.size() == 3 ? pattern[1].edge() : nullptr;
    start_keyed_ = first != nullptr && first->variable && hop != nullptr && !hop->var_length &&
                   clause.node_anchors.empty() && !(exec.budget && exec.budget->max_work_units);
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
                                                                 const MatchClause& clause,
                                                                 bool start_only) const {
  // A bound relationship variable seeds its end nodes (see prebind_pattern_variables).
  for (const std::string& name : edge_names_) {
    if (row.edge_binding(name) != nullptr || row.projected_value(name) != nullptr) return std::nullopt;
  }
  if (start_only && start_keyed_ && node_names_.size() > 1) {
    // The start node's seed; a start the row leaves free takes the full key. Start-only keys
    // have one entry and full keys more, so the two never meet.
    const std::string& name = node_names_.front();
    if (auto node = row.node_binding(name)) return std::vector<std::uint32_t>{*node};
    if (const Value* v = row.projected_value(name); v && (v->is_node() || v->is_node_ref())) {
      return std::vector<std::uint32_t>{v->is_node() ? v->as_node().id : v->as_node_ref()};
    }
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
  // Matches of keys that never come back only cost memory: past a few hundred look-ups with
  // hardly a hit, or past a cap on what is kept, the cache stops.
  constexpr std::uint64_t kMaxStored = std::uint64_t{1} << 21;
  constexpr std::uint64_t kProbe = 256;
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

void join_pattern_matches(CypherExecutor& exec, const MatchClause& clause,
                          const std::vector<PatternElement>& pattern, const ResultRow& row,
                          const std::vector<std::uint32_t>& used, bool track, const JoinStep& step,
                          const MatchEmit& emit, const RememberedEmit* whole) {
  // Remembered matches serve plain runs only: a deduplicated run depends on what earlier rows
  // produced.
  std::optional<std::vector<std::uint32_t>> key;
  const MatchResult* cached = nullptr;
  bool start_only = false;
  if (step.cache != nullptr && !step.dedup_var && step.cache->applies(exec, clause, pattern)) {
    key = step.cache->key_of(row, clause, !step.limit.has_value());
    // A one-entry key names the pattern's only seeded node variable: its first one for a
    // start-only key, else the only node variable it has.
    start_only = key && key->size() == 1 && (*key)[0] != JoinMatchCache::kUnseeded &&
                 !step.limit.has_value();
    if (key) cached = step.cache->find(*key, step.limit);
  }
  MatchResult found;
  std::optional<RowPatternSeed> seed;
  JoinMatcherSettings settings;
  NodeBindingList start_seed;
  // A pattern walked from its far end finds all its matches for the row, which then take the
  // written walk's order before a limit keeps the first of them.
  std::optional<WrittenWalkOrder> own_order;
  WrittenWalkOrder* order = nullptr;
  if (WrittenWalkOrder::applies(clause)) {
    order = step.written_order != nullptr ? step.written_order : &own_order.emplace();
  }
  auto in_written_order = [&]() {
    if (order != nullptr) order->restore(exec, clause, found.matches, step.limit);
  };
  if (cached == nullptr && start_only) {
    // Only the start node is seeded; the rows filter the matches by the rest of their bindings.
    start_seed.emplace_back(step.cache->start_name(), (*key)[0]);
    settings.outer_nodes = &start_seed;
    settings.ceiling_label = step.ceiling_label;
    found = run_join_matcher(exec, settings, pattern);
    if (!found.ok()) throw EngineError::cypher_execution(std::move(*found.error));
    in_written_order();
    cached = step.cache->remember(*key, step.limit, found);
  }
  if (cached == nullptr && !start_only) {
    seed = seed_pattern_for_row(exec, clause, pattern, row);
    settings.limit = order != nullptr ? std::nullopt : step.limit;
    settings.outer_nodes = &seed->outer;
    if (order == nullptr) {
      settings.excluded = step.excluded;
      settings.dedup_var = step.dedup_var;
    }
    settings.ceiling_label = step.ceiling_label;
    found = run_join_matcher(exec, settings, seed->elements(pattern));
    if (!found.ok()) throw EngineError::cypher_execution(std::move(*found.error));
    in_written_order();
    if (key) cached = step.cache->remember(*key, step.limit, found);
  }
  // A cached pattern has no row-dependent conditions, so without a seed its elements are `pattern`.
  const std::vector<PatternElement>& elements = seed ? seed->elements(pattern) : pattern;
  if (step.dedup_var && order == nullptr) {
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
  if (step.remembered != nullptr) *step.remembered = cached != nullptr;
  charge_work_units(budget_of(exec), matches.size(), step.work_label);
  if (whole != nullptr && cached != nullptr && !track && !step.dedup_var &&
      (*whole)(*cached, start_only, elements)) {
    return;
  }
  std::uint64_t local_loop = 0;
  std::uint64_t& loop = step.loop_counter != nullptr ? *step.loop_counter : local_loop;
  for_each_agreeing_match(
      matches, row, used, track, [&](const PatternMatch& match, std::vector<std::uint32_t> list) {
        check_loop_limits(exec, loop++);
        if (step.dedup_var && step.excluded != nullptr) {
          for (const auto& [name, b] : match.bindings) {
            if (name != *step.dedup_var) continue;
            if (auto node = b.node_index()) step.excluded->insert(*node);
            break;
          }
        }
        return emit(match, std::move(list), elements);
      },
      step.used_lists_needed);
}

void join_pattern_to_row(CypherExecutor& exec, const MatchClause& clause,
                         const std::vector<PatternElement>& pattern, const ResultRow& row,
                         const std::vector<std::uint32_t>& used, bool track, const JoinStep& step,
                         const JoinEmit& emit) {
  join_pattern_matches(
      exec, clause, pattern, row, used, track, step,
      [&](const PatternMatch& match, std::vector<std::uint32_t> list,
          const std::vector<PatternElement>& elements) {
        return emit(extended_row(exec, row, match, elements, !step.skip_fixed_path), std::move(list));
      });
}

}  // namespace tovlex::cypher
