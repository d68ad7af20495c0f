#include "engine/core/ancestor_properties.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "engine/core/chain_connections.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/disk_persistence.h"
#include "engine/graph/storage/node_view.h"
#include "engine/io/file/records/type_config_records.h"
#include "engine/languages/cypher/executor/expression/geometry_ops.h"
#include "engine/languages/cypher/executor/write/constraint_checks.h"
#include "engine/languages/cypher/executor/write/property_removal.h"
#include "engine/graph/dir_graph/index_builders.h"
#include "engine/mutation/property_update.h"

namespace tovlex {

namespace {

constexpr std::string_view kAncestorAggregatePrefixes[] = {"sum(", "mean(", "avg(", "min(",
                                                           "max(", "std(", "collect("};

bool ancestor_is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view ancestor_trim(std::string_view text) {
  while (!text.empty() && ancestor_is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ancestor_is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The property an aggregate reads: the trimmed text between the first "(" and the last ")".
std::optional<std::string> ancestor_aggregate_argument(std::string_view expression) {
  const std::size_t open = expression.find('(');
  const std::size_t close = expression.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open + 1)
    return std::nullopt;
  const std::string_view inner = ancestor_trim(expression.substr(open + 1, close - open - 1));
  if (inner.empty()) return std::nullopt;
  return std::string(inner);
}

// A float as plain decimal text with the fewest digits that read back to it: 3 for 3.0, no
// exponent; NaN, inf and -inf spelled so.
std::string ancestor_plain_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buffer[400];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
  return std::string(buffer, written.ptr);
}

Value ancestor_aggregate(std::string_view expression, const std::vector<double>& values,
                         std::size_t members) {
  if (expression == "count(*)") return Value::int64(static_cast<std::int64_t>(members));
  if (expression.starts_with("collect(")) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i != 0) out += ", ";
      out += ancestor_plain_number(values[i]);
    }
    return Value::string(std::move(out));
  }
  if (values.empty()) return Value::null();
  double sum = -0.0;
  for (const double v : values) sum += v;
  const double n = static_cast<double>(values.size());
  if (expression.starts_with("sum(")) return Value::float64(sum);
  if (expression.starts_with("mean(") || expression.starts_with("avg("))
    return Value::float64(sum / n);
  if (expression.starts_with("std(")) {
    if (values.size() == 1) return Value::float64(0.0);
    const double mean = sum / n;
    double squares = 0.0;
    for (const double v : values) squares += (v - mean) * (v - mean);
    return Value::float64(std::sqrt(squares / (n - 1.0)));
  }
  // min / max pass NaN over; with nothing else left there is no extreme to write.
  const bool minimum = expression.starts_with("min(");
  std::optional<double> best;
  for (const double v : values) {
    if (std::isnan(v)) continue;
    if (!best || (minimum ? v < *best : v > *best)) best = v;
  }
  return best ? Value::float64(*best) : Value::null();
}

// Node of a level -> the node of the previous level it was reached from (the last group that
// lists it, groups in their fixed order). Kept for the levels above the leaves only: a leaf
// climbs from the parent of the group that lists it, so each listing of a leaf reaches the
// ancestor it was reached through.
using AncestorLinks = absl::flat_hash_map<std::uint32_t, std::uint32_t>;

std::vector<AncestorLinks> ancestor_links(const CurrentSelection& selection,
                                          std::size_t leaf_level) {
  std::vector<AncestorLinks> links(leaf_level);
  for (std::size_t level = 0; level < leaf_level; ++level) {
    for (const auto* group : selection.levels[level].ordered_groups()) {
      if (!group->first) continue;
      for (const std::uint32_t node : group->second) links[level][node] = *group->first;
    }
  }
  return links;
}

// The ancestor at level `source` of the leaves of one leaf-level group (parent `parent`); none
// when the chain breaks. Only asked for source levels above the leaves.
std::optional<std::uint32_t> group_ancestor_at(const std::vector<AncestorLinks>& links,
                                               std::optional<std::uint32_t> parent,
                                               std::size_t leaf_level, std::size_t source) {
  if (!parent) return std::nullopt;
  std::uint32_t node = *parent;
  for (std::size_t level = leaf_level - 1; level > source; --level) {
    const auto it = links[level].find(node);
    if (it == links[level].end()) return std::nullopt;
    node = it->second;
  }
  return node;
}

// For every leaf-level group (in `groups` order) its ancestor at `source`; a source level equal
// to the leaves' is marked by `self`.
struct GroupAncestors {
  bool self = false;
  std::vector<std::optional<std::uint32_t>> of_group;

  std::optional<std::uint32_t> of(std::size_t group, std::uint32_t leaf) const {
    return self ? std::optional<std::uint32_t>(leaf) : of_group[group];
  }
};

GroupAncestors group_ancestors(const std::vector<const SelectionLevel::Groups::value_type*>& groups,
                               const std::vector<AncestorLinks>& links, std::size_t leaf_level,
                               std::size_t source) {
  GroupAncestors out;
  out.self = source == leaf_level;
  if (out.self) return out;
  out.of_group.reserve(groups.size());
  for (const auto* group : groups)
    out.of_group.push_back(group_ancestor_at(links, group->first, leaf_level, source));
  return out;
}

using AncestorValues = std::map<std::string, Value>;

const SpatialConfig* ancestor_spatial_config(const DirGraph& graph, std::uint32_t node) {
  const std::optional<InternedKey> key = graph.primary_type_of(node);
  if (!key) return nullptr;
  const auto it = graph.spatial_configs.find(graph.interner.resolve(*key));
  return it == graph.spatial_configs.end() ? nullptr : &it->second;
}

// The node's declared geometry: the WKT text of its geometry property, parsed.
cypher::SharedGeometry ancestor_spatial_geometry(const NodeView& view,
                                                 const SpatialConfig* config) {
  if (config == nullptr || !config->geometry) return nullptr;
  const std::optional<Value> text = view.property(InternedKey::from_name(*config->geometry));
  if (!text || !text->is_string()) return nullptr;
  auto parsed = cypher::geom::parse_wkt(text->as_str());
  if (auto* geometry = std::get_if<cypher::SharedGeometry>(&parsed)) return *geometry;
  return nullptr;
}

// The node's declared point: its location pair when the type declares one (numbers or numeric
// text), else the centroid of its geometry.
std::optional<cypher::GeoPoint> ancestor_spatial_point(const NodeView& view,
                                                       const SpatialConfig* config) {
  if (config == nullptr) return std::nullopt;
  if (config->location) {
    const std::optional<double> lat =
        numeric_property_value(view, InternedKey::from_name(config->location->first));
    const std::optional<double> lon =
        numeric_property_value(view, InternedKey::from_name(config->location->second));
    if (!lat || !lon) return std::nullopt;
    return cypher::GeoPoint{*lat, *lon};
  }
  const cypher::SharedGeometry geometry = ancestor_spatial_geometry(view, config);
  if (geometry == nullptr) return std::nullopt;
  auto centroid = cypher::geom::geometry_centroid(*geometry);
  if (auto* point = std::get_if<cypher::GeoPoint>(&centroid)) return *point;
  return std::nullopt;
}

// "distance", "area", "perimeter", "centroid_lat", "centroid_lon" computed for a leaf and its
// ancestor; none when the keyword is not one of these or the nodes lack the spatial data.
std::optional<Value> ancestor_spatial_value(const DirGraph& graph, std::uint32_t leaf,
                                            std::uint32_t ancestor, std::string_view keyword) {
  const bool shape_keyword = keyword == "area" || keyword == "perimeter" ||
                             keyword == "centroid_lat" || keyword == "centroid_lon";
  if (!shape_keyword && keyword != "distance") return std::nullopt;
  const std::optional<NodeView> leaf_view = graph.backend.node_view(leaf);
  const std::optional<NodeView> ancestor_view = graph.backend.node_view(ancestor);
  if (!leaf_view || !ancestor_view) return std::nullopt;
  const SpatialConfig* ancestor_config = ancestor_spatial_config(graph, ancestor);
  if (keyword == "distance") {
    const auto from = ancestor_spatial_point(*leaf_view, ancestor_spatial_config(graph, leaf));
    if (!from) return std::nullopt;
    const auto to = ancestor_spatial_point(*ancestor_view, ancestor_config);
    if (!to) return std::nullopt;
    return Value::float64(cypher::geom::geodesic_distance(from->lat, from->lon, to->lat, to->lon));
  }
  const cypher::SharedGeometry geometry = ancestor_spatial_geometry(*ancestor_view, ancestor_config);
  if (geometry == nullptr) return std::nullopt;
  if (keyword == "area" || keyword == "perimeter") {
    auto measured = keyword == "area" ? cypher::geom::geometry_area(*geometry)
                                      : cypher::geom::geometry_perimeter(*geometry);
    if (auto* v = std::get_if<double>(&measured)) return Value::float64(*v);
    return std::nullopt;
  }
  auto centroid = cypher::geom::geometry_centroid(*geometry);
  const auto* point = std::get_if<cypher::GeoPoint>(&centroid);
  if (point == nullptr) return std::nullopt;
  return Value::float64(keyword == "centroid_lat" ? point->lat : point->lon);
}

// Values a leaf gathers from its ancestor under the non-aggregate parts of a spec.
void ancestor_gather(const DirGraph& graph, std::uint32_t leaf, std::uint32_t ancestor,
                     const AncestorPropertySpec& spec, AncestorValues& into) {
  const std::optional<NodeView> view = graph.backend.node_view(ancestor);
  if (!view) return;
  switch (spec.form) {
    case AncestorPropertySpec::Form::CopyAll:
      for (NamedValue& nv : view->named_properties(graph.interner))
        into.insert_or_assign(std::move(nv.name), std::move(nv.value));
      return;
    case AncestorPropertySpec::Form::CopyNamed:
      for (const std::string& name : spec.names) {
        if (std::optional<Value> v = view->property(InternedKey::from_name(name)))
          into.insert_or_assign(name, std::move(*v));
      }
      return;
    case AncestorPropertySpec::Form::Mapped:
      for (const auto& [target, expression] : spec.mapped) {
        const std::string_view source = ancestor_trim(expression);
        if (is_aggregate_expression(source)) continue;
        if (std::optional<Value> spatial = ancestor_spatial_value(graph, leaf, ancestor, source)) {
          into.insert_or_assign(target, std::move(*spatial));
          continue;
        }
        if (std::optional<Value> v = view->property(InternedKey::from_name(source)))
          into.insert_or_assign(target, std::move(*v));
      }
      return;
  }
}

// One entry per written node occurrence, in order.
using AncestorWriteList = std::vector<std::pair<std::uint32_t, AncestorValues>>;

using AncestorWriteResult = std::variant<AncestorWriteCounts, std::string>;

// Every value is held against the declared constraints before the first write, so a refused
// call leaves the graph as it was. The unique stores follow the accepted values meanwhile (two
// values that would share a unique key are caught too) and are rebuilt from the nodes after.
std::optional<std::string> ancestor_constraint_refusal(
    DirGraph& graph, const std::map<std::string, std::vector<PropertyUpdateEntry>>& by_name) {
  if (graph.constraint_stores().empty()) return std::nullopt;
  std::set<std::string, std::less<>> types;
  std::optional<std::string> refused;
  for (const auto& [name, entries] : by_name) {
    for (const auto& [node, value] : entries) {
      const NodeData* record = graph.backend.node_record(*node);
      if (record == nullptr) continue;
      const std::string type = graph.interner.resolve(record->node_type);
      types.insert(type);
      const cypher::PropertyWriteCheck check = cypher::check_property_write_constraints(
          graph, &graph.constraint_stores(), type, *node, name, value);
      if (check.violation) {
        refused = fmt::format("Failed to execute batch update: {}",
                              cypher::fmt_constraint_violation(*check.violation));
        break;
      }
      cypher::update_unique_keys(graph, check, *node);
    }
    if (refused) break;
  }
  rebuild_unique_indexes(graph, types, graph.constraints_mut().unique_indexes);
  return refused;
}

AncestorWriteResult ancestor_write(DirGraph& graph, const AncestorWriteList& writes) {
  AncestorWriteCounts counts;
  // One batch per property name, entries in write order.
  std::map<std::string, std::vector<PropertyUpdateEntry>> by_name;
  for (const auto& [node, values] : writes) {
    if (!graph.backend.node_view(node)) continue;
    ++counts.nodes_updated;
    counts.properties_set += values.size();
    for (const auto& [name, value] : values) by_name[name].emplace_back(node, value);
  }
  if (auto refused = ancestor_constraint_refusal(graph, by_name)) return std::move(*refused);
  for (const auto& [name, entries] : by_name) update_node_properties(graph, entries, name);
  return counts;
}

}  // namespace

bool is_aggregate_expression(std::string_view expression) {
  const std::string_view text = ancestor_trim(expression);
  if (text == "count(*)") return true;
  for (const std::string_view prefix : kAncestorAggregatePrefixes)
    if (text.starts_with(prefix)) return true;
  return false;
}

std::variant<AncestorWriteCounts, std::string> add_properties_from_ancestors(
    DirGraph& graph, const CurrentSelection& selection, const AncestorSpecs& specs) {
  ensure_disk_write_access(graph);
  const DiskOperationScope operation(graph);
  if (selection.levels.empty()) return AncestorWriteCounts{};

  std::vector<std::string_view> named;
  named.reserve(specs.size());
  for (const auto& [type, spec] : specs)
    if (std::find(named.begin(), named.end(), type) == named.end()) named.push_back(type);
  const ChainTypeLevels chain = chain_type_levels(graph, selection, named);
  for (const auto& [type, spec] : specs) {
    if (!chain.level_of.contains(type)) {
      return fmt::format("Source type '{}' not found in traversal chain. Available: {}", type,
                         chain.available());
    }
  }
  const std::size_t leaf_level = selection.levels.size() - 1;
  const SelectionLevel& leaves = selection.levels[leaf_level];
  if (leaves.groups.empty()) return AncestorWriteCounts{};
  const std::vector<AncestorLinks> links = ancestor_links(selection, leaf_level);
  const auto groups = leaves.ordered_groups();
  std::vector<GroupAncestors> ancestors;
  ancestors.reserve(specs.size());
  for (const auto& [type, spec] : specs)
    ancestors.push_back(group_ancestors(groups, links, leaf_level, chain.level_of.at(type)));

  bool aggregates = false;
  for (const auto& [type, spec] : specs)
    for (const auto& [target, expression] : spec.mapped)
      aggregates = aggregates || is_aggregate_expression(expression);

  if (!aggregates) {
    // Every leaf occurrence gathers from its ancestors; a leaf listed twice is written twice.
    AncestorWriteList writes;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      for (const std::uint32_t leaf : groups[g]->second) {
        AncestorValues values;
        for (std::size_t i = 0; i < specs.size(); ++i) {
          if (const std::optional<std::uint32_t> ancestor = ancestors[i].of(g, leaf))
            ancestor_gather(graph, leaf, *ancestor, specs[i].second, values);
        }
        if (!values.empty()) writes.emplace_back(leaf, std::move(values));
      }
    }
    return ancestor_write(graph, writes);
  }

  // With aggregates every node is written once: leaves with their gathered values, ancestors
  // with the aggregates of the leaves below them.
  std::map<std::uint32_t, AncestorValues> results;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const AncestorPropertySpec& spec = specs[i].second;
    const GroupAncestors& above = ancestors[i];
    // A spec made of aggregates alone gathers nothing onto the leaves.
    const bool gathers =
        spec.form != AncestorPropertySpec::Form::Mapped ||
        std::any_of(spec.mapped.begin(), spec.mapped.end(),
                    [](const auto& entry) { return !is_aggregate_expression(entry.second); });
    for (std::size_t g = 0; gathers && g < groups.size(); ++g) {
      for (const std::uint32_t leaf : groups[g]->second) {
        const std::optional<std::uint32_t> ancestor = above.of(g, leaf);
        if (!ancestor) continue;
        AncestorValues gathered;
        ancestor_gather(graph, leaf, *ancestor, spec, gathered);
        if (gathered.empty()) continue;
        AncestorValues& slot = results[leaf];
        for (auto& [name, value] : gathered) slot.insert_or_assign(name, std::move(value));
      }
    }
    for (const auto& [target, expression] : spec.mapped) {
      const std::string_view text = ancestor_trim(expression);
      if (!is_aggregate_expression(text)) continue;
      absl::flat_hash_map<std::uint32_t, std::vector<std::uint32_t>> members;
      for (std::size_t g = 0; g < groups.size(); ++g) {
        if (above.self) {
          for (const std::uint32_t leaf : groups[g]->second) members[leaf].push_back(leaf);
        } else if (above.of_group[g]) {
          std::vector<std::uint32_t>& list = members[*above.of_group[g]];
          list.insert(list.end(), groups[g]->second.begin(), groups[g]->second.end());
        }
      }
      const std::optional<std::string> argument =
          text == "count(*)" ? std::nullopt : ancestor_aggregate_argument(text);
      NumericPropertyReader reader(InternedKey::from_name(argument.value_or("")));
      std::vector<double> values;
      for (const auto& [ancestor, below] : members) {
        values.clear();
        if (argument) {
          graph.backend.for_each_node_view(below, [&](std::size_t, const NodeView& view) {
            if (std::optional<double> v = reader.read(view)) values.push_back(*v);
          });
        }
        results[ancestor].insert_or_assign(target, ancestor_aggregate(text, values, below.size()));
      }
    }
  }
  AncestorWriteList writes;
  writes.reserve(results.size());
  for (auto& [node, values] : results)
    if (!values.empty()) writes.emplace_back(node, std::move(values));
  return ancestor_write(graph, writes);
}

}  // namespace tovlex
