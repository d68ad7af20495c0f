/*
 * Answers three lookups by entity name: a list of matches, the place where an entity is defined,
 * and an entity with its related nodes. Each entry point converts its Python arguments first, then
 * takes a shared borrow and pins the graph's reads until the answer is built. The engine returns
 * plain records, which the helpers turn into node dicts after replacing node references with
 * titles. In the definition and neighbourhood lookups, unknown and ambiguous names are answered
 * with a dict that says so instead of an exception.
 */
#include "python/graph/pyapi/fluent/code_methods.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/selection/selection_retrieval.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/introspection/code_entity_lookup.h"
#include "engine/util/error.h"
#include "python/binding/class_def.h"
#include "python/binding/errors.h"
#include "python/datatypes/py_out.h"
#include "python/graph/pyapi/fluent/result_dicts.h"
#include "python/graph/pyapi/knowledge_graph.h"

namespace tovlex::py {

namespace {

constexpr const char* kFindParams[] = {"name", "node_type", "match_type"};
constexpr FunctionDescription kFindDesc{"KnowledgeGraph", "find", kFindParams, 0, 1};
constexpr const char* kSourceParams[] = {"name", "node_type"};
constexpr FunctionDescription kSourceDesc{"KnowledgeGraph", "source", kSourceParams, 0, 1};
constexpr const char* kContextParams[] = {"name", "node_type", "hops"};
constexpr FunctionDescription kContextDesc{"KnowledgeGraph", "context", kContextParams, 0, 1};

constexpr const char* kCodeSourceLocation = "python/graph/pyapi/fluent/code_methods.cpp::source_one";
// Used when a name resolved to a single entity but its record cannot be read back. That is
// reported as an internal error and not as an unknown name.
constexpr const char* kCodeEntityVanished = "resolved code entity disappeared before projection";

// References must be resolved first, while the graph is at hand; the conversion to Python sees
// just the value.
PyRef code_value_to_py(const DirGraph& graph, const Value& value) {
  return value_to_py(resolve_value_noderefs(graph, value));
}

// The node info of an entity: its type, id, title and properties by name. Node references in
// the title and the properties are shown as the referenced node's title.
NodeInfo code_node_info(const DirGraph& graph, const explore::EntityRecord& record) {
  // The id is copied as stored, without resolving references, unlike the title and the properties.
  NodeInfo info;
  info.node_type = record.node_type;
  info.id = record.id;
  info.title = resolve_value_noderefs(graph, record.title);
  info.properties.reserve(record.properties.size());
  for (const auto& [name, value] : record.properties)
    info.properties.emplace_back(name, resolve_value_noderefs(graph, value));
  return info;
}

// The node dicts of entities: "type" (or, beside a stored `type`, the key `method` warns of),
// "title", "id", then their properties by name.
PyRef code_node_list(const DirGraph& graph, const std::vector<explore::EntityRecord>& records,
                     std::string_view method) {
  // Works in two passes because the name of the type key depends on all the nodes. One node with a
  // stored `type` property thus changes the key for the whole list, and the dicts stay uniform.
  std::vector<NodeInfo> infos;
  infos.reserve(records.size());
  for (const explore::EntityRecord& r : records) infos.push_back(code_node_info(graph, r));
  std::vector<const NodeInfo*> all;
  // These pointers go into infos, which must not grow after this point or they would dangle.
  for (const NodeInfo& info : infos) all.push_back(&info);
  const std::string type_key = node_dict_type_key(all, method);
  PyRef list = checked(PyList_New(0));
  for (const NodeInfo& info : infos) list_append(list.get(), node_info_to_py(info, type_key));
  return list;
}

PyRef code_node_dict(const DirGraph& graph, const explore::EntityRecord& record,
                     std::string_view method) {
  const NodeInfo info = code_node_info(graph, record);
  // The key is chosen from this one node, so two dicts made by separate calls may name their type
  // differently.
  return node_info_to_py(info, node_dict_type_key({&info}, method));
}

PyRef code_not_found_text(std::string_view name) {
  return make_str(fmt::format("Node not found: {}", name));
}

// The pointer leads into record and is valid only while the record lives and is unchanged. Null
// means the entity has no such property.
const Value* code_property(const explore::EntityRecord& record, const char* name) {
  auto it = record.properties.find(name);
  return it == record.properties.end() ? nullptr : &it->second;
}

// end_line - line_number + 1, computed on Python ints so that no pair of 64-bit lines overflows.
PyRef code_line_count(std::int64_t line_number, std::int64_t end_line) {
  PyRef first = checked(PyLong_FromLongLong(line_number));
  PyRef last = checked(PyLong_FromLongLong(end_line));
  PyRef one = checked(PyLong_FromLong(1));
  PyRef span = checked(PyNumber_Subtract(last.get(), first.get()));
  return checked(PyNumber_Add(span.get(), one.get()));
}

// Where one named entity is defined, or why that cannot be said: unknown or ambiguous names are
// answered inside the dict.
PyRef code_source_one(const DirGraph& graph, const std::string& name,
                      std::optional<std::string_view> node_type) {
  explore::EntityResolution resolved = explore::resolve_entity_by_name(graph, name, node_type);
  PyRef out = checked(PyDict_New());
  // No unique match covers two cases, told apart by the candidates: none means the name is
  // unknown, and some mean it is ambiguous. Both answers repeat the name, so they can be matched
  // to the request when a list was asked for.
  if (!resolved.unique) {
    dict_set(out.get(), "name", make_str(name));
    if (resolved.candidates.empty()) {
      dict_set(out.get(), "error", code_not_found_text(name));
      return out;
    }
    dict_set(out.get(), "ambiguous", PyRef::borrow(Py_True));
    PyRef matches = checked(PyList_New(0));
    // Each match gets its dict separately, so the type key is picked per match and not once for
    // the list.
    for (const explore::EntityMatch& m : resolved.candidates)
      list_append(matches.get(), code_node_dict(graph, m.record, "source"));
    dict_set(out.get(), "matches", matches);
    return out;
  }
  std::optional<explore::EntityRecord> record = explore::entity_record(graph, *resolved.unique);
  if (!record) throw EngineError::internal(kCodeSourceLocation, kCodeEntityVanished);

  dict_set(out.get(), "type", make_str(record->node_type));
  dict_set(out.get(), "name", code_value_to_py(graph, record->title));
  // The entity's id is shown as its qualified name. Here references in it are resolved, unlike the
  // id in a node dict.
  dict_set(out.get(), "qualified_name", code_value_to_py(graph, record->id));
  // A property the entity lacks leaves its key out of the dict; it is not set to None.
  for (const char* key : {"file_path", "line_number", "end_line"})
    if (const Value* v = code_property(*record, key))
      dict_set(out.get(), key, code_value_to_py(graph, *v));
  const Value* first = code_property(*record, "line_number");
  const Value* last = code_property(*record, "end_line");
  // Both lines must be stored as 64-bit integers before as_int64 is called. With one missing or of
  // another kind, line_count is left out while the raw values above still appear.
  if (first && last && first->is_int64() && last->is_int64())
    dict_set(out.get(), "line_count", code_line_count(first->as_int64(), last->as_int64()));
  if (const Value* v = code_property(*record, "signature"))
    dict_set(out.get(), "signature", code_value_to_py(graph, *v));
  return out;
}

// The key of an incoming relationship group: the inverse name of the usual code relationships,
// "incoming_<type>" for the others and for a type that also leaves the entity.
std::string code_incoming_key(const std::string& type, const explore::EntityContext& ctx) {
  // Suppose CALLS arrives at the entity: the key is "called_by" if no CALLS leaves it, and
  // "incoming_CALLS" if one does. The outgoing group uses the bare type as its key in the same
  // dict.
  if (!ctx.outgoing.contains(type)) {
    if (type == "CALLS") return "called_by";
    if (type == "USES_TYPE") return "used_by";
    if (type == "DEFINES") return "defined_by";
    if (type == "EXTENDS") return "extended_by";
    if (type == "HAS_METHOD") return "method_of";
    if (type == "IMPLEMENTS") return "implemented_by";
  }
  return "incoming_" + type;
}

// Lends the string to the engine without copying it, so the optional passed in must outlive the
// lookup.
std::optional<std::string_view> code_opt_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

PyRef kg_find(PyObject* self, const FastArgs& call) {
  PyObject* argv[3] = {};
  extract_arguments(kFindDesc, call, argv);
  const std::string name = arg_str(argv[0], "name");
  const std::optional<std::string> node_type = opt_str(argv[1], "node_type");
  const std::optional<std::string> match_type = opt_str(argv[2], "match_type");
  // Any text other than the two folded kinds asks for exact matching.
  explore::EntityMatchKind kind = explore::EntityMatchKind::Exact;
  // The comparison is exact and case-sensitive, so 'Contains' falls back to exact matching, as
  // does an omitted match_type.
  if (match_type == "starts_with") kind = explore::EntityMatchKind::StartsWith;
  if (match_type == "contains") kind = explore::EntityMatchKind::Contains;

  SharedBorrow borrow(self);
  const DirGraph& graph = *handle_of(self).graph;
  // The pin is held through the conversion as well as the search, because building the node dicts
  // reads the graph again to resolve references.
  const PinGuard pin = graph.backend.pin_reads();
  return code_node_list(graph, explore::find_entities(graph, name, code_opt_view(node_type), kind),
                        "find");
}

PyRef kg_source(PyObject* self, const FastArgs& call) {
  PyObject* argv[2] = {};
  extract_arguments(kSourceDesc, call, argv);
  // Only a list asks for several answers; a tuple is handed to arg_str like any single name. The
  // flag also fixes the return type, so ['f'] gives a list with one dict and 'f' gives the dict
  // itself.
  const bool many = PyList_Check(argv[0]);
  const std::vector<std::string> names =
      many ? arg_str_list(argv[0], "name") : std::vector<std::string>{arg_str(argv[0], "name")};
  const std::optional<std::string> node_type = opt_str(argv[1], "node_type");

  SharedBorrow borrow(self);
  const DirGraph& graph = *handle_of(self).graph;
  const PinGuard pin = graph.backend.pin_reads();
  // front() is valid here because the single form put exactly one name in the vector. An empty
  // list goes on to the loop and returns an empty list.
  if (!many) return code_source_one(graph, names.front(), code_opt_view(node_type));
  PyRef out = checked(PyList_New(0));
  // Answers follow the order of the names, repeats included. An unknown name yields a dict with
  // "error" in its place, and the rest are still looked up.
  for (const std::string& name : names)
    list_append(out.get(), code_source_one(graph, name, code_opt_view(node_type)));
  return out;
}

PyRef kg_context(PyObject* self, const FastArgs& call) {
  PyObject* argv[3] = {};
  extract_arguments(kContextDesc, call, argv);
  const std::string name = arg_str(argv[0], "name");
  const std::optional<std::string> node_type = opt_str(argv[1], "node_type");
  // Without hops the context reaches one step from the entity.
  const std::uint32_t hops = opt_u32(argv[2], "hops").value_or(1);

  SharedBorrow borrow(self);
  const DirGraph& graph = *handle_of(self).graph;
  const PinGuard pin = graph.backend.pin_reads();
  explore::ContextLookup found =
      explore::entity_context(graph, name, code_opt_view(node_type), hops);
  PyRef out = checked(PyDict_New());
  if (found.outcome == explore::LookupOutcome::NotFound) {
    dict_set(out.get(), "error", code_not_found_text(name));
    return out;
  }
  if (found.outcome == explore::LookupOutcome::Ambiguous) {
    dict_set(out.get(), "ambiguous", PyRef::borrow(Py_True));
    // All candidates are converted together, so they share one type key, unlike the matches of
    // source.
    dict_set(out.get(), "matches", code_node_list(graph, found.candidates, "context"));
    return out;
  }
  // The context may be read only now that the not-found and ambiguous outcomes have returned.
  const explore::EntityContext& ctx = *found.context;
  dict_set(out.get(), "node", code_node_dict(graph, ctx.node, "context"));
  if (ctx.defined_in) dict_set(out.get(), "defined_in", make_str(*ctx.defined_in));
  // Each outgoing type becomes a key under its own name. The type is text from the graph, so the
  // key is built as a Python string.
  for (const auto& [type, records] : ctx.outgoing) {
    PyRef key = make_str(type);
    if (PyDict_SetItem(out.get(), key.get(), code_node_list(graph, records, "context").get()) < 0)
      throw_pending();
  }
  for (const auto& [type, records] : ctx.incoming) {
    PyRef key = make_str(code_incoming_key(type, ctx));
    // PyDict_SetItem takes its own reference to the list, so the temporary can release its own at
    // the end of the statement.
    if (PyDict_SetItem(out.get(), key.get(), code_node_list(graph, records, "context").get()) < 0)
      throw_pending();
  }
  return out;
}

}  // namespace tovlex::py
