/*
 * Turns a handle's selection into Python text, lists and dicts, and combines two selections into a
 * new handle. The methods convert their arguments first and then borrow the handle, so a bad
 * argument raises before any handle is read. The views leave the selecting and formatting to the
 * engine and only wrap its results in Python objects. The set operations share one routine that
 * changes a copy of the receiver, while kg_clear alone takes an exclusive borrow because it
 * changes the receiver in place.
 */
#include "python/graph/pyapi/fluent/text_methods.h"

#include <fmt/format.h>

#include "engine/selection/file_toc.h"
#include "engine/selection/group_keys.h"
#include "engine/selection/selection_algebra.h"
#include "engine/selection/selection_retrieval.h"
#include "engine/selection/selection_text.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "python/binding/class_def.h"
#include "python/binding/errors.h"
#include "python/classes.h"
#include "python/datatypes/py_out.h"
#include "python/graph/pyapi/fluent/data_methods.h"
#include "python/graph/pyapi/knowledge_graph.h"

namespace tovlex::py {

namespace {

// The titles of one group's rows (one value each) as a list.
PyRef text_title_list(const DirGraph& graph, const GroupedRows& group) {
  PyRef list = checked(PyList_New(0));
  // row.front() needs a non-empty row; kg_titles meets this by asking for the single column
  // "title".
  for (const std::vector<Value>& row : group.rows)
    list_append(list.get(), value_to_py(resolve_value_noderefs(graph, row.front())));
  return list;
}

constexpr const char* kTitlesParams[] = {"limit", "indices", "flatten_single_parent"};
constexpr FunctionDescription kTitlesDesc{"KnowledgeGraph", "titles", kTitlesParams, 0, 0};

constexpr const char* kOtherParam[] = {"other"};
constexpr FunctionDescription kUnionDesc{"KnowledgeGraph", "union", kOtherParam, 0, 1};
constexpr FunctionDescription kIntersectionDesc{"KnowledgeGraph", "intersection", kOtherParam, 0,
                                                1};
constexpr FunctionDescription kDifferenceDesc{"KnowledgeGraph", "difference", kOtherParam, 0, 1};
constexpr FunctionDescription kSymmetricDifferenceDesc{"KnowledgeGraph", "symmetric_difference",
                                                       kOtherParam, 0, 1};

constexpr const char* kSameGraphMessage =
    "set operations require selections from the same immutable graph view";

using SelectionSetOp = std::optional<std::string> (*)(CurrentSelection&, const CurrentSelection&);

// A new handle whose current level holds the result; the receiver and `other` stay as they were.
PyRef text_set_operation(PyObject* self, const FastArgs& call, const FunctionDescription& desc,
                         SelectionSetOp op) {
  PyObject* argv[1] = {};
  extract_arguments(desc, call, argv);
  PyObject* other = extract_knowledge_graph(argv[0], "other");

  // Both borrows are shared, so passing the receiver itself as other asks for no exclusive access
  // to it.
  SharedBorrow borrow(self);
  SharedBorrow other_borrow(other);
  const KnowledgeGraphHandle& source = handle_of(other);
  // Compares the graph pointers, not their contents: two graphs with equal nodes held at different
  // addresses are refused.
  if (handle_of(self).graph.get() != source.graph.get()) throw_value_error(kSameGraphMessage);
  KnowledgeGraphHandle result = with_selection(handle_of(self));
  // The operation edits the copy's selection and reports failure as a message, with an empty
  // optional for success. On failure the copy is dropped, so neither input has changed.
  if (std::optional<std::string> error = op(result.selection.make_mut(), *source.selection))
    throw_value_error(*error);
  return knowledge_graph_into_py(std::move(result));
}

constexpr const char* kToStrParams[] = {"limit"};
constexpr FunctionDescription kToStrDesc{"KnowledgeGraph", "to_str", kToStrParams, 0, 0};
constexpr const char* kShowParams[] = {"columns", "limit"};
constexpr FunctionDescription kShowDesc{"KnowledgeGraph", "show", kShowParams, 0, 0};
constexpr const char* kTocParams[] = {"file_path"};
constexpr FunctionDescription kTocDesc{"KnowledgeGraph", "toc", kTocParams, 0, 1};

// A limit that must be a non-negative int when given (None is refused like any other type).
std::uint64_t text_limit(PyObject* obj, std::uint64_t fallback) {
  return obj == nullptr ? fallback : arg_u64(obj, "limit");
}

}  // namespace

PyRef kg_clear(PyObject* self) {
  ExclusiveBorrow borrow(self);
  // Only the selection is handed over, so the handle's graph and its temporal context stay as they
  // are.
  reset_selection(handle_of(self).selection);
  return PyRef::borrow(Py_None);
}

PyRef kg_selection(PyObject* self) {
  SharedBorrow borrow(self);
  const KnowledgeGraphHandle& handle = handle_of(self);
  return make_str(selection_summary(*handle.graph, *handle.selection));
}

PyRef kg_schema_text(PyObject* self) {
  SharedBorrow borrow(self);
  return make_str(schema_text(*handle_of(self).graph));
}

PyRef kg_explain(PyObject* self) {
  SharedBorrow borrow(self);
  return make_str(explain_text(*handle_of(self).selection));
}

PyRef kg_titles(PyObject* self, const FastArgs& call) {
  PyObject* argv[3] = {};
  extract_arguments(kTitlesDesc, call, argv);
  const std::optional<std::uint64_t> limit = opt_u64(argv[0], "limit");
  const std::optional<std::vector<std::uint32_t>> indices = data_opt_index_list(argv[1], "indices");
  // Flattening is on unless the caller passes False.
  const bool flatten = is_absent(argv[2]) || arg_bool(argv[2], "flatten_single_parent");

  SharedBorrow borrow(self);
  const KnowledgeGraphHandle& handle = handle_of(self);
  const DirGraph& graph = *handle.graph;
  // The pin has to live until the method returns, because text_title_list still resolves node
  // references against the graph after the rows have been fetched.
  PinGuard pin = graph.backend.pin_reads();
  // An omitted indices goes down as nullptr and an empty list as a pointer to an empty vector, so
  // the two stay distinguishable.
  const std::vector<GroupedRows> groups = titles_and_properties(
      graph, *handle.selection, std::nullopt, {"title"}, indices ? &*indices : nullptr, limit);
  // The shape of the result depends on the number of groups. One group with titles A and B gives
  // ["A", "B"]; two groups give a dict with a list for each, and so does one group with flattening
  // off. No groups at all give an empty dict, not an empty list.
  if (groups.size() == 1 && flatten) return text_title_list(graph, groups.front());
  // keys runs parallel to groups: keys[i] names groups[i].
  const std::vector<std::string> keys = row_group_keys(groups);
  PyRef out = checked(PyDict_New());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    PyRef key = make_str(keys[i]);
    // PyDict_SetItem takes its own references, so the temporary list may be released at the end of
    // the statement. A repeated key would replace the earlier list, so there is one entry per
    // group only while the keys are distinct.
    if (PyDict_SetItem(out.get(), key.get(), text_title_list(graph, groups[i]).get()) < 0)
      throw_pending();
  }
  return out;
}

PyRef kg_union(PyObject* self, const FastArgs& call) {
  return text_set_operation(self, call, kUnionDesc, &selection_union);
}

PyRef kg_intersection(PyObject* self, const FastArgs& call) {
  return text_set_operation(self, call, kIntersectionDesc, &selection_intersection);
}

PyRef kg_difference(PyObject* self, const FastArgs& call) {
  // Operand order counts here: the receiver's selection is the left side and other's is the right.
  return text_set_operation(self, call, kDifferenceDesc, &selection_difference);
}

PyRef kg_symmetric_difference(PyObject* self, const FastArgs& call) {
  return text_set_operation(self, call, kSymmetricDifferenceDesc, &selection_symmetric_difference);
}

PyRef kg_to_str(PyObject* self, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kToStrDesc, call, argv);
  const std::uint64_t limit = text_limit(argv[0], 50);

  SharedBorrow borrow(self);
  const KnowledgeGraphHandle& handle = handle_of(self);
  return make_str(selection_to_str(*handle.graph, *handle.selection, limit));
}

PyRef kg_show(PyObject* self, const FastArgs& call) {
  PyObject* argv[2] = {};
  extract_arguments(kShowDesc, call, argv);
  // The id and title columns stand in only when the argument is absent; an empty list from the
  // caller is passed on as it is.
  const std::vector<std::string> columns =
      is_absent(argv[0]) ? std::vector<std::string>{"id", "title"}
                         : arg_str_list(argv[0], "columns");
  const std::uint64_t limit = text_limit(argv[1], 200);

  SharedBorrow borrow(self);
  const KnowledgeGraphHandle& handle = handle_of(self);
  return make_str(selection_show(*handle.graph, *handle.selection, columns, limit));
}

PyRef kg_toc(PyObject* self, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kTocDesc, call, argv);
  const std::string file_path = arg_str(argv[0], "file_path");

  SharedBorrow borrow(self);
  const std::optional<FileToc> toc = file_toc(*handle_of(self).graph, file_path);
  PyRef out = checked(PyDict_New());
  // An unknown file is reported in the result, not raised: the dict then holds "error" alone,
  // without "file", "entities" or "summary", so callers have to look for that key.
  if (!toc) {
    dict_set(out.get(), "error", make_str(fmt::format("File not found: {}", file_path)));
    return out;
  }
  dict_set(out.get(), "file", make_str(file_path));
  PyRef entities = checked(PyList_New(0));
  for (const FileTocEntry& e : toc->entries) {
    PyRef entry = checked(PyDict_New());
    dict_set(entry.get(), "type", make_str(e.type));
    dict_set(entry.get(), "name", make_str(e.name));
    dict_set(entry.get(), "qualified_name", make_str(e.qualified_name));
    dict_set(entry.get(), "line_number", checked(PyLong_FromLongLong(e.line_number)));
    dict_set(entry.get(), "end_line", checked(PyLong_FromLongLong(e.end_line)));
    // The key is left out when there is no signature, so readers of the dict must not count on
    // finding it set to None.
    if (e.signature) dict_set(entry.get(), "signature", make_str(*e.signature));
    list_append(entities.get(), entry);
  }
  dict_set(out.get(), "entities", entities);
  PyRef summary = checked(PyDict_New());
  for (const auto& [type, count] : toc->summary) {
    PyRef key = make_str(type);
    // The key is built as a Python str because type is run-time data, unlike the literal keys
    // given to dict_set. A negative result means a Python exception is already pending.
    if (PyDict_SetItem(summary.get(), key.get(), py_u64(count).get()) < 0) throw_pending();
  }
  dict_set(out.get(), "summary", summary);
  return out;
}

}  // namespace tovlex::py
