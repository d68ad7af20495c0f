// Spatial tests over the nodes of a selection: the box, degree-distance and geodesic-distance
// filters on node positions, containment and intersection on node geometries, and the extent
// and mean position of a set of nodes.
//
// A node's position is read from a latitude and a longitude property (floats, integers or
// numeric text); when either is missing and a geometry property is named, the centroid of the
// WKT that property holds stands in. Nodes without a position, and nodes whose geometry is
// missing or does not parse, are never kept and never counted. Only the query geometry of
// spatial_intersects can fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/selection/selection.h"
#include "engine/formats/records/type_config_records.h"
#include "engine/languages/cypher/executor/expression/spatial_values.h"

namespace tovlex {

class DirGraph;
struct NodeView;

// The properties a position is read from.
struct SpatialPositionFields {
  std::string lat;
  std::string lon;
  // The WKT property whose centroid places a node without coordinates; none: no fallback.
  std::optional<std::string> geometry;
};

// The nodes a spatial method visits: every group of the current level in the level's fixed
// group order, a node listed under several parents once per listing. A level nothing was
// applied to stands for the whole graph, as for the other selection filters; a selection
// without levels gives nothing.
std::vector<std::uint32_t> spatial_visit_nodes(const DirGraph& graph,
                                               const CurrentSelection& selection);

// The spatial declaration of the type of the first visited node, if that type has one.
const SpatialConfig* spatial_config_of_first(const DirGraph& graph,
                                             const std::vector<std::uint32_t>& visited);

// Field names of the latitude/longitude methods: each explicit name wins on its own, else the
// declared location, else "latitude" / "longitude"; the fallback geometry is the declared
// geometry only.
SpatialPositionFields spatial_position_fields(const SpatialConfig* config,
                                              std::optional<std::string> lat_field,
                                              std::optional<std::string> lon_field);
// Field name of the geometry methods: the explicit name, else the declared geometry, else
// "geometry".
std::string spatial_geometry_field_name(const SpatialConfig* config,
                                        std::optional<std::string> geometry_field);

// "Invalid WKT: {reason}" for a text the geometry facility refuses; none when it parses.
std::variant<cypher::SharedGeometry, std::string> spatial_parse_wkt(std::string_view text);

// The centroid of a point, (multi)line string, (multi)polygon or multipoint as (lat = y,
// lon = x); any other kind, or an empty geometry, gives "Could not calculate centroid for
// geometry".
std::variant<cypher::GeoPoint, std::string> spatial_wkt_centroid(std::string_view text);

// The position of one node, or none.
std::optional<cypher::GeoPoint> spatial_node_position(const NodeView& view,
                                                      const SpatialPositionFields& fields);

std::vector<std::uint32_t> spatial_within_bounds(const DirGraph& graph,
                                                 const std::vector<std::uint32_t>& nodes,
                                                 const SpatialPositionFields& fields,
                                                 double min_lat, double max_lat, double min_lon,
                                                 double max_lon);
// Euclidean distance in degrees, longitude not scaled by latitude.
std::vector<std::uint32_t> spatial_near_point(const DirGraph& graph,
                                              const std::vector<std::uint32_t>& nodes,
                                              const SpatialPositionFields& fields,
                                              double center_lat, double center_lon,
                                              double max_distance);
// Geodesic distance in metres on the WGS84 ellipsoid.
std::vector<std::uint32_t> spatial_near_point_m(const DirGraph& graph,
                                                const std::vector<std::uint32_t>& nodes,
                                                const SpatialPositionFields& fields,
                                                double center_lat, double center_lon,
                                                double max_distance_m);
// Nodes whose geometry is a polygon or multipolygon holding the point strictly inside.
std::vector<std::uint32_t> spatial_contains_point(const DirGraph& graph,
                                                  const std::vector<std::uint32_t>& nodes,
                                                  std::string_view geometry_field, double lat,
                                                  double lon);
// Nodes whose geometry intersects the query WKT; the parse message when the query does not
// parse (checked before any node is read).
std::variant<std::vector<std::uint32_t>, std::string> spatial_intersects(
    const DirGraph& graph, const std::vector<std::uint32_t>& nodes,
    std::string_view geometry_field, std::string_view query_wkt);

struct SpatialExtent {
  double min_lat;
  double max_lat;
  double min_lon;
  double max_lon;
};

// The extent of the placed nodes (a NaN coordinate moves no extreme); none when none is placed.
std::optional<SpatialExtent> spatial_bounds(const DirGraph& graph,
                                            const std::vector<std::uint32_t>& nodes,
                                            const SpatialPositionFields& fields);
// The plain mean of the placed nodes' latitudes and longitudes; none when none is placed.
std::optional<cypher::GeoPoint> spatial_centroid(const DirGraph& graph,
                                                 const std::vector<std::uint32_t>& nodes,
                                                 const SpatialPositionFields& fields);

}  // namespace tovlex
