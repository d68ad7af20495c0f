// Parallel relationship groups: the relationships of one type from one source node to one
// target node, and the key property whose value tells the members apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/value.h"

namespace tovlex {

class DirGraph;

// The relationships of `type` from `source` to `target`, ascending.
std::vector<std::uint32_t> parallel_group_members(const DirGraph& g, std::uint32_t source,
                                                  std::uint32_t target, InternedKey type);

// The relationship's value of `property`; none when absent, Null or the relationship is gone.
std::optional<Value> relationship_key_value(const DirGraph& g, std::uint32_t edge,
                                            const std::string& property);

// None when every member has a distinct `property` value, else the reason.
std::optional<std::string> check_group_keys(const DirGraph& g,
                                            const std::vector<std::uint32_t>& group,
                                            const std::string& property);

// "{type} id={id}" of a node, or "?".
std::string relationship_node_label(const DirGraph& g, std::uint32_t node);

// "N 'T' relationships connect (a) to (b)".
std::string describe_parallel_group(const DirGraph& g, const std::string& type,
                                    std::uint32_t source, std::uint32_t target,
                                    std::size_t members);

// The refusal of a write that names a group the keys cannot resolve.
std::string ambiguous_group_message(const std::string& address_label, const std::string& described,
                                    const std::string& reason, const std::string& type);

}  // namespace tovlex
