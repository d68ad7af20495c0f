// The documents of describe() that survey a whole graph: the overviews sized to the number of
// core node types, their connection listing and exploration hints, the listing of every
// connection type (connections=True) and the search over type names (type_search=...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/graph/schema/schema_overview.h"
#include "engine/introspection/describe_options.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::introspection {

// Below 16 core types: every type in full.
// `read_only` is the handle's mode, which the state lines report.
std::string describe_overview_small(const DirGraph& graph, std::optional<std::uint64_t> sample_truncate,
                                    DescribeSurface surface, bool read_only);
// 16 to 5000 core types: one token per type, at most 50 of them when `capped`.
std::string describe_overview_compact(const DirGraph& graph, bool capped, DescribeSurface surface,
                                      bool read_only);
// Above 5000 core types: a size distribution, the largest types and connection types, and a
// guide to the search axes. Reads cached edge counts only.
std::string describe_overview_huge(const DirGraph& graph, DescribeSurface surface, bool read_only);

// ` properties="a,b:float"` of one connection type, or the empty text.
std::string connection_property_list(const DirGraph& graph, const ConnectionTypeOverview& entry);

// The overview's `<connections>` section: links of supporting types to their parents hidden, at
// most 50 types.
void describe_connection_listing(std::string& out, const DirGraph& graph,
                                 const std::vector<ConnectionTypeOverview>& entries,
                                 DescribeSurface surface);

// Types nothing connects and (type, property) pairs whose values overlap; nothing when there is
// nothing to say or the graph has more than 200 core types.
void describe_exploration_hints(std::string& out, const DirGraph& graph,
                                const std::vector<ConnectionTypeOverview>& entries);

// The listing of describe(connections=True): every connection type up to 500, above that the 50
// largest.
void describe_all_connections(std::string& out, const DirGraph& graph, DescribeSurface surface);

// The `<type_search>` document: core types whose name holds the pattern (case folded on both
// sides), their connections and the types one hop away.
std::string describe_type_search(const DirGraph& graph, std::string_view pattern,
                                 DescribeSurface surface);

}  // namespace tovlex::introspection
