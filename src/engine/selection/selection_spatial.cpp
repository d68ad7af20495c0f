/*
 * Spatial filters turn a list of node indices into the sublist that passes a test, keeping order
 * and repeats. A caller gets the list from spatial_visit_nodes and the property names from the
 * spatial declaration of the first node's type, then hands both to a filter or summary. Position
 * tests and summaries run through spatial_each_position, shape tests through spatial_keep_shapes;
 * both loops pin the storage reads and skip nodes that do not resolve. Parsing and geometry work
 * go to the shared geometry facility, whose refusals count as "no match" for a node and as an
 * error text for a query.
 */
#include "engine/selection/selection_spatial.h"

#include <cctype>
#include <cmath>
#include <limits>

#include "engine/selection/selection_ops.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/node_view.h"

namespace tovlex {

namespace {

using cypher::GeoPoint;
using cypher::SharedGeometry;

// Serves two cases in spatial_wkt_centroid: a kind outside the accepted list, and a parsed
// geometry for which the facility gives no point.
constexpr std::string_view kSpatialNoCentroid = "Could not calculate centroid for geometry";

// The leading word of a WKT text in upper case ("POLYGON" for " polygon ((..."): the kind of
// geometry it describes.
std::string spatial_wkt_kind(std::string_view text) {
  // Leading blanks are skipped first, since the letter loop below would otherwise stop at once and
  // give an empty kind.
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  std::string kind;
  // Stops at the first character that is no letter, so "MultiPoint((1 2))" gives "MULTIPOINT" and
  // "polygon z ((..." gives "POLYGON". The casts to unsigned char are needed because isalpha and
  // toupper are undefined for negative char values, which bytes above 127 can be.
  while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i])))
    kind.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(text[i++]))));
  return kind;
}

bool spatial_kind_has_centroid(std::string_view kind) {
  // The comparison is exact, so the kind has to come in upper case, as spatial_wkt_kind returns
  // it.
  return kind == "POINT" || kind == "LINESTRING" || kind == "MULTILINESTRING" ||
         kind == "POLYGON" || kind == "MULTIPOLYGON" || kind == "MULTIPOINT" ||
         kind == "GEOMETRYCOLLECTION";
}

bool spatial_kind_is_polygonal(std::string_view kind) {
  return kind == "POLYGON" || kind == "MULTIPOLYGON";
}

// Whether the node's property `field` holds text (a WKT candidate).
bool spatial_is_text(const ValueRef& ref) { return static_cast<bool>(ref) && ref->is_string(); }

// The node's geometry in `field` when it parses; none otherwise.
SharedGeometry spatial_node_shape(const NodeView& view, std::string_view field,
                                  std::string* kind_out) {
  // `text` below is a view of the string behind this reference, so the reference has to stay in
  // scope until the parse is done.
  ValueRef ref = view.property_by_name(field);
  if (!spatial_is_text(ref)) return nullptr;
  const std::string_view text = ref->as_str();
  // The kind is written before the parse and so is set even when the result is null; it means
  // something only together with a shape.
  if (kind_out != nullptr) *kind_out = spatial_wkt_kind(text);
  auto parsed = cypher::geometry_facility()->parse_wkt(text);
  if (auto* g = std::get_if<SharedGeometry>(&parsed)) return *g;
  return nullptr;
}

std::optional<double> spatial_coordinate(const NodeView& view, std::string_view field) {
  return numeric_property_value(view, InternedKey::from_name(field));
}

// Calls keep(node, position) for every node that resolves and has a position.
template <class Fn>
void spatial_each_position(const DirGraph& graph, const std::vector<std::uint32_t>& nodes,
                           const SpatialPositionFields& fields, Fn&& fn) {
  // Held over the whole loop, so that the records behind the views stay readable while a node's
  // fields are read and `fn` runs.
  PinGuard pin = graph.backend.pin_reads();
  for (std::uint32_t n : nodes) {
    std::optional<NodeView> view = graph.backend.node_view(n);
    if (!view) continue;
    // A position is handed on whole or not at all: `fn` never sees a node with only one
    // coordinate.
    if (std::optional<GeoPoint> p = spatial_node_position(*view, fields)) fn(n, *p);
  }
}

template <class Pred>
std::vector<std::uint32_t> spatial_keep_positions(const DirGraph& graph,
                                                  const std::vector<std::uint32_t>& nodes,
                                                  const SpatialPositionFields& fields,
                                                  Pred&& pred) {
  std::vector<std::uint32_t> kept;
  spatial_each_position(graph, nodes, fields, [&](std::uint32_t n, const GeoPoint& p) {
    // The result follows the input order, and a node listed twice in `nodes` is tested twice and
    // kept twice.
    if (pred(p)) kept.push_back(n);
  });
  return kept;
}

template <class Pred>
std::vector<std::uint32_t> spatial_keep_shapes(const DirGraph& graph,
                                               const std::vector<std::uint32_t>& nodes,
                                               std::string_view field, Pred&& pred) {
  std::vector<std::uint32_t> kept;
  PinGuard pin = graph.backend.pin_reads();
  for (std::uint32_t n : nodes) {
    std::optional<NodeView> view = graph.backend.node_view(n);
    if (!view) continue;
    // A fresh string for each node, since spatial_node_shape leaves it untouched when the property
    // is missing or is not text.
    std::string kind;
    SharedGeometry shape = spatial_node_shape(*view, field, &kind);
    // The null test has to come first: the predicate receives the shape by reference.
    if (shape != nullptr && pred(*shape, kind)) kept.push_back(n);
  }
  return kept;
}

}  // namespace

std::vector<std::uint32_t> spatial_visit_nodes(const DirGraph& graph,
                                               const CurrentSelection& selection) {
  const SelectionLevel* level = selection.current_level();
  if (level == nullptr) return {};
  // Both conditions matter. A level that a filter has already emptied is applied and has no nodes;
  // it must stay empty here and not widen back to the whole graph.
  if (!level->applied() && level->node_count() == 0) return live_node_indices(graph);
  return level->all_nodes();
}

// One declaration serves the whole list: in a mixed list, nodes of other types are read with the
// field names of the first node's type. The result points into graph.spatial_configs, so it must
// not be kept across a change of that map. Null covers an empty list, a first node without a type
// and a type without a declaration.
const SpatialConfig* spatial_config_of_first(const DirGraph& graph,
                                             const std::vector<std::uint32_t>& visited) {
  if (visited.empty() || graph.spatial_configs.empty()) return nullptr;
  std::optional<InternedKey> type = graph.backend.node_type_of(visited.front());
  if (!type) return nullptr;
  auto it = graph.spatial_configs.find(graph.interner.resolve(*type));
  return it == graph.spatial_configs.end() ? nullptr : &it->second;
}

SpatialPositionFields spatial_position_fields(const SpatialConfig* config,
                                              std::optional<std::string> lat_field,
                                              std::optional<std::string> lon_field) {
  SpatialPositionFields out;
  const bool located = config != nullptr && config->location.has_value();
  // The two names are settled separately: with a declared location ("y", "x") and only lat_field =
  // "north", the result reads "north" and "x". The moves are fine because both optionals are taken
  // by value.
  out.lat = lat_field ? std::move(*lat_field) : located ? config->location->first : "latitude";
  out.lon = lon_field ? std::move(*lon_field) : located ? config->location->second : "longitude";
  // Without a declaration the geometry name stays unset, which turns off the centroid fallback in
  // spatial_node_position; "geometry" is not assumed here, unlike in spatial_geometry_field_name.
  if (config != nullptr) out.geometry = config->geometry;
  return out;
}

std::string spatial_geometry_field_name(const SpatialConfig* config,
                                        std::optional<std::string> geometry_field) {
  if (geometry_field) return std::move(*geometry_field);
  if (config != nullptr && config->geometry) return *config->geometry;
  return "geometry";
}

std::variant<SharedGeometry, std::string> spatial_parse_wkt(std::string_view text) {
  auto parsed = cypher::geometry_facility()->parse_wkt(text);
  if (auto* g = std::get_if<SharedGeometry>(&parsed)) return *g;
  // The facility says "invalid WKT" or "invalid WKT: <reader message>".
  std::string reason = std::get<std::string>(std::move(parsed));
  // The facility's own prefix is cut before the capitalised one is added, so it does not appear
  // twice: "invalid WKT: bad number" becomes "Invalid WKT: bad number". The bare "invalid WKT"
  // carries no reason and becomes "Invalid WKT: Invalid WKT format".
  constexpr std::string_view kFacilityPrefix = "invalid WKT: ";
  if (reason.starts_with(kFacilityPrefix)) {
    reason.erase(0, kFacilityPrefix.size());
  } else if (reason == "invalid WKT") {
    reason = "Invalid WKT format";
  }
  return "Invalid WKT: " + reason;
}

std::variant<GeoPoint, std::string> spatial_wkt_centroid(std::string_view text) {
  auto parsed = spatial_parse_wkt(text);
  // The parse comes before the kind test, so malformed text reports its parse reason and only
  // well-formed text can get the centroid message.
  if (auto* error = std::get_if<std::string>(&parsed)) return std::move(*error);
  if (!spatial_kind_has_centroid(spatial_wkt_kind(text))) return std::string(kSpatialNoCentroid);
  auto centroid = cypher::geometry_facility()->centroid(*std::get<SharedGeometry>(parsed));
  if (auto* p = std::get_if<GeoPoint>(&centroid)) return *p;
  return std::string(kSpatialNoCentroid);
}

std::optional<GeoPoint> spatial_node_position(const NodeView& view,
                                              const SpatialPositionFields& fields) {
  std::optional<double> lat = spatial_coordinate(view, fields.lat);
  std::optional<double> lon = spatial_coordinate(view, fields.lon);
  // Both coordinates are needed. If just one can be read it is dropped, and the centroid supplies
  // the pair, so a position never mixes the two sources.
  if (lat && lon) return GeoPoint{*lat, *lon};
  if (!fields.geometry) return std::nullopt;
  ValueRef ref = view.property_by_name(*fields.geometry);
  if (!spatial_is_text(ref)) return std::nullopt;
  // The error text is discarded: for a node, a geometry that does not parse or has no centroid
  // simply means no position.
  auto centroid = spatial_wkt_centroid(ref->as_str());
  if (auto* p = std::get_if<GeoPoint>(&centroid)) return *p;
  return std::nullopt;
}

std::vector<std::uint32_t> spatial_within_bounds(const DirGraph& graph,
                                                 const std::vector<std::uint32_t>& nodes,
                                                 const SpatialPositionFields& fields,
                                                 double min_lat, double max_lat, double min_lon,
                                                 double max_lon) {
  return spatial_keep_positions(graph, nodes, fields, [&](const GeoPoint& p) {
    // All four edges are inclusive. A NaN coordinate fails its comparisons and drops the node, and
    // a box whose minimum exceeds its maximum keeps nothing.
    return min_lat <= p.lat && p.lat <= max_lat && min_lon <= p.lon && p.lon <= max_lon;
  });
}

std::vector<std::uint32_t> spatial_near_point(const DirGraph& graph,
                                              const std::vector<std::uint32_t>& nodes,
                                              const SpatialPositionFields& fields,
                                              double center_lat, double center_lon,
                                              double max_distance) {
  return spatial_keep_positions(graph, nodes, fields, [&](const GeoPoint& p) {
    // With centre (60, 10), a node at (63, 14) is 3 and 4 degrees off, so d = 5 and it is kept for
    // a max_distance of 5 but not for 4.9.
    const double d = std::hypot(p.lat - center_lat, p.lon - center_lon);
    return d <= max_distance;  // false for NaN on either side
  });
}

std::vector<std::uint32_t> spatial_near_point_m(const DirGraph& graph,
                                                const std::vector<std::uint32_t>& nodes,
                                                const SpatialPositionFields& fields,
                                                double center_lat, double center_lon,
                                                double max_distance_m) {
  // Fetched once before the loop; this shared pointer keeps the facility alive for all the calls
  // made in the predicate.
  const std::shared_ptr<const cypher::GeometryFacility> facility = cypher::geometry_facility();
  return spatial_keep_positions(graph, nodes, fields, [&](const GeoPoint& p) {
    return facility->geodesic_distance_m(center_lat, center_lon, p.lat, p.lon) <= max_distance_m;
  });
}

std::vector<std::uint32_t> spatial_contains_point(const DirGraph& graph,
                                                  const std::vector<std::uint32_t>& nodes,
                                                  std::string_view geometry_field, double lat,
                                                  double lon) {
  const std::shared_ptr<const cypher::GeometryFacility> facility = cypher::geometry_facility();
  // Only areas contain a point: a point or a line "contains" points of itself, which is not
  // what a containment filter asks.
  return spatial_keep_shapes(graph, nodes, geometry_field,
                             [&](const cypher::Geometry& shape, const std::string& kind) {
                               // The cheap kind test runs first and spares the geometry call for
                               // points and lines. The facility takes x before y, so longitude
                               // goes in ahead of latitude, the reverse of this function's own
                               // parameters.
                               return spatial_kind_is_polygonal(kind) &&
                                      facility->contains_point(shape, lon, lat);
                             });
}

std::variant<std::vector<std::uint32_t>, std::string> spatial_intersects(
    const DirGraph& graph, const std::vector<std::uint32_t>& nodes,
    std::string_view geometry_field, std::string_view query_wkt) {
  auto query = spatial_parse_wkt(query_wkt);
  if (auto* error = std::get_if<std::string>(&query)) return std::move(*error);
  // Refers into `query`, which outlives the filter call below because the predicate is run to the
  // end before this function returns.
  const SharedGeometry& q = std::get<SharedGeometry>(query);
  const std::shared_ptr<const cypher::GeometryFacility> facility = cypher::geometry_facility();
  return spatial_keep_shapes(
      graph, nodes, geometry_field,
      [&](const cypher::Geometry& shape, const std::string&) { return facility->intersects(shape, *q); });
}

std::optional<SpatialExtent> spatial_bounds(const DirGraph& graph,
                                            const std::vector<std::uint32_t>& nodes,
                                            const SpatialPositionFields& fields) {
  constexpr double kBig = std::numeric_limits<double>::max();
  // Starts inside out, with each minimum at the largest double and each maximum at the lowest, so
  // that the first ordinary coordinate replaces both. Without a placed node these values would be
  // left over, hence the `any` flag.
  SpatialExtent e{kBig, -kBig, kBig, -kBig};
  bool any = false;
  spatial_each_position(graph, nodes, fields, [&](std::uint32_t, const GeoPoint& p) {
    any = true;
    // fmin/fmax ignore a NaN argument, so a NaN coordinate moves no extreme.
    e.min_lat = std::fmin(e.min_lat, p.lat);
    e.max_lat = std::fmax(e.max_lat, p.lat);
    e.min_lon = std::fmin(e.min_lon, p.lon);
    e.max_lon = std::fmax(e.max_lon, p.lon);
  });
  if (!any) return std::nullopt;
  return e;
}

std::optional<GeoPoint> spatial_centroid(const DirGraph& graph,
                                         const std::vector<std::uint32_t>& nodes,
                                         const SpatialPositionFields& fields) {
  double lat = 0.0;
  double lon = 0.0;
  std::uint64_t count = 0;
  // Each listing adds to the sums, so a node that appears twice in `nodes` weighs twice. Nodes at
  // (10, 20) and (20, 40) give sums of 30 and 60 over a count of 2, so (15, 30).
  spatial_each_position(graph, nodes, fields, [&](std::uint32_t, const GeoPoint& p) {
    lat += p.lat;
    lon += p.lon;
    ++count;
  });
  // Has to precede the division, which would give NaN for both coordinates at a count of zero.
  if (count == 0) return std::nullopt;
  return GeoPoint{lat / static_cast<double>(count), lon / static_cast<double>(count)};
}

}  // namespace tovlex
