// KnowledgeGraph's relationship vector methods: vectors written and read by endpoint address,
// the dimension and removal of a store, and the merged search over relationship stores.
//
// Every Python-side check of the input runs before the graph is prepared for writing, so a
// malformed call leaves the graph and its change counter untouched. Engine refusals are raised
// as ValueError with their text.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "engine/algorithms/vector/node_embedding_writes.h"
#include "engine/algorithms/vector/relationship_vector_ops.h"
#include "engine/algorithms/vector/relationship_vector_search.h"
#include "engine/graph/dir_graph/embedding_capture.h"
#include "engine/graph/schema/embedding_lookup.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/graph/dir_graph/node_payloads.h"
#include "engine/mutation/write_prologue.h"
#include "python/binding/args.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/float_lists.h"
#include "python/binding/gil.h"
#include "python/classes.h"
#include "python/datatypes/py_in.h"
#include "python/datatypes/py_out.h"
#include "python/error_py.h"
#include "python/graph/pyapi/embedder_adapter.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/graph/pyapi/vector_helpers.h"
#include "python/graph/pyapi/interruptible_build.h"

namespace tovlex::py {

namespace {

// Names an object's type for an error message. Failures inside are swallowed and give "?", because
// the caller is about to raise its own exception and must not have another one pending.
std::string relvec_type_name(PyObject* obj) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__");
  if (name == nullptr || !PyUnicode_Check(name)) {
    Py_XDECREF(name);
    PyErr_Clear();
    return "?";
  }
  // The UTF-8 buffer belongs to the str object, so the text is copied before the reference is
  // dropped. The pointer is null for a str that cannot be encoded, such as one holding a lone
  // surrogate.
  const char* text = PyUnicode_AsUTF8(name);
  std::string out = text != nullptr ? text : "?";
  Py_DECREF(name);
  PyErr_Clear();
  return out;
}

// repr can run Python code defined by the caller and can fail. A failure yields "?" so that the
// address error being composed is still the one raised.
std::string relvec_repr(PyObject* obj) {
  PyObject* r = PyObject_Repr(obj);
  if (r == nullptr) {
    PyErr_Clear();
    return "?";
  }
  const char* text = PyUnicode_AsUTF8(r);
  std::string out = text != nullptr ? text : "?";
  Py_DECREF(r);
  PyErr_Clear();
  return out;
}

// A None key means that no key was given, so a tuple ending in None addresses the same
// relationship as the tuple without its last item.
std::optional<Value> relvec_key(PyObject* obj) {
  Value v = py_to_value(obj);
  if (v.is_null()) return std::nullopt;
  return v;
}

}  // namespace

// A relationship address from a tuple of 2 to 5 items.
static RelationshipAddress parse_relationship_address(PyObject* obj, const char* call,
                                                      const char* label) {
  // An object that is not a tuple gets size -1 and so falls into the same refusal as a wrong
  // length. A list of two ids is therefore refused too.
  const Py_ssize_t n = PyTuple_Check(obj) ? PyTuple_GET_SIZE(obj) : -1;
  if (n < 2 || n > 5) {
    throw_type_error(fmt::format(
        "{}(): {} must be (source_id, target_id), (source_id, target_id, key), (source_type, "
        "source_id, target_type, target_id) or (source_type, source_id, target_type, target_id, "
        "key); got {}",
        call, label, relvec_repr(obj)));
  }
  // The length alone selects the form. (1, 2, "k") sets both ids and the key and leaves the types
  // unset, while ("Person", 1, "City", 2) sets types and ids and leaves the key unset.
  RelationshipAddress a;
  auto at = [&](Py_ssize_t i) { return PyTuple_GET_ITEM(obj, i); };
  if (n <= 3) {
    a.source_id = py_to_value(at(0));
    a.target_id = py_to_value(at(1));
    if (n == 3) a.key = relvec_key(at(2));
  } else {
    // In the longer forms each type comes before its id, so the ids sit at positions 1 and 3
    // instead of 0 and 1.
    a.source_type = arg_str(at(0), "source_type");
    a.source_id = py_to_value(at(1));
    a.target_type = arg_str(at(2), "target_type");
    a.target_id = py_to_value(at(3));
    if (n == 5) a.key = relvec_key(at(4));
  }
  return a;
}

namespace {

// These are exactly the keys that read_relationship_rows puts in its rows, so rows read from one
// store can be passed back to a write. Search hits also carry "relationship_type" and "score" and
// are refused as they stand.
constexpr const char* kRelVecRowKeys[] = {"source", "target", "source_type", "target_type", "key",
                                          "vector"};

// Turns either accepted shape into one list of address and vector pairs, in input order. Rows that
// name the same relationship twice are not merged here; both go on to the resolving step.
std::vector<RelationshipVectorRow> relvec_read_rows(PyObject* embeddings, const char* call) {
  std::vector<RelationshipVectorRow> rows;
  // One cache serves the whole call, so it is shared by the vector reads of all rows.
  VectorReadCache cache;
  if (PyDict_Check(embeddings)) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(embeddings, &pos, &key, &value)) {
      RelationshipVectorRow row;
      // The vector is converted before the address is parsed, so an entry with both wrong reports
      // the vector first.
      row.vector = numpy_vector_to_f32(value, cache);
      row.address = parse_relationship_address(key, call, "a dict key");
      rows.push_back(std::move(row));
    }
    return rows;
  }
  if (!PyList_Check(embeddings)) {
    throw_type_error(fmt::format(
        "{}(): embeddings must be a dict keyed by endpoint tuples or a list of row dicts, got {}",
        call, relvec_type_name(embeddings)));
  }
  // The list size is read again on each pass instead of being stored, since converting items can
  // run Python code that changes the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(embeddings); ++i) {
    PyObject* item = PyList_GET_ITEM(embeddings, i);
    if (!PyDict_Check(item)) {
      throw_type_error(fmt::format(
          "{}(): embeddings[{}] must be a dict like the rows relationship_embeddings() returns, "
          "got {}",
          call, i, relvec_type_name(item)));
    }
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    Py_ssize_t pos = 0;
    // Unknown keys are looked for before required ones. A row with "vectr" in place of "vector" is
    // thus reported as having an unknown key, which points at the misspelling, and not as missing
    // a vector.
    while (PyDict_Next(item, &pos, &k, &v)) {
      const std::string name = arg_str(k, "embeddings");
      bool known = false;
      for (const char* accepted : kRelVecRowKeys) known = known || name == accepted;
      if (!known) {
        throw_type_error(fmt::format("{}(): embeddings[{}] has unknown key '{}'. Accepted: {}",
                                     call, i, name, fmt::join(kRelVecRowKeys, ", ")));
      }
    }
    // A key holding None counts as absent. Rows from relationship_embeddings() hold None under
    // "key" when the relationship has none, and this lets them be read back.
    auto field = [&](const char* name) -> PyObject* {
      PyObject* value = PyDict_GetItemString(item, name);
      return value == Py_None ? nullptr : value;
    };
    // Builds on field, so a source, target or vector of None is reported as missing, just as if
    // the key were not there.
    auto required = [&](const char* name) {
      PyObject* value = field(name);
      if (value == nullptr)
        throw_type_error(fmt::format("{}(): embeddings[{}] is missing '{}'", call, i, name));
      return value;
    };
    // Types and key are optional and stay unset in the address when absent; the two ids and the
    // vector are mandatory.
    RelationshipVectorRow row;
    if (PyObject* t = field("source_type")) row.address.source_type = arg_str(t, "source_type");
    row.address.source_id = py_to_value(required("source"));
    if (PyObject* t = field("target_type")) row.address.target_type = arg_str(t, "target_type");
    row.address.target_id = py_to_value(required("target"));
    if (PyObject* key = field("key")) row.address.key = relvec_key(key);
    row.vector = numpy_vector_to_f32(required("vector"), cache);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// The shared body of set_/add_relationship_embeddings.
static PyRef store_relationship_vectors(PyObject* self, const char* call, const std::string& type,
                                 const std::string& column, PyObject* embeddings,
                                 PyObject* keys_obj, const std::optional<std::string>& metric,
                                 bool replace) {
  // The caller must already hold the exclusive borrow. The work then runs in stages: parse the
  // Python input, prepare the graph, resolve addresses to relationships, write the vectors, log
  // the write. A failure at any stage throws and skips the later ones.
  KnowledgeGraphHandle& handle = handle_of(self);
  // Comes before the rows are read, so a handle that may not be written is refused without
  // converting a possibly large input.
  guard_write(handle);
  std::vector<RelationshipVectorRow> rows = relvec_read_rows(embeddings, call);
  const RelationshipKeys keys = relationship_keys_arg(keys_obj);
  DirGraph& graph = prepare_graph_for_write(handle.graph);
  // Gives the early return for empty input and the normal return the same four keys, so callers
  // need not tell them apart.
  auto report = [](std::uint64_t stored, std::uint64_t dimension, std::uint64_t changed,
                   bool created) {
    PyRef dict = checked(PyDict_New());
    dict_set(dict.get(), "embeddings_stored", py_u64(stored));
    dict_set(dict.get(), "dimension", py_u64(dimension));
    dict_set(dict.get(), "changed", py_u64(changed));
    dict_set(dict.get(), "store_created", py_bool(created));
    return dict;
  };
  // The metric is checked as the Cypher procedures check it, whatever else the call holds.
  if (metric) {
    if (std::optional<std::string> refused = check_metric_name(*metric)) throw_value_error(*refused);
  }
  // Empty input ends here with zero counts, for both the replacing and the adding call. The type
  // and column are not checked, nothing is written or logged, and an existing store keeps its
  // vectors even when replace is true.
  if (rows.empty()) return report(0, 0, 0, false);
  if (auto refusal = check_relationship_text_column(graph, type, column))
    throw_value_error(*refusal);
  // Addresses are resolved for the whole batch before anything is written, so one that cannot be
  // resolved refuses the call as a whole. The result is either the refusal text or pairs of a
  // 32-bit number and its vector.
  auto resolved = resolve_relationship_rows(graph, type, rows, keys);
  if (auto* refusal = std::get_if<std::string>(&resolved)) throw_value_error(*refusal);
  auto written = write_relationship_vectors(
      graph, type, column,
      std::get<std::vector<std::pair<std::uint32_t, std::vector<float>>>>(resolved), metric,
      replace);
  if (auto* refusal = std::get_if<std::string>(&written)) throw_value_error(*refusal);
  const RelationshipWriteOutcome& out = std::get<RelationshipWriteOutcome>(written);
  // Runs only after the vectors were written, because each refusal above has already thrown.
  // Moving it earlier would log writes that did not happen.
  run_logged_write(handle);
  return report(out.stored, out.dimension, out.changed, out.created);
}

namespace {

constexpr const char* kRelVecWriteParams[] = {"relationship_type", "text_column", "embeddings"};
constexpr KeywordOnlyParam kRelVecWriteKeywords[] = {{"relationship_keys", false},
                                                     {"metric", false}};
constexpr FunctionDescription kSetRelVecDesc{"KnowledgeGraph", "set_relationship_embeddings",
                                             kRelVecWriteParams, 0, 3, kRelVecWriteKeywords};
constexpr FunctionDescription kAddRelVecDesc{"KnowledgeGraph", "add_relationship_embeddings",
                                             kRelVecWriteParams, 0, 3, kRelVecWriteKeywords};

// Both public write methods come through here and differ only in the description and the replace
// flag. Slots 0 to 2 of argv are the positional arguments, slot 3 is relationship_keys and slot 4
// is metric.
PyRef relvec_write(PyObject* self, const FastArgs& call, const FunctionDescription& desc,
                   bool replace) {
  ExclusiveBorrow borrow(self);
  PyObject* argv[5] = {};
  extract_arguments(desc, call, argv);
  const std::string type = arg_str(argv[0], "relationship_type");
  const std::string column = arg_str(argv[1], "text_column");
  // Only the type is checked at this point; the conversion happens later, after the embeddings are
  // read. Checking early means a wrong relationship_keys is reported before any row is converted.
  if (!is_absent(argv[3])) arg_dict(argv[3], "relationship_keys");
  const std::optional<std::string> metric = opt_str(argv[4], "metric");
  // The function name is taken from the description, so the shared row parser names the method the
  // caller actually used in its messages.
  return store_relationship_vectors(self, desc.func_name, type, column, argv[2], argv[3], metric,
                                    replace);
}

// Passes replace as true: the given vectors become the content of the store.
PyRef kg_set_relationship_embeddings(PyObject* self, const FastArgs& call) {
  return relvec_write(self, call, kSetRelVecDesc, true);
}

// Passes replace as false, so vectors already stored for other relationships are kept.
PyRef kg_add_relationship_embeddings(PyObject* self, const FastArgs& call) {
  return relvec_write(self, call, kAddRelVecDesc, false);
}

constexpr const char* kRelVecReadParams[] = {"relationship_type", "text_column", "address"};
constexpr KeywordOnlyParam kRelVecReadKeywords[] = {{"relationship_keys", false}};
constexpr FunctionDescription kRelVecReadDesc{"KnowledgeGraph", "relationship_embedding",
                                              kRelVecReadParams, 0, 3, kRelVecReadKeywords};

// Looks up a single vector under a shared borrow. The address accepts the same tuple forms as the
// dict keys of the write methods.
PyRef kg_relationship_embedding(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  PyObject* argv[4] = {};
  extract_arguments(kRelVecReadDesc, call, argv);
  const std::string type = arg_str(argv[0], "relationship_type");
  const std::string column = arg_str(argv[1], "text_column");
  const RelationshipAddress address =
      parse_relationship_address(argv[2], "relationship_embedding", "address");
  const RelationshipKeys keys = relationship_keys_arg(argv[3]);
  const DirGraph& graph = *handle_of(self).graph;
  auto found = relationship_embedding_by_address(graph, type, column, address, keys);
  // The result has two layers: a string is a refusal and raises, while an empty optional means the
  // lookup worked but this relationship has no vector, which returns None.
  if (auto* refusal = std::get_if<std::string>(&found)) throw_value_error(*refusal);
  const auto& vector = std::get<std::optional<std::vector<float>>>(found);
  if (!vector) return PyRef::borrow(Py_None);
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(vector->size())));
  // PyList_SET_ITEM takes over the reference, hence the release(). Each 32-bit float is widened to
  // a Python float, so a stored 0.1 reads back as 0.10000000149011612.
  for (std::size_t i = 0; i < vector->size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    checked(PyFloat_FromDouble((*vector)[i])).release());
  return list;
}

constexpr const char* kRelVecRowsParams[] = {"relationship_type", "text_column"};
constexpr FunctionDescription kRelVecRowsDesc{"KnowledgeGraph", "relationship_embeddings",
                                              kRelVecRowsParams, 0, 2, kRelVecReadKeywords};

}  // namespace

// The shared body of the whole-store relationship reads: one row dict per vector.
static PyRef read_relationship_rows(PyObject* self, const std::string& type,
                                    const std::string& column,
                             PyObject* keys_obj) {
  // Expects the caller to hold a borrow on self. The engine first returns all rows as C++ values,
  // and these are then turned into dicts one by one.
  const RelationshipKeys keys = relationship_keys_arg(keys_obj);
  auto found = relationship_embeddings_read(*handle_of(self).graph, type, column, keys);
  if (auto* refusal = std::get_if<std::string>(&found)) throw_value_error(*refusal);
  PyRef list = checked(PyList_New(0));
  for (const RelationshipEmbeddingRow& r : std::get<std::vector<RelationshipEmbeddingRow>>(found)) {
    PyRef row = checked(PyDict_New());
    dict_set(row.get(), "source", value_to_py(r.source_id));
    dict_set(row.get(), "target", value_to_py(r.target_id));
    dict_set(row.get(), "source_type", make_str(r.source_type));
    dict_set(row.get(), "target_type", make_str(r.target_type));
    // The key is present in each row even when the relationship has none, so rows have a uniform
    // shape and can be fed to a table directly.
    dict_set(row.get(), "key", r.key ? value_to_py(*r.key) : PyRef::borrow(Py_None));
    PyRef vector = checked(PyList_New(static_cast<Py_ssize_t>(r.vector.size())));
    for (std::size_t i = 0; i < r.vector.size(); ++i)
      PyList_SET_ITEM(vector.get(), static_cast<Py_ssize_t>(i),
                      checked(PyFloat_FromDouble(r.vector[i])).release());
    dict_set(row.get(), "vector", vector);
    // PyList_Append adds a reference of its own, unlike PyList_SET_ITEM, so row keeps its
    // reference and drops it at the end of the pass.
    if (PyList_Append(list.get(), row.get()) < 0) throw_pending();
  }
  return list;
}

namespace {

// relationship_keys is keyword-only and lands in slot 2, directly after the two positional
// arguments.
PyRef kg_relationship_embeddings(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  PyObject* argv[3] = {};
  extract_arguments(kRelVecRowsDesc, call, argv);
  const std::string type = arg_str(argv[0], "relationship_type");
  const std::string column = arg_str(argv[1], "text_column");
  return read_relationship_rows(self, type, column, argv[2]);
}

constexpr const char* kRelVecTypeColumn[] = {"relationship_type", "text_column"};
constexpr FunctionDescription kRelVecDimDesc{"KnowledgeGraph", "relationship_embedding_dim",
                                             kRelVecTypeColumn, 0, 2};
constexpr FunctionDescription kRelVecRemoveDesc{"KnowledgeGraph", "remove_relationship_embeddings",
                                                kRelVecTypeColumn, 0, 2};

// A store that does not exist gives None here, whereas kg_remove_relationship_embeddings raises
// for the same case.
PyRef kg_relationship_embedding_dim(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  PyObject* argv[2] = {};
  extract_arguments(kRelVecDimDesc, call, argv);
  const std::string type = arg_str(argv[0], "relationship_type");
  const std::string column = arg_str(argv[1], "text_column");
  std::optional<std::uint64_t> dim =
      relationship_embedding_dim(*handle_of(self).graph, type, column);
  if (!dim) return PyRef::borrow(Py_None);
  return py_u64(*dim);
}

PyRef kg_remove_relationship_embeddings(PyObject* self, const FastArgs& call) {
  ExclusiveBorrow borrow(self);
  PyObject* argv[2] = {};
  extract_arguments(kRelVecRemoveDesc, call, argv);
  const std::string type = arg_str(argv[0], "relationship_type");
  const std::string column = arg_str(argv[1], "text_column");
  KnowledgeGraphHandle& handle = handle_of(self);
  guard_write(handle);
  // The store is looked up on the current graph before prepare_graph_for_write is called, so
  // asking to remove a store that is not there raises without preparing or logging a write.
  if (relationship_store(*handle.graph, type, column) == nullptr) {
    throw_value_error(missing_embedding_store_error(*handle.graph, EmbeddingKind::Relationship,
                                                    type, column, LookupContext::Python));
  }
  DirGraph& graph = prepare_graph_for_write(handle.graph);
  remove_relationship_store(graph, type, column);
  run_logged_write(handle);
  return PyRef::borrow(Py_None);
}

// The names from "m" onward are handed to index_options_args as a block starting at slot 2, so
// their order is part of the contract with that helper.
constexpr const char* kRelVecBuildParams[] = {"relationship_type", "text_column", "m",
                                              "ef_construction",   "ef_search",   "metric",
                                              "auto_refresh_limit"};
constexpr FunctionDescription kRelVecBuildDesc{"KnowledgeGraph", "build_relationship_vector_index",
                                               kRelVecBuildParams, 0, 2};
constexpr FunctionDescription kRelVecDropDesc{"KnowledgeGraph", "drop_relationship_vector_index",
                                              kRelVecTypeColumn, 0, 2};
constexpr FunctionDescription kRelVecHasDesc{"KnowledgeGraph", "has_relationship_vector_index",
                                             kRelVecTypeColumn, 0, 2};
constexpr FunctionDescription kRelVecRefreshDesc{
    "KnowledgeGraph", "refresh_relationship_vector_index", kRelVecTypeColumn, 0, 2};

}  // namespace

// The shared body of the relationship index builds.
static PyRef build_relationship_index(PyObject* self, const std::string& type,
                                      const std::string& column,
                               const RelationshipIndexOptions& options) {
  // Expects the exclusive borrow to be held by the caller. It builds the index, records its
  // definition on the graph, logs the write, and returns what the build reported.
  KnowledgeGraphHandle& handle = handle_of(self);
  guard_write(handle);
  DirGraph& graph = prepare_graph_for_write(handle.graph);
  std::variant<RelationshipIndexBuild, std::string> built;
  // The lambda captures the graph and arguments by reference, which is sound because they outlive
  // this statement. A refusal comes back as text and is raised only after the build has returned.
  built = run_interruptible_build(
      [&] { return build_relationship_vector_index_entry(graph, type, column, options); });
  if (auto* refusal = std::get_if<std::string>(&built)) throw_value_error(*refusal);
  const RelationshipIndexBuild& b = std::get<RelationshipIndexBuild>(built);
  // Metric and m are taken from the build result, so the record holds the values the index was
  // built with even where the caller left them out. The other three settings are recorded as
  // requested. A refused build has already thrown, so it leaves no record.
  record_relationship_vector_index(graph, type, column, true, b.metric, b.m, options.ef_construction, options.ef_search, options.auto_refresh_limit);
  run_logged_write(handle);
  PyRef dict = checked(PyDict_New());
  dict_set(dict.get(), "indexed", py_u64(b.indexed));
  dict_set(dict.get(), "metric", make_str(b.metric));
  dict_set(dict.get(), "m", py_u64(b.m));
  return dict;
}

// The shared body of the relationship index drops.
static bool drop_relationship_index(PyObject* self, const std::string& type,
                                    const std::string& column) {
  // Needs the exclusive borrow from its caller, and returns whether an index was there to drop.
  KnowledgeGraphHandle& handle = handle_of(self);
  guard_write(handle);
  DirGraph& graph = prepare_graph_for_write(handle.graph);
  const bool dropped = drop_relationship_hnsw(graph, type, column);
  // The recorded definition is changed only if an index was really dropped. The logging step after
  // it runs in both cases.
  if (dropped) record_relationship_vector_index(graph, type, column, false, {}, {}, {}, {}, {});
  run_logged_write(handle);
  return dropped;
}

namespace {

PyRef kg_build_relationship_vector_index(PyObject* self, const FastArgs& call) {
  ExclusiveBorrow borrow(self);
  PyObject* argv[7] = {};
  extract_arguments(kRelVecBuildDesc, call, argv);
  const std::string type = arg_str(argv[0], "relationship_type");
  const std::string column = arg_str(argv[1], "text_column");
  // Skips the type and column slots, leaving m, ef_construction, ef_search, metric and
  // auto_refresh_limit for the helper.
  const RelationshipIndexOptions options = index_options_args(argv + 2);
  return build_relationship_index(self, type, column, options);
}

PyRef kg_drop_relationship_vector_index(PyObject* self, const FastArgs& call) {
  ExclusiveBorrow borrow(self);
  PyObject* argv[2] = {};
  extract_arguments(kRelVecDropDesc, call, argv);
  const std::string type = arg_str(argv[0], "relationship_type");
  const std::string column = arg_str(argv[1], "text_column");
  return py_bool(drop_relationship_index(self, type, column));
}

PyRef kg_has_relationship_vector_index(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  PyObject* argv[2] = {};
  extract_arguments(kRelVecHasDesc, call, argv);
  const std::string type = arg_str(argv[0], "relationship_type");
  const std::string column = arg_str(argv[1], "text_column");
  return py_bool(has_relationship_vector_index(*handle_of(self).graph, type, column));
}

// Works under a shared borrow and does not call guard_write or prepare_graph_for_write. Instead
// the handle's read-only state is passed to the engine function, which returns either a count or a
// refusal text.
PyRef kg_refresh_relationship_vector_index(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  PyObject* argv[2] = {};
  extract_arguments(kRelVecRefreshDesc, call, argv);
  const std::string type = arg_str(argv[0], "relationship_type");
  const std::string column = arg_str(argv[1], "text_column");
  const KnowledgeGraphHandle& handle = handle_of(self);
  // This extra reference keeps the graph alive while the GIL is released, whatever other Python
  // threads do with their handles in the meantime.
  Arc<DirGraph> graph = handle.graph;
  // Declared outside the unlocked scope so that the outcome survives it and a refusal is raised
  // with the GIL held again.
  std::variant<std::uint64_t, std::string> done;
  {
    AllowThreads unlocked;
    done = relationship_embeddings_refresh_index(*graph, type, column, handle.read_only());
  }
  if (auto* refusal = std::get_if<std::string>(&done)) throw_value_error(*refusal);
  return py_u64(std::get<std::uint64_t>(done));
}

// As in any CPython method table, each text up to "--" is the signature shown to Python. The "*"
// there must match the split between positional and keyword-only names in the descriptions above.
const PyMethodDef kRelationshipVectorMethods[] = {
    method_kw<&kg_relationship_embeddings>(
        "relationship_embeddings",
        "relationship_embeddings($self, relationship_type, text_column, *, "
        "relationship_keys=None)\n--\n\n"
        "Every vector in a relationship store, addressed by endpoint ids, as rows for an edge "
        "list and edge-feature matrix."),
    method_kw<&kg_build_relationship_vector_index>(
        "build_relationship_vector_index",
        "build_relationship_vector_index($self, relationship_type, text_column, m=None, "
        "ef_construction=None, ef_search=None, metric=None, auto_refresh_limit=None)\n--\n\n"
        "Build an HNSW index over a relationship embedding store \xe2\x80\x94 the relationship "
        "twin of build_node_vector_index."),
    method_kw<&kg_drop_relationship_vector_index>(
        "drop_relationship_vector_index",
        "drop_relationship_vector_index($self, relationship_type, text_column)\n--\n\n"
        "Drop the HNSW index over a relationship embedding store (the vectors stay); True if one "
        "was dropped."),
    method_kw<&kg_has_relationship_vector_index>(
        "has_relationship_vector_index",
        "has_relationship_vector_index($self, relationship_type, text_column)\n--\n\n"
        "Whether an HNSW index is currently built over a relationship embedding store."),
    method_kw<&kg_refresh_relationship_vector_index>(
        "refresh_relationship_vector_index",
        "refresh_relationship_vector_index($self, relationship_type, text_column)\n--\n\n"
        "Fold every outstanding vector into a relationship store's HNSW index now; refuses when "
        "no index is built."),
    method_kw<&kg_set_relationship_embeddings>(
        "set_relationship_embeddings",
        "set_relationship_embeddings($self, relationship_type, text_column, embeddings, *, "
        "relationship_keys=None, metric=None)\n--\n\n"
        "Replace a relationship store with vectors addressed by endpoint ids \xe2\x80\x94 the "
        "relationship twin of set_embeddings."),
    method_kw<&kg_add_relationship_embeddings>(
        "add_relationship_embeddings",
        "add_relationship_embeddings($self, relationship_type, text_column, embeddings, *, "
        "relationship_keys=None, metric=None)\n--\n\n"
        "Upsert relationship vectors addressed by endpoint ids \xe2\x80\x94 the relationship twin "
        "of add_embeddings."),
    method_kw<&kg_relationship_embedding>(
        "relationship_embedding",
        "relationship_embedding($self, relationship_type, text_column, address, *, "
        "relationship_keys=None)\n--\n\n"
        "One relationship's stored vector by endpoint address, or None when it has none; "
        "refuses a store that does not exist."),
    method_kw<&kg_relationship_embedding_dim>(
        "relationship_embedding_dim",
        "relationship_embedding_dim($self, relationship_type, text_column)\n--\n\n"
        "The vector dimension of a relationship type's embedding store for a text column, or "
        "None when there is no such store."),
    method_kw<&kg_remove_relationship_embeddings>(
        "remove_relationship_embeddings",
        "remove_relationship_embeddings($self, relationship_type, text_column)\n--\n\n"
        "Remove a relationship type's embedding store for a text column; refuses a store that "
        "does not exist."),
};

const MethodBlock kRelationshipEmbeddingBlock{kRelationshipVectorMethods, {}, {}};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kRelationshipEmbeddingBlock,
                           block_priority(BlockOrder::KgRelationshipEmbeddings))

// ---- searches ----

namespace {

// An absent argument gives no list at all, while an empty Python list gives an empty vector. The
// two stay distinct in the search request.
std::optional<std::vector<std::string>> relvec_types(PyObject* obj) {
  if (is_absent(obj)) return std::nullopt;
  // A bare name is wrapped as a list of one, so "KNOWS" and ["KNOWS"] ask for the same search.
  if (PyUnicode_Check(obj)) return std::vector<std::string>{arg_str(obj, "types")};
  if (PyList_Check(obj) || PyTuple_Check(obj)) {
    std::vector<std::string> out;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(obj, i);
      // Stopping early leaves out shorter than the input, and the size comparison below then
      // fails. For ["A", 3, "B"] out holds one name against a size of 3, so control reaches the
      // type error.
      if (!PyUnicode_Check(item)) break;
      out.push_back(arg_str(item, "types"));
    }
    if (static_cast<Py_ssize_t>(out.size()) == n) return out;
  }
  throw_type_error("types must be a relationship type name or a list of them");
}

// Holds the options common to the vector and text searches, already converted to C++ values, so
// that both can share one search body.
struct RelVecSearchOptions {
  std::uint64_t top_k = 10;
  std::optional<std::string> metric;
  bool to_df = false;
  std::optional<std::vector<std::string>> types;
  bool exact = false;
  RelationshipKeys keys;
};

// argv: top_k, metric, to_df, types, exact, relationship_keys.
RelVecSearchOptions relvec_search_options(PyObject* const* argv) {
  // The caller passes argv advanced by two. Both search methods put top_k, metric and to_df in
  // slots 2 to 4 and the keyword-only options in slots 5 to 7, and this function relies on that
  // shared layout.
  RelVecSearchOptions o;
  // The 10 used for an absent argument is also the member default and the default shown in both
  // method signatures; a change has to reach all of them.
  o.top_k = opt_u64(argv[0], "top_k").value_or(10);
  o.metric = opt_str(argv[1], "metric");
  o.to_df = is_absent(argv[2]) ? false : arg_bool(argv[2], "to_df");
  o.types = relvec_types(argv[3]);
  o.exact = is_absent(argv[4]) ? false : arg_bool(argv[4], "exact");
  o.keys = relationship_keys_arg(argv[5]);
  return o;
}

}  // namespace

// The shared body of the relationship searches.
static PyRef search_relationship_vectors(PyObject* self, const std::string& column,
                                  std::vector<float> query, const RelVecSearchOptions& o) {
  // Expects the caller to hold at least a shared borrow. The query arrives as plain floats, so the
  // vector and text searches are the same from this point on.
  const KnowledgeGraphHandle& handle = handle_of(self);
  // Keeps the graph alive on its own for the time the GIL is released below.
  Arc<DirGraph> graph = handle.graph;
  // The request is filled completely while the GIL is held and contains no Python objects, which
  // is what allows the search itself to run without it.
  RelationshipSearchRequest request;
  request.text_column = column;
  request.query = std::move(query);
  request.top_k = o.top_k;
  request.metric = o.metric;
  request.exact = o.exact;
  request.types = o.types;
  request.keys = o.keys;
  // The search function receives only the graph and the request, so the handle's read-only state
  // has to travel inside the request.
  request.no_refresh = handle.read_only();
  // Lives outside the unlocked scope because raising a refusal and building the result rows both
  // need the GIL back.
  std::variant<std::vector<RelationshipHit>, std::string> found;
  {
    AllowThreads unlocked;
    found = search_relationship_stores(*graph, request);
  }
  if (auto* refusal = std::get_if<std::string>(&found)) throw_value_error(*refusal);
  PyRef list = checked(PyList_New(0));
  // Rows are appended in the order the engine returned the hits. Hits from several stores share
  // one list, so each row names its relationship type.
  for (const RelationshipHit& hit : std::get<std::vector<RelationshipHit>>(found)) {
    PyRef row = checked(PyDict_New());
    dict_set(row.get(), "source", value_to_py(hit.source_id));
    dict_set(row.get(), "target", value_to_py(hit.target_id));
    dict_set(row.get(), "source_type", make_str(hit.source_type));
    dict_set(row.get(), "target_type", make_str(hit.target_type));
    dict_set(row.get(), "key", hit.key ? value_to_py(*hit.key) : PyRef::borrow(Py_None));
    dict_set(row.get(), "relationship_type", make_str(hit.relationship_type));
    dict_set(row.get(), "score", checked(PyFloat_FromDouble(hit.score)));
    if (PyList_Append(list.get(), row.get()) < 0) throw_pending();
  }
  // The frame is made from the same row dicts, so to_df changes the container and not the fields
  // gathered for each hit.
  if (o.to_df) return build_dataframe(list.get());
  return list;
}

namespace {

constexpr const char* kRelVecSearchParams[] = {"text_column", "query_vector", "top_k", "metric",
                                               "to_df"};
// Differs from the list above only in the second name. The rest must stay in the same order, as
// both methods hand their options to relvec_search_options by position.
constexpr const char* kRelTextSearchParams[] = {"text_column", "query", "top_k", "metric",
                                                "to_df"};
constexpr KeywordOnlyParam kRelVecSearchKeywords[] = {
    {"types", false}, {"exact", false}, {"relationship_keys", false}};
constexpr FunctionDescription kRelVecSearchDesc{"KnowledgeGraph", "relationship_vector_search",
                                                kRelVecSearchParams, 0, 2, kRelVecSearchKeywords};
constexpr FunctionDescription kRelTextSearchDesc{"KnowledgeGraph", "relationship_search_text",
                                                 kRelTextSearchParams, 0, 2,
                                                 kRelVecSearchKeywords};

// Converts the caller's query vector and options, then leaves the search and the result rows to
// search_relationship_vectors.
PyRef kg_relationship_vector_search(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  PyObject* argv[8] = {};
  extract_arguments(kRelVecSearchDesc, call, argv);
  const std::string column = arg_str(argv[0], "text_column");
  std::vector<float> query = query_vector_arg(argv[1]);
  const RelVecSearchOptions o = relvec_search_options(argv + 2);
  return search_relationship_vectors(self, column, std::move(query), o);
}

// Turns the text into a vector with the handle's embedder and then follows the same path as the
// vector search.
PyRef kg_relationship_search_text(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  PyObject* argv[8] = {};
  extract_arguments(kRelTextSearchDesc, call, argv);
  const std::string column = arg_str(argv[0], "text_column");
  const std::string text = arg_str(argv[1], "query");
  const RelVecSearchOptions o = relvec_search_options(argv + 2);
  // Embedding comes after the options are converted, so a bad top_k or types argument fails before
  // the model is asked to do any work.
  std::vector<float> query = embed_query_text(handle_of(self).embedder, text);
  return search_relationship_vectors(self, column, std::move(query), o);
}

// The defaults written in these signatures are documentation for Python. The values actually
// applied come from relvec_search_options, so the two must be kept equal by hand.
const PyMethodDef kRelationshipSearchMethods[] = {
    method_kw<&kg_relationship_vector_search>(
        "relationship_vector_search",
        "relationship_vector_search($self, text_column, query_vector, top_k=10, metric=None, "
        "to_df=False, *, types=None, exact=False, relationship_keys=None)\n--\n\n"
        "Rank relationship vectors in a text column's stores against a query vector, merged "
        "into one top-k."),
    method_kw<&kg_relationship_search_text>(
        "relationship_search_text",
        "relationship_search_text($self, text_column, query, top_k=10, metric=None, "
        "to_df=False, *, types=None, exact=False, relationship_keys=None)\n--\n\n"
        "Embed a query with the registered model and rank relationship vectors in a text "
        "column's stores against it."),
};

const MethodBlock kRelationshipSearchBlock{kRelationshipSearchMethods, {}, {}};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kRelationshipSearchBlock,
                           block_priority(BlockOrder::KgRelationshipVectorSearch))

}  // namespace tovlex::py
