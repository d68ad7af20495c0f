/*
 * Parses, prints, measures and combines geometries for the Cypher functions, with planar work done
 * by GEOS and distances and areas taken on the WGS84 ellipsoid by GeographicLib. The public
 * functions fetch the raw GEOS handle, branch on its kind and hand rings, members and coordinates
 * to the file-local helpers, which borrow pointers from the parent geometry. Coordinates travel as
 * (x, y), that is longitude then latitude, whereas GeoPoint and the geodesic calls take latitude
 * first. GEOS calls go through a context belonging to a thread, whose last error text supplies
 * some of the messages. Without the libraries the same functions are defined as stubs that report
 * missing support or give neutral values; the nesting check is compiled in both builds.
 */
#include "engine/languages/cypher/executor/expression/geometry_ops.h"
#include "engine/datatypes/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tovlex::cypher::geom {

// Counts open brackets of the three kinds outside double-quoted strings, so one check serves both
// WKT and GeoJSON. It measures depth only: "(]" passes as balanced, and a stray closing bracket at
// depth 0 is ignored and left to the parser.
bool shape_text_too_deep(std::string_view text) noexcept {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" inside a JSON string does not end it and expose
      // its brackets to the count.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '(' || c == '[' || c == '{') {
      // Incremented before the comparison: exactly kMaxShapeNesting levels pass, and the next
      // opening bracket ends the scan.
      if (++depth > kMaxShapeNesting) return true;
    } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

namespace {

std::string too_deep_text(std::string_view what) {
  return std::string(what) + " nested deeper than " + std::to_string(kMaxShapeNesting) +
         " levels";
}

}  // namespace

}  // namespace tovlex::cypher::geom

#ifdef TOVLEX_WITH_GEOMETRY_LIBS

#include <GeographicLib/Geodesic.hpp>
#include <GeographicLib/PolygonArea.hpp>

#include "engine/languages/cypher/executor/expression/geos_handles.h"

namespace tovlex::cypher::geom {

namespace {

constexpr std::string_view kGeomNoLibrary = "geometry support is not available in this build";
constexpr std::string_view kGeomNoCentroid = "Could not calculate centroid for geometry";
constexpr std::string_view kGeomNotPolygonal =
    "boolean ops require polygonal input \xE2\x80\x94 use buffer() to convert lines/points first";

// Looked up on each call instead of cached, as a GEOS context must not be used by two threads at
// once.
GEOSContextHandle_t gh() { return geos_thread_context().handle; }

// Owns a GEOS geometry until it is handed over.
struct GeosOwned {
  GEOSGeometry* g = nullptr;
  explicit GeosOwned(GEOSGeometry* geometry = nullptr) : g(geometry) {}
  ~GeosOwned() {
    if (g != nullptr) GEOSGeom_destroy_r(gh(), g);
  }
  // A copy would lead to the same geometry being destroyed twice.
  GeosOwned(const GeosOwned&) = delete;
  GeosOwned& operator=(const GeosOwned&) = delete;
  GEOSGeometry* release() { return std::exchange(g, nullptr); }
};

// Takes over g; the caller must not destroy it or give it to another GEOS owner afterwards.
SharedGeometry share_geos(GEOSGeometry* g) { return std::make_shared<const GeosGeometry>(g); }

GeometryKind geos_kind(const GEOSGeometry* g) {
  switch (GEOSGeomTypeId_r(gh(), g)) {
    case GEOS_POINT: return GeometryKind::Point;
    case GEOS_LINESTRING: return GeometryKind::LineString;
    // Rings count as line strings, which lets collect_vertices pass polygon rings back to itself.
    // Code that must tell them apart, such as add_geometry, reads the GEOS type id directly.
    case GEOS_LINEARRING: return GeometryKind::LineString;
    case GEOS_POLYGON: return GeometryKind::Polygon;
    case GEOS_MULTIPOINT: return GeometryKind::MultiPoint;
    case GEOS_MULTILINESTRING: return GeometryKind::MultiLineString;
    case GEOS_MULTIPOLYGON: return GeometryKind::MultiPolygon;
    case GEOS_GEOMETRYCOLLECTION: return GeometryKind::Collection;
    default: return GeometryKind::Unknown;
  }
}

// A failed check (2) also counts as empty, so callers leave such a geometry alone.
bool geos_empty(const GEOSGeometry* g) { return GEOSisEmpty_r(gh(), g) != 0; }

// The coordinates of a point, line string or ring, as (x, y).
std::vector<std::pair<double, double>> geos_coords(const GEOSGeometry* g) {
  std::vector<std::pair<double, double>> out;
  // Null, empty and unreadable input give an empty list, so callers check the size before they use
  // front() or an index.
  if (g == nullptr || geos_empty(g)) return out;
  const GEOSCoordSequence* seq = GEOSGeom_getCoordSeq_r(gh(), g);
  unsigned int n = 0;
  if (seq == nullptr || GEOSCoordSeq_getSize_r(gh(), seq, &n) == 0) return out;
  out.reserve(n);
  for (unsigned int i = 0; i < n; ++i) {
    double x = 0.0;
    double y = 0.0;
    GEOSCoordSeq_getXY_r(gh(), seq, i, &x, &y);
    out.emplace_back(x, y);
  }
  return out;
}

// Rings of a polygon: the exterior first, then the holes.
std::vector<const GEOSGeometry*> geos_rings(const GEOSGeometry* polygon) {
  std::vector<const GEOSGeometry*> rings;
  // An empty polygon gives no rings at all; callers must test for that before they read rings[0].
  if (geos_empty(polygon)) return rings;
  // The ring pointers are borrowed from the polygon: they must not be destroyed and are good only
  // while it lives.
  rings.push_back(GEOSGetExteriorRing_r(gh(), polygon));
  const int holes = GEOSGetNumInteriorRings_r(gh(), polygon);
  for (int i = 0; i < holes; ++i) rings.push_back(GEOSGetInteriorRingN_r(gh(), polygon, i));
  return rings;
}

// Members are borrowed from g like the rings of geos_rings. If GEOS fails to count them n is -1,
// the loop does not run and the list stays empty.
std::vector<const GEOSGeometry*> geos_members(const GEOSGeometry* g) {
  std::vector<const GEOSGeometry*> members;
  const int n = GEOSGetNumGeometries_r(gh(), g);
  for (int i = 0; i < n; ++i) members.push_back(GEOSGetGeometryN_r(gh(), g, i));
  return members;
}

void append_wkt_number(std::string& out, double v) { append_float_wkt(out, v); }

void append_wkt_coords(std::string& out, const GEOSGeometry* g) {
  out += '(';
  bool first = true;
  for (const auto& [x, y] : geos_coords(g)) {
    if (!first) out += ',';
    first = false;
    append_wkt_number(out, x);
    out += ' ';
    append_wkt_number(out, y);
  }
  out += ')';
}

// Writes the shell and then the holes, each in its own brackets, as in ((0 0,9 0,9 9,0 0),(5 1,6
// 1,6 2,5 1)). The keyword is left to append_wkt, because polygons inside a MULTIPOLYGON carry
// none.
void append_wkt_polygon_body(std::string& out, const GEOSGeometry* polygon) {
  out += '(';
  bool first = true;
  for (const GEOSGeometry* ring : geos_rings(polygon)) {
    if (!first) out += ',';
    first = false;
    append_wkt_coords(out, ring);
  }
  out += ')';
}

// Writes the keyword, then the body. Members of the MULTI kinds are written bare, as in
// MULTIPOINT((1 2),(3 4)), while members of a collection recurse and bring their own keyword, as
// in GEOMETRYCOLLECTION(POINT(1 2)).
void append_wkt(std::string& out, const GEOSGeometry* g) {
  const GeometryKind kind = geos_kind(g);
  static constexpr std::string_view kKeywords[] = {
      "POINT", "LINESTRING", "POLYGON", "MULTIPOINT", "MULTILINESTRING", "MULTIPOLYGON",
      "GEOMETRYCOLLECTION", "GEOMETRYCOLLECTION"};
  // Indexed by the numeric value of the kind, so the table has to follow the order of the
  // GeometryKind enumerators; a new or moved enumerator needs the same change here.
  out += kKeywords[static_cast<int>(kind)];
  // Handled before the bodies, which would otherwise write "()" after the keyword.
  if (geos_empty(g)) {
    out += " EMPTY";
    return;
  }
  switch (kind) {
    case GeometryKind::Point:
    case GeometryKind::LineString: append_wkt_coords(out, g); return;
    case GeometryKind::Polygon: append_wkt_polygon_body(out, g); return;
    default: break;
  }
  out += '(';
  bool first = true;
  for (const GEOSGeometry* m : geos_members(g)) {
    if (!first) out += ',';
    first = false;
    switch (kind) {
      case GeometryKind::MultiPoint:
      case GeometryKind::MultiLineString: append_wkt_coords(out, m); break;
      case GeometryKind::MultiPolygon: append_wkt_polygon_body(out, m); break;
      default: append_wkt(out, m); break;
    }
  }
  out += ')';
}

// Geodesic length of a coordinate run.
double geodesic_run_length(const std::vector<std::pair<double, double>>& coords) {
  double total = 0.0;
  // Starts at the second vertex, so a run of no or one vertex has length 0.
  for (std::size_t i = 1; i < coords.size(); ++i) {
    // The pairs are (longitude, latitude) and geodesic_distance wants latitude first, hence second
    // before first.
    total += geodesic_distance(coords[i - 1].second, coords[i - 1].first, coords[i].second,
                               coords[i].first);
  }
  return total;
}

// The area a ring encloses, whichever way it runs.
double geodesic_ring_area(const GEOSGeometry* ring) {
  std::vector<std::pair<double, double>> coords = geos_coords(ring);
  // PolygonArea joins the last vertex to the first itself, so the repeated closing vertex is
  // dropped. It also keeps the next check honest: a ring A, B, A is left with two vertices and
  // encloses nothing.
  if (coords.size() >= 2 && coords.front() == coords.back()) coords.pop_back();
  if (coords.size() < 3) return 0.0;
  // The false asks for a closed polygon rather than a polyline, which would have no area.
  GeographicLib::PolygonArea poly(GeographicLib::Geodesic::WGS84(), false);
  for (const auto& [x, y] : coords) poly.AddPoint(y, x);
  double perimeter = 0.0;
  double area = 0.0;
  // The second argument asks for a signed area. A clockwise ring then comes out negative, and the
  // absolute value undoes that; unsigned, it would be given the area of the rest of the globe.
  poly.Compute(false, true, perimeter, area);
  return std::abs(area);
}

double geodesic_polygon_area(const GEOSGeometry* polygon) {
  const std::vector<const GEOSGeometry*> rings = geos_rings(polygon);
  if (rings.empty()) return 0.0;
  double area = geodesic_ring_area(rings[0]);
  // Ring areas carry no sign, so holes are subtracted whichever way they run: a shell of 100 with
  // holes of 10 and 5 leaves 85.
  for (std::size_t i = 1; i < rings.size(); ++i) area -= geodesic_ring_area(rings[i]);
  return area;
}

// Expects a Polygon or MultiPolygon. Members are asked one at a time and containment excludes the
// boundary, so a point on the edge between two adjoining members is in neither and gives false.
bool geos_point_strictly_in(const GEOSGeometry* polygonal, const GEOSGeometry* point) {
  if (geos_kind(polygonal) == GeometryKind::Polygon) {
    return GEOSContains_r(gh(), polygonal, point) == 1;
  }
  for (const GEOSGeometry* m : geos_members(polygonal)) {
    if (GEOSContains_r(gh(), m, point) == 1) return true;
  }
  return false;
}

bool geos_contains_point(const GEOSGeometry* g, double x, double y) {
  const GeometryKind kind = geos_kind(g);
  // Lines, points and collections contain no point by this rule, even one that lies exactly on
  // them.
  if (kind != GeometryKind::Polygon && kind != GeometryKind::MultiPolygon) return false;
  GeosOwned p(GEOSGeom_createPointFromXY_r(gh(), x, y));
  if (p.g == nullptr) return false;
  return geos_point_strictly_in(g, p.g);
}

GEOSGeometry* geos_empty_multipolygon() {
  return GEOSGeom_createEmptyCollection_r(gh(), GEOS_MULTIPOLYGON);
}

// A ring copy running the wanted way.
GEOSGeometry* geos_oriented_ring(const GEOSGeometry* ring, bool ccw) {
  std::vector<std::pair<double, double>> coords = geos_coords(ring);
  const GEOSCoordSequence* seq = GEOSGeom_getCoordSeq_r(gh(), ring);
  char is_ccw = 0;
  // GEOS can judge the direction only of a ring of at least four points. Shorter rings, and those
  // for which the call fails, keep the order they have.
  if (seq != nullptr && coords.size() >= 4 && GEOSCoordSeq_isCCW_r(gh(), seq, &is_ccw) == 1 &&
      (is_ccw != 0) != ccw) {
    std::reverse(coords.begin(), coords.end());
  }
  // Two dimensions, so a Z value in the source ring does not reach the copy.
  GEOSCoordSequence* out = GEOSCoordSeq_create_r(gh(), static_cast<unsigned>(coords.size()), 2);
  for (std::size_t i = 0; i < coords.size(); ++i) {
    GEOSCoordSeq_setXY_r(gh(), out, static_cast<unsigned>(i), coords[i].first, coords[i].second);
  }
  // The new ring takes over the sequence, which is why it is not destroyed here.
  return GEOSGeom_createLinearRing_r(gh(), out);
}

// A polygon copy with a counter-clockwise exterior and clockwise holes.
GEOSGeometry* geos_oriented_polygon(const GEOSGeometry* polygon) {
  const std::vector<const GEOSGeometry*> rings = geos_rings(polygon);
  if (rings.empty()) return GEOSGeom_createEmptyPolygon_r(gh());
  GEOSGeometry* shell = geos_oriented_ring(rings[0], true);
  std::vector<GEOSGeometry*> holes;
  for (std::size_t i = 1; i < rings.size(); ++i) holes.push_back(geos_oriented_ring(rings[i], false));
  // The polygon takes over the shell and the hole geometries; the array that lists them stays with
  // the vector.
  return GEOSGeom_createPolygon_r(gh(), shell, holes.data(), static_cast<unsigned>(holes.size()));
}

// Every non-empty polygon found in `g`, oriented, into `out`.
void collect_polygons(const GEOSGeometry* g, std::vector<GEOSGeometry*>& out) {
  switch (geos_kind(g)) {
    case GeometryKind::Polygon:
      // The copies belong to the caller until a GEOS collection takes them over.
      if (!geos_empty(g)) out.push_back(geos_oriented_polygon(g));
      return;
    case GeometryKind::MultiPolygon:
    case GeometryKind::Collection:
      // Recursion flattens nesting: a collection holding a polygon and a multipolygon of two
      // yields three polygons. Points and lines are dropped.
      for (const GEOSGeometry* m : geos_members(g)) collect_polygons(m, out);
      return;
    default: return;
  }
}

// Brings a result of any shape to one MULTIPOLYGON. If two areas share just an edge, their
// intersection is a line, no polygon is collected and the result is an empty multipolygon rather
// than an error.
SharedGeometry polygons_as_multipolygon(const GEOSGeometry* g) {
  std::vector<GEOSGeometry*> polygons;
  collect_polygons(g, polygons);
  if (polygons.empty()) return share_geos(geos_empty_multipolygon());
  // The collection takes over the oriented copies, so nothing remains to be freed here; g itself
  // stays with the caller.
  return share_geos(GEOSGeom_createCollection_r(gh(), GEOS_MULTIPOLYGON, polygons.data(),
                                                static_cast<unsigned>(polygons.size())));
}

// The code op is 0 for intersection and 1 for union; other values mean a minus b. Both operands
// are first brought to multipolygons, and if both fail the error of a is the one returned.
Outcome<SharedGeometry> boolean_op(const Geometry& a, const Geometry& b, int op) {
  Outcome<SharedGeometry> ma = to_multipolygon(a);
  if (auto* e = std::get_if<std::string>(&ma)) return std::move(*e);
  Outcome<SharedGeometry> mb = to_multipolygon(b);
  if (auto* e = std::get_if<std::string>(&mb)) return std::move(*e);
  GeosThreadContext& ctx = geos_thread_context();
  // Cleared after the conversions and right before the operation, so that the message below
  // belongs to this call.
  ctx.last_error.clear();
  // Borrowed from ma and mb, which must stay alive until the operation has run.
  const GEOSGeometry* ga = geos_of(*std::get<SharedGeometry>(ma));
  const GEOSGeometry* gb = geos_of(*std::get<SharedGeometry>(mb));
  GeosOwned result(op == 0   ? GEOSIntersection_r(ctx.handle, ga, gb)
                   : op == 1 ? GEOSUnion_r(ctx.handle, ga, gb)
                             : GEOSDifference_r(ctx.handle, ga, gb));
  if (result.g == nullptr) return "boolean operation failed: " + ctx.last_error;
  // The polygons are copied out of result, which then frees the raw GEOS answer as it leaves
  // scope.
  return polygons_as_multipolygon(result.g);
}

// Appends the vertices as stored, so the closing vertex of a ring appears twice. Collections fall
// to the default and add nothing.
void collect_vertices(const GEOSGeometry* g, std::vector<std::pair<double, double>>& out) {
  switch (geos_kind(g)) {
    case GeometryKind::Point:
    case GeometryKind::LineString: {
      auto c = geos_coords(g);
      out.insert(out.end(), c.begin(), c.end());
      return;
    }
    case GeometryKind::Polygon:
      for (const GEOSGeometry* r : geos_rings(g)) collect_vertices(r, out);
      return;
    case GeometryKind::MultiPoint:
    case GeometryKind::MultiLineString:
    case GeometryKind::MultiPolygon:
      for (const GEOSGeometry* m : geos_members(g)) collect_vertices(m, out);
      return;
    default: return;
  }
}

// The ring must hold at least one vertex, because front() and back() are read at once. It may be
// open or closed, and run either way.
SharedGeometry polygon_from_ring(std::vector<std::pair<double, double>> ring) {
  if (ring.front() != ring.back()) ring.push_back(ring.front());
  // Shoelace: reverse a clockwise ring.
  double twice_area = 0.0;
  for (std::size_t i = 1; i < ring.size(); ++i) {
    twice_area += ring[i - 1].first * ring[i].second - ring[i].first * ring[i - 1].second;
  }
  // Example: (0,0), (0,1), (1,1), (0,0) sums to -1 and is reversed. A sum of 0, as for vertices on
  // one line, leaves the order alone.
  if (twice_area < 0) std::reverse(ring.begin(), ring.end());
  GEOSCoordSequence* seq = GEOSCoordSeq_create_r(gh(), static_cast<unsigned>(ring.size()), 2);
  for (std::size_t i = 0; i < ring.size(); ++i) {
    GEOSCoordSeq_setXY_r(gh(), seq, static_cast<unsigned>(i), ring[i].first, ring[i].second);
  }
  // Degenerate rings are not valid linear rings to GEOS; build the polygon from a ring made
  // without validation.
  GEOSGeometry* shell = GEOSGeom_createLinearRing_r(gh(), seq);
  // GEOS can refuse the ring, so callers have to check for null.
  if (shell == nullptr) return nullptr;
  return share_geos(GEOSGeom_createPolygon_r(gh(), shell, nullptr, 0));
}

}  // namespace

GeometryKind kind_of(const Geometry& g) {
  const GEOSGeometry* raw = geos_of(g);
  return raw == nullptr ? GeometryKind::Unknown : geos_kind(raw);
}

// Looks at the leading word before GEOS does, to give bad input a fixed message. "POINT(1 2)"
// stops the scan at the bracket and goes on; "(1 2)" has no leading word and is refused at once.
Outcome<SharedGeometry> parse_wkt(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start])) != 0) ++start;
  std::size_t end = start;
  bool non_ascii = false;
  while (end < text.size()) {
    const auto c = static_cast<unsigned char>(text[end]);
    // Bytes of 0x80 and up do not end the word, so a word with an accented letter is scanned whole
    // and gets the non-ASCII message instead of a parser error.
    if (c >= 0x80) {
      non_ascii = true;
    } else if (std::isalpha(c) == 0) {
      break;
    }
    ++end;
  }
  if (non_ascii) return std::string("Invalid WKT: Encountered non-ascii word");
  if (end == start) return std::string("Invalid WKT: Invalid WKT format");
  // Must come before the reader, which recurses into nested collections.
  if (shape_text_too_deep(text)) return "Invalid WKT: " + too_deep_text("geometry");
  GeosThreadContext& ctx = geos_thread_context();
  ctx.last_error.clear();
  GEOSWKTReader* reader = GEOSWKTReader_create_r(ctx.handle);
  // The reader needs a terminated string, and stops at a NUL inside the text if there is one.
  const std::string owned(text);
  GEOSGeometry* g = GEOSWKTReader_read_r(ctx.handle, reader, owned.c_str());
  // Freed ahead of the null check, so the failing path does not leak it.
  GEOSWKTReader_destroy_r(ctx.handle, reader);
  if (g == nullptr) {
    std::string reason = ctx.last_error.empty() ? std::string("Invalid WKT format") : ctx.last_error;
    constexpr std::string_view kPrefix = "ParseException: ";
    // Only a prefix at the very start is cut: "ParseException: Expected word" is reported as
    // "Invalid WKT: Expected word".
    if (reason.rfind(kPrefix, 0) == 0) reason.erase(0, kPrefix.size());
    return "Invalid WKT: " + reason;
  }
  return share_geos(g);
}

std::string to_wkt(const Geometry& g) {
  const GEOSGeometry* raw = geos_of(g);
  // Without a GEOS handle there is an empty string, not an error; callers can tell it from real
  // output, which starts with a keyword.
  if (raw == nullptr) return {};
  std::string out;
  append_wkt(out, raw);
  return out;
}

SharedGeometry point_geometry(double x, double y) {
  GEOSGeometry* p = GEOSGeom_createPointFromXY_r(gh(), x, y);
  return p == nullptr ? nullptr : share_geos(p);
}

// Metres along the shortest path on the WGS84 ellipsoid, arguments in degrees. Inverse writes the
// distance into s12.
double geodesic_distance(double lat1, double lon1, double lat2, double lon2) {
  double s12 = 0.0;
  GeographicLib::Geodesic::WGS84().Inverse(lat1, lon1, lat2, lon2, s12);
  return s12;
}

// One centroid for every caller (the query functions, the spatial joins and selections, and
// the shapes a blueprint loads): that of the highest-dimensional parts, collections included.
Outcome<GeoPoint> geometry_centroid(const Geometry& g) {
  const GEOSGeometry* raw = geos_of(g);
  if (raw == nullptr) return std::string(kGeomNoLibrary);
  // No value means that no part carried any weight, as for POINT EMPTY; here it becomes an error
  // text.
  std::optional<GeoPoint> c = dimension_centroid(g);
  if (!c) return std::string(kGeomNoCentroid);
  return *c;
}

Outcome<GeoPoint> centroid_of_wkt(std::string_view text) {
  Outcome<SharedGeometry> parsed = parse_wkt(text);
  if (auto* e = std::get_if<std::string>(&parsed)) return std::move(*e);
  return geometry_centroid(*std::get<SharedGeometry>(parsed));
}

// Square metres on the ellipsoid. The members of a multipolygon are added up, so a region covered
// by two of them counts twice.
Outcome<double> geometry_area(const Geometry& g) {
  const GEOSGeometry* raw = geos_of(g);
  if (raw == nullptr) return std::string(kGeomNoLibrary);
  switch (geos_kind(raw)) {
    case GeometryKind::Polygon: return geodesic_polygon_area(raw);
    case GeometryKind::MultiPolygon: {
      double total = 0.0;
      for (const GEOSGeometry* m : geos_members(raw)) total += geodesic_polygon_area(m);
      return total;
    }
    default: return std::string("area() requires a polygon geometry");
  }
}

// Metres along lines and along polygon exteriors. Holes are left out, which is where this differs
// from geometry_length.
Outcome<double> geometry_perimeter(const Geometry& g) {
  const GEOSGeometry* raw = geos_of(g);
  if (raw == nullptr) return std::string(kGeomNoLibrary);
  double total = 0.0;
  switch (geos_kind(raw)) {
    case GeometryKind::LineString: return geodesic_run_length(geos_coords(raw));
    case GeometryKind::Polygon: {
      auto rings = geos_rings(raw);
      return rings.empty() ? 0.0 : geodesic_run_length(geos_coords(rings[0]));
    }
    case GeometryKind::MultiLineString:
      for (const GEOSGeometry* m : geos_members(raw)) total += geodesic_run_length(geos_coords(m));
      return total;
    case GeometryKind::MultiPolygon:
      for (const GEOSGeometry* m : geos_members(raw)) {
        auto rings = geos_rings(m);
        if (!rings.empty()) total += geodesic_run_length(geos_coords(rings[0]));
      }
      return total;
    default: return std::string("perimeter() requires a polygon or line geometry");
  }
}

// Unlike geometry_perimeter this counts hole rings too, and gives 0 instead of an error for
// points, collections and geometries without a GEOS handle.
double geometry_length(const Geometry& g) {
  const GEOSGeometry* raw = geos_of(g);
  if (raw == nullptr) return 0.0;
  double total = 0.0;
  switch (geos_kind(raw)) {
    case GeometryKind::LineString: return geodesic_run_length(geos_coords(raw));
    case GeometryKind::Polygon:
      for (const GEOSGeometry* r : geos_rings(raw)) total += geodesic_run_length(geos_coords(r));
      return total;
    case GeometryKind::MultiLineString:
      for (const GEOSGeometry* m : geos_members(raw)) total += geodesic_run_length(geos_coords(m));
      return total;
    case GeometryKind::MultiPolygon:
      for (const GEOSGeometry* m : geos_members(raw)) {
        for (const GEOSGeometry* r : geos_rings(m)) total += geodesic_run_length(geos_coords(r));
      }
      return total;
    default: return 0.0;
  }
}

bool geometry_contains_point(const Geometry& g, double x, double y) {
  const GEOSGeometry* raw = geos_of(g);
  return raw != nullptr && geos_contains_point(raw, x, y);
}

// Only polygons and multipolygons can be containers. A multipolygon item is accepted only in a
// multipolygon container, and multipoints, multilines and collections as items give false.
bool geometry_contains(const Geometry& container, const Geometry& item) {
  const GEOSGeometry* a = geos_of(container);
  const GEOSGeometry* b = geos_of(item);
  if (a == nullptr || b == nullptr) return false;
  const GeometryKind ka = geos_kind(a);
  const GeometryKind kb = geos_kind(b);
  if (ka != GeometryKind::Polygon && ka != GeometryKind::MultiPolygon) return false;
  switch (kb) {
    case GeometryKind::Point:
      return !geos_empty(b) && geos_point_strictly_in(a, b);
    case GeometryKind::LineString:
    case GeometryKind::Polygon:
      // For lines and polygons GEOS judges the container as a whole, and a failure (2) compares
      // unequal to 1 and so reads as false.
      return GEOSContains_r(gh(), a, b) == 1;
    case GeometryKind::MultiPolygon:
      return ka == GeometryKind::MultiPolygon && GEOSContains_r(gh(), a, b) == 1;
    default: return false;
  }
}

bool geometry_intersects(const Geometry& a, const Geometry& b) {
  const GEOSGeometry* ga = geos_of(a);
  const GEOSGeometry* gb = geos_of(b);
  if (ga == nullptr || gb == nullptr) return false;
  const GeometryKind ka = geos_kind(ga);
  const GeometryKind kb = geos_kind(gb);
  // Members one by one: GEOS refuses some collections as a whole.
  if (ka == GeometryKind::Collection) {
    for (const GEOSGeometry* m : geos_members(ga)) {
      if (GEOSIntersects_r(gh(), m, gb) == 1) return true;
    }
    // No member met the other geometry; an empty collection ends here as well.
    return false;
  }
  if (kb == GeometryKind::Collection) {
    for (const GEOSGeometry* m : geos_members(gb)) {
      if (GEOSIntersects_r(gh(), ga, m) == 1) return true;
    }
    return false;
  }
  return GEOSIntersects_r(gh(), ga, gb) == 1;
}

// Takes latitude first, but the GEOS calls below are given lon as x and lat as y.
Outcome<double> point_geometry_distance(double lat, double lon, const Geometry& g) {
  const GEOSGeometry* raw = geos_of(g);
  if (raw == nullptr) return std::string(kGeomNoLibrary);
  // Done before the kind check. A point inside an area is at distance 0; one on the boundary goes
  // on and gets 0 from the nearest-point search.
  if (geos_contains_point(raw, lon, lat)) return 0.0;
  switch (geos_kind(raw)) {
    case GeometryKind::Point:
    case GeometryKind::LineString:
    case GeometryKind::Polygon:
    case GeometryKind::MultiPolygon: break;
    default: return std::string("Unsupported geometry for distance");
  }
  // An empty geometry has no nearest point, so it is turned away before GEOS is asked for one.
  if (geos_empty(raw)) return std::string("Cannot determine closest point");
  GeosOwned p(GEOSGeom_createPointFromXY_r(gh(), lon, lat));
  GEOSCoordSequence* nearest = p.g == nullptr ? nullptr : GEOSNearestPoints_r(gh(), raw, p.g);
  if (nearest == nullptr) return std::string("Cannot determine closest point");
  double x = 0.0;
  double y = 0.0;
  // Index 0 is the point on the first argument, raw; index 1 would be the probe itself. The
  // nearest point is chosen in plain degrees, and only the distance to it is then measured on the
  // ellipsoid.
  GEOSCoordSeq_getXY_r(gh(), nearest, 0, &x, &y);
  // GEOSNearestPoints_r hands the sequence to the caller, who has to free it.
  GEOSCoordSeq_destroy_r(gh(), nearest);
  return geodesic_distance(lat, lon, y, x);
}

// Zero if the two meet, otherwise the distance between centroids, not between edges. Two
// one-degree squares on the equator with a one-degree gap are about 222 km apart by this measure,
// though the gap is about 111 km.
Outcome<double> geometry_pair_distance(const Geometry& a, const Geometry& b) {
  if (geometry_intersects(a, b)) return 0.0;
  Outcome<GeoPoint> ca = geometry_centroid(a);
  if (auto* e = std::get_if<std::string>(&ca)) return std::move(*e);
  Outcome<GeoPoint> cb = geometry_centroid(b);
  if (auto* e = std::get_if<std::string>(&cb)) return std::move(*e);
  const GeoPoint pa = std::get<GeoPoint>(ca);
  const GeoPoint pb = std::get<GeoPoint>(cb);
  return geodesic_distance(pa.lat, pa.lon, pb.lat, pb.lon);
}

Outcome<SharedGeometry> to_multipolygon(const Geometry& g) {
  const GEOSGeometry* raw = geos_of(g);
  if (raw == nullptr) return std::string(kGeomNoLibrary);
  switch (geos_kind(raw)) {
    case GeometryKind::MultiPolygon: {
      // Shared handles are immutable: the same object serves.
      const auto* geos = dynamic_cast<const GeosGeometry*>(&g);
      return share_geos(GEOSGeom_clone_r(gh(), geos->get()));
    }
    case GeometryKind::Polygon: {
      // Cloned because the collection takes over its members, while raw still belongs to g.
      GEOSGeometry* member = GEOSGeom_clone_r(gh(), raw);
      return share_geos(GEOSGeom_createCollection_r(gh(), GEOS_MULTIPOLYGON, &member, 1));
    }
    default: return std::string(kGeomNotPolygonal);
  }
}

Outcome<SharedGeometry> geometry_intersection(const Geometry& a, const Geometry& b) {
  return boolean_op(a, b, 0);
}
Outcome<SharedGeometry> geometry_union(const Geometry& a, const Geometry& b) {
  return boolean_op(a, b, 1);
}
// The order of the operands matters here: what remains is the part of a outside b.
Outcome<SharedGeometry> geometry_difference(const Geometry& a, const Geometry& b) {
  return boolean_op(a, b, 2);
}

// The largest coordinate magnitude of a geometry, or NaN when a coordinate is not finite.
double largest_coordinate(const GEOSGeometry* g) {
  // An empty geometry gives 0. Signs are ignored, so POINT(-200 5) gives 200.
  double largest = 0.0;
  auto take = [&largest](const GEOSGeometry* part) {
    for (const auto& [x, y] : geos_coords(part)) {
      if (!std::isfinite(x) || !std::isfinite(y)) {
        largest = std::nan("");
        return;
      }
      // Once NaN is set, later vertices must not replace it; std::max can lose a NaN, depending on
      // the argument order.
      if (!std::isnan(largest)) largest = std::max({largest, std::fabs(x), std::fabs(y)});
    }
  };
  switch (geos_kind(g)) {
    case GeometryKind::Point:
    case GeometryKind::LineString: take(g); break;
    case GeometryKind::Polygon:
      for (const GEOSGeometry* ring : geos_rings(g)) take(ring);
      break;
    default:
      for (const GEOSGeometry* member : geos_members(g)) {
        const double m = largest_coordinate(member);
        // NaN is tested for explicitly, for the same reason as above, so one bad member marks the
        // whole geometry.
        largest = std::isnan(m) || std::isnan(largest) ? std::nan("") : std::max(largest, m);
      }
      break;
  }
  return largest;
}

// Past this magnitude a buffer's arithmetic no longer holds (a coordinate squared, a distance
// added to a coordinate): such inputs are refused rather than handed to the geometry library.
constexpr double kBufferCoordinateLimit = 1e15;

// Buffers in degrees: the metres are divided by one scale for both axes, taken at the latitude of
// the centroid. The result is thus an approximation that gets coarser towards the poles and for
// geometries spanning many latitudes.
Outcome<SharedGeometry> buffer_geometry_metres(const Geometry& g, double metres) {
  // Has to come first: NaN fails both comparisons below and would otherwise pass as a valid
  // distance.
  if (!std::isfinite(metres)) {
    return fmt::format("buffer(): the distance must be a finite number of metres, not {}",
                       std::isnan(metres) ? "NaN" : (metres > 0 ? "infinity" : "-infinity"));
  }
  if (metres < 0) return std::string("buffer(): negative distances are not supported");
  if (metres > kBufferCoordinateLimit) {
    return fmt::format("buffer(): the distance {} m is past the largest a buffer takes (1e15 m)",
                       metres);
  }
  const GEOSGeometry* raw = geos_of(g);
  if (raw == nullptr) return std::string(kGeomNoLibrary);
  const double largest = largest_coordinate(raw);
  if (std::isnan(largest)) {
    return std::string("buffer(): the geometry holds a coordinate that is not a finite number");
  }
  // Exactly 1e15 still passes, as it does for the distance.
  if (largest > kBufferCoordinateLimit) {
    return fmt::format(
        "buffer(): the geometry holds the coordinate {}, past the largest a buffer takes (1e15)",
        largest);
  }
  switch (geos_kind(raw)) {
    case GeometryKind::Point:
    case GeometryKind::LineString:
    case GeometryKind::Polygon:
    case GeometryKind::MultiLineString:
    case GeometryKind::MultiPolygon: break;
    // MultiPoint and geometry collections end here.
    default: return std::string("buffer(): unsupported geometry type");
  }
  constexpr double kMetresPerDegree = 111320.0;
  double scale = kMetresPerDegree;
  Outcome<GeoPoint> c = geometry_centroid(g);
  // Without a centroid, as for an empty geometry, the scale for the equator stays in place.
  if (const auto* p = std::get_if<GeoPoint>(&c)) {
    // A degree of longitude shrinks with the cosine of the latitude. At 60 degrees it is 55660 m,
    // the mean with 111320 is 83490, and 1000 m becomes about 0.012 degrees. The floor keeps the
    // factor positive at the poles and for latitudes beyond 90, where the cosine is negative.
    const double along_parallel =
        kMetresPerDegree * std::max(std::cos(p->lat * M_PI / 180.0), 1e-12);
    scale = (along_parallel + kMetresPerDegree) * 0.5;
  }
  GeosThreadContext& ctx = geos_thread_context();
  ctx.last_error.clear();
  // Eight segments a quadrant: 32 to the full circle.
  GeosOwned out(GEOSBufferWithStyle_r(ctx.handle, raw, metres / scale, 8, GEOSBUF_CAP_ROUND,
                                      GEOSBUF_JOIN_ROUND, 5.0));
  if (out.g == nullptr) return "buffer(): " + ctx.last_error;
  if (geos_kind(raw) == GeometryKind::Point && !geos_empty(out.g) &&
      geos_kind(out.g) == GeometryKind::Polygon) {
    // A circle starts due west of its centre.
    std::vector<std::pair<double, double>> ring = geos_coords(GEOSGetExteriorRing_r(gh(), out.g));
    if (ring.size() >= 4) {
      // The closing vertex goes before the rotation, which would otherwise move the duplicate into
      // the middle of the ring; polygon_from_ring closes the ring again.
      ring.pop_back();
      const auto west = std::min_element(ring.begin(), ring.end(), [](const auto& a, const auto& b) {
        return a.first < b.first;
      });
      std::rotate(ring.begin(), west, ring.end());
      SharedGeometry circle = polygon_from_ring(std::move(ring));
      // If the ring was refused, control falls through to the circle as GEOS made it, which
      // differs only in its starting vertex.
      if (circle != nullptr) return polygons_as_multipolygon(geos_of(*circle));
    }
  }
  return polygons_as_multipolygon(out.g);
}

// Pools the vertices of all inputs, hulls them and returns a Polygon. Null entries and those
// without a GEOS handle are skipped; if no vertex is left, that is an error.
Outcome<SharedGeometry> geometry_convex_hull(const std::vector<SharedGeometry>& geometries) {
  std::vector<std::pair<double, double>> vertices;
  for (const SharedGeometry& g : geometries) {
    if (g == nullptr) continue;
    const GEOSGeometry* raw = geos_of(*g);
    if (raw != nullptr) collect_vertices(raw, vertices);
  }
  if (vertices.empty()) return std::string("convex_hull(): no points to hull");
  std::vector<std::pair<double, double>> ring;
  // Up to three vertices are settled by hand below, without a hull computation; repeated ones
  // count, so a closed triangle has four.
  if (vertices.size() >= 4) {
    std::vector<GEOSGeometry*> points;
    points.reserve(vertices.size());
    for (const auto& [x, y] : vertices) points.push_back(GEOSGeom_createPointFromXY_r(gh(), x, y));
    // The multipoint takes over the points, so the vector is not cleaned up afterwards.
    GeosOwned cloud(GEOSGeom_createCollection_r(gh(), GEOS_MULTIPOINT, points.data(),
                                                static_cast<unsigned>(points.size())));
    GeosOwned hull(GEOSConvexHull_r(gh(), cloud.g));
    if (hull.g == nullptr) return std::string("convex_hull(): no points to hull");
    switch (geos_kind(hull.g)) {
      case GeometryKind::Polygon: ring = geos_coords(GEOSGetExteriorRing_r(gh(), hull.g)); break;
      case GeometryKind::LineString: {
        auto line = geos_coords(hull.g);
        // All vertices lie on one line: its two ends are kept, and polygon_from_ring closes them
        // into a flat ring.
        ring = {line.front(), line.back()};
        break;
      }
      default: ring = geos_coords(hull.g); break;
    }
  } else {
    ring = vertices;
    // Sorting by x, then y puts the middle one of three collinear points at index 1, which the
    // erase below relies on.
    std::sort(ring.begin(), ring.end());
    if (ring.size() == 1) {
      ring.push_back(ring.front());
    } else if (ring.size() == 3) {
      const auto& [ax, ay] = ring[0];
      const auto& [bx, by] = ring[1];
      const auto& [cx, cy] = ring[2];
      // The cross product is 0 for collinear points: (0,0), (1,1), (2,2) gives 1*2 - 1*2 = 0, and
      // the middle point is dropped.
      if ((bx - ax) * (cy - ay) - (by - ay) * (cx - ax) == 0.0) ring.erase(ring.begin() + 1);
    }
  }
  if (ring.empty()) return std::string("convex_hull(): no points to hull");
  SharedGeometry polygon = polygon_from_ring(std::move(ring));
  if (polygon == nullptr) return std::string("convex_hull(): no points to hull");
  return polygon;
}

// False also when the check itself fails or there is no GEOS handle, so false does not prove a
// defect in the shape.
bool geometry_is_valid(const Geometry& g) {
  const GEOSGeometry* raw = geos_of(g);
  return raw != nullptr && GEOSisValid_r(gh(), raw) == 1;
}


// Behind AreaIndex: the areas, their prepared polygons and a tree over their bounding boxes. The
// tree holds pointers into the areas vector, and the prepared polygons refer to the shared
// geometries, so neither may outlive what it points to.
struct AreaIndex::Impl {
  struct Area {
    std::uint32_t id = 0;
    // Keeps the geometry alive for parts, as GEOS prepared geometries refer to their source and do
    // not copy it.
    SharedGeometry geometry;
    std::vector<const GEOSPreparedGeometry*> parts;
  };
  // The context of the building thread, kept for later queries and for the cleanup; it has to
  // outlive the index.
  GEOSContextHandle_t handle = nullptr;
  std::vector<Area> areas;
  GEOSSTRtree* tree = nullptr;

  // The body runs before the members are destroyed, so the tree and the prepared polygons go while
  // the geometries they refer to still exist.
  ~Impl() {
    if (tree != nullptr) GEOSSTRtree_destroy_r(handle, tree);
    for (Area& a : areas) {
      for (const GEOSPreparedGeometry* p : a.parts) GEOSPreparedGeom_destroy_r(handle, p);
    }
  }
};

// Keeps the non-empty polygons and multipolygons. Null, empty and other entries are passed over
// without an error, so size() can be smaller than the number of entries.
AreaIndex::AreaIndex(std::vector<Entry> entries) : impl_(std::make_unique<Impl>()) {
  impl_->handle = gh();
  impl_->areas.reserve(entries.size());
  for (Entry& e : entries) {
    if (e.geometry == nullptr) continue;
    const GEOSGeometry* raw = geos_of(*e.geometry);
    if (raw == nullptr || geos_empty(raw)) continue;
    Impl::Area area{e.id, e.geometry, {}};
    const GeometryKind kind = geos_kind(raw);
    if (kind == GeometryKind::Polygon) {
      // Preparing costs once here and makes the repeated point tests in containing() cheaper.
      area.parts.push_back(GEOSPrepare_r(impl_->handle, raw));
    } else if (kind == GeometryKind::MultiPolygon) {
      for (const GEOSGeometry* m : geos_members(raw)) {
        if (!geos_empty(m)) area.parts.push_back(GEOSPrepare_r(impl_->handle, m));
      }
    } else {
      continue;
    }
    impl_->areas.push_back(std::move(area));
  }
  // With nothing to index the tree stays null, which containing() takes as no match.
  if (impl_->areas.empty()) return;
  impl_->tree = GEOSSTRtree_create_r(impl_->handle, 10);
  // A second loop, run once the vector is complete: the tree stores the address of each Area, and
  // a later push_back could move them.
  for (Impl::Area& a : impl_->areas) {
    GEOSSTRtree_insert_r(impl_->handle, impl_->tree, geos_of(*a.geometry), &a);
  }
}

AreaIndex::~AreaIndex() = default;

std::size_t AreaIndex::size() const noexcept { return impl_->areas.size(); }

// Appends to out without clearing it, in whatever order the tree visits its candidates. A point on
// the boundary of an area is not inside it.
void AreaIndex::containing(double x, double y, std::vector<std::uint32_t>& out) const {
  if (impl_->tree == nullptr) return;
  GeosOwned probe(GEOSGeom_createPointFromXY_r(impl_->handle, x, y));
  if (probe.g == nullptr) return;
  // A C callback cannot capture, so the lambda gets its state through this struct, which lives on
  // the stack until the query returns.
  struct Visit {
    const GEOSGeometry* point;
    GEOSContextHandle_t handle;
    std::vector<std::uint32_t>* out;
  } visit{probe.g, impl_->handle, &out};
  GEOSSTRtree_query_r(
      impl_->handle, impl_->tree, probe.g,
      [](void* item, void* user) {
        const auto* area = static_cast<const Impl::Area*>(item);
        auto* v = static_cast<Visit*>(user);
        // The tree has matched bounding boxes only; the exact test happens here.
        for (const GEOSPreparedGeometry* part : area->parts) {
          if (GEOSPreparedContains_r(v->handle, part, v->point) == 1) {
            v->out->push_back(area->id);
            // Stops at the first matching part, so an area adds its id at most once per query.
            return;
          }
        }
      },
      &visit);
}


// ---- dimension-aware centroid ---------------------------------------------------------------

namespace {

// The running sum of one centroid: only the highest level seen (0 points, 1 lines, 2 areas)
// is kept; x and y are weight times position.
struct CentroidSum {
  // -1 means that nothing was added yet, so a part of any level replaces it.
  int level = -1;
  double w = 0.0;
  double x = 0.0;
  double y = 0.0;

  // A higher level discards the sum so far, the same level adds to it and a lower one is ignored.
  // After a point at (9,9), a line of length 4 centred on (2,0) leaves w = 4, x = 8, y = 0, and
  // the point no longer counts.
  void add(int lvl, double weight, double wx, double wy) {
    if (lvl > level) {
      *this = CentroidSum{lvl, weight, wx, wy};
    } else if (lvl == level) {
      w += weight;
      x += wx;
      y += wy;
    }
  }
  void add(const CentroidSum& o) {
    if (o.level >= 0) add(o.level, o.w, o.x, o.y);
  }
};

using Coords = std::vector<std::pair<double, double>>;

void add_point(CentroidSum& s, double x, double y) { s.add(0, 1.0, x, y); }

void add_segment(CentroidSum& s, std::pair<double, double> p, std::pair<double, double> q) {
  // A segment of no length has no weight as a line and would be lost, so it counts as a point.
  if (p == q) {
    add_point(s, p.first, p.second);
    return;
  }
  const double len = std::hypot(q.first - p.first, q.second - p.second);
  // The midpoint weighted by length: (0,0) to (4,0) adds weight 4 and x 8, which divides back to
  // 2.
  s.add(1, len, len * (p.first + q.first) / 2, len * (p.second + q.second) / 2);
}

void add_line_coords(CentroidSum& s, const Coords& c) {
  // Once an area is in the sum lines cannot change it, so the loop is spared.
  if (s.level == 2 || c.empty()) return;
  if (c.size() == 1) {
    add_point(s, c[0].first, c[0].second);
    return;
  }
  for (std::size_t i = 1; i < c.size(); ++i) add_segment(s, c[i - 1], c[i]);
}

// Adds a closed ring as an area. A ring without area is taken as a line, or as a point if its
// vertices coincide, so a collapsed polygon still has a centroid.
void add_ring(CentroidSum& s, const Coords& c) {
  if (c.empty()) return;
  if (c.size() > 2 && c.front() == c.back()) {
    // Shoelace sums taken relative to the first point, which keeps far-off rings exact.
    const double x0 = c[0].first;
    const double y0 = c[0].second;
    double a2 = 0.0;
    double cx = 0.0;
    double cy = 0.0;
    // Fans triangles out from the first vertex. For (1,1), (4,1), (1,4), (1,1) the sums are a2 = 9
    // and cx = cy = 27, so the area is 4.5 and the centroid 1 + 27/27 = 2 on both axes.
    for (std::size_t i = 1; i + 1 < c.size(); ++i) {
      const double xi = c[i].first - x0;
      const double yi = c[i].second - y0;
      const double xj = c[i + 1].first - x0;
      const double yj = c[i + 1].second - y0;
      const double cross = xi * yj - xj * yi;
      a2 += cross;
      cx += (xi + xj) * cross;
      cy += (yi + yj) * cross;
    }
    if (a2 != 0.0) {
      const double area = std::abs(a2) / 2;
      // Both cx and a2 change sign with the direction of the ring, so the quotient does not; only
      // the weight needs the absolute value.
      s.add(2, area, area * (x0 + cx / (3 * a2)), area * (y0 + cy / (3 * a2)));
      return;
    }
  }
  if (std::all_of(c.begin(), c.end(), [&](const auto& p) { return p == c[0]; })) {
    add_point(s, c[0].first, c[0].second);
    return;
  }
  add_line_coords(s, c);
}

void add_polygon(CentroidSum& s, const GEOSGeometry* polygon) {
  const std::vector<const GEOSGeometry*> rings = geos_rings(polygon);
  if (rings.empty()) return;
  const Coords exterior_coords = geos_coords(rings[0]);
  // Shell and holes get sums of their own, since subtracting straight from s would mix with what
  // other geometries added.
  CentroidSum exterior;
  add_ring(exterior, exterior_coords);
  CentroidSum interior;
  for (std::size_t i = 1; i < rings.size(); ++i) add_ring(interior, geos_coords(rings[i]));
  CentroidSum result = exterior;
  if (interior.level >= 0) {
    // A 4 by 4 shell at the origin gives 16, 32, 32, and a 2 by 2 hole in its lower left corner 4,
    // 4, 4. That leaves 12, 28, 28 and the centroid at about (2.33, 2.33). A hole of a lower
    // level, collapsed to a line, is ignored.
    if (interior.level == exterior.level) {
      result.w -= interior.w;
      result.x -= interior.x;
      result.y -= interior.y;
    } else if (interior.level > exterior.level) {
      result = interior;
    }
  }
  // Holes that use up the whole shell leave no weight to divide by, so the outline of the exterior
  // stands in as a line, unless s already holds an area.
  if (result.level >= 0 && result.w == 0.0) {
    if (s.level == 2) return;
    add_line_coords(s, exterior_coords);
    return;
  }
  s.add(result);
}

void add_geometry(CentroidSum& s, const GEOSGeometry* g) {
  if (g == nullptr || geos_empty(g)) return;
  // Uses the GEOS type id, as geos_kind reports a ring as a line string and a ring has to be
  // weighed by its area.
  switch (GEOSGeomTypeId_r(gh(), g)) {
    case GEOS_POINT: {
      const Coords c = geos_coords(g);
      if (!c.empty()) add_point(s, c[0].first, c[0].second);
      return;
    }
    case GEOS_LINESTRING: add_line_coords(s, geos_coords(g)); return;
    case GEOS_LINEARRING: add_ring(s, geos_coords(g)); return;
    case GEOS_POLYGON: add_polygon(s, g); return;
    default:
      // Members go into the same sum, so the highest level wins across nested collections: a
      // polygon beside any number of points decides alone.
      for (const GEOSGeometry* m : geos_members(g)) add_geometry(s, m);
      return;
  }
}

}  // namespace

std::optional<GeoPoint> dimension_centroid(const Geometry& g) {
  const GEOSGeometry* raw = geos_of(g);
  if (raw == nullptr) return std::nullopt;
  CentroidSum s;
  add_geometry(s, raw);
  // Guards the division: the geometry was empty or its parts had no weight.
  if (s.level < 0 || s.w == 0.0) return std::nullopt;
  // Dividing the weighted sums gives the position; y comes first because GeoPoint starts with the
  // latitude.
  return GeoPoint{s.y / s.w, s.x / s.w};
}

Outcome<SharedGeometry> parse_geojson_geometry(std::string_view text) {
  // Brackets within JSON strings do not count towards the depth, so a long property text cannot
  // trip the limit.
  if (shape_text_too_deep(text)) return "Invalid GeoJSON: " + too_deep_text("geometry");
  GeosThreadContext& ctx = geos_thread_context();
  GEOSGeoJSONReader* reader = GEOSGeoJSONReader_create_r(ctx.handle);
  if (reader == nullptr) return std::string("Invalid GeoJSON: ") + ctx.last_error;
  const std::string owned(text);
  GEOSGeometry* g = GEOSGeoJSONReader_readGeometry_r(ctx.handle, reader, owned.c_str());
  // Released before the result is looked at, on success and failure alike.
  GEOSGeoJSONReader_destroy_r(ctx.handle, reader);
  if (g == nullptr) return std::string("Invalid GeoJSON: ") + ctx.last_error;
  return share_geos(g);
}

}  // namespace tovlex::cypher::geom

#else

namespace tovlex::cypher::geom {

namespace {
constexpr std::string_view kGeomNoLibraryStub = "geometry support is not available in this build";
}

// From here on the stubs of a build without the libraries. They match the signatures above, so
// callers need no conditional code: Outcome functions return the message, the others an empty or
// neutral value.
GeometryKind kind_of(const Geometry&) { return GeometryKind::Unknown; }
Outcome<SharedGeometry> parse_wkt(std::string_view) { return std::string(kGeomNoLibraryStub); }
std::string to_wkt(const Geometry&) { return {}; }
SharedGeometry point_geometry(double, double) { return nullptr; }
// NaN rather than 0, which would read as two identical places; ordered comparisons with it are
// false.
double geodesic_distance(double, double, double, double) { return std::nan(""); }
Outcome<GeoPoint> geometry_centroid(const Geometry&) { return std::string(kGeomNoLibraryStub); }
Outcome<GeoPoint> centroid_of_wkt(std::string_view) { return std::string(kGeomNoLibraryStub); }
Outcome<double> geometry_area(const Geometry&) { return std::string(kGeomNoLibraryStub); }
Outcome<double> geometry_perimeter(const Geometry&) { return std::string(kGeomNoLibraryStub); }
double geometry_length(const Geometry&) { return 0.0; }
bool geometry_contains_point(const Geometry&, double, double) { return false; }
bool geometry_contains(const Geometry&, const Geometry&) { return false; }
bool geometry_intersects(const Geometry&, const Geometry&) { return false; }
Outcome<double> point_geometry_distance(double, double, const Geometry&) {
  return std::string(kGeomNoLibraryStub);
}
Outcome<double> geometry_pair_distance(const Geometry&, const Geometry&) {
  return std::string(kGeomNoLibraryStub);
}
Outcome<SharedGeometry> to_multipolygon(const Geometry&) { return std::string(kGeomNoLibraryStub); }
Outcome<SharedGeometry> geometry_union(const Geometry&, const Geometry&) {
  return std::string(kGeomNoLibraryStub);
}
Outcome<SharedGeometry> geometry_intersection(const Geometry&, const Geometry&) {
  return std::string(kGeomNoLibraryStub);
}
Outcome<SharedGeometry> geometry_difference(const Geometry&, const Geometry&) {
  return std::string(kGeomNoLibraryStub);
}
Outcome<SharedGeometry> buffer_geometry_metres(const Geometry&, double) {
  return std::string(kGeomNoLibraryStub);
}
Outcome<SharedGeometry> geometry_convex_hull(const std::vector<SharedGeometry>&) {
  return std::string(kGeomNoLibraryStub);
}
bool geometry_is_valid(const Geometry&) { return false; }
std::optional<GeoPoint> dimension_centroid(const Geometry&) { return std::nullopt; }
Outcome<SharedGeometry> parse_geojson_geometry(std::string_view) {
  return std::string(kGeomNoLibraryStub);
}

// Empty but complete, as make_unique and the destructor of impl_ need a complete type.
struct AreaIndex::Impl {};
AreaIndex::AreaIndex(std::vector<Entry>) : impl_(std::make_unique<Impl>()) {}
AreaIndex::~AreaIndex() = default;
std::size_t AreaIndex::size() const noexcept { return 0; }
// Leaves out untouched, which is also what the real index does when it holds no areas.
void AreaIndex::containing(double, double, std::vector<std::uint32_t>&) const {}

}  // namespace tovlex::cypher::geom

#endif
