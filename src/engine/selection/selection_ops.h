// The operations that narrow and order the current level of a selection: select, where,
// where_any, where_orphans, where_connected, sort, limit and offset.
//
// Each works on the last level, group by group: the nodes of every group are filtered, sorted
// and cut on their own, a group left empty is dropped, and nodes never move between groups. A
// level nothing was applied to yet stands for the whole graph, so the first step of a chain
// starts from every live node (or, for a selection by type alone, from the type index). A level
// that was applied to and ended up empty stays empty: the next filter keeps nothing rather than
// widening back to the graph.
//
// A selection without levels is refused with kNoActiveSelectionLevel (an invalid-argument
// EngineError) before anything changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/selection/selection.h"
#include "engine/datatypes/filter_condition.h"
#include "engine/languages/cypher/executor/scalar_functions/validity.h"

namespace tovlex {

class DirGraph;

// The sort specification: (property name, ascending) pairs, the first most significant.
using SortSpec = std::vector<std::pair<std::string, bool>>;

// Which connections where_connected looks at.
enum class ConnectionDirection : std::uint8_t { Outgoing = 0, Incoming = 1, Either = 2 };

// Every live node of the graph in storage order.
std::vector<std::uint32_t> live_node_indices(const DirGraph& graph);

// The nodes sorted by the keys in the query order of values (a missing value sorts like null:
// last when ascending); stable.
std::vector<std::uint32_t> sort_nodes_by_spec(const DirGraph& graph,
                                              std::vector<std::uint32_t> nodes,
                                              const SortSpec& spec);

// The nodes through the conditions (when given), the sort (when given) and the limit (when
// given). With a sort and a limit below the count only the first `limit` are sorted in full.
std::vector<std::uint32_t> filter_sort_limit(const DirGraph& graph,
                                             std::vector<std::uint32_t> nodes,
                                             const ConditionMap* conditions, const SortSpec* sort,
                                             std::optional<std::uint64_t> limit);

void selection_sort(const DirGraph& graph, CurrentSelection& selection, const SortSpec& spec);
void selection_limit(const DirGraph& graph, CurrentSelection& selection, std::uint64_t n);
void selection_offset(const DirGraph& graph, CurrentSelection& selection, std::uint64_t n);

// select with secondary labels: the nodes carrying the label as their type or as a secondary
// label replace the level's root group (groups under a parent stay); nothing found leaves the
// groups as they were.
void selection_select(const DirGraph& graph, CurrentSelection& selection,
                      std::string_view label, const SortSpec* sort,
                      std::optional<std::uint64_t> limit);

void selection_where(const DirGraph& graph, CurrentSelection& selection, ConditionMap conditions,
                     const SortSpec* sort, std::optional<std::uint64_t> limit);
// The nodes whose node type is `node_type` (what select() keeps), whatever property named
// "type" they store.
void selection_of_type(const DirGraph& graph, CurrentSelection& selection,
                       std::string_view node_type, const SortSpec* sort,
                       std::optional<std::uint64_t> limit);
void selection_where_any(const DirGraph& graph, CurrentSelection& selection,
                         const std::vector<ConditionMap>& sets, const SortSpec* sort,
                         std::optional<std::uint64_t> limit);
// include true keeps the nodes without any connection, false those with one.
void selection_where_orphans(const DirGraph& graph, CurrentSelection& selection, bool include,
                             const SortSpec* sort, std::optional<std::uint64_t> limit);
void selection_where_connected(const DirGraph& graph, CurrentSelection& selection,
                               std::string_view connection_type, ConnectionDirection direction);

// The temporal filter of select(): in every group of the current level keeps the nodes that
// still exist and are valid in `context` under the validity properties of `config`. Groups
// emptied here stay in the level.
void selection_temporal_filter(const DirGraph& graph, CurrentSelection& selection,
                               const cypher::TemporalConfig& config,
                               const cypher::TemporalContext& context);

// The type name of the first node of the first non-empty group; none when there is none (or
// it no longer resolves).
std::optional<std::string> current_level_node_type(const DirGraph& graph,
                                                   const CurrentSelection& selection);

}  // namespace tovlex
