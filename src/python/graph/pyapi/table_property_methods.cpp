// KnowledgeGraph.set_table_property / get_table_property: a pandas DataFrame kept as one node
// property (a list of maps, one per row) with its column layout recorded per (type, property),
// and KnowledgeGraph.purge_provisional.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "engine/graph/schema/declared_lookups.h"
#include "engine/datatypes/debug_quote.h"
#include "engine/datatypes/prop_map.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/result_rows.h"
#include "engine/selection/selection.h"
#include "engine/mutation/bulk/provisional_purge.h"
#include "engine/mutation/write_prologue.h"
#include "engine/session/execute.h"
#include "engine/util/utf8.h"
#include "python/graph/pyapi/write_warnings.h"
#include "python/binding/args.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/classes.h"
#include "python/datatypes/py_frame.h"
#include "python/datatypes/py_in.h"
#include "python/datatypes/py_out.h"
#include "python/error_py.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/results/result_frame.h"

namespace tovlex::py {

namespace {

// The order of the names fixes the argv positions used below: node_type is argv[0], node_id
// argv[1], property argv[2] and data argv[3]. All four are required.
constexpr const char* kSetTableParams[] = {"node_type", "node_id", "property", "data"};
constexpr FunctionDescription kSetTableDesc{"KnowledgeGraph", "set_table_property",
                                            kSetTableParams, 0, 4};
constexpr const char* kGetTableParams[] = {"node_type", "node_id", "property"};
constexpr FunctionDescription kGetTableDesc{"KnowledgeGraph", "get_table_property",
                                            kGetTableParams, 0, 3};

// ASCII is settled by range. Beyond it, any character with a Unicode numeric type counts, which
// covers digits of other scripts but also signs such as the fraction one half.
bool table_ident_numeric(char32_t c) {
  if (c < 0x80) return c >= U'0' && c <= U'9';
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Letters of any script pass through the Alphabetic property, so an accented letter is accepted.
// Spaces, hyphens and the backtick are not, and the backtick matters because the queries below
// quote names with it.
bool table_ident_char(char32_t c) {
  if (c < 0x80) {
    return c == U'_' || (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') ||
           (c >= U'A' && c <= U'Z');
  }
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0 ||
         table_ident_numeric(c);
}

// The type and property names go into statement text: only plain identifiers are let through.
void check_plain_identifier(const char* label, std::string_view value) {
  // An empty name fails at once; otherwise the loop stops at the first bad character. A numeric
  // character is refused only in first place: "sales_2023" and "_2023" pass, "2023_sales" does
  // not.
  bool ok = !value.empty();
  bool first = true;
  std::string_view rest = value;
  while (ok && !rest.empty()) {
    char32_t c = 0;
    const std::size_t n = utf8_decode(rest, c);
    // A decode length of 0 marks text that is not valid UTF-8, which is refused like any other bad
    // character.
    if (n == 0 || !table_ident_char(c) || (first && table_ident_numeric(c))) ok = false;
    rest.remove_prefix(n == 0 ? rest.size() : n);
    first = false;
  }
  if (!ok)
    throw_value_error(fmt::format("{} {} must be a plain identifier (letters, digits, '_')",
                                  label, debug_quote(value)));
}

// Registrations are keyed by table_property_key, the key the schema lookups and the write
// paths read them under.
std::string py_str_text(PyObject* obj) {
  // Applies str(), so this works for any object, such as a dtype, a node id or an exception.
  PyRef s = PyRef::steal(PyObject_Str(obj));
  if (!s) throw_pending();
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s.get(), &size);
  if (data == nullptr) throw_pending();
  // The UTF-8 buffer belongs to the str object held by `s`, so the bytes are copied before that
  // reference is released on return.
  return std::string(data, static_cast<std::size_t>(size));
}

// The frame's column names; none when it has no usable columns.tolist().
std::optional<std::vector<std::string>> frame_column_names(PyObject* data) {
  // A missing attribute, a failing tolist() and a result that is not a list all end as nullopt,
  // which the caller turns into its own TypeError.
  PyRef columns = PyRef::steal(PyObject_GetAttrString(data, "columns"));
  PyRef list = columns ? PyRef::steal(PyObject_CallMethod(columns.get(), "tolist", nullptr))
                       : PyRef();
  if (!list || !PyList_Check(list.get())) {
    // The error from the failed lookup must be cleared, or it would still be pending while the
    // caller raises a different one.
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(list.get(), i);
    Py_ssize_t size = 0;
    // Each label must be a str. A single label of another type, such as the integer 0 of a frame
    // built without names, makes the whole result nullopt.
    const char* text = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &size) : nullptr;
    if (text == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    names.emplace_back(text, static_cast<std::size_t>(size));
  }
  return names;
}

// "ClassName: text" of the pending Python error.
std::string pending_error_text() {
  // Takes the exception out of the interpreter's pending state, so the caller can raise a new one
  // with this text inside, for example "ValueError: bad cell".
  PyRef exc = fetch_pending_exception();
  if (!exc) return "Error: unknown failure";
  return type_name_of(exc.get()) + ": " + py_str_text(exc.get());
}

// A lazy result is turned into values for the range 0 to 1 only. The row is moved out of what is
// read here, so call this once per outcome; no rows gives an empty vector.
std::vector<Value> first_result_row(session::ExecuteOutcome& out, const DirGraph& graph) {
  if (out.result.lazy) {
    if (out.result.lazy->rows.empty()) return {};
    return std::move(cypher::result_rows_slice(*out.result.lazy, graph, 0, 1).front());
  }
  if (out.result.rows.empty()) return {};
  return std::move(out.result.rows.front());
}

// Runs in three stages: check names and frame and convert every cell, then write the rows with a
// Cypher statement, then record the column layout. Errors in the first stage are raised before the
// graph is changed.
PyRef kg_set_table_property(PyObject* self, const FastArgs& call) {
  PyObject* argv[4] = {};
  extract_arguments(kSetTableDesc, call, argv);
  ExclusiveBorrow borrow(self, kSingleOwnerMessage);
  KnowledgeGraphHandle& handle = handle_of(self);
  const std::string node_type = arg_str(argv[0], "node_type");
  const std::string property = arg_str(argv[2], "property");
  PyObject* data = argv[3];
  guard_write(handle);
  check_plain_identifier("node_type", node_type);
  check_plain_identifier("property", property);

  std::optional<std::vector<std::string>> names = frame_column_names(data);
  if (!names)
    throw_type_error("set_table_property expects a pandas DataFrame (no .columns.tolist())");
  if (names->empty()) throw_value_error("set_table_property: the DataFrame has no columns");
  PyRef dtypes = PyRef::steal(PyObject_GetAttrString(data, "dtypes"));
  if (!dtypes) throw_pending();
  // Holds what the list of maps cannot: the column order, the dtype texts and which columns had
  // missing cells. kg_get_table_property needs all three to rebuild the frame.
  TablePropertyMeta meta;
  for (const std::string& name : *names) {
    if (name.find(kTypePropertySeparator) != std::string::npos)
      throw_value_error(fmt::format(
          "set_table_property: column name {} contains the reserved separator U+001F",
          debug_quote(name)));
    PyRef key = make_str(name);
    PyRef dtype = PyRef::steal(PyObject_GetItem(dtypes.get(), key.get()));
    if (!dtype) throw_pending();
    // The dtype is kept as its text, such as "int64", which is the form the reading side compares
    // and hands to the frame builder.
    meta.dtypes[name] = py_str_text(dtype.get());
  }
  meta.columns = *names;

  DataFrame frame;
  // Both kinds of failure leave here as a ValueError that names the property, with the original
  // class and message in its text.
  try {
    frame = dataframe_to_records(data, {}, *names, nullptr, false, MessageMode::Raise, false);
  } catch (const PyErrAlreadySet&) {
    throw_value_error(fmt::format("set_table_property({}): {}", property, pending_error_text()));
  } catch (const EngineError& e) {
    // The engine error is first made the pending Python error, so that pending_error_text() can
    // describe it in the same way as one raised by Python.
    restore_exception(engine_error_to_pyerr(e));
    throw_value_error(fmt::format("set_table_property({}): {}", property, pending_error_text()));
  }

  // A null cell is left out of its row's map and its column noted as nullable. With columns a and
  // b, the rows (1, null) and (2, 3) become {a: 1} and {a: 2, b: 3}, and nullable holds b.
  std::vector<Value> rows;
  rows.reserve(frame.row_count());
  for (std::size_t r = 0; r < frame.row_count(); ++r) {
    std::vector<PropEntry> entries;
    for (const std::string& name : *names) {
      std::optional<Value> v = frame.value_by_name(r, name);
      if (!v || v->is_null()) {
        // The search keeps a column from being listed once per missing cell.
        if (std::find(meta.nullable.begin(), meta.nullable.end(), name) == meta.nullable.end())
          meta.nullable.push_back(name);
        continue;
      }
      entries.push_back(PropEntry{name, std::move(*v)});
    }
    rows.push_back(Value::map(PropMap::from_entries(std::move(entries))));
  }
  // Counted now because the rows are moved into the parameters below.
  const std::size_t stored = rows.size();

  // The id and the rows travel as parameters; just the two names checked above are put into the
  // statement text.
  ParamMap params;
  params.emplace("nid", py_to_value(argv[1]));
  params.emplace("rows", Value::list(std::move(rows)));
  const std::string query = fmt::format(
      "MATCH (n:`{}` {{id: $nid}}) SET n.`{}` = $rows RETURN count(n) AS c", node_type, property);
  session::ExecuteOptions options;
  // The options hold a pointer, so `params` must outlive the execution.
  options.params = &params;
  DirGraph& graph = prepare_graph_for_write(handle.graph);
  session::ExecuteOutcome out = session::execute_mut(graph, query, options);
  std::vector<Value> first = first_result_row(out, graph);
  // A lone count() still returns one row when nothing matched, holding 0. So 0 means that no node
  // has this id and nothing was set, and it is reported as an error.
  if (first.empty() || !first.front().is_int64() || first.front().as_int64() == 0)
    throw_value_error(fmt::format("set_table_property: no {} node with id {}", node_type,
                                  py_str_text(argv[1])));
  // Recorded only after a node took the rows, so a wrong id leaves no layout behind. The key is
  // type and property without the node id: a later frame stored on another node of the type
  // replaces the layout for both.
  prepare_graph_for_write(handle.graph).table_property_meta.insert_or_assign(
      table_property_key(node_type, property), std::move(meta));
  // Logging comes last, once both the property and its layout are in place.
  run_logged_write(handle);
  return py_u64(stored);
}

// Reads the property back and rebuilds the frame from the rows plus the layout recorded for the
// type and property, if there is one.
PyRef kg_get_table_property(PyObject* self, const FastArgs& call) {
  PyObject* argv[3] = {};
  extract_arguments(kGetTableDesc, call, argv);
  SharedBorrow borrow(self, kSingleOwnerMessage);
  KnowledgeGraphHandle& handle = handle_of(self);
  const std::string node_type = arg_str(argv[0], "node_type");
  const std::string property = arg_str(argv[2], "property");
  check_plain_identifier("node_type", node_type);
  check_plain_identifier("property", property);
  ParamMap params;
  params.emplace("nid", py_to_value(argv[1]));
  // Unlike the statement in kg_set_table_property, this one groups by the property value, so a
  // missing node gives no row at all. A node that lacks the property gives one row with null,
  // which keeps the two cases apart.
  const std::string query = fmt::format(
      "MATCH (n:`{}` {{id: $nid}}) RETURN n.`{}` AS rows, count(n) AS c", node_type, property);
  session::ExecuteOptions options;
  options.params = &params;
  const DirGraph& graph = *handle.graph;
  session::ExecuteOutcome out = session::execute_read(graph, query, options);
  if (out.result.row_count() == 0)
    throw_value_error(fmt::format("get_table_property: no {} node with id {}", node_type,
                                  py_str_text(argv[1])));
  std::vector<Value> first = first_result_row(out, graph);
  // A node without the property yields null here, which becomes an empty list of rows and so a
  // frame without rows, not an error.
  const Value cell = first.empty() ? Value::null() : first.front();
  PyRef rows = cell.is_null() ? PyRef::steal(PyList_New(0)) : value_to_py(cell);
  if (!rows) throw_pending();

  // Stays null when no layout was recorded, as for a list of maps written by other means; the
  // builder then gets a null column list and an empty dtype dict.
  PyRef columns;
  PyRef dtypes = PyRef::steal(PyDict_New());
  if (!dtypes) throw_pending();
  auto meta = graph.table_property_meta.find(table_property_key(node_type, property));
  if (meta != graph.table_property_meta.end()) {
    columns = PyRef::steal(PyList_New(0));
    if (!columns) throw_pending();
    for (const std::string& name : meta->second.columns)
      if (PyList_Append(columns.get(), make_str(name).get()) < 0) throw_pending();
    const auto& nullable = meta->second.nullable;
    for (const auto& [name, dtype] : meta->second.dtypes) {
      std::string text = dtype;
      // A column that had missing cells comes back in the pandas dtype that admits them.
      if (std::find(nullable.begin(), nullable.end(), name) != nullable.end()) {
        // The plain pandas bool and int64 dtypes cannot hold a missing value. An int64 column that
        // lost one cell therefore comes back as Int64, while other dtypes, float64 among them,
        // keep their recorded text.
        if (text == "bool") text = "boolean";
        if (text == "int64") text = "Int64";
      }
      dict_set(dtypes.get(), name.c_str(), make_str(text));
    }
  }
  return build_dataframe(rows.get(), columns ? columns.get() : nullptr, dtypes.get(), nullptr);
}

// Deletes the provisional nodes, then fixes what depended on them: the selection, the log and the
// user's knowledge of lost vector indexes.
PyRef kg_purge_provisional(PyObject* self) {
  ExclusiveBorrow borrow(self, kSingleOwnerMessage);
  KnowledgeGraphHandle& handle = handle_of(self);
  guard_write(handle);
  DirGraph& graph = prepare_graph_for_write(handle.graph);
  // Listed before the purge, because the warning at the end needs to know which stores had an
  // index beforehand.
  const std::vector<IndexedVectorStore> indexed = indexed_vector_stores(graph);
  const bulk::ProvisionalPurgeCounts counts = bulk::purge_provisional(graph);
  // Node indices change when something was deleted: the selection no longer names the same
  // nodes. A purge that found nothing keeps it.
  if (counts.nodes_purged != 0) reset_selection(handle.selection);
  run_logged_write(handle);
  // Comes after logging, so a warning that the user's filter turns into an exception cannot keep
  // the purge out of the log.
  warn_of_lost_vector_indexes(*handle.graph, indexed);
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) throw_pending();
  dict_set(out.get(), "nodes_purged", py_u64(counts.nodes_purged));
  dict_set(out.get(), "edges_removed", py_u64(counts.edges_removed));
  return out;
}

// The two table methods take keywords and share the argument order node_type, node_id, property,
// with data added at the end for the setter.
const PyMethodDef kTablePropertyMethods[] = {
    method_kw<&kg_set_table_property>(
        "set_table_property",
        "set_table_property($self, node_type, node_id, property, data)\n--\n\n"
        "Store a DataFrame as a table-valued property (a queryable list of maps)."),
    method_kw<&kg_get_table_property>(
        "get_table_property",
        "get_table_property($self, node_type, node_id, property)\n--\n\n"
        "Reconstruct a table-valued property as a pandas DataFrame."),
    method_noargs<&kg_purge_provisional>(
        "purge_provisional",
        "purge_provisional($self)\n--\n\n"
        "Delete every node still marked provisional (an endpoint stub a relationship load "
        "created and no node load promoted) together with all of its relationships.\n\n"
        "Returns {'nodes_purged': int, 'edges_removed': int}. The current selection is reset."),
};

const MethodBlock kTablePropertyBlock{kTablePropertyMethods, {}, {}};

}  // namespace

// The block registers under a name made from its line: this file keeps it clear of the lines
// the other method files of the batch use.



TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kTablePropertyBlock,
                           block_priority(BlockOrder::KgTableProperties))

}  // namespace tovlex::py
