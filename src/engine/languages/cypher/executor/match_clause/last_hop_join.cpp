/*
 * Multiplies the rows of a MATCH's first pattern by the matches of its second without walking that
 * hop afresh for every row. last_hop_of tests the clause's shape and yields the names the join
 * works with; take builds a key from the row and goes through the caller's join only when that key
 * differs from the one held. Grouped rows are held until the key changes, so flush must also run
 * after the last row or that group is lost.
 */
#include "engine/languages/cypher/executor/match_clause/last_hop_join.h"

#include <algorithm>
#include <utility>

#include "engine/languages/cypher/executor/match_clause/match_binding.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {

std::optional<LastHop> last_hop_of(const MatchClause& clause) {
  if (clause.patterns.size() != 2) return std::nullopt;
  const std::vector<PatternElement>& hop = clause.patterns[1].elements;
  if (hop.size() != 3 || hop[1].edge()->var_length || !hop[0].node()->variable) return std::nullopt;
  LastHop out{*hop[0].node()->variable, hop[1].edge()->variable, hop[2].node()->variable};
  NameSet first;
  for (const PatternElement& e : clause.patterns[0].elements) {
    if (const NodePattern* n = e.node(); n != nullptr && n->variable) first.insert(*n->variable);
    if (const EdgePattern* r = e.edge(); r != nullptr && r->variable) first.insert(*r->variable);
  }
  // Only `meets` may be shared. A far node or relationship also bound by the first pattern would
  // be a further join condition, which the key does not carry.
  if (!first.contains(out.meets) || (out.edge && first.contains(*out.edge)) || (out.far && first.contains(*out.far))) {
    return std::nullopt;
  }
  NameSet reads;
  collect_pattern_map_reads(hop, reads);
  for (const std::string& name : reads) {
    if (name != out.meets && first.contains(name)) out.reads.push_back(name);
  }
  return out;
}

bool LastHopJoin::key_of(const ResultRow& row, std::uint32_t node, std::vector<std::uint64_t>& key) const {
  key.clear();
  key.push_back(node);
  for (const std::string& name : hop_.reads) {
    if (const std::optional<std::uint32_t> n = row.node_binding(name)) {
      key.push_back(*n);
    } else if (const EdgeBinding* e = row.edge_binding(name)) {
      // Bit 32 keeps the two id ranges apart: node 7 gives 7, relationship 7 gives 4294967303.
      key.push_back((std::uint64_t{1} << 32) | e->edge);
    } else {
      return false;
    }
  }
  return true;
}

bool LastHopJoin::take(const ResultRow& row, const std::vector<std::uint32_t>& used, JoinHop join, Counted counted) {
  const std::optional<std::uint32_t> node = row.node_binding(hop_.meets);
  if (!node || !key_of(row, *node, key_)) return false;
  if (way_ == Way::Grouped) {
    if (group_rows_ == 0 || group_key_ != key_) {
      flush(join);
      group_key_ = key_;
      group_first_ = row;
    }
    ++group_rows_;
    // A row's relationships differ from one another: each is counted once per row.
    for (const std::uint32_t s : used) ++group_taken_[s];
    return true;
  }
  if (reach_key_.empty() || reach_key_ != key_) {
    reach_key_ = key_;
    reach_matches_ = 0;
    reach_taken_.clear();
    // Returning 0 hands no match on; this pass only counts matches and gathers their
    // relationships.
    join(row, [&](const PatternMatch& m) -> std::uint64_t {
      ++reach_matches_;
      slots_.clear();
      match_relationship_slots(m, slots_);
      reach_taken_.insert(slots_.begin(), slots_.end());
      return 0;
    });
  }
  std::uint64_t clash = 0;
  for (const std::uint32_t s : used) clash += reach_taken_.contains(s) ? 1 : 0;
  const std::uint64_t weight = reach_matches_ - std::min(clash, reach_matches_);
  if (weight != 0) counted(row, weight);
  return true;
}

void LastHopJoin::flush(JoinHop join) {
  if (group_rows_ == 0) return;
  join(group_first_, [&](const PatternMatch& m) -> std::uint64_t {
    slots_.clear();
    match_relationship_slots(m, slots_);
    std::uint64_t taken = 0;
    for (const std::uint32_t s : slots_) {
      if (const auto it = group_taken_.find(s); it != group_taken_.end()) taken += it->second;
    }
    // With 4 rows held, 3 of them using the match's relationship, the match weighs 1; the min
    // keeps the unsigned difference from wrapping.
    return group_rows_ - std::min(taken, group_rows_);
  });
  group_rows_ = 0;
  group_taken_.clear();
}

}  // namespace tovlex::cypher
