// KnowledgeGraph.to_networkx: the whole graph as a networkx.MultiDiGraph.
//
// networkx is imported by name at call time, so the module never depends on it. Everything runs
// with the interpreter lock held: nearly every step is a call into Python.
#include <optional>
#include <string>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/internal_nodes.h"
#include "engine/graph/storage/property_lists.h"
#include "engine/util/error.h"
#include "python/binding/args.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/classes.h"
#include "python/datatypes/py_out.h"
#include "python/error_py.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/graph/pyapi/node_key_choice.h"

namespace tovlex::py {

namespace {

constexpr KeywordOnlyParam kToNetworkxKeywords[] = {{"node_key", false}};
constexpr FunctionDescription kToNetworkxDesc{"KnowledgeGraph", "to_networkx", {}, 0, 0,
                                              kToNetworkxKeywords};

PyRef networkx_str(std::string_view s) {
  return checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

PyRef networkx_call(PyObject* fn, PyObject* args, PyObject* kwargs) {
  return checked(PyObject_Call(fn, args, kwargs));
}

[[noreturn]] void raise_type_id_collision(const std::string& type, PyObject* id) {
  PyRef repr = checked(PyObject_Repr(id));
  const std::string text = fmt::format(
      "to_networkx() found two nodes of type '{}' sharing id {}; node_key='type_id' keys nodes "
      "by (node_type, id), which would merge them into one, so give each node of the type its "
      "own id before exporting - the export always covers the whole graph, so narrowing the "
      "selection cannot avoid this.",
      type, arg_str_view(repr.get(), "id"));
  throw EngineError::invalid_argument(text);
}

PyRef kg_to_networkx(PyObject* self, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kToNetworkxDesc, call, argv);
  SharedBorrow borrow(self);
  const std::string node_key = argv[0] == nullptr ? "id" : arg_str(argv[0], "node_key");
  if (node_key != "id" && node_key != "type_id") {
    const std::string message = fmt::format(
        "to_networkx() got node_key='{}'; valid values are 'id' (bare node id - refuses a "
        "cross-type id collision) and 'type_id' (a (node_type, id) tuple key - collision-free).",
        node_key);
    throw_argument_error(message.c_str());
  }
  const bool by_type = node_key == "type_id";

  PyRef module = PyRef::steal(PyImport_ImportModule("networkx"));
  if (!module) {
    PyErr_Clear();
    throw_error(PyExc_ImportError,
                "The 'networkx' package is required for to_networkx(). Install with: pip install "
                "networkx");
  }
  PyRef cls = checked(PyObject_GetAttrString(module.get(), "MultiDiGraph"));
  PyRef result = checked(PyObject_CallNoArgs(cls.get()));
  PyRef add_node = checked(PyObject_GetAttrString(result.get(), "add_node"));
  PyRef add_edge = checked(PyObject_GetAttrString(result.get(), "add_edge"));
  PyRef has_edge = checked(PyObject_GetAttrString(result.get(), "has_edge"));

  const Arc<DirGraph> graph = handle_of(self).graph;
  const DirGraph& g = *graph;
  PinGuard pin = g.backend.pin_reads();
  const std::uint32_t bound = g.node_bound();
  absl::flat_hash_map<std::uint32_t, PyRef> keys;
  keys.reserve(bound);
  PyRef seen = checked(PyDict_New());
  for (std::uint32_t node = 0; node < bound; ++node) {
    const std::optional<NodeView> view = g.backend.node_view(node);
    const std::optional<InternedKey> type_key = g.backend.node_type_of(node);
    if (!view || !type_key) continue;
    const std::string& type = props::key_name(g.interner, *type_key);
    // The graph's own skill and recipe nodes are not part of the user's graph; the edges that
    // touch them go with them.
    if (is_internal_node_type(type)) continue;
    PyRef id = value_to_py(view->id());
    PyRef key = by_type ? checked(PyTuple_Pack(2, networkx_str(type).get(), id.get())) : id;

    PyRef attrs = checked(PyDict_New());
    absl::flat_hash_map<std::string, Value> properties;
    for (NamedValue& nv : view->named_properties(g.interner))
      properties.insert_or_assign(std::move(nv.name), std::move(nv.value));
    for (const auto& [name, value] : properties) {
      PyRef k = networkx_str(name);
      if (PyDict_SetItem(attrs.get(), k.get(), value_to_py(value).get()) < 0) throw_pending();
    }
    dict_set(attrs.get(), "node_type", networkx_str(type));
    dict_set(attrs.get(), "title", value_to_py(view->title()));

    // Under either key a repeat would merge two nodes into one and move the relationships of
    // one onto the other. A non-durable graph may hold two nodes of one type with one id, which
    // even the (node_type, id) key cannot tell apart.
    const int present = PyDict_Contains(seen.get(), key.get());
    if (present < 0) throw_pending();
    if (present == 1) {
      if (!by_type) raise_node_key_choice(kToNetworkxKeyContext, key.get());
      raise_type_id_collision(type, id.get());
    }
    if (PyDict_SetItem(seen.get(), key.get(), Py_None) < 0) throw_pending();
    PyRef args = checked(PyTuple_Pack(1, key.get()));
    networkx_call(add_node.get(), args.get(), attrs.get());
    keys.emplace(node, std::move(key));
  }

  const std::uint64_t edge_bound = g.backend.edge_index_bound();
  for (std::uint64_t e = 0; e < edge_bound; ++e) {
    const auto edge = static_cast<std::uint32_t>(e);
    const auto ends = g.backend.edge_endpoints(edge);
    if (!ends) continue;
    auto from = keys.find(ends->first);
    auto to = keys.find(ends->second);
    if (from == keys.end() || to == keys.end()) continue;
    const EdgeData* record = g.backend.edge_record(edge);
    if (record == nullptr) continue;
    PyRef type = networkx_str(props::key_name(g.interner, record->connection_type));
    PyRef attrs = checked(PyDict_New());
    dict_set(attrs.get(), "connection_type", type);
    for (const KeyValue& kv : record->properties) {
      PyRef k = networkx_str(props::key_name(g.interner, kv.first));
      if (PyDict_SetItem(attrs.get(), k.get(), value_to_py(kv.second).get()) < 0) throw_pending();
    }
    PyRef probe = checked(PyTuple_Pack(3, from->second.get(), to->second.get(), type.get()));
    PyRef exists = networkx_call(has_edge.get(), probe.get(), nullptr);
    const int taken = PyObject_IsTrue(exists.get());
    if (taken < 0) throw_pending();
    PyRef edge_key = type;
    if (taken == 1) edge_key = checked(PyTuple_Pack(2, type.get(), py_u64(edge).get()));
    PyRef args = checked(PyTuple_Pack(3, from->second.get(), to->second.get(), edge_key.get()));
    networkx_call(add_edge.get(), args.get(), attrs.get());
  }
  return result;
}

const PyMethodDef kNetworkxMethods[] = {
    method_kw<&kg_to_networkx>(
        "to_networkx",
        "to_networkx($self, *, node_key=\"id\")\n--\n\n"
        "Convert the graph to a :class:`networkx.MultiDiGraph`.\n\n"
        "node_key='id' keys each node by its id and raises ArgumentError when two nodes share\n"
        "an id (ids are unique per type, not across types); node_key='type_id' keys nodes by\n"
        "the tuple (node_type, id), which never collides. Node attributes are the properties,\n"
        "then \"node_type\" and \"title\"; edge attributes are \"connection_type\" and the\n"
        "properties. An edge is keyed by its connection type, or by (connection type, edge\n"
        "index) when the two nodes already have an edge under that key. Any other node_key\n"
        "raises ArgumentError. Requires the networkx package. The whole graph is exported;\n"
        "the current selection plays no part.\n\n"
        "Example:\n"
        "    import networkx as nx\n"
        "    nxg = graph.to_networkx()\n"
        "    scores = nx.pagerank(nxg)"),
};

const MethodBlock kNetworkxBlock{kNetworkxMethods, {}, {}};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kNetworkxBlock,
                           block_priority(BlockOrder::KgNetworkx))

}  // namespace tovlex::py
