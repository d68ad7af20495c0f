/*
 * Turns expressions, node properties and WKT texts into the points and geometries that spatial
 * functions work on. An argument that names a bound node or one of its properties is answered from
 * that node's cached record; otherwise the expression is evaluated and a string is read as WKT.
 * Records are built on demand from the graph, and their geometries pass through the process-wide
 * cache of parsed texts. That cache is filled by the facility in use, so installing another
 * facility empties it. No cache lock is held while a text is parsed or a record is built, so two
 * threads may do the same work and the later store wins.
 */
#include "engine/util/fork_safety.h"
#include "engine/languages/cypher/executor/expression/spatial_values.h"

#include <cmath>
#include <deque>
#include <limits>
#include <mutex>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/formats/records/type_config_records.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/expression/geometry_ops.h"
#include "engine/util/error.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {

// Defined beside the library adapter when the geometry libraries are built in.
std::shared_ptr<const GeometryFacility> library_geometry_facility();

namespace {

constexpr std::string_view kUnavailable = "geometry support is not available in this build";

// Stands in when no geometry library is built in: nothing parses, nothing is contained, no
// distance is known.
class UnavailableFacility final : public GeometryFacility {
 public:
  bool available() const override { return false; }
  std::variant<SharedGeometry, std::string> parse_wkt(std::string_view) const override {
    return std::string(kUnavailable);
  }
  std::optional<BoundingRect> bounds(const Geometry&) const override { return std::nullopt; }
  std::variant<GeoPoint, std::string> centroid(const Geometry&) const override {
    return std::string(kUnavailable);
  }
  SharedGeometry point(double, double) const override { return nullptr; }
  bool contains_point(const Geometry&, double, double) const override { return false; }
  bool contains_geometry(const Geometry&, const Geometry&) const override { return false; }
  double geodesic_distance_m(double, double, double, double) const override {
    return std::numeric_limits<double>::quiet_NaN();
  }
};

std::shared_ptr<const GeometryFacility> builtin_facility() {
  static const std::shared_ptr<const GeometryFacility> facility = [] {
    std::shared_ptr<const GeometryFacility> lib = library_geometry_facility();
    return lib ? lib : std::make_shared<const UnavailableFacility>();
  }();
  return facility;
}

// Parsed WKT texts. Bounded: texts often come from query parameters, and an unbounded cache
// would let a stream of distinct texts grow the process without limit. The oldest entries
// leave first.
constexpr std::size_t kWktCacheCapacity = 4096;

struct WktCache {
  ForkSafeSharedMutex<fork_safety::Rank::Cache> mu;
  absl::flat_hash_map<std::string, ShapedGeometry> map;
  // Keys in insertion order, oldest at the front. Each key of `map` appears here exactly once, so
  // both must change together under the exclusive lock.
  std::deque<std::string> order;
};

WktCache& wkt_cache() {
  static WktCache cache;
  return cache;
}

ForkSafeMutex<fork_safety::Rank::Cache>& facility_mutex() {
  // Never destroyed: a forked child's first use then registers nothing to run at exit.
  static auto* mu = new ForkSafeMutex<fork_safety::Rank::Cache>();
  return *mu;
}

// Read and replaced only under facility_mutex(). Null means that the built-in facility applies.
std::shared_ptr<const GeometryFacility>& installed_facility() {
  static std::shared_ptr<const GeometryFacility> facility;
  return facility;
}

// A stored property of the node by name (column row or inline map), Null when absent.
Value stored_property(const NodeView& view, std::string_view name) {
  return view.property_ref(InternedKey::from_name(name)).to_value();
}

std::optional<GeoPoint> point_from(const NodeView& view, std::string_view lat_name, std::string_view lon_name) {
  const std::optional<double> lat = coordinate_of(stored_property(view, lat_name));
  const std::optional<double> lon = coordinate_of(stored_property(view, lon_name));
  if (!lat || !lon) return std::nullopt;
  return GeoPoint{*lat, *lon};
}

// A value that is not a string, or does not parse, counts as absent and its error text is dropped,
// so one node's bad WKT does not fail the query. `parsed` holds a copy, so moving out of it leaves
// the cached entry intact.
std::optional<ShapedGeometry> shape_from(const NodeView& view, std::string_view name) {
  const Value v = stored_property(view, name);
  if (!v.is_string()) return std::nullopt;
  auto parsed = parse_wkt_cached(v.as_str());
  if (auto* g = std::get_if<ShapedGeometry>(&parsed)) return std::move(*g);
  return std::nullopt;
}

// A type with a spatial configuration is read through that alone: the fallback names further down
// are not tried, even if the configured properties yield nothing, and no_spatial_data then stays
// false.
NodeSpatialRecord build_record(const CypherExecutor& exec, std::uint32_t node) {
  NodeSpatialRecord rec;
  const DirGraph& g = exec.graph();
  std::optional<NodeView> view = g.backend.node_view(node);
  if (!view) {
    rec.no_spatial_data = true;
    return rec;
  }
  const std::string& type = g.interner.resolve(view->record->node_type);
  auto config = g.spatial_configs.find(type);
  if (config != g.spatial_configs.end()) {
    const SpatialConfig& sc = config->second;
    if (sc.geometry) rec.geometry = shape_from(*view, *sc.geometry);
    if (sc.location) rec.location = point_from(*view, sc.location->first, sc.location->second);
    for (const auto& [name, props] : sc.points) {
      if (auto p = point_from(*view, props.first, props.second)) rec.points.emplace(name, *p);
    }
    for (const auto& [name, prop] : sc.shapes) {
      if (auto s = shape_from(*view, prop)) rec.shapes.emplace(name, std::move(*s));
    }
    return rec;
  }
  // The first name that parses wins, not the first one present: with unreadable text in "geometry"
  // and valid WKT in "geom", the node gets the shape from "geom".
  for (std::string_view name : {"wkt_geometry", "geometry", "geom", "wkt"}) {
    if (auto s = shape_from(*view, name)) {
      rec.geometry = std::move(*s);
      break;
    }
  }
  rec.location = point_from(*view, "latitude", "longitude");
  // Pairs are tried whole, so "latitude" is never combined with "lon".
  if (!rec.location) rec.location = point_from(*view, "lat", "lon");
  rec.no_spatial_data = !rec.geometry && !rec.location;
  return rec;
}

}  // namespace

// Returns an owning copy, so a caller can finish its work with this facility even if another
// thread installs a new one meanwhile.
std::shared_ptr<const GeometryFacility> geometry_facility() {
  std::lock_guard lock(facility_mutex());
  const auto& installed = installed_facility();
  return installed ? installed : builtin_facility();
}

void install_geometry_facility(std::shared_ptr<const GeometryFacility> facility) {
  {
    std::lock_guard lock(facility_mutex());
    installed_facility() = std::move(facility);
  }
  // The new facility is already in place here, so a lookup that misses after the clear parses with
  // it. The key queue is emptied along with the map because eviction counts the queue's entries.
  WktCache& cache = wkt_cache();
  std::unique_lock lock(cache.mu);
  cache.map.clear();
  cache.order.clear();
}

std::optional<double> coordinate_of(const Value& v) noexcept {
  if (v.is_float64()) return v.as_float64();
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  if (v.is_unique_id()) return static_cast<double>(v.as_unique_id());
  return std::nullopt;
}

// The key is the exact text, so "POINT(1 2)" and "POINT (1 2)" take two entries. Failures are not
// stored; a bad text is parsed again on each call.
std::variant<ShapedGeometry, std::string> parse_wkt_cached(std::string_view text) {
  WktCache& cache = wkt_cache();
  {
    std::shared_lock lock(cache.mu);
    auto it = cache.map.find(std::string(text));
    if (it != cache.map.end()) return it->second;
  }
  const std::shared_ptr<const GeometryFacility> facility = geometry_facility();
  auto parsed = facility->parse_wkt(text);
  if (auto* error = std::get_if<std::string>(&parsed)) return std::move(*error);
  ShapedGeometry shaped{std::get<SharedGeometry>(std::move(parsed)), std::nullopt};
  shaped.bounds = facility->bounds(*shaped.geometry);
  std::unique_lock lock(cache.mu);
  // If another thread stored the text first, its entry is overwritten and `inserted` is false; the
  // key is already queued and must not be queued twice.
  auto [it, inserted] = cache.map.insert_or_assign(std::string(text), shaped);
  if (inserted) {
    cache.order.emplace_back(text);
    // With 4096 texts held, a new one makes 4097 and the front key leaves. Hits do not reorder the
    // queue, so a text in frequent use is dropped by age too.
    while (cache.order.size() > kWktCacheCapacity) {
      cache.map.erase(cache.order.front());
      cache.order.pop_front();
    }
  }
  return shaped;
}

std::size_t wkt_cache_size() {
  WktCache& cache = wkt_cache();
  std::shared_lock lock(cache.mu);
  return cache.map.size();
}

// The shard is the remainder by 64: node 130 goes to shard 2. The returned pointer keeps the
// record alive without the lock, even after another thread replaces the entry.
std::shared_ptr<const NodeSpatialRecord> NodeSpatialCache::get(const CypherExecutor& exec, std::uint32_t node) {
  Shard& shard = shards_[node % kShards];
  {
    std::shared_lock lock(shard.mu);
    auto it = shard.map.find(node);
    if (it != shard.map.end()) return it->second;
  }
  // Built without a lock: parsing may be slow, and two threads building the same record get
  // equal records.
  auto record = std::make_shared<const NodeSpatialRecord>(build_record(exec, node));
  std::unique_lock lock(shard.mu);
  shard.map.insert_or_assign(node, record);
  return record;
}

// Shards are locked one after another, so with inserts going on the sum may match no single
// moment.
std::size_t NodeSpatialCache::size() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    n += s.map.size();
  }
  return n;
}

// Concurrent first calls create one cache; the others wait until it exists before dereferencing
// it.
NodeSpatialCache& CypherExecutor::node_spatial_cache() const {
  std::call_once(spatial_cache_once_, [this] { spatial_cache_ = std::make_shared<NodeSpatialCache>(); });
  return *spatial_cache_;
}

std::optional<GeoPoint> stored_node_point(const CypherExecutor& exec, std::uint32_t node,
                                          std::string_view lat_name, std::string_view lon_name) {
  std::optional<NodeView> view = exec.graph().backend.node_view(node);
  if (!view) return std::nullopt;
  return point_from(*view, lat_name, lon_name);
}

void cache_node_spatial(const CypherExecutor& exec, NodeSpatialCache& cache, std::uint32_t node) {
  (void)cache.get(exec, node);
}

SpatialValue spatial_value_of(const CypherExecutor& exec, NodeSpatialCache& cache, const Expression& expr,
                              const ResultRow& row, bool prefer_geometry) {
  if (const auto* pa = expr.as<Expression::PropertyAccess>()) {
    if (auto node = row.node_binding(pa->variable)) {
      auto rec = cache.get(exec, *node);
      if (!rec->no_spatial_data) {
        const std::string& p = pa->property;
        // Configured shapes come before points, and both before the plain names "geometry" and
        // "location". A property matching none of them falls through to ordinary evaluation below.
        if (auto s = rec->shapes.find(p); s != rec->shapes.end()) return {s->second};
        if (auto pt = rec->points.find(p); pt != rec->points.end()) return {pt->second};
        if (p == "geometry" && rec->geometry) return {*rec->geometry};
        if (p == "location" && rec->location) return {*rec->location};
      }
    }
  } else if (const auto* var = expr.as<Expression::Variable>()) {
    // Unlike a property access, a variable bound to a node is settled here and never reaches the
    // evaluation below.
    if (auto node = row.node_binding(var->name)) {
      auto rec = cache.get(exec, *node);
      if (rec->no_spatial_data) return {};
      if (prefer_geometry) {
        if (rec->geometry) return {*rec->geometry};
        if (rec->location) return {*rec->location};
        return {};
      }
      // Callers that want a point get the stored location first, and the geometry's centroid only
      // when there is none.
      if (rec->location) return {*rec->location};
      if (rec->geometry) {
        auto c = geometry_facility()->centroid(*rec->geometry->geometry);
        if (auto* p = std::get_if<GeoPoint>(&c)) return {*p};
      }
      return {};
    }
  }
  const Value v = exec.evaluate_expression(expr, row);
  if (v.is_string()) {
    auto parsed = parse_wkt_cached(v.as_str());
    if (auto* g = std::get_if<ShapedGeometry>(&parsed)) return {std::move(*g)};
    return {};
  }
  if (v.is_point()) {
    const Point p = v.as_point();
    return {GeoPoint{p.lat, p.lon}};
  }
  return {};
}

std::optional<SharedGeometry> spatial_arg(const CypherExecutor& exec, NodeSpatialCache& cache,
                                          const Expression& expr, const ResultRow& row) {
  const std::shared_ptr<const GeometryFacility> facility = geometry_facility();
  SpatialValue sv;
  // A throw leaves `sv` empty, so control reaches the second evaluation, which also tells apart
  // the cases that gave nothing: null, blank text, unreadable text and unsupported types.
  try {
    sv = spatial_value_of(exec, cache, expr, row, true);
  } catch (const EngineError&) {
    // Evaluated again below, where its error is the answer.
  }
  if (auto* g = std::get_if<ShapedGeometry>(&sv.kind)) return g->geometry;
  // Argument order flips here: the facility takes x, the longitude, first.
  if (auto* p = std::get_if<GeoPoint>(&sv.kind)) return facility->point(p->lon, p->lat);
  const Value v = exec.evaluate_expression(expr, row);
  if (v.is_string()) {
    const std::string_view text = trim_ascii_white_space(v.as_str());
    // Blank text such as "  " is treated like Null, while "abc" goes on to the parser and raises
    // its error.
    if (text.empty()) return std::nullopt;
    auto parsed = geom::parse_wkt(text);
    if (auto* error = std::get_if<std::string>(&parsed)) throw EngineError::cypher_execution(*error);
    return std::get<SharedGeometry>(std::move(parsed));
  }
  if (v.is_point()) {
    const Point p = v.as_point();
    return facility->point(p.lon, p.lat);
  }
  if (v.is_null()) return std::nullopt;
  throw EngineError::cypher_execution("expected a WKT string, Point, or spatial node/property");
}

}  // namespace tovlex::cypher
