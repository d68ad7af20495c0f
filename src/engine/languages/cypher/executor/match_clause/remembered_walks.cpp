/*
 * Remembers the results of variable-length walks per start node, so that a hop reaching one node
 * repeatedly can reuse them. A caller goes through begin, then find, then keep after a miss, since
 * begin decides which hop the stored walks belong to.
 */
#include "engine/languages/cypher/executor/match_clause/remembered_walks.h"

#include "engine/languages/cypher/executor/query_limits.h"

namespace tovlex::cypher {

bool property_map_reads_row(const PropertyMatcherMap& props) {
  for (const auto& [name, m] : props) {
    if (m.as<PropertyMatcher::EqualsVar>() || m.as<PropertyMatcher::EqualsNodeProp>() ||
        m.as<PropertyMatcher::EqualsExpr>()) {
      return true;
    }
  }
  return false;
}

bool RememberedWalks::begin(const PatternMatcher& matcher, const EdgePattern& edge, const NodePattern& target) {
  // The patterns are compared by content with the stored copies; a different hop empties the map
  // and its step count together.
  if (!edge_ || !target_ || !(*edge_ == edge) || !(*target_ == target)) {
    edge_ = edge;
    target_ = target;
    walks_.clear();
    kept_steps_ = 0;
    usable_ = !(edge.properties && property_map_reads_row(*edge.properties)) &&
              !(target.properties && property_map_reads_row(*target.properties));
  }
  // The work of each walk counts exactly under a budget of work units: such a statement walks anew.
  return usable_ && (matcher.budget == nullptr || !matcher.budget->max_work_units);
}

const RememberedWalks::Walk* RememberedWalks::find(std::uint32_t source) const {
  auto it = walks_.find(source);
  return it == walks_.end() ? nullptr : &it->second;
}

void RememberedWalks::keep(std::uint32_t source, const std::vector<ExpansionResult>& results,
                           std::uint64_t charged) {
  std::uint64_t steps = 0;
  for (const ExpansionResult& r : results) {
    const MatchBinding::Path* path = std::get_if<MatchBinding::Path>(&r.second.kind);
    // Each result counts one plus its path steps: three results with two-step paths cost 3 * (1 +
    // 2) = 9.
    steps += 1 + (path != nullptr ? path->steps.size() : 0);
  }
  if (kept_steps_ + steps > kMaxKeptSteps) return;
  // A source already present keeps its first walk and adds nothing to the count.
  if (walks_.try_emplace(source, Walk{results, charged}).second) kept_steps_ += steps;
}

}  // namespace tovlex::cypher
