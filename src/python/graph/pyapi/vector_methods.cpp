// The node embedding block of KnowledgeGraph: reading stores and vectors, and registering the
// embedding model.
//
// Stores are addressed by (node type, text column) and kept under (node type, text column +
// "_emb"). The readers take a shared borrow of the handle; set_embedder an exclusive one.
#include <fmt/format.h>

#include <string>

#include "engine/graph/schema/embedding_lookup.h"
#include "engine/graph/schema/embedding_registry.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/classes.h"
#include "python/datatypes/py_in.h"
#include "python/datatypes/py_out.h"
#include "python/error_py.h"
#include "python/graph/pyapi/embedder_adapter.h"
#include "python/graph/pyapi/embedding_file_methods.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/graph/pyapi/node_vector_bodies.h"

namespace tovlex::py {

namespace {

// Turns an absent string into None, so an embedding store with no recorded model shows up as None
// in Python and not as an empty string.
PyRef py_str_or_none(const std::optional<std::string>& text) {
  return text ? make_str(*text) : PyRef::borrow(Py_None);
}

// Copies a vector into a new Python list of floats, so the result stays valid after the store
// changes. Widening float to double is exact, which means the caller sees the stored
// single-precision value: a component stored from 0.1 reads back as 0.10000000149011612. An empty
// vector gives an empty list.
PyRef float_list(std::span<const float> vector) {
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(vector.size())));
  for (std::size_t i = 0; i < vector.size(); ++i) {
    // PyList_SET_ITEM steals the reference, hence release(); without it the float would be dropped
    // twice. PyList_New leaves the slots null and each is filled once here. If creating a float
    // fails, checked throws and the half-filled list is freed, which CPython allows while the
    // remaining slots are null.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    checked(PyFloat_FromDouble(static_cast<double>(vector[i]))).release());
  }
  return list;
}

// The match is exact and case-sensitive, so "Node" is refused along with any other spelling. No
// return follows the last statement, so throw_argument_error must leave by throwing.
EmbeddingKind entity_kind(const std::string& entity) {
  if (entity == "node") return EmbeddingKind::Node;
  if (entity == "relationship") return EmbeddingKind::Relationship;
  throw_argument_error(
      fmt::format("entity must be 'node' or 'relationship', got '{}'", entity).c_str());
}

struct TypeAndColumn {
  std::string type;
  std::string text_column;
};

// Shared by the three descriptions that take a node type and a text column. The order of the names
// fixes the argv slots the methods read: 0 is the type, 1 the column.
constexpr const char* kTypeColumn[] = {"node_type", "text_column"};
constexpr FunctionDescription kDimDesc{"KnowledgeGraph", "node_embedding_dim", kTypeColumn, 0, 2};
constexpr FunctionDescription kHasIndexDesc{"KnowledgeGraph", "has_node_vector_index", kTypeColumn,
                                            0, 2};

// Parses a call that has exactly these two parameters. The argv array holds two slots, so a
// description with more parameters must not be passed here. The braced return evaluates left to
// right, so when both arguments are bad the error names node_type.
TypeAndColumn type_and_column(const FunctionDescription& desc, const FastArgs& call) {
  PyObject* argv[2] = {};
  extract_arguments(desc, call, argv);
  return {arg_str(argv[0], "node_type"), arg_str(argv[1], "text_column")};
}

// The shared borrow is taken before the arguments are parsed and held until the return, because
// store points into the graph and is read after the lookup. A missing store is an answer here,
// None, whereas kg_node_embeddings and kg_node_embedding raise the message their lookup hands
// back.
PyRef kg_node_embedding_dim(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  const TypeAndColumn a = type_and_column(kDimDesc, call);
  const EmbeddingStore* store = node_store(*handle_of(self).graph, a.type, a.text_column);
  if (store == nullptr) return PyRef::borrow(Py_None);
  return py_u64(store->dimension());
}

// A keyword-only parameter gets the slot after the positional ones, so entity arrives in argv[2].
// The false marks it as optional, which is why that slot may be null.
constexpr KeywordOnlyParam kEntityKeyword[] = {{"entity", false}};
constexpr FunctionDescription kInfoDesc{"KnowledgeGraph", "embedding_info", kTypeColumn, 0, 2,
                                        kEntityKeyword};

// Looks up one store of either kind and copies its info into a dict. The first argument is called
// node_type in both cases, but with entity="relationship" it carries a relationship type.
PyRef kg_embedding_info(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  PyObject* argv[3] = {};
  extract_arguments(kInfoDesc, call, argv);
  const std::string type = arg_str(argv[0], "node_type");
  const std::string text_column = arg_str(argv[1], "text_column");
  // Only an omitted keyword falls back to "node". Whatever is passed, None included, goes through
  // arg_str and then entity_kind.
  const std::string entity = argv[2] == nullptr ? "node" : arg_str(argv[2], "entity");
  const EmbeddingKind kind = entity_kind(entity);
  const DirGraph& graph = *handle_of(self).graph;
  const EmbeddingStore* store = kind == EmbeddingKind::Node
                                    ? node_store(graph, type, text_column)
                                    : relationship_store(graph, type, text_column);
  if (store == nullptr) return PyRef::borrow(Py_None);
  const EmbeddingInfo info = store->info();
  PyRef dict = checked(PyDict_New());
  // The key follows the kind of store, so the dict reads correctly even though the parameter is
  // named node_type: embedding_info("KNOWS", "note", entity="relationship") returns
  // "relationship_type": "KNOWS".
  dict_set(dict.get(), kind == EmbeddingKind::Node ? "node_type" : "relationship_type", make_str(type));
  dict_set(dict.get(), "text_column", make_str(text_column));
  dict_set(dict.get(), "dimension", py_u64(info.dimension));
  dict_set(dict.get(), "count", py_u64(info.count));
  dict_set(dict.get(), "model", py_str_or_none(info.model));
  dict_set(dict.get(), "metric", make_str(info.metric));
  dict_set(dict.get(), "hashed", py_u64(info.hashed));
  return dict;
}

// Builds one entry of list_embeddings. The registry knows only the store name, so the text column
// is derived from it: "summary_emb" is listed with the text column "summary". Both are included,
// since the other methods are addressed by the column.
PyRef listing_dict(const char* entity, const char* type_key, const std::string& type,
                   std::string_view store_name, const EmbeddingStore& store) {
  PyRef dict = checked(PyDict_New());
  dict_set(dict.get(), "entity", make_str(entity));
  dict_set(dict.get(), type_key, make_str(type));
  dict_set(dict.get(), "text_column", make_str(embedding_text_column(store_name)));
  dict_set(dict.get(), "store_name", make_str(store_name));
  dict_set(dict.get(), "dimension", py_u64(store.dimension()));
  dict_set(dict.get(), "count", py_u64(store.slot_count()));
  // A store that has no metric of its own is listed as "cosine", so this entry is a string in
  // every listing, never None.
  dict_set(dict.get(), "metric", make_str(store.metric().value_or("cosine")));
  return dict;
}

// Collects both registries into one list, which is empty when the graph has no stores. The borrow
// spans both loops, so the registries and the stores they refer to can be read without another
// method taking the exclusive borrow in between.
PyRef kg_list_embeddings(PyObject* self) {
  SharedBorrow borrow(self);
  const DirGraph& graph = *handle_of(self).graph;
  PyRef list = checked(PyList_New(0));
  // PyList_Append takes a reference of its own, so the one held by item is released when the
  // lambda returns. That differs from the stealing PyList_SET_ITEM in float_list.
  auto append = [&list](PyRef item) {
    if (PyList_Append(list.get(), item.get()) < 0) throw_pending();
  };
  for (const auto& [key, store] : embedding_registry(graph, EmbeddingKind::Node)) {
    append(listing_dict("node", "node_type", key.first, key.second, *store));
  }
  // The registry is ordered by (type, store name), bytewise.
  for (const auto& [key, store] : embedding_registry(graph, EmbeddingKind::Relationship)) {
    append(listing_dict("relationship", "relationship_type", key.first, key.second, *store));
  }
  return list;
}

// The vectors of the current selection's nodes, each from the store of its own type for the
// text column, keyed by node id.
PyRef selection_vectors(PyObject* self, const std::string& text_column) {
  // The caller must already hold the borrow of self: this function takes none, and the graph and
  // registry references below depend on it.
  const KnowledgeGraphHandle& handle = handle_of(self);
  const DirGraph& graph = *handle.graph;
  NodeCandidates candidates = selection_candidates(graph, *handle.selection);
  list_candidates(graph, candidates);
  // The store name is the same for every node, so it is built once; only the type half of the
  // registry key changes inside the loop.
  const std::string store_name = embedding_store_name(text_column);
  const EmbeddingStoreMap& registry = embedding_registry(graph, EmbeddingKind::Node);
  PyRef dict = checked(PyDict_New());
  for (std::uint32_t node : candidates.nodes) {
    // A selected node is left out of the dict, not mapped to None, when it has no type, when its
    // type has no store for this column, when the store holds no vector for it, or when it has no
    // view. A selection of mixed types therefore works even if only some of them are embedded.
    const std::optional<InternedKey> type = graph.backend.node_type_of(node);
    if (!type) continue;
    auto it = registry.find(EmbeddingRegistryKey{graph.interner.resolve(*type), store_name});
    if (it == registry.end()) continue;
    const std::optional<std::span<const float>> vector = it->second->get(node);
    if (!vector) continue;
    const std::optional<NodeView> view = graph.backend.node_view(node);
    if (!view) continue;
    PyRef key = value_to_py(view->id());
    // PyDict_SetItem would silently replace the earlier vector, so a repeated key is looked for
    // first. If Person 1 and Company 1 are both selected and both have vectors, the second one is
    // refused; if only one has a vector, the other was skipped above and nothing clashes. Python
    // equality decides, so 1 and 1.0 count as the same key. A negative result means the key could
    // not be hashed or compared.
    const int present = PyDict_Contains(dict.get(), key.get());
    if (present < 0) throw_pending();
    if (present == 1) {
      // The id is shown through its repr, with a fixed placeholder in case that fails. The text is
      // copied into the string before the repr object is released, because the view points into
      // that object.
      std::string text = "<unrepresentable>";
      PyObject* shown = PyObject_Repr(key.get());
      if (shown != nullptr) {
        if (std::optional<std::string_view> utf8 = str_utf8_or_none(shown)) text = *utf8;
        Py_DECREF(shown);
      } else {
        // The failed repr left an exception set; it is cleared so that the argument error below is
        // the one the caller gets.
        PyErr_Clear();
      }
      throw_argument_error(
          fmt::format("embeddings() found two nodes sharing id {}; ids are unique per type, not "
                      "across types, so call the two-arg form embeddings(node_type, "
                      "text_column) once per type, which keys a single type's id namespace.",
                      text)
              .c_str());
    }
    // PyDict_SetItem takes its own references, so the temporary list may die at the end of this
    // statement.
    if (PyDict_SetItem(dict.get(), key.get(), float_list(*vector).get()) < 0) throw_pending();
  }
  return dict;
}

// The first name covers two meanings because the number of arguments decides which one applies.
// The required count of 1 is what lets text_column be left out.
constexpr const char* kEmbeddingsParams[] = {"node_type_or_text_column", "text_column"};
constexpr FunctionDescription kEmbeddingsDesc{"KnowledgeGraph", "node_embeddings",
                                              kEmbeddingsParams, 0, 1};

// Serves two forms. node_embeddings("summary") reads the current selection and takes its argument
// as the text column; node_embeddings("Person", "summary") ignores the selection and reads the
// whole store of that type.
PyRef kg_node_embeddings(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  PyObject* argv[2] = {};
  extract_arguments(kEmbeddingsDesc, call, argv);
  const std::string first = arg_str(argv[0], "node_type_or_text_column");
  if (is_absent(argv[1])) return selection_vectors(self, first);
  const std::string text_column = arg_str(argv[1], "text_column");
  // The lookup returns either an error message or the list of id and vector pairs. The string
  // alternative is tested first and raised as a ValueError, so std::get<0> below is reached only
  // when the pairs are there.
  NodeVectorsLookup found = node_embeddings_by_id(*handle_of(self).graph, first, text_column);
  if (auto* message = std::get_if<std::string>(&found)) throw_value_error(*message);
  PyRef dict = checked(PyDict_New());
  for (const auto& [id, vector] : std::get<0>(found)) {
    PyRef key = value_to_py(id);
    // Unlike selection_vectors this makes no test for repeated keys: all the ids come from one
    // type, and ids are unique within a type.
    if (PyDict_SetItem(dict.get(), key.get(), float_list(vector).get()) < 0) throw_pending();
  }
  return dict;
}

constexpr const char* kEmbeddingParams[] = {"node_type", "text_column", "node_id"};
constexpr FunctionDescription kEmbeddingDesc{"KnowledgeGraph", "node_embedding", kEmbeddingParams,
                                             0, 3};

// Has three outcomes: a message from the lookup is raised as a ValueError, an empty optional
// becomes None, and a vector becomes a list. Callers can thus tell a missing store from a missing
// node or vector.
PyRef kg_node_embedding(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  PyObject* argv[3] = {};
  extract_arguments(kEmbeddingDesc, call, argv);
  const std::string type = arg_str(argv[0], "node_type");
  const std::string text_column = arg_str(argv[1], "text_column");
  // The id is converted to an engine Value, so it may be any Python object py_to_value accepts,
  // not just a string like the other two arguments.
  const Value id = py_to_value(argv[2]);
  NodeVectorLookup found = node_embedding_by_id(*handle_of(self).graph, type, text_column, id);
  if (auto* message = std::get_if<std::string>(&found)) throw_value_error(*message);
  const std::optional<std::vector<float>>& vector = std::get<0>(found);
  if (!vector) return PyRef::borrow(Py_None);
  return float_list(*vector);
}

// A missing store and a store without an index both answer False, with no error. The null test has
// to come first, since has_index is called through the pointer.
PyRef kg_has_node_vector_index(PyObject* self, const FastArgs& call) {
  SharedBorrow borrow(self);
  const TypeAndColumn a = type_and_column(kHasIndexDesc, call);
  const EmbeddingStore* store = node_store(*handle_of(self).graph, a.type, a.text_column);
  return PyRef::borrow(store != nullptr && store->has_index() ? Py_True : Py_False);
}

// CPython takes the text before the "--" line as the method's signature for help() and inspect,
// and drops $self from it. The calls themselves are parsed by the FunctionDescription constants,
// so a changed parameter or default must be edited in both places.
const PyMethodDef kVectorMethodsMethods[] = {
    method_kw<&kg_set_node_embeddings>(
        "set_node_embeddings",
        "set_node_embeddings($self, node_type, text_column, embeddings, metric=None)\n--\n\n"
        "Replace the embedding store of a node type with vectors keyed by node id."),
    method_kw<&kg_add_node_embeddings>(
        "add_node_embeddings",
        "add_node_embeddings($self, node_type, text_column, embeddings, metric=None)\n--\n\n"
        "Upsert node vectors keyed by id into a node type's embedding store, creating it if "
        "absent."),
    method_kw<&kg_node_vector_search>(
        "node_vector_search",
        "node_vector_search($self, text_column, query_vector, top_k=10, metric=None, "
        "to_df=False, returning=None, exact=False)\n--\n\n"
        "Rank the current selection's node vectors in a text column's store against a query "
        "vector."),
    method_kw<&kg_node_embedding_dim>(
        "node_embedding_dim",
        "node_embedding_dim($self, node_type, text_column)\n--\n\n"
        "The vector dimension of a node type's embedding store for a text column, or None when "
        "there is no such store."),
    method_kw<&kg_embedding_info>(
        "embedding_info",
        "embedding_info($self, node_type, text_column, *, entity=\"node\")\n--\n\n"
        "Provenance for one node or relationship embedding store, or None."),
    method_noargs<&kg_list_embeddings>(
        "list_embeddings",
        "list_embeddings($self)\n--\n\n"
        "List every embedding store: node stores, then relationship stores."),
    method_kw<&kg_remove_node_embeddings>(
        "remove_node_embeddings",
        "remove_node_embeddings($self, node_type, text_column)\n--\n\n"
        "Remove a node type's embedding store for a text column; refuses a store that does not "
        "exist."),
    method_kw<&kg_node_embeddings>(
        "node_embeddings",
        "node_embeddings($self, node_type_or_text_column, text_column=None)\n--\n\n"
        "Read node vectors by id: a whole node type's store, or the current selection's."),
    method_kw<&kg_node_embedding>(
        "node_embedding",
        "node_embedding($self, node_type, text_column, node_id)\n--\n\n"
        "One node's stored vector by id, or None when the node or its vector is absent; refuses "
        "a store that does not exist."),
    method_kw<&kg_set_embedder>("set_embedder", kSetEmbedderDoc),
    method_kw<&kg_export_embeddings>(
        "export_embeddings",
        "export_embeddings($self, path, node_types=None, *, relationship_keys=None)\n--\n\n"
        "Write the graph's embedding stores to a .tvxe file, addressed by node ids."),
    method_kw<&kg_import_embeddings>(
        "import_embeddings",
        "import_embeddings($self, path, *, relationship_keys=None)\n--\n\n"
        "Read a .tvxe file into this graph's embedding stores, matching nodes by id."),
    method_kw<&kg_copy_embeddings_from>(
        "copy_embeddings_from",
        "copy_embeddings_from($self, other, *, relationship_keys=None)\n--\n\n"
        "Copy every embedding store of another graph into this one, matching entities by id."),
    method_kw<&kg_embedding_diagnostics>(
        "embedding_diagnostics",
        "embedding_diagnostics($self, node_type=None, *, relationship_type=None)\n--\n\n"
        "Which text properties are embedded, per type and property, with text length "
        "statistics."),
    method_kw<&kg_node_search_text>(
        "node_search_text",
        "node_search_text($self, text_column, query, top_k=10, metric=None, to_df=False, "
        "returning=None, exact=False)\n--\n\n"
        "Embed a query with the registered model and rank the current selection's node vectors "
        "against it."),
    method_kw<&kg_build_node_vector_index>(
        "build_node_vector_index",
        "build_node_vector_index($self, node_type, text_column, m=None, ef_construction=None, "
        "ef_search=None, metric=None, auto_refresh_limit=None)\n--\n\n"
        "Build an HNSW index over a node embedding store so vector search scales on large "
        "stores."),
    method_kw<&kg_drop_node_vector_index>(
        "drop_node_vector_index",
        "drop_node_vector_index($self, node_type, text_column)\n--\n\n"
        "Drop the HNSW index over a node embedding store (the vectors stay); True if one was "
        "dropped."),
    method_kw<&kg_has_node_vector_index>(
        "has_node_vector_index",
        "has_node_vector_index($self, node_type, text_column)\n--\n\n"
        "Whether an HNSW index is currently built over a node embedding store."),
    method_kw<&kg_refresh_node_vector_index>(
        "refresh_node_vector_index",
        "refresh_node_vector_index($self, node_type, text_column)\n--\n\n"
        "Fold every outstanding vector into a node store's HNSW index now; refuses when no index "
        "is built."),
};

const MethodBlock kNodeEmbeddingBlock{kVectorMethodsMethods, {}, {}};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kNodeEmbeddingBlock,
                           block_priority(BlockOrder::KgNodeEmbeddings))

}  // namespace tovlex::py
