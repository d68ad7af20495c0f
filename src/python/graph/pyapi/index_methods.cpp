// KnowledgeGraph: the equality, global, range, composite and text index methods, and search().
//
// Every method that changes indexes opens with one prologue: the derived-handle write guard
// where the method is logged or writes files, the writable graph (copied when shared), the
// index build a deferred load left owed, and one more on the graph's write counter. The logged
// ones end with the write-ahead-log entry of the change.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/disk_persistence.h"
#include "engine/graph/dir_graph/index_builders.h"
#include "engine/graph/dir_graph/property_alias_search.h"
#include "engine/graph/schema/index_listing.h"
#include "engine/graph/text_index/text_index_graph.h"
#include "engine/languages/cypher/executor/schema/schema_lookups.h"
#include "engine/mutation/index_operations.h"
#include "engine/mutation/write_prologue.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/classes.h"
#include "python/datatypes/py_out.h"
#include "python/graph/pyapi/knowledge_graph.h"

namespace tovlex::py {

namespace {

// ---- shared pieces ---------------------------------------------------------------------------

PyRef idx_u64(std::uint64_t v) { return checked(PyLong_FromUnsignedLongLong(v)); }
// True and False are shared singletons and go through borrow, while the number helpers receive a
// new reference that can be null on failure and must pass through checked.
PyRef idx_bool(bool v) { return PyRef::borrow(v ? Py_True : Py_False); }
PyRef idx_float(double v) { return checked(PyFloat_FromDouble(v)); }

// PyList_Append takes its own reference, so each item is released at the end of its turn. An empty
// input gives an empty list, and a failed append throws, which releases the partial list.
PyRef idx_str_list(const std::vector<std::string>& names) {
  PyRef out = checked(PyList_New(0));
  for (const std::string& name : names) {
    PyRef item = make_str(name);
    if (PyList_Append(out.get(), item.get()) < 0) throw_pending();
  }
  return out;
}

// One dict entry whose value is already a Python object. It lets idx_stats_to_py serve both index
// kinds: "property" with a str, or "properties" with a list.
struct IdxKeyed {
  const char* key;
  PyRef value;
};

// The names an index's statistics are reported under: distinct keys, entries per key.
struct IdxStatsNames {
  // Dict key for the number of distinct keys, such as "unique_values".
  const char* unique;
  // Dict key for the mean number of entries per key, such as "avg_entries_per_value".
  const char* average;
};

// {"node_type", <what is indexed>, <distinct keys>, "total_entries", <entries per key>}.
PyRef idx_stats_to_py(const std::string& node_type, const IdxKeyed& indexed, IdxStatsNames names,
                      const IndexStats& stats) {
  // With 6 entries spread over 3 distinct values, an equality index reports unique_values 3,
  // total_entries 6 and avg_entries_per_value 2.0.
  PyRef out = checked(PyDict_New());
  dict_set(out.get(), "node_type", make_str(node_type));
  dict_set(out.get(), indexed.key, indexed.value);
  dict_set(out.get(), names.unique, idx_u64(stats.unique_values));
  dict_set(out.get(), "total_entries", idx_u64(stats.total_entries));
  dict_set(out.get(), names.average, idx_float(stats.avg_entries));
  return out;
}

// How much of the prologue a method runs.
enum class IndexWriteKind {
  // Logged: write guard, disk write lease, writable graph, owed build, version bump.
  Logged,
  // Unlogged, but may write a disk graph's files: write guard only when the graph is on disk.
  Files,
  // Derived in-memory data only: no write guard, no disk lease.
  Memory,
};

// Call this with the exclusive borrow held. The returned reference points at the graph the handle
// holds after a possible copy, so a graph reference taken from the handle earlier must not be used
// for the change.
DirGraph& index_write_prologue(KnowledgeGraphHandle& handle, IndexWriteKind kind) {
  // The guard comes before the graph is made writable, so a refused write causes no copy, no index
  // build and no version bump.
  if (kind == IndexWriteKind::Logged) guard_write(handle);
  // The check depends on where the graph lives: a derived handle is stopped on a disk graph, while
  // on an in-memory graph the call goes on without it.
  if (kind == IndexWriteKind::Files && is_disk_graph(*handle.graph)) check_write_allowed(handle);
  if (kind == IndexWriteKind::Memory) {
    // The copy comes first, so that the owed index build and the counter change go into this
    // handle's own graph and not into one a snapshot still shares.
    DirGraph& g = DirGraph::make_writable(handle.graph);
    ensure_deferred_indexes(g);
    ++g.change_counter;
    return g;
  }
  // The Logged and Files kinds both finish here, which adds the disk write lease to the steps that
  // the Memory branch does by hand.
  return prepare_graph_for_write(handle.graph);
}

// The refusal of a secondary-label-only name, as ValueError; the graph was already prepared.
void idx_check_label(const DirGraph& graph, const std::string& node_type) {
  // The helper returns a message when the name is refused and nothing when it is accepted. Callers
  // run this inside the logged change, so the throw also skips the log entry.
  if (std::optional<std::string> refusal = index_label_refusal(graph, node_type))
    throw_value_error(*refusal);
}

// A logged index change: the full prologue, the change (`change` gets the writable graph and
// builds the Python result), then the write-ahead-log entry. When the log refuses, the result
// is dropped and the change stays applied in memory.
template <class Change>
PyRef idx_logged_change(PyObject* self, Change&& change) {
  // The borrow spans the prologue, the change and the log entry, so they count as one step towards
  // other users of the handle. Callers parse their arguments before this point.
  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  DirGraph& graph = index_write_prologue(handle, IndexWriteKind::Logged);
  // An exception from the change leaves this function before run_logged_write, so a failed change
  // gets no log entry. The change builds Python objects and therefore needs the GIL held.
  PyRef out = change(graph);
  run_logged_write(handle);
  return out;
}

// `properties`: a list or tuple of str; a str alone is refused.
std::vector<std::string> idx_property_names(PyObject* obj) {
  // A str passes this first test on purpose: it is a sequence in Python, so the "Sequence" message
  // would mislead, and arg_str_list is left to refuse it. A set or a generator stops here, while
  // ["a", "b"] and ("a", "b") go on.
  if (!PyUnicode_Check(obj) && !PyList_Check(obj) && !PyTuple_Check(obj))
    throw_wrong_type(obj, "Sequence", "properties");
  return arg_str_list(obj, "properties");
}

// ---- equality and global indexes ---------------------------------------------------------------

constexpr const char* kIdxPairParams[] = {"node_type", "property"};
// The name list is shared by the equality, range and text index methods that take a pair. Each has
// its own description carrying its own method name.
constexpr FunctionDescription kCreateIndexDesc{"KnowledgeGraph", "create_index", kIdxPairParams,
                                               0, 2};
constexpr FunctionDescription kDropIndexDesc{"KnowledgeGraph", "drop_index", kIdxPairParams, 0, 2};
constexpr FunctionDescription kHasIndexDesc{"KnowledgeGraph", "has_index", kIdxPairParams, 0, 2};
constexpr FunctionDescription kIndexStatsDesc{"KnowledgeGraph", "index_stats", kIdxPairParams, 0,
                                              2};

// Holds owned strings rather than views, so the values do not depend on the Python arguments once
// parsing is done.
struct IdxPair {
  std::string node_type;
  std::string property;
};

// Braced initialisation evaluates from left to right, so when both arguments have the wrong type
// the error names node_type.
IdxPair idx_pair_args(const FunctionDescription& desc, const FastArgs& call) {
  PyObject* argv[2] = {};
  extract_arguments(desc, call, argv);
  return {arg_str(argv[0], "node_type"), arg_str(argv[1], "property")};
}

PyRef kg_create_index(PyObject* self, const FastArgs& call) {
  const IdxPair args = idx_pair_args(kCreateIndexDesc, call);
  return idx_logged_change(self, [&](DirGraph& graph) {
    idx_check_label(graph, args.node_type);
    // This must be read before the build, since afterwards the index exists in either case. A
    // first call reports created as True; a second call rebuilds the index and reports False.
    const bool existed = property_index_exists(graph, args.node_type, args.property);
    PropertyIndexBuild built;
    try {
      // Any standard exception from the build becomes an OSError naming the type and property. As
      // it leaves the logged change, no log entry is written for the failed build.
      built = create_property_index(graph, args.node_type, args.property);
    } catch (const std::exception& e) {
      throw_error(PyExc_OSError,
                  fmt::format("Failed to build persistent property index for {}.{}: {}",
                              args.node_type, args.property, e.what()));
    }
    // Asked after the build, because an index can exist without being used for lookups.
    // serves_lookups gives the answer, and not_serving gives the reason as text or None.
    const bool serves = cypher::is_property_indexed(graph, args.node_type, args.property);
    const std::optional<std::string> reason =
        cypher::index_effectiveness_warning(graph, args.node_type, args.property);
    PyRef out = checked(PyDict_New());
    dict_set(out.get(), "node_type", make_str(args.node_type));
    dict_set(out.get(), "property", make_str(args.property));
    dict_set(out.get(), "unique_values", idx_u64(built.count));
    dict_set(out.get(), "persistent", idx_bool(built.persistent));
    dict_set(out.get(), "created", idx_bool(!existed));
    dict_set(out.get(), "serves_lookups", idx_bool(serves));
    dict_set(out.get(), "not_serving", reason ? make_str(*reason) : PyRef::borrow(Py_None));
    return out;
  });
}

PyRef kg_drop_index(PyObject* self, const FastArgs& call) {
  const IdxPair args = idx_pair_args(kDropIndexDesc, call);
  return idx_logged_change(self, [&](DirGraph& graph) {
    bool existed = false;
    try {
      // Dropping an index that does not exist is no error: the call returns False and still passes
      // through the logging step.
      existed = drop_property_index(graph, args.node_type, args.property);
    } catch (const std::exception& e) {
      throw_error(PyExc_OSError, fmt::format("persistent index removal failed: {}", e.what()));
    }
    return idx_bool(existed);
  });
}

PyRef kg_has_index(PyObject* self, const FastArgs& call) {
  const IdxPair args = idx_pair_args(kHasIndexDesc, call);
  SharedBorrow borrow(self);
  // This covers in-memory equality indexes and is a different test from the one behind
  // create_index's created flag, so the two should not be treated as interchangeable.
  return idx_bool(handle_of(self).graph->has_property_index(args.node_type, args.property));
}

PyRef kg_index_stats(PyObject* self, const FastArgs& call) {
  const IdxPair args = idx_pair_args(kIndexStatsDesc, call);
  SharedBorrow borrow(self);
  const std::optional<IndexStats> stats =
      handle_of(self).graph->index_stats(args.node_type, args.property);
  // None means that there is no such index, which keeps it apart from an index that exists but has
  // no entries.
  if (!stats) return PyRef::borrow(Py_None);
  return idx_stats_to_py(args.node_type, {"property", make_str(args.property)},
                         {"unique_values", "avg_entries_per_value"}, *stats);
}

PyRef kg_list_indexes(PyObject* self) {
  SharedBorrow borrow(self);
  const DirGraph& graph = *handle_of(self).graph;
  PyRef out = checked(PyList_New(0));
  for (const EqualityIndexEntry& entry : list_equality_indexes(graph)) {
    PyRef item = checked(PyDict_New());
    dict_set(item.get(), "node_type", make_str(entry.node_type));
    dict_set(item.get(), "property", make_str(entry.property));
    // DEFERRED marks an index whose build a load left owed. Listing holds a shared borrow and so
    // just reports the state; the next method that runs the write prologue does the build.
    dict_set(item.get(), "state", make_str(entry.deferred ? "DEFERRED" : "ONLINE"));
    dict_set(item.get(), "serves_lookups",
            idx_bool(cypher::is_property_indexed(graph, entry.node_type, entry.property)));
    if (PyList_Append(out.get(), item.get()) < 0) throw_pending();
  }
  return out;
}

PyRef kg_rebuild_indexes(PyObject* self) {
  ExclusiveBorrow borrow(self);
  // Rebuilding derives the indexes again from values the graph already holds, so there is nothing
  // to log and a derived handle may call it too. Owed indexes have been built by the prologue
  // before the rebuild starts.
  DirGraph& graph = index_write_prologue(handle_of(self), IndexWriteKind::Memory);
  return idx_u64(rebuild_equality_indexes(graph));
}

constexpr const char* kGlobalIndexParams[] = {"property"};
constexpr FunctionDescription kCreateGlobalIndexDesc{"KnowledgeGraph", "create_global_index",
                                                     kGlobalIndexParams, 0, 1};

PyRef kg_create_global_index(PyObject* self, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kCreateGlobalIndexDesc, call, argv);
  const std::string property = arg_str(argv[0], "property");
  ExclusiveBorrow borrow(self);
  // The bundle is written into the disk graph's directory: a derived handle may not do that.
  DirGraph& graph = index_write_prologue(handle_of(self), IndexWriteKind::Files);
  std::uint64_t count = 0;
  try {
    // A failure here is reported as OSError, after the prologue has already raised the write
    // counter. No log entry follows in either case, as this method is not one of the logged ones.
    count = build_disk_global_index(graph, property);
  } catch (const std::exception& e) {
    throw_error(PyExc_OSError, fmt::format("Failed to build global property index for '{}': {}",
                                           property, e.what()));
  }
  PyRef out = checked(PyDict_New());
  dict_set(out.get(), "property", make_str(property));
  dict_set(out.get(), "unique_values", idx_u64(count));
  dict_set(out.get(), "created", idx_bool(true));
  return out;
}

// ---- search ----------------------------------------------------------------------------------

constexpr const char* kSearchParams[] = {"text"};
// Both are optional and must be named: search("x", limit=5) works, while a second positional
// argument is refused. Their values follow the positional one in argv, property at 1 and limit at
// 2.
constexpr KeywordOnlyParam kSearchKeywords[] = {{"property", false}, {"limit", false}};
constexpr FunctionDescription kSearchDesc{"KnowledgeGraph", "search", kSearchParams, 0, 1,
                                          kSearchKeywords};

// A title: the string, None for null, else its display text.
PyRef idx_title_value(const Value& v) {
  // Strings are handled first so that they come back as their plain text and not in display form.
  if (v.is_string()) return make_str(v.as_str());
  if (v.is_null()) return PyRef::borrow(Py_None);
  return make_str(v.to_display_string());
}

// An id: an int for a 64-bit integer, the string, None for null, else its display text.
PyRef idx_id_value(const Value& v) {
  // The integer 42 comes back as the int 42 and "a1" as a str, so both can be passed to node()
  // again. Other kinds of id, such as a float, come back as display text.
  if (v.is_int64()) return checked(PyLong_FromLongLong(v.as_int64()));
  return idx_title_value(v);
}

PyRef kg_search(PyObject* self, const FastArgs& call) {
  PyObject* argv[3] = {};
  extract_arguments(kSearchDesc, call, argv);
  const std::string text = arg_str(argv[0], "text");
  // A null slot means that the argument was omitted. An explicit None is a Python object, so it
  // does not select the default but goes to the converter.
  const std::string property = argv[1] == nullptr ? "title" : arg_str(argv[1], "property");
  const std::uint64_t limit = argv[2] == nullptr ? 10 : arg_u64(argv[2], "limit");
  SharedBorrow borrow(self);
  const DirGraph& graph = *handle_of(self).graph;
  // The pin is taken before the search and held while the hits are read, so the node views are
  // used under the same pin that found them.
  PinGuard pin = graph.backend.pin_reads();
  const std::vector<std::uint32_t> hits =
      search_field_aliases(graph, text, property, static_cast<std::size_t>(limit));
  PyRef out = checked(PyList_New(0));
  for (std::uint32_t node : hits) {
    std::optional<NodeView> view = graph.backend.node_view(node);
    // A hit without a readable node is skipped after the limit was applied, so the list can be
    // shorter than limit even when more nodes match.
    if (!view) continue;
    PyRef hit = checked(PyDict_New());
    // "id" is the graph's internal node index, while "id_value" is the id stored on the node. A
    // hit can show id 7 and id_value "alice"; node() expects "alice".
    dict_set(hit.get(), "id", idx_u64(node));
    // The record stores the type as an interned key, which has to be turned back into its name for
    // Python.
    dict_set(hit.get(), "type", make_str(graph.interner.resolve(view->record->node_type)));
    dict_set(hit.get(), "title", idx_title_value(view->title()));
    dict_set(hit.get(), "id_value", idx_id_value(view->id()));
    if (PyList_Append(out.get(), hit.get()) < 0) throw_pending();
  }
  return out;
}

// ---- range and composite indexes ---------------------------------------------------------------

constexpr FunctionDescription kCreateRangeIndexDesc{"KnowledgeGraph", "create_range_index",
                                                    kIdxPairParams, 0, 2};
constexpr FunctionDescription kDropRangeIndexDesc{"KnowledgeGraph", "drop_range_index",
                                                  kIdxPairParams, 0, 2};

PyRef kg_create_range_index(PyObject* self, const FastArgs& call) {
  const IdxPair args = idx_pair_args(kCreateRangeIndexDesc, call);
  return idx_logged_change(self, [&](DirGraph& graph) {
    idx_check_label(graph, args.node_type);
    // The returned number counts distinct values and not nodes: the values 1, 1 and 5 give
    // unique_values 2.
    const std::uint64_t distinct = create_range_index(graph, args.node_type, args.property);
    PyRef out = checked(PyDict_New());
    dict_set(out.get(), "node_type", make_str(args.node_type));
    dict_set(out.get(), "property", make_str(args.property));
    dict_set(out.get(), "unique_values", idx_u64(distinct));
    // The flag is fixed, so a rebuild reports True as well. create_index differs, as it compares
    // with the state before the build.
    dict_set(out.get(), "created", idx_bool(true));
    return out;
  });
}

PyRef kg_drop_range_index(PyObject* self, const FastArgs& call) {
  const IdxPair args = idx_pair_args(kDropRangeIndexDesc, call);
  return idx_logged_change(self, [&](DirGraph& graph) {
    // A missing range index gives False and not an error, as with drop_index.
    return idx_bool(drop_range_index(graph, args.node_type, args.property));
  });
}

constexpr const char* kCompositeParams[] = {"node_type", "properties"};
constexpr FunctionDescription kCreateCompositeDesc{"KnowledgeGraph", "create_composite_index",
                                                   kCompositeParams, 0, 2};
constexpr FunctionDescription kDropCompositeDesc{"KnowledgeGraph", "drop_composite_index",
                                                 kCompositeParams, 0, 2};
constexpr FunctionDescription kHasCompositeDesc{"KnowledgeGraph", "has_composite_index",
                                                kCompositeParams, 0, 2};
constexpr FunctionDescription kCompositeStatsDesc{"KnowledgeGraph", "composite_index_stats",
                                                  kCompositeParams, 0, 2};

// The properties are kept in the order the caller gave, which need not be the order in which the
// index stores them.
struct IdxComposite {
  std::string node_type;
  std::vector<std::string> properties;
};

IdxComposite idx_composite_args(const FunctionDescription& desc, const FastArgs& call) {
  PyObject* argv[2] = {};
  extract_arguments(desc, call, argv);
  // Converted in its own statement before the properties are looked at, so a wrong node_type is
  // reported first.
  std::string node_type = arg_str(argv[0], "node_type");
  return {std::move(node_type), idx_property_names(argv[1])};
}

PyRef kg_create_composite_index(PyObject* self, const FastArgs& call) {
  const IdxComposite args = idx_composite_args(kCreateCompositeDesc, call);
  return idx_logged_change(self, [&](DirGraph& graph) {
    idx_check_label(graph, args.node_type);
    // Counts distinct value combinations across the properties: (1, x), (1, y) and (1, x) give
    // unique_combinations 2.
    const std::uint64_t combinations =
        create_composite_index(graph, args.node_type, args.properties);
    PyRef out = checked(PyDict_New());
    dict_set(out.get(), "node_type", make_str(args.node_type));
    // This echoes the caller's order. After a call with ["b", "a"] the result shows that order,
    // while list_composite_indexes shows the stored one, ["a", "b"].
    dict_set(out.get(), "properties", idx_str_list(args.properties));
    dict_set(out.get(), "unique_combinations", idx_u64(combinations));
    return out;
  });
}

PyRef kg_drop_composite_index(PyObject* self, const FastArgs& call) {
  const IdxComposite args = idx_composite_args(kDropCompositeDesc, call);
  return idx_logged_change(self, [&](DirGraph& graph) {
    // The order of the properties does not matter here: an index created with ["a", "b"] is also
    // removed by ["b", "a"].
    return idx_bool(drop_composite_index(graph, args.node_type, args.properties));
  });
}

PyRef kg_has_composite_index(PyObject* self, const FastArgs& call) {
  const IdxComposite args = idx_composite_args(kHasCompositeDesc, call);
  SharedBorrow borrow(self);
  return idx_bool(has_composite_index(*handle_of(self).graph, args.node_type, args.properties));
}

PyRef kg_composite_index_stats(PyObject* self, const FastArgs& call) {
  const IdxComposite args = idx_composite_args(kCompositeStatsDesc, call);
  SharedBorrow borrow(self);
  const std::optional<IndexStats> stats =
      handle_of(self).graph->composite_index_stats(args.node_type, args.properties);
  if (!stats) return PyRef::borrow(Py_None);
  // The dict has the same shape as the one from index_stats, but the indexed part is a list and
  // the two statistics keys speak of combinations.
  return idx_stats_to_py(args.node_type, {"properties", idx_str_list(args.properties)},
                         {"unique_combinations", "avg_entries_per_combination"}, *stats);
}

PyRef kg_list_composite_indexes(PyObject* self) {
  SharedBorrow borrow(self);
  PyRef out = checked(PyList_New(0));
  // The entries carry a state like those of list_indexes, but no serves_lookups flag.
  for (const CompositeIndexEntry& entry : list_composite_indexes(*handle_of(self).graph)) {
    PyRef item = checked(PyDict_New());
    dict_set(item.get(), "node_type", make_str(entry.node_type));
    dict_set(item.get(), "properties", idx_str_list(entry.properties));
    dict_set(item.get(), "state", make_str(entry.deferred ? "DEFERRED" : "ONLINE"));
    if (PyList_Append(out.get(), item.get()) < 0) throw_pending();
  }
  return out;
}

// ---- text indexes ----------------------------------------------------------------------------

constexpr const char* kBuildTextIndexParams[] = {"node_type", "property", "auto_refresh_limit"};
// Three names with 2 required: auto_refresh_limit may be left out, and opt_u64 then yields an
// empty optional.
constexpr FunctionDescription kBuildTextIndexDesc{"KnowledgeGraph", "build_text_index",
                                                  kBuildTextIndexParams, 0, 2};
constexpr FunctionDescription kHasTextIndexDesc{"KnowledgeGraph", "has_text_index",
                                                kIdxPairParams, 0, 2};
constexpr FunctionDescription kDropTextIndexDesc{"KnowledgeGraph", "drop_text_index",
                                                 kIdxPairParams, 0, 2};

// Follows the same sequence as idx_logged_change but is written out, since the build runs without
// the GIL and reports failure through its outcome. Here the result dict is built after the log
// entry, not before it.
PyRef kg_build_text_index(PyObject* self, const FastArgs& call) {
  PyObject* argv[3] = {};
  extract_arguments(kBuildTextIndexDesc, call, argv);
  const std::string node_type = arg_str(argv[0], "node_type");
  const std::string property = arg_str(argv[1], "property");
  const std::optional<std::uint64_t> limit = opt_u64(argv[2], "auto_refresh_limit");
  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  DirGraph& graph = index_write_prologue(handle, IndexWriteKind::Logged);
  // Declared outside the block so that the result can be read once the GIL is held again.
  TextIndexBuildOutcome outcome;
  {
    // The build uses owned strings and the C++ graph and no Python object, which is what allows
    // the GIL to be released. The exclusive borrow remains in force, and the GIL returns at the
    // end of the block, before an error can be raised.
    AllowThreads unlocked;
    outcome = build_node_text_index(graph, node_type, property, limit);
  }
  // An empty status means that the build failed, with the reason in failure. The test must come
  // before the log entry, so that a failed build is not logged, and before status is dereferenced
  // below.
  if (!outcome.status) throw_value_error(outcome.failure);
  run_logged_write(handle);
  PyRef out = checked(PyDict_New());
  dict_set(out.get(), "indexed", idx_u64(outcome.status->indexed));
  dict_set(out.get(), "skipped", idx_u64(outcome.status->skipped));
  dict_set(out.get(), "terms", idx_u64(outcome.status->terms));
  return out;
}

PyRef kg_has_text_index(PyObject* self, const FastArgs& call) {
  const IdxPair args = idx_pair_args(kHasTextIndexDesc, call);
  SharedBorrow borrow(self);
  return idx_bool(has_text_index(*handle_of(self).graph, args.node_type, args.property));
}

PyRef kg_drop_text_index(PyObject* self, const FastArgs& call) {
  const IdxPair args = idx_pair_args(kDropTextIndexDesc, call);
  return idx_logged_change(self, [&](DirGraph& graph) {
    // Runs as a logged change, so the removal goes through the write guard and the log like the
    // build. False means that the pair had no text index.
    return idx_bool(drop_text_index(graph, args.node_type, args.property));
  });
}

// method_kw entries wrap handlers that take the call's arguments, and method_noargs entries those
// that take self alone. Defaults shown in a docstring are text: the 'title' and 10 of search are
// set again in kg_search, and both places must agree.
const PyMethodDef kIndexMethods[] = {
    method_kw<&kg_search>(
        "search",
        "search($self, text, *, property='title', limit=10)\n--\n\n"
        "Find nodes whose property (or one of its aliases) equals the text, else starts with "
        "it; a list of {'id', 'type', 'title', 'id_value'} dicts."),
    method_kw<&kg_has_index>("has_index",
                             "has_index($self, node_type, property)\n--\n\n"
                             "Whether an in-memory equality index exists for the pair."),
    method_kw<&kg_index_stats>(
        "index_stats",
        "index_stats($self, node_type, property)\n--\n\n"
        "Statistics of the pair's in-memory equality index, or None."),
    method_noargs<&kg_list_indexes>(
        "list_indexes",
        "list_indexes($self)\n--\n\n"
        "The equality indexes with their state ('ONLINE' or 'DEFERRED') and whether they serve "
        "lookups."),
    method_kw<&kg_create_index>(
        "create_index",
        "create_index($self, node_type, property)\n--\n\n"
        "Build (or rebuild) the equality index of a node type's property."),
    method_kw<&kg_drop_index>("drop_index",
                              "drop_index($self, node_type, property)\n--\n\n"
                              "Remove the pair's equality index; whether one existed."),
    method_noargs<&kg_rebuild_indexes>(
        "rebuild_indexes",
        "rebuild_indexes($self)\n--\n\n"
        "Rebuild every in-memory equality index from the current values; how many were rebuilt."),
    method_kw<&kg_create_global_index>(
        "create_global_index",
        "create_global_index($self, property)\n--\n\n"
        "Build the cross-type index of a property (disk graphs; nothing elsewhere)."),
    method_kw<&kg_create_range_index>(
        "create_range_index",
        "create_range_index($self, node_type, property)\n--\n\n"
        "Build (or rebuild) the ordered index of a node type's property."),
    method_kw<&kg_drop_range_index>("drop_range_index",
                                    "drop_range_index($self, node_type, property)\n--\n\n"
                                    "Remove the pair's range index; whether one existed."),
    method_kw<&kg_create_composite_index>(
        "create_composite_index",
        "create_composite_index($self, node_type, properties)\n--\n\n"
        "Build (or rebuild) the index of a combination of a node type's properties."),
    method_kw<&kg_drop_composite_index>(
        "drop_composite_index",
        "drop_composite_index($self, node_type, properties)\n--\n\n"
        "Remove the composite index of the properties (in any order); whether one existed."),
    method_kw<&kg_has_composite_index>(
        "has_composite_index",
        "has_composite_index($self, node_type, properties)\n--\n\n"
        "Whether a composite index exists for the properties (in any order)."),
    method_kw<&kg_composite_index_stats>(
        "composite_index_stats",
        "composite_index_stats($self, node_type, properties)\n--\n\n"
        "Statistics of the composite index, or None."),
    method_noargs<&kg_list_composite_indexes>(
        "list_composite_indexes",
        "list_composite_indexes($self)\n--\n\n"
        "The composite indexes, properties as stored (sorted), with their state."),
    method_kw<&kg_build_text_index>(
        "build_text_index",
        "build_text_index($self, node_type, property, auto_refresh_limit=None)\n--\n\n"
        "Build the BM25 index of a node type's text property."),
    method_kw<&kg_has_text_index>("has_text_index",
                                  "has_text_index($self, node_type, property)\n--\n\n"
                                  "Whether a BM25 index exists for the pair."),
    method_kw<&kg_drop_text_index>("drop_text_index",
                                   "drop_text_index($self, node_type, property)\n--\n\n"
                                   "Remove the pair's BM25 index; whether one existed."),
};

// This block adds methods and nothing else, so the property table and the third slot stay empty.
const MethodBlock kIndexBlock{kIndexMethods, {}, {}};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kIndexBlock,
                           block_priority(BlockOrder::KgIndexes))

}  // namespace tovlex::py
