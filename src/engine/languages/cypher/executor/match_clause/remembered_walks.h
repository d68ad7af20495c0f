// Variable-length walks remembered per start node for one match pass.
//
// The paths a hop of several steps enumerates from a node depend on that node, the hop's
// relationship pattern, its target pattern, the graph and the parameters: nothing else of the
// row, where neither pattern holds a condition that reads it (the relationships the row holds
// already are left out of the paths by the caller, after the walk). Within one pass the graph
// and the parameters stay as they are, so the rows of a join that reach one node many times
// (once per relationship into it, say) walk from it once and are handed the same paths in the
// same order, each walk charged to the statement's collection budget as if it were made anew.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/node_hash_map.h>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/match_clause/pattern_matcher.h"

namespace tovlex::cypher {

// One expansion result: the node reached and what the hop binds.
using ExpansionResult = std::pair<std::uint32_t, MatchBinding>;

// Whether a condition of the map is decided by the current row (its value or another node's).
bool property_map_reads_row(const PropertyMatcherMap& props);

class RememberedWalks {
 public:
  struct Walk {
    std::vector<ExpansionResult> results;
    // What the walk charged to the collection budget.
    std::uint64_t charged = 0;
  };

  // Paths and their steps kept per pass, over all walks (some 30 MB at most): past this many
  // the rest are walked anew.
  static constexpr std::uint64_t kMaxKeptSteps = std::uint64_t{1} << 19;

  // Starts a walk of `edge` to `target` by `matcher`: false where walks may not be remembered
  // (a condition of either pattern reads the row, the statement counts its work against a
  // budget of work units). A walk of another hop than the one begun last lets the kept ones go.
  bool begin(const PatternMatcher& matcher, const EdgePattern& edge, const NodePattern& target);
  // The walk from `source` kept for the hop begun last, or null. It stays where it is while the
  // pass lasts.
  const Walk* find(std::uint32_t source) const;
  // Keeps the whole walk from `source` of the hop begun last, while the pass keeps fewer than
  // kMaxKeptSteps steps.
  void keep(std::uint32_t source, const std::vector<ExpansionResult>& results, std::uint64_t charged);

 private:
  // The hop begun last, as it was (a pattern made again for each row may come at the same
  // address with other conditions).
  std::optional<EdgePattern> edge_;
  std::optional<NodePattern> target_;
  bool usable_ = false;
  absl::node_hash_map<std::uint32_t, Walk> walks_;
  std::uint64_t kept_steps_ = 0;
};

}  // namespace tovlex::cypher
