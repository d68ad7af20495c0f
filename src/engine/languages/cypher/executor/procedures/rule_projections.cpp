// The two projections among the graph-check procedures: the breadth-first outline from one root
// and the geodesic nearest nodes of a type.
#include <algorithm>
#include <cmath>
#include <deque>
#include <variant>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/expression/spatial_values.h"
#include "engine/languages/cypher/executor/procedures/rule_support.h"

namespace tovlex::cypher::rules {
namespace {

// ---- outline ----

struct OutlineEntry {
  // Number of edges walked from the root, which itself has depth 0.
  std::uint64_t depth = 0;
  std::uint32_t node = 0;
  // Empty only for the root; otherwise the node from which this one was first reached.
  std::optional<std::uint32_t> parent;
};

struct OutlineNodeInfo {
  Value id;
  std::string type_name;
  std::string id_type;
};

// Besides plain equality, an integer root matches a stored unique id of the same number, so 42
// finds unique id 42. The range test comes first because a negative root would turn into a huge
// unsigned number in the cast. The reverse pairing gets no such treatment.
bool outline_id_matches(const Value& id, const Value& root) {
  if (id == root) return true;
  return root.is_int64() && id.is_unique_id() && root.as_int64() >= 0 &&
         root.as_int64() <= 4294967295LL &&
         static_cast<std::uint64_t>(root.as_int64()) == id.as_unique_id();
}

// A node that can no longer be read ends the call with an error instead of a partial row. The
// label tells the message whether the node or its parent was lost.
OutlineNodeInfo outline_node_info(const DirGraph& g, std::uint32_t node, std::string_view label) {
  std::optional<NodeView> v = g.backend.node_view(node);
  std::optional<InternedKey> type = g.backend.node_type_of(node);
  if (!v || !type) rule_fail(fmt::format("CALL outline: {} disappeared during traversal", label));
  OutlineNodeInfo info;
  info.id = v->id();
  info.type_name = g.interner.resolve(*type);
  info.id_type = std::string(info.id.type_name());
  return info;
}

// The root's node: looked up through each candidate type's id index, confirmed by type and id.
std::uint32_t outline_root(const DirGraph& g, const Value& root,
                           const std::optional<std::string>& root_type, RulePoll& poll) {
  std::vector<std::string> candidates;
  if (root_type) {
    candidates.push_back(*root_type);
  } else {
    candidates = g.type_index_names();
  }
  std::vector<std::uint32_t> found;
  for (const std::string& type : candidates) {
    // Two matches already prove the root ambiguous, so no further types are searched.
    if (found.size() >= 2) break;
    poll.tick();
    if (!g.nodes_of_type(type)) continue;
    const InternedKey type_key = InternedKey::from_name(type);
    for (std::uint32_t n : g.lookup_all_by_id(type, root)) {
      std::optional<NodeView> v = g.backend.node_view(n);
      // The index result is only a candidate. A node without a type also fails this comparison and
      // is skipped.
      if (!v || g.backend.node_type_of(n) != type_key) continue;
      if (!outline_id_matches(v->id(), root)) continue;
      // The same node found twice counts once; otherwise it would look ambiguous.
      if (std::find(found.begin(), found.end(), n) == found.end()) found.push_back(n);
    }
  }
  if (found.empty()) {
    rule_fail(fmt::format("CALL outline: no node with id {}{}", root.to_display_string(),
                          root_type ? fmt::format(" and root_type '{}'", *root_type) : ""));
  }
  if (found.size() >= 2) {
    // Advice to pass root_type would be useless when it was given, so this case has its own text.
    if (root_type) {
      rule_fail(fmt::format("CALL outline: root {} with root_type '{}' is ambiguous",
                            root.to_display_string(), *root_type));
    }
    rule_fail(fmt::format("CALL outline: root {} is ambiguous; pass root_type to select one node",
                          root.to_display_string()));
  }
  return found.front();
}

// ---- kg_knn ----

struct KnnCandidate {
  double distance = 0.0;
  std::uint32_t node = 0;
};

// Heap order: the top is the smallest distance, and among equal distances the largest index.
struct KnnHeapOrder {
  // The standard heap functions put the greatest element on top, so the distance comparison is
  // reversed. Among (5.0, node 3), (5.0, node 9) and (7.0, node 1), the top is node 9 at 5.0.
  // Distances must not be NaN, or the ordering breaks.
  bool operator()(const KnnCandidate& a, const KnnCandidate& b) const {
    if (a.distance != b.distance) return a.distance > b.distance;
    return a.node < b.node;
  }
};

// The spatial configuration of a node type, or null.
const SpatialConfig* spatial_config_of(const DirGraph& g, std::string_view type) {
  auto it = g.spatial_configs.find(std::string(type));
  return it == g.spatial_configs.end() ? nullptr : &it->second;
}

// Tries the coordinate pair first and falls back to the geometry when either coordinate is missing
// or unusable. An empty result means the node has no usable position, and the search leaves it
// out.
std::optional<double> knn_distance(const GeometryFacility& geo, const NodeView& v,
                                   const SpatialConfig& config, double lat, double lon) {
  if (config.location) {
    std::optional<Value> la = v.property(InternedKey::from_name(config.location->first));
    std::optional<Value> lo = v.property(InternedKey::from_name(config.location->second));
    std::optional<double> nlat = la ? coordinate_of(*la) : std::nullopt;
    std::optional<double> nlon = lo ? coordinate_of(*lo) : std::nullopt;
    if (nlat && nlon) return geo.geodesic_distance_m(lat, lon, *nlat, *nlon);
  }
  if (!config.geometry) return std::nullopt;
  std::optional<Value> wkt = v.property(InternedKey::from_name(*config.geometry));
  if (!wkt || !wkt->is_string()) return std::nullopt;
  std::variant<ShapedGeometry, std::string> parsed = parse_wkt_cached(wkt->as_str());
  const ShapedGeometry* shaped = std::get_if<ShapedGeometry>(&parsed);
  if (shaped == nullptr || !shaped->geometry) return std::nullopt;
  // The distance is measured to the centroid, so a point inside a large area can still be far from
  // it.
  std::variant<GeoPoint, std::string> centre = geo.centroid(*shaped->geometry);
  const GeoPoint* point = std::get_if<GeoPoint>(&centre);
  if (point == nullptr) return std::nullopt;
  return geo.geodesic_distance_m(lat, lon, point->lat, point->lon);
}

}  // namespace

// Walks outgoing edges of one type breadth first and emits a row per node as it leaves the queue.
// Rows therefore come in order of depth, and each node has its shortest depth. With edges A to B,
// A to C and B to C, node C appears once, at depth 1 with parent A.
RuleRows rule_outline(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll) {
  const std::string edge = required_string_param(p, "edge", "outline");
  auto root_it = p.find("root");
  if (root_it == p.end()) rule_fail("CALL outline: missing required parameter 'root'");
  // A reference into the parameter map, with no restriction on the value's type at this point.
  const Value& root = root_it->second;
  const std::optional<std::string> root_type = optional_string_param(p, "root_type", "outline");
  std::optional<std::uint64_t> max_depth;
  if (auto it = p.find("max_depth"); it != p.end()) {
    // Unlike k in kg_knn, a float is refused here and not truncated.
    if (!it->second.is_int64()) {
      rule_fail(fmt::format("CALL outline: 'max_depth' must be an integer, got {}",
                            it->second.type_name()));
    }
    if (it->second.as_int64() < 0) rule_fail("CALL outline: 'max_depth' must be non-negative");
    max_depth = static_cast<std::uint64_t>(it->second.as_int64());
  }

  const std::uint32_t start = outline_root(g, root, root_type, poll);
  // The name is not checked against the graph. If no edge carries it, the outline is just the
  // root's row.
  const InternedKey key = InternedKey::from_name(edge);

  const std::optional<std::string> node_col = yield_alias(y, "node");
  const std::optional<std::string> depth_col = yield_alias(y, "depth");
  const std::optional<std::string> node_token_col = yield_alias(y, "node_token");
  const std::optional<std::string> node_type_col = yield_alias(y, "node_type");
  const std::optional<std::string> node_id_type_col = yield_alias(y, "node_id_type");
  const std::optional<std::string> parent_token_col = yield_alias(y, "parent_token");
  const std::optional<std::string> parent_id_col = yield_alias(y, "parent_id");
  const std::optional<std::string> parent_type_col = yield_alias(y, "parent_type");
  const std::optional<std::string> parent_id_type_col = yield_alias(y, "parent_id_type");
  // These lookups read the node again for each row, so they are made only when a column needs
  // them.
  const bool wants_node_info = node_type_col || node_id_type_col;
  const bool wants_parent_info = parent_id_col || parent_type_col || parent_id_type_col;

  // The root is marked from the start, so a cycle leading back to it adds no second row.
  absl::flat_hash_set<std::uint32_t> visited = {start};
  std::deque<OutlineEntry> queue = {OutlineEntry{0, start, std::nullopt}};
  RuleRows out;
  while (!queue.empty()) {
    poll.tick();
    const OutlineEntry entry = queue.front();
    queue.pop_front();
    std::optional<OutlineNodeInfo> info;
    std::optional<OutlineNodeInfo> parent_info;
    if (wants_node_info) info = outline_node_info(g, entry.node, "node");
    if (entry.parent && wants_parent_info) parent_info = outline_node_info(g, *entry.parent, "parent");

    ResultRow row;
    if (node_col) row.bind_node(*node_col, entry.node);
    if (depth_col) row.bind_value(*depth_col, Value::int64(static_cast<std::int64_t>(entry.depth)));
    if (node_token_col) row.bind_value(*node_token_col, Value::int64(entry.node));
    // The info is filled whenever this column or the id type column is yielded, so it can be
    // dereferenced here.
    if (node_type_col) row.bind_value(*node_type_col, Value::string(info->type_name));
    if (node_id_type_col) row.bind_value(*node_id_type_col, Value::string(info->id_type));
    if (parent_token_col) {
      row.bind_value(*parent_token_col,
                     entry.parent ? Value::int64(*entry.parent) : Value::null());
    }
    // The root has no parent info, which makes its parent columns null.
    if (parent_id_col) row.bind_value(*parent_id_col, parent_info ? parent_info->id : Value::null());
    if (parent_type_col) {
      row.bind_value(*parent_type_col,
                     parent_info ? Value::string(parent_info->type_name) : Value::null());
    }
    if (parent_id_type_col) {
      row.bind_value(*parent_id_type_col,
                     parent_info ? Value::string(parent_info->id_type) : Value::null());
    }
    out.push_back(std::move(row));

    // Tested after the row is stored: nodes at the limit are listed but not expanded. A limit of 0
    // gives the root alone, and 1 adds its direct targets.
    if (max_depth && entry.depth >= *max_depth) continue;
    EdgeCursor c = g.backend.edges_directed(entry.node, tovlex::Direction::Outgoing);
    while (std::optional<EdgeRef> e = c.next()) {
      // Edges count towards the poll too, so a node with very many edges cannot delay a timeout or
      // cancel.
      poll.tick();
      if (e->connection_type != key) continue;
      // Marking happens when a node is queued, not when it is taken out. Parallel edges or several
      // parents in the queue would otherwise add it more than once.
      if (visited.insert(e->target).second) {
        queue.push_back(OutlineEntry{entry.depth + 1, e->target, entry.node});
      }
    }
  }
  return out;
}

// Measures the distance to each node of the type, then takes the nearest k from a heap.
// Parameters, yielded columns and the type are checked first and refused with an error, while a
// type without spatial configuration gives an empty result.
RuleRows rule_kg_knn(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll) {
  const double lat = required_number_param(p, "lat");
  const double lon = required_number_param(p, "lon");
  const std::string target_type = required_string_param(p, "target_type", "kg_knn");
  const std::int64_t k_read = integer_param_or(p, "k", 10);
  // Anything below 2 becomes 1, so k of 0 or -5 still asks for one row. A float 2.9 is read as 2,
  // and a value that is not a number as the default 10.
  const std::uint64_t k = k_read >= 2 ? static_cast<std::uint64_t>(k_read) : 1;
  const std::string node_col = yield_column_name(y, "node", "kg_knn");
  const std::string distance_col = yield_column_name(y, "distance_m", "kg_knn");
  const std::vector<std::uint32_t> nodes = nodes_of_type_checked(g, target_type);

  const SpatialConfig* config = spatial_config_of(g, target_type);
  if (config == nullptr) return {};
  const std::shared_ptr<const GeometryFacility> geo = geometry_facility();

  std::vector<KnnCandidate> heap;
  heap.reserve(nodes.size());
  for (std::uint32_t n : nodes) {
    poll.tick();
    std::optional<NodeView> v = g.backend.node_view(n);
    if (!v) continue;
    std::optional<double> d = knn_distance(*geo, *v, *config, lat, lon);
    // Dropping NaN and infinite distances keeps the heap order valid.
    if (!d || !std::isfinite(*d)) continue;
    heap.push_back(KnnCandidate{*d, n});
  }
  // Building the heap takes linear time and each removal logarithmic time, so a small k avoids
  // sorting all candidates.
  std::make_heap(heap.begin(), heap.end(), KnnHeapOrder{});
  RuleRows out;
  while (!heap.empty() && out.size() < k) {
    // Moves the nearest candidate to the end of the vector, where it is read and removed.
    // Repeating this yields rows from nearest to farthest, and fewer than k when the candidates
    // run out.
    std::pop_heap(heap.begin(), heap.end(), KnnHeapOrder{});
    const KnnCandidate best = heap.back();
    heap.pop_back();
    ResultRow row = rule_row_push(node_col, best.node);
    row.bind_value(distance_col, Value::float64(best.distance));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace tovlex::cypher::rules
