// The geometry toolkit behind the spatial functions and the spatial selections: reading and
// writing WKT, geodesic measures on WGS84 (metres, square metres), planar containment and
// intersection in longitude/latitude degrees, boolean operations, buffers, hulls and validity.
//
// x is the longitude and y the latitude, in degrees. Operations that can refuse their input
// answer a message text instead of a value; none of them throws for bad input.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/languages/cypher/executor/expression/spatial_values.h"

namespace tovlex::cypher::geom {

template <class T>
using Outcome = std::variant<T, std::string>;

enum class GeometryKind {
  Point,
  LineString,
  Polygon,
  MultiPoint,
  MultiLineString,
  MultiPolygon,
  Collection,
  Unknown,
};

GeometryKind kind_of(const Geometry& g);

// The deepest nesting the text of a shape may hold: the parentheses of WKT, the brackets and
// braces of GeoJSON. Real shapes need a handful of levels; deeper text is refused before the
// geometry library reads it, whose recursion it would exhaust.
inline constexpr std::size_t kMaxShapeNesting = 1000;
// Whether `text` nests (), [] and {} deeper than kMaxShapeNesting (outside double-quoted
// strings, which GeoJSON may hold).
bool shape_text_too_deep(std::string_view text) noexcept;

// "Invalid WKT: {reason}" when the text does not read as a geometry (one nested too deep
// among them).
Outcome<SharedGeometry> parse_wkt(std::string_view text);
// The WKT text of `g`: POINT(10.5 59.9), POLYGON((0 0,1 0,1 1,0 0)), MULTIPOLYGON EMPTY; each
// number in its shortest exact decimal form, without exponent.
std::string to_wkt(const Geometry& g);
SharedGeometry point_geometry(double x, double y);

double geodesic_distance(double lat1, double lon1, double lat2, double lon2);

// dimension_centroid, or "Could not calculate centroid for geometry" for a geometry without one.
Outcome<GeoPoint> geometry_centroid(const Geometry& g);
// The centroid of the geometry's highest-dimensional parts: areas weighted by area (holes
// subtracted), else lines weighted by length, else the mean of the points, with every member
// of a collection taking part. A polygon without area counts as its exterior ring's lines.
// Nothing for a geometry without points.
std::optional<GeoPoint> dimension_centroid(const Geometry& g);
// A GeoJSON geometry object (its text) as a geometry; "Invalid GeoJSON: {reason}" otherwise
// (a text nested too deep among them).
Outcome<SharedGeometry> parse_geojson_geometry(std::string_view text);
Outcome<GeoPoint> centroid_of_wkt(std::string_view text);
// Unsigned area of (multi)polygons; either winding of a ring encloses the same area.
Outcome<double> geometry_area(const Geometry& g);
// Exterior rings of (multi)polygons, or the (multi)line string's length.
Outcome<double> geometry_perimeter(const Geometry& g);
// Every ring or line; 0 for kinds without length.
double geometry_length(const Geometry& g);

// The point lies strictly inside a polygon or a member of a multipolygon (boundary and holes
// excluded); false for every other kind.
bool geometry_contains_point(const Geometry& g, double x, double y);
bool geometry_contains(const Geometry& container, const Geometry& item);
// The two share a point, boundaries included; multi-geometries are tested member by member.
bool geometry_intersects(const Geometry& a, const Geometry& b);

Outcome<double> point_geometry_distance(double lat, double lon, const Geometry& g);
// 0 when the two intersect, else the distance between their centroids.
Outcome<double> geometry_pair_distance(const Geometry& a, const Geometry& b);

Outcome<SharedGeometry> to_multipolygon(const Geometry& g);
Outcome<SharedGeometry> geometry_union(const Geometry& a, const Geometry& b);
Outcome<SharedGeometry> geometry_intersection(const Geometry& a, const Geometry& b);
Outcome<SharedGeometry> geometry_difference(const Geometry& a, const Geometry& b);
// A multipolygon with round joins and caps, 32 segments to the full circle.
Outcome<SharedGeometry> buffer_geometry_metres(const Geometry& g, double metres);
// A counter-clockwise polygon, degenerate for fewer than three distinct vertices.
Outcome<SharedGeometry> geometry_convex_hull(const std::vector<SharedGeometry>& geometries);
bool geometry_is_valid(const Geometry& g);

// Areas indexed by bounding box, answering which of them strictly contain a point (the rule of
// geometry_contains_point). Entries that are not (multi)polygons contain nothing and are not
// indexed. Used on the thread that built it.
class AreaIndex {
 public:
  struct Entry {
    SharedGeometry geometry;
    std::uint32_t id = 0;
  };
  explicit AreaIndex(std::vector<Entry> entries);
  ~AreaIndex();
  AreaIndex(const AreaIndex&) = delete;
  AreaIndex& operator=(const AreaIndex&) = delete;

  // The ids of the areas containing (x, y), appended to `out`.
  void containing(double x, double y, std::vector<std::uint32_t>& out) const;
  std::size_t size() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovlex::cypher::geom
