// Candidate nodes of a MATCH node pattern.
//
// The scan picks the cheapest source of candidates in a fixed order: the bound node, the id
// lookup, the per-type index selection (IN lists, composite and single equality indexes, range
// indexes), the expansion of a parent type into its subtypes, the type index with the
// secondary-label index, and finally a walk over every node. On a mapped graph the sorted key
// tables of string values (key_tables.h) also answer string equality and prefix conditions. Whatever the source, the answer is
// filtered to the nodes that carry every label of the pattern and meet every property
// condition, so an index never changes a query's answer, only its cost.
//
// Long filters check the query deadline and the cancel flag every 4096 candidates and may split
// over the query thread pool; their results keep the candidates' order either way.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/value.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/match_clause/node_scan_chunks.h"
#include "engine/util/deadline.h"

namespace tovlex {

// Lists of at least this many candidates are filtered in parallel: per-node condition tests pay
// off sooner than a bare label test or a column filter, which decides a row from its cells.
inline constexpr std::size_t kParallelFilterWithConditions = 5000;
inline constexpr std::size_t kParallelFilterLabelsOnly = 20000;
inline constexpr std::size_t kParallelFilterColumnFilter = 20000;

// What one scan needs from the pattern matcher.
struct NodeScanContext {
  const DirGraph* graph = nullptr;
  // Variables bound by the current row.
  std::vector<std::pair<std::string, std::uint32_t>> bound_variables;
  const absl::flat_hash_map<std::string, Value>* params = nullptr;
  Deadline deadline;
  const CancelFlag* cancel = nullptr;
  bool parallel_allowed = true;
  // Decides the conditions that need the current row (EqualsVar, EqualsNodeProp, EqualsExpr)
  // for a node's value (null when the node has no such field). Without it they do not filter
  // here and the matcher tests them when it binds the node.
  std::function<bool(const Value* value, const cypher::PropertyMatcher& condition)> row_condition;
  // A caller that keeps only the first candidates: a scan that filters the nodes of one type may
  // stop once it has this many (it returns at least this many whenever that many qualify).
  std::optional<std::size_t> max_kept;

  const Value* param(std::string_view name) const;
};

using cypher::NodePattern;
using cypher::PropertyMatcher;
using cypher::PropertyMatcherMap;

// The candidates (in input order) that carry every label and meet every condition.
NodeScanResult filter_candidates(const NodeScanContext& ctx, std::span<const std::uint32_t> candidates,
                                 const PropertyMatcherMap* properties,
                                 std::span<const InternedKey> label_keys);
bool node_matches_properties(const NodeScanContext& ctx, std::uint32_t node,
                             const PropertyMatcherMap& properties);
bool node_matches_condition(const NodeScanContext& ctx, const NodeView& view,
                            std::string_view type_name, std::string_view property, InternedKey key,
                            const PropertyMatcher& condition);
// Whether a field value meets a condition (equality forms, IN, comparisons, range, text tests).
bool property_matcher_matches_value(const NodeScanContext& ctx, const Value& value,
                                    const PropertyMatcher& condition);

// The per-type test plan of a property map: one entry per condition in map order, with the name
// resolved through the type's aliases, and, when the type's column store can decide every
// condition from its heap columns alone, a column filter over that store. The plan borrows the
// conditions and the store; it lives for one filter run over one graph snapshot.
struct TypeFilterPlan {
  InternedKey type_key;
  std::string type_name;
  struct Condition {
    std::string name;
    InternedKey key;
    const PropertyMatcher* matcher;
  };
  std::vector<Condition> conditions;
  std::optional<cypher::ColumnFilter> column_filter;
};

// None when the type key has no name in the graph's interner.
std::optional<TypeFilterPlan> compile_type_filter(const DirGraph& graph, InternedKey type_key,
                                                  const PropertyMatcherMap& properties);

// The names whose condition is an equality with a known value, in map order.
std::vector<std::string_view> equality_property_keys(const PropertyMatcherMap& properties,
                                                     const NodeScanContext& ctx);
// Candidates of one node type from indexes alone, filtered by the other conditions; none when
// no index can answer.
std::optional<std::vector<std::uint32_t>> indexed_type_candidates(const NodeScanContext& ctx,
                                                                  std::string_view type,
                                                                  const PropertyMatcherMap& properties);
// The union of the label alternatives' nodes, filtered.
NodeScanResult label_union_candidates(const NodeScanContext& ctx,
                                      const std::vector<std::string>& alternatives,
                                      const PropertyMatcherMap* properties,
                                      std::span<const InternedKey> extra_label_keys);

// The candidates of shortestPath's two endpoints (slot 0 the source, slot 1 the target). An
// endpoint that the current row does not bind (mode 2) has the same candidates on every row, so
// its first successful scan is kept; a failed scan is not kept and runs again on the next row.
struct ShortestPathEndpointCache {
  std::optional<std::vector<std::uint32_t>> slots[2];
  bool disabled = false;
};
inline constexpr int kEndpointUnboundByRow = 2;

NodeScanResult shortest_path_endpoint_candidates(ShortestPathEndpointCache& cache, int slot,
                                                 const NodeScanContext& ctx,
                                                 const NodePattern& pattern, int mode);

}  // namespace tovlex
