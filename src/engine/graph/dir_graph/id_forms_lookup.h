// Every node of an id map that an equality lookup of one id finds: each stored form of the id
// probed (lookup_value_forms), the nodes in node order.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/graph/dir_graph/id_map.h"

namespace tovlex {

std::vector<std::uint32_t> find_all_id_forms(const IdMap& map, const Value& id);

}  // namespace tovlex
