// How many relationships of one type a node has in one direction, where the graph keeps that
// number already and nothing needs walking.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/graph/storage/graph_backend.h"

namespace tovlex::cypher {

// The count of `node`'s relationships of `type` taken `direction`-wards, the same number a walk
// of edges_directed_typed would hand out: from a memory or mapped graph's type table once it is
// built, and from a disk graph whose adjacency holds one relationship type and nothing written
// since it was built. Nothing elsewhere (a fork, a table not built, a disk graph of several
// types or with writes since its build): the caller walks the relationships then.
std::optional<std::uint64_t> known_typed_degree(const GraphBackend& backend, std::uint32_t node,
                                                tovlex::Direction direction, InternedKey type);

}  // namespace tovlex::cypher
