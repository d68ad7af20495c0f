// What the skill and recipe stores share: reading properties of their nodes, finding a node by
// String keys, and running their fixed write statements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/param/json_params.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::recipes {

// The stored value of `key` on `node`; nothing for a missing property or a node that is gone.
std::optional<Value> stored_property(const DirGraph& graph, std::uint32_t node,
                                     std::string_view key);

// A String's text; a missing property or Null the empty text; any other value its display text.
std::string text_property(const DirGraph& graph, std::uint32_t node, std::string_view key);

// The nodes of `type`, in the type index's order; empty for an unknown type.
std::vector<std::uint32_t> store_nodes(const DirGraph& graph, std::string_view type);

// The first node of `type` whose properties are Strings equal to the given texts. Only Strings
// match: the writes MERGE on String keys, so a node whose key merely displays the same (an
// integer 7 for "7") is not the node a write would replace.
std::optional<std::uint32_t> find_store_node(
    const DirGraph& graph, std::string_view type,
    const std::vector<std::pair<std::string_view, std::string_view>>& keys);

// Runs one fixed statement with `params` through the mutating path, with no limits.
void run_store_write(DirGraph& graph, std::string_view statement, const ParamMap& params);

// Whether the text is empty once Unicode white space is trimmed from both ends.
bool blank_text(std::string_view text);

}  // namespace tovlex::recipes
