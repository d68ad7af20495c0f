// Spatial values behind the arguments of the spatial functions and of the spatial WHERE filters:
// the geometry facility (WKT parsing, bounds, centroids, containment, geodesic distance), the
// shared cache of parsed WKT texts, the per-query cache of what each node stores spatially, and
// the readers that turn an expression into a point or a geometry.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include <absl/container/flat_hash_map.h>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

struct GeoPoint {
  double lat = 0.0;
  double lon = 0.0;
};

// x is the longitude, y the latitude.
struct BoundingRect {
  double min_x = 0.0;
  double min_y = 0.0;
  double max_x = 0.0;
  double max_y = 0.0;

  bool excludes_point(double x, double y) const noexcept {
    return x < min_x || x > max_x || y < min_y || y > max_y;
  }
  bool disjoint_from(const BoundingRect& o) const noexcept {
    return min_y > o.max_y || o.min_y > max_y || o.min_x > max_x || min_x > o.max_x;
  }
};

// A parsed geometry, made and understood by one geometry facility. Immutable once built, so
// readers on any thread may share it.
class Geometry {
 public:
  virtual ~Geometry() = default;
};
using SharedGeometry = std::shared_ptr<const Geometry>;

// The geometry operations the query engine needs. Failures are message texts.
class GeometryFacility {
 public:
  virtual ~GeometryFacility() = default;
  // False for the stand-in used when no geometry library is built in.
  virtual bool available() const { return true; }
  virtual std::variant<SharedGeometry, std::string> parse_wkt(std::string_view text) const = 0;
  // Absent for an empty geometry.
  virtual std::optional<BoundingRect> bounds(const Geometry& g) const = 0;
  virtual std::variant<GeoPoint, std::string> centroid(const Geometry& g) const = 0;
  virtual SharedGeometry point(double x, double y) const = 0;
  // Strictly inside: a point on the boundary or in a hole is not contained.
  virtual bool contains_point(const Geometry& container, double x, double y) const = 0;
  virtual bool contains_geometry(const Geometry& container, const Geometry& target) const = 0;
  // Whether the two share at least one point. Facilities without the test answer false.
  virtual bool intersects(const Geometry&, const Geometry&) const { return false; }
  // Metres on the WGS84 ellipsoid; NaN when it cannot be computed.
  virtual double geodesic_distance_m(double lat1, double lon1, double lat2, double lon2) const = 0;
};

// The facility in use. Without the geometry libraries built in it is a stand-in whose WKT
// parsing fails with a message saying so and whose distances are NaN.
std::shared_ptr<const GeometryFacility> geometry_facility();
// Replaces the facility (null restores the built-in one); the WKT cache is emptied, since its
// geometries belong to the old facility.
void install_geometry_facility(std::shared_ptr<const GeometryFacility> facility);

struct ShapedGeometry {
  SharedGeometry geometry;
  std::optional<BoundingRect> bounds;
};

// What one node stores spatially.
struct NodeSpatialRecord {
  std::optional<GeoPoint> location;
  std::optional<ShapedGeometry> geometry;
  std::map<std::string, GeoPoint, std::less<>> points;
  std::map<std::string, ShapedGeometry, std::less<>> shapes;
  // The node is gone, or its type has no spatial configuration and no fallback property gave a
  // geometry or a location.
  bool no_spatial_data = false;
};

// Per-query cache of node spatial records, sharded by the node index's low six bits so that
// parallel readers rarely meet on a lock.
class NodeSpatialCache {
 public:
  static constexpr std::size_t kShards = 64;

  // The node's record, built and inserted first when missing. Never fails.
  std::shared_ptr<const NodeSpatialRecord> get(const CypherExecutor& exec, std::uint32_t node);
  std::size_t size() const;

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    absl::flat_hash_map<std::uint32_t, std::shared_ptr<const NodeSpatialRecord>> map;
  };
  std::array<Shard, kShards> shards_;
};

// The point a node stores under the two named properties, read directly (no cache); none when
// the node is gone or either coordinate is missing or not numeric.
std::optional<GeoPoint> stored_node_point(const CypherExecutor& exec, std::uint32_t node,
                                          std::string_view lat_name, std::string_view lon_name);

// Makes sure the node's record is in `cache`.
void cache_node_spatial(const CypherExecutor& exec, NodeSpatialCache& cache, std::uint32_t node);

// The geometry of a WKT text through the process-wide cache of parsed texts.
std::variant<ShapedGeometry, std::string> parse_wkt_cached(std::string_view text);
// Number of texts the WKT cache holds.
std::size_t wkt_cache_size();

// A coordinate: Float64, Int64 or UniqueId as a double; anything else, none.
std::optional<double> coordinate_of(const Value& v) noexcept;

struct SpatialValue {
  std::variant<std::monostate, ShapedGeometry, GeoPoint> kind;
  bool empty() const noexcept { return std::holds_alternative<std::monostate>(kind); }
};

// The spatial value behind `expr` for `row`. Evaluation errors are thrown; a text that does not
// parse as WKT gives nothing.
SpatialValue spatial_value_of(const CypherExecutor& exec, NodeSpatialCache& cache, const Expression& expr,
                              const ResultRow& row, bool prefer_geometry);

// The geometry behind a spatial function's argument (points with x = longitude, y = latitude),
// or nothing for Null and blank text. Throws the evaluation error, the WKT parse error of a
// non-blank text, or "expected a WKT string, Point, or spatial node/property".
std::optional<SharedGeometry> spatial_arg(const CypherExecutor& exec, NodeSpatialCache& cache,
                                          const Expression& expr, const ResultRow& row);

}  // namespace tovlex::cypher
