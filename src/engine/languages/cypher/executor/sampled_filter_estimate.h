// How many nodes of a type a condition on one of their properties keeps, judged from a few of
// them spread over the type, for the planner's choice of where a walk starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex {

struct DirGraph;

// Nodes of the type read at most for one estimate; a type with no more is counted exactly.
inline constexpr std::size_t kFilterSampleNodes = 512;

// About how many of the primary type's nodes `condition` keeps on `property`: the share of the
// sampled nodes (spread evenly over the type's node list) that meet it, times the type's nodes;
// half a node's share when none of them does. None for a condition that is not a range, an IN
// list or a prefix test, and for a type without nodes. The nodes read are those of the graph as
// it is now: a plan made from the answer belongs to this version of the graph.
std::optional<std::uint64_t> sampled_nodes_kept(const DirGraph& graph, std::string_view type,
                                                std::string_view property,
                                                const cypher::PropertyMatcher& condition);

// About how many relationships of `connection_type` one node of the primary type has, leaving it
// (Outgoing), reaching it (Incoming) or either (Both), with the far node of the primary type
// `far_type` where one is given: the average over some of the type's nodes spread over its node
// list (at least a few dozen where it has them, more until a few thousand relationships have been
// read, at most kFilterSampleNodes, fewer where they count very many between them), each node's
// relationships tested for the far type up to a bound and counted up to a larger one, the share of
// the tested standing for the counted. None for a type without nodes.
std::optional<double> sampled_relationships_per_node(const DirGraph& graph, std::string_view type,
                                                     std::string_view connection_type,
                                                     cypher::Direction direction,
                                                     std::optional<std::string_view> far_type);

}  // namespace tovlex
