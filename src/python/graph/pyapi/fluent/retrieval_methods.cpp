/*
 * Ends a fluent chain by turning the current selection level into a Python value: a count, a flat
 * list, a table or a dict of groups. Each method parses its arguments first, then takes a shared
 * borrow of the handle that lasts until the result is built. The selection gives node indices or
 * groups, and the graph behind the same handle supplies the data for them. The selection itself is
 * only read.
 */
#include "python/graph/pyapi/fluent/retrieval_methods.h"

#include <fmt/format.h>

#include "engine/graph/schema/engine_row_keys.h"
#include "engine/selection/group_keys.h"
#include "engine/selection/selection_retrieval.h"
#include "engine/datatypes/format.h"
#include "python/binding/class_def.h"
#include "python/binding/errors.h"
#include "python/datatypes/py_out.h"
#include "python/graph/pyapi/fluent/result_dicts.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/results/result_view.h"

namespace tovlex::py {

namespace {

// The text a parent id gives as a dict key.
std::string id_key_text(const Value& id) {
  // Strings are used as they are, without quotes, and both integer kinds print alike, so a unique
  // id 7, an int64 7 and the string "7" all give "7".
  if (id.is_unique_id()) return fmt::format("{}", id.as_unique_id());
  if (id.is_int64()) return fmt::format("{}", id.as_int64());
  if (id.is_float64()) return format_float_shortest(id.as_float64());
  if (id.is_string()) return std::string(id.as_str());
  return id.to_display_string();
}

// Any group_by other than "id" and "idx" labels by the parent's title. The "no_" texts stand in
// where the parent lacks the part asked for.
std::string group_label(const NodeGroup& group, std::string_view group_by) {
  if (group_by == "id") return group.parent_id ? id_key_text(*group.parent_id) : "no_id";
  if (group_by == "idx") return group.parent_index ? fmt::format("{}", *group.parent_index) : "no_idx";
  return group.title.empty() ? "no_title" : group.title;
}

constexpr const char* kCollectParams[] = {"limit"};
constexpr FunctionDescription kCollectDesc{"KnowledgeGraph", "collect", kCollectParams, 0, 0};

constexpr const char* kGroupedParams[] = {"group_by"};
constexpr KeywordOnlyParam kGroupedKeywords[] = {
    {"parent_info", false}, {"flatten_single_parent", false}, {"limit", false}};
// One positional argument plus three keyword-only ones fill argv in that order, so
// kg_collect_grouped needs four slots.
constexpr FunctionDescription kGroupedDesc{"KnowledgeGraph", "collect_grouped", kGroupedParams,
                                           0, 1, kGroupedKeywords};

}  // namespace

// Shares the slot's count, so graph.len() and len(graph) agree.
PyRef kg_len(PyObject* self) {
  return checked(PyLong_FromSsize_t(kg_len_slot(self)));
}

Py_ssize_t kg_len_slot(PyObject* self) {
  SharedBorrow borrow(self);
  const KnowledgeGraphHandle& handle = handle_of(self);
  const SelectionLevel* level = handle.selection->current_level();
  // A level something was applied to counts its nodes as stored (even ones removed since); an
  // untouched one stands for the whole graph.
  if (level != nullptr && level->applied()) return static_cast<Py_ssize_t>(level->node_count());
  return static_cast<Py_ssize_t>(handle.graph->node_total());
}

// The list can be shorter than the one from kg_indices, because an index that no longer gives a
// node view is skipped. The pin is held over the whole loop, while the views are read.
PyRef kg_ids(PyObject* self) {
  SharedBorrow borrow(self);
  const KnowledgeGraphHandle& handle = handle_of(self);
  const DirGraph& graph = *handle.graph;
  PinGuard pin = graph.backend.pin_reads();
  PyRef list = checked(PyList_New(0));
  for (std::uint32_t n : level_node_indices(*handle.selection)) {
    std::optional<NodeView> view = graph.backend.node_view(n);
    if (!view) continue;
    list_append(list.get(), value_to_py(view->id()));
  }
  return list;
}

// Indices come straight from the selection without looking at the graph.
PyRef kg_indices(PyObject* self) {
  SharedBorrow borrow(self);
  std::vector<std::uint32_t> nodes = level_node_indices(*handle_of(self).selection);
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(nodes.size())));
  // PyList_SET_ITEM takes over the reference, hence release(). Should a conversion throw midway,
  // the unfilled slots are still null, which list destruction accepts.
  for (std::size_t i = 0; i < nodes.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), checked(PyLong_FromUnsignedLong(nodes[i])).release());
  return list;
}

PyRef kg_collect(PyObject* self, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kCollectDesc, call, argv);
  const std::optional<std::uint64_t> limit = opt_u64(argv[0], "limit");
  SharedBorrow borrow(self);
  const KnowledgeGraphHandle& handle = handle_of(self);
  std::vector<std::uint32_t> nodes = level_node_indices(*handle.selection);
  // The comparison is made in 64 bits before the cast, so a huge limit cannot be cut down to a
  // small one. A limit of 0 gives an empty table, and one above the count changes nothing.
  if (limit && *limit < nodes.size()) nodes.resize(static_cast<std::size_t>(*limit));
  NodeRows table = nodes_to_result_rows(*handle.graph, nodes);
  if (table.type_column != "type" &&
      PyErr_WarnEx(PyExc_UserWarning,
                   moved_row_key_warning("collect", "type", table.type_column, "the node type").c_str(),
                   1) < 0)
    throw_pending();
  return ResultView::into_py(ResultView::from_rows(std::move(table.columns), std::move(table.rows)));
}

PyRef kg_collect_grouped(PyObject* self, const FastArgs& call) {
  PyObject* argv[4] = {};
  extract_arguments(kGroupedDesc, call, argv);
  const std::string group_by = arg_str(argv[0], "group_by");
  const bool parent_info = !is_absent(argv[1]) && arg_bool(argv[1], "parent_info");
  // Flattening is on unless it is given as false, whereas parent_info is off unless given as true.
  const bool flatten = is_absent(argv[2]) || arg_bool(argv[2], "flatten_single_parent");
  const std::optional<std::uint64_t> limit = opt_u64(argv[3], "limit");

  SharedBorrow borrow(self);
  const KnowledgeGraphHandle& handle = handle_of(self);
  std::vector<NodeGroup> groups = collect_grouped(*handle.graph, *handle.selection, limit);
  // These pointers reach into groups, which must not be changed while they are in use.
  std::vector<const NodeInfo*> all;
  for (const NodeGroup& g : groups)
    for (const NodeInfo& info : g.items) all.push_back(&info);
  const std::string type_key = node_dict_type_key(all, "collect_grouped");
  // A single group is returned without the outer dict, and its node dicts go under "nodes"; in the
  // keyed form below they go under "children".
  if (groups.size() == 1 && flatten)
    return node_group_to_py(groups.front(), parent_info, "nodes", type_key);

  std::vector<std::string> labels;
  labels.reserve(groups.size());
  for (const NodeGroup& g : groups) labels.push_back(group_label(g, group_by));
  std::vector<std::optional<std::uint32_t>> parents;
  parents.reserve(groups.size());
  for (const NodeGroup& g : groups) parents.push_back(g.parent_index);
  // Labels may repeat, as when two parents share a title, so the parent indices go along in the
  // same order to tell the groups apart. keys[i] then belongs to groups[i].
  std::vector<std::string> keys = parent_group_keys(labels, parents);
  PyRef dict = checked(PyDict_New());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    PyRef key = make_str(keys[i]);
    PyRef value = node_group_to_py(groups[i], parent_info, "children", type_key);
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw_pending();
  }
  return dict;
}

}  // namespace tovlex::py
