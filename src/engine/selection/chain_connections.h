// Relationships made from a selection chain: every node of a later level is joined to the
// node(s) of an earlier level it was reached from.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/selection/selection.h"
#include "engine/mutation/bulk/reports.h"

namespace tovlex {

class DirGraph;

// Node type name -> the property names its endpoints lend the relationship (empty: every one).
using ChainPropertyCopy = std::map<std::string, std::vector<std::string>>;

// Node type name -> the lowest level of the selection holding a node of that type, with the
// names in the order first met (levels in order, groups as ordered_groups gives them).
struct ChainTypeLevels {
  absl::flat_hash_map<std::string, std::size_t> level_of;
  std::vector<std::string> order;

  // The names as a list: ["A", "B"], each in double quotes with quotes, backslashes and control
  // characters escaped; [] when empty.
  std::string available() const;
};

// With `wanted` given, the walk ends as soon as every wanted name has its level: `order` then
// lists only the names met so far (it is whole whenever a wanted name is missing).
ChainTypeLevels chain_type_levels(const DirGraph& graph, const CurrentSelection& selection,
                                  std::span<const std::string_view> wanted = {});

// Creates one `connection_type` relationship from each target-level node's ancestor in the
// source level. The levels are chosen by node type (the lowest level holding a node of that
// type); absent, the source is the first level and the target the last. All pairs go through
// one connection batch under `conflict_handling`. A refused call returns its message (every
// check runs before the first write).
ConnectionUpsertResult create_chain_connections(
    DirGraph& graph, const CurrentSelection& selection, std::string_view connection_type,
    std::optional<std::string_view> conflict_handling,
    const std::optional<ChainPropertyCopy>& properties,
    std::optional<std::string_view> source_type, std::optional<std::string_view> target_type);

}  // namespace tovlex
