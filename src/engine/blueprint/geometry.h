// Shapes carried by blueprint inputs: a "_geometry" column holds one GeoJSON text per row,
// which the node build turns into the row's Well-Known Text and its centroid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "engine/blueprint/input/row_table.h"
#include "engine/languages/cypher/executor/expression/geometry_ops.h"
#include "engine/languages/cypher/executor/expression/spatial_values.h"

namespace tovlex::blueprint::geometry {

// The deepest nesting of arrays and objects a "_geometry" cell may hold; a cell nested deeper
// is never handed to the GeoJSON reader.
inline constexpr std::size_t kMaxGeometryNesting = cypher::geom::kMaxShapeNesting;

// Why a cell that holds text gave no shape.
enum class CellProblem : std::uint8_t {
  None,
  TooDeep,     // nested deeper than kMaxGeometryNesting
  Unreadable,  // not JSON, not a GeoJSON geometry or feature, or a geometry that cannot be built
};

struct RowGeometry {
  std::optional<std::pair<double, double>> centroid;  // (latitude, longitude)
  std::optional<std::string> wkt;
  CellProblem problem = CellProblem::None;
};

// The row's shape: a GeoJSON geometry, or a feature with a geometry. Anything else gives empty
// fields, as does a shape without a centroid for that field; a missing or empty cell and a
// feature whose geometry is null are no problem, every other cell without a shape names its
// problem.
RowGeometry row_geometry(const RowTable& table, std::size_t geometry_column, std::size_t row,
                         bool want_wkt, bool want_centroid);

// The centroid of the geometry's highest-dimensional parts; nothing without points.
std::optional<cypher::GeoPoint> centroid(const cypher::Geometry& g);

}  // namespace tovlex::blueprint::geometry
