// The node types found at the two ends of the relationships of one connection type: what a
// writer that is not told a relationship's endpoint types takes as their default.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tovlex {

class DirGraph;

struct ConnectionEndpointTypes {
  std::optional<std::string> single_source_type;  // present when exactly one source type was seen
  std::optional<std::string> single_target_type;
  std::set<std::string> source_types;
  std::set<std::string> target_types;
  friend bool operator==(const ConnectionEndpointTypes&, const ConnectionEndpointTypes&) = default;
};

// One pass over the live relationships; a type without relationships gives empty sets.
ConnectionEndpointTypes connection_endpoint_types(const DirGraph& g, std::string_view connection_type);

}  // namespace tovlex
