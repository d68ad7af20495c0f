// Shapes carried by blueprint inputs: a "_geometry" column holds one GeoJSON text per row,
// which the node build turns into the row's Well-Known Text and its centroid.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "engine/blueprint/input/row_table.h"
#include "engine/languages/cypher/executor/expression/spatial_values.h"

namespace tovlex::blueprint::geometry {

// The deepest nesting of arrays and objects a "_geometry" cell may hold. Real shapes need a
// handful of levels; a cell nested deeper is never handed to the GeoJSON reader, whose
// recursion it would exhaust.
inline constexpr std::size_t kMaxGeometryNesting = 1000;

struct RowGeometry {
  std::optional<std::pair<double, double>> centroid;  // (latitude, longitude)
  std::optional<std::string> wkt;
  bool too_deep = false;  // the cell nests deeper than kMaxGeometryNesting
};

// The row's shape: a GeoJSON geometry, or a feature with a geometry. Anything else (a missing
// or empty cell, text that is not GeoJSON, a feature without a geometry, a feature collection,
// a cell nested too deep) gives empty fields, as does a shape without a centroid for that
// field.
RowGeometry row_geometry(const RowTable& table, std::size_t geometry_column, std::size_t row,
                         bool want_wkt, bool want_centroid);

// The centroid of the geometry's highest-dimensional parts; nothing without points.
std::optional<cypher::GeoPoint> centroid(const cypher::Geometry& g);

}  // namespace tovlex::blueprint::geometry
