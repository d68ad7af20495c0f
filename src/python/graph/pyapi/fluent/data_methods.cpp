/*
 * Turns a graph handle's selection into a reordered or shortened handle, or into Python lists,
 * dicts and pandas frames, and runs a text pattern against the graph. An entry point first unpacks
 * its arguments into a null-filled argv array, then holds a shared borrow of self while it reads
 * the graph. Sort, limit and offset go through one template that edits the selection of a new
 * handle and returns that handle. The others take a read pin and convert node views or engine
 * results into Python objects. Failures travel as C++ exceptions, so partly built objects are
 * released by their PyRef owners.
 */
#include "python/graph/pyapi/fluent/data_methods.h"

#include <cstring>

#include <fmt/format.h>

#include "engine/selection/filter_property_lint.h"
#include "engine/selection/group_keys.h"
#include "engine/selection/selection_ops.h"
#include "engine/selection/selection_retrieval.h"
#include "engine/selection/title_text.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_refs.h"
#include "engine/languages/cypher/executor/match_clause/pattern_matcher.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/parser/pattern_text.h"
#include "engine/graph/schema/engine_row_keys.h"
#include "python/binding/class_def.h"
#include "python/binding/errors.h"
#include "python/datatypes/py_out.h"
#include "python/graph/pyapi/fluent/fluent_args.h"
#include "python/graph/pyapi/fluent/result_dicts.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/results/result_frame.h"

namespace tovlex::py {

namespace {

}  // namespace

// A sequence of node indices; a str is refused like any text where a sequence is expected.
std::vector<std::uint32_t> data_index_list(PyObject* obj, const char* param) {
  // A str passes PySequence_Check, since it is a sequence of one-character strings, so it has to
  // be refused before that test.
  if (PyUnicode_Check(obj)) throw_wrong_type(obj, "Sequence", param);
  if (!PySequence_Check(obj)) throw_wrong_type(obj, "Sequence", param);
  const Py_ssize_t size = PySequence_Size(obj);
  // Taking the size can run a Python __len__ and fail; -1 means an exception is already set. The
  // check also has to come before the cast to size_t in reserve, where -1 would become a huge
  // count.
  if (size < 0) throw_for_param(param);
  std::vector<std::uint32_t> out;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // PySequence_GetItem returns a new reference, hence steal. The loop runs to the size read at
    // the start, so a sequence that shrinks meanwhile ends in its own index error and not in a
    // short result.
    PyObject* raw = PySequence_GetItem(obj, i);
    if (raw == nullptr) throw_for_param(param);
    PyRef item = PyRef::steal(raw);
    out.push_back(arg_u32(item.get(), param));
  }
  return out;
}

// Absent and empty stay distinct: None gives no value, while [] gives an engaged optional holding
// an empty vector. Callers turn the first into a null pointer and the second into a pointer to an
// empty list.
std::optional<std::vector<std::uint32_t>> data_opt_index_list(PyObject* obj, const char* param) {
  if (is_absent(obj)) return std::nullopt;
  return data_index_list(obj, param);
}

namespace {

// A value for output: node references rebound to their titles (one cache per call).
PyRef data_value_out(const DirGraph& graph, const Value& value, noderefs::NodeValueCache& cache) {
  // The rebound value comes back only when there is something to replace; otherwise the stored
  // value is converted as it is. The cache has to belong to the same graph as the value, so
  // callers create one per call and pass it through all their conversions.
  if (std::optional<Value> rebound = noderefs::rebind_value(graph, value, cache))
    return value_to_py(*rebound);
  return value_to_py(value);
}

// ---- sort, limit, offset -----------------------------------------------------------------------

constexpr const char* kSortParams[] = {"sort", "ascending"};
// The order of the names fixes the argv slots that the method reads: argv[0] is sort and argv[1]
// is ascending. Reordering the names means renumbering the reads in kg_sort, and the same holds
// for the other descriptions below.
constexpr FunctionDescription kSortDesc{"KnowledgeGraph", "sort", kSortParams, 0, 1};
constexpr const char* kLimitParams[] = {"max_per_group"};
constexpr FunctionDescription kLimitDesc{"KnowledgeGraph", "limit", kLimitParams, 0, 1};
constexpr const char* kOffsetParams[] = {"n"};
constexpr FunctionDescription kOffsetDesc{"KnowledgeGraph", "offset", kOffsetParams, 0, 1};

// The paging methods record no plan step: they reorder or cut, they do not select.
template <class Op>
PyRef data_paged_handle(PyObject* self, Op&& op) {
  // The borrow lasts until the new handle has been wrapped, so self stays borrowed while the
  // selection is derived from it and op runs. Op receives the result's graph and the result's
  // selection, obtained through make_mut, and not those of self.
  SharedBorrow borrow(self);
  KnowledgeGraphHandle result = with_selection(handle_of(self));
  op(*result.graph, result.selection.make_mut());
  return knowledge_graph_into_py(std::move(result));
}

// ---- to_df ---------------------------------------------------------------------------------------

constexpr KeywordOnlyParam kToDfKeywords[] = {{"include_type", false}, {"include_id", false}};
// Both parameters are keyword-only; argv[0] is include_type and argv[1] is include_id.
constexpr FunctionDescription kToDfDesc{"KnowledgeGraph", "to_df", {}, 0, 0, kToDfKeywords};

// A selected node together with its view, so that filling a column doesn't look the node up again
// for each property. The views are used while the read pin in kg_to_df is held.
struct FrameRow {
  std::uint32_t node;
  NodeView view;
};

// The slots of the new list are null until filled. Each one must be set with data_list_set before
// the list is handed to Python code; if an exception cuts the filling short, list deallocation
// copes with the null slots.
PyRef data_new_list(std::size_t size) {
  return checked(PyList_New(static_cast<Py_ssize_t>(size)));
}

// Hands the item's reference over to the list. The macro checks no bounds and doesn't release a
// previous item, so this is meant for a fresh list from data_new_list, with each index written
// once.
void data_list_set(PyObject* list, std::size_t i, PyRef item) {
  PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item.release());
}

// Reads one property of many nodes; the key's slot is looked up once per column store.
class FrameCellReader {
 public:
  // One reader serves one key. The remembered slot belongs to that key, so another column needs
  // another reader.
  explicit FrameCellReader(InternedKey key) : key_(key) {}

  ValueRef read(const NodeView& view) {
    // A node without a column store is read through its view, and the remembered store and slot
    // stay as they are for the next node that has one.
    if (view.store == nullptr) return view.property_ref(key_);
    // The slot is looked up again only when the store differs from the previous node's. Rows in
    // stores A, A, B cost two lookups, while A, B, A costs three, because just the last store is
    // remembered.
    if (view.store != store_) {
      store_ = view.store;
      // A store without a key map gives no slot. The key is passed to get_in_slot along with the
      // slot, so the read still knows which property is wanted when the slot is empty.
      slot_ = store_->key_map ? store_->key_map->slot_of(key_) : std::nullopt;
    }
    return store_->get_in_slot(view.row, slot_, key_);
  }

 private:
  InternedKey key_;
  const ColumnStore* store_ = nullptr;
  std::optional<std::uint16_t> slot_;
};

PyRef data_import_numpy() {
  PyObject* numpy = PyImport_ImportModule("numpy");
  // A failed import leaves a Python exception set, which would surface at some later, unrelated
  // call. It is cleared here and the null result tells data_property_column to build lists
  // instead.
  if (numpy == nullptr) PyErr_Clear();
  return PyRef::steal(numpy);
}

// The value types that can be copied as raw fixed-width cells: 8 bytes for the two numeric kinds
// and 1 byte for bool.
enum class FrameKind { Int64, Float64, Bool };

std::optional<FrameKind> data_frame_kind(const Value& v) {
  if (v.is_int64()) return FrameKind::Int64;
  if (v.is_float64()) return FrameKind::Float64;
  if (v.is_boolean()) return FrameKind::Bool;
  return std::nullopt;
}

// One property column. A column where every node holds a value of one of int, float or bool
// goes over as a numpy array of that dtype (what pandas makes of such a list anyway), without a
// Python object per cell; any other column is a list of converted values.
PyRef data_property_column(const DirGraph& graph, const std::vector<FrameRow>& rows,
                           FrameCellReader& reader, PyObject* numpy,
                           noderefs::NodeValueCache& cache) {
  std::optional<FrameKind> kind;
  // First pass: settle whether one kind covers the whole column. Cells 1, 2, 3 give Int64; 1, 2.5
  // stops at the second cell because the kinds differ, and 1, missing stops because there is no
  // kind. Either stop clears kind and sends the column to the list branch, as do an absent numpy
  // and an empty row set.
  if (numpy != nullptr) {
    for (const FrameRow& row : rows) {
      ValueRef cell = reader.read(row.view);
      std::optional<FrameKind> k = cell ? data_frame_kind(*cell) : std::nullopt;
      if (!k || (kind && *k != *kind)) {
        kind.reset();
        break;
      }
      kind = k;
    }
  }
  if (kind) {
    // Three int cells take 3 * 8 = 24 bytes, and row 2 starts at byte 16. Three bool cells take 3
    // bytes.
    const std::size_t width = *kind == FrameKind::Bool ? 1 : 8;
    // Passing a null source leaves the bytes uninitialised, so the loop below has to write all of
    // them. It does, as it visits each row and writes the full width.
    PyRef raw = checked(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(rows.size() * width)));
    char* out = PyByteArray_AS_STRING(raw.get());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The cell is dereferenced without a test because the first pass found a value of this kind
      // in each row. That holds as long as both passes read the same rows through the same key.
      ValueRef cell = reader.read(rows[i].view);
      if (*kind == FrameKind::Int64) {
        const std::int64_t v = cell->as_int64();
        // memcpy stores the number without assuming that the byte buffer is aligned for it or may
        // be accessed as that type.
        std::memcpy(out + i * 8, &v, 8);
      } else if (*kind == FrameKind::Float64) {
        const double v = cell->as_float64();
        std::memcpy(out + i * 8, &v, 8);
      } else {
        out[i] = cell->as_bool() ? 1 : 0;
      }
    }
    const char* dtype = *kind == FrameKind::Int64 ? "int64" : *kind == FrameKind::Float64 ? "float64" : "bool";
    // frombuffer makes an array over the bytearray's memory and keeps the bytearray alive, so
    // dropping raw on return is fine. A bytearray is used and not bytes because an array over
    // bytes would be read-only.
    return checked(PyObject_CallMethod(numpy, "frombuffer", "Os", raw.get(), dtype));
  }
  // General case: mixed, missing, text or other values become one Python object per row, with None
  // where a node lacks the property. Node references are turned into titles here, which the array
  // branch never needs.
  PyRef list = data_new_list(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ValueRef cell = reader.read(rows[i].view);
    data_list_set(list.get(), i, cell ? data_value_out(graph, *cell, cache) : PyRef::borrow(Py_None));
  }
  return list;
}

// ---- get_properties --------------------------------------------------------------------------

constexpr const char* kGetPropertiesParams[] = {"properties", "limit", "indices",
                                                "flatten_single_parent"};
constexpr FunctionDescription kGetPropertiesDesc{"KnowledgeGraph", "get_properties",
                                                 kGetPropertiesParams, 0, 1};

// Builds a list of tuples, one per row and in row order. Tuple slots are filled by a macro that
// takes over the reference, hence the release; the cache is shared across rows, and across groups
// when kg_get_properties calls this repeatedly.
PyRef data_rows_to_py(const DirGraph& graph, const std::vector<std::vector<Value>>& rows,
                      noderefs::NodeValueCache& cache) {
  PyRef list = data_new_list(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    PyRef tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(rows[r].size())));
    for (std::size_t c = 0; c < rows[r].size(); ++c)
      PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(c),
                       data_value_out(graph, rows[r][c], cache).release());
    data_list_set(list.get(), r, std::move(tuple));
  }
  return list;
}

// ---- relationships -----------------------------------------------------------------------------

constexpr const char* kRelationshipsParams[] = {"indices", "parent_info", "include_node_properties",
                                                "flatten_single_parent"};
constexpr FunctionDescription kRelationshipsDesc{"KnowledgeGraph", "relationships",
                                                 kRelationshipsParams, 0, 0};
// Differs from the description above only in the method name; the parameters are shared, so both
// spellings fill argv alike.
constexpr FunctionDescription kConnectionsDesc{"KnowledgeGraph", "connections",
                                               kRelationshipsParams, 0, 0};

// "parent_id", "parent_type", "parent_idx" (those known) and, for the flattened form, the
// group's title as "parent_title".
void data_parent_fields(const ConnectionGroup& group, bool with_title, PyObject* dict) {
  // Fields that aren't known are left out of the dict and not set to None, so a reader has to test
  // for the key.
  if (group.parent_id) dict_set(dict, "parent_id", value_to_py(*group.parent_id));
  if (group.parent_type) dict_set(dict, "parent_type", make_str(*group.parent_type));
  if (group.parent_index) dict_set(dict, "parent_idx", py_u64(*group.parent_index));
  if (with_title) dict_set(dict, "parent_title", make_str(group.title));
}

// Shared body of both spellings. The result has two shapes: a single group with flatten on gives
// the connections directly in the outer dict, with any parent fields beside them; otherwise each
// group gets its own entry with a nested "connections" dict. No groups at all gives an empty dict.
PyRef data_relationships(PyObject* self, const FastArgs& call, const FunctionDescription& desc) {
  PyObject* argv[4] = {};
  extract_arguments(desc, call, argv);
  const std::optional<std::vector<std::uint32_t>> indices = data_opt_index_list(argv[0], "indices");
  // The defaults differ: an absent parent_info counts as false, while an absent
  // include_node_properties or flatten_single_parent counts as true.
  const bool parent_info = !is_absent(argv[1]) && arg_bool(argv[1], "parent_info");
  const bool node_properties = is_absent(argv[2]) || arg_bool(argv[2], "include_node_properties");
  const bool flatten = is_absent(argv[3]) || arg_bool(argv[3], "flatten_single_parent");

  SharedBorrow borrow(self);
  const KnowledgeGraphHandle& handle = handle_of(self);
  const DirGraph& graph = *handle.graph;
  PinGuard pin = graph.backend.pin_reads();
  // A null pointer stands for no index list given, which an empty list doesn't.
  const std::vector<ConnectionGroup> groups = selection_connections(
      graph, *handle.selection, indices ? &*indices : nullptr, node_properties);

  if (groups.size() == 1 && flatten) {
    PyRef out = checked(PyDict_New());
    if (parent_info) data_parent_fields(groups.front(), true, out.get());
    nodes_to_py_grouped(graph, groups.front().items, out.get());
    return out;
  }
  std::vector<std::string> labels;
  std::vector<std::optional<std::uint32_t>> parents;
  labels.reserve(groups.size());
  parents.reserve(groups.size());
  for (const ConnectionGroup& g : groups) {
    labels.push_back(g.title);
    parents.push_back(g.parent_index);
  }
  // Keys are computed for all groups together, from titles and parent indices, since a title alone
  // need not be unique. keys[i] belongs to groups[i], so the vectors must stay in the same order.
  const std::vector<std::string> keys = parent_group_keys(labels, parents);
  PyRef out = checked(PyDict_New());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    PyRef inner = checked(PyDict_New());
    // The title isn't repeated inside the entry here, as it already went into making the outer
    // key.
    if (parent_info) data_parent_fields(groups[i], false, inner.get());
    PyRef connections = checked(PyDict_New());
    nodes_to_py_grouped(graph, groups[i].items, connections.get());
    dict_set(inner.get(), "connections", connections);
    dict_set(out.get(), keys[i], inner);
  }
  return out;
}

// ---- match_pattern -----------------------------------------------------------------------------

constexpr const char* kMatchPatternParams[] = {"pattern", "max_matches"};
constexpr FunctionDescription kMatchPatternDesc{"KnowledgeGraph", "match_pattern",
                                                kMatchPatternParams, 0, 1};

PyRef data_edge_properties(const DirGraph& graph, std::uint32_t edge) {
  PyRef dict = checked(PyDict_New());
  const EdgeData* data = graph.backend.edge_record(edge);
  // An edge without a record yields an empty dict, so the "properties" entry of a match is a dict
  // in either case.
  if (data == nullptr) return dict;
  // Names are copied but values are only pointed to, inside the edge record, which must therefore
  // stay in place until the dict is filled. A key the interner can't name is left out.
  std::vector<std::pair<std::string, const Value*>> named;
  for (const auto& [key, value] : data->properties) {
    if (const std::string* name = graph.interner.find(key)) named.emplace_back(*name, &value);
  }
  // Sorting by name fixes the order in which the dict is filled, so it doesn't depend on how the
  // record stores its properties.
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : named) dict_set(dict.get(), name, value_to_py(*value));
  return dict;
}

// Gives each kind of binding its own dict layout: a node with details, a bare node index, an edge,
// or a path with its steps. The keys present tell the caller which it is; a binding of none of
// these kinds comes out as an empty dict.
PyRef data_binding_to_py(const DirGraph& graph, const cypher::MatchBinding& binding) {
  using cypher::MatchBinding;
  PyRef dict = checked(PyDict_New());
  if (const auto* n = std::get_if<MatchBinding::Node>(&binding.kind)) {
    const MatchBinding::NodeDetails& details = *n->details;
    dict_set(dict.get(), "type", make_str(details.type_name));
    dict_set(dict.get(), "title", make_str(title_or_display_text(details.title)));
    // The id isn't among the fields read from the details, so it is fetched from the graph. If the
    // node has no view, a null value is reported and the rest of the dict is kept.
    std::optional<NodeView> view = graph.backend.node_view(n->node);
    dict_set(dict.get(), "id", value_to_py(view ? view->id() : Value::null()));
    PyRef properties = checked(PyDict_New());
    if (details.properties) {
      for (const auto& [name, value] : *details.properties)
        dict_set(properties.get(), std::string(name), value_to_py(value));
    }
    dict_set(dict.get(), "properties", properties);
  } else if (const auto* r = std::get_if<MatchBinding::NodeRef>(&binding.kind)) {
    dict_set(dict.get(), "index", py_u64(r->node));
  } else if (const auto* e = binding.edge()) {
    dict_set(dict.get(), "source_idx", py_u64(e->source));
    dict_set(dict.get(), "target_idx", py_u64(e->target));
    dict_set(dict.get(), "edge_index", py_u64(e->edge));
    dict_set(dict.get(), "connection_type", make_str(graph.interner.resolve(e->connection_type)));
    dict_set(dict.get(), "properties", data_edge_properties(graph, e->edge));
  } else if (const auto* p = binding.path()) {
    dict_set(dict.get(), "source_idx", py_u64(p->start));
    dict_set(dict.get(), "target_idx", py_u64(p->end));
    dict_set(dict.get(), "hops", py_u64(p->hops));
    // One dict per step, in path order, each pairing a node with an edge and its connection type.
    // The start node is reported separately as source_idx.
    PyRef steps = data_new_list(p->steps.size());
    for (std::size_t i = 0; i < p->steps.size(); ++i) {
      const cypher::PathStep& s = p->steps[i];
      PyRef step = checked(PyDict_New());
      dict_set(step.get(), "node_idx", py_u64(s.node));
      dict_set(step.get(), "edge_index", py_u64(s.edge));
      dict_set(step.get(), "connection_type", make_str(graph.interner.resolve(s.connection_type)));
      data_list_set(steps.get(), i, std::move(step));
    }
    dict_set(dict.get(), "path", steps);
  }
  return dict;
}

}  // namespace

PyRef kg_sort(PyObject* self, const FastArgs& call) {
  PyObject* argv[2] = {};
  extract_arguments(kSortDesc, call, argv);
  // Three states matter here: no value lets each sort key carry its own direction, whereas an
  // explicit True or False applies to a single property name. parse_sort_spec gets this as a null
  // or non-null pointer.
  std::optional<bool> ascending;
  if (!is_absent(argv[1])) ascending = arg_bool(argv[1], "ascending");
  const SortSpec spec = parse_sort_spec(argv[0], ascending ? &*ascending : nullptr);
  std::vector<std::string> warnings;
  PyRef out = data_paged_handle(self, [&](const DirGraph& graph, CurrentSelection& selection) {
    std::vector<std::string> keys;
    for (const auto& [key, up] : spec) keys.push_back(key);
    // The warnings are only collected while self is borrowed. They are issued after
    // data_paged_handle returns, because issuing one can run Python code and that code may use the
    // same object.
    warnings = unknown_filter_property_warnings(graph, &selection, keys, "sort()",
                                                "so the sort does nothing");
    selection_sort(graph, selection, spec);
  });
  // If the user's warning filter turns warnings into errors, this throws and the sorted handle in
  // out is released unseen.
  warn_all(warnings);
  return out;
}

PyRef kg_limit(PyObject* self, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kLimitDesc, call, argv);
  const std::uint64_t n = arg_u64(argv[0], "max_per_group");
  return data_paged_handle(self, [&](const DirGraph& graph, CurrentSelection& selection) {
    selection_limit(graph, selection, n);
  });
}

PyRef kg_offset(PyObject* self, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kOffsetDesc, call, argv);
  const std::uint64_t n = arg_u64(argv[0], "n");
  return data_paged_handle(self, [&](const DirGraph& graph, CurrentSelection& selection) {
    selection_offset(graph, selection, n);
  });
}

PyRef kg_to_df(PyObject* self, const FastArgs& call) {
  PyObject* argv[2] = {};
  extract_arguments(kToDfDesc, call, argv);
  // Compares with nullptr and not through is_absent, so an explicit None isn't taken as the
  // default but reaches arg_bool.
  const bool include_type = argv[0] == nullptr || arg_bool(argv[0], "include_type");
  const bool include_id = argv[1] == nullptr || arg_bool(argv[1], "include_id");

  SharedBorrow borrow(self);
  const KnowledgeGraphHandle& handle = handle_of(self);
  const DirGraph& graph = *handle.graph;
  PinGuard pin = graph.backend.pin_reads();

  std::vector<FrameRow> rows;
  const std::vector<std::uint32_t> level = level_node_indices(*handle.selection);
  rows.reserve(level.size());
  std::vector<std::uint32_t> kept;
  kept.reserve(level.size());
  // Indices without a node view are skipped. rows and kept grow together, so they name the same
  // nodes in the same order and the columns are gathered from just the nodes that get a row.
  for (std::uint32_t n : level) {
    if (std::optional<NodeView> view = graph.backend.node_view(n)) {
      rows.push_back({n, *view});
      kept.push_back(n);
    }
  }
  // With nothing to show, the frame has no rows and no columns, whatever the two flags say.
  // Returning here also means that the column code below always has at least one row.
  if (rows.empty()) {
    PyRef pandas = checked(PyImport_ImportModule("pandas"));
    return checked(PyObject_CallMethod(pandas.get(), "DataFrame", nullptr));
  }

  // Names the frame fills itself, from the node's title and id. "type" isn't among them, because a
  // stored property of that name keeps its place and the node type gives way.
  std::vector<std::string> fixed{"title"};
  if (include_id) fixed.emplace_back("id");
  // Every property any kept node holds: a type's registered key list can lag behind what its
  // nodes carry (a Cypher CREATE registers the type, not its keys), and a column missing from
  // the frame would be data lost without a word. Gathering keys alone stays cheap.
  const std::vector<std::string> columns = to_df_columns(graph, kept, fixed);
  // A stored `type` keeps its column; the node type then moves to a free one.
  const std::string type_column = engine_row_key("type", columns);
  // Raised before any column is built, so a warning turned into an error costs no conversion work.
  // The -1 result means that the exception is already set and only has to be passed on.
  if (include_type && type_column != "type")
    if (PyErr_WarnEx(PyExc_UserWarning,
                     moved_row_key_warning("to_df", "type", type_column, "the node type").c_str(),
                     1) < 0)
      throw_pending();

  noderefs::NodeValueCache cache;
  PyRef titles = data_new_list(rows.size());
  PyRef types = include_type ? data_new_list(rows.size()) : PyRef();
  PyRef ids = include_id ? data_new_list(rows.size()) : PyRef();
  // One Python str per type name, shared by its rows.
  absl::flat_hash_map<InternedKey, PyRef, InternedKeyHash> type_names;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const NodeView& view = rows[i].view;
    data_list_set(titles.get(), i, data_value_out(graph, view.title(), cache));
    if (include_type) {
      // try_emplace puts in an empty PyRef for a type seen for the first time, and the str is made
      // only then. Passing it->second copies the PyRef, so each list slot owns a reference of its
      // own while the map keeps one.
      auto [it, fresh] = type_names.try_emplace(view.record->node_type);
      if (fresh) it->second = make_str(graph.interner.resolve(view.record->node_type));
      data_list_set(types.get(), i, it->second);
    }
    if (include_id) data_list_set(ids.get(), i, value_to_py(view.id()));
  }
  // May be null when numpy can't be imported; the property columns then all become lists.
  PyRef numpy = data_import_numpy();
  std::vector<PyRef> cells;
  cells.reserve(columns.size());
  for (const std::string& c : columns) {
    FrameCellReader reader(InternedKey::from_name(c));
    cells.push_back(data_property_column(graph, rows, reader, numpy.get(), cache));
  }
  PyRef data = checked(PyDict_New());
  // The names list carries the column order to build_dataframe beside the dict of data: type if
  // asked for, title, id if asked for, then the properties in the order of columns. add_column
  // updates both, so they can't drift apart.
  PyRef names = checked(PyList_New(0));
  auto add_column = [&](const std::string& name, const PyRef& list) {
    dict_set(data.get(), name, list);
    list_append(names.get(), make_str(name));
  };
  if (include_type) add_column(type_column, types);
  add_column("title", titles);
  if (include_id) add_column("id", ids);
  for (std::size_t c = 0; c < columns.size(); ++c) add_column(columns[c], cells[c]);
  PyRef pandas = checked(PyImport_ImportModule("pandas"));
  return build_dataframe(data.get(), names.get(), nullptr, nullptr);
}

PyRef kg_get_properties(PyObject* self, const FastArgs& call) {
  PyObject* argv[4] = {};
  extract_arguments(kGetPropertiesDesc, call, argv);
  const std::vector<std::string> properties = arg_str_list(argv[0], "properties");
  const std::optional<std::uint64_t> limit = opt_u64(argv[1], "limit");
  const std::optional<std::vector<std::uint32_t>> indices = data_opt_index_list(argv[2], "indices");
  const bool flatten = is_absent(argv[3]) || arg_bool(argv[3], "flatten_single_parent");

  SharedBorrow borrow(self);
  const KnowledgeGraphHandle& handle = handle_of(self);
  const DirGraph& graph = *handle.graph;
  PinGuard pin = graph.backend.pin_reads();
  warn_all(unknown_filter_property_warnings(graph, &*handle.selection, properties,
                                            "get_properties()", "so it reads None"));
  // Rows come back grouped by parent, with the title and the requested properties as values.
  const std::vector<GroupedRows> groups = titles_and_properties(
      graph, *handle.selection, std::nullopt, properties, indices ? &*indices : nullptr, limit);
  noderefs::NodeValueCache cache;
  // One group with flatten on returns a plain list of tuples. Several groups, none, or flatten off
  // return a dict of such lists, so the result type depends on the selection as well as on the
  // flag.
  if (groups.size() == 1 && flatten) return data_rows_to_py(graph, groups.front().rows, cache);
  const std::vector<std::string> keys = row_group_keys(groups);
  PyRef out = checked(PyDict_New());
  for (std::size_t i = 0; i < groups.size(); ++i)
    dict_set(out.get(), keys[i], data_rows_to_py(graph, groups[i].rows, cache));
  return out;
}

PyRef kg_relationships(PyObject* self, const FastArgs& call) {
  return data_relationships(self, call, kRelationshipsDesc);
}

PyRef kg_connections(PyObject* self, const FastArgs& call) {
  return data_relationships(self, call, kConnectionsDesc);
}

PyRef kg_match_pattern(PyObject* self, const FastArgs& call) {
  PyObject* argv[2] = {};
  extract_arguments(kMatchPatternDesc, call, argv);
  const std::string text = arg_str(argv[0], "pattern");
  const std::optional<std::uint64_t> max_matches = opt_u64(argv[1], "max_matches");

  SharedBorrow borrow(self);
  const KnowledgeGraphHandle& handle = handle_of(self);
  const DirGraph& graph = *handle.graph;

  cypher::Pattern pattern;
  // Only a parse failure becomes a ValueError here, with the parser's message; other exceptions
  // pass through unchanged.
  try {
    pattern = cypher::parse_pattern_text(text);
  } catch (const cypher::ParseFailure& failure) {
    throw_value_error(fmt::format("Pattern syntax error: {}", failure.message()));
  }
  // An unnamed variable-length relationship is reported under a name of its place in the
  // pattern (elements counted from 0, nodes and relationships alternating).
  for (std::size_t i = 0; i < pattern.elements.size(); ++i) {
    cypher::EdgePattern* edge = pattern.elements[i].edge();
    // In (a)-[*1..3]->(b) the relationship is element 1, so it is named __anon_vlpath_1. A name
    // given in the pattern is kept, and an unnamed relationship of fixed length stays unnamed.
    if (edge != nullptr && edge->var_length && !edge->variable)
      edge->variable = fmt::format("__anon_vlpath_{}", i);
  }
  // A filter that takes its value from a row ({name: x}, {name: a.name}) has no row to read
  // here: it gets no value and so matches nothing, rather than being passed over.
  auto unbound_filters_match_nothing = [](std::optional<cypher::PropertyMatcherMap>& props) {
    if (!props) return;
    for (auto& [key, m] : *props) {
      // Membership in an empty set is never true, so the replaced filter rejects each candidate.
      // The other matcher kinds are left alone, and this must be done before the matcher runs on
      // the elements.
      if (m.as<cypher::PropertyMatcher::EqualsVar>() != nullptr ||
          m.as<cypher::PropertyMatcher::EqualsNodeProp>() != nullptr ||
          m.as<cypher::PropertyMatcher::EqualsExpr>() != nullptr)
        m = cypher::PropertyMatcher(cypher::PropertyMatcher::In{cypher::MembershipSet{}});
    }
  };
  for (cypher::PatternElement& element : pattern.elements) {
    if (cypher::NodePattern* node = element.node()) unbound_filters_match_nothing(node->properties);
    if (cypher::EdgePattern* edge = element.edge()) unbound_filters_match_nothing(edge->properties);
  }

  static const cypher::NodeBindingList kNoOuterNodes;
  static const ParamMap kNoParams;
  cypher::PatternMatcher matcher;
  matcher.graph = &graph;
  matcher.max_matches = max_matches;
  matcher.outer_nodes = &kNoOuterNodes;
  matcher.params = &kNoParams;
  matcher.index_only = false;
  cypher::MatchResult result;
  // Failure can arrive in two ways, as a thrown EngineError or as an error stored in the result.
  // Both become a RuntimeError with the same prefix, and result.matches is read only after both
  // have been ruled out.
  try {
    result = matcher.run_with_retry(pattern.elements);
  } catch (const EngineError& e) {
    throw_runtime_error(fmt::format("Pattern execution error: {}", e.message()));
  }
  if (!result.ok()) throw_runtime_error(fmt::format("Pattern execution error: {}", *result.error));

  PinGuard pin = graph.backend.pin_reads();
  PyRef out = data_new_list(result.matches.size());
  // One dict per match, keyed by the names of its bindings, in the order in which the matcher
  // returned them.
  for (std::size_t m = 0; m < result.matches.size(); ++m) {
    PyRef match = checked(PyDict_New());
    for (const auto& [name, binding] : result.matches[m].bindings)
      dict_set(match.get(), name, data_binding_to_py(graph, binding));
    data_list_set(out.get(), m, std::move(match));
  }
  return out;
}

}  // namespace tovlex::py
