// Per-property statistics of one node type: how many nodes carry a value, how many distinct
// values occur, the values themselves when there are few and an example when there are many,
// and the kind of value held. Large types are measured on evenly spaced nodes and the counts
// scaled up. Only reads the graph.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/value.h"

namespace tovlex {

class DirGraph;

struct PropertyStat {
  std::string name;
  std::string type;
  // The distinct values, ascending in storage order, when there are 1 to max_values of them.
  std::optional<std::vector<Value>> values;
  // One distinct value, when there are more than max_values.
  std::optional<Value> sample;
  std::uint64_t non_null = 0;
  std::uint64_t unique = 0;
  bool approx = false;
  // The row of the node type itself (named "type", or a free key beside a stored `type`).
  bool node_type_row = false;
};

// Rows "type" (the node type itself; under engine_row_key's free key when the nodes store a
// property named "type", which keeps its name), "title", "id", then the other properties in
// byte order.
// max_values 0 keeps every distinct value (and so reports no `values`). With `sample_nodes`,
// a type of more than `sample_size` nodes is measured on `sample_size` nodes taken at an even
// stride. An unknown type throws InvalidArgument "Node type '{}' not found".
std::vector<PropertyStat> property_stats(const DirGraph& graph, std::string_view node_type,
                                         std::uint64_t max_values, bool sample_nodes,
                                         std::uint64_t sample_size);

// `count` * `factor` to the nearest integer, halves away from zero, clamped to the u64 range
// (a negative or NaN product gives 0).
std::uint64_t scale_count(std::uint64_t count, double factor);

}  // namespace tovlex
