// KnowledgeGraph: spatial declarations (set_spatial, spatial), the chained spatial filters
// (within_bounds, near_point, near_point_m, contains_point, intersects_geometry) and the spatial
// summaries (bounds, centroid, wkt_centroid).
//
// A filter returns a new handle whose selection is one root group of the nodes that passed, with
// the filter as its only plan step; the handle it was called on never changes. Field names not
// given are taken from the spatial declaration of the selection's node type.
#include <fmt/format.h>

#include "engine/selection/selection_spatial.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/mutation/write_prologue.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/classes.h"
#include "python/graph/pyapi/fluent/fluent_args.h"
#include "python/graph/pyapi/knowledge_graph.h"

namespace tovlex::py {

namespace {

// ---- conversions -----------------------------------------------------------------------------

// The pending conversion error, noted with the parameter's name when there is one; the entries
// of `points` and `shapes` raise theirs as they are.
[[noreturn]] void spatial_raise(const char* param) {
  // A Python error must already be set when this is called, since both branches raise the pending
  // one.
  if (param != nullptr) throw_for_param(param);
  throw_pending();
}

// With a parameter name the conversion and its error are left to arg_str. Without one the check is
// done here, so that the error of a dict entry carries no parameter name.
std::string spatial_str(PyObject* obj, const char* param) {
  if (param != nullptr) return arg_str(obj, param);
  if (!PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError,
                    fmt::format("'{}' object is not an instance of 'str'", type_name_of(obj)).c_str());
    throw_pending();
  }
  // The size is taken along with the data, so a string containing a NUL character keeps its full
  // length. The buffer belongs to the str object, hence the copy into a std::string. A null result
  // means the text has no UTF-8 form, such as a lone surrogate, and the error is already set.
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) throw_pending();
  return std::string(data, static_cast<std::size_t>(size));
}

// (lat_field, lon_field): a tuple (or tuple subclass) of exactly two str. `param` is null for
// an entry of a dict argument.
TypePropertyKey spatial_string_pair(PyObject* obj, const char* param) {
  // A list is refused even with the right content: ["lat", "lon"] raises TypeError, ("lat", "lon")
  // passes.
  if (!PyTuple_Check(obj)) {
    PyErr_SetString(PyExc_TypeError,
                    fmt::format("'{}' object is not an instance of 'tuple'", type_name_of(obj)).c_str());
    spatial_raise(param);
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(obj);
  // Checked before the items are read, because PyTuple_GET_ITEM does no bounds check. A tuple of
  // one name raises ValueError with length 1 in the message.
  if (n != 2) {
    PyErr_SetString(PyExc_ValueError,
                    fmt::format("expected a tuple of length 2, got one of length {}", n).c_str());
    spatial_raise(param);
  }
  // Braces evaluate left to right, so when both items are bad the error is the one for the
  // latitude name.
  return {spatial_str(PyTuple_GET_ITEM(obj, 0), param), spatial_str(PyTuple_GET_ITEM(obj, 1), param)};
}

PyRef spatial_pair_to_py(const TypePropertyKey& pair) {
  // PyTuple_Pack adds its own references to the two strings, so a and b can release theirs on
  // return.
  PyRef a = make_str(pair.first);
  PyRef b = make_str(pair.second);
  return checked(PyTuple_Pack(2, a.get(), b.get()));
}

PyRef spatial_float(double v) { return checked(PyFloat_FromDouble(v)); }

// The keys are the keyword names of set_spatial and pairs come out as tuples, the form that method
// accepts. Parts that were not declared are left out, so an empty declaration gives an empty dict.
PyRef spatial_config_to_dict(const SpatialConfig& config) {
  PyRef out = checked(PyDict_New());
  if (config.location) dict_set(out.get(), "location", spatial_pair_to_py(*config.location));
  if (config.geometry) dict_set(out.get(), "geometry", make_str(*config.geometry));
  if (!config.points.empty()) {
    PyRef points = checked(PyDict_New());
    for (const auto& [name, pair] : config.points)
      dict_set(points.get(), name, spatial_pair_to_py(pair));
    dict_set(out.get(), "points", points);
  }
  if (!config.shapes.empty()) {
    PyRef shapes = checked(PyDict_New());
    for (const auto& [name, field] : config.shapes)
      dict_set(shapes.get(), name, make_str(field));
    dict_set(out.get(), "shapes", shapes);
  }
  return out;
}

// The WKT text of a str, or of an object's string `wkt` attribute (a shapely geometry).
std::string spatial_wkt_text(PyObject* obj) {
  // A str is taken as it is, with no check that it holds valid WKT; a bad geometry shows up later,
  // when the text is used.
  if (PyUnicode_Check(obj)) return arg_str(obj, "wkt");
  // Reading the attribute can run Python code, since wkt may be a property. The callers therefore
  // do this before they borrow the handle.
  PyObject* attr = PyObject_GetAttrString(obj, "wkt");
  if (attr == nullptr) {
    // A missing attribute is replaced by a message that says what is expected. Another exception
    // raised inside the property is passed on unchanged.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      throw_type_error(
          "Expected a WKT string or a geometry object with a .wkt property (e.g. shapely "
          "geometry)");
    }
    throw_pending();
  }
  // PyObject_GetAttrString returns a new reference, so it is taken over here, not counted again.
  PyRef wkt = PyRef::steal(attr);
  if (!PyUnicode_Check(wkt.get()))
    throw_type_error("Object has a .wkt attribute but it did not return a string");
  return arg_str(wkt.get(), "wkt");
}

const char* const kSpShapelyMissing =
    "shapely is required for as_shapely=True. Install it with: pip install shapely";

PyRef spatial_import_shapely(const char* module) {
  PyObject* m = PyImport_ImportModule(module);
  if (m == nullptr) {
    // Whatever the import raised is cleared and replaced by an ImportError with the install hint.
    // Both the "shapely" and the "shapely.geometry" import report the same text.
    PyErr_Clear();
    throw_error(PyExc_ImportError, kSpShapelyMissing);
  }
  return PyRef::steal(m);
}

PyRef spatial_shapely_point(double lat, double lon) {
  PyRef geometry = spatial_import_shapely("shapely.geometry");
  PyRef point = checked(PyObject_GetAttrString(geometry.get(), "Point"));
  // Shapely points are (x, y), which means longitude first. Latitude 59.9 and longitude 10.7
  // become Point((10.7, 59.9)); swapping the two would still give a valid point, but in the wrong
  // place.
  PyRef x = spatial_float(lon);
  PyRef y = spatial_float(lat);
  PyRef coords = checked(PyTuple_Pack(2, x.get(), y.get()));
  // The constructor gets the coordinate pair as one tuple argument, not as two numbers.
  return checked(PyObject_CallOneArg(point.get(), coords.get()));
}

// Shared by centroid and wkt_centroid. The shapely import happens only on the as_shapely path, so
// the dict form works without shapely installed.
PyRef spatial_position_out(const cypher::GeoPoint& p, bool as_shapely) {
  if (as_shapely) return spatial_shapely_point(p.lat, p.lon);
  PyRef out = checked(PyDict_New());
  dict_set(out.get(), "latitude", spatial_float(p.lat));
  dict_set(out.get(), "longitude", spatial_float(p.lon));
  return out;
}

// ---- set_spatial, spatial --------------------------------------------------------------------

constexpr const char* kSetSpatialParams[] = {"node_type"};
// Keyword-only parameters take the argv slots after the positional one: location is argv[1],
// geometry argv[2], points argv[3] and shapes argv[4]. Reordering this list means changing the
// indexes in kg_set_spatial.
constexpr KeywordOnlyParam kSpSetSpatialKeywords[] = {
    {"location", false}, {"geometry", false}, {"points", false}, {"shapes", false}};
constexpr FunctionDescription kSetSpatialDesc{"KnowledgeGraph", "set_spatial", kSetSpatialParams,
                                              0, 1, kSpSetSpatialKeywords};

PyRef kg_set_spatial(PyObject* self, const FastArgs& call) {
  PyObject* argv[5] = {};
  extract_arguments(kSetSpatialDesc, call, argv);
  const std::string node_type = arg_str(argv[0], "node_type");
  // The declaration is built in full from the arguments before the handle is borrowed, so an error
  // in any of them leaves the graph as it was. Parts not given stay unset, and since the new
  // declaration replaces the old one, a call with only geometry drops an earlier location.
  SpatialConfig config;
  if (!is_absent(argv[1])) config.location = spatial_string_pair(argv[1], "location");
  if (!is_absent(argv[2])) config.geometry = arg_str(argv[2], "geometry");
  PyObject* points = is_absent(argv[3]) ? nullptr : arg_dict(argv[3], "points");
  PyObject* shapes = is_absent(argv[4]) ? nullptr : arg_dict(argv[4], "shapes");
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // PyDict_Next keeps its place in pos and must start from 0. The keys and values it yields are
  // borrowed from the dict, so they are converted to C++ strings at once.
  Py_ssize_t pos = 0;
  // A failing entry raises its own conversion error, not noted with the parameter.
  while (points != nullptr && PyDict_Next(points, &pos, &key, &value)) {
    std::string name = spatial_str(key, nullptr);
    // The right side of an assignment is evaluated first, so the pair is converted before an entry
    // for the name is created.
    config.points[std::move(name)] = spatial_string_pair(value, nullptr);
  }
  // Back to 0 for the second dict; a leftover position from points would skip entries of shapes or
  // end the loop early.
  pos = 0;
  while (shapes != nullptr && PyDict_Next(shapes, &pos, &key, &value)) {
    std::string name = spatial_str(key, nullptr);
    config.shapes[std::move(name)] = spatial_str(value, nullptr);
  }

  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  // The guard comes before the graph is prepared, so a write it refuses does not get as far as
  // copying or changing the graph.
  guard_write(handle);
  // Takes handle.graph by reference, as the graph may have to be copied when a snapshot or session
  // still shares it. The change must go through the returned reference, not through one taken from
  // handle.graph earlier.
  DirGraph& graph = prepare_graph_for_write(handle.graph);
  graph.set_spatial_config(node_type, std::move(config));
  // Runs after the change is in the graph and while the exclusive borrow is still held.
  run_logged_write(handle);
  return PyRef::borrow(Py_None);
}

constexpr const char* kSpatialParams[] = {"node_type"};
constexpr FunctionDescription kSpatialDesc{"KnowledgeGraph", "spatial", kSpatialParams, 0, 0};

PyRef kg_spatial(PyObject* self, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kSpatialDesc, call, argv);
  const std::optional<std::string> node_type = opt_str(argv[0], "node_type");
  SharedBorrow borrow(self);
  const DirGraph& graph = *handle_of(self).graph;
  if (node_type) {
    // A type without a declaration gives None, not an error and not an empty dict, whether or not
    // the graph knows the type.
    auto it = graph.spatial_configs.find(*node_type);
    if (it == graph.spatial_configs.end()) return PyRef::borrow(Py_None);
    return spatial_config_to_dict(it->second);
  }
  // Without a node_type the result is a dict from type to declaration, and None when there are no
  // declarations at all.
  if (graph.spatial_configs.empty()) return PyRef::borrow(Py_None);
  PyRef out = checked(PyDict_New());
  for (const auto& [type, config] : graph.spatial_configs)
    dict_set(out.get(), type, spatial_config_to_dict(config));
  return out;
}

// ---- filters ---------------------------------------------------------------------------------

// The handle a filter returns: the kept nodes as the one root group, the filter as the only
// operation of the level and the only plan step.
PyRef spatial_filtered_handle(PyObject* self, std::vector<std::uint32_t> kept,
                              const char* operation, const char* step,
                              const std::vector<std::string>& warnings) {
  // The result starts from the source handle, then make_mut gives it a selection of its own, so
  // clearing it below does not empty the selection of the handle the filter was called on.
  KnowledgeGraphHandle result = with_selection(handle_of(self));
  CurrentSelection& selection = result.selection.make_mut();
  selection.clear();
  // Relies on clear() leaving one level in place, since front() on an empty container is
  // undefined.
  SelectionLevel& root = selection.levels.front();
  // The count must be read before kept is moved into the group, as a moved-from vector no longer
  // tells how many nodes passed.
  const std::uint64_t count = kept.size();
  // When nothing passed, no group is added, but written is still set below. An empty result is
  // thus marked as written and keeps its operation and plan step like a full one.
  if (!kept.empty()) root.set_group(std::nullopt, std::move(kept));
  root.written = true;
  root.operations.push_back(CustomOperation{operation});
  // Both numbers of the step are the kept count: with 3 nodes kept it records 3 and 3, not the
  // number of nodes visited.
  selection.execution_plan.push_back(PlanStep{count, step, std::nullopt, count});
  warn_all(warnings);
  return knowledge_graph_into_py(std::move(result));
}

// The names a latitude/longitude filter reads that no visited node of a type has. A node
// without coordinates may be placed by its geometry instead, so with a geometry to fall back
// on the position names alone say nothing.
std::vector<std::string> position_field_warnings(const DirGraph& graph,
                                                 const std::vector<std::uint32_t>& nodes,
                                                 const SpatialPositionFields& fields,
                                                 const char* call) {
  if (fields.geometry) return {};
  return unknown_filter_property_warnings(graph, std::span<const std::uint32_t>(nodes),
                                          {fields.lat, fields.lon}, call);
}

// The two latitudes come first, then the two longitudes, all four required. This differs from the
// min x, min y, max x, max y order used for the shapely box in kg_bounds.
constexpr const char* kSpBoundsFilterParams[] = {"min_lat", "max_lat", "min_lon",
                                               "max_lon", "lat_field", "lon_field"};
constexpr FunctionDescription kSpWithinBoundsDesc{"KnowledgeGraph", "within_bounds",
                                                kSpBoundsFilterParams, 0, 4};
constexpr const char* kSpNearParams[] = {"center_lat", "center_lon", "max_distance", "lat_field",
                                       "lon_field"};
constexpr FunctionDescription kSpNearDesc{"KnowledgeGraph", "near_point", kSpNearParams, 0, 3};
// Differs from kSpNearParams in the third name alone, which carries the unit. The positions match,
// so spatial_near can read both lists with the same indexes.
constexpr const char* kSpNearMParams[] = {"center_lat", "center_lon", "max_distance_m",
                                        "lat_field", "lon_field"};
constexpr FunctionDescription kSpNearMDesc{"KnowledgeGraph", "near_point_m", kSpNearMParams, 0, 3};
constexpr const char* kSpContainsParams[] = {"lat", "lon", "geometry_field"};
constexpr FunctionDescription kSpContainsDesc{"KnowledgeGraph", "contains_point", kSpContainsParams,
                                            0, 2};
constexpr const char* kSpIntersectsParams[] = {"query_wkt", "geometry_field"};
constexpr FunctionDescription kSpIntersectsDesc{"KnowledgeGraph", "intersects_geometry",
                                              kSpIntersectsParams, 0, 1};

// Visited nodes and the position fields of a latitude/longitude method.
struct SpatialScope {
  // These are the nodes before filtering. Filters, warnings and summaries all work on this same
  // list.
  std::vector<std::uint32_t> nodes;
  SpatialPositionFields fields;
};

// Reads the graph and the selection of the handle, so the caller must hold a borrow for the call.
SpatialScope spatial_scope(const KnowledgeGraphHandle& handle, std::optional<std::string> lat,
                           std::optional<std::string> lon) {
  const DirGraph& graph = *handle.graph;
  SpatialScope scope;
  scope.nodes = spatial_visit_nodes(graph, *handle.selection);
  // The nodes have to be collected first, because the declaration is looked up from them. Names
  // given by the caller are passed along with it and can take the place of declared ones; the
  // resulting fields may also carry a geometry to fall back on.
  scope.fields = spatial_position_fields(spatial_config_of_first(graph, scope.nodes),
                                         std::move(lat), std::move(lon));
  return scope;
}

PyRef kg_within_bounds(PyObject* self, const FastArgs& call) {
  PyObject* argv[6] = {};
  extract_arguments(kSpWithinBoundsDesc, call, argv);
  const double min_lat = arg_f64(argv[0], "min_lat");
  const double max_lat = arg_f64(argv[1], "max_lat");
  const double min_lon = arg_f64(argv[2], "min_lon");
  const double max_lon = arg_f64(argv[3], "max_lon");
  std::optional<std::string> lat = opt_str(argv[4], "lat_field");
  std::optional<std::string> lon = opt_str(argv[5], "lon_field");
  ExclusiveBorrow borrow(self);
  const KnowledgeGraphHandle& handle = handle_of(self);
  SpatialScope scope = spatial_scope(handle, std::move(lat), std::move(lon));
  // Worked out on the visited nodes, not on the kept ones. A misspelt field name usually leaves
  // nothing in the result, and that is the case in which the warning is needed.
  const std::vector<std::string> warnings =
      position_field_warnings(*handle.graph, scope.nodes, scope.fields, "within_bounds()");
  std::vector<std::uint32_t> kept = spatial_within_bounds(*handle.graph, scope.nodes, scope.fields,
                                                          min_lat, max_lat, min_lon, max_lon);
  // The filter is recorded under two spellings: lower case for the operation of the level, upper
  // case for the plan step.
  return spatial_filtered_handle(self, std::move(kept), "within_bounds", "WITHIN_BOUNDS",
                                 warnings);
}

// One body for both distance filters, with the unit fixed at compile time. kMetres picks the
// description, the parameter name in errors, the name in warnings, the distance function and the
// recorded labels; these have to switch together.
template <bool kMetres>
PyRef spatial_near(PyObject* self, const FastArgs& call) {
  const FunctionDescription& desc = kMetres ? kSpNearMDesc : kSpNearDesc;
  PyObject* argv[5] = {};
  extract_arguments(desc, call, argv);
  const double center_lat = arg_f64(argv[0], "center_lat");
  const double center_lon = arg_f64(argv[1], "center_lon");
  const double max_distance = arg_f64(argv[2], kMetres ? "max_distance_m" : "max_distance");
  std::optional<std::string> lat = opt_str(argv[3], "lat_field");
  std::optional<std::string> lon = opt_str(argv[4], "lon_field");
  ExclusiveBorrow borrow(self);
  const KnowledgeGraphHandle& handle = handle_of(self);
  SpatialScope scope = spatial_scope(handle, std::move(lat), std::move(lon));
  const std::vector<std::string> warnings = position_field_warnings(
      *handle.graph, scope.nodes, scope.fields, kMetres ? "near_point_m()" : "near_point()");
  // The same number means very different distances: max_distance 1 in near_point is one degree,
  // about 111 km along a meridian, while 1 in near_point_m is one metre.
  std::vector<std::uint32_t> kept =
      kMetres ? spatial_near_point_m(*handle.graph, scope.nodes, scope.fields, center_lat,
                                     center_lon, max_distance)
              : spatial_near_point(*handle.graph, scope.nodes, scope.fields, center_lat,
                                   center_lon, max_distance);
  return kMetres ? spatial_filtered_handle(self, std::move(kept), "near_point_m", "NEAR_POINT_M",
                                           warnings)
                 : spatial_filtered_handle(self, std::move(kept), "near_point", "NEAR_POINT",
                                           warnings);
}

PyRef kg_near_point(PyObject* self, const FastArgs& call) { return spatial_near<false>(self, call); }
PyRef kg_near_point_m(PyObject* self, const FastArgs& call) {
  return spatial_near<true>(self, call);
}

// Visited nodes and the geometry field of a geometry method.
std::pair<std::vector<std::uint32_t>, std::string> spatial_shape_scope(
    const KnowledgeGraphHandle& handle, std::optional<std::string> geometry_field) {
  // Counterpart of spatial_scope for filters that read a geometry. It too must run under the
  // caller's borrow.
  const DirGraph& graph = *handle.graph;
  std::vector<std::uint32_t> nodes = spatial_visit_nodes(graph, *handle.selection);
  // A field named by the caller makes the declaration irrelevant, so the lookup is skipped and
  // config stays null. Without one, the name is derived from the declaration found through the
  // visited nodes, if there is one.
  const SpatialConfig* config =
      geometry_field ? nullptr : spatial_config_of_first(graph, nodes);
  // Braces evaluate left to right, so nodes has already been moved out when the field name is
  // worked out. This is why config is looked up in a separate step before.
  return {std::move(nodes), spatial_geometry_field_name(config, std::move(geometry_field))};
}

PyRef kg_contains_point(PyObject* self, const FastArgs& call) {
  PyObject* argv[3] = {};
  extract_arguments(kSpContainsDesc, call, argv);
  // The point is given as latitude, then longitude, and is passed on in that order, whereas WKT
  // text writes x before y, that is longitude first.
  const double lat = arg_f64(argv[0], "lat");
  const double lon = arg_f64(argv[1], "lon");
  std::optional<std::string> field = opt_str(argv[2], "geometry_field");
  ExclusiveBorrow borrow(self);
  const KnowledgeGraphHandle& handle = handle_of(self);
  auto [nodes, name] = spatial_shape_scope(handle, std::move(field));
  // Here the geometry field is the sole name the filter reads, so it is checked without the
  // exception that position_field_warnings makes.
  const std::vector<std::string> warnings = unknown_filter_property_warnings(
      *handle.graph, std::span<const std::uint32_t>(nodes), {name}, "contains_point()");
  std::vector<std::uint32_t> kept = spatial_contains_point(*handle.graph, nodes, name, lat, lon);
  return spatial_filtered_handle(self, std::move(kept), "contains_point", "CONTAINS_POINT",
                                 warnings);
}

PyRef kg_intersects_geometry(PyObject* self, const FastArgs& call) {
  PyObject* argv[2] = {};
  extract_arguments(kSpIntersectsDesc, call, argv);
  // Converted before the query although it comes second in the signature, so when both arguments
  // are bad the error is the one about geometry_field.
  std::optional<std::string> field = opt_str(argv[1], "geometry_field");
  // May run the wkt property of a Python object, and is therefore finished before the exclusive
  // borrow begins.
  const std::string query = spatial_wkt_text(argv[0]);
  ExclusiveBorrow borrow(self);
  const KnowledgeGraphHandle& handle = handle_of(self);
  auto [nodes, name] = spatial_shape_scope(handle, std::move(field));
  const std::vector<std::string> warnings = unknown_filter_property_warnings(
      *handle.graph, std::span<const std::uint32_t>(nodes), {name}, "intersects_geometry()");
  // The result holds either the kept nodes or an error text. The error is raised as ValueError
  // before a new handle is built, so it cannot be mistaken for a filter that matched nothing.
  auto kept = spatial_intersects(*handle.graph, nodes, name, query);
  if (auto* error = std::get_if<std::string>(&kept)) throw_value_error(*error);
  return spatial_filtered_handle(self, std::get<std::vector<std::uint32_t>>(std::move(kept)),
                                 "intersects_geometry", "INTERSECTS_GEOMETRY", warnings);
}

// ---- summaries -------------------------------------------------------------------------------

constexpr const char* kSpSummaryParams[] = {"lat_field", "lon_field", "as_shapely"};
// All three parameters are optional for both summaries, hence 0 required; spatial_summary_args
// reads them for either description.
constexpr FunctionDescription kSpBoundsDesc{"KnowledgeGraph", "bounds", kSpSummaryParams, 0, 0};
constexpr FunctionDescription kSpCentroidDesc{"KnowledgeGraph", "centroid", kSpSummaryParams, 0, 0};
constexpr const char* kSpWktCentroidParams[] = {"wkt_string", "as_shapely"};
constexpr FunctionDescription kSpWktCentroidDesc{"KnowledgeGraph", "wkt_centroid",
                                               kSpWktCentroidParams, 0, 1};

// The arguments (lat_field, lon_field, as_shapely) of the two selection summaries, read in that
// order before the handle is borrowed.
struct SpatialSummaryArgs {
  std::optional<std::string> lat;
  std::optional<std::string> lon;
  bool as_shapely = false;
};

SpatialSummaryArgs spatial_summary_args(const FunctionDescription& desc, const FastArgs& call) {
  PyObject* argv[3] = {};
  extract_arguments(desc, call, argv);
  SpatialSummaryArgs a;
  a.lat = opt_str(argv[0], "lat_field");
  a.lon = opt_str(argv[1], "lon_field");
  // A missing flag means false. A value that is given, None included, goes to arg_bool for
  // conversion.
  a.as_shapely = argv[2] != nullptr && arg_bool(argv[2], "as_shapely");
  return a;
}

PyRef kg_bounds(PyObject* self, const FastArgs& call) {
  SpatialSummaryArgs args = spatial_summary_args(kSpBoundsDesc, call);
  // Copied out here because the name args is used again for the call tuple inside the shapely
  // branch.
  const bool as_shapely = args.as_shapely;
  // The summaries read the handle and build no new selection, so a shared borrow is enough. It
  // stays held while the result is built, including the shapely calls.
  SharedBorrow borrow(self);
  const KnowledgeGraphHandle& handle = handle_of(self);
  SpatialScope scope = spatial_scope(handle, std::move(args.lat), std::move(args.lon));
  std::optional<SpatialExtent> e = spatial_bounds(*handle.graph, scope.nodes, scope.fields);
  // Returned before the shapely branch, so a selection without positions gives None even when
  // as_shapely is set and shapely is not installed.
  if (!e) return PyRef::borrow(Py_None);
  if (as_shapely) {
    PyRef shapely = spatial_import_shapely("shapely");
    PyRef box = checked(PyObject_GetAttrString(shapely.get(), "box"));
    // The box takes min x, min y, max x, max y, with longitude as x. Latitudes 1 to 2 and
    // longitudes 3 to 4 become box(3, 1, 4, 2).
    PyRef a = spatial_float(e->min_lon);
    PyRef b = spatial_float(e->min_lat);
    PyRef c = spatial_float(e->max_lon);
    PyRef d = spatial_float(e->max_lat);
    // The four numbers are separate positional arguments here, unlike the point constructor, which
    // gets one tuple. PyTuple_Pack takes its own references, so the floats may be released
    // afterwards.
    PyRef args = checked(PyTuple_Pack(4, a.get(), b.get(), c.get(), d.get()));
    return checked(PyObject_Call(box.get(), args.get(), nullptr));
  }
  PyRef out = checked(PyDict_New());
  dict_set(out.get(), "min_lat", spatial_float(e->min_lat));
  dict_set(out.get(), "max_lat", spatial_float(e->max_lat));
  dict_set(out.get(), "min_lon", spatial_float(e->min_lon));
  dict_set(out.get(), "max_lon", spatial_float(e->max_lon));
  return out;
}

PyRef kg_centroid(PyObject* self, const FastArgs& call) {
  SpatialSummaryArgs args = spatial_summary_args(kSpCentroidDesc, call);
  const bool as_shapely = args.as_shapely;
  SharedBorrow borrow(self);
  const KnowledgeGraphHandle& handle = handle_of(self);
  SpatialScope scope = spatial_scope(handle, std::move(args.lat), std::move(args.lon));
  std::optional<cypher::GeoPoint> c = spatial_centroid(*handle.graph, scope.nodes, scope.fields);
  // As in kg_bounds, no position at all gives None before shapely is imported.
  if (!c) return PyRef::borrow(Py_None);
  return spatial_position_out(*c, as_shapely);
}

PyRef kg_wkt_centroid(PyObject* self, const FastArgs& call) {
  PyObject* argv[2] = {};
  extract_arguments(kSpWktCentroidDesc, call, argv);
  // Read before the geometry, so a bad flag is reported first when both arguments are wrong.
  const bool as_shapely = argv[1] != nullptr && arg_bool(argv[1], "as_shapely");
  // The centroid depends on this text alone; neither the graph nor the selection of the handle is
  // consulted.
  const std::string text = spatial_wkt_text(argv[0]);
  SharedBorrow borrow(self);
  auto centroid = spatial_wkt_centroid(text);
  // The result is either a point or an error text, and the text is raised as ValueError with a
  // prefix that says which calculation failed. The std::get below relies on this check having
  // ruled out the error.
  if (auto* error = std::get_if<std::string>(&centroid))
    throw_value_error("Failed to calculate centroid: " + *error);
  return spatial_position_out(std::get<cypher::GeoPoint>(centroid), as_shapely);
}

// The signature line at the start of each text repeats the parameter names and defaults by hand.
// It has to be kept in step with the descriptions above, which are what the argument handling
// uses.
const PyMethodDef kSpatialMethods[] = {
    method_kw<&kg_set_spatial>(
        "set_spatial",
        "set_spatial($self, node_type, *, location=None, geometry=None, points=None, "
        "shapes=None)\n--\n\n"
        "Declare the spatial properties of a node type: location=(lat_field, lon_field), "
        "geometry=WKT field, points={name: (lat_field, lon_field)}, shapes={name: WKT field}. "
        "Replaces the type's earlier declaration whole."),
    method_kw<&kg_spatial>("spatial",
                           "spatial($self, node_type=None)\n--\n\n"
                           "The spatial declaration of a node type (or of every type) as a dict, "
                           "or None when there is none."),
    method_kw<&kg_within_bounds>(
        "within_bounds",
        "within_bounds($self, min_lat, max_lat, min_lon, max_lon, lat_field=None, "
        "lon_field=None)\n--\n\n"
        "Keep the selected nodes whose position lies in the box (edges included)."),
    method_kw<&kg_near_point>(
        "near_point",
        "near_point($self, center_lat, center_lon, max_distance, lat_field=None, "
        "lon_field=None)\n--\n\n"
        "Keep the selected nodes within max_distance degrees (plain Euclidean distance) of the "
        "center."),
    method_kw<&kg_near_point_m>(
        "near_point_m",
        "near_point_m($self, center_lat, center_lon, max_distance_m, lat_field=None, "
        "lon_field=None)\n--\n\n"
        "Keep the selected nodes within max_distance_m metres (geodesic, WGS84) of the center."),
    method_kw<&kg_contains_point>(
        "contains_point",
        "contains_point($self, lat, lon, geometry_field=None)\n--\n\n"
        "Keep the selected nodes whose WKT polygon contains the point strictly inside."),
    method_kw<&kg_intersects_geometry>(
        "intersects_geometry",
        "intersects_geometry($self, query_wkt, geometry_field=None)\n--\n\n"
        "Keep the selected nodes whose WKT geometry intersects the query (WKT text or an object "
        "with a .wkt attribute, such as a shapely geometry)."),
    method_kw<&kg_bounds>(
        "bounds",
        "bounds($self, lat_field=None, lon_field=None, as_shapely=False)\n--\n\n"
        "The latitude/longitude extent of the selected nodes as a dict (or a shapely box), or "
        "None when no node has a position."),
    method_kw<&kg_centroid>(
        "centroid",
        "centroid($self, lat_field=None, lon_field=None, as_shapely=False)\n--\n\n"
        "The mean position of the selected nodes as a dict (or a shapely Point), or None when "
        "no node has a position."),
    method_kw<&kg_wkt_centroid>(
        "wkt_centroid",
        "wkt_centroid($self, wkt_string, as_shapely=False)\n--\n\n"
        "The centroid of a WKT geometry as {'latitude': y, 'longitude': x} (or a shapely "
        "Point)."),
};

const MethodBlock kSpatialBlock{kSpatialMethods, {}, {}};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kSpatialBlock,
                           block_priority(BlockOrder::KgSpatial))

}  // namespace tovlex::py
