// Computing over a selection level: calculate's expressions per node, per parent group or per
// connection group; the statistics and counts over a level; the child value listings of
// collect_children. Reads the graph; writes only when a property name to store under is given
// (through update_node_properties, on a graph the caller made writable).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/selection/calc_expr.h"
#include "engine/selection/group_keys.h"
#include "engine/selection/selection.h"
#include "engine/datatypes/value.h"

namespace tovlex {

class DirGraph;

// What a stored calculation or count reports.
struct CalcStoreReport {
  std::string operation;  // "process_equation" or "count"
  std::string expression;
  std::uint64_t nodes_processed = 0;
  std::uint64_t nodes_updated = 0;
  std::uint64_t nodes_with_errors = 0;
  double processing_time_ms = 0.0;
  bool is_aggregation = false;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;  // of values stored all the same (a changed kind)
  std::chrono::system_clock::time_point timestamp;
};

// (the group's nodes, its parent). With any parent in the level: every group in the level's
// fixed order; without: one pair of all nodes and no parent. No level at that index: none.
using ParentGroup = std::pair<std::vector<std::uint32_t>, std::optional<std::uint32_t>>;
std::vector<ParentGroup> level_parent_groups(const CurrentSelection& selection,
                                             std::optional<std::size_t> level_index);

// Each parent that exists, to its title when that is a String.
std::map<std::uint32_t, std::optional<std::string>> parent_titles(
    const DirGraph& graph, const std::vector<ParentGroup>& groups);

// The stored properties of a node by name, numeric texts read as Float64; none for a gone node.
// With `only`, just those names (what an expression refers to): the evaluation is the same.
std::optional<CalcProperties> node_calc_properties(const DirGraph& graph, std::uint32_t node,
                                                   const std::vector<std::string>* only = nullptr);

// Results of a calculation (Results) or the report of a stored one; failures are messages.
struct CalcOutcome {
  std::vector<ComputedValue> results;
  std::optional<CalcStoreReport> stored;
  std::optional<std::string> failure;
};

// Evaluates `expression` over the level (the last when no index is given).
CalcOutcome calculate_expression(const DirGraph& graph, const CurrentSelection& selection,
                                 std::string_view expression,
                                 std::optional<std::size_t> level_index,
                                 bool aggregate_connections);
// With `store_as` the results are written as that property: per node onto the nodes, aggregates
// onto the parents.
CalcOutcome calculate_expression(DirGraph& graph, const CurrentSelection& selection,
                                 std::string_view expression,
                                 std::optional<std::size_t> level_index,
                                 const std::optional<std::string>& store_as,
                                 bool aggregate_connections);

// Counts per parent group: title of the parent (a String), its index and the group's size.
std::vector<ComputedValue> count_by_parent(const DirGraph& graph, const CurrentSelection& selection,
                                           std::optional<std::size_t> level_index);

// Stores counts as `property`: each parent its group's size (`group_by_parent`), else every node
// of the level the level's total. The failure message, or the report.
std::pair<std::optional<CalcStoreReport>, std::optional<std::string>> count_store(
    DirGraph& graph, const CurrentSelection& selection, std::optional<std::size_t> level_index,
    bool group_by_parent, std::string_view property);

// One row of the per-parent statistics table.
struct StatisticsRow {
  std::optional<std::uint32_t> parent_idx;
  std::string parent_type;
  std::optional<Value> parent_title;
  std::optional<Value> parent_id;
  std::string value_type;
  std::uint64_t children_count = 0;
  std::uint64_t valid_count = 0;    // present values, numeric or not
  std::uint64_t numeric_count = 0;  // numeric values: the divisor of avg
  std::optional<double> sum, avg, min, max;
};
std::vector<StatisticsRow> statistics_rows(const DirGraph& graph, const CurrentSelection& selection,
                                           std::optional<std::size_t> level_index,
                                           std::string_view property);

// Summary of one value of the grouping field.
struct GroupStatistics {
  std::uint64_t count = 0;
  std::optional<double> sum, mean, min, max, std;
};
// Group text -> summary, in the order the groups were first met.
std::vector<std::pair<std::string, GroupStatistics>> statistics_group(
    const DirGraph& graph, const CurrentSelection& selection, std::string_view property,
    std::string_view group_by, std::optional<std::size_t> level_index);

// The children's texts of one parent group of the last level.
struct ChildValueGroup {
  std::string label;  // the parent's String title, else "node_{index}"
  std::vector<std::string> value_texts;
  std::uint32_t parent = 0;
};
std::vector<ChildValueGroup> collect_children_format(const DirGraph& graph,
                                                     const CurrentSelection& selection,
                                                     std::string_view property);
// The texts joined with ", "; above `max_length` bytes cut on a character boundary to at most
// max_length - 3 bytes and "..." appended.
std::string join_child_values(const std::vector<std::string>& texts,
                              std::optional<std::size_t> max_length);

// The text of one child value in a listing: integers in decimal, floats shortest without
// exponent, strings bare, dates %Y-%m-%d, Null "null", ...
std::string child_value_text(const Value& value);

}  // namespace tovlex

namespace tovlex {

// The key text of a value in count(group_by=...): "null" for Null, digits, shortest floats,
// strings bare, "true"/"false", dates YYYY-MM-DD, "(lat, lon)", "node#N",
// "duration(M=..,D=..,S=..)", else the collection form.
std::string count_key_text(const Value& value);

// Node count per key text of `field` over the level (the last when no index is given); in the
// order the keys were first met. A level past the end gives none.
std::vector<std::pair<std::string, std::uint64_t>> count_by_value(
    const DirGraph& graph, const CurrentSelection& selection, std::string_view field,
    std::optional<std::size_t> level_index);

}  // namespace tovlex
