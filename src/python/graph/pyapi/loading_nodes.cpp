// KnowledgeGraph.add_nodes: the rows of a pandas frame become nodes of one type.
#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/languages/cypher/executor/scalar_functions/unicode_text.h"
#include "engine/mutation/bulk/node_upsert.h"
#include "engine/mutation/write_prologue.h"
#include "engine/util/clock.h"
#include "python/binding/class_def.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/datatypes/py_in.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/graph/pyapi/write_guard.h"
#include "python/graph/pyapi/loading_column_roles.h"
#include "python/graph/pyapi/loading_embeddings.h"
#include "python/graph/pyapi/loading_frames.h"
#include "python/graph/pyapi/loading_methods.h"
#include "python/graph/pyapi/loading_reports.h"
#include "python/graph/pyapi/loading_timeseries.h"

namespace tovlex::py {

namespace {

// The position of a name here is its index in argv in convert_add_nodes_arguments: data is 0,
// timeseries is 8, on_invalid is 14. Inserting a name in the middle shifts every later index, and
// a longer list also needs a larger argv.
constexpr const char* kAddNodesParams[] = {
    "data",           "node_type",   "unique_id_field", "node_title_field",
    "columns",        "conflict_handling", "skip_columns", "column_types",
    "timeseries",     "nullable_int_downcast", "labels", "managed_reload",
    "git_sha",        "modified_by", "on_invalid",
};
constexpr FunctionDescription kDesc{"KnowledgeGraph", "add_nodes", kAddNodesParams, 0, 3};

// The PyObject pointers are borrowed from the call's arguments and must not outlive it. The text
// fields are C++ copies, which lets the upsert use them while the interpreter lock is released.
struct AddNodesArgs {
  PyObject* data = nullptr;
  std::string node_type;
  std::string unique_id_field;
  std::optional<std::string> node_title_field;
  PyObject* columns = nullptr;       // list, or null
  std::optional<std::string> conflict_handling;
  PyObject* skip_columns = nullptr;  // list, or null
  PyObject* column_types = nullptr;  // dict, or null
  PyObject* timeseries = nullptr;    // dict, or null
  bool nullable_int_downcast = false;
  std::optional<std::vector<std::string>> labels;
  bool managed_reload = false;
  std::optional<std::string> git_sha;
  std::optional<std::string> modified_by;
  std::string on_invalid = "warn";
};

AddNodesArgs convert_add_nodes_arguments(const FastArgs& call) {
  PyObject* argv[15] = {};
  extract_arguments(kDesc, call, argv);
  AddNodesArgs a;
  a.data = argv[0];
  a.node_type = arg_str(argv[1], "node_type");
  a.unique_id_field = arg_str(argv[2], "unique_id_field");
  a.node_title_field = opt_str(argv[3], "node_title_field");
  if (!is_absent(argv[4])) a.columns = arg_list(argv[4], "columns");
  a.conflict_handling = opt_str(argv[5], "conflict_handling");
  if (!is_absent(argv[6])) a.skip_columns = arg_list(argv[6], "skip_columns");
  if (!is_absent(argv[7])) a.column_types = arg_dict(argv[7], "column_types");
  if (!is_absent(argv[8])) a.timeseries = arg_dict(argv[8], "timeseries");
  // Unlike the is_absent cases, the two flags and on_invalid keep their defaults only when the
  // argument was not passed; any object passed, None included, goes to the converter.
  if (argv[9] != nullptr) a.nullable_int_downcast = arg_bool(argv[9], "nullable_int_downcast");
  if (!is_absent(argv[10])) a.labels = arg_str_list(argv[10], "labels");
  if (argv[11] != nullptr) a.managed_reload = arg_bool(argv[11], "managed_reload");
  a.git_sha = opt_str(argv[12], "git_sha");
  a.modified_by = opt_str(argv[13], "modified_by");
  if (argv[14] != nullptr) a.on_invalid = arg_str(argv[14], "on_invalid");
  return a;
}

// False when the graph has no schema, the schema does not list the type, or the type has no layer.
// The layer name is compared exactly.
bool is_runtime_layer(const DirGraph& graph, const std::string& node_type) {
  if (!graph.schema_definition) return false;
  auto it = graph.schema_definition->node_schemas.find(node_type);
  return it != graph.schema_definition->node_schemas.end() && it->second.layer &&
         *it->second.layer == "runtime";
}

// Starts from a report in which only the timestamp is set, so the dict has the usual report keys,
// then adds three that tell the caller why nothing was loaded.
PyRef managed_reload_skip(const std::string& node_type) {
  NodeOperationReport report;
  report.timestamp = utc_now();
  PyRef dict = node_report_dict(report);
  dict_set(dict.get(), "skipped_runtime_layer", PyRef::borrow(Py_True));
  dict_set(dict.get(), "node_type", make_str(node_type));
  dict_set(dict.get(), "message",
           make_str(fmt::format("'{}' is a runtime-owned type — skipped in managed reload",
                                node_type)));
  return dict;
}

// The (column, type) pairs of column_types in dict order; keys and values must be str.
ColumnTypePairs column_type_pairs(PyObject* column_types) {
  ColumnTypePairs pairs;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // PyDict_Next lends its key and value without adding references, so both are copied into strings
  // before the next step.
  while (PyDict_Next(column_types, &pos, &key, &value)) {
    pairs.emplace_back(arg_str(key, "column_types"), arg_str(value, "column_types"));
  }
  return pairs;
}

// Builds a new dict for the frame converter, so the caller's own column_types is left as it was
// passed.
PyRef pairs_to_dict(const ColumnTypePairs& pairs) {
  PyRef dict = checked(PyDict_New());
  for (const auto& [column, type] : pairs) {
    PyRef key = make_str(column);
    PyRef value = make_str(type);
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw_pending();
  }
  return dict;
}

// A configuration that is absent leaves the type's earlier one in place; a temporal one that is
// present replaces the earlier one whole.
void apply_type_configs(DirGraph& graph, const std::string& node_type,
                        std::optional<SpatialConfig> spatial,
                        std::optional<TemporalConfig> temporal) {
  if (spatial) graph.set_spatial_config(node_type, std::move(*spatial));
  if (temporal) graph.temporal_configs.insert_or_assign(node_type, std::move(*temporal));
}

// Adds every label to every node whose id occurs in the frame, whether this load created,
// updated or left it alone.
void apply_node_labels(DirGraph& graph, const std::string& node_type, PyObject* data,
                       const std::string& unique_id_field, const std::vector<std::string>& labels) {
  std::vector<InternedKey> keys;
  keys.reserve(labels.size());
  for (const std::string& label : labels) keys.push_back(graph.interner.intern(label));
  PyRef key = make_str(unique_id_field);
  PyRef column = checked(PyObject_GetItem(data, key.get()));
  // tolist turns the column into a plain Python list, whose items py_to_value can convert one at a
  // time.
  PyRef ids = checked(PyObject_CallMethod(column.get(), "tolist", nullptr));
  if (!PyList_Check(ids.get())) throw_wrong_type(ids.get(), "list", unique_id_field.c_str());
  PyRef shape = checked(PyObject_GetAttrString(data, "shape"));
  PyRef first = checked(PySequence_GetItem(shape.get(), 0));
  // The smaller of the two counts keeps the index within the list even if the frame's shape and
  // the id list disagree.
  const std::uint64_t rows = std::min<std::uint64_t>(
      arg_u64(first.get(), "shape"), static_cast<std::uint64_t>(PyList_GET_SIZE(ids.get())));
  std::vector<std::uint32_t> targets;
  targets.reserve(rows);
  for (std::uint64_t k = 0; k < rows; ++k) {
    const Value id = py_to_value(PyList_GET_ITEM(ids.get(), static_cast<Py_ssize_t>(k)));
    // An id without a node, such as that of a skipped row, is passed over. An id that occurs twice
    // puts its node in `targets` twice.
    if (std::optional<std::uint32_t> node = graph.lookup_by_id(node_type, id)) {
      targets.push_back(*node);
    }
  }
  for (InternedKey label : keys) graph.add_labels(targets, label);
}

}  // namespace

// Up to prepare_graph_for_write the steps read, convert and refuse without changing the graph's
// data. After it come the upsert and then the steps that need the new nodes. A new check belongs
// in the first part, since nothing here undoes an upsert that has succeeded.
PyRef kg_add_nodes(PyObject* self, const FastArgs& call) {
  const AddNodesArgs a = convert_add_nodes_arguments(call);
  // Held to the end of the call, including the stretch where the interpreter lock is released and
  // other Python threads can run.
  ExclusiveBorrow borrow(self, kSingleOwnerMessage);
  KnowledgeGraphHandle& handle = handle_of(self);
  guard_write(handle);
  const OnInvalid mode = OnInvalid::parse(a.on_invalid);
  // Comes after on_invalid is parsed and before the frame is looked at: a wrong mode still raises
  // for a runtime type, but `data` is not examined.
  if (a.managed_reload && is_runtime_layer(*handle.graph, a.node_type)) {
    return managed_reload_skip(a.node_type);
  }

  std::optional<TimeseriesSpec> timeseries;
  if (a.timeseries != nullptr) timeseries = parse_timeseries_dict(a.timeseries);

  ColumnTypePairs type_pairs;
  std::vector<std::string> embedding_columns;
  if (a.column_types != nullptr) {
    type_pairs = column_type_pairs(a.column_types);
    for (const auto& [column, type] : type_pairs) {
      // The type is lowercased first, so "Embedding" works too. The names are collected now
      // because type_pairs is moved from further down.
      if (cypher::to_lower_full(type) == "embedding") embedding_columns.push_back(column);
    }
  }

  const std::vector<std::string> frame_columns = frame_column_labels(a.data);
  std::vector<std::string> required{a.unique_id_field};
  if (a.node_title_field) required.push_back(*a.node_title_field);
  std::vector<std::string> property_columns =
      select_load_columns(frame_columns, required, a.columns, a.skip_columns);
  auto excluded = [](const std::vector<std::string>& names) {
    return [&names](const std::string& c) {
      return std::find(names.begin(), names.end(), c) != names.end();
    };
  };
  // Removed after the selection, so these columns stay out of the properties even when `columns`
  // names them. With frame columns id, name, vec and vec typed as embedding, id, name, vec becomes
  // id, name. The columns of a time series are taken out the same way.
  std::erase_if(property_columns, excluded(embedding_columns));
  if (timeseries) std::erase_if(property_columns, excluded(add_nodes_column_list(*timeseries)));

  std::optional<SpatialConfig> spatial;
  std::optional<TemporalConfig> temporal;
  // Stays empty when no column_types were passed; the converter then receives a null pointer.
  PyRef conversion_types;
  if (a.column_types != nullptr) {
    auto parsed = parse_temporal_location_config(std::move(type_pairs));
    if (auto* error = std::get_if<std::string>(&parsed)) throw_value_error(*error);
    auto& roles = std::get<TemporalLocationColumns>(parsed);
    spatial = std::move(roles.spatial);
    temporal = std::move(roles.temporal);
    conversion_types = pairs_to_dict(roles.pairs);
  }

  // With a time series each id has several rows; its node takes the first one's properties.
  PyRef node_rows = PyRef::borrow(a.data);
  if (timeseries) {
    PyRef method = checked(PyObject_GetAttrString(a.data, "drop_duplicates"));
    PyRef args = checked(PyTuple_New(0));
    PyRef kwargs = checked(PyDict_New());
    PyRef subset = checked(PyList_New(1));
    // PyList_SET_ITEM takes over the reference, hence release(); PyDict_SetItemString below adds
    // its own, so `subset` and `keep` remain owned here.
    PyList_SET_ITEM(subset.get(), 0, make_str(a.unique_id_field).release());
    if (PyDict_SetItemString(kwargs.get(), "subset", subset.get()) < 0) throw_pending();
    PyRef keep = make_str("first");
    if (PyDict_SetItemString(kwargs.get(), "keep", keep.get()) < 0) throw_pending();
    node_rows = checked(PyObject_Call(method.get(), args.get(), kwargs.get()));
  }

  // Every vector is read before anything is written, so a bad cell changes nothing.
  const std::vector<EmbeddingColumn> embeddings =
      read_embedding_columns(a.data, a.unique_id_field, embedding_columns);
  check_embedding_dimensions(*handle.graph, a.node_type, embeddings);

  const std::vector<std::string> id_fields{a.unique_id_field};
  DataFrame frame = load_frame_records(node_rows.get(), id_fields, property_columns,
                                       conversion_types.get(), a.nullable_int_downcast, mode);
  // Gets node_rows and not a.data, because `frame` was converted from it: after duplicates are
  // dropped, a row position would point at another row of a.data.
  check_id_columns(mode, "add_nodes", frame, id_fields, node_rows.get());

  // Type, property columns and labels are checked as one list, so a key clash between a label and
  // a column is found as well as one with a name already in the graph.
  std::vector<std::string> names{a.node_type};
  names.insert(names.end(), property_columns.begin(), property_columns.end());
  if (a.labels) names.insert(names.end(), a.labels->begin(), a.labels->end());
  precheck_interned_names(handle.graph->interner, names);
  // The last argument is also true when conflict_handling was not given, because an empty optional
  // compares unequal to "skip".
  guard_locked_node_rows(*handle.graph, a.node_type, frame, a.unique_id_field,
                         a.node_title_field ? std::optional<std::string_view>(*a.node_title_field)
                                            : std::nullopt,
                         a.conflict_handling != "skip");

  if (std::optional<std::string> hidden = bulk::hidden_id_column(frame, a.unique_id_field))
    throw EngineError::invalid_argument(*hidden);
  // From here on the steps use the returned reference, not the graph read through the handle
  // before.
  DirGraph& graph = prepare_graph_for_write(handle.graph);
  NodeUpsertResult result;
  {
    AllowThreads unlocked;
    // Declared after `unlocked` and so destroyed before it: the old provenance values are back
    // before the interpreter lock is taken again. Both happen on an exception too.
    ProvenanceScope provenance(graph, a.git_sha, a.modified_by);
    // The two views point into `a`, which lives until the function returns, so they stay valid for
    // the whole upsert.
    std::optional<std::string_view> title_field;
    if (a.node_title_field) title_field = *a.node_title_field;
    std::optional<std::string_view> policy;
    if (a.conflict_handling) policy = *a.conflict_handling;
    result = bulk::upsert_node_rows(graph, frame, a.node_type, a.unique_id_field, title_field,
                                    policy);
  }
  // An engine failure comes back as text in the result and is raised only now, with the
  // interpreter lock held again and before any configuration, vector or label is stored.
  if (auto* message = std::get_if<std::string>(&result)) raise_upsert_failure(graph, *message);
  const NodeOperationReport& report = std::get<NodeOperationReport>(result);

  apply_type_configs(graph, a.node_type, std::move(spatial), std::move(temporal));
  // Vectors, time series and labels are attached to nodes found by id, so they have to follow the
  // upsert that creates those nodes.
  store_embedding_columns(graph, a.node_type, embeddings);
  if (timeseries) attach_node_timeseries(graph, a.node_type, a.data, a.unique_id_field, *timeseries);
  // An empty label list is treated like none, which saves reading the id column again.
  if (a.labels && !a.labels->empty()) {
    apply_node_labels(graph, a.node_type, a.data, a.unique_id_field, *a.labels);
  }
  reset_selection(handle.selection);
  run_logged_write(handle);
  // Only a load that went through to the end, log included, enters the history.
  handle.record_report(OperationReport::from_load(report));
  return add_nodes_report_dict(report, a.node_type, mode);
}

}  // namespace tovlex::py
