// KnowledgeGraph's unified vector methods: one signature for node and relationship stores,
// `entity` choosing which. Each checks its arguments and the options only one entity
// understands, then hands the call to the node or relationship method it routes to, whose
// result it returns unchanged.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "python/binding/args.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/classes.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/graph/pyapi/vector_helpers.h"

namespace tovlex::py {

namespace {

// Puts one Python method in front of each pair of node and relationship methods. Every handler has
// extract_arguments fill a fixed argv, positional parameters first and keyword-only ones after
// them in declared order, then runs type checks whose converted results are dropped, and asks
// parse_entity for the route. uv_forward then calls the chosen method on the same object by name,
// passing the original Python objects as keyword arguments. Nothing is remembered between calls.
// Parameter tables, array sizes and argv indexes depend on one another, so a parameter added to a
// table shifts the indexes behind it.
enum class VecEntity : std::uint8_t { Node, Relationship };

// `entity` as given: absent means "node"; None or a non-str is the argument error.
VecEntity parse_entity(const char* method, PyObject* obj) {
  if (obj == nullptr) return VecEntity::Node;
  const std::string text = arg_str(obj, "entity");
  // The match is exact and case-sensitive: entity='Node' fails both tests and ends in the
  // ValueError, whose text then starts with the method name and the value as given.
  if (text == "node") return VecEntity::Node;
  if (text == "relationship") return VecEntity::Relationship;
  throw_value_error(fmt::format(
      "{}(entity='{}'): entity must be 'node' (the default) or 'relationship'", method, text));
}

// Stops an option that the chosen route has no parameter for, rather than dropping it unnoticed.
// `twin` is the method the call would have gone to and `owner` the entity that does take the
// option. For search_text(..., types=[...]) on the default route the message says that `types`
// belongs to entity='relationship' and that this call routes to node_search_text().
void refuse_foreign_option(const char* method, const std::string& twin, const char* option,
                           const char* owner, PyObject* value) {
  if (is_absent(value)) return;
  throw_type_error(fmt::format("{}(): `{}` belongs to entity='{}'; this call routes to {}()",
                               method, option, owner, twin));
}

using UvArgs = std::vector<std::pair<const char*, PyObject*>>;

// self.<method>(**args), leaving out the arguments not given.
PyRef uv_forward(PyObject* self, const char* method, const UvArgs& args) {
  // The method is looked up on the instance by name, so an override in a Python subclass is what
  // gets called, and a misspelt twin name shows up only at run time as an AttributeError.
  PyRef bound = checked(PyObject_GetAttrString(self, method));
  PyRef kwargs = checked(PyDict_New());
  for (const auto& [name, value] : args) {
    // A null entry is an argument the caller did not give. Skipping it leaves the twin to apply
    // its own default, while an explicit None is a real object and is passed on as None.
    if (value == nullptr) continue;
    // The dict takes its own reference to each value, so the borrowed pointers from argv stay
    // owned by the caller.
    if (PyDict_SetItemString(kwargs.get(), name, value) < 0) throw_pending();
  }
  // PyObject_Call requires a tuple even when there are no positional arguments, and everything
  // here travels by keyword.
  PyRef empty = checked(PyTuple_New(0));
  return checked(PyObject_Call(bound.get(), empty.get(), kwargs.get()));
}

// Checks only that relationship_keys, when given, is a dict. Its contents are not looked at here;
// the dict itself goes on to the relationship method.
void uv_check_keys(PyObject* obj) {
  if (!is_absent(obj)) arg_dict(obj, "relationship_keys");
}

// Like the two helpers below, run only for the error it raises on a wrong type. The converted
// value is discarded because uv_forward passes the original object, so the twin converts it again.
void uv_check_opt_str(PyObject* obj, const char* name) { (void)opt_str(obj, name); }

void uv_check_opt_u64(PyObject* obj, const char* name) { (void)opt_u64(obj, name); }

// Tests for absence first because arg_bool has no optional form here, unlike the string and
// integer helpers above.
void uv_check_opt_bool(PyObject* obj, const char* name) {
  if (!is_absent(obj)) (void)arg_bool(obj, name);
}

// ---- writes by vector ----

constexpr const char* kUvWriteParams[] = {"node_type", "text_column", "embeddings", "metric"};
// Shared by the writes and by both vector reads. The order fixes the argv slots: `entity` comes
// directly after the positional parameters and `relationship_keys` after that, so they sit at 4
// and 5 for the four write parameters but at 2 and 3 for embeddings().
constexpr KeywordOnlyParam kUvWriteKeywords[] = {{"entity", false}, {"relationship_keys", false}};
// The 3 is the number of leading parameters that must be given, which leaves `metric` optional.
// Code below uses argv[0] to argv[2] without a null test on the strength of it.
constexpr FunctionDescription kUvSetDesc{"KnowledgeGraph", "set_embeddings", kUvWriteParams, 0, 3,
                                         kUvWriteKeywords};
constexpr FunctionDescription kUvAddDesc{"KnowledgeGraph", "add_embeddings", kUvWriteParams, 0, 3,
                                         kUvWriteKeywords};

// Common body of set_embeddings and add_embeddings, which differ only in their description and in
// the two method names. Types are checked before the entity is parsed, so a call with both a bad
// `metric` type and an unknown entity reports `metric`.
PyRef uv_write(PyObject* self, const FastArgs& call, const FunctionDescription& desc,
               const char* node_twin, const char* relationship_twin) {
  PyObject* argv[6] = {};
  extract_arguments(desc, call, argv);
  arg_str(argv[0], "node_type");
  arg_str(argv[1], "text_column");
  uv_check_opt_str(argv[3], "metric");
  uv_check_keys(argv[5]);
  // func_name supplies the method name for the error text, so both writes can share this body and
  // still name themselves.
  const VecEntity entity = parse_entity(desc.func_name, argv[4]);
  if (entity == VecEntity::Relationship) {
    // The first argument arrives as `node_type` but is sent as `relationship_type`, the keyword
    // the relationship method takes. `embeddings` is passed without a check of its type here; the
    // dict test below belongs to the node route alone.
    return uv_forward(self, relationship_twin,
                      {{"relationship_type", argv[0]}, {"text_column", argv[1]},
                       {"embeddings", argv[2]}, {"relationship_keys", argv[5]},
                       {"metric", argv[3]}});
  }
  // Must come after the routing decision, since the same option is legitimate on the relationship
  // route.
  refuse_foreign_option(desc.func_name, node_twin, "relationship_keys", "relationship", argv[5]);
  // PyDict_Check accepts dict subclasses but no other mapping types. It reads the object's type
  // directly, so it needs a non-null pointer, which the required count of 3 provides.
  if (!PyDict_Check(argv[2])) {
    throw_type_error(fmt::format("'{}' object is not an instance of 'dict'",
                                 Py_TYPE(argv[2])->tp_name));
  }
  return uv_forward(self, node_twin,
                    {{"node_type", argv[0]}, {"text_column", argv[1]}, {"embeddings", argv[2]},
                     {"metric", argv[3]}});
}

PyRef kg_set_embeddings(PyObject* self, const FastArgs& call) {
  return uv_write(self, call, kUvSetDesc, "set_node_embeddings", "set_relationship_embeddings");
}

PyRef kg_add_embeddings(PyObject* self, const FastArgs& call) {
  return uv_write(self, call, kUvAddDesc, "add_node_embeddings", "add_relationship_embeddings");
}

// ---- reads ----

constexpr const char* kUvRowsParams[] = {"node_type_or_text_column", "text_column"};
// Only the first parameter is required, because the node form can be called with one argument. The
// relationship route makes up for this with its own test for text_column.
constexpr FunctionDescription kUvRowsDesc{"KnowledgeGraph", "embeddings", kUvRowsParams, 0, 1,
                                          kUvWriteKeywords};

// The meaning of the first argument depends on the call. On the node route it is passed under the
// double name node_type_or_text_column and the twin sorts out which it is; on the relationship
// route it is always the relationship type.
PyRef kg_embeddings(PyObject* self, const FastArgs& call) {
  PyObject* argv[4] = {};
  extract_arguments(kUvRowsDesc, call, argv);
  arg_str(argv[0], "node_type_or_text_column");
  uv_check_opt_str(argv[1], "text_column");
  uv_check_keys(argv[3]);
  if (parse_entity("embeddings", argv[2]) == VecEntity::Relationship) {
    // The description cannot express a parameter that is required for one entity only. Without
    // this test a call such as embeddings('KNOWS', entity='relationship') would be forwarded with
    // no text_column.
    if (is_absent(argv[1])) {
      throw_type_error(
          "embeddings(entity='relationship') takes (relationship_type, text_column); "
          "text_column is missing");
    }
    return uv_forward(self, "relationship_embeddings",
                      {{"relationship_type", argv[0]}, {"text_column", argv[1]},
                       {"relationship_keys", argv[3]}});
  }
  refuse_foreign_option("embeddings", "node_embeddings", "relationship_keys", "relationship",
                        argv[3]);
  return uv_forward(self, "node_embeddings",
                    {{"node_type_or_text_column", argv[0]}, {"text_column", argv[1]}});
}

constexpr const char* kUvOneParams[] = {"node_type", "text_column", "node_id"};
constexpr FunctionDescription kUvOneDesc{"KnowledgeGraph", "embedding", kUvOneParams, 0, 3,
                                         kUvWriteKeywords};

// Here argv[2] is the one required argument with no type check, as it stands for different things
// by route: a node id, or the endpoint address of a relationship.
PyRef kg_embedding(PyObject* self, const FastArgs& call) {
  PyObject* argv[5] = {};
  extract_arguments(kUvOneDesc, call, argv);
  arg_str(argv[0], "node_type");
  arg_str(argv[1], "text_column");
  uv_check_keys(argv[4]);
  if (parse_entity("embedding", argv[3]) == VecEntity::Relationship) {
    // Two names change on this route: `node_type` becomes `relationship_type` and `node_id`
    // becomes `address`. The caller still uses the unified names when passing them by keyword.
    return uv_forward(self, "relationship_embedding",
                      {{"relationship_type", argv[0]}, {"text_column", argv[1]},
                       {"address", argv[2]}, {"relationship_keys", argv[4]}});
  }
  refuse_foreign_option("embedding", "node_embedding", "relationship_keys", "relationship",
                        argv[4]);
  return uv_forward(self, "node_embedding",
                    {{"node_type", argv[0]}, {"text_column", argv[1]}, {"node_id", argv[2]}});
}

// ---- the (type, text column) methods ----

constexpr const char* kUvStoreParams[] = {"node_type", "text_column"};
// For the methods that do not take relationship_keys. Passing that option to one of them is
// rejected while the arguments are extracted, so no refuse_foreign_option call is needed.
constexpr KeywordOnlyParam kUvEntityOnly[] = {{"entity", false}};

// Common body of the five methods that need only a type and a text column. The array has three
// slots: the two required strings, then `entity` at 2.
PyRef uv_store_call(PyObject* self, const FastArgs& call, const FunctionDescription& desc,
                    const char* node_twin, const char* relationship_twin) {
  PyObject* argv[3] = {};
  extract_arguments(desc, call, argv);
  // The checks run before the entity is known, so a wrong type here is reported under the name
  // `node_type` even when the call is meant for a relationship store.
  arg_str(argv[0], "node_type");
  arg_str(argv[1], "text_column");
  if (parse_entity(desc.func_name, argv[2]) == VecEntity::Relationship) {
    return uv_forward(self, relationship_twin,
                      {{"relationship_type", argv[0]}, {"text_column", argv[1]}});
  }
  return uv_forward(self, node_twin, {{"node_type", argv[0]}, {"text_column", argv[1]}});
}

// These five descriptions differ in the method name alone. That name appears in argument errors;
// the twins are given separately by the handlers below, so the two have to be kept in step by
// hand.
constexpr FunctionDescription kUvDimDesc{"KnowledgeGraph", "embedding_dim", kUvStoreParams, 0, 2,
                                         kUvEntityOnly};
constexpr FunctionDescription kUvRemoveDesc{"KnowledgeGraph", "remove_embeddings", kUvStoreParams,
                                            0, 2, kUvEntityOnly};
constexpr FunctionDescription kUvDropDesc{"KnowledgeGraph", "drop_vector_index", kUvStoreParams,
                                          0, 2, kUvEntityOnly};
constexpr FunctionDescription kUvHasDesc{"KnowledgeGraph", "has_vector_index", kUvStoreParams, 0,
                                         2, kUvEntityOnly};
constexpr FunctionDescription kUvRefreshDesc{"KnowledgeGraph", "refresh_vector_index",
                                             kUvStoreParams, 0, 2, kUvEntityOnly};

PyRef kg_embedding_dim(PyObject* self, const FastArgs& call) {
  return uv_store_call(self, call, kUvDimDesc, "node_embedding_dim", "relationship_embedding_dim");
}
PyRef kg_remove_embeddings(PyObject* self, const FastArgs& call) {
  return uv_store_call(self, call, kUvRemoveDesc, "remove_node_embeddings",
                       "remove_relationship_embeddings");
}
PyRef kg_drop_vector_index(PyObject* self, const FastArgs& call) {
  return uv_store_call(self, call, kUvDropDesc, "drop_node_vector_index",
                       "drop_relationship_vector_index");
}
PyRef kg_has_vector_index(PyObject* self, const FastArgs& call) {
  return uv_store_call(self, call, kUvHasDesc, "has_node_vector_index",
                       "has_relationship_vector_index");
}
PyRef kg_refresh_vector_index(PyObject* self, const FastArgs& call) {
  return uv_store_call(self, call, kUvRefreshDesc, "refresh_node_vector_index",
                       "refresh_relationship_vector_index");
}

constexpr const char* kUvBuildParams[] = {"node_type", "text_column", "m", "ef_construction",
                                          "ef_search", "metric",      "auto_refresh_limit"};
// Two of the seven positional parameters are required. The other five are tuning options that may
// be null in argv, and `entity` lands behind them at index 7.
constexpr FunctionDescription kUvBuildDesc{"KnowledgeGraph", "build_vector_index", kUvBuildParams,
                                           0, 2, kUvEntityOnly};

// Both entities take the same options, so there is nothing to refuse and one forward serves both
// routes. Only the method name and the keyword for the type differ.
PyRef kg_build_vector_index(PyObject* self, const FastArgs& call) {
  PyObject* argv[8] = {};
  extract_arguments(kUvBuildDesc, call, argv);
  arg_str(argv[0], "node_type");
  arg_str(argv[1], "text_column");
  // An option not given passes this check and is then left out by uv_forward, so the index
  // defaults come from the method that builds the index, not from here.
  uv_check_opt_u64(argv[2], "m");
  uv_check_opt_u64(argv[3], "ef_construction");
  uv_check_opt_u64(argv[4], "ef_search");
  uv_check_opt_str(argv[5], "metric");
  uv_check_opt_u64(argv[6], "auto_refresh_limit");
  const bool relationship =
      parse_entity("build_vector_index", argv[7]) == VecEntity::Relationship;
  return uv_forward(self,
                    relationship ? "build_relationship_vector_index" : "build_node_vector_index",
                    {{relationship ? "relationship_type" : "node_type", argv[0]},
                     {"text_column", argv[1]},
                     {"m", argv[2]},
                     {"ef_construction", argv[3]},
                     {"ef_search", argv[4]},
                     {"metric", argv[5]},
                     {"auto_refresh_limit", argv[6]}});
}

// ---- searches ----

constexpr KeywordOnlyParam kUvSearchKeywords[] = {
    {"entity", false}, {"types", false}, {"relationship_keys", false}};
// The two search tables differ only in their second name, `query_vector` or `query`. All other
// positions must stay equal, because uv_search reads both through the same indexes.
constexpr const char* kUvVectorSearchParams[] = {"text_column", "query_vector", "top_k", "metric",
                                                 "to_df",       "returning",    "exact"};
constexpr const char* kUvTextSearchParams[] = {"text_column", "query",     "top_k", "metric",
                                               "to_df",       "returning", "exact"};
constexpr FunctionDescription kUvVectorSearchDesc{"KnowledgeGraph", "vector_search",
                                                  kUvVectorSearchParams, 0, 2,
                                                  kUvSearchKeywords};
constexpr FunctionDescription kUvTextSearchDesc{"KnowledgeGraph", "search_text",
                                                kUvTextSearchParams, 0, 2, kUvSearchKeywords};

// Common body of vector_search and search_text. `query_name` is the keyword under which argv[1] is
// forwarded and must match the second name in the description's table; `by_vector` selects how
// that argument is checked.
PyRef uv_search(PyObject* self, const FastArgs& call, const FunctionDescription& desc,
                const char* query_name, bool by_vector) {
  // Seven positional slots come first, then `entity` at 7, `types` at 8 and `relationship_keys` at
  // 9.
  PyObject* argv[10] = {};
  extract_arguments(desc, call, argv);
  arg_str(argv[0], "text_column");
  // The vector is converted here merely to raise its errors before routing. The original object is
  // forwarded, so a long vector is converted again by the twin.
  if (by_vector) {
    (void)query_vector_arg(argv[1]);
  } else {
    arg_str(argv[1], "query");
  }
  uv_check_opt_u64(argv[2], "top_k");
  uv_check_opt_str(argv[3], "metric");
  uv_check_opt_bool(argv[4], "to_df");
  if (!is_absent(argv[5])) {
    // A Python str is itself a sequence of one-character strings, so it has to be turned away
    // before the list conversion. Otherwise returning='title' could be taken as five names, 't',
    // 'i', 't', 'l' and 'e'.
    if (PyUnicode_Check(argv[5])) throw_wrong_type(argv[5], "sequence of str", "returning");
    (void)arg_str_list(argv[5], "returning");
  }
  uv_check_opt_bool(argv[6], "exact");
  uv_check_keys(argv[9]);
  // The twin's name is built from this one: "vector_search" gives "node_vector_search" or
  // "relationship_vector_search". Changing func_name in a description therefore changes which
  // method is called, not just the error text.
  const std::string method = desc.func_name;
  if (parse_entity(desc.func_name, argv[7]) == VecEntity::Relationship) {
    const std::string twin = "relationship_" + method;
    // `returning` is the one option that belongs to the node side, so it is refused here, while
    // `types` and `relationship_keys` are refused on the node route below.
    refuse_foreign_option(desc.func_name, twin, "returning", "node", argv[5]);
    // `types` is forwarded without a check in this function, so a wrong value is for the
    // relationship method to report.
    return uv_forward(self, twin.c_str(),
                      {{"text_column", argv[0]},
                       {query_name, argv[1]},
                       {"top_k", argv[2]},
                       {"metric", argv[3]},
                       {"to_df", argv[4]},
                       {"types", argv[8]},
                       {"exact", argv[6]},
                       {"relationship_keys", argv[9]}});
  }
  const std::string twin = "node_" + method;
  refuse_foreign_option(desc.func_name, twin, "types", "relationship", argv[8]);
  refuse_foreign_option(desc.func_name, twin, "relationship_keys", "relationship", argv[9]);
  return uv_forward(self, twin.c_str(),
                    {{"text_column", argv[0]},
                     {query_name, argv[1]},
                     {"top_k", argv[2]},
                     {"metric", argv[3]},
                     {"to_df", argv[4]},
                     {"returning", argv[5]},
                     {"exact", argv[6]}});
}

PyRef kg_vector_search(PyObject* self, const FastArgs& call) {
  return uv_search(self, call, kUvVectorSearchDesc, "query_vector", true);
}

PyRef kg_search_text(PyObject* self, const FastArgs& call) {
  return uv_search(self, call, kUvTextSearchDesc, "query", false);
}

// The signature at the head of each docstring, up to the "--" line, is what CPython exposes as
// __text_signature__. It is plain text that must be kept equal to the parameter tables by hand.
// Defaults shown there, such as top_k=10, are not applied in this code: an omitted argument is not
// forwarded, so the twin's default is what takes effect. The table has static storage because
// CPython's method objects keep pointing at their PyMethodDef.
const PyMethodDef kUnifiedVectorMethods[] = {
    method_kw<&kg_set_embeddings>(
        "set_embeddings",
        "set_embeddings($self, node_type, text_column, embeddings, metric=None, *, "
        "entity=\"node\", relationship_keys=None)\n--\n\n"
        "Replace an embedding store: a node type's (default) or, with entity='relationship', a "
        "relationship type's."),
    method_kw<&kg_add_embeddings>(
        "add_embeddings",
        "add_embeddings($self, node_type, text_column, embeddings, metric=None, *, "
        "entity=\"node\", relationship_keys=None)\n--\n\n"
        "Upsert into an embedding store: a node type's (default) or, with entity='relationship', "
        "a relationship type's."),
    method_kw<&kg_embeddings>(
        "embeddings",
        "embeddings($self, node_type_or_text_column, text_column=None, *, entity=\"node\", "
        "relationship_keys=None)\n--\n\n"
        "Read stored vectors: node vectors by id (default) or, with entity='relationship', "
        "relationship rows by endpoints."),
    method_kw<&kg_embedding>(
        "embedding",
        "embedding($self, node_type, text_column, node_id, *, entity=\"node\", "
        "relationship_keys=None)\n--\n\n"
        "Read one stored vector: a node's by id (default) or, with entity='relationship', a "
        "relationship's by endpoint address."),
    method_kw<&kg_embedding_dim>(
        "embedding_dim",
        "embedding_dim($self, node_type, text_column, *, entity=\"node\")\n--\n\n"
        "The vector dimension of a node embedding store (default) or, with "
        "entity='relationship', a relationship one; None when absent."),
    method_kw<&kg_remove_embeddings>(
        "remove_embeddings",
        "remove_embeddings($self, node_type, text_column, *, entity=\"node\")\n--\n\n"
        "Remove a node embedding store (default) or, with entity='relationship', a relationship "
        "one; refuses a store that does not exist."),
    method_kw<&kg_vector_search>(
        "vector_search",
        "vector_search($self, text_column, query_vector, top_k=10, metric=None, to_df=False, "
        "returning=None, exact=False, *, entity=\"node\", types=None, relationship_keys=None)"
        "\n--\n\n"
        "Rank stored vectors against a query vector: the selection's nodes (default) or, with "
        "entity='relationship', relationships."),
    method_kw<&kg_search_text>(
        "search_text",
        "search_text($self, text_column, query, top_k=10, metric=None, to_df=False, "
        "returning=None, exact=False, *, entity=\"node\", types=None, relationship_keys=None)"
        "\n--\n\n"
        "Embed a query with the registered model and rank stored vectors: the selection's nodes "
        "(default) or, with entity='relationship', relationships."),
    method_kw<&kg_build_vector_index>(
        "build_vector_index",
        "build_vector_index($self, node_type, text_column, m=None, ef_construction=None, "
        "ef_search=None, metric=None, auto_refresh_limit=None, *, entity=\"node\")\n--\n\n"
        "Build an HNSW index over a node embedding store (default) or, with "
        "entity='relationship', a relationship one."),
    method_kw<&kg_drop_vector_index>(
        "drop_vector_index",
        "drop_vector_index($self, node_type, text_column, *, entity=\"node\")\n--\n\n"
        "Drop the HNSW index over a node embedding store (default) or, with "
        "entity='relationship', a relationship one."),
    method_kw<&kg_has_vector_index>(
        "has_vector_index",
        "has_vector_index($self, node_type, text_column, *, entity=\"node\")\n--\n\n"
        "Whether an HNSW index is built over a node embedding store (default) or, with "
        "entity='relationship', a relationship one."),
    method_kw<&kg_refresh_vector_index>(
        "refresh_vector_index",
        "refresh_vector_index($self, node_type, text_column, *, entity=\"node\")\n--\n\n"
        "Fold outstanding vectors into a node store's HNSW index (default) or, with "
        "entity='relationship', a relationship store's."),
};

const MethodBlock kUnifiedVectorBlock{kUnifiedVectorMethods, {}, {}};

}  // namespace

// Attaches the block to the KnowledgeGraph class. The handlers find their twins by attribute
// lookup at call time, so they do not need the twins to be registered first.
TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kUnifiedVectorBlock,
                           block_priority(BlockOrder::KgUnifiedVectors))

}  // namespace tovlex::py
