// The words a warning uses for texts a read mended: a store an earlier release wrote may hold
// text that is not UTF-8, which the graph never keeps; such a text is read with U+FFFD in place
// of its bad bytes, and the cells are named so that the user can put the right text back.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "engine/datatypes/value.h"

namespace tovlex {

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

}  // namespace tovlex
