// The collection and CSV forms of a value in which every relationship names its endpoints by
// their own `id` properties, as nodes are written, rather than by their places in the graph:
// for front ends that print results beside the nodes they hold. Without a lookup (the forms of
// value_text.h) an endpoint is written by its place as "node#N", which no one takes for an id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovlex {

class Value;

// The own `id` of the node at a place: none when it has none or the place holds no node.
class NodeOwnIds {
 public:
  virtual ~NodeOwnIds() = default;
  virtual std::optional<Value> own_id(std::uint32_t node) const = 0;
};

std::string format_collection_value(const Value& v, std::string_view date_time_pattern,
                                    const NodeOwnIds& ids);
void append_csv_text(std::string& out, const Value& v, const NodeOwnIds& ids);

}  // namespace tovlex
