// The spatial functions through whole queries: exact values, WKT texts and failure messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <variant>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/cypher_fixture.h"
#include "engine/languages/cypher/executor/expression/geometry_ops.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace spatial_functions_test {

// Wraps the expression in a RETURN with one column, so the answer sits at row 0, column 0. The row
// count is checked with EXPECT, which records a failure and carries on; the empty test on the next
// line therefore still matters, because it hands back null instead of indexing a row that does not
// exist.
Value eval_return(const DirGraph& g, const std::string& expr) {
  QueryResult r = tovlex::testing::run_read(g, "RETURN " + expr + " AS v");
  EXPECT_EQ(r.rows.size(), 1u) << expr;
  return r.rows.empty() ? Value::null() : r.rows[0][0];
}

// Runs the expression through eval_return and turns an EngineError into its text. Any other
// exception type passes through to the test framework. The fallback text contains none of the
// messages listed in Failures, so a query that unexpectedly succeeds fails the substring search
// there and shows up in the output.
std::string failure_of(const DirGraph& g, const std::string& expr) {
  try {
    eval_return(g, expr);
  } catch (const EngineError& e) {
    return e.what();
  }
  return "<no failure>";
}

// The tests add nothing to the graph: every expression is built from literals, so the graph merely
// satisfies the query entry point.
class SpatialFunctionsTest : public ::testing::Test {
 protected:
  // Skipping inside SetUp keeps the test body from running, so a build without the geometry
  // libraries reports skipped tests, not failed ones. This covers the whole fixture, including
  // rows that use nothing but points.
  void SetUp() override {
    if (!geometry_facility()->available()) GTEST_SKIP() << "built without geometry libraries";
  }
  DirGraph g;
};

// Where an absolute figure would be awkward to state, a row is written as a sum that must cancel
// to zero. For the holed square, area(with hole) + area(hole) - area(without hole) is 0 within
// 1e3, small beside the 1.2308e10 of a single one-degree square. The geom_length row works the
// same way and pins that geom_length exceeds perimeter by exactly the hole's ring.
TEST_F(SpatialFunctionsTest, NumericResults) {
  struct Case {
    const char* expr;
    double expected;
    // Largest accepted absolute difference. A tolerance of 0.0 demands the exact value, as for a
    // point inside a polygon or a coordinate read straight back.
    double tolerance;
  };
  // Mind the axis order: point() takes latitude first, WKT writes longitude first. point(0, 1) and
  // 'POINT(1 0)' are thus the same place, one degree east along the equator, and both routes give
  // 111319.49. In the line row point(1, 0) lies one degree north of the line, and that degree is
  // the shorter one, 110574.4.
  const Case cases[] = {
      {"distance(point(0, 0), point(0, 1))", 111319.49, 0.01},
      {"distance(0, 0, 0, 1)", 111319.49, 0.01},
      // A WKT point pair takes the centroid route and agrees.
      {"distance('POINT(0 0)', 'POINT(1 0)')", 111319.49, 0.01},
      // One degree of latitude at the equator to the line along it.
      {"distance(point(1, 0), 'LINESTRING(0 0,10 0)')", 110574.4, 0.1},
      {"distance(point(5, 5), 'POLYGON((0 0,10 0,10 10,0 10,0 0))')", 0.0, 0.0},
      {"area('POLYGON((0 0,1 0,1 1,0 1,0 0))')", 1.2308e10, 1e6},
      // The same square written clockwise encloses the same area.
      {"area('POLYGON((0 0,0 1,1 1,1 0,0 0))')", 1.2308e10, 1e6},
      // A hole, in either winding, subtracts its area.
      {"area('POLYGON((0 0,4 0,4 4,0 4,0 0),(1 1,1 2,2 2,2 1,1 1))') + "
       "area('POLYGON((1 1,2 1,2 2,1 2,1 1))') - area('POLYGON((0 0,4 0,4 4,0 4,0 0))')",
       0.0, 1e3},
      {"area('POLYGON((0 0,4 0,4 4,0 4,0 0),(1 1,2 1,2 2,1 2,1 1))') + "
       "area('POLYGON((1 1,2 1,2 2,1 2,1 1))') - area('POLYGON((0 0,4 0,4 4,0 4,0 0))')",
       0.0, 1e3},
      {"geom_length('POLYGON((0 0,4 0,4 4,0 4,0 0),(1 1,2 1,2 2,1 2,1 1))') - "
       "perimeter('POLYGON((0 0,4 0,4 4,0 4,0 0),(1 1,2 1,2 2,1 2,1 1))') - "
       "perimeter('POLYGON((1 1,2 1,2 2,1 2,1 1))')",
       0.0, 1e-6},
      {"geom_length('POINT(1 1)')", 0.0, 0.0},
      {"latitude(point(3, 4))", 3.0, 0.0},
      {"longitude(point(3, 4))", 4.0, 0.0},
      // Disjoint squares: the distance between their centres.
      {"distance('POLYGON((0 0,1 0,1 1,0 1,0 0))', 'POLYGON((4 0,5 0,5 1,4 1,4 0))') - "
       "distance(0.5, 0.5, 0.5, 4.5)",
       0.0, 1e-6},
      // Overlapping multipolygons are at distance 0.
      {"distance('MULTIPOLYGON(((0 0,2 0,2 2,0 0)))', 'MULTIPOLYGON(((0 0,2 0,2 2,0 0)))')", 0.0,
       0.0},
  };
  for (const Case& c : cases) {
    const Value v = eval_return(g, c.expr);
    // The type is asserted before as_float64 is called on the value. Being an ASSERT, it ends the
    // test at the first row of the wrong type, so later rows are not run.
    ASSERT_TRUE(v.is_float64()) << c.expr << " gave " << v.type_name();
    EXPECT_NEAR(v.as_float64(), c.expected, c.tolerance) << c.expr;
  }
}

// Bad input does not have one common answer here: contains gives false for null or unreadable WKT,
// while area, centroid, distance and the geom_ functions in these rows give null. The edge of a
// polygon also counts differently: point(5, 10) lies on the east edge and is not contained, yet
// point(5, 0) on the west edge does intersect.
TEST_F(SpatialFunctionsTest, BooleanTextPointAndNullResults) {
  struct Case {
    const char* expr;
    // Its type also selects the comparison made in the loop below. A null expectation is settled
    // by the type name alone.
    Value expected;
  };
  // WKT results are compared as exact text, so ring start, direction and number format are part of
  // what is pinned. Disjoint squares intersect to 'MULTIPOLYGON EMPTY', not to null. Taking the
  // right half from a 2 by 2 square leaves the ring 0 0,1 0,1 2,0 2. Points on one line hull to a
  // flat ring that drops the middle point, and the unreadable list entry 'bad' is passed over.
  const Case cases[] = {
      {"contains('POLYGON((0 0,10 0,10 10,0 10,0 0))', point(5, 5))", Value::boolean(true)},
      {"contains('POLYGON((0 0,10 0,10 10,0 10,0 0))', point(5, 10))", Value::boolean(false)},
      {"contains('POLYGON((0 0,10 0,10 10,0 10,0 0))', point(20, 20))", Value::boolean(false)},
      {"contains('POLYGON((0 0,10 0,10 10,0 10,0 0),(4 4,6 4,6 6,4 6,4 4))', point(5, 5))",
       Value::boolean(false)},
      {"contains('MULTIPOLYGON(((0 0,1 0,1 1,0 1,0 0)),((5 5,6 5,6 6,5 6,5 5)))', point(5.5, 5.5))",
       Value::boolean(true)},
      {"contains('POLYGON((0 0,10 0,10 10,0 10,0 0))', 'LINESTRING(1 1,2 2)')",
       Value::boolean(true)},
      {"contains(null, point(0, 0))", Value::boolean(false)},
      {"contains('not wkt', point(0, 0))", Value::boolean(false)},
      {"intersects(point(1, 2), point(1, 2))", Value::boolean(true)},
      {"intersects(point(1, 2), point(1, 3))", Value::boolean(false)},
      // Boundaries and multi-geometries count.
      {"intersects('POLYGON((0 0,10 0,10 10,0 10,0 0))', point(5, 0))", Value::boolean(true)},
      {"intersects('POLYGON((0 0,1 0,1 1,0 1,0 0))', 'POLYGON((1 0,2 0,2 1,1 1,1 0))')",
       Value::boolean(true)},
      {"intersects('MULTIPOLYGON(((0 0,1 0,1 1,0 0)))', 'MULTIPOLYGON(((0 0,1 0,1 1,0 0)))')",
       Value::boolean(true)},
      {"intersects('POLYGON((0 0,1 0,1 1,0 1,0 0))', 'POLYGON((3 0,4 0,4 1,3 1,3 0))')",
       Value::boolean(false)},
      {"centroid(point(1, 2))", Value::point(1, 2)},
      {"centroid('POLYGON((0 0,2 0,2 2,0 2,0 0))')", Value::point(1, 1)},
      // A collection counts its highest-dimensional members only, as the blueprint's shapes do.
      {"centroid('GEOMETRYCOLLECTION(POLYGON((0 0,1 0,1 1,0 1,0 0)),POINT(7 7))')",
       Value::point(0.5, 0.5)},
      {"point(59.9, 10.7)", Value::point(59.9, 10.7)},
      {"distance(point(0, 0), null)", Value::null()},
      {"distance(null, point(0, 0))", Value::null()},
      {"area('not wkt')", Value::null()},
      {"centroid(null)", Value::null()},
      {"geom_buffer(null, 'x')", Value::null()},
      {"geom_union('   ', 'POLYGON((0 0,1 0,1 1,0 0))')", Value::null()},
      {"geom_convex_hull(null)", Value::null()},
      {"geom_is_valid('POLYGON((0 0,1 1,1 0,0 1,0 0))')", Value::boolean(false)},
      {"geom_is_valid('POLYGON((0 0,1 0,1 1,0 0))')", Value::boolean(true)},
      {"geom_intersection('POLYGON((0 0,1 0,1 1,0 1,0 0))', 'POLYGON((5 5,6 5,6 6,5 6,5 5))')",
       Value::string("MULTIPOLYGON EMPTY")},
      {"geom_union('POLYGON((0 0,1 0,1 1,0 0))', 'POLYGON((5 5,6 5,6 6,5 5))')",
       Value::string("MULTIPOLYGON(((0 0,1 0,1 1,0 0)),((5 5,6 5,6 6,5 5)))")},
      {"geom_difference('POLYGON((0 0,2 0,2 2,0 2,0 0))', 'POLYGON((1 0,2 0,2 2,1 2,1 0))')",
       Value::string("MULTIPOLYGON(((0 0,1 0,1 2,0 2,0 0)))")},
      {"geom_convex_hull(['POINT(0 0)', 'POINT(1 0)', 'POINT(0 1)', 'bad'])",
       Value::string("POLYGON((0 0,1 0,0 1,0 0))")},
      {"geom_convex_hull('[\"POINT(0 0)\", \"POINT(1 0)\", \"POINT(0 1)\"]')",
       Value::string("POLYGON((0 0,1 0,0 1,0 0))")},
      {"geom_convex_hull('MULTIPOINT((0 0),(2 0),(2 2),(0 2),(1 1))')",
       Value::string("POLYGON((0 0,2 0,2 2,0 2,0 0))")},
      {"geom_convex_hull('POINT(0 0)', 'POINT(1 1)', 'POINT(2 2)')",
       Value::string("POLYGON((0 0,2 2,0 0))")},
  };
  for (const Case& c : cases) {
    const Value v = eval_return(g, c.expr);
    EXPECT_EQ(v.type_name(), c.expected.type_name()) << c.expr;
    // Both sides are tested for their kind before an accessor is used, so a row of the wrong type
    // has failed on its type name already and the loop moves on to the next row. Points get a
    // small tolerance because centroids are computed.
    if (c.expected.is_point() && v.is_point()) {
      EXPECT_NEAR(v.as_point().lat, c.expected.as_point().lat, 1e-12) << c.expr;
      EXPECT_NEAR(v.as_point().lon, c.expected.as_point().lon, 1e-12) << c.expr;
    } else if (c.expected.is_string() && v.is_string()) {
      EXPECT_EQ(v.as_str(), c.expected.as_str()) << c.expr;
    } else if (c.expected.is_boolean() && v.is_boolean()) {
      EXPECT_EQ(v.as_bool(), c.expected.as_bool()) << c.expr;
    }
  }
}

TEST_F(SpatialFunctionsTest, BufferIsA32SegmentCircleScaledAtItsLatitude) {
  const Value v = eval_return(g, "geom_buffer('POINT(10 60)', 1000)");
  ASSERT_TRUE(v.is_string());
  // The parser returns a variant holding either the geometry or something else, and std::get
  // throws on the wrong alternative. The assertion below has to come before the two uses of
  // std::get<SharedGeometry>.
  auto parsed = geom::parse_wkt(v.as_str());
  ASSERT_TRUE(std::holds_alternative<SharedGeometry>(parsed)) << v.as_str();
  const std::string text(v.as_str());
  EXPECT_TRUE(text.starts_with("MULTIPOLYGON(((")) << text;
  // 32 segments: 33 coordinates, 32 commas between them.
  EXPECT_EQ(std::count(text.begin(), text.end(), ','), 32) << text;
  // Converts 1000 metres to degrees: 1000 / 83490 = 0.011977. The westmost vertex is then 10 -
  // 0.0119775 = 9.9880225, which is the start of the text expected further down.
  const double radius = 1000.0 / 83490.0;
  auto c = geom::geometry_centroid(*std::get<SharedGeometry>(parsed));
  ASSERT_TRUE(std::holds_alternative<GeoPoint>(c));
  EXPECT_NEAR(std::get<GeoPoint>(c).lon, 10.0, 1e-9);
  EXPECT_NEAR(radius, 0.011977, 1e-6);
  // An even number of segments starting due west also puts a vertex due east, 16 steps on, so the
  // box reaches the full radius on that side. With an odd count the eastern edge would fall
  // slightly short.
  auto bounds = geometry_facility()->bounds(*std::get<SharedGeometry>(parsed));
  ASSERT_TRUE(bounds.has_value());
  EXPECT_NEAR(bounds->max_x - 10.0, radius, 1e-9);
  // The ring starts due west of the centre and runs counter-clockwise (south next).
  EXPECT_TRUE(text.starts_with("MULTIPOLYGON(((9.988022517666787 60,")) << text;
  // Steps past the first comma to the second coordinate pair, then past the blank inside that pair
  // to reach its latitude; stod stops at the following comma. A latitude below 60 means the ring
  // turns south from its western start.
  const std::size_t second = text.find(',') + 1;
  EXPECT_LT(std::stod(text.substr(text.find(' ', second) + 1)), 60.0) << text;
  // Zero is a valid distance with an empty result, while a negative one is an error, as Failures
  // checks with -1.
  EXPECT_EQ(eval_return(g, "geom_buffer('POINT(10 60)', 0)").as_str(), "MULTIPOLYGON EMPTY");
}

// Null is not passed through everywhere: point, intersects and longitude reject it here, although
// centroid(null) yields null in the previous table.
TEST_F(SpatialFunctionsTest, Failures) {
  struct Case {
    const char* expr;
    const char* message;
  };
  // The argument count is judged before the argument types: geom_difference(1) complains about the
  // missing second geometry, not about the number. The hex escapes spell UTF-8 bytes; an escape
  // runs on while hex digits follow, so the character after it, such as the P of POINT, must not
  // be one.
  const Case cases[] = {
      {"point('59.9', 10.7)", "point(): lat must be numeric"},
      {"point(null, 1)", "point(): lat must be numeric"},
      {"point(1, 'x')", "point(): lon must be numeric"},
      {"point(1)", "point() requires 2 arguments: lat, lon"},
      {"distance(0, 0, 0, '1')", "distance(): args must be numeric"},
      {"distance(point(0, 0))",
       "distance() requires 2 (Point, Point) or 4 (lat1, lon1, lat2, lon2) arguments"},
      {"distance(point(0, 0), 'MULTIPOINT((1 1),(2 2))')", "Unsupported geometry for distance"},
      {"contains(point(1, 1), point(1, 1))",
       "contains(): first arg must be a geometry, not a point"},
      {"contains(point(1, 1))", "contains() requires 2 arguments"},
      {"intersects(null, point(0, 0))",
       "spatial argument did not resolve to a geometry or point. Either pass "
       "column_types={'<col>': 'geometry'} (or 'location.lat'/'location.lon') during "
       "add_nodes(), or store the data under a conventional property name (wkt_geometry, "
       "geometry, geom, or wkt for WKT; latitude+longitude or lat+lon for points)."},
      {"centroid('GEOMETRYCOLLECTION EMPTY')", "Could not calculate centroid for geometry"},
      {"area(point(1, 1))", "area(): arg must be a polygon geometry, not a point"},
      {"area('LINESTRING(0 0,1 1)')", "area() requires a polygon geometry"},
      {"perimeter(point(1, 1))", "perimeter(): arg must be a geometry, not a point"},
      {"perimeter('POINT(1 1)')", "perimeter() requires a polygon or line geometry"},
      {"latitude(1)", "latitude() requires a Point argument"},
      {"longitude(null)", "longitude() requires a Point argument"},
      {"geom_buffer('POINT(10 60)', -1)", "buffer(): negative distances are not supported"},
      {"geom_buffer('POINT(10 60)', 'x')",
       "geom_buffer(): second argument must be numeric (meters)"},
      {"geom_buffer('MULTIPOINT((1 1),(2 2))', 5)", "buffer(): unsupported geometry type"},
      {"geom_buffer('', 5, 6)", "geom_buffer() requires 2 arguments: (geom, meters)"},
      {"geom_buffer(42, 5)", "expected a WKT string, Point, or spatial node/property"},
      {"geom_buffer('(1 1)', 5)", "Invalid WKT: Invalid WKT format"},
      {"geom_buffer('\xC3\xA9POINT(1 1)', 5)", "Invalid WKT: Encountered non-ascii word"},
      {"geom_union('LINESTRING(0 0,1 1)', 'POLYGON((0 0,1 0,1 1,0 0))')",
       "boolean ops require polygonal input \xE2\x80\x94 use buffer() to convert lines/points "
       "first"},
      {"geom_union('POLYGON((0 0,1 0,1 1,0 0))')", "geom_union() requires 2 arguments: (g1, g2)"},
      {"geom_difference(1)", "geom_difference() requires 2 arguments: (g1, g2)"},
      {"geom_convex_hull()", "geom_convex_hull() requires at least 1 argument"},
      {"geom_convex_hull([point(0, 0), point(1, 1)])",
       "expected a WKT string, Point, or spatial node/property"},
      {"geom_convex_hull('GEOMETRYCOLLECTION EMPTY')", "convex_hull(): no points to hull"},
      {"geom_length()", "geom_length() requires 1 argument"},
  };
  for (const Case& c : cases) {
    const std::string got = failure_of(g, c.expr);
    // A substring search lets the engine put more text around the message without breaking the
    // row.
    EXPECT_NE(got.find(c.message), std::string::npos) << c.expr << " gave: " << got;
  }
}

// The ring is cut off in the middle of a coordinate. Just the prefix is pinned, so the reader's
// own wording is free to change.
TEST_F(SpatialFunctionsTest, BadWktNamesTheReadersReason) {
  const std::string got = failure_of(g, "geom_length('POLYGON((0 0, 1')");
  EXPECT_NE(got.find("Invalid WKT: "), std::string::npos) << got;
}

}  // namespace spatial_functions_test
}  // namespace tovlex::cypher
