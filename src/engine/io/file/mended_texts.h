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
#include "engine/graph/storage/mended_text_warning.h"

namespace tovlex {

class DirGraph;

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
