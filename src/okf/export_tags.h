// The tags of an exported note: whether a node's `tags` property is what a build makes of a
// note's `tags:` key, which of the Tag nodes a node is TAGGED with a build of its note would
// not make again, and which it would make that the node is not TAGGED with.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/value.h"

namespace tovlex {
struct DirGraph;
}

namespace tovlex::okf::vault_export {

// The ids, fully lower-cased, of the Tag nodes the node is TAGGED with, each with the number
// of its TAGGED relationships to it.
using TaggedTags = std::map<std::string, std::uint64_t>;
TaggedTags tagged_tags(const DirGraph& graph, std::uint32_t index);

// Whether a `tags` value written under `tags:` builds back as it is: a non-empty text, or a
// list of them, each naming one of the node's Tag nodes.
bool tags_build_back(const Value& value, const TaggedTags& tagged);

// What a build of a node's note makes of its Tag nodes, by their ids fully lower-cased.
struct TagsRebuilt {
  // A Tag node per TAGGED relationship a build does not make again: one to a tag the note
  // names neither by the `tags:` written nor by an inline tag of the body, or one beside
  // another to the same tag (a build makes one relationship per tag).
  std::vector<std::string> lost;
  // The inline tags of the body that name no Tag node the node is TAGGED with: a build makes
  // those relationships, which the graph does not hold.
  std::vector<std::string> brought_back;
  // Every tag a build of the note makes, as the note writes it: the `tags:` texts, then the
  // inline tags of the body no `tags:` text spells the same (the build's count of written forms,
  // which titles each Tag node).
  std::vector<std::string> made;
};
// `written` is the `tags:` value written, null when none is.
TagsRebuilt tags_rebuilt(const TaggedTags& tagged, const Value& written,
                         std::string_view body, std::string_view note_path);

}  // namespace tovlex::okf::vault_export
