// Per-type node lookup tables and the connection properties that calculations read.
//
// A caller that names nodes by type plus id or title builds the two tables of one type in a
// single pass over the live nodes, then answers any number of lookups in constant time. Keys
// are compared with Value equality: Int64 1 and String "1" are different keys, and Null is an
// ordinary key. Every backend (memory, fork, mapped, disk, through capture wrappers) gives the
// same tables for the same graph.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/string_interner.h"
#include "engine/datatypes/value.h"

namespace tovlex {

class GraphBackend;

using NodeIndexByValue = absl::flat_hash_map<Value, std::uint32_t, ValueHashSip>;

struct NodeLookupTables {
  std::string node_type;
  NodeIndexByValue ids;     // id -> node; of equal ids the highest node index wins
  NodeIndexByValue titles;  // title -> node, the same rule
};

// Throws invalid_argument "Node type cannot be empty" for an empty name. A name no node has
// gives empty tables.
NodeLookupTables node_lookup_tables(const GraphBackend& backend, std::string node_type);

// The title table's node for a value; none without hashing when the table is empty.
std::optional<std::uint32_t> calc_value_lookup(const NodeLookupTables& tables, const Value& value);

// The properties of the connection between each listed node and one fixed node, by name, with
// the connection's type under "connection_type" (replacing a property of that name). The edge
// from the fixed node is taken first, else the edge to it; nodes with neither are passed over.
class CalcNodeListScan {
 public:
  CalcNodeListScan(std::span<const std::uint32_t> nodes, std::uint32_t fixed,
                   const GraphBackend& backend, const StringInterner& interner)
      : nodes_(nodes), fixed_(fixed), backend_(backend), interner_(interner) {}
  std::optional<absl::flat_hash_map<std::string, Value>> next();

 private:
  std::span<const std::uint32_t> nodes_;
  std::size_t pos_ = 0;
  std::uint32_t fixed_;
  const GraphBackend& backend_;
  const StringInterner& interner_;
};

}  // namespace tovlex
