// The search behind closed patterns: is there a path that leaves a node and comes back to it?
//
// Breadth first, so the answer is the smallest number of hops. A path never uses one
// relationship twice (nodes may repeat), so going out and back over a single relationship is
// not closed; a self-loop is a closed path of one hop. The search examines at most
// kClosedPathBudget relationships and says so when it runs out, rather than claiming there is
// no path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/datatypes/interned_key.h"
#include "engine/graph/storage/stable_graph.h"
#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

class CypherExecutor;

inline constexpr std::uint32_t kClosedPathBudget = 20'000;

struct ClosedPathOutcome {
  enum class Kind : std::uint8_t { Found, NotFound, BudgetExhausted };
  Kind kind = Kind::NotFound;
  // The hop count of the shortest closed path, for Found.
  std::uint32_t hops = 0;
  bool operator==(const ClosedPathOutcome&) const = default;
};

// Which relationship types a step may take: with `any_of` only those (`single` then unused),
// else with `single` only that one, else every type.
struct ClosedPathTypes {
  std::optional<InternedKey> single;
  std::optional<std::vector<InternedKey>> any_of;
};

// Searches from `start` for a closed path of at most `max_hops` relationships that meet
// `conditions` (a relationship lacking a named property fails), stepping in each of
// `directions` in order. The deadline and the cancel flag of `exec` are checked every 256 states
// (their failure is thrown as usual).
ClosedPathOutcome closed_path_search(const CypherExecutor& exec, std::uint32_t start,
                                     const PropertyMatcherMap& conditions, std::uint32_t max_hops,
                                     const ClosedPathTypes& types,
                                     std::span<const tovlex::Direction> directions);

}  // namespace tovlex::cypher
