/*
 * Moves embedding stores between a graph and a file or another live graph, and reports which text
 * properties are embedded. Each entry point borrows `self` first, converts its Python arguments to
 * engine types, makes the engine calls and turns their counts or rows into a dict or list. The two
 * methods that change the graph pass through guard_write, prepare_graph_for_write, the engine work
 * and then run_logged_write, in that order; an engine failure leaves before the last step. Engine
 * failures arrive either as a thrown EngineError or as a message string inside a variant, and both
 * become Python exceptions here. Skipped keys and relationships only produce warnings, issued once
 * the write is logged.
 */
#include "python/graph/pyapi/embedding_file_methods.h"

#include <fmt/format.h>

#include <string>

#include "engine/algorithms/vector/embedding_carry.h"
#include "engine/algorithms/vector/embedding_file.h"
#include "engine/algorithms/vector/relationship_carry.h"
#include "engine/algorithms/vector/skipped_keys.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/embedding_diagnostics_scan.h"
#include "engine/io/file/guarded_write.h"
#include "engine/mutation/write_prologue.h"
#include "engine/util/error.h"
#include "python/binding/args.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/classes.h"
#include "python/error_py.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/graph/pyapi/vector_helpers.h"

namespace tovlex::py {

namespace {

// Shared by two refusals: an argument that is neither list nor dict, and a dict value that is not
// a list. Elements and keys go through the string converters instead, which are given the argument
// name.
constexpr const char* kNodeTypesRefusal =
    "node_types must be a list of strings or a dict of {str: list[str]}";

// The result keeps three cases apart: no filter (absent or None), a list of types, and a map from
// type to a list of strings. An empty list stays an empty vector and does not turn into "no
// filter". For example, {"Doc": ["title"]} gives a map with the one entry Doc -> [title], while a
// tuple raises TypeError.
NodeTypeFilter embfile_node_types(PyObject* obj) {
  if (obj == nullptr || obj == Py_None) return std::monostate{};
  if (PyList_Check(obj)) {
    std::vector<std::string> out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i)
      out.push_back(arg_str(PyList_GET_ITEM(obj, i), "node_types"));
    return out;
  }
  if (PyDict_Check(obj)) {
    std::map<std::string, std::vector<std::string>> out;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    Py_ssize_t pos = 0;
    // PyDict_Next hands out borrowed references and keeps its place in `pos`, which must start at
    // 0. The dict must not change size while the loop runs.
    while (PyDict_Next(obj, &pos, &k, &v)) {
      // A bare string is refused as a value: {"Doc": "title"} raises TypeError, {"Doc": ["title"]}
      // is accepted.
      if (!PyList_Check(v)) throw_type_error(kNodeTypesRefusal);
      out.insert_or_assign(arg_str(k, "node_types"), arg_str_list(v, "node_types"));
    }
    return out;
  }
  throw_type_error(kNodeTypesRefusal);
}

// Export and import errors: a relationship-store problem is an argument error, every other
// failure an OSError with the error's text.
[[noreturn]] void embfile_raise(const EngineError& e) {
  if (e.io_kind() == IoKind::InvalidInput) throw_argument_error(e.message().c_str());
  throw_error(PyExc_OSError, e.message());
}

// When the user's warning filter turns warnings into errors, PyErr_WarnEx returns -1 with an
// exception set. It is cleared, because the callers warn after the graph has changed and must
// still return their counts.
void embfile_warn(const std::string& text) {
  if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) PyErr_Clear();
}

PyRef embfile_float(double v) { return checked(PyFloat_FromDouble(v)); }
PyRef embfile_str_or_none(bool present, const std::string& text) {
  return present ? make_str(text) : PyRef::borrow(Py_None);
}

constexpr const char* kExportParams[] = {"path", "node_types"};
constexpr KeywordOnlyParam kRelationshipKeysKeyword[] = {{"relationship_keys", false}};
// argv is filled with the ordinary parameters first and the keyword-only ones after them.
// relationship_keys is therefore argv[2] for the export but argv[1] for import and copy. A new
// parameter shifts these indexes and needs a larger argv array in the method.
constexpr FunctionDescription kExportDesc{"KnowledgeGraph", "export_embeddings", kExportParams,
                                          0, 1, kRelationshipKeysKeyword};
constexpr const char* kImportParams[] = {"path"};
constexpr FunctionDescription kImportDesc{"KnowledgeGraph", "import_embeddings", kImportParams,
                                          0, 1, kRelationshipKeysKeyword};
constexpr const char* kCopyParams[] = {"other"};
constexpr FunctionDescription kCopyDesc{"KnowledgeGraph", "copy_embeddings_from", kCopyParams, 0,
                                        1, kRelationshipKeysKeyword};
constexpr const char* kDiagParams[] = {"node_type"};
constexpr KeywordOnlyParam kRelationshipTypeKeyword[] = {{"relationship_type", false}};
constexpr FunctionDescription kDiagDesc{"KnowledgeGraph", "embedding_diagnostics", kDiagParams, 0,
                                        0, kRelationshipTypeKeyword};

}  // namespace

PyRef kg_export_embeddings(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  // Slots of parameters that were not passed stay null, which the converters below take as absent.
  PyObject* argv[3] = {};
  extract_arguments(kExportDesc, call, argv);
  const std::string path = arg_path(argv[0], "path");
  const RelationshipKeys keys = relationship_keys_arg(argv[2]);
  const NodeTypeFilter filter = embfile_node_types(argv[1]);
  // A counted reference of its own keeps the graph alive while the interpreter lock is released.
  Arc<DirGraph> graph = handle_of(self).graph;
  ExportCounts counts;
  // Carries an engine error out of the block below: raising a Python exception needs the
  // interpreter lock, which is held again only after `released` is destroyed.
  std::optional<EngineError> failure;
  {
    AllowThreads released;
    try {
      // The whole file is built in memory before the path is handed to the writer, so an encoding
      // error, such as a problem with a relationship store, comes before any writing.
      EmbeddingFileBytes file = embeddings_file_encode(*graph, filter, keys);
      DurableWriteOptions options;
      // Octal permission bits: read and write for owner, group and others.
      options.mode = 0666;
      graph_file::write_export_file(
          path,
          std::string_view(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()),
          options);
      counts = file.counts;
    } catch (const EngineError& e) {
      failure = e;
    }
  }
  if (failure) embfile_raise(*failure);
  PyRef dict = checked(PyDict_New());
  dict_set(dict.get(), "stores", py_u64(counts.stores));
  dict_set(dict.get(), "embeddings", py_u64(counts.embeddings));
  dict_set(dict.get(), "relationship_stores", py_u64(counts.relationship_stores));
  dict_set(dict.get(), "relationship_embeddings", py_u64(counts.relationship_embeddings));
  return dict;
}

PyRef kg_import_embeddings(PyObject* self, const FastArgs& call) {
  ExclusiveBorrow borrow(self);
  PyObject* argv[2] = {};
  extract_arguments(kImportDesc, call, argv);
  const std::string path = arg_path(argv[0], "path");
  const RelationshipKeys keys = relationship_keys_arg(argv[1]);
  KnowledgeGraphHandle& handle = handle_of(self);
  // All arguments are converted by now, so a bad one raises before the graph is made writable.
  guard_write(handle);
  DirGraph& graph = prepare_graph_for_write(handle.graph);
  ImportCounts c;
  try {
    c = embeddings_file_read(graph, path, keys);
  } catch (const EngineError& e) {
    // Does not return, so a failed read reaches neither run_logged_write nor the warnings.
    embfile_raise(e);
  }
  run_logged_write(handle);
  for (const StoreSkippedKeys& store : c.skipped_keys)
    embfile_warn(skipped_keys_warning(
        fmt::format("import_embeddings('{}') into ('{}', '{}')", path, store.type, store.column),
        store.type, store.given, store.skipped, KeysFrom::OtherGraph));
  for (const StoreSkippedRelationships& store : c.skipped_relationships)
    embfile_warn(
        skipped_relationships_warning(fmt::format("import_embeddings('{}')", path), store));
  // At most one of these two node warnings appears. With imported=0 and skipped=12 the first one
  // is used, even if stores were dropped as well; with imported=5, skipped=3 and dropped_stores=1
  // the second one is. An empty file with all counts at 0 gives neither.
  if (c.imported == 0 && c.skipped > 0) {
    embfile_warn(fmt::format(
        "import_embeddings('{}'): imported 0 embeddings, skipped {} — no node IDs in the file "
        "match the current graph. The file may have been exported from a different graph, or "
        "the node ID/type schema has changed since export.",
        path, c.skipped));
  } else if (c.dropped_stores > 0) {
    embfile_warn(fmt::format(
        "import_embeddings('{}'): {} embedding store(s) had zero matches and were dropped "
        "(imported={}, skipped={}, stores_kept={}). Some types in the file don't exist in the "
        "current graph, or their node IDs don't match.",
        path, c.dropped_stores, c.imported, c.skipped, c.stores));
  }
  // Checked apart from the node counts, so one import can warn about both nodes and relationships.
  if (c.relationship_imported == 0 && c.relationship_skipped > 0) {
    embfile_warn(fmt::format(
        "import_embeddings('{}'): imported 0 relationship embeddings, skipped {} — no "
        "relationship in the file connects nodes of this graph by the same type and endpoint "
        "ids.",
        path, c.relationship_skipped));
  }
  PyRef dict = checked(PyDict_New());
  dict_set(dict.get(), "stores", py_u64(c.stores));
  dict_set(dict.get(), "imported", py_u64(c.imported));
  dict_set(dict.get(), "skipped", py_u64(c.skipped));
  dict_set(dict.get(), "dropped_stores", py_u64(c.dropped_stores));
  dict_set(dict.get(), "relationship_stores", py_u64(c.relationship_stores));
  dict_set(dict.get(), "relationship_imported", py_u64(c.relationship_imported));
  dict_set(dict.get(), "relationship_skipped", py_u64(c.relationship_skipped));
  dict_set(dict.get(), "relationship_dropped_stores", py_u64(c.relationship_dropped_stores));
  return dict;
}

PyRef kg_copy_embeddings_from(PyObject* self, const FastArgs& call) {
  ExclusiveBorrow borrow(self);
  PyObject* argv[2] = {};
  extract_arguments(kCopyDesc, call, argv);
  PyObject* other = argv[0];
  // Must come before handle_of(other), which takes its argument to be a KnowledgeGraph.
  if (!PyObject_TypeCheck(other, knowledge_graph_class.type_object()))
    throw_wrong_type(other, "KnowledgeGraph", "other");
  const RelationshipKeys keys = relationship_keys_arg(argv[1]);
  Arc<DirGraph> source;
  // `self` is already borrowed exclusively, so copying from itself must not ask for a second,
  // shared borrow of the same object. For another graph the shared borrow ends with the block;
  // `source` holds its own reference from then on.
  if (other == self) {
    source = handle_of(self).graph;
  } else {
    SharedBorrow other_borrow(other);
    source = handle_of(other).graph;
  }
  KnowledgeGraphHandle& handle = handle_of(self);
  guard_write(handle);
  DirGraph& graph = prepare_graph_for_write(handle.graph);

  // Everything is made portable and resolved before the first store changes.
  auto portable = portable_relationship_stores(*source, keys);
  if (auto* message = std::get_if<std::string>(&portable)) throw_argument_error(message->c_str());
  auto resolved = resolve_portable_relationship_stores(
      graph, std::move(std::get<std::vector<PortableRelationshipStore>>(portable)), keys);
  if (auto* message = std::get_if<std::string>(&resolved)) throw_argument_error(message->c_str());
  // The exits for unusable relationship stores lie above this line. The two calls from here on
  // change the graph and report counts instead of a message.
  const CarryCounts nodes = copy_node_embeddings_by_id(graph, *source);
  const RelationshipCarryCounts rels = install_resolved_relationship_stores(
      graph, std::move(std::get<std::vector<ResolvedRelationshipStore>>(resolved)));
  run_logged_write(handle);
  for (const StoreSkippedKeys& store : nodes.skipped_keys)
    embfile_warn(skipped_keys_warning(
        fmt::format("copy_embeddings_from(other) into ('{}', '{}')", store.type, store.column),
        store.type, store.given, store.skipped, KeysFrom::OtherGraph));
  for (const StoreSkippedRelationships& store : rels.skipped_stores)
    embfile_warn(skipped_relationships_warning("copy_embeddings_from(other)", store));

  PyRef dict = checked(PyDict_New());
  dict_set(dict.get(), "stores_copied", py_u64(nodes.stores));
  dict_set(dict.get(), "vectors_copied", py_u64(nodes.carried));
  dict_set(dict.get(), "vectors_skipped", py_u64(nodes.not_carried));
  dict_set(dict.get(), "relationship_stores_copied", py_u64(rels.stores));
  dict_set(dict.get(), "relationship_vectors_copied", py_u64(rels.imported));
  dict_set(dict.get(), "relationship_vectors_skipped", py_u64(rels.skipped));
  return dict;
}

PyRef kg_embedding_diagnostics(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  PyObject* argv[2] = {};
  extract_arguments(kDiagDesc, call, argv);
  const std::optional<std::string> node_type = opt_str(argv[0], "node_type");
  const std::optional<std::string> relationship_type = opt_str(argv[1], "relationship_type");
  auto scanned = embedding_diagnostics_scan(*handle_of(self).graph, node_type, relationship_type);
  // The scan returns either rows or a message; the message becomes a ValueError.
  if (auto* message = std::get_if<std::string>(&scanned)) throw_value_error(*message);
  const auto& rows = std::get<std::vector<EmbeddingDiagnosticsRow>>(scanned);
  PyRef list = checked(PyList_New(0));
  for (const EmbeddingDiagnosticsRow& r : rows) {
    PyRef dict = checked(PyDict_New());
    dict_set(dict.get(), "entity", make_str(r.relationship ? "relationship" : "node"));
    // Key names depend on the kind of row. A node row for the column "title" has node_type,
    // nodes_with_property and nodes_embedded, a relationship row the relationship_ counterparts;
    // both have embedding_key "title_emb".
    dict_set(dict.get(), r.relationship ? "relationship_type" : "node_type", make_str(r.type));
    dict_set(dict.get(), "text_column", make_str(r.text_column));
    dict_set(dict.get(), "embedding_key", make_str(r.text_column + "_emb"));
    dict_set(dict.get(), r.relationship ? "relationships_with_property" : "nodes_with_property",
             py_u64(r.with_property));
    dict_set(dict.get(), r.relationship ? "relationships_embedded" : "nodes_embedded",
             py_u64(r.embedded));
    dict_set(dict.get(), "status", make_str(std::string(r.status())));
    // Without a store, dimension and metric are None, so a caller can tell a missing store from
    // one with real values. The length statistics below are filled in either way.
    dict_set(dict.get(), "dimension",
             r.has_store ? py_u64(r.dimension) : PyRef::borrow(Py_None));
    dict_set(dict.get(), "metric", embfile_str_or_none(r.has_store, r.metric));
    PyRef stats = checked(PyDict_New());
    dict_set(stats.get(), "mean_length", embfile_float(r.mean_length));
    dict_set(stats.get(), "max_length", py_u64(r.max_length));
    dict_set(stats.get(), "distinct_count", py_u64(r.distinct_count));
    dict_set(stats.get(), "distinct_ratio", embfile_float(r.distinct_ratio));
    dict_set(dict.get(), "length_stats", stats);
    // PyList_Append takes its own reference, so the row's PyRef can end with this pass. On failure
    // the Python exception is already set and is only passed on.
    if (PyList_Append(list.get(), dict.get()) != 0) throw_pending();
  }
  return list;
}

}  // namespace tovlex::py
