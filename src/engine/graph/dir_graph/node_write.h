// The node write path: one new node with columnar properties, as CREATE makes it.
//
// write_node does everything inside the graph object that a node needs to exist: provenance
// stamps for auto-timestamped types, property kinds in the type metadata, interned names, the
// per-type key registry, the type's column store and its row, the node record, the statement
// journal's layout record and the capture record for the write-ahead log. Index entries (type
// index, id and title lookups, property and range layers, text indexes) are the caller's, after
// it returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/value.h"
#include "engine/graph/dir_graph/node_rows.h"

namespace tovlex {

class DirGraph;

// A new node's properties by name. Nothing the write path produces depends on its order.
using NodeWriteProperties = absl::flat_hash_map<std::string, Value>;

// The provenance pairs of a write, in this order: "updated_at" (now, in UTC, as a Timestamp:
// the clock datetime() reads), then "git_sha" and "modified_by" when the graph's write
// provenance has them.
std::vector<std::pair<std::string, Value>> provenance_stamp(const DirGraph& g);

// Records property kinds for a type; copies the shared metadata map only when a pair is new or
// names another kind than the one stored.
void merge_node_type_metadata(DirGraph& g, std::string_view type,
                              const std::vector<std::pair<std::string, std::string>>& kinds);

// Writes one node and returns its index. Everything is checked before anything changes: a name
// whose key is taken by another name, or a row the type's store cannot take (too many rows or
// property columns), throws and leaves the graph as it was.
std::uint32_t write_node(DirGraph& g, TypeKeyRegistry& registry, Value id, Value title,
                         std::string_view type, NodeWriteProperties properties);

}  // namespace tovlex
