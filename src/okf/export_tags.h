// The tags of an exported note: whether a node's `tags` property is what a build makes of a
// note's `tags:` key, and which of the Tag nodes a node is TAGGED with a build of its note would
// not make again.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/value.h"

namespace tovlex {
struct DirGraph;
}

namespace tovlex::okf::vault_export {

// The ids, fully lower-cased, of the Tag nodes the node is TAGGED with.
std::set<std::string> tagged_tags(const DirGraph& graph, std::uint32_t index);

// Whether a `tags` value written under `tags:` builds back as it is: a non-empty text, or a
// list of them, each naming one of the node's Tag nodes.
bool tags_build_back(const Value& value, const std::set<std::string>& tagged);

// The node's Tag nodes that a build of its note does not make: named neither by the `tags:`
// written (`written`, null when none is) nor by an inline tag of the body.
std::vector<std::string> tags_lost(const std::set<std::string>& tagged, const Value& written,
                                   std::string_view body, std::string_view note_path);

}  // namespace tovlex::okf::vault_export
