// The computed picture of a graph's content: node types with their counts and recorded property
// types, connection types with their endpoint types, properties and counts, one summary line per
// index, and the node and edge totals. `schema()`, `relationship_types()`, describe and the
// schema procedures all read it from here.
//
// Every operation only reads: no cache is filled, no error is reported.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/formats/records/text_map.h"

namespace tovlex {

class DirGraph;

struct NodeTypeOverview {
  std::string name;
  // Property name -> type name as recorded for the type; empty when nothing is recorded.
  TextMap properties;
  std::uint64_t count = 0;
  friend bool operator==(const NodeTypeOverview&, const NodeTypeOverview&) = default;
};

struct ConnectionTypeOverview {
  std::string type;
  std::vector<std::string> source_types;
  std::vector<std::string> target_types;
  std::vector<std::string> properties;
  std::uint64_t count = 0;
  friend bool operator==(const ConnectionTypeOverview&, const ConnectionTypeOverview&) = default;
};

struct SchemaOverview {
  std::vector<NodeTypeOverview> node_types;
  std::vector<ConnectionTypeOverview> connection_types;
  std::vector<std::string> indexes;
  // Live nodes outside the internal skill and recipe types.
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  friend bool operator==(const SchemaOverview&, const SchemaOverview&) = default;
};

// How many edges the endpoint repair samples when no connectivity triples are cached.
inline constexpr std::uint64_t kSchemaOverviewEndpointSample = 1'000'000;

SchemaOverview schema_overview(const DirGraph& graph);

// One record per connection type, by name. With recorded connection-type metadata only the
// recorded types are listed (endpoint lists that are both empty are filled from the cached
// connectivity, else from a sample of the first edges); without it, from a scan of every edge.
std::vector<ConnectionTypeOverview> schema_overview_build(const DirGraph& graph);

// Every relationship type name the metadata or the edge counts know, sorted.
std::vector<std::string> relationship_type_names(const DirGraph& graph);

// The storage's live edge counter, read in constant time.
std::uint64_t live_edge_count(const DirGraph& graph);

}  // namespace tovlex
