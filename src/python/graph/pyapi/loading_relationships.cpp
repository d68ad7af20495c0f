// KnowledgeGraph.add_relationships and replace_relationships (and their spellings
// add_connections and replace_connections): relationships of one type from the rows of a pandas
// frame (data mode) or of a read-only Cypher query over the handle's own graph (query mode). The
// add form upserts the rows; the replace form first removes every relationship of the type
// leaving a source node the rows name.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/languages/cypher/planner/parse_cache.h"
#include "engine/mutation/bulk/edge_upsert.h"
#include "engine/mutation/bulk/relationship_replacement.h"
#include "engine/mutation/write_prologue.h"
#include "engine/session/execute.h"
#include "python/binding/class_def.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/datatypes/py_in.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/graph/pyapi/write_guard.h"
#include "python/graph/pyapi/loading_column_roles.h"
#include "python/graph/pyapi/loading_frames.h"
#include "python/graph/pyapi/loading_methods.h"
#include "python/graph/pyapi/loading_reports.h"
#include "python/graph/pyapi/statement_calls.h"
#include "python/interrupt_guard.h"

namespace tovlex::py {

namespace {

// The order fixes the indices that convert_add_relationships_arguments reads from argv: data is 0,
// query is 12 and on_invalid is 16. Inserting, removing or moving a name means renumbering every
// later argv index there and resizing its 17-slot array.
constexpr const char* kAddRelationshipsParams[] = {
    "data",          "connection_type",   "source_type",  "source_id_field",
    "target_type",   "target_id_field",   "source_title_field", "target_title_field",
    "columns",       "skip_columns",      "conflict_handling", "column_types",
    "query",         "extra_properties",  "git_sha",      "modified_by",
    "on_invalid",
};
// One parameter list, word for word, under each method's own name.
constexpr FunctionDescription kAddRelationships{"KnowledgeGraph", "add_relationships", kAddRelationshipsParams,
                                                0, 6};
constexpr FunctionDescription kReplaceRelationships{"KnowledgeGraph", "replace_relationships",
                                                    kAddRelationshipsParams, 0, 6};
// The connection spellings differ from the relationship ones in the method name alone. The add or
// replace behaviour comes from the LoadForm that the kg_ wrapper passes next to the description.
constexpr FunctionDescription kAddConnections{"KnowledgeGraph", "add_connections", kAddRelationshipsParams, 0, 6};
constexpr FunctionDescription kReplaceConnections{"KnowledgeGraph", "replace_connections",
                                                  kAddRelationshipsParams, 0, 6};

// Chosen by the Python method that was called and read in run_edge_upsert, the one place where the
// two forms part.
enum class LoadForm { Add, Replace };

// The call's arguments after conversion. Strings are owned copies, while the PyObject pointers
// hold no reference of their own, so the struct must not outlive the call whose arguments it was
// built from.
struct AddRelationshipsArgs {
  LoadForm form = LoadForm::Add;
  PyObject* data = nullptr;  // null when absent or None
  std::string connection_type;
  std::string source_type;
  std::string source_id_field;
  std::string target_type;
  std::string target_id_field;
  std::optional<std::string> source_title_field;
  std::optional<std::string> target_title_field;
  // This pointer and the other optional object pointers stay null when the argument is absent or
  // None. load_relationships relies on that to tell which mode-specific options were given.
  PyObject* columns = nullptr;
  PyObject* skip_columns = nullptr;
  std::optional<std::string> conflict_handling;
  PyObject* column_types = nullptr;
  std::optional<std::string> query;
  PyObject* extra_properties = nullptr;
  std::optional<std::string> git_sha;
  std::optional<std::string> modified_by;
  std::string on_invalid = "warn";
};

// Fills the struct by position and checks types only. Whether the arguments go together is decided
// later, in load_relationships, so a wrong type is reported before a wrong combination.
AddRelationshipsArgs convert_add_relationships_arguments(const FunctionDescription& desc, LoadForm form,
                                       const FastArgs& call) {
  PyObject* argv[17] = {};
  extract_arguments(desc, call, argv);
  AddRelationshipsArgs a;
  a.form = form;
  // data is kept as a bare object without a type check here; data_mode is what reads its columns
  // and rows.
  if (!is_absent(argv[0])) a.data = argv[0];
  a.connection_type = arg_str(argv[1], "connection_type");
  a.source_type = arg_str(argv[2], "source_type");
  a.source_id_field = arg_str(argv[3], "source_id_field");
  a.target_type = arg_str(argv[4], "target_type");
  a.target_id_field = arg_str(argv[5], "target_id_field");
  a.source_title_field = opt_str(argv[6], "source_title_field");
  a.target_title_field = opt_str(argv[7], "target_title_field");
  if (!is_absent(argv[8])) a.columns = arg_list(argv[8], "columns");
  if (!is_absent(argv[9])) a.skip_columns = arg_list(argv[9], "skip_columns");
  a.conflict_handling = opt_str(argv[10], "conflict_handling");
  if (!is_absent(argv[11])) a.column_types = arg_dict(argv[11], "column_types");
  a.query = opt_str(argv[12], "query");
  if (!is_absent(argv[13])) a.extra_properties = arg_dict(argv[13], "extra_properties");
  a.git_sha = opt_str(argv[14], "git_sha");
  a.modified_by = opt_str(argv[15], "modified_by");
  // Unlike the other optional arguments, this one tests for a null slot, so the "warn" default
  // applies when the argument was left out, while an explicit None goes to arg_str.
  if (argv[16] != nullptr) a.on_invalid = arg_str(argv[16], "on_invalid");
  return a;
}

// The view points into the string held by the argument struct, so it is valid only while that
// struct lives. A missing value stays nullopt and does not become an empty string.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Lists every name that precheck_interned_names must see before the write: the three type names,
// then the frame's columns. For KNOWS from Person to Person with columns a and b it yields KNOWS,
// Person, Person, a, b; repeats are left in.
std::vector<std::string> load_names(const AddRelationshipsArgs& a, const DataFrame& frame) {
  std::vector<std::string> names{a.connection_type, a.source_type, a.target_type};
  for (std::string& column : frame.column_names()) names.push_back(std::move(column));
  return names;
}

// The engine call, with the interpreter lock released and the call's provenance installed.
ConnectionOperationReport run_edge_upsert(DirGraph& graph, DataFrame frame,
                                          const AddRelationshipsArgs& a) {
  // Declared outside the unlocked block so that the outcome can be examined after the interpreter
  // lock is held again.
  ConnectionUpsertResult result;
  {
    // Nothing in this block may touch a Python object. The frame and the arguments used here are
    // plain C++ values, which is why the rows are converted before this function is called. The
    // provenance scope is built second and so ends first, before the lock is taken back.
    AllowThreads unlocked;
    ProvenanceScope provenance(graph, a.git_sha, a.modified_by);
    // Both calls consume the frame and take the same names in the same order, so a change to the
    // arguments of one usually belongs in the other too.
    if (a.form == LoadForm::Replace) {
      result = bulk::replace_edge_rows(graph, std::move(frame), a.connection_type, a.source_type,
                                       a.source_id_field, a.target_type, a.target_id_field,
                                       view_of(a.source_title_field),
                                       view_of(a.target_title_field), view_of(a.conflict_handling));
    } else {
      result = bulk::add_connections(graph, std::move(frame), a.connection_type, a.source_type,
                                     a.source_id_field, a.target_type, a.target_id_field,
                                     view_of(a.source_title_field), view_of(a.target_title_field),
                                     view_of(a.conflict_handling), std::nullopt);
    }
  }
  // A string in the result means failure. It is turned into an exception here, outside the
  // unlocked block, because raising needs the interpreter lock. The exception also keeps
  // write_frame from recording validity, resetting the selection or adding a report for a failed
  // load.
  if (auto* message = std::get_if<std::string>(&result)) raise_upsert_failure(graph, *message);
  return std::move(std::get<ConnectionOperationReport>(result));
}

// The write both modes end with: names checked, the graph made writable, the rows loaded, the
// validity columns recorded (data mode), the selection reset, the log appended and, once all of
// that is complete, the report recorded in the handle's history.
PyRef write_frame(KnowledgeGraphHandle& handle, DataFrame frame, const AddRelationshipsArgs& a,
                  OnInvalid mode, std::optional<TemporalConfig> validity = std::nullopt) {
  // This check and the lock guard come before the graph is made writable and before any row is
  // loaded, so a refusal from either stops the load ahead of the upsert.
  precheck_interned_names(handle.graph->interner, load_names(a, frame));
  // An empty frame would write no row, so the guard is skipped for it. The rest of the sequence
  // still runs and the caller gets a report as usual.
  if (frame.row_count() > 0)
    guard_locked_relationship(*handle.graph, a.connection_type, a.source_type, a.target_type);
  // Takes the handle's pointer itself, not the graph behind it, since a graph that is shared has
  // to be copied before writing. The steps below use the returned reference; one taken from the
  // handle earlier could point at the former graph.
  DirGraph& graph = prepare_graph_for_write(handle.graph);
  const ConnectionOperationReport report = run_edge_upsert(graph, std::move(frame), a);
  // Every load that names them appends the pair, the same pair again included.
  if (validity) graph.temporal_edge_configs[a.connection_type].push_back(std::move(*validity));
  // The selection was made against the graph as it stood before the load, so it is cleared once
  // the rows are in.
  reset_selection(handle.selection);
  // Runs before the report is recorded, so if it throws, the history gains no entry for this load.
  run_logged_write(handle);
  handle.record_report(OperationReport::from_load(report));
  return relationships_report_dict(report, a.connection_type, mode);
}

// Turns the pandas frame into an engine frame and hands it to write_frame. Everything up to that
// call only reads, so a missing column, a bad type or a bad cell is reported while the graph is
// still untouched.
PyRef data_mode(KnowledgeGraphHandle& handle, const AddRelationshipsArgs& a, OnInvalid mode) {
  const std::vector<std::string> frame_columns = frame_column_labels(a.data);
  // The columns the load cannot do without: both ids, the titles if named, and each key of
  // column_types. With ids a and b, a source title t and a column_types key since, the list is a,
  // b, t, since.
  std::vector<std::string> required{a.source_id_field, a.target_id_field};
  if (a.source_title_field) required.push_back(*a.source_title_field);
  if (a.target_title_field) required.push_back(*a.target_title_field);
  ColumnTypePairs type_pairs;
  if (a.column_types != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    // PyDict_Next lends the key and value without a new reference and needs the dict to keep its
    // size during the loop. Copying both into strings at once means that nothing borrowed is kept.
    while (PyDict_Next(a.column_types, &pos, &key, &value)) {
      required.push_back(arg_str(key, "column_types"));
      // required.back() is the key pushed on the line before, so the column name is converted once
      // and serves both lists.
      type_pairs.emplace_back(required.back(), arg_str(value, "column_types"));
    }
  }
  const std::vector<std::string> selected =
      select_load_columns(frame_columns, required, a.columns, a.skip_columns);

  // Stays null without column_types, and load_frame_records is then passed a null pointer in place
  // of an empty dict.
  PyRef conversion_types;
  std::optional<TemporalConfig> validity;
  if (a.column_types != nullptr) {
    // Splits the validity pair from the ordinary column types. The pairs that come back are
    // rebuilt into a new dict, so the caller's own dict is not modified.
    auto parsed = parse_temporal_columns(std::move(type_pairs));
    if (auto* error = std::get_if<std::string>(&parsed)) throw_value_error(*error);
    // The validity columns load with their plain types; the pair is recorded once the rows are in.
    validity = std::get<TemporalColumns>(parsed).config;
    conversion_types = PyRef::steal(PyDict_New());
    if (!conversion_types) throw_pending();
    for (const auto& [column, type] : std::get<TemporalColumns>(parsed).pairs) {
      PyRef k = make_str(column);
      PyRef v = make_str(type);
      if (PyDict_SetItem(conversion_types.get(), k.get(), v.get()) < 0) throw_pending();
    }
  }

  // Source first, then target. The same list drives the conversion of the id columns and the check
  // of them afterwards.
  const std::vector<std::string> id_fields{a.source_id_field, a.target_id_field};
  DataFrame frame =
      load_frame_records(a.data, id_fields, selected, conversion_types.get(), false, mode);
  check_id_columns(mode, "add_relationships", frame, id_fields, a.data);
  // validity may be empty here, in which case write_frame leaves the temporal configuration of the
  // type alone.
  return write_frame(handle, std::move(frame), a, mode, std::move(validity));
}

// Runs the query, turns its rows into a frame, adds the constant columns and joins the common path
// in write_frame. The whole result is collected before the first write, so the relationships being
// added cannot feed back into the query that produces them.
PyRef query_mode(KnowledgeGraphHandle& handle, const AddRelationshipsArgs& a, OnInvalid mode) {
  // Lives outside the block below because the rows have to survive the snapshot they were read
  // from.
  DataFrame frame;
  {
    // The query reads a snapshot that shares the handle's graph; it is dropped before the graph
    // is made writable, so the write does not copy the graph because of it.
    Arc<DirGraph> snapshot = handle.graph;
    cypher::CypherQuery parsed;
    try {
      // The parse serves to report syntax errors under their own message and to look for mutation
      // clauses. The execution further down is given the query text again, not this parsed form.
      parsed = cypher::parse_cache_get_or_parse(*a.query);
    } catch (const EngineError& e) {
      throw EngineError::invalid_argument(
          fmt::format("Cypher syntax error in query: {}", e.message()));
    }
    // Checked before anything runs, so a query with a mutation clause is refused without having
    // had an effect.
    if (session::plan_mutates(parsed)) {
      throw_value_error(
          "The 'query' parameter must be read-only (for example MATCH...RETURN); mutation clauses "
          "are not allowed here.");
    }
    session::ExecuteOptions options;
    // No deadline, as for any load; Ctrl-C still stops a query that runs away.
    options.cancel = query_interrupt_flag();
    session::ExecuteOutcome outcome;
    try {
      // Spans the execution alone and ends with the try block, on success and on failure alike.
      InterruptGuard interruptible;
      outcome = session::execute_read(*snapshot, *a.query, options);
    } catch (const EngineError& e) {
      // A cancelled query keeps its own error kind. Wrapped like the others, an interrupt by the
      // user would look like a failed query.
      if (e.kind() == ErrorKind::Cancelled) throw;
      throw EngineError::cypher_execution(
          fmt::format("Cypher execution error in relationship query: {}", e.message()));
    }
    cypher::QueryResult& result = outcome.result;
    // Must come before the rows are moved into the frame and while the snapshot is alive, because
    // lazy values are filled in from the graph that the query ran on.
    materialise_lazy_rows(result, *snapshot);
    DataFrameResult built = DataFrame::from_rows(result.columns, std::move(result.rows));
    if (auto* error = std::get_if<std::string>(&built)) {
      throw EngineError::invalid_argument(
          fmt::format("Failed to convert query results to DataFrame: {}", *error));
    }
    frame = std::move(std::get<DataFrame>(built));
  }
  // Each entry becomes a column holding one constant. For a query with three rows, an entry source
  // with the value import gives all three relationships source = import. A name that the frame
  // refuses ends the call before the graph is written.
  if (a.extra_properties != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(a.extra_properties, &pos, &key, &value)) {
      std::string name = arg_str(key, "extra_properties");
      Value constant = py_to_value(value);
      if (std::optional<std::string> refused = frame.add_constant_column(name, std::move(constant))) {
        throw EngineError::invalid_argument(
            fmt::format("Failed to add extra_property '{}': {}", name, *refused));
      }
    }
  }
  const std::vector<std::string> id_fields{a.source_id_field, a.target_id_field};
  // There is no pandas object behind these rows, so null is passed where data_mode passes the
  // caller's frame.
  check_id_columns(mode, "add_relationships", frame, id_fields, nullptr);
  return write_frame(handle, std::move(frame), a, mode);
}

// Common body of the four methods. It converts the arguments, claims the handle, rejects
// combinations that do not fit the mode, and dispatches. Giving data selects data mode; otherwise
// query must be given.
PyRef load_relationships(PyObject* self, const FastArgs& call, const FunctionDescription& desc,
                         LoadForm form) {
  const AddRelationshipsArgs a = convert_add_relationships_arguments(desc, form, call);
  // Held until the function returns. That covers the stretch in run_edge_upsert where the
  // interpreter lock is released and other Python threads can reach the same handle.
  ExclusiveBorrow borrow(self, kSingleOwnerMessage);
  KnowledgeGraphHandle& handle = handle_of(self);
  guard_write(handle);
  // Parsed ahead of the mode split, so an unusable on_invalid value is reported before any frame
  // is read or query run.
  const OnInvalid mode = OnInvalid::parse(a.on_invalid);
  if (a.data != nullptr) {
    if (a.query) throw_value_error("Cannot specify both 'data' and 'query'. Use one or the other.");
    if (a.extra_properties != nullptr) {
      throw_value_error("extra_properties is only supported with query mode, not data mode.");
    }
    return data_mode(handle, a, mode);
  }
  if (!a.query) {
    throw_value_error(
        "Must specify either 'data' (DataFrame) or 'query' (Cypher query string).");
  }
  // Options belonging to the other mode raise an error instead of being ignored, so a caller does
  // not assume that a column filter or type mapping was applied to query rows.
  if (a.columns != nullptr) {
    throw_value_error("'columns' is only supported with data mode, not query mode.");
  }
  if (a.skip_columns != nullptr) {
    throw_value_error("'skip_columns' is only supported with data mode, not query mode.");
  }
  if (a.column_types != nullptr) {
    throw_value_error("'column_types' is only supported with data mode, not query mode.");
  }
  return query_mode(handle, a, mode);
}

}  // namespace

PyRef kg_add_relationships(PyObject* self, const FastArgs& call) {
  return load_relationships(self, call, kAddRelationships, LoadForm::Add);
}

// Shares all argument handling with the add form. LoadForm::Replace changes just the engine call,
// and the description makes argument errors carry this method's name.
PyRef kg_replace_relationships(PyObject* self, const FastArgs& call) {
  return load_relationships(self, call, kReplaceRelationships, LoadForm::Replace);
}

PyRef kg_add_connections(PyObject* self, const FastArgs& call) {
  return load_relationships(self, call, kAddConnections, LoadForm::Add);
}

PyRef kg_replace_connections(PyObject* self, const FastArgs& call) {
  return load_relationships(self, call, kReplaceConnections, LoadForm::Replace);
}

}  // namespace tovlex::py
