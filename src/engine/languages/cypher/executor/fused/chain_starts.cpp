/*
 * Runs the chain's first node as a one-element pattern through the matcher, then picks each
 * match's node index out by variable name.
 */
#include "engine/languages/cypher/executor/fused/chain_starts.h"

#include <optional>
#include <string>
#include <utility>

#include "engine/util/error.h"

namespace tovlex::cypher {

std::vector<std::uint32_t> chain_start_candidates(const PatternMatcher& matcher,
                                                  const NodePattern& first) {
  NodePattern start = first;
  // The loop below finds the binding by name, so an anonymous node gets one; byte 0xFF never
  // occurs in UTF-8 text.
  const std::string name = start.variable ? *start.variable : std::string("__chain_start\xff");
  start.variable = name;
  MatchResult found = matcher.run_with_retry({PatternElement{start}});
  if (!found.ok()) throw EngineError::cypher_execution(std::move(*found.error));
  std::vector<std::uint32_t> out;
  out.reserve(found.matches.size());
  for (const PatternMatch& match : found.matches) {
    for (const auto& [bound_name, binding] : match.bindings) {
      if (bound_name != name) continue;
      // A binding without a node index is skipped.
      if (std::optional<std::uint32_t> idx = binding.node_index()) out.push_back(*idx);
      break;
    }
  }
  return out;
}

}  // namespace tovlex::cypher
