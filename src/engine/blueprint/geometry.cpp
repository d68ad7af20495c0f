/*
 * Turns one cell of GeoJSON text into the WKT and centroid the caller asks for, or into the reason
 * it gave no shape. A cell passes through a depth check, a JSON parse, the choice of the geometry
 * object and the GeoJSON reader, and a stop at any of these stages leaves both fields empty. No
 * state is kept between calls.
 */
#include "engine/blueprint/geometry.h"

#include <nlohmann/json.hpp>

#include "engine/languages/cypher/executor/expression/geometry_ops.h"

namespace tovlex::blueprint::geometry {

namespace {

bool is_geometry_type(const std::string& t) {
  return t == "Point" || t == "LineString" || t == "Polygon" || t == "MultiPoint" ||
         t == "MultiLineString" || t == "MultiPolygon" || t == "GeometryCollection";
}

// The geometry object the cell names: the object itself, or a feature's geometry.
const nlohmann::json* geometry_object(const nlohmann::json& doc) {
  if (!doc.is_object()) return nullptr;
  auto type = doc.find("type");
  if (type == doc.end() || !type->is_string()) return nullptr;
  const std::string& name = type->get_ref<const std::string&>();
  if (name == "Feature") {
    auto g = doc.find("geometry");
    if (g == doc.end() || !g->is_object()) return nullptr;
    // Accepts only a direct geometry: for a feature inside a feature the inner call returns
    // nullptr or a deeper object, not g itself, so nested features are refused.
    return geometry_object(*g) == &*g ? &*g : nullptr;
  }
  return is_geometry_type(name) ? &doc : nullptr;
}

// A feature whose geometry is null: a feature without a location, which is no problem.
bool is_unlocated_feature(const nlohmann::json& doc) {
  if (!doc.is_object()) return false;
  auto type = doc.find("type");
  if (type == doc.end() || !type->is_string() || *type != "Feature") return false;
  auto g = doc.find("geometry");
  return g != doc.end() && g->is_null();
}

}  // namespace

std::optional<cypher::GeoPoint> centroid(const cypher::Geometry& g) {
  return cypher::geom::dimension_centroid(g);
}

RowGeometry row_geometry(const RowTable& table, std::size_t geometry_column, std::size_t row,
                         bool want_wkt, bool want_centroid) {
  RowGeometry out;
  if (table.is_missing(row, geometry_column)) return out;
  const std::string_view cell = table.cell(row, geometry_column);
  if (cell.empty()) return out;
  if (cypher::geom::shape_text_too_deep(cell)) {
    out.problem = CellProblem::TooDeep;
    return out;
  }
  // Presumed until a shape is built, so the early returns below report it without setting it
  // again; a feature with a null geometry is the one early exit that clears it.
  out.problem = CellProblem::Unreadable;
  nlohmann::json doc = nlohmann::json::parse(cell, nullptr, false);
  if (doc.is_discarded()) return out;
  const nlohmann::json* object = geometry_object(doc);
  if (object == nullptr) {
    if (is_unlocated_feature(doc)) out.problem = CellProblem::None;
    return out;
  }
  // The reader takes text, so a bare geometry reuses the cell while a feature's geometry is
  // serialised again on its own.
  auto parsed = cypher::geom::parse_geojson_geometry(object == &doc ? cell : object->dump());
  const auto* shape = std::get_if<cypher::SharedGeometry>(&parsed);
  if (shape == nullptr || *shape == nullptr) return out;
  out.problem = CellProblem::None;
  if (want_wkt) out.wkt = cypher::geom::to_wkt(**shape);
  if (want_centroid) {
    if (std::optional<cypher::GeoPoint> c = centroid(**shape)) out.centroid = {{c->lat, c->lon}};
  }
  return out;
}

}  // namespace tovlex::blueprint::geometry
