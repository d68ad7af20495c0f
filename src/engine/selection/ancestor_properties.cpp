#include "engine/selection/ancestor_properties.h"
#include "engine/datatypes/format.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "engine/selection/chain_connections.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_rows.h"
#include "engine/graph/dir_graph/disk_persistence.h"
#include "engine/graph/storage/column_store.h"
#include "engine/graph/storage/memory_graph.h"
#include "engine/graph/storage/node_view.h"
#include "engine/graph/storage/typed_column.h"
#include "engine/formats/records/type_config_records.h"
#include "engine/languages/cypher/executor/aggregation/aggregate_functions.h"
#include "engine/languages/cypher/executor/aggregation/number_sum.h"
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

// Node of a level -> the node of the previous level it was reached from (the last group that
// lists it, groups in their fixed order). Kept for the levels above the leaves only: a leaf
// climbs from the parent of the group that lists it, so each listing of a leaf reaches the
// ancestor it was reached through. Levels before `from` are never climbed and stay empty.
using AncestorLinks = absl::flat_hash_map<std::uint32_t, std::uint32_t>;

std::vector<AncestorLinks> ancestor_links(const CurrentSelection& selection,
                                          std::size_t leaf_level, std::size_t from) {
  std::vector<AncestorLinks> links(leaf_level);
  for (std::size_t level = from; level < leaf_level; ++level) {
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
      if (check.judges_kind) keep_integer_for_constraint(graph, type, name, value);
      cypher::update_unique_keys(graph, check, *node);
    }
    if (refused) break;
  }
  rebuild_unique_indexes(graph, types, graph.constraints_mut().unique_indexes);
  return refused;
}

// One batch per property name (names in order), each batch's entries in write order.
using AncestorBatches = std::map<std::string, std::vector<PropertyUpdateEntry>>;

AncestorWriteResult ancestor_write_batches(DirGraph& graph, AncestorWriteCounts counts,
                                           const AncestorBatches& by_name) {
  // The node id is no property to copy into, nor `title` on a type titled by another property:
  // refused before any name is written.
  for (const auto& [name, entries] : by_name) {
    std::set<InternedKey> types;
    for (const auto& [node, value] : entries)
      if (const NodeData* record = graph.backend.node_record(*node)) types.insert(record->node_type);
    for (InternedKey type : types)
      if (std::optional<std::string> refusal =
              node_field_write_refusal(graph, graph.interner.resolve(type), name))
        return std::move(*refusal);
  }
  if (auto refused = ancestor_constraint_refusal(graph, by_name)) return std::move(*refused);
  for (const auto& [name, entries] : by_name) update_node_properties(graph, entries, name);
  return counts;
}

AncestorWriteResult ancestor_write(DirGraph& graph, const AncestorWriteList& writes) {
  AncestorWriteCounts counts;
  AncestorBatches by_name;
  for (const auto& [node, values] : writes) {
    if (!graph.backend.node_view(node)) continue;
    ++counts.nodes_updated;
    counts.properties_set += values.size();
    for (const auto& [name, value] : values) by_name[name].emplace_back(node, value);
  }
  return ancestor_write_batches(graph, counts, by_name);
}

// ---- aggregates of the leaves onto their ancestors ----

constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();

// The leaf occurrences of the last level in visit order (groups in order, each group's leaves
// in order), numbered from 0: group g holds the occurrences up to group_end[g].
struct LeafOccurrences {
  std::vector<std::span<const std::uint32_t>> groups;
  std::vector<std::size_t> group_end;
};

LeafOccurrences leaf_occurrences(
    const std::vector<const SelectionLevel::Groups::value_type*>& groups) {
  LeafOccurrences out;
  out.groups.reserve(groups.size());
  out.group_end.reserve(groups.size());
  std::size_t total = 0;
  for (const auto* group : groups) {
    out.groups.emplace_back(group->second);
    total += group->second.size();
    out.group_end.push_back(total);
  }
  return out;
}

// The ancestors of one source level numbered densely: `node[p]` is the p-th ancestor met.
// Above the leaves every group maps to one position (none when its chain breaks); with the
// leaves' own type every occurrence maps to the position of its leaf, so a leaf listed twice
// is one group of two.
struct AncestorSlots {
  bool self = false;
  std::vector<std::uint32_t> node;
  std::vector<std::uint32_t> of_group;  // groups above the leaves
  std::vector<std::uint32_t> of_leaf;   // occurrences, the leaves' own type
};

// The positions of the ancestors above the leaves when their node indices lie close together:
// a table over their span instead of a hash map.
std::optional<AncestorSlots> dense_ancestor_slots(const GroupAncestors& above) {
  std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t highest = 0;
  for (const std::optional<std::uint32_t>& ancestor : above.of_group) {
    if (!ancestor) continue;
    lowest = std::min(lowest, *ancestor);
    highest = std::max(highest, *ancestor);
  }
  if (lowest > highest || highest - lowest >= 4 * above.of_group.size() + 64) return std::nullopt;
  AncestorSlots out;
  std::vector<std::uint32_t> position(highest - lowest + 1, kNoSlot);
  out.of_group.reserve(above.of_group.size());
  for (const std::optional<std::uint32_t>& ancestor : above.of_group) {
    if (!ancestor) {
      out.of_group.push_back(kNoSlot);
      continue;
    }
    std::uint32_t& p = position[*ancestor - lowest];
    if (p == kNoSlot) {
      p = static_cast<std::uint32_t>(out.node.size());
      out.node.push_back(*ancestor);
    }
    out.of_group.push_back(p);
  }
  return out;
}

AncestorSlots ancestor_slots(const GroupAncestors& above, const LeafOccurrences& leaves) {
  if (!above.self)
    if (std::optional<AncestorSlots> dense = dense_ancestor_slots(above)) return std::move(*dense);
  AncestorSlots out;
  out.self = above.self;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> position;
  const auto slot_of = [&](std::uint32_t ancestor) {
    const auto [it, fresh] =
        position.try_emplace(ancestor, static_cast<std::uint32_t>(out.node.size()));
    if (fresh) out.node.push_back(ancestor);
    return it->second;
  };
  if (out.self) {
    const std::size_t total = leaves.group_end.empty() ? 0 : leaves.group_end.back();
    position.reserve(total);
    out.of_leaf.reserve(total);
    for (const auto group : leaves.groups)
      for (const std::uint32_t leaf : group) out.of_leaf.push_back(slot_of(leaf));
    return out;
  }
  position.reserve(above.of_group.size());
  out.of_group.reserve(above.of_group.size());
  for (const std::optional<std::uint32_t>& ancestor : above.of_group)
    out.of_group.push_back(ancestor ? slot_of(*ancestor) : kNoSlot);
  return out;
}

// "count(*)": the number of leaf occurrences below each ancestor, read or not.
std::vector<Value> count_members(const AncestorSlots& slots, const LeafOccurrences& leaves) {
  std::vector<std::int64_t> members(slots.node.size(), 0);
  if (slots.self) {
    for (const std::uint32_t p : slots.of_leaf) ++members[p];
  } else {
    std::size_t begin = 0;
    for (std::size_t g = 0; g < slots.of_group.size(); ++g) {
      if (slots.of_group[g] != kNoSlot)
        members[slots.of_group[g]] += static_cast<std::int64_t>(leaves.group_end[g] - begin);
      begin = leaves.group_end[g];
    }
  }
  std::vector<Value> out;
  out.reserve(members.size());
  for (const std::int64_t m : members) out.push_back(Value::int64(m));
  return out;
}

enum class AggregateKind : std::uint8_t { Count, Collect, Sum, Mean, Std, Min, Max };

AggregateKind aggregate_kind(std::string_view text) {
  if (text == "count(*)") return AggregateKind::Count;
  if (text.starts_with("collect(")) return AggregateKind::Collect;
  if (text.starts_with("sum(")) return AggregateKind::Sum;
  if (text.starts_with("mean(") || text.starts_with("avg(")) return AggregateKind::Mean;
  if (text.starts_with("std(")) return AggregateKind::Std;
  if (text.starts_with("min(")) return AggregateKind::Min;
  return AggregateKind::Max;
}

// One aggregate over the numeric leaf values, one running state per ancestor position. Sums are
// kept exactly and rounded once, as Cypher's sum(), avg() and stdev() keep them, so that an
// ancestor's sum, mean and spread do not depend on the order its leaves were listed in.
class AggregateAccumulator {
 public:
  AggregateAccumulator(AggregateKind kind, const AncestorSlots& slots)
      : kind_(kind), slots_(&slots), count_(slots.node.size(), 0) {
    // An extreme takes the first value it meets.
    if (kind_ == AggregateKind::Collect) text_.resize(slots.node.size());
    else if (summed()) sums_.resize(slots.node.size());
    else total_.assign(slots.node.size(), -0.0);
  }

  const AncestorSlots& slots() const { return *slots_; }

  [[gnu::always_inline]] void add(std::uint32_t p, double v) {
    switch (kind_) {
      case AggregateKind::Sum:
      case AggregateKind::Mean:
        sums_[p].add(v);
        ++count_[p];
        return;
      case AggregateKind::Std:
        ++count_[p];
        kept_.emplace_back(p, v);
        return;
      case AggregateKind::Min:
      case AggregateKind::Max:
        // NaN is passed over; a group with nothing else has no extreme to write.
        if (std::isnan(v)) return;
        if (count_[p]++ == 0 || (kind_ == AggregateKind::Min ? v < total_[p] : v > total_[p]))
          total_[p] = v;
        return;
      case AggregateKind::Collect:
        if (count_[p]++ != 0) text_[p] += ", ";
        text_[p] += format_float_shortest(v);
        return;
      case AggregateKind::Count:
        return;
    }
  }

  // add(p, v) for each of `values` in order.
  void add_all(std::uint32_t p, std::span<const double> values) {
    if (kind_ == AggregateKind::Sum || kind_ == AggregateKind::Mean) {
      // A run sum takes the values in registers, exactly.
      cypher::FloatRunSum run;
      run.add_cells(values.size(), [&](std::size_t i, double& x) {
        x = values[i];
        return true;
      });
      sums_[p].add_run(run);
      count_[p] += values.size();
      return;
    }
    for (const double v : values) add(p, v);
  }

  // One value per position: Null where no value arrived (the empty text for collect).
  std::vector<Value> finish() {
    const std::size_t positions = count_.size();
    std::vector<Value> out;
    out.reserve(positions);
    if (kind_ == AggregateKind::Collect) {
      for (std::string& t : text_) out.push_back(Value::string(std::move(t)));
      return out;
    }
    // The sample deviation of each position's values, from their exactly summed squared
    // distances to the mean.
    std::vector<double> deviations;
    if (kind_ == AggregateKind::Std) {
      deviations.assign(positions, 0.0);
      std::stable_sort(kept_.begin(), kept_.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<double> values;
      for (std::size_t i = 0; i < kept_.size();) {
        const std::uint32_t p = kept_[i].first;
        values.clear();
        for (; i < kept_.size() && kept_[i].first == p; ++i) values.push_back(kept_[i].second);
        if (values.size() > 1)
          deviations[p] = cypher::deviation_of(values, static_cast<double>(values.size() - 1));
      }
    }
    for (std::size_t p = 0; p < positions; ++p) {
      const double n = static_cast<double>(count_[p]);
      if (count_[p] == 0) out.push_back(Value::null());
      else if (kind_ == AggregateKind::Mean) out.push_back(Value::float64(sums_[p].mean(n)));
      else if (kind_ == AggregateKind::Sum) out.push_back(Value::float64(sums_[p].value()));
      else if (kind_ == AggregateKind::Std)
        out.push_back(Value::float64(deviations[p]));
      else out.push_back(Value::float64(total_[p]));
    }
    return out;
  }

 private:
  bool summed() const { return kind_ == AggregateKind::Sum || kind_ == AggregateKind::Mean; }

  AggregateKind kind_;
  const AncestorSlots* slots_;
  std::vector<std::uint64_t> count_;
  std::vector<cypher::ExactFloatSum> sums_;  // Sum, Mean
  std::vector<double> total_;                // the extreme so far
  std::vector<std::string> text_;
  std::vector<std::pair<std::uint32_t, double>> kept_;
};

// A fixed-width number column of one node type, read in place; cells it cannot answer (past its
// end, removed rows, empty cells, other column kinds) go to the store's general read.
struct NumberColumn {
  InternedKey type;
  const ColumnStore* store = nullptr;
  const double* floats = nullptr;
  const std::int64_t* ints = nullptr;
  std::size_t data_len = 0;
  const std::uint8_t* nulls = nullptr;
  std::size_t nulls_len = 0;
  const std::uint8_t* tombstones = nullptr;
  std::size_t tombstones_len = 0;
  std::uint32_t row_count = 0;

  NumberColumn(InternedKey type_key, const ColumnStore* s, InternedKey key)
      : type(type_key), store(s) {
    if (store == nullptr) return;
    const std::optional<std::uint16_t> slot = store->key_map->slot_of(key);
    if (!slot || *slot >= store->columns.size()) return;
    const ColumnData& data = store->columns[*slot]->data();
    if (const auto* f = std::get_if<FixedColumnData<double>>(&data)) {
      floats = f->data.as_slice().data();
      data_len = f->data.len();
      nulls = f->nulls.as_slice().data();
      nulls_len = f->nulls.len();
    } else if (const auto* i = std::get_if<FixedColumnData<std::int64_t>>(&data)) {
      ints = i->data.as_slice().data();
      data_len = i->data.len();
      nulls = i->nulls.as_slice().data();
      nulls_len = i->nulls.len();
    }
    tombstones = store->tombstones.data();
    tombstones_len = store->tombstones.size();
    row_count = store->row_count;
  }

  // The cell of `row` when it is a present number of this column.
  bool read(std::uint32_t row, double& out) const {
    if (floats == nullptr && ints == nullptr) return false;
    if (row >= row_count || row >= data_len || row >= nulls_len || nulls[row] != 0) return false;
    if (row < tombstones_len && tombstones[row] != 0) return false;
    out = floats != nullptr ? floats[row] : static_cast<double>(ints[row]);
    return true;
  }
};

// The numeric reading of one property from node records of an in-memory graph: a number cell
// of the record's column is read in place, the column found once per run of one type; anything
// else takes the general read.
class RecordNumberReader {
 public:
  RecordNumberReader(const GraphSlots& slots, InternedKey key)
      : stores_(slots.column_stores), key_(key), general_(key) {}

  // The reading of `record` into `out`; false when it has none. A cell of the column in hand is
  // read here, everything else in read_other.
  bool read(const NodeData& record, double& out) {
    if (column_ && column_->type == record.node_type && record.is_columnar() &&
        column_->read(record.row(), out))
      return true;
    return read_other(record, out);
  }

 private:
  [[gnu::noinline]] bool read_other(const NodeData& record, double& out) {
    std::optional<double> v;
    if (!record.is_columnar() || stores_.empty()) {
      v = general_.read(NodeView{&record, nullptr, 0});
    } else {
      if (!column_ || column_->type != record.node_type) {
        const auto it = stores_.find(record.node_type);
        column_.emplace(record.node_type, it == stores_.end() ? nullptr : it->second.get(), key_);
      }
      const std::uint32_t row = record.row();
      if (column_->read(row, out)) return true;
      v = general_.read(column_->store == nullptr ? NodeView{&record, nullptr, 0}
                                                  : NodeView{&record, column_->store, row});
    }
    if (!v) return false;
    out = *v;
    return true;
  }

  const ColumnStoreMap& stores_;
  InternedKey key_;
  NumericPropertyReader general_;
  std::optional<NumberColumn> column_;
};

// The memory-like node slots of an in-memory graph, else null.
const GraphSlots* in_memory_slots(const DirGraph& graph) {
  if (const GraphSlots* slots = graph.backend.as_memory()) return slots;
  return graph.backend.as_mapped();
}

// Calls fn(g, k, v) for each leaf occurrence k (of group g) whose node has a numeric reading v
// of `key`, in visit order.
template <class Fn>
void visit_leaf_numbers(const DirGraph& graph, const LeafOccurrences& leaves, InternedKey key,
                        Fn&& fn) {
  const GraphSlots* slots = in_memory_slots(graph);
  if (slots == nullptr) {
    NumericPropertyReader general(key);
    std::size_t begin = 0;
    for (std::size_t g = 0; g < leaves.groups.size(); ++g) {
      graph.backend.for_each_node_view(leaves.groups[g], [&](std::size_t i, const NodeView& view) {
        if (const std::optional<double> v = general.read(view)) fn(g, begin + i, *v);
      });
      begin = leaves.group_end[g];
    }
    return;
  }
  RecordNumberReader reader(*slots, key);
  // Records are met in selection order, which need not follow memory order: each is asked for
  // some steps ahead, through a second cursor running over the groups.
  constexpr std::size_t kAhead = 16;
  std::size_t ahead_group = 0;
  std::size_t ahead_index = 0;
  const auto prefetch_next = [&] {
    while (ahead_group < leaves.groups.size() && ahead_index >= leaves.groups[ahead_group].size()) {
      ++ahead_group;
      ahead_index = 0;
    }
    if (ahead_group == leaves.groups.size()) return;
    if (const NodeData* ahead = slots->node_record(leaves.groups[ahead_group][ahead_index++])) {
      __builtin_prefetch(&ahead->node_type);
      __builtin_prefetch(reinterpret_cast<const char*>(&ahead->properties + 1) - 1);
    }
  };
  for (std::size_t i = 0; i < kAhead; ++i) prefetch_next();
  std::size_t k = 0;
  for (std::size_t g = 0; g < leaves.groups.size(); ++g) {
    for (const std::uint32_t node : leaves.groups[g]) {
      prefetch_next();
      double v = 0.0;
      if (const NodeData* record = slots->node_record(node); record && reader.read(*record, v))
        fn(g, k, v);
      ++k;
    }
  }
}

// The numeric readings of `key` for a span of node indices, read in index order so that the
// node records stream through memory in the order they lie there. A node without a reading
// holds the bit pattern kNoReading, a NaN that no arithmetic produces.
constexpr std::uint64_t kNoReading = 0x7ff4'a5e1'd0c0'ffeeULL;
// The largest span read so (256 MiB of readings); a larger one is read leaf by leaf.
constexpr std::size_t kMostReadings = std::size_t{1} << 25;

struct NodeReadings {
  std::uint32_t lowest = 0;
  std::unique_ptr<double[]> value;  // every cell written, so not cleared first

  bool has(std::uint32_t node, double& out) const {
    out = value[node - lowest];
    return std::bit_cast<std::uint64_t>(out) != kNoReading;
  }
};

// The readings of every node from the lowest to the highest leaf, when the leaves of an
// in-memory graph fill that span densely enough that reading it whole costs no more than
// reading the leaves one by one in selection order (where neighbouring leaves may lie far
// apart). None otherwise, and none when a stored number happens to be the marker itself.
std::optional<NodeReadings> read_leaf_span(const DirGraph& graph, const LeafOccurrences& leaves,
                                           InternedKey key) {
  const GraphSlots* slots = in_memory_slots(graph);
  const std::size_t total = leaves.group_end.empty() ? 0 : leaves.group_end.back();
  if (slots == nullptr || total == 0) return std::nullopt;
  std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t highest = 0;
  for (const auto group : leaves.groups) {
    for (const std::uint32_t node : group) {
      lowest = std::min(lowest, node);
      highest = std::max(highest, node);
    }
  }
  const std::size_t range = static_cast<std::size_t>(highest) - lowest + 1;
  if (range > 2 * total + 1024 || range > kMostReadings) return std::nullopt;
  NodeReadings out;
  out.lowest = lowest;
  out.value.reset(new double[range]);
  RecordNumberReader reader(*slots, key);
  bool marker_met = false;
  for (std::size_t j = 0; j < range; ++j) {
    double v = 0.0;
    const NodeData* record = slots->node_record(static_cast<std::uint32_t>(lowest + j));
    if (record != nullptr && reader.read(*record, v)) {
      marker_met = marker_met || std::bit_cast<std::uint64_t>(v) == kNoReading;
    } else {
      v = std::bit_cast<double>(kNoReading);
    }
    out.value[j] = v;
  }
  if (marker_met) return std::nullopt;
  return out;
}

// Feeds every accumulator of one property from a single pass over the leaves.
void accumulate_leaf_numbers(const DirGraph& graph, const LeafOccurrences& leaves,
                             const std::string& property,
                             const std::vector<AggregateAccumulator*>& accumulators) {
  const InternedKey key = InternedKey::from_name(property);
  const auto feed = [&](std::size_t g, std::size_t k, double v) {
    for (AggregateAccumulator* acc : accumulators) {
      const AncestorSlots& slots = acc->slots();
      const std::uint32_t p = slots.self ? slots.of_leaf[k] : slots.of_group[g];
      if (p != kNoSlot) acc->add(p, v);
    }
  };
  // The values then reach the accumulators in selection order, each ancestor's in the order
  // its leaves are listed.
  if (const std::optional<NodeReadings> readings = read_leaf_span(graph, leaves, key)) {
    const bool any_self = std::any_of(accumulators.begin(), accumulators.end(),
                                      [](const AggregateAccumulator* acc) { return acc->slots().self; });
    std::vector<double> run;
    std::size_t k = 0;
    for (std::size_t g = 0; g < leaves.groups.size(); ++g) {
      if (any_self) {
        for (const std::uint32_t node : leaves.groups[g]) {
          double v = 0.0;
          if (readings->has(node, v)) feed(g, k, v);
          ++k;
        }
        continue;
      }
      // Every accumulator takes the group's values under one position: gathered first, then
      // handed over as a run.
      run.clear();
      for (const std::uint32_t node : leaves.groups[g]) {
        double v = 0.0;
        if (readings->has(node, v)) run.push_back(v);
      }
      for (AggregateAccumulator* acc : accumulators)
        if (const std::uint32_t p = acc->slots().of_group[g]; p != kNoSlot) acc->add_all(p, run);
    }
    return;
  }
  visit_leaf_numbers(graph, leaves, key, feed);
}

// The values each node receives; a later value under a name the node already has replaces it.
class AncestorNodeWrites {
 public:
  void reserve(std::size_t more) { writes_.reserve(writes_.size() + more); }
  void set(std::uint32_t node, const std::string& name, Value value) {
    writes_.push_back(Write{node, name_index(name), std::move(value)});
  }

  // Written once per node, the nodes by ascending index: a node that no longer exists is
  // passed over.
  AncestorWriteResult write(DirGraph& graph) {
    // By name, then node; of the writes to one (node, name) the last one stays. Aggregates
    // alone mostly arrive in this order already.
    const auto before = [&](const Write& a, const Write& b) {
      if (a.name != b.name) return names_[a.name] < names_[b.name];
      return a.node < b.node;
    };
    if (!std::is_sorted(writes_.begin(), writes_.end(), before))
      std::stable_sort(writes_.begin(), writes_.end(), before);
    AncestorWriteCounts counts;
    AncestorBatches by_name;
    std::vector<std::uint32_t> written;
    std::vector<PropertyUpdateEntry>* batch = nullptr;
    std::uint32_t batch_name = 0;
    for (std::size_t i = 0; i < writes_.size(); ++i) {
      Write& w = writes_[i];
      if (i + 1 < writes_.size() && writes_[i + 1].name == w.name && writes_[i + 1].node == w.node)
        continue;
      if (graph.backend.node_record(w.node) == nullptr) continue;
      if (batch == nullptr || batch_name != w.name) {
        batch = &by_name[names_[w.name]];
        batch_name = w.name;
      }
      batch->emplace_back(w.node, std::move(w.value));
      written.push_back(w.node);
      ++counts.properties_set;
    }
    std::sort(written.begin(), written.end());
    counts.nodes_updated = static_cast<std::uint64_t>(
        std::unique(written.begin(), written.end()) - written.begin());
    writes_.clear();
    return ancestor_write_batches(graph, counts, by_name);
  }

 private:
  struct Write {
    std::uint32_t node;
    std::uint32_t name;
    Value value;
  };

  std::uint32_t name_index(const std::string& name) {
    if (!names_.empty() && names_[last_] == name) return last_;
    const auto [it, fresh] = index_.try_emplace(name, static_cast<std::uint32_t>(names_.size()));
    if (fresh) names_.push_back(name);
    last_ = it->second;
    return last_;
  }

  std::vector<Write> writes_;
  std::vector<std::string> names_;
  absl::flat_hash_map<std::string, std::uint32_t> index_;
  std::uint32_t last_ = 0;
};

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
  if (selection.levels.empty() || specs.empty()) return AncestorWriteCounts{};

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
  std::size_t highest = leaf_level;
  for (const auto& [type, spec] : specs) highest = std::min(highest, chain.level_of.at(type));
  const std::vector<AncestorLinks> links = ancestor_links(selection, leaf_level, highest + 1);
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
  // with the aggregates of the leaves below them. The aggregates are computed first, one pass
  // over the leaves per property they read; the values are then placed in spec order.
  const LeafOccurrences occurrences = leaf_occurrences(groups);
  std::vector<std::optional<AncestorSlots>> slots(specs.size());
  struct AggregateEntry {
    AggregateKind kind;
    std::optional<std::string> argument;
    std::optional<AggregateAccumulator> accumulator;
  };
  std::vector<std::vector<AggregateEntry>> entries(specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    for (const auto& [target, expression] : specs[i].second.mapped) {
      const std::string_view text = ancestor_trim(expression);
      if (!is_aggregate_expression(text)) continue;
      if (!slots[i]) slots[i] = ancestor_slots(ancestors[i], occurrences);
      AggregateEntry entry{aggregate_kind(text), std::nullopt, std::nullopt};
      if (entry.kind != AggregateKind::Count) {
        entry.argument = ancestor_aggregate_argument(text);
        entry.accumulator.emplace(entry.kind, *slots[i]);
      }
      entries[i].push_back(std::move(entry));
    }
  }
  std::map<std::string, std::vector<AggregateAccumulator*>> by_property;
  for (auto& spec_entries : entries)
    for (AggregateEntry& entry : spec_entries)
      if (entry.argument) by_property[*entry.argument].push_back(&*entry.accumulator);
  for (const auto& [property, accumulators] : by_property)
    accumulate_leaf_numbers(graph, occurrences, property, accumulators);

  AncestorNodeWrites results;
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
        for (auto& [name, value] : gathered) results.set(leaf, name, std::move(value));
      }
    }
    std::size_t next = 0;
    for (const auto& [target, expression] : spec.mapped) {
      if (!is_aggregate_expression(expression)) continue;
      AggregateEntry& entry = entries[i][next++];
      std::vector<Value> values = entry.kind == AggregateKind::Count
                                      ? count_members(*slots[i], occurrences)
                                      : entry.accumulator->finish();
      results.reserve(values.size());
      for (std::size_t p = 0; p < values.size(); ++p)
        results.set(slots[i]->node[p], target, std::move(values[p]));
    }
  }
  return results.write(graph);
}

}  // namespace tovlex
