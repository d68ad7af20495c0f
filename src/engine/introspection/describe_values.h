// What the describe documents show of values and of node types in compact form: the display
// text of one value, the distinct value texts of a property, the inferred shape of a structured
// value, the capability flags of node types, the type token of the inventory, the type search
// filter, and the search attributes and retrieval hint lines of connection types.
//
// None of these escapes XML unless it says so: the callers escape before writing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/graph/schema/type_counts.h"
#include "engine/util/function_ref.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::introspection {

// Calls fn on the nodes in list order until it returns false; false when it was stopped.
bool visit_nodes_until(const NodeList& nodes, FunctionRef<bool(std::uint32_t)> fn);

// The display text of a value. Only strings are ever cut: with a limit of 4 or more, a string of
// more characters (code points) than the limit keeps limit - 3 of them and gains "...".
std::string describe_value_text(const Value& value, std::optional<std::uint64_t> sample_truncate);

// describe_value_text of each value in order, a text equal to an earlier one dropped.
std::vector<std::string> distinct_value_texts(const std::vector<Value>& values,
                                              std::optional<std::uint64_t> sample_truncate);

// The shape text of a structured value: "integer", "list<string>", "map{a: integer}", ...;
// "..." from depth 4 on.
std::string infer_value_shape(const Value& value, std::size_t depth = 0);

// Up to this many distinct value texts are collected per (type, property).
inline constexpr std::size_t kDistinctValueSampleLimit = 100;

// The distinct value texts of properties, filled once per (node type, property) within one
// describe call. Not the planner's distinct-count cache of the graph.
using DescribeValueSampleCache =
    std::map<std::pair<std::string, std::string>, std::set<std::string>>;

// Fills the cache entry of (type, property), scanning the type's nodes in index order until 100
// texts are held. Null and NaN are skipped; strings are never cut; an unknown type gives an
// empty set. A pair already held is not scanned again.
void distinct_value_sample(DescribeValueSampleCache& cache, const DirGraph& graph,
                           std::string_view type, std::string_view property);

struct TypeCapabilities {
  bool timeseries = false;
  bool location = false;
  bool geometry = false;
  bool embeddings = false;
  friend bool operator==(const TypeCapabilities&, const TypeCapabilities&) = default;
};

using CapabilityMap = std::map<std::string, TypeCapabilities, std::less<>>;

// Every node type of the type index except the engine's own two.
CapabilityMap type_capabilities_all(const DirGraph& graph);
// The listed names that the type index holds.
CapabilityMap type_capabilities_of(const DirGraph& graph, const std::vector<std::string>& names);
// Each supporting type's flags are or-ed into its parent's entry; one level only.
void propagate_child_capabilities(CapabilityMap& caps,
                                  const std::map<std::string, std::string>& parent_types);

// "ts", "geo", "loc", "vec" for the flags set, in that order, joined with ",".
std::string describe_capability_tags(const TypeCapabilities& caps);

// "Name[size,props]" or "Name[size,props,tags]", the name escaped.
std::string type_inventory_token(std::string_view name, std::uint64_t node_count,
                                 std::uint64_t property_count, const TypeCapabilities& caps);

// (name, node count) when the entry is a user core type whose lower-cased name holds the
// needle (which the caller lower-cases); an empty needle matches every such type.
std::optional<std::pair<std::string, std::uint64_t>> type_search_candidate(
    const DirGraph& graph, std::string_view needle, const TypeIndexEntry& entry);

struct EmbeddingSummary {
  std::string name;
  std::uint64_t dim = 0;
  std::uint64_t count = 0;
  bool hnsw = false;
};

// The text column of a store: its name without a trailing "_emb" (only from names longer than
// three bytes).
std::string embedding_text_column(std::string_view column);

// The node (relationships false) or relationship embedding stores of one type, by text column.
std::vector<EmbeddingSummary> embedding_summaries(const DirGraph& graph, std::string_view type,
                                                  bool relationships);

// ` embeddings="..."` and ` text_index="..."` of a connection type, each only when it has an
// item; escaped.
std::string connection_search_attributes(const DirGraph& graph, std::string_view type);

// `    <{tag} hint="..."/>` with the present hints joined by "; ", or nothing.
std::optional<std::string> retrieval_hint_line(std::string_view tag,
                                               std::optional<std::string_view> node_hint,
                                               std::optional<std::string_view> rel_hint);

}  // namespace tovlex::introspection
