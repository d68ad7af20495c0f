// The spatial family: point, distance, contains, intersects, centroid, area, perimeter,
// latitude, longitude and the geom_* functions over WKT text, point values and nodes whose type
// declares where it lies.
//
// Distances, lengths, perimeters and areas are geodesic on WGS84 (metres, square metres);
// containment, intersection and centroids are planar in longitude/latitude degrees.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/expression/geometry_ops.h"
#include "engine/languages/cypher/executor/expression/spatial_values.h"
#include "engine/languages/cypher/executor/scalar_functions/dispatch.h"
#include "engine/languages/cypher/executor/scalar_functions/function_support.h"
#include "engine/languages/cypher/executor/value_coercion.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {

namespace {

constexpr std::string_view kSpatialUnresolved =
    "spatial argument did not resolve to a geometry or point. Either pass "
    "column_types={'<col>': 'geometry'} (or 'location.lat'/'location.lon') during add_nodes(), "
    "or store the data under a conventional property name (wkt_geometry, geometry, geom, or wkt "
    "for WKT; latitude+longitude or lat+lon for points).";
constexpr std::string_view kSpatialNotGeometryArg =
    "expected a WKT string, Point, or spatial node/property";

// The string alternative of an Outcome is its error message. It is raised as the function's
// failure, so callers go on only with a real T.
template <class T>
T spatial_take(geom::Outcome<T> outcome) {
  if (auto* message = std::get_if<std::string>(&outcome)) function_failure(std::move(*message));
  return std::get<T>(std::move(outcome));
}

// Reads the spatial arguments of one call: through the query's node spatial data when the call
// runs inside a query, else from the argument values alone.
class SpatialArgReader {
 public:
  explicit SpatialArgReader(FunctionArgs& args) : args_(args) {}

  // An empty SpatialValue means that the argument gave no location, and each function decides
  // whether that is Null, false or a failure. Read by value, text that is not valid WKT also gives
  // the empty value, where geometry() would fail. prefer_geometry matters only inside a query.
  SpatialValue value(std::size_t i, bool prefer_geometry) {
    const CypherExecutor* exec = args_.executor();
    const Expression* expr = args_.expression(i);
    const ResultRow* row = args_.row();
    // Inside a query the expression is handed over unevaluated, so that spatial_value_of can use
    // the node data behind it. All three pointers are needed; if one is missing, the plain value
    // is used.
    if (exec != nullptr && expr != nullptr && row != nullptr) {
      return spatial_value_of(*exec, exec->node_spatial_cache(), *expr, *row, prefer_geometry);
    }
    const Value v = args_.eval(i);
    if (v.is_string()) {
      auto parsed = parse_wkt_cached(v.as_str());
      if (auto* g = std::get_if<ShapedGeometry>(&parsed)) return {std::move(*g)};
      return {};
    }
    if (v.is_point()) return {GeoPoint{v.as_point().lat, v.as_point().lon}};
    return {};
  }

  // The stricter reader, used by the geom_* functions. Callers treat both an empty optional and a
  // null pointer as no geometry.
  std::optional<SharedGeometry> geometry(std::size_t i) {
    const CypherExecutor* exec = args_.executor();
    const Expression* expr = args_.expression(i);
    const ResultRow* row = args_.row();
    if (exec != nullptr && expr != nullptr && row != nullptr) {
      return spatial_arg(*exec, exec->node_spatial_cache(), *expr, *row);
    }
    return geometry_of_value(args_.eval(i));
  }

  // Null and blank text give no geometry. Malformed WKT fails with the parser's message, and a
  // value of any other kind is refused, so a wrong argument is not mistaken for a missing one.
  static std::optional<SharedGeometry> geometry_of_value(const Value& v) {
    if (v.is_string()) {
      const std::string_view text = trim_ascii_white_space(v.as_str());
      if (text.empty()) return std::nullopt;
      return spatial_take(geom::parse_wkt(text));
    }
    // point_geometry takes longitude first, as x before y, while GeoPoint and Value::point put
    // latitude first. Swapping them would compile and move the point.
    if (v.is_point()) return geom::point_geometry(v.as_point().lon, v.as_point().lat);
    if (v.is_null()) return std::nullopt;
    function_failure(std::string(kSpatialNotGeometryArg));
  }

 private:
  // Held by reference, so a reader must not outlive the arguments of its call.
  FunctionArgs& args_;
};

// Null is refused like any other value that is not a number, so point() and the four-number
// distance() fail on a missing coordinate instead of giving Null.
double spatial_numeric(FunctionArgs& args, std::size_t i, std::string_view message) {
  const std::optional<double> n = numeric_argument(args.eval(i));
  if (!n) function_failure(std::string(message));
  return *n;
}

Value spatial_point(FunctionArgs& args) {
  require_argument_count(args, 2, 2, "point() requires 2 arguments: lat, lon");
  // Latitude is evaluated and checked first, so its message is the one given when both are wrong.
  const double lat = spatial_numeric(args, 0, "point(): lat must be numeric");
  const double lon = spatial_numeric(args, 1, "point(): lon must be numeric");
  return Value::point(lat, lon);
}

Value spatial_distance(FunctionArgs& args) {
  // The four-number form is tried first, so the count check below needs to accept only two, and
  // its message can name both forms.
  if (args.size() == 4) {
    double c[4];
    // The order is lat1, lon1, lat2, lon2, the order in which geodesic_distance takes them.
    for (std::size_t i = 0; i < 4; ++i) c[i] = spatial_numeric(args, i, "distance(): args must be numeric");
    return Value::float64(geom::geodesic_distance(c[0], c[1], c[2], c[3]));
  }
  require_argument_count(
      args, 2, 2,
      "distance() requires 2 (Point, Point) or 4 (lat1, lon1, lat2, lon2) arguments");
  SpatialArgReader reader(args);
  const SpatialValue a = reader.value(0, false);
  const SpatialValue b = reader.value(1, false);
  // Both arguments have been read by now, so a failure in the second surfaces even when the first
  // is empty.
  if (a.empty() || b.empty()) return Value::null();
  const auto* pa = std::get_if<GeoPoint>(&a.kind);
  const auto* pb = std::get_if<GeoPoint>(&b.kind);
  const auto* ga = std::get_if<ShapedGeometry>(&a.kind);
  const auto* gb = std::get_if<ShapedGeometry>(&b.kind);
  if (pa != nullptr && pb != nullptr) {
    return Value::float64(geom::geodesic_distance(pa->lat, pa->lon, pb->lat, pb->lon));
  }
  // With empties gone and the pair of points handled, a point on one side means a shape on the
  // other, so gb is set here and ga in the next branch. The last return is left with two shapes.
  if (pa != nullptr) {
    return Value::float64(spatial_take(geom::point_geometry_distance(pa->lat, pa->lon, *gb->geometry)));
  }
  if (pb != nullptr) {
    // Distance is symmetric, so the sides are swapped to fit the point-first helper.
    return Value::float64(spatial_take(geom::point_geometry_distance(pb->lat, pb->lon, *ga->geometry)));
  }
  return Value::float64(spatial_take(geom::geometry_pair_distance(*ga->geometry, *gb->geometry)));
}

Value spatial_contains(FunctionArgs& args) {
  require_argument_count(args, 2, 2, "contains() requires 2 arguments");
  SpatialArgReader reader(args);
  // Geometry is preferred for the container because a point is refused below; the item may be
  // either.
  const SpatialValue container = reader.value(0, true);
  // An unresolved side gives false, not Null as in distance(). An unresolved container also
  // returns before the second argument is read.
  if (container.empty()) return Value::boolean(false);
  const auto* area = std::get_if<ShapedGeometry>(&container.kind);
  if (area == nullptr) function_failure("contains(): first arg must be a geometry, not a point");
  const SpatialValue item = reader.value(1, false);
  if (item.empty()) return Value::boolean(false);
  if (const auto* p = std::get_if<GeoPoint>(&item.kind)) {
    // A point outside the bounding box cannot be inside the shape, so the costly test is skipped:
    // with a box from 0 to 10 in longitude, a point at 12 is out at once. Without bounds only this
    // shortcut is lost.
    if (area->bounds && area->bounds->excludes_point(p->lon, p->lat)) return Value::boolean(false);
    return Value::boolean(geom::geometry_contains_point(*area->geometry, p->lon, p->lat));
  }
  const auto& g = std::get<ShapedGeometry>(item.kind);
  // Shapes whose boxes do not meet share no point, so neither can contain the other.
  if (area->bounds && g.bounds && area->bounds->disjoint_from(*g.bounds)) return Value::boolean(false);
  return Value::boolean(geom::geometry_contains(*area->geometry, *g.geometry));
}

Value spatial_intersects(FunctionArgs& args) {
  require_argument_count(args, 2, 2, "intersects() requires 2 arguments");
  SpatialArgReader reader(args);
  const SpatialValue a = reader.value(0, true);
  // Unlike contains(), an unresolved argument is a failure here. The first is checked before the
  // second is read.
  if (a.empty()) function_failure(std::string(kSpatialUnresolved));
  const SpatialValue b = reader.value(1, true);
  if (b.empty()) function_failure(std::string(kSpatialUnresolved));
  const auto* pa = std::get_if<GeoPoint>(&a.kind);
  const auto* pb = std::get_if<GeoPoint>(&b.kind);
  if (pa != nullptr && pb != nullptr) {
    // Two points intersect only when both coordinates are exactly equal; there is no tolerance.
    return Value::boolean(pa->lat == pb->lat && pa->lon == pb->lon);
  }
  // Turns a point into a shape so that mixed pairs take the same path as two shapes. Its box has
  // no extent: latitude 60, longitude 10 gives {10, 60, 10, 60}, longitude first.
  auto shaped = [](const SpatialValue& v) -> ShapedGeometry {
    if (const auto* g = std::get_if<ShapedGeometry>(&v.kind)) return *g;
    const auto& p = std::get<GeoPoint>(v.kind);
    return ShapedGeometry{geom::point_geometry(p.lon, p.lat), BoundingRect{p.lon, p.lat, p.lon, p.lat}};
  };
  const ShapedGeometry ga = shaped(a);
  const ShapedGeometry gb = shaped(b);
  if (ga.geometry == nullptr || gb.geometry == nullptr) return Value::boolean(false);
  // The exact test runs only when the boxes meet or one of them is unknown.
  if (ga.bounds && gb.bounds && ga.bounds->disjoint_from(*gb.bounds)) return Value::boolean(false);
  return Value::boolean(geom::geometry_intersects(*ga.geometry, *gb.geometry));
}

Value spatial_centroid(FunctionArgs& args) {
  require_argument_count(args, 1, 1, "centroid() requires 1 argument");
  const SpatialValue v = SpatialArgReader(args).value(0, true);
  if (v.empty()) return Value::null();
  // A point is its own centroid and needs no geometry work.
  if (const auto* p = std::get_if<GeoPoint>(&v.kind)) return Value::point(p->lat, p->lon);
  const GeoPoint c = spatial_take(geom::geometry_centroid(*std::get<ShapedGeometry>(v.kind).geometry));
  return Value::point(c.lat, c.lon);
}

Value spatial_measure(FunctionArgs& args, bool area) {
  require_argument_count(args, 1, 1,
                         area ? "area() requires 1 argument" : "perimeter() requires 1 argument");
  const SpatialValue v = SpatialArgReader(args).value(0, true);
  if (v.empty()) return Value::null();
  // A point is refused for both measures, while an argument that resolves to nothing has already
  // given Null.
  if (std::holds_alternative<GeoPoint>(v.kind)) {
    function_failure(area ? "area(): arg must be a polygon geometry, not a point"
                          : "perimeter(): arg must be a geometry, not a point");
  }
  // g refers to the geometry held by v, so v must stay alive until the measure is taken.
  const Geometry& g = *std::get<ShapedGeometry>(v.kind).geometry;
  return Value::float64(spatial_take(area ? geom::geometry_area(g) : geom::geometry_perimeter(g)));
}

Value spatial_coordinate(FunctionArgs& args, bool latitude) {
  const std::string_view name = latitude ? "latitude" : "longitude";
  require_argument_count(args, 1, 1, fmt::format("{}() requires 1 argument", name));
  // The argument is evaluated directly, not through SpatialArgReader, so a node or WKT text is not
  // resolved to a location here. Null is refused too, since it is not a point.
  const Value v = args.eval(0);
  if (!v.is_point()) function_failure(fmt::format("{}() requires a Point argument", name));
  return Value::float64(latitude ? v.as_point().lat : v.as_point().lon);
}

Value spatial_buffer(FunctionArgs& args) {
  require_argument_count(args, 2, 2, "geom_buffer() requires 2 arguments: (geom, meters)");
  const std::optional<SharedGeometry> g = SpatialArgReader(args).geometry(0);
  // This comes before the distance is evaluated, so a missing geometry gives Null even if the
  // second argument is not a number.
  if (!g || *g == nullptr) return Value::null();
  const double metres =
      spatial_numeric(args, 1, "geom_buffer(): second argument must be numeric (meters)");
  const SharedGeometry out = spatial_take(geom::buffer_geometry_metres(**g, metres));
  // The result goes back as WKT text, which the other spatial functions accept as an argument.
  return Value::string(geom::to_wkt(*out));
}

Value spatial_single_geometry(FunctionArgs& args, bool length) {
  require_argument_count(args, 1, 1,
                         length ? "geom_length() requires 1 argument"
                                : "geom_is_valid() requires 1 argument");
  const std::optional<SharedGeometry> g = SpatialArgReader(args).geometry(0);
  if (!g || *g == nullptr) return Value::null();
  // Both helpers return plain values rather than an Outcome, so there is no message to unwrap.
  return length ? Value::float64(geom::geometry_length(**g))
                : Value::boolean(geom::geometry_is_valid(**g));
}

// op selects the operation: 0 is union, 1 intersection, and any other value difference. The order
// of the arguments matters for difference, which takes g2 away from g1.
Value spatial_boolean_op(FunctionArgs& args, std::string_view name, int op) {
  require_argument_count(args, 2, 2, fmt::format("{}() requires 2 arguments: (g1, g2)", name));
  SpatialArgReader reader(args);
  const std::optional<SharedGeometry> a = reader.geometry(0);
  // A missing first geometry gives Null without reading the second argument.
  if (!a || *a == nullptr) return Value::null();
  const std::optional<SharedGeometry> b = reader.geometry(1);
  if (!b || *b == nullptr) return Value::null();
  const SharedGeometry out =
      spatial_take(op == 0   ? geom::geometry_union(**a, **b)
                   : op == 1 ? geom::geometry_intersection(**a, **b)
                             : geom::geometry_difference(**a, **b));
  return Value::string(geom::to_wkt(*out));
}

Value spatial_convex_hull(FunctionArgs& args) {
  if (args.size() == 0) function_failure("geom_convex_hull() requires at least 1 argument");
  std::vector<SharedGeometry> geometries;
  // A single argument may carry many geometries, as a List or as text in brackets. This pass only
  // collects; when it finds nothing, the argument is read again below as an ordinary geometry.
  if (args.size() == 1) {
    const Value v = args.eval(0);
    std::optional<ValueList> members;
    if (v.is_list()) {
      members = v.as_list();
    } else if (v.is_string()) {
      const std::string_view text = trim_ascii_white_space(v.as_str());
      if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        members = executor::value_as_list(v);
      }
    }
    if (members) {
      for (const Value& m : *members) {
        // Only WKT texts count as members, so point values inside a list are skipped.
        if (!m.is_string()) continue;
        auto parsed = geom::parse_wkt(m.as_str());
        // A member that does not parse is passed over, where spatial_take would end the whole
        // call.
        if (auto* g = std::get_if<SharedGeometry>(&parsed)) geometries.push_back(std::move(*g));
      }
    }
  }
  // Reached with several arguments, with a single one that is no list, and with a list that gave
  // no usable member.
  if (geometries.empty()) {
    SpatialArgReader reader(args);
    for (std::size_t i = 0; i < args.size(); ++i) {
      std::optional<SharedGeometry> g = reader.geometry(i);
      // Missing geometries are left out of the hull; the answer is Null only when none remains.
      if (g && *g != nullptr) geometries.push_back(std::move(*g));
    }
    if (geometries.empty()) return Value::null();
  }
  const SharedGeometry hull = spatial_take(geom::geometry_convex_hull(geometries));
  return Value::string(geom::to_wkt(*hull));
}

}  // namespace

// Names are matched exactly, in lower case, with the length choosing the few to compare. An empty
// optional means that the name is not of this family, which differs from a function answering
// Null.
std::optional<Value> call_spatial_function(std::string_view name, FunctionArgs& args) {
  switch (name.size()) {
    case 4:
      if (name == "area") return spatial_measure(args, true);
      break;
    case 5:
      if (name == "point") return spatial_point(args);
      break;
    case 8:
      if (name == "distance") return spatial_distance(args);
      if (name == "contains") return spatial_contains(args);
      if (name == "centroid") return spatial_centroid(args);
      if (name == "latitude") return spatial_coordinate(args, true);
      break;
    case 9:
      if (name == "perimeter") return spatial_measure(args, false);
      if (name == "longitude") return spatial_coordinate(args, false);
      break;
    case 10:
      if (name == "intersects") return spatial_intersects(args);
      if (name == "geom_union") return spatial_boolean_op(args, name, 0);
      break;
    case 11:
      if (name == "geom_buffer") return spatial_buffer(args);
      if (name == "geom_length") return spatial_single_geometry(args, true);
      break;
    case 13:
      if (name == "geom_is_valid") return spatial_single_geometry(args, false);
      break;
    case 15:
      if (name == "geom_difference") return spatial_boolean_op(args, name, 2);
      break;
    case 16:
      if (name == "geom_convex_hull") return spatial_convex_hull(args);
      break;
    case 17:
      if (name == "geom_intersection") return spatial_boolean_op(args, name, 1);
      break;
    default: break;
  }
  return std::nullopt;
}

}  // namespace tovlex::cypher
