// The remembered matches of a MATCH join's patterns, per seed.
#include <algorithm>

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/match_clause/match_binding.h"
#include "engine/languages/cypher/executor/match_clause/match_join.h"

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

}  // namespace tovlex::cypher
