/*
 * Tests the shortcuts for containment and distance conditions in WHERE: which predicate shapes
 * they accept, which rows they keep, and how spatial values are read from nodes and arguments.
 * Geometry is answered by a small fake facility with boxes, points and simple distances, so
 * expected results can be worked out by hand. The fixture installs that facility, fills a graph
 * with regions and places, and runs conditions over every pair of them through execute_where. One
 * test swaps in a facility without geometry support, where the shortcut must step aside.
 */
#include "engine/languages/cypher/executor/match_clause/where_fast_paths.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph_fixture.h"
#include "engine/formats/records/type_config_records.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/match_clause/where_clause.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace where_fast_paths_test {

using tovlex::testing::add_node;

// A stand-in geometry facility: "BOX(x0 y0 x1 y1)" is a closed box whose interior contains
// points strictly inside; "PT(x y)" a point. Distances are 100 km per degree of latitude or
// longitude difference (Manhattan), enough to place nodes at exact distances.
struct FakeGeometry final : Geometry {
  // False for points, which keeps them from containing anything; their rectangle has zero size.
  bool is_box = true;
  BoundingRect r;
};

class FakeFacility final : public GeometryFacility {
 public:
  // Successful parses; a text that fails is not cached and is tried again by the next query.
  mutable std::atomic<int> parses{0};

  // A geometry in the variant means success and a string is the error text. BOX is tried before
  // PT, and each needs its full number of values, four or two, to be accepted.
  std::variant<SharedGeometry, std::string> parse_wkt(std::string_view text) const override {
    auto g = std::make_shared<FakeGeometry>();
    // sscanf needs a terminated string, which a string_view does not promise, hence the copy.
    const std::string s(text);
    if (std::sscanf(s.c_str(), "BOX(%lf %lf %lf %lf)", &g->r.min_x, &g->r.min_y, &g->r.max_x, &g->r.max_y) == 4) {
      ++parses;
      return SharedGeometry(g);
    }
    if (std::sscanf(s.c_str(), "PT(%lf %lf)", &g->r.min_x, &g->r.min_y) == 2) {
      ++parses;
      g->is_box = false;
      // Both corners are set to the same place, so bounds and centroid need no special case for
      // points: PT(10 20) spans x 10 to 10 and y 20 to 20.
      g->r.max_x = g->r.min_x;
      g->r.max_y = g->r.min_y;
      return SharedGeometry(g);
    }
    return std::string("unparsable");
  }
  std::optional<BoundingRect> bounds(const Geometry& g) const override { return as(g).r; }
  std::variant<GeoPoint, std::string> centroid(const Geometry& g) const override {
    const BoundingRect& r = as(g).r;
    // Latitude is y and longitude is x. BOX(2 2 4 4) gives (2 + 4) / 2 = 3 for both.
    return GeoPoint{(r.min_y + r.max_y) / 2, (r.min_x + r.max_x) / 2};
  }
  SharedGeometry point(double x, double y) const override {
    auto g = std::make_shared<FakeGeometry>();
    g->is_box = false;
    g->r = {x, y, x, y};
    return g;
  }
  bool contains_point(const Geometry& c, double x, double y) const override {
    const FakeGeometry& g = as(c);
    // The comparisons are strict, so the border is outside. Place p-edge has x = 5 and y = 0;
    // BOX(0 0 10 10) starts at y = 0 and does not contain it.
    return g.is_box && x > g.r.min_x && x < g.r.max_x && y > g.r.min_y && y < g.r.max_y;
  }
  bool contains_geometry(const Geometry& c, const Geometry& t) const override {
    const FakeGeometry& g = as(c);
    const BoundingRect& o = as(t).r;
    // The target is compared by its rectangle, which works for boxes and points alike. BOX(3 3 3.5
    // 3.5) lies within BOX(2 2 4 4); a target that touches the border does not count as contained.
    return g.is_box && o.min_x > g.r.min_x && o.max_x < g.r.max_x && o.min_y > g.r.min_y && o.max_y < g.r.max_y;
  }
  // Latitude comes before longitude here, while contains_point and point take x before y. Mixing
  // up the two orders would move any place whose coordinates differ.
  double geodesic_distance_m(double lat1, double lon1, double lat2, double lon2) const override {
    return (std::abs(lat1 - lat2) + std::abs(lon1 - lon2)) * 100000.0;
  }

 private:
  // The cast is not checked at run time, so the geometry passed in must have been made by this
  // facility's parse_wkt or point.
  static const FakeGeometry& as(const Geometry& g) { return static_cast<const FakeGeometry&>(g); }
};

// Answers as a build without the geometry libraries does: nothing parses or is contained, and
// no distance is known.
class AbsentFacility final : public GeometryFacility {
 public:
  // This is how the engine can tell missing support from geometry that merely fails to match.
  bool available() const override { return false; }
  std::variant<SharedGeometry, std::string> parse_wkt(std::string_view) const override {
    return std::string("geometry support is not available in this build");
  }
  std::optional<BoundingRect> bounds(const Geometry&) const override { return std::nullopt; }
  std::variant<GeoPoint, std::string> centroid(const Geometry&) const override {
    return std::string("geometry support is not available in this build");
  }
  SharedGeometry point(double, double) const override { return nullptr; }
  bool contains_point(const Geometry&, double, double) const override { return false; }
  bool contains_geometry(const Geometry&, const Geometry&) const override { return false; }
  double geodesic_distance_m(double, double, double, double) const override {
    // Every ordered comparison with NaN is false, so a distance filter that trusted this value
    // would drop all rows.
    return std::numeric_limits<double>::quiet_NaN();
  }
};

Predicate condition(std::string_view text) {
  CypherQuery q = parse_query("MATCH (a), (b) WHERE " + std::string(text) + " RETURN a");
  for (const Clause& c : q.clauses) {
    if (const auto* w = c.as<Clause::Where>()) return w->clause.predicate;
  }
  ADD_FAILURE() << "no WHERE in " << text;
  return Predicate::IsNull{Expression::Literal{Value::null()}};
}

// Each condition is offered to the containment matcher first and to the distance matcher only if
// that one declines, so a case has exactly one outcome. None means that neither shortcut claims
// the condition.
TEST(WhereFastPathRecognition, TakesExactlyTheSupportedShapes) {
  enum Kind { None, Contains, Distance };
  struct Case {
    std::string_view where;
    Kind kind;
    bool remainder;
    bool negated;
  };
  // A shape counts only when the shortcut can answer it exactly. NOT around a single containment
  // is a flag that a second NOT turns back; NOT around an AND, or any OR, is refused. For distance
  // only the near side is taken, in either writing: 5000 > distance(...) is accepted,
  // distance(...) > 1000 is not. Both coordinates must belong to one variable, so a.lat with b.lon
  // is refused.
  const Case cases[] = {
      {"contains(a, point(59.9, 10.7))", Contains, false, false},
      {"contains(a, point(59.9, 10.7)) AND a.kind = 'lake'", Contains, true, false},
      {"a.kind = 'lake' AND contains(a, point(59.9, 10.7))", Contains, true, false},
      {"contains(a, b)", Contains, false, false},
      {"NOT contains(a, b)", Contains, false, true},
      {"NOT NOT contains(a, b)", Contains, false, false},
      {"NOT (contains(a, b) AND a.x = 1)", None, false, false},
      {"contains(a.shape, b)", None, false, false},
      {"contains(a, b.name)", None, false, false},
      {"contains(a, b) OR a.x = 1", None, false, false},
      {"distance(a.lat, a.lon, 59.9, 10.7) <= 1000", Distance, false, false},
      {"distance(a.lat, a.lon, 59.9, 10.7) < 1000 AND a.x = 1", Distance, true, false},
      {"5000 > distance(point(a.lat, a.lon), point(59.9, 10.7))", Distance, false, false},
      {"5000 >= distance(point(a.lat, a.lon), point(59.9, 10.7))", Distance, false, false},
      {"distance(a.lat, a.lon, 59.9, 10.7) > 1000", None, false, false},
      {"1000 < distance(a.lat, a.lon, 59.9, 10.7)", None, false, false},
      {"distance(point(a.lat, b.lon), point(59.9, 10.7)) < 5000", None, false, false},
      {"distance(a.lat, b.lon, 59.9, 10.7) < 5000", None, false, false},
      {"distance(a.lat, a.lon, 59.9, 'x') < 5000", None, false, false},
      {"vector_score(a, 'summary', '[0.1, 0.2]') > 0.8", None, false, false},
  };
  for (const Case& c : cases) {
    const Predicate p = condition(c.where);
    auto contains = match_spatial_contains(p);
    auto distance = contains ? std::nullopt : match_distance_filter(p);
    const Kind got = contains ? Contains : distance ? Distance : None;
    EXPECT_EQ(got, c.kind) << c.where;
    if (contains) {
      // The remainder is the rest of an AND, whichever side the spatial call is on. It is null if
      // the spatial call was the whole condition; losing it would let through rows that fail the
      // other half.
      EXPECT_EQ(contains->remainder != nullptr, c.remainder) << c.where;
      EXPECT_EQ(contains->negated, c.negated) << c.where;
    }
    if (distance) {
      EXPECT_EQ(distance->remainder != nullptr, c.remainder) << c.where;
    }
  }
  auto f = match_distance_filter(condition("5000 >= distance(point(a.lat, a.lon), point(59.9, 10.7))"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->lat_property, "lat");
  EXPECT_EQ(f->lon_property, "lon");
  EXPECT_DOUBLE_EQ(f->center.lat, 59.9);
  EXPECT_DOUBLE_EQ(f->center.lon, 10.7);
  // The bound stands on the left with >=, so the mirrored form distance <= 5000 includes the limit
  // itself.
  EXPECT_TRUE(f->inclusive);
  // A folded Point parameter stands as a literal.
  Predicate::Comparison cmp{Expression::FunctionCall{"contains", {Expression::Variable{"a"},
                                                                  Expression::Literal{Value::point(1.0, 2.0)}}},
                            ComparisonOp::NotEquals, Expression::Literal{Value::boolean(false)}};
  // The predicate is built by hand as contains(...) <> false, which the matcher takes as a plain
  // containment test.
  auto lit = match_spatial_contains(Predicate(std::move(cmp)));
  ASSERT_TRUE(lit);
  // std::get throws if the target is held as another kind, so this line also checks that the
  // literal became a point.
  const auto& target = std::get<SpatialTarget::Point>(lit->target.kind);
  EXPECT_EQ(target.latitude, 1.0);
  EXPECT_EQ(target.longitude, 2.0);
}

class WhereFastPathRows : public ::testing::Test {
 protected:
  DirGraph g;
  ParamMap params;
  // Kept under its concrete type so that a test can read the parse count; the engine gets the same
  // object.
  std::shared_ptr<FakeFacility> facility = std::make_shared<FakeFacility>();
  // Tests address these by position: 0 is R-big, 1 R-small, 2 R-none and 3 L-far. Expected row
  // lists follow this order as well.
  std::vector<std::uint32_t> regions;
  // p-3-3 must stay first and p-nothing last, because tests reach them through places[0] and
  // places.back().
  std::vector<std::uint32_t> places;

  void SetUp() override {
    install_geometry_facility(facility);
    // Regions without a spatial configuration: geometry from the fallback names.
    regions.push_back(add_node(g, "Region", Value::int64(1),
                               {{"wkt", Value::string("BOX(0 0 10 10)")}, {"kind", Value::string("lake")}},
                               Value::string("R-big")));
    // Both fallback names are present and the "geometry" text does not parse, so the lookup has to
    // go on to "wkt" instead of giving up on the node.
    regions.push_back(add_node(g, "Region", Value::int64(2),
                               {{"geometry", Value::string("not wkt")}, {"wkt", Value::string("BOX(2 2 4 4)")},
                                {"kind", Value::string("park")}},
                               Value::string("R-small")));
    // Without any geometry this region can neither contain nor fail to contain a place, so it
    // appears in no expected list, negated or not.
    regions.push_back(add_node(g, "Region", Value::int64(3), {{"kind", Value::string("lake")}},
                               Value::string("R-none")));
    // A configured type whose geometry lives under "outline".
    SpatialConfig config;
    config.geometry = "outline";
    // The Lake node carries neither of these two properties, so its outline is all that places it.
    config.location = std::make_pair(std::string("y"), std::string("x"));
    g.spatial_configs.emplace("Lake", config);
    regions.push_back(add_node(g, "Lake", Value::int64(4),
                               {{"outline", Value::string("BOX(20 20 30 30)")}, {"kind", Value::string("lake")}},
                               Value::string("L-far")));
    // Places: points by lat/lon (y, x); one with a text latitude.
    const struct {
      const char* name;
      Value lat;
      Value lon;
    } pts[] = {
        {"p-3-3", Value::float64(3), Value::float64(3)},     {"p-5-5", Value::int64(5), Value::int64(5)},
        {"p-25-25", Value::float64(25), Value::float64(25)}, {"p-edge", Value::float64(0), Value::float64(5)},
        {"p-text", Value::string("3"), Value::float64(3)},
    };
    std::int64_t id = 10;
    // An integer coordinate counts as a number, so p-5-5 takes part in the results. The text "3"
    // does not: p-text is missing from every result that needs a position for b.
    for (const auto& p : pts) {
      places.push_back(add_node(g, "Place", Value::int64(id++), {{"lat", p.lat}, {"lon", p.lon}},
                                Value::string(p.name)));
    }
    // It has a shape but no lat or lon, so it can be contained in a region yet drops out of every
    // distance filter.
    places.push_back(add_node(g, "Place", Value::int64(id++), {{"wkt", Value::string("BOX(3 3 3.5 3.5)")}},
                              Value::string("p-box")));
    // Both a location inside R-small and a shape inside L-far: tested by its shape.
    places.push_back(add_node(g, "Place", Value::int64(id++),
                              {{"lat", Value::float64(3)}, {"lon", Value::float64(3)},
                               {"wkt", Value::string("BOX(20.5 20.5 21 21)")}},
                              Value::string("p-both")));
    places.push_back(add_node(g, "Place", Value::int64(id++), {}, Value::string("p-nothing")));
  }
  // The facility is installed outside the fixture, so it has to be taken out again or it would
  // remain for tests that do not expect it.
  void TearDown() override { install_geometry_facility(nullptr); }

  std::string name(std::uint32_t n) const {
    return std::string(g.backend.node_title(n)->as_str());
  }

  // Regions form the outer loop and places the inner one: 4 regions by 8 places give 32 rows.
  // Filtering keeps that order, and the expected names rely on it.
  std::vector<ResultRow> all_pairs() const {
    std::vector<ResultRow> rows;
    for (std::uint32_t a : regions) {
      for (std::uint32_t b : places) {
        ResultRow r;
        r.bind_node("a", a);
        r.bind_node("b", b);
        rows.push_back(std::move(r));
      }
    }
    return rows;
  }

  // Goes through the whole clause, shortcut and remainder included. Every call makes a new
  // executor, so nothing held by one executor carries over to the next call.
  std::vector<std::string> filter(std::string_view where) {
    CypherExecutor exec(g, params);
    RowSet in;
    in.rows = all_pairs();
    RowSet out = exec.execute_where(condition(where), std::move(in));
    std::vector<std::string> names;
    for (const ResultRow& r : out.rows) names.push_back(name(*r.node_binding("a")) + "/" + name(*r.node_binding("b")));
    return names;
  }
};

// A condition on a alone keeps or drops all 8 places of a region together. For contains(a,
// point(3, 3)) with kind 'lake', R-big passes, R-none has no geometry and L-far starts at 20, so
// the 8 rows of R-big remain. In the distance cases the park condition limits the result to
// R-small, which leaves one row per near place.
TEST_F(WhereFastPathRows, ContainmentAndDistanceRows) {
  using Names = std::vector<std::string>;
  struct Case {
    std::string_view where;
    Names expected;
  };
  // Point (lat 3, lon 3) is x = 3, y = 3: inside R-big and R-small.
  const Case cases[] = {
      {"contains(a, b)", {"R-big/p-3-3", "R-big/p-5-5", "R-big/p-box", "R-small/p-3-3", "R-small/p-box",
                          "L-far/p-25-25", "L-far/p-both"}},
      // Rows whose target has no spatial data, or whose container has none, are dropped either way.
      {"NOT contains(a, b)", {"R-big/p-25-25", "R-big/p-edge", "R-big/p-both", "R-small/p-5-5",
                              "R-small/p-25-25", "R-small/p-edge", "R-small/p-both", "L-far/p-3-3",
                              "L-far/p-5-5", "L-far/p-edge", "L-far/p-box"}},
      {"contains(a, point(3, 3)) AND a.kind = 'lake'", {"R-big/p-3-3", "R-big/p-5-5", "R-big/p-25-25",
                                                        "R-big/p-edge", "R-big/p-text", "R-big/p-box",
                                                        "R-big/p-both", "R-big/p-nothing"}},
      {"a.kind = 'park' AND contains(a, point(3, 3))", {"R-small/p-3-3", "R-small/p-5-5", "R-small/p-25-25",
                                                        "R-small/p-edge", "R-small/p-text", "R-small/p-box",
                                                        "R-small/p-both", "R-small/p-nothing"}},
      // 100 km per degree: p-5-5 is exactly 400 km from (3, 3).
      {"distance(b.lat, b.lon, 3, 3) <= 400000 AND a.kind = 'park'",
       {"R-small/p-3-3", "R-small/p-5-5", "R-small/p-both"}},
      {"distance(b.lat, b.lon, 3, 3) < 400000 AND a.kind = 'park'", {"R-small/p-3-3", "R-small/p-both"}},
      {"400000 >= distance(point(b.lat, b.lon), point(3, 3)) AND a.kind = 'park'",
       {"R-small/p-3-3", "R-small/p-5-5", "R-small/p-both"}},
  };
  for (const Case& c : cases) EXPECT_EQ(filter(c.where), c.expected) << c.where;
}

TEST_F(WhereFastPathRows, WithoutGeometrySupportTheGeneralEvaluationDecides) {
  // The stand-in facility must not make a recognised condition drop every row silently.
  install_geometry_facility(std::make_shared<AbsentFacility>());
  CypherExecutor exec(g, params);
  std::vector<ResultRow> rows = all_pairs();
  const std::size_t before = rows.size();
  // Called directly, because execute_where would hide whether the shortcut or the general
  // evaluation gave the answer. When applied is false the rows must be untouched, since they are
  // still to be evaluated.
  const FastPathOutcome outcome = apply_where_fast_paths(exec, condition("contains(a, b)"), rows);
  EXPECT_FALSE(outcome.applied);
  EXPECT_EQ(rows.size(), before);
}

TEST_F(WhereFastPathRows, WktTextsAreParsedOncePerText) {
  (void)filter("contains(a, b)");
  // The second run has its own executor, so an equal count shows that parsed shapes outlive the
  // executor that first needed them. The counter leaves out failed texts, so trying "not wkt"
  // again does not disturb it.
  const int first = facility->parses.load();
  (void)filter("contains(a, b)");
  EXPECT_EQ(facility->parses.load(), first);
}

TEST_F(WhereFastPathRows, SpatialValuesOfNodesAndArguments) {
  CypherExecutor exec(g, params);
  NodeSpatialCache cache;
  ResultRow row;
  row.bind_node("r", regions[1]);   // R-small: geometry from wkt after an invalid geometry text
  row.bind_node("n", places.back());  // p-nothing
  row.bind_node("l", regions[3]);    // L-far, configured
  row.bind_node("p", places[0]);     // p-3-3

  auto rec = cache.get(exec, regions[1]);
  ASSERT_TRUE(rec->geometry);
  // A left edge of 2 identifies BOX(2 2 4 4), the text under "wkt".
  EXPECT_EQ(rec->geometry->bounds->min_x, 2);
  // A node without spatial data still gets a record, with a flag that says so, instead of a null
  // result.
  EXPECT_TRUE(cache.get(exec, places.back())->no_spatial_data);
  EXPECT_FALSE(cache.get(exec, regions[3])->no_spatial_data);

  using V = Expression;
  // Without prefer_geometry a geometry-only node gives its centroid.
  SpatialValue centroid = spatial_value_of(exec, cache, V::Variable{"r"}, row, false);
  ASSERT_TRUE(std::holds_alternative<GeoPoint>(centroid.kind));
  // BOX(2 2 4 4) has its centre at latitude (2 + 4) / 2 = 3.
  EXPECT_EQ(std::get<GeoPoint>(centroid.kind).lat, 3);
  SpatialValue located = spatial_value_of(exec, cache, V::Variable{"p"}, row, false);
  ASSERT_TRUE(std::holds_alternative<GeoPoint>(located.kind));
  EXPECT_TRUE(spatial_value_of(exec, cache, V::Variable{"n"}, row, true).empty());
  // L-far has no property called "geometry"; its shape is stored under "outline". The access must
  // therefore go through the type's spatial configuration.
  EXPECT_TRUE(std::holds_alternative<ShapedGeometry>(
      spatial_value_of(exec, cache, V::PropertyAccess{"l", "geometry"}, row, true).kind));

  // Arguments: a Point literal and a WKT text; blank text and Null give nothing; a number or a
  // node without spatial data fail with the argument message.
  EXPECT_TRUE(spatial_arg(exec, cache, V::Literal{Value::point(20, 10)}, row).value());
  // value() throws when there is no result, so this checks both that an argument was found and
  // that its geometry is not null.
  EXPECT_TRUE(spatial_arg(exec, cache, V::Literal{Value::string("PT(10 20)")}, row).value());
  // Blank text gives an empty result, not an error, which keeps it apart from the bad arguments
  // below.
  EXPECT_FALSE(spatial_arg(exec, cache, V::Literal{Value::string("   ")}, row).has_value());
  EXPECT_FALSE(spatial_arg(exec, cache, V::Literal{Value::null()}, row).has_value());
  for (const Expression& bad : {Expression(V::Literal{Value::int64(5)}), Expression(V::Variable{"n"})}) {
    try {
      (void)spatial_arg(exec, cache, bad, row);
      // Reached only if nothing was thrown. ADD_FAILURE does not throw, so the handler below
      // cannot swallow it.
      ADD_FAILURE() << "expected a failure";
    } catch (const EngineError& e) {
      EXPECT_EQ(std::string(e.message()), "expected a WKT string, Point, or spatial node/property");
    }
  }
}

}  // namespace
}  // namespace tovlex::cypher
