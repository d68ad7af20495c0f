// The warning a load gives for texts it mended: a file that an earlier release saved may hold
// text that is not UTF-8, which the graph never keeps; such a text is read with U+FFFD in place
// of its bad bytes, and the cells are named so that the user can put the right text back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/value.h"
#include "engine/graph/storage/mended_text_log.h"

namespace tovlex {

class DirGraph;

// The ids of the nodes shown in a warning at most; the rest are counted.
inline constexpr std::size_t kMendedIdsShown = 5;

// "{type}.{property}: {n} text(s) held bytes that are not UTF-8 ..." naming the first of the
// `count` nodes or relationships (`owner_kind`) that hold them by `owners` (at most
// kMendedIdsShown). `column` is the property's name, or "__id__" / "__title__" for the id and
// title columns.
std::string mended_text_warning(std::string_view type, std::string_view column,
                                std::span<const std::string> owners, std::size_t count,
                                std::string_view owner_kind);
// The same for nodes, named by their ids (`ids`).
std::string mended_text_warning(std::string_view type, std::string_view column,
                                std::span<const Value> ids, std::size_t count);

// A node's id as a warning names it: a text quoted, any other value as it prints.
std::string mended_node_name(const Value& id);

// A relationship property whose saved text a load mended: the relationship, its ends, its
// type and the property's key.
struct MendedRelationshipCell {
  std::uint32_t edge = 0;
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  InternedKey type;
  InternedKey key;
};

// Defers one mended_text_warning per relationship type and property among `cells`, naming the
// relationships by their ends in `g`: "(:P {id: 1})-[:KNOWS]->(:P {id: 2})".
void warn_of_mended_relationship_texts(const DirGraph& g,
                                       std::span<const MendedRelationshipCell> cells);

// Defers (deferred_warnings.h) one mended_text_warning per column a load noted under the node
// type `type`, naming each node by `id_of` its row (Null when it has none).
void warn_of_mended_texts(std::string_view type, std::span<const MendedTextLog::Entry> mended,
                          const std::function<Value(std::uint32_t row)>& id_of);

}  // namespace tovlex
