// Comparison traversals: relate the nodes of the current level to the nodes of a target type by
// what they hold rather than by stored relationships (shapes and positions, embedding vectors),
// or partition them by numeric features. The result is one new level; the levels before it never
// change.
//
// "contains", "intersects", "distance" and "text_score" group every source's matching targets
// under the source (conditions, sort and limit apply per source; a source left without targets
// gets no group). "cluster" groups the source nodes themselves: a cluster of two or more nodes is
// one group under its first member, the nodes of one-node clusters and DBSCAN's noise sit in the
// root group. Nodes whose features are missing or not numbers are left out of geographic
// clustering rather than placed at latitude or longitude 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/selection/selection.h"
#include "engine/selection/selection_ops.h"
#include "engine/datatypes/filter_condition.h"

namespace tovlex {

class DirGraph;

// How a node's position is derived from its geometry.
enum class ResolveMode : std::uint8_t { Centroid, Closest, Geometry };

// "centroid", "closest", "geometry" exactly; none for any other text.
std::optional<ResolveMode> parse_resolve_mode(std::string_view text) noexcept;

// The method and its settings; each method reads the fields it needs.
struct ComparisonMethod {
  std::string type;
  std::optional<double> max_m;
  std::optional<double> threshold;
  std::optional<std::uint64_t> k;
  std::optional<double> eps;
  std::optional<std::uint64_t> min_samples;
  std::optional<std::string> geometry;
  std::optional<std::string> property;
  std::optional<std::string> metric;
  std::optional<std::string> algorithm;
  std::optional<std::vector<std::string>> features;
  std::optional<ResolveMode> resolve;
};

// Appends the comparison's level. Every refusal is an invalid-argument EngineError raised before
// the selection changes.
void compare_selection(const DirGraph& graph, CurrentSelection& selection,
                       const std::optional<std::string>& target_type,
                       const ComparisonMethod& method, const ConditionMap* conditions,
                       const SortSpec* sort, std::optional<std::uint64_t> limit);

}  // namespace tovlex
