// Edge walks filtered by connection type, for the relationship-embedding code and text
// retrieval over relationships.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/string_interner.h"

namespace tovlex {

class GraphBackend;

// Every live edge of connection type `type`, in ascending edge index, with a copy of its
// property `property` when that is a string (nothing otherwise). Disk records are read under
// the caller's pin guard.
std::vector<std::pair<std::optional<std::string>, std::uint32_t>> edges_with_text_of_type(
    const GraphBackend& backend, InternedKey type, std::string_view property);

// Every live edge whose connection type, resolved through `interner`, is `type_name`, in
// ascending edge index.
std::vector<std::uint32_t> edges_of_type_name(const GraphBackend& backend,
                                              const StringInterner& interner,
                                              std::string_view type_name);

}  // namespace tovlex
