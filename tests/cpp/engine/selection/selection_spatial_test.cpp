/*
 * Checks the spatial side of selections: which nodes are visited, which properties supply the
 * coordinates, how bounds and distance filters treat odd values, and how WKT text is parsed and
 * reduced to a centroid. The first two tests need just a graph and a configuration. The other two
 * depend on the geometry facility and skip themselves when it is not available.
 */
#include "engine/selection/selection_spatial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../graph/dir_graph/node_write_fixture.h"

namespace tovlex {
namespace selection_spatial_test {

struct Sites : testing::WrittenGraph {
  // Takes Values rather than doubles, so that a test can store NaN, text or an integer as a
  // coordinate.
  std::uint32_t create_at(std::int64_t id, Value lat, Value lon) {
    return create("S", Value::int64(id), {{"latitude", std::move(lat)}, {"longitude", std::move(lon)}});
  }
};

TEST(SelectionSpatial, VisitsTheWholeGraphOnlyWhileNothingWasApplied) {
  Sites g;
  const std::uint32_t a = g.create_at(1, Value::float64(1), Value::float64(1));
  const std::uint32_t b = g.create_at(2, Value::float64(2), Value::float64(2));
  CurrentSelection s;
  EXPECT_EQ(spatial_visit_nodes(g.g, s), (std::vector<std::uint32_t>{a, b}));
  // The written flag is what tells an emptied level from a fresh one; both have no groups.
  s.levels.back().written = true;  // applied and left empty: stays empty
  EXPECT_TRUE(spatial_visit_nodes(g.g, s).empty());
  // Groups in their fixed order, root first, a node under two parents listed twice.
  s.levels.back().set_group(b, {a});
  s.levels.back().set_group(a, {b, a});
  // Node a was created first and has the lower index, so its group {b, a} is read before b's group
  // {a}, although it was set second.
  EXPECT_EQ(spatial_visit_nodes(g.g, s), (std::vector<std::uint32_t>{b, a, a}));
  // No level at all gives an empty list, not the whole graph.
  s.levels.clear();
  EXPECT_TRUE(spatial_visit_nodes(g.g, s).empty());
}

TEST(SelectionSpatial, FieldNamesResolveOneByOne) {
  SpatialConfig declared;
  declared.location = TypePropertyKey{"y", "x"};
  declared.geometry = "wkt";
  struct Case {
    const SpatialConfig* config;
    std::optional<std::string> lat, lon;
    std::string want_lat, want_lon;
    std::optional<std::string> want_geometry;
  };
  const SpatialConfig nothing;
  // For each field an explicit name wins, then the configured one, then the default. In the fourth
  // case "alt" replaces only the latitude, and the longitude remains the configured "x".
  const Case cases[] = {
      {nullptr, std::nullopt, std::nullopt, "latitude", "longitude", std::nullopt},
      {&nothing, std::nullopt, std::nullopt, "latitude", "longitude", std::nullopt},
      {&declared, std::nullopt, std::nullopt, "y", "x", "wkt"},
      {&declared, "alt", std::nullopt, "alt", "x", "wkt"},
      {nullptr, std::nullopt, "lng", "latitude", "lng", std::nullopt},
  };
  for (const Case& c : cases) {
    SpatialPositionFields f = spatial_position_fields(c.config, c.lat, c.lon);
    EXPECT_EQ(f.lat, c.want_lat);
    EXPECT_EQ(f.lon, c.want_lon);
    EXPECT_EQ(f.geometry, c.want_geometry);
  }
  // Here a missing configuration falls back to "geometry", whereas spatial_position_fields leaves
  // its geometry field unset.
  EXPECT_EQ(spatial_geometry_field_name(nullptr, std::nullopt), "geometry");
  EXPECT_EQ(spatial_geometry_field_name(&declared, std::nullopt), "wkt");
  EXPECT_EQ(spatial_geometry_field_name(&declared, "outline"), "outline");
}

TEST(SelectionSpatial, NanCoordinatesMoveNoExtremeAndNeverPassAFilter) {
  if (!cypher::geometry_facility()->available()) GTEST_SKIP() << "built without geometry libraries";
  Sites g;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::uint32_t a = g.create_at(1, Value::float64(10), Value::float64(20));
  const std::uint32_t b = g.create_at(2, Value::float64(nan), Value::float64(30));
  // Text and integer coordinates are read as numbers: this node supplies the maximum latitude of
  // 12.5.
  const std::uint32_t c = g.create_at(3, Value::string("12.5"), Value::int64(25));
  const std::vector<std::uint32_t> all{a, b, c};
  const SpatialPositionFields f = spatial_position_fields(nullptr, std::nullopt, std::nullopt);
  std::optional<SpatialExtent> e = spatial_bounds(g.g, all, f);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->min_lat, 10);
  EXPECT_EQ(e->max_lat, 12.5);
  EXPECT_EQ(e->min_lon, 20);
  // The 30 comes from node b: its latitude is NaN, but its longitude still widens the extent.
  EXPECT_EQ(e->max_lon, 30);
  // The box covers the whole globe, so b can be dropped only because of its NaN latitude. The huge
  // radius in the distance filters below serves the same purpose.
  EXPECT_EQ(spatial_within_bounds(g.g, all, f, -90, 90, -180, 180),
            (std::vector<std::uint32_t>{a, c}));
  EXPECT_EQ(spatial_near_point(g.g, all, f, 10, 20, 1e9), (std::vector<std::uint32_t>{a, c}));
  EXPECT_EQ(spatial_near_point_m(g.g, all, f, 10, 20, 1e9), (std::vector<std::uint32_t>{a, c}));
}

TEST(SelectionSpatial, WktMessagesAndCentroidKinds) {
  if (!cypher::geometry_facility()->available()) GTEST_SKIP() << "built without geometry libraries";
  auto bad = spatial_parse_wkt("POLYGON((0 0, 1");
  ASSERT_TRUE(std::holds_alternative<std::string>(bad));
  EXPECT_TRUE(std::get<std::string>(bad).starts_with("Invalid WKT: ")) << std::get<std::string>(bad);
  // The prefix must not be doubled when the parser's own message already begins with similar
  // words.
  EXPECT_FALSE(std::get<std::string>(bad).starts_with("Invalid WKT: invalid WKT"));

  // Empty geometries parse but have no centroid, so the result is the message alternative of the
  // variant.
  for (const char* none : {"GEOMETRYCOLLECTION EMPTY", "POINT EMPTY", "POLYGON EMPTY"}) {
    auto c = spatial_wkt_centroid(none);
    ASSERT_TRUE(std::holds_alternative<std::string>(c)) << none;
    EXPECT_EQ(std::get<std::string>(c), "Could not calculate centroid for geometry") << none;
  }
  auto line = spatial_wkt_centroid("  linestring (0 0, 0 2, 2 2)");  // length-weighted, any case
  ASSERT_TRUE(std::holds_alternative<cypher::GeoPoint>(line));
  // Both segments have length 2 and midpoints (0, 1) and (1, 2), which average to x 0.5 and y 1.5.
  // Latitude is y and longitude is x. Averaging the three vertices would give a latitude of about
  // 1.33 instead.
  EXPECT_DOUBLE_EQ(std::get<cypher::GeoPoint>(line).lat, 1.5);
  EXPECT_DOUBLE_EQ(std::get<cypher::GeoPoint>(line).lon, 0.5);
}

}  // namespace selection_spatial_test
}  // namespace tovlex
