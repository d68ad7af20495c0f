// The graph's own skill and recipe nodes, kept out of whatever does not name their types.
//
// A query pattern without a label, an algorithm over the whole graph and a node count see the
// user's nodes only; a pattern that names TovlexSkill or TovlexRecipe, the skill and recipe
// methods, saves and the write-ahead log still reach them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovlex {

class DirGraph;

// TovlexSkill or TovlexRecipe, compared exactly.
bool is_internal_node_type(std::string_view name) noexcept;

// The refusal of a relationship with an end of an internal type, which would be as hidden as
// its end; none when both ends are the user's.
std::optional<std::string> internal_endpoint_refusal(std::string_view source_type,
                                                     std::string_view target_type);

// The nodes of the internal types, ascending; empty for a graph without skills or recipes.
std::vector<std::uint32_t> internal_nodes(const DirGraph& graph);

// `nodes` without the nodes of the internal types, order kept. Costs nothing when the graph
// holds none.
void drop_internal_nodes(const DirGraph& graph, std::vector<std::uint32_t>& nodes);

}  // namespace tovlex
