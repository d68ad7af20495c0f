/*
 * Derives a new selection level from the last one, either by matching each source node against the
 * nodes of a target type or by clustering the sources themselves. compare_selection picks the
 * method by name. The four matching methods return pairs of a source and its targets, which
 * finish_comparison_level filters, sorts, limits and pushes; clustering builds and pushes its
 * level itself and takes no conditions, sort or limit. Bad input is thrown as an invalid-argument
 * error, and since the push is the last step of either path, a refusal leaves the selection as it
 * was.
 */
#include "engine/selection/selection_compare.h"

#include <algorithm>
#include <cctype>
#include <span>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/algorithms/clustering.h"
#include "engine/algorithms/clustering_geographic.h"
#include "engine/algorithms/vector/metrics.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/languages/cypher/executor/expression/spatial_values.h"
#include "engine/util/error.h"

namespace tovlex {

namespace compare_impl {

using cypher::GeoPoint;
using Matches = std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>;

// Never returns, and callers depend on that: they dereference an optional or a pointer right after
// the check that calls this.
[[noreturn]] void refuse(std::string message) {
  throw EngineError::invalid_argument(std::move(message));
}

std::string requires_target_message(std::string_view method) {
  return fmt::format("method '{}' requires a target_type (first arg to compare())", method);
}

std::string requires_geometry_message(std::string_view method, std::string_view side,
                                      std::string_view type) {
  return fmt::format(
      "method '{}' requires {} type '{}' to have a geometry. Set via set_spatial() or pass "
      "geometry='field' in method dict",
      method, side, type);
}

// Every node of every group of the last level, groups in their fixed order.
std::vector<std::uint32_t> last_level_nodes(const CurrentSelection& selection,
                                            const char* no_level, const char* no_nodes) {
  // The two messages keep "there is no level" apart from "the level is empty", and each caller
  // words them for its own method.
  if (selection.levels.empty()) refuse(no_level);
  std::vector<std::uint32_t> nodes = selection.levels.back().all_nodes();
  if (nodes.empty()) refuse(no_nodes);
  return nodes;
}

// The type is that of the first node only. The matching methods take the spatial configuration or
// the embeddings for all sources from it, so a level of mixed types is read by the rules of its
// first node.
struct Sources {
  std::vector<std::uint32_t> nodes;
  std::string type;
};

Sources source_nodes(const DirGraph& graph, const CurrentSelection& selection) {
  Sources s;
  s.nodes = last_level_nodes(selection, "No source level for comparison traversal",
                             "No source nodes for comparison traversal");
  std::optional<InternedKey> type = graph.backend.node_type_of(s.nodes.front());
  if (!type) refuse("Cannot determine source node type");
  s.type = graph.interner.resolve(*type);
  return s;
}

std::vector<std::uint32_t> target_nodes(const DirGraph& graph, const std::string& type) {
  std::optional<NodeList> list = graph.nodes_of_type(type);
  // Only an absent list is refused, with the known type names quoted in the message. A list that
  // exists but is empty gives no targets and so no matches.
  if (!list) {
    std::string available = "[";
    const std::vector<std::string> names = graph.type_index_names();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) available += ", ";
      available += fmt::format("\"{}\"", names[i]);
    }
    available += "]";
    refuse(fmt::format("Target type '{}' not found in graph. Available: {}", type, available));
  }
  return list->to_vec();
}

// The new level: one group per source with the targets that survive the conditions, the sort
// and the limit; a source left with none gets no group.
void finish_comparison_level(const DirGraph& graph, CurrentSelection& selection, Matches matches,
                             std::string_view method, const ConditionMap* conditions,
                             const SortSpec* sort, std::optional<std::uint64_t> limit) {
  SelectionLevel level;
  level.operations.push_back(CustomOperation{fmt::format("compare(method='{}')", method)});
  level.written = true;
  for (auto& [source, targets] : matches) {
    // Conditions, sort and limit act on one source's targets at a time: a limit of 2 with three
    // sources can leave up to 6 entries in the level.
    std::vector<std::uint32_t> kept =
        filter_sort_limit(graph, std::move(targets), conditions, sort, limit);
    // Each source has to occur once in matches, as per_source ensures, since a second entry would
    // overwrite the first group.
    if (!kept.empty()) level.groups[source] = std::move(kept);
  }
  // The level is pushed even when it ended up with no groups, so the selection gains one level per
  // successful comparison.
  selection.levels.push_back(std::move(level));
}

// Null when the type has no configuration. The pointer refers into the graph's own map and is only
// held during the comparison.
const SpatialConfig* spatial_config(const DirGraph& graph, const std::string& type) {
  auto it = graph.spatial_configs.find(type);
  return it == graph.spatial_configs.end() ? nullptr : &it->second;
}

// ---- node readers ------------------------------------------------------------------------------

struct NodeShape {
  // The WKT text is kept beside the parsed shape because closest_outline_point reads the
  // coordinates from the text again.
  cypher::ShapedGeometry shape;
  std::string wkt;
};

// The WKT a property holds, parsed; none when it is missing, not text, or does not parse.
std::optional<NodeShape> node_geometry(const NodeView& view, const std::string& property) {
  // The reference stays in a local variable because the pointer below is obtained through it.
  ValueRef ref = view.property_by_name(property);
  const Value* v = ref.get();
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::variant<cypher::ShapedGeometry, std::string> parsed = cypher::parse_wkt_cached(v->as_str());
  auto* shape = std::get_if<cypher::ShapedGeometry>(&parsed);
  if (shape == nullptr || !shape->geometry) return std::nullopt;
  return NodeShape{*shape, std::string(v->as_str())};
}

// The reason for a failed centroid is dropped; callers treat the node as having no position.
std::optional<GeoPoint> centroid_of(const cypher::GeometryFacility& geo, const NodeShape& s) {
  std::variant<GeoPoint, std::string> c = geo.centroid(*s.shape.geometry);
  if (const auto* p = std::get_if<GeoPoint>(&c)) return *p;
  return std::nullopt;
}

// Integers, floats and numeric text are accepted, so 59, 59.0 and "59.0" read alike. Clustering
// reads its features through this as well.
std::optional<double> coordinate(const NodeView& view, const std::string& property) {
  ValueRef ref = view.property_by_name(property);
  const Value* v = ref.get();
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  if (v->is_float64()) return v->as_float64();
  if (v->is_string()) return parse_float_text(v->as_str());
  return std::nullopt;
}

// The geometry property a node is read from: the method's override, else the type's declared one.
std::optional<std::string> geometry_property(const SpatialConfig* config,
                                             const std::optional<std::string>& override_name) {
  // The override wins even when the type has no configuration at all, which lets a method work on
  // types without declared geometry.
  if (override_name) return override_name;
  if (config != nullptr && config->geometry) return config->geometry;
  return std::nullopt;
}

// A node's position: with a resolve mode the centroid of its geometry (override, else declared);
// without one its declared latitude and longitude, else the centroid of its declared geometry.
std::optional<GeoPoint> node_point(const cypher::GeometryFacility& geo, const NodeView& view,
                                   const SpatialConfig* config, std::optional<ResolveMode> resolve,
                                   const std::optional<std::string>& override_name) {
  // With a mode set, the declared latitude and longitude are not consulted. The particular mode
  // makes no difference here: whichever it is, the geometry is reduced to its centroid.
  if (resolve) {
    std::optional<std::string> property = geometry_property(config, override_name);
    if (!property) return std::nullopt;
    std::optional<NodeShape> shape = node_geometry(view, *property);
    return shape ? centroid_of(geo, *shape) : std::nullopt;
  }
  if (config == nullptr) return std::nullopt;
  if (config->location) {
    std::optional<double> lat = coordinate(view, config->location->first);
    std::optional<double> lon = lat ? coordinate(view, config->location->second) : std::nullopt;
    // Both coordinates are needed; if either is missing or unreadable the node falls through to
    // the centroid of its declared geometry.
    if (lat && lon) return GeoPoint{*lat, *lon};
  }
  if (!config->geometry) return std::nullopt;
  std::optional<NodeShape> shape = node_geometry(view, *config->geometry);
  return shape ? centroid_of(geo, *shape) : std::nullopt;
}

// ---- closest approach --------------------------------------------------------------------------

// The coordinate runs of a WKT text: every innermost parenthesised list as (x, y) pairs. The
// members of a MULTIPOINT are single points even when written without inner parentheses.
std::vector<std::vector<std::pair<double, double>>> wkt_coordinate_runs(std::string_view wkt) {
  // Trace for "POLYGON((0 0,4 0,4 3,0 0))": the second parenthesis replaces the first as the open
  // one, the first closing one yields a run of four points, and the last closing one finds nothing
  // open and is ignored.
  std::vector<std::vector<std::pair<double, double>>> runs;
  std::string upper;
  // Only the head of the text is upper-cased, enough to recognise the type word in any letter case
  // without copying a long coordinate list.
  for (char c : wkt.substr(0, std::min<std::size_t>(wkt.size(), 16)))
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  const bool multipoint = upper.find("MULTIPOINT") != std::string::npos;
  std::size_t open = std::string_view::npos;
  for (std::size_t i = 0; i < wkt.size(); ++i) {
    if (wkt[i] == '(') {
      open = i;
    } else if (wkt[i] == ')') {
      if (open == std::string_view::npos) continue;
      const std::string body(wkt.substr(open + 1, i - open - 1));
      // Marks the list as consumed, so that the closing parentheses of the enclosing levels do not
      // produce runs of their own.
      open = std::string_view::npos;
      std::vector<std::pair<double, double>> run;
      std::size_t start = 0;
      // The last item has no comma, so comma is set to the end and start then becomes size + 1,
      // which stops the loop. An empty item is examined once and dropped by the number check.
      while (start <= body.size()) {
        std::size_t comma = body.find(',', start);
        if (comma == std::string::npos) comma = body.size();
        const std::string item = body.substr(start, comma - start);
        char* end = nullptr;
        // The item is a string of its own so that strtod meets a terminator and cannot read on
        // past the comma.
        const double x = std::strtod(item.c_str(), &end);
        char* end2 = nullptr;
        const double y = std::strtod(end, &end2);
        // An item counts only when both conversions consumed something. Further numbers are
        // ignored, so "1 2 3" gives (1, 2).
        if (end != item.c_str() && end2 != end) run.emplace_back(x, y);
        start = comma + 1;
      }
      if (multipoint) {
        // Splitting keeps the points unconnected: "MULTIPOINT(1 1,5 5)" becomes two runs of one
        // point, where a single run would be taken for a line from one to the other.
        for (const auto& p : run) runs.push_back({p});
      } else if (!run.empty()) {
        runs.push_back(std::move(run));
      }
    }
  }
  return runs;
}

// The point of the geometry's outline nearest to (lon, lat), in the plane of the coordinates.
std::optional<std::pair<double, double>> closest_outline_point(std::string_view wkt, double x,
                                                               double y) {
  std::optional<std::pair<double, double>> best;
  double best_d2 = std::numeric_limits<double>::infinity();
  auto consider = [&](double px, double py) {
    const double d2 = (px - x) * (px - x) + (py - y) * (py - y);
    // The strict comparison keeps the first of equally near points and lets a NaN never win, so a
    // geometry without usable coordinates returns nothing.
    if (d2 < best_d2) {
      best_d2 = d2;
      best.emplace(px, py);
    }
  };
  for (const auto& run : wkt_coordinate_runs(wkt)) {
    // A lone point has no segment and would be missed by the loop below.
    if (run.size() == 1) consider(run[0].first, run[0].second);
    for (std::size_t i = 0; i + 1 < run.size(); ++i) {
      const auto [ax, ay] = run[i];
      const auto [bx, by] = run[i + 1];
      const double dx = bx - ax;
      const double dy = by - ay;
      const double len2 = dx * dx + dy * dy;
      // t is the position along the segment of the foot of the perpendicular; a zero-length
      // segment takes its start instead of dividing by zero. For (0,0)-(4,0) and the point (1,3),
      // t is 4/16 = 0.25 and the candidate is (1,0).
      double t = len2 > 0.0 ? ((x - ax) * dx + (y - ay) * dy) / len2 : 0.0;
      // Beyond the ends the nearest point is the end itself: the point (6,3) against the same
      // segment gives t = 1.5, which becomes 1 and yields (4,0).
      t = std::clamp(t, 0.0, 1.0);
      consider(ax + t * dx, ay + t * dy);
    }
  }
  return best;
}

// Metres from a geometry to a point: zero when the geometry holds it, else the geodesic distance
// to the nearest point of its outline.
std::optional<double> geometry_point_distance(const cypher::GeometryFacility& geo,
                                              const NodeShape& shape, const GeoPoint& p) {
  // Has to come before the outline search, which would give a point inside a polygon its distance
  // to the edge instead of zero.
  if (geo.contains_point(*shape.shape.geometry, p.lon, p.lat)) return 0.0;
  std::optional<std::pair<double, double>> near = closest_outline_point(shape.wkt, p.lon, p.lat);
  if (!near) return std::nullopt;
  // The outline point is held as (longitude, latitude) while the distance takes latitude first,
  // hence second before first.
  const double d = geo.geodesic_distance_m(p.lat, p.lon, near->second, near->first);
  // NaN is turned into nothing so that compare_distance can fall back on its other measurement.
  if (std::isnan(d)) return std::nullopt;
  return d;
}

// Metres between two geometries: zero when they meet, else between their centroids.
std::optional<double> geometry_distance(const cypher::GeometryFacility& geo, const NodeShape& a,
                                        const NodeShape& b) {
  // Overlapping shapes can have centroids far apart, so the intersection is tested before any
  // centroid is computed.
  if (geo.intersects(*a.shape.geometry, *b.shape.geometry)) return 0.0;
  std::optional<GeoPoint> ca = centroid_of(geo, a);
  std::optional<GeoPoint> cb = centroid_of(geo, b);
  if (!ca || !cb) return std::nullopt;
  const double d = geo.geodesic_distance_m(ca->lat, ca->lon, cb->lat, cb->lon);
  if (std::isnan(d)) return std::nullopt;
  return d;
}

// ---- spatial methods ---------------------------------------------------------------------------

// Each distinct source once, in source order.
template <class PerSource>
Matches per_source(const std::vector<std::uint32_t>& sources, PerSource&& fn) {
  Matches matches;
  absl::flat_hash_set<std::uint32_t> seen;
  for (std::uint32_t s : sources) {
    // The same source may be listed in several groups of the level; comparing it again would
    // repeat the work and give a second entry for the same key.
    if (!seen.insert(s).second) continue;
    std::vector<std::uint32_t> found = fn(s);
    if (!found.empty()) matches.emplace_back(s, std::move(found));
  }
  return matches;
}

// The sources, their type and the targets, in that order of refusal.
struct Sides {
  Sources sources;
  std::string target_type;
  std::vector<std::uint32_t> targets;
};

Sides resolve_sides(const DirGraph& graph, const CurrentSelection& selection,
                    const std::string& target_type) {
  Sides s;
  s.sources = source_nodes(graph, selection);
  s.target_type = target_type;
  s.targets = target_nodes(graph, target_type);
  return s;
}

Matches compare_contains(const DirGraph& graph, const CurrentSelection& selection,
                         const std::optional<std::string>& target_type,
                         const ComparisonMethod& m) {
  if (!target_type) refuse(requires_target_message("contains"));
  const Sides sides = resolve_sides(graph, selection, *target_type);
  const SpatialConfig* source_config = spatial_config(graph, sides.sources.type);
  const SpatialConfig* target_config = spatial_config(graph, sides.target_type);
  const std::optional<std::string> source_property = geometry_property(source_config, m.geometry);
  // The source must have a geometry property, whereas a target without one is not refused, since
  // it may still be placed by its declared latitude and longitude.
  if (!source_property)
    refuse(requires_geometry_message("contains", "source", sides.sources.type));
  const std::optional<std::string> target_property = geometry_property(target_config, m.geometry);
  const std::shared_ptr<const cypher::GeometryFacility> geo = cypher::geometry_facility();
  // In this mode a source must contain the target's entire shape; in the others it is enough to
  // contain the target's point.
  const bool whole = m.resolve == ResolveMode::Geometry;

  // Each target's point (or shape) once per call.
  std::vector<std::pair<std::uint32_t, GeoPoint>> points;
  // Only one of the two lists is filled, depending on whole. Targets that cannot be read are left
  // out and can match no source.
  std::vector<std::pair<std::uint32_t, NodeShape>> shapes;
  for (std::uint32_t t : sides.targets) {
    std::optional<NodeView> view = graph.backend.node_view(t);
    if (!view) continue;
    if (whole) {
      if (!target_property) continue;
      if (std::optional<NodeShape> shape = node_geometry(*view, *target_property))
        shapes.emplace_back(t, std::move(*shape));
    } else if (std::optional<GeoPoint> p =
                   node_point(*geo, *view, target_config, m.resolve, m.geometry)) {
      points.emplace_back(t, *p);
    }
  }
  return per_source(sides.sources.nodes, [&](std::uint32_t s) {
    std::vector<std::uint32_t> found;
    std::optional<NodeView> view = graph.backend.node_view(s);
    if (!view) return found;
    std::optional<NodeShape> shape = node_geometry(*view, *source_property);
    if (!shape) return found;
    const cypher::Geometry& g = *shape->shape.geometry;
    if (whole) {
      for (const auto& [t, ts] : shapes)
        if (geo->contains_geometry(g, *ts.shape.geometry)) found.push_back(t);
      return found;
    }
    const std::optional<cypher::BoundingRect>& rect = shape->shape.bounds;
    for (const auto& [t, p] : points) {
      // A cheap rectangle test spares the exact one for points that are clearly outside. Without
      // bounds each point goes to the exact test.
      if (rect && rect->excludes_point(p.lon, p.lat)) continue;
      if (geo->contains_point(g, p.lon, p.lat)) found.push_back(t);
    }
    return found;
  });
}

Matches compare_intersects(const DirGraph& graph, const CurrentSelection& selection,
                           const std::optional<std::string>& target_type,
                           const ComparisonMethod& m) {
  if (!target_type) refuse(requires_target_message("intersects"));
  const Sides sides = resolve_sides(graph, selection, *target_type);
  std::optional<std::string> source_property = m.geometry;
  std::optional<std::string> target_property = m.geometry;
  // An override names the property on both sides and needs no configuration. Without it each type
  // uses its own declared geometry, and both must have one.
  if (!m.geometry) {
    source_property = geometry_property(spatial_config(graph, sides.sources.type), std::nullopt);
    if (!source_property)
      refuse(requires_geometry_message("intersects", "source", sides.sources.type));
    target_property = geometry_property(spatial_config(graph, sides.target_type), std::nullopt);
    if (!target_property)
      refuse(requires_geometry_message("intersects", "target", sides.target_type));
  }
  const std::shared_ptr<const cypher::GeometryFacility> geo = cypher::geometry_facility();
  // Target shapes are read once, before the sources are walked, so the reading is not repeated for
  // each source.
  std::vector<std::pair<std::uint32_t, NodeShape>> shapes;
  for (std::uint32_t t : sides.targets) {
    std::optional<NodeView> view = graph.backend.node_view(t);
    if (!view) continue;
    if (std::optional<NodeShape> shape = node_geometry(*view, *target_property))
      shapes.emplace_back(t, std::move(*shape));
  }
  return per_source(sides.sources.nodes, [&](std::uint32_t s) {
    std::vector<std::uint32_t> found;
    std::optional<NodeView> view = graph.backend.node_view(s);
    if (!view) return found;
    std::optional<NodeShape> shape = node_geometry(*view, *source_property);
    if (!shape) return found;
    for (const auto& [t, ts] : shapes) {
      const auto& a = shape->shape.bounds;
      const auto& b = ts.shape.bounds;
      // The shortcut needs both rectangles; if one is missing, the exact intersection decides.
      if (a && b && a->disjoint_from(*b)) continue;
      if (geo->intersects(*shape->shape.geometry, *ts.shape.geometry)) found.push_back(t);
    }
    return found;
  });
}

Matches compare_distance(const DirGraph& graph, const CurrentSelection& selection,
                         const std::optional<std::string>& target_type,
                         const ComparisonMethod& m) {
  if (!target_type) refuse(requires_target_message("distance"));
  // The limit is checked before any node is read, so its absence is reported ahead of an empty
  // selection or an unknown target type.
  if (!m.max_m) refuse("method 'distance' requires 'max_m' (dict) or max_distance_m parameter");
  const double max_m = *m.max_m;
  const Sides sides = resolve_sides(graph, selection, *target_type);
  const SpatialConfig* source_config = spatial_config(graph, sides.sources.type);
  const SpatialConfig* target_config = spatial_config(graph, sides.target_type);
  const std::shared_ptr<const cypher::GeometryFacility> geo = cypher::geometry_facility();

  // In each mode but the closest one both sides are reduced to one point, and the distance is
  // measured between these points.
  if (m.resolve != ResolveMode::Closest) {
    std::vector<std::pair<std::uint32_t, GeoPoint>> points;
    for (std::uint32_t t : sides.targets) {
      std::optional<NodeView> view = graph.backend.node_view(t);
      if (!view) continue;
      if (std::optional<GeoPoint> p = node_point(*geo, *view, target_config, m.resolve, m.geometry))
        points.emplace_back(t, *p);
    }
    return per_source(sides.sources.nodes, [&](std::uint32_t s) {
      std::vector<std::uint32_t> found;
      std::optional<NodeView> view = graph.backend.node_view(s);
      if (!view) return found;
      std::optional<GeoPoint> sp = node_point(*geo, *view, source_config, m.resolve, m.geometry);
      if (!sp) return found;
      for (const auto& [t, p] : points) {
        const double d = geo->geodesic_distance_m(sp->lat, sp->lon, p.lat, p.lon);
        // The limit is inclusive: with max_m of 500, a target exactly 500 metres away matches.
        if (max_m >= d) found.push_back(t);  // a NaN distance never matches
      }
      return found;
    });
  }

  // Closest approach: the shapes themselves.
  const std::optional<std::string> source_property = geometry_property(source_config, m.geometry);
  const std::optional<std::string> target_property = geometry_property(target_config, m.geometry);
  // The centroid is stored with the shape because it is needed again for every source; it may be
  // absent while the shape itself is still usable.
  struct TargetShape {
    std::uint32_t node;
    NodeShape shape;
    std::optional<GeoPoint> centroid;
  };
  std::vector<TargetShape> shapes;
  // Without a geometry property on the target side the list stays empty and nothing matches; the
  // call is not refused. The source side behaves the same way below.
  if (target_property) {
    for (std::uint32_t t : sides.targets) {
      std::optional<NodeView> view = graph.backend.node_view(t);
      if (!view) continue;
      if (std::optional<NodeShape> shape = node_geometry(*view, *target_property)) {
        std::optional<GeoPoint> c = centroid_of(*geo, *shape);
        shapes.push_back({t, std::move(*shape), c});
      }
    }
  }
  return per_source(sides.sources.nodes, [&](std::uint32_t s) {
    std::vector<std::uint32_t> found;
    if (!source_property) return found;
    std::optional<NodeView> view = graph.backend.node_view(s);
    if (!view) return found;
    std::optional<NodeShape> sg = node_geometry(*view, *source_property);
    if (!sg) return found;
    const std::optional<GeoPoint> sc = centroid_of(*geo, *sg);
    for (const TargetShape& t : shapes) {
      // Two measurements are made: from the source's centroid to the target's shape, and from the
      // target's centroid to the source's shape. With 120 and 80 metres the smaller one counts, so
      // the pair matches at a max_m of 100.
      std::optional<double> d1 = sc ? geometry_point_distance(*geo, t.shape, *sc) : std::nullopt;
      std::optional<double> d2 =
          t.centroid ? geometry_point_distance(*geo, *sg, *t.centroid) : std::nullopt;
      std::optional<double> d;
      if (d1 && d2) {
        d = std::min(*d1, *d2);
      } else if (d1) {
        d = d1;
      } else if (d2) {
        d = d2;
      } else {
        // Reached when neither direction could be measured. Shapes that intersect still count as 0
        // metres apart, and otherwise both centroids are needed.
        d = geometry_distance(*geo, *sg, t.shape);
      }
      if (d && max_m >= *d) found.push_back(t.node);
    }
    return found;
  });
}

// ---- embedding similarity ----------------------------------------------------------------------

Matches compare_text_score(const DirGraph& graph, const CurrentSelection& selection,
                           const std::optional<std::string>& target_type,
                           const ComparisonMethod& m) {
  if (!target_type) refuse(requires_target_message("text_score"));
  if (!m.property) refuse("method 'text_score' requires 'property'");
  const std::optional<MetricKind> metric =
      m.metric ? metric_kind_from_name(*m.metric) : std::nullopt;
  // Cosine is used when no metric is named and also when the name is not recognised.
  const MetricKind kind = metric.value_or(MetricKind::Cosine);
  const Sides sides = resolve_sides(graph, selection, *target_type);
  const auto missing = [&](const std::string& type) {
    refuse(fmt::format("No embeddings found for type '{}', property '{}'. Use set_embedder() first.",
                       type, *m.property));
  };
  // Both stores are looked up before any scoring, so missing embeddings are refused and not
  // mistaken for an absence of matches.
  const EmbeddingStore* source_store = node_store(graph, sides.sources.type, *m.property);
  if (source_store == nullptr) missing(sides.sources.type);
  const EmbeddingStore* target_store = node_store(graph, sides.target_type, *m.property);
  if (target_store == nullptr) missing(sides.target_type);
  // A store without vectors is not an error: the comparison goes on with no matches and still adds
  // a level without groups.
  if (source_store->slot_count() == 0) return {};
  // A higher score means closer for each metric, which is why distances are negated. To keep
  // Euclidean distances up to 2 the threshold has to be -2.
  const float threshold = static_cast<float>(m.threshold.value_or(0.0));

  return per_source(sides.sources.nodes, [&](std::uint32_t s) {
    std::vector<std::uint32_t> found;
    std::optional<std::span<const float>> u = source_store->get(s);
    if (!u) return found;
    // The source's norm is computed once per source and only where cosine needs it; the norms of
    // the targets come with their vectors from the store.
    const float u_norm = kind == MetricKind::Cosine ? vector_norm(*u) : 0.0F;
    for (std::uint32_t t : sides.targets) {
      if (t == s) continue;  // a node never matches itself
      std::optional<std::pair<std::span<const float>, float>> v = target_store->get_with_norm(t);
      if (!v) continue;
      float score = 0.0F;
      switch (kind) {
        case MetricKind::DotProduct: score = dot_product_f32(*u, v->first); break;
        case MetricKind::Euclidean: score = negated_euclidean(*u, v->first); break;
        case MetricKind::Poincare: score = negated_poincare(*u, v->first); break;
        case MetricKind::Cosine: {
          const float denom = u_norm * v->second;
          // For (3,4) and (4,3) this is 24 / (5 * 5) = 0.96. A zero vector has no direction, so it
          // scores 0 instead of dividing by zero.
          score = denom > 0.0F ? dot_product_f32(*u, v->first) / denom : 0.0F;
          break;
        }
      }
      if (score >= threshold) found.push_back(t);  // a NaN score never matches
    }
    return found;
  });
}

// ---- clustering --------------------------------------------------------------------------------

// A feature value: numbers as they are, numeric text parsed; none for anything else or nothing.
std::optional<double> feature_value(const NodeView& view, const std::string& name) {
  return coordinate(view, name);
}

// Groups the nodes of the last level by their feature values, in the steps of selecting nodes,
// building rows, labelling the rows and turning labels into groups. Here target_type is an
// optional filter on the source nodes, not a second set to compare with.
void compare_cluster(const DirGraph& graph, CurrentSelection& selection,
                     const std::optional<std::string>& target_type, const ComparisonMethod& m) {
  if (!m.algorithm) refuse("method 'cluster' requires 'algorithm' (e.g. 'kmeans')");
  if (!m.features) refuse("method 'cluster' requires 'features'");
  const std::vector<std::string>& features = *m.features;
  std::vector<std::uint32_t> listed = last_level_nodes(
      selection, "No source level for cluster traversal", "No source nodes for cluster traversal");
  // A node listed in several groups must give one row only, or it would weigh more than others and
  // could show up twice in a cluster.
  dedup_keep_first(listed);

  std::vector<std::uint32_t> nodes;
  const std::optional<InternedKey> wanted =
      target_type ? std::optional<InternedKey>(InternedKey::from_name(*target_type)) : std::nullopt;
  for (std::uint32_t n : listed) {
    std::optional<InternedKey> type = graph.backend.node_type_of(n);
    // Gone nodes have no type and are dropped even when no filter was asked for.
    if (!type || (wanted && *type != *wanted)) continue;
    nodes.push_back(n);
  }
  if (nodes.empty()) {
    if (wanted) refuse("No nodes remain after type filter for clustering");
    refuse("No source nodes for cluster traversal");
  }

  // Geographic when the features name both declared coordinates of the first node's type.
  std::optional<std::pair<std::size_t, std::size_t>> geo_columns;
  // Dereferencing the type relies on the loop above, which admitted only nodes that have one. The
  // first node's type speaks for all of them.
  if (const SpatialConfig* config =
          spatial_config(graph, graph.interner.resolve(*graph.backend.node_type_of(nodes.front())));
      config != nullptr && config->location && features.size() >= 2) {
    auto lat = std::find(features.begin(), features.end(), config->location->first);
    auto lon = std::find(features.begin(), features.end(), config->location->second);
    // The positions refer to the feature list: with features depth, lat, lon and the last two
    // declared as the location, the pair is (1, 2).
    if (lat != features.end() && lon != features.end())
      geo_columns.emplace(static_cast<std::size_t>(lat - features.begin()),
                          static_cast<std::size_t>(lon - features.begin()));
  }

  // One row per node; in geographic mode a node without both coordinates is left out rather
  // than placed at 0.
  // A NaN or an infinity places a node nowhere, in either mode: it is left out, and said so.
  std::vector<clustering::FeatureRow> rows;
  // Runs parallel to rows: kept[i] is the node of rows[i]. The algorithms return row positions, so
  // the two must only ever be extended together.
  std::vector<std::uint32_t> kept;
  std::uint64_t non_finite = 0;
  rows.reserve(nodes.size());
  for (std::uint32_t n : nodes) {
    std::optional<NodeView> view = graph.backend.node_view(n);
    if (!view) continue;
    // A feature that is missing or not numeric keeps the 0.0 set here, apart from the coordinates
    // in geographic mode.
    clustering::FeatureRow row(features.size(), 0.0);
    bool placed = true;
    bool finite = true;
    for (std::size_t i = 0; i < features.size(); ++i) {
      std::optional<double> v = feature_value(*view, features[i]);
      if (v && !std::isfinite(*v)) {
        finite = false;
      } else if (v) {
        row[i] = *v;
      } else if (geo_columns && (i == geo_columns->first || i == geo_columns->second)) {
        placed = false;
      }
    }
    // Counted per node after all features were read, so a node with several bad values raises the
    // count by one.
    if (!finite) ++non_finite;
    if ((geo_columns && !placed) || !finite) continue;
    rows.push_back(std::move(row));
    kept.push_back(n);
  }
  if (non_finite > 0)
    std::fputs(fmt::format("Warning: compare(method='cluster') left out {} node{} with a NaN or "
                           "infinite feature value\n",
                           non_finite, non_finite == 1 ? "" : "s")
                   .c_str(),
               stderr);

  const graph_algorithms::SearchLimits no_limits{};
  std::vector<std::pair<std::uint32_t, std::int64_t>> labels;
  const std::string& algorithm = *m.algorithm;
  if (algorithm == "kmeans") {
    if (!m.k) refuse("method='cluster' with algorithm='kmeans' requires k parameter");
    // The rows go in as they were read, without the normalisation that dbscan's non-geographic
    // branch applies.
    for (const auto& [pos, label] : clustering::kmeans(rows, *m.k, 100, no_limits))
      labels.emplace_back(pos, static_cast<std::int64_t>(label));
  } else if (algorithm == "dbscan") {
    if (!m.eps) refuse("method='cluster' with algorithm='dbscan' requires eps parameter");
    const std::uint64_t min_samples = m.min_samples.value_or(5);
    if (geo_columns) {
      std::vector<clustering_geographic::GeoPoint> points;
      points.reserve(rows.size());
      // Only the two coordinate columns are used, latitude first whatever their order in the
      // feature list; other features have no influence in this mode.
      for (const auto& r : rows) points.emplace_back(r[geo_columns->first], r[geo_columns->second]);
      labels = clustering_geographic::dbscan(points, min_samples, no_limits, *m.eps);
    } else {
      std::vector<clustering::FeatureRow> scaled = rows;
      // Works in place on a copy. Since the features are normalised first, eps applies to the
      // scaled values and not to the units of the properties.
      clustering::min_max_normalize(scaled);
      labels = clustering::dbscan(scaled, min_samples, no_limits, *m.eps);
    }
  } else {
    refuse(fmt::format("Unknown clustering algorithm: '{}'. Valid: 'kmeans', 'dbscan'", algorithm));
  }

  // Members per label in order of first appearance; noise (a negative label) is no cluster.
  std::vector<std::uint32_t> loose;
  std::vector<std::vector<std::uint32_t>> clusters;
  std::map<std::int64_t, std::size_t> cluster_of;
  for (const auto& [pos, label] : labels) {
    // Guards the indexing of kept below, which would otherwise read out of bounds on a bad
    // position.
    TOVLEX_CHECK(pos < kept.size(), "clustering returned a row position out of range");
    if (label < 0) {
      loose.push_back(kept[pos]);
      continue;
    }
    // The size before the append is the index the new cluster will have. Labels 4, 4, 0 map 4 to
    // index 0 and 0 to index 1, which keeps the order of first appearance while the map itself is
    // sorted by label.
    auto [it, fresh] = cluster_of.try_emplace(label, clusters.size());
    if (fresh) clusters.emplace_back();
    clusters[it->second].push_back(kept[pos]);
  }
  SelectionLevel level;
  level.operations.push_back(
      CustomOperation{fmt::format("compare(method='cluster', algorithm='{}')", algorithm)});
  level.written = true;
  for (std::vector<std::uint32_t>& members : clusters) {
    // A cluster of one has no other member to place under its head, so the node joins the noise in
    // the parentless group.
    if (members.size() == 1) {
      loose.push_back(members.front());
      continue;
    }
    // The first member becomes the parent of the rest: the cluster [5,8,9] is stored as group 5
    // with [8,9], so node 5 is present only as the key. It has to be read before the erase shifts
    // the others down.
    const std::uint32_t head = members.front();
    members.erase(members.begin());
    level.groups[head] = std::move(members);
  }
  // Lists noise first, then the single-member clusters. When there are neither, no parentless
  // group is created.
  if (!loose.empty()) level.groups[std::nullopt] = std::move(loose);
  selection.levels.push_back(std::move(level));
}

}  // namespace compare_impl

// The match is exact and case-sensitive. Any other text gives nothing, and it is up to the caller
// to turn that into an error.
std::optional<ResolveMode> parse_resolve_mode(std::string_view text) noexcept {
  if (text == "centroid") return ResolveMode::Centroid;
  if (text == "closest") return ResolveMode::Closest;
  if (text == "geometry") return ResolveMode::Geometry;
  return std::nullopt;
}

void compare_selection(const DirGraph& graph, CurrentSelection& selection,
                       const std::optional<std::string>& target_type,
                       const ComparisonMethod& method, const ConditionMap* conditions,
                       const SortSpec* sort, std::optional<std::uint64_t> limit) {
  // Taken before the dispatch so that disk records stay valid through the method as well as
  // through the filtering and sorting that follow it.
  PinGuard pin = graph.backend.pin_reads();
  using namespace compare_impl;
  const std::string& type = method.type;
  Matches matches;
  if (type == "contains") {
    matches = compare_contains(graph, selection, target_type, method);
  } else if (type == "intersects") {
    matches = compare_intersects(graph, selection, target_type, method);
  } else if (type == "distance") {
    matches = compare_distance(graph, selection, target_type, method);
  } else if (type == "text_score") {
    matches = compare_text_score(graph, selection, target_type, method);
  } else if (type == "cluster") {
    compare_cluster(graph, selection, target_type, method);
    // The clustering has already pushed its level; going on would add a second, empty one.
    return;
  } else {
    refuse(fmt::format(
        "Unknown traversal method: '{}'. Valid: 'contains', 'intersects', 'distance', "
        "'text_score', 'cluster'",
        type));
  }
  finish_comparison_level(graph, selection, std::move(matches), type, conditions, sort, limit);
}

}  // namespace tovlex
