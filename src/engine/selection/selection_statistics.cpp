// Statistics, counts by value and child value listings over a selection level.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "engine/selection/number_extremes.h"
#include "engine/selection/selection_calculate.h"
#include "engine/datatypes/format.h"
#include "engine/datatypes/value_debug.h"
#include "engine/datatypes/value_text.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/node_view.h"
#include "engine/languages/cypher/executor/aggregation/aggregate_functions.h"
#include "engine/languages/cypher/executor/aggregation/number_sum.h"
#include "engine/languages/cypher/executor/node_reads.h"
#include "engine/util/utf8.h"

namespace tovlex {

namespace {

// Handed to format_collection_value for the tags that have no case of their own in
// stats_value_text; it writes 5 March 2024, 14:07:09 as 2024-03-05T14:07:09.
constexpr const char* kStatsDateTimePattern = "%Y-%m-%dT%H:%M:%S";

const SelectionLevel* stats_level_at(const CurrentSelection& selection,
                                     std::optional<std::size_t> level_index) {
  // Checked first because size() - 1 would wrap around on an empty list. With three levels, no
  // index means level 2, and index 3 gives null.
  if (selection.levels.empty()) return nullptr;
  const std::size_t index = level_index.value_or(selection.levels.size() - 1);
  return index < selection.levels.size() ? &selection.levels[index] : nullptr;
}

// The names are string literals, so the views stay valid for the whole run; statistics_rows relies
// on this when it stores them in a set.
std::string_view stats_kind_name(ValueTag tag) {
  switch (tag) {
    case ValueTag::UniqueId: return "unique_id";
    case ValueTag::Int64: return "int64";
    case ValueTag::Float64: return "float64";
    case ValueTag::String: return "string";
    case ValueTag::Boolean: return "boolean";
    case ValueTag::DateTime: return "datetime";
    case ValueTag::Point: return "point";
    case ValueTag::NodeRef: return "noderef";
    case ValueTag::Duration: return "duration";
    case ValueTag::Node: return "node";
    case ValueTag::Relationship: return "relationship";
    case ValueTag::Path: return "path";
    case ValueTag::List: return "list";
    case ValueTag::Map: return "map";
    case ValueTag::Timestamp: return "timestamp";
    default: return "null";
  }
}

// The number behind a value, or none for kinds that do not count, such as booleans and dates. Text
// is tried only with `read_text`: statistics_rows passes true, statistics_group false. Integers
// beyond 2^53 may be rounded in the double, which is why StatsNumbers::add also takes the value
// itself.
std::optional<double> stats_number(const Value& v, bool read_text) {
  if (v.is_unique_id()) return static_cast<double>(v.as_unique_id());
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  if (v.is_float64()) return v.as_float64();
  if (read_text && v.is_string()) return parse_float_text(v.as_str());
  return std::nullopt;
}

// The numbers of one summary, summed as Cypher's sum() and avg() sum them: integers exactly, floats
// exactly and rounded once, so that a sum or a mean is the same in whatever order the nodes come.
struct StatsNumbers {
  cypher::NumberSum sum;
  NumberExtremes extremes;

  // `x` is the double of `v` (a number, or a text read as one).
  void add(const Value& v, double x) {
    // The sum is offered the original value first, which keeps integers exact. A value it does not
    // take, such as the text "2.5", goes in as the double already read from it.
    if (!sum.add(v)) sum.add_float(x);
    extremes.add(x);
  }
  std::uint64_t count() const { return sum.count(); }
  double total() const { return sum.total(); }
  // Meant for a count above zero; both users test the count before they ask for the mean or the
  // extremes.
  double mean() const { return sum.mean().as_float64(); }
};

// A field of a node by name with the type's id/title aliases; Null when absent.
Value stats_field(const DirGraph& graph, const NodeValueContext& ctx, const NodeView& view,
                  std::string_view field) {
  return node_field_value(view, field, ctx);
}

}  // namespace

// One row per parent group, in the order level_parent_groups gives them, including groups where no
// node has a value. For the values 4, "6", "abc" and null, valid_count is 3, numeric_count 2,
// value_type "mixed", sum 10, avg 5, min 4 and max 6.
std::vector<StatisticsRow> statistics_rows(const DirGraph& graph, const CurrentSelection& selection,
                                           std::optional<std::size_t> level_index,
                                           std::string_view property) {
  // Disk records read below stay valid while this scope lives.
  PinGuard pin = graph.backend.pin_reads();
  std::vector<StatisticsRow> out;
  const NodeValueContext ctx = graph.node_value_context();
  for (const auto& [nodes, parent] : level_parent_groups(selection, level_index)) {
    StatisticsRow row;
    row.parent_idx = parent;
    // Counts the nodes as listed, including those that no longer resolve, so it can exceed
    // valid_count even when no value is missing.
    row.children_count = nodes.size();
    if (parent) {
      // If the parent is gone, parent_idx is still set but its type, title and id keep their
      // defaults.
      if (std::optional<NodeView> p = graph.backend.node_view(*parent)) {
        row.parent_type = graph.interner.resolve(p->record->node_type);
        row.parent_title = p->title();
        row.parent_id = p->id();
      }
    }
    std::set<std::string_view> kinds;
    StatsNumbers numbers;
    for (std::uint32_t n : nodes) {
      std::optional<NodeView> view = graph.backend.node_view(n);
      if (!view) continue;
      const Value v = stats_field(graph, ctx, *view, property);
      // Empty text counts as missing, just like Null: it raises no count and adds no kind.
      if (v.is_null() || (v.is_string() && v.as_str().empty())) continue;
      ++row.valid_count;
      // The kind is that of the stored value, not of the number read from it, so a column of
      // numeric texts reports "string" while still having a sum.
      kinds.insert(stats_kind_name(v.tag()));
      if (std::optional<double> x = stats_number(v, true)) numbers.add(v, *x);
    }
    row.numeric_count = numbers.count();
    row.value_type = kinds.empty() ? "null" : kinds.size() == 1 ? std::string(*kinds.begin()) : "mixed";
    // With no numbers, the sum, mean and extremes are left at the row's defaults.
    if (row.numeric_count > 0) {
      row.sum = numbers.total();
      // The mean of the numeric values: texts that are no numbers do not lower it.
      row.avg = numbers.mean();
      row.min = numbers.extremes.min();
      row.max = numbers.extremes.max();
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Groups the nodes of one level by the text of `group_by` and summarises the numbers of `property`
// in each group. Parents play no part: the nodes of all groups of the level are pooled, and a node
// listed under two parents counts twice.
std::vector<std::pair<std::string, GroupStatistics>> statistics_group(
    const DirGraph& graph, const CurrentSelection& selection, std::string_view property,
    std::string_view group_by, std::optional<std::size_t> level_index) {
  // Disk records read below stay valid while this scope lives.
  PinGuard pin = graph.backend.pin_reads();
  struct Group {
    StatsNumbers numbers;
    std::vector<double> values;  // for the spread, as Cypher's stdev() takes them
  };
  // The vector holds the groups in the order first met, and `position` maps a key to its index. An
  // index is stored, not a pointer, because the vector moves its elements when it grows.
  std::vector<std::pair<std::string, Group>> groups;
  absl::flat_hash_map<std::string, std::size_t> position;
  const SelectionLevel* level = stats_level_at(selection, level_index);
  if (level != nullptr) {
    const NodeValueContext ctx = graph.node_value_context();
    for (std::uint32_t n : level->all_nodes()) {
      std::optional<NodeView> view = graph.backend.node_view(n);
      if (!view) continue;
      const Value key_value = stats_field(graph, ctx, *view, group_by);
      // Grouping is by text, so values of different kinds with the same text share a group: Int64
      // 5 and the string "5" both go to "5", and a missing value joins the string "null".
      std::string key;
      if (key_value.is_null()) key = "null";
      // A unique id groups with the Int64 of its number, as count(group_by=) keys them.
      else if (key_value.is_int64()) key = std::to_string(key_value.as_int64());
      else if (key_value.is_unique_id()) key = std::to_string(key_value.as_unique_id());
      else if (key_value.is_string()) key = std::string(key_value.as_str());
      else key = value_debug_text(key_value);
      auto [it, fresh] = position.try_emplace(key, groups.size());
      // The group is made before the property is looked at, so a key whose nodes hold no number
      // still appears in the result, with a count of 0.
      if (fresh) groups.emplace_back(key, Group{});
      const Value v = stats_field(graph, ctx, *view, property);
      // Text is not read as a number here: a stored "6" leaves the count and the sum unchanged,
      // whereas statistics_rows would include it.
      if (std::optional<double> x = stats_number(v, false)) {
        Group& group = groups[it->second].second;
        group.numbers.add(v, *x);
        group.values.push_back(*x);
      }
    }
  }
  std::vector<std::pair<std::string, GroupStatistics>> out;
  for (auto& [key, group] : groups) {
    GroupStatistics s;
    s.count = group.numbers.count();
    if (s.count > 0) {
      s.sum = group.numbers.total();
      s.mean = group.numbers.mean();
      s.min = group.numbers.extremes.min();
      s.max = group.numbers.extremes.max();
      const Value spread = cypher::sample_stdev_of(group.values);
      // The spread is set only when the function returns a value; otherwise `std` keeps its
      // default while the other figures stay filled in.
      if (!spread.is_null()) s.std = spread.as_float64();
    }
    out.emplace_back(std::move(key), s);
  }
  return out;
}

namespace {

// The one value text behind count keys and child listings; they differ only in how a point and
// a duration read.
std::string stats_value_text(const Value& v, bool child_listing) {
  // Tags not listed, among them lists, maps and timestamps, go to the collection formatter at the
  // end.
  switch (v.tag()) {
    case ValueTag::Null: return "null";
    case ValueTag::UniqueId: return std::to_string(v.as_unique_id());
    case ValueTag::Int64: return std::to_string(v.as_int64());
    case ValueTag::Float64: return format_float_shortest(v.as_float64());
    case ValueTag::String: return std::string(v.as_str());
    case ValueTag::Boolean: return v.as_bool() ? "true" : "false";
    case ValueTag::DateTime: return format_date(v.as_date().days);
    case ValueTag::Point:
      // The pattern is picked at run time, so it needs fmt::runtime; fmt otherwise checks format
      // strings at compile time. A point at 59.5, 10.25 reads "(59.5, 10.25)" as a count key and
      // "point(59.5, 10.25)" in a child listing.
      return fmt::format(fmt::runtime(child_listing ? "point({}, {})" : "({}, {})"),
                         format_float_shortest(v.as_point().lat),
                         format_float_shortest(v.as_point().lon));
    case ValueTag::NodeRef: return fmt::format("node#{}", v.as_node_ref());
    case ValueTag::Duration:
      // One month, two days and three seconds read "duration(M=1,D=2,S=3)" as a count key and
      // "duration(months=1, days=2, seconds=3)" in a child listing.
      return fmt::format(fmt::runtime(child_listing ? "duration(months={}, days={}, seconds={})"
                                                     : "duration(M={},D={},S={})"),
                         v.as_duration().months, v.as_duration().days, v.as_duration().seconds);
    default: return format_collection_value(v, kStatsDateTimePattern);
  }
}

}  // namespace

std::string count_key_text(const Value& v) { return stats_value_text(v, false); }

// Counts come out in the order the keys are first met, walking the groups in their fixed order.
// The same node under two parents is counted for each listing, and a level that does not exist
// gives an empty result.
std::vector<std::pair<std::string, std::uint64_t>> count_by_value(
    const DirGraph& graph, const CurrentSelection& selection, std::string_view field,
    std::optional<std::size_t> level_index) {
  // Disk records read below stay valid while this scope lives.
  PinGuard pin = graph.backend.pin_reads();
  std::vector<std::pair<std::string, std::uint64_t>> out;
  absl::flat_hash_map<std::string, std::size_t> position;
  const SelectionLevel* level = stats_level_at(selection, level_index);
  if (level == nullptr) return out;
  const NodeValueContext ctx = graph.node_value_context();
  for (const auto* group : level->ordered_groups()) {
    for (std::uint32_t n : group->second) {
      std::optional<NodeView> view = graph.backend.node_view(n);
      if (!view) continue;
      // Nodes without the field are counted too, under the key "null"; only nodes that no longer
      // resolve are left out.
      std::string key = count_key_text(stats_field(graph, ctx, *view, field));
      // try_emplace copies the key into the map, so the move into `out` on the next line does not
      // empty the map's copy. The index taken is the place the new entry is about to get.
      auto [it, fresh] = position.try_emplace(key, out.size());
      if (fresh) out.emplace_back(std::move(key), 0);
      ++out[it->second].second;
    }
  }
  return out;
}

std::string child_value_text(const Value& v) { return stats_value_text(v, true); }

// Works on the current level only and gives one entry per parent, holding its label and the texts
// of its children's values in listing order, repeats included.
std::vector<ChildValueGroup> collect_children_format(const DirGraph& graph,
                                                     const CurrentSelection& selection,
                                                     std::string_view property) {
  // Disk records read below stay valid while this scope lives.
  PinGuard pin = graph.backend.pin_reads();
  std::vector<ChildValueGroup> out;
  const SelectionLevel* level = selection.current_level();
  if (level == nullptr) return out;
  cypher::AliasedPropertyReader reader(graph, property);
  for (const auto* group : level->ordered_groups()) {
    // The group without a parent has no node to be listed under, so it yields no entry.
    if (!group->first) continue;
    ChildValueGroup entry;
    entry.parent = *group->first;
    // Stands as the label, for example "node_17", unless the parent resolves and has a string
    // title.
    entry.label = fmt::format("node_{}", entry.parent);
    if (std::optional<NodeView> p = graph.backend.node_view(entry.parent)) {
      ValueRef title = p->title_ref();
      if (title && title->is_string()) entry.label = std::string(title->as_str());
    }
    for (std::uint32_t n : group->second) {
      std::optional<NodeView> view = graph.backend.node_view(n);
      if (!view) continue;
      Value value = reader.read(*view);
      // Missing values are dropped, so value_texts can be shorter than the group and does not line
      // up with its nodes by position.
      if (value.is_null()) continue;
      entry.value_texts.push_back(child_value_text(value));
    }
    // Added even when no child had a value, so every parent of the level appears, possibly with an
    // empty list.
    out.push_back(std::move(entry));
  }
  return out;
}

// Joins the texts with ", " and shortens the result when it is longer than `max_length`, which is
// measured in bytes, not characters. "Oslo, Bergen" has 12 bytes; with a limit of 10 it keeps 7
// and becomes "Oslo, B...".
std::string join_child_values(const std::vector<std::string>& texts,
                              std::optional<std::size_t> max_length) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += ", ";
    joined += texts[i];
  }
  if (!max_length || joined.size() <= *max_length) return joined;
  // Three bytes are set aside for the dots; the test for 3 stops the unsigned subtraction from
  // wrapping. `keep` is below joined.size() here, so reading joined[keep] is in range. That byte
  // is the first one dropped: if it continues a UTF-8 character, the loop steps back and drops the
  // whole character, so the result may be shorter than the limit.
  std::size_t keep = *max_length >= 3 ? *max_length - 3 : 0;
  // Back to the start of the character the cut would split.
  while (keep > 0 && (static_cast<unsigned char>(joined[keep]) & 0xC0) == 0x80) --keep;
  joined.resize(keep);
  joined += "...";
  return joined;
}

}  // namespace tovlex
