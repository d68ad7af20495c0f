// shortestPath and allShortestPaths in MATCH.
//
// A MATCH whose first path assignment is a shortest-path assignment is run here as a whole. Per
// incoming row the start and end candidates of the assigned pattern are found, every (start,
// end) pair is searched breadth-first, each node path found is expanded into its relationship
// sequences (parallel relationships give one sequence each), and one row per sequence binds the
// two endpoint variables and the path variable. allShortestPaths gives at most 256 rows per
// pair, shortestPath at most one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/languages/cypher/executor/cypher_executor.h"

namespace tovlex::cypher {

// Rows produced per (start, end) pair by allShortestPaths at most.
inline constexpr std::size_t kMaxShortestPathRowsPerPair = 256;

// Runs the MATCH clause `patterns` with its first path assignment `assignment` (a shortest-path
// one) over `rows`; `where`, when given, is the WHERE pushed into the MATCH and keeps only the
// produced rows for which it is true. The result has the incoming column names and no pending
// projection. An incoming set without rows runs the clause once from an empty row.
RowSet execute_shortest_path(CypherExecutor& exec, const std::vector<Pattern>& patterns,
                             const PathAssignment& assignment, RowSet rows,
                             const Predicate* where);

// ---- steps, exposed for their tests ----------------------------------------------------------

// The first and last node patterns of a shortestPath pattern; throws the shape messages.
struct ShortestPathEndpoints {
  const NodePattern* start = nullptr;
  const NodePattern* end = nullptr;
};
ShortestPathEndpoints shortest_path_endpoints(const std::vector<PatternElement>& elements);

// What the search takes from the pattern's first relationship.
struct ShortestPathSettings {
  Direction direction = Direction::Both;
  std::optional<std::vector<std::string>> types;
  // None: unbounded.
  std::optional<std::uint64_t> max_hops;
  bool zero_length_allowed = false;
};
ShortestPathSettings shortest_path_settings(const std::vector<PatternElement>& elements);

// One relationship path: its hop count and steps, first hop first.
struct PathRowEntry {
  std::uint64_t hops = 0;
  std::vector<PathStep> steps;
  bool operator==(const PathRowEntry&) const = default;
};

// The relationship sequences along a node path (start first) in the pattern's direction and
// types, at most `cap` of them, in the backend's edge order with the first hop varying slowest.
// Empty when some hop has no fitting relationship.
std::vector<PathRowEntry> expand_node_path(const DirGraph& graph,
                                                const std::vector<std::uint32_t>& nodes,
                                                const ShortestPathSettings& settings,
                                                std::size_t cap);

// How a row binds an endpoint variable.
struct EndpointResolution {
  enum class State : std::uint8_t { Unbound, Node, Other } state = State::Unbound;
  std::uint32_t node = 0;
};
// A node binding of the name, else a projected NodeRef or Node value (checked to still be the
// node it names), gives Node; another projected value or a relationship or path binding gives
// Other; no name, or a name the row does not know, gives Unbound. A projected Relationship
// value fails with "Variable '{}' holds a relationship, not a node".
EndpointResolution resolve_endpoint_against_row(const CypherExecutor& exec, const ResultRow& row,
                                                const std::optional<std::string>& variable);

}  // namespace tovlex::cypher
