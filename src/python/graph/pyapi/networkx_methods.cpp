// KnowledgeGraph.to_networkx: the whole graph as a networkx.MultiDiGraph.
//
// networkx is imported by name at call time, so the module never depends on it. Everything runs
// with the interpreter lock held: nearly every step is a call into Python.
#include <optional>
#include <string>

#include <string_view>
#include <tuple>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/engine_row_keys.h"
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

// Said when a stored property takes the name of one of the export's own attributes: the property
// keeps it, and the export's value is given under `moved` on every node (or relationship).
void warn_moved_attribute(std::string_view elements, std::string_view name,
                          std::string_view moved, std::string_view what) {
  const std::string text = fmt::format(
      "to_networkx(): a property named '{0}' is stored on some {1}, so every {2} gives that "
      "property under '{0}' and the {3} under '{4}'.",
      name, elements, elements == "nodes" ? "node" : "relationship", what, moved);
  if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw_pending();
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
  PyRef add_nodes_from = checked(PyObject_GetAttrString(result.get(), "add_nodes_from"));
  PyRef add_edges_from = checked(PyObject_GetAttrString(result.get(), "add_edges_from"));

  const Arc<DirGraph> graph = handle_of(self).graph;
  const DirGraph& g = *graph;
  PinGuard pin = g.backend.pin_reads();
  const std::uint32_t bound = g.node_bound();
  absl::flat_hash_map<std::uint32_t, PyRef> keys;
  keys.reserve(bound);
  PyRef seen = checked(PyDict_New());
  // The nodes as (key, attributes) pairs, handed to networkx at once. The node type and title
  // are set after every node's properties are known: a stored property named like the export's
  // own attribute keeps its name, and the export's value then moves to a free key on every node.
  struct NodeEntry {
    PyRef key;
    PyRef attrs;
    std::string_view type;
    Value title;
  };
  std::vector<NodeEntry> node_entries;
  std::vector<std::string> node_names;
  absl::flat_hash_set<std::string> node_names_seen;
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
      if (node_names_seen.insert(name).second) node_names.push_back(name);
      PyRef k = networkx_str(name);
      if (PyDict_SetItem(attrs.get(), k.get(), value_to_py(value).get()) < 0) throw_pending();
    }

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
    keys.emplace(node, key);
    node_entries.push_back(NodeEntry{std::move(key), std::move(attrs), type, view->title()});
  }
  const std::string type_attr = engine_row_key("node_type", node_names);
  if (type_attr != "node_type") warn_moved_attribute("nodes", "node_type", type_attr, "node type");
  node_names = {};
  {
    PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(node_entries.size())));
    for (std::size_t i = 0; i < node_entries.size(); ++i) {
      NodeEntry& entry = node_entries[i];
      dict_set(entry.attrs.get(), type_attr, networkx_str(entry.type));
      dict_set(entry.attrs.get(), "title", value_to_py(entry.title));
      PyObject* pair = PyTuple_Pack(2, entry.key.get(), entry.attrs.get());
      if (pair == nullptr) throw_pending();
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    node_entries = {};
    PyRef args = checked(PyTuple_Pack(1, list.get()));
    networkx_call(add_nodes_from.get(), args.get(), nullptr);
  }

  // The relationships as (from, to, key, attributes), the attributes in a dict of their own, so
  // a property of any name (`key` included) is an attribute and never an argument of networkx.
  // An edge is keyed by its type; a second edge of that type between the same two nodes by
  // (type, edge index).
  struct EdgeEntry {
    const PyRef* from;
    const PyRef* to;
    PyRef type;
    PyRef key;
    PyRef attrs;
  };
  std::vector<EdgeEntry> edge_entries;
  std::vector<std::string> edge_names;
  absl::flat_hash_set<std::string> edge_names_seen;
  absl::flat_hash_set<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>> keyed;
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
    for (const KeyValue& kv : record->properties) {
      const std::string& name = props::key_name(g.interner, kv.first);
      if (edge_names_seen.insert(name).second) edge_names.push_back(name);
      PyRef k = networkx_str(name);
      if (PyDict_SetItem(attrs.get(), k.get(), value_to_py(kv.second).get()) < 0) throw_pending();
    }
    const bool first =
        keyed.emplace(ends->first, ends->second, record->connection_type.value).second;
    PyRef edge_key = first ? type : checked(PyTuple_Pack(2, type.get(), py_u64(edge).get()));
    edge_entries.push_back(
        EdgeEntry{&from->second, &to->second, std::move(type), std::move(edge_key),
                  std::move(attrs)});
  }
  const std::string connection_attr = engine_row_key("connection_type", edge_names);
  if (connection_attr != "connection_type")
    warn_moved_attribute("relationships", "connection_type", connection_attr,
                         "relationship type");
  {
    PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(edge_entries.size())));
    for (std::size_t i = 0; i < edge_entries.size(); ++i) {
      EdgeEntry& entry = edge_entries[i];
      dict_set(entry.attrs.get(), connection_attr, entry.type);
      PyObject* quad = PyTuple_Pack(4, entry.from->get(), entry.to->get(), entry.key.get(),
                                    entry.attrs.get());
      if (quad == nullptr) throw_pending();
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), quad);
    }
    edge_entries = {};
    PyRef args = checked(PyTuple_Pack(1, list.get()));
    networkx_call(add_edges_from.get(), args.get(), nullptr);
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
        "then \"node_type\" and \"title\"; edge attributes are the properties and\n"
        "\"connection_type\". A stored property named \"node_type\" or \"connection_type\"\n"
        "keeps its name; the type then moves to a free key (\"_node_type\", ...) on every\n"
        "node or edge, with a warning. An edge is keyed by its connection type, or by\n"
        "(connection type, edge index) when the two nodes already have an edge under that\n"
        "key. Any other node_key\n"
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
