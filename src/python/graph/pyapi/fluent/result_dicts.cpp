/*
 * Builds the nested Python dicts and lists that grouped selection results are returned as. The
 * builders stack: a group is a list of node dicts, optionally wrapped in a dict for its parent,
 * while a node's connections are dicts of dicts whose innermost values are property maps. The key
 * for the node type has to be chosen first, over all nodes of a result, and then passed down, so
 * that every node dict of that result uses the same one. Failed Python calls leave these functions
 * as C++ exceptions.
 */
#include "python/graph/pyapi/fluent/result_dicts.h"

#include <algorithm>

#include "engine/graph/schema/engine_row_keys.h"

#include "python/binding/args.h"
#include "python/binding/errors.h"
#include "python/datatypes/py_out.h"

namespace tovlex::py {

// Properties are written last, so one stored under a name already set replaces that entry. The
// node type therefore survives only when the caller passes a type_key that no property uses.
PyRef node_info_to_py(const NodeInfo& info, std::string_view type_key) {
  PyRef dict = checked(PyDict_New());
  dict_set(dict.get(), type_key, make_str(info.node_type));
  dict_set(dict.get(), "title", value_to_py(info.title));
  dict_set(dict.get(), "id", value_to_py(info.id));
  for (const auto& [name, value] : info.properties) dict_set(dict.get(), name, value_to_py(value));
  return dict;
}

std::string node_dict_type_key(const std::vector<const NodeInfo*>& nodes, std::string_view method) {
  // Every stored name counts, so the key the node type moves to is one no property takes.
  std::vector<std::string> stored;
  // Names are gathered once each, in the order they are first met, because only their presence
  // matters to the key choice.
  for (const NodeInfo* info : nodes)
    for (const auto& [name, value] : info->properties)
      if (std::find(stored.begin(), stored.end(), name) == stored.end()) stored.push_back(name);
  std::string key = engine_row_key("type", stored);
  // PyErr_WarnEx returns a negative value when a warnings filter turns the warning into an
  // exception, which then has to be passed on instead of returning a key.
  if (key != "type" &&
      PyErr_WarnEx(PyExc_UserWarning,
                   moved_row_key_warning(method, "type", key, "the node type").c_str(), 1) < 0)
    throw_pending();
  return key;
}

PyRef node_group_to_py(const NodeGroup& group, bool parent_info, const char* nodes_key,
                       std::string_view type_key) {
  PyRef nodes = checked(PyList_New(0));
  for (const NodeInfo& info : group.items) {
    PyRef item = node_info_to_py(info, type_key);
    if (PyList_Append(nodes.get(), item.get()) < 0) throw_pending();
  }
  // Without a parent there is nothing to wrap, so the bare list is returned even when parent_info
  // is set.
  if (!parent_info || !group.parent_index) return nodes;
  PyRef dict = checked(PyDict_New());
  // The parent's dict holds no stored properties, so its type can stay under the plain "type"
  // whatever type_key is.
  if (group.parent_type) dict_set(dict.get(), "type", make_str(*group.parent_type));
  dict_set(dict.get(), "title", make_str(group.title));
  if (group.parent_id) dict_set(dict.get(), "id", value_to_py(*group.parent_id));
  dict_set(dict.get(), nodes_key, nodes);
  return dict;
}

PyRef property_map_to_py(const DirGraph& graph,
                         const std::vector<std::pair<std::string, Value>>& map) {
  PyRef dict = checked(PyDict_New());
  for (const auto& [name, value] : map)
    dict_set(dict.get(), name, value_to_py(resolve_value_noderefs(graph, value)));
  return dict;
}

PyRef connections_by_type_to_py(const DirGraph& graph, const std::vector<ConnectionInfo>& entries) {
  PyRef out = checked(PyDict_New());
  for (const auto& [type, keyed] : connections_by_type(entries)) {
    PyRef per_type = checked(PyDict_New());
    for (const KeyedConnection& k : keyed) {
      PyRef entry = checked(PyDict_New());
      dict_set(entry.get(), "node_id", value_to_py(k.entry->other_id));
      dict_set(entry.get(), "connection_properties", property_map_to_py(graph, k.entry->properties));
      // The key is left out, not set to None, when the other node's properties were not gathered.
      if (k.entry->other_properties)
        dict_set(entry.get(), "node_properties", property_map_to_py(graph, *k.entry->other_properties));
      dict_set(per_type.get(), k.key, entry);
    }
    dict_set(out.get(), type, per_type);
  }
  return out;
}

void nodes_to_py_grouped(const DirGraph& graph, const std::vector<NodeConnections>& nodes,
                         PyObject* target) {
  // All existing keys are read before anything is added, since a dict must not gain entries during
  // PyDict_Next. A later call with the same target thus sees the keys of an earlier one as taken.
  std::vector<std::string> reserved;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(target, &pos, &key, &value)) reserved.push_back(arg_str(key, "target"));
  std::vector<std::string> keys = node_connection_keys(nodes, reserved);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const NodeConnections& n = nodes[i];
    PyRef entry = checked(PyDict_New());
    dict_set(entry.get(), "node_id", value_to_py(n.id));
    dict_set(entry.get(), "type", make_str(n.node_type));
    dict_set(entry.get(), "incoming", connections_by_type_to_py(graph, n.incoming));
    dict_set(entry.get(), "outgoing", connections_by_type_to_py(graph, n.outgoing));
    dict_set(target, keys[i], entry);
  }
}

PyRef parent_values_to_py(const std::vector<ComputedValue>& results) {
  std::vector<std::string> keys = computed_value_keys(results);
  PyRef dict = checked(PyDict_New());
  for (std::size_t i = 0; i < results.size(); ++i) {
    const ComputedValue& r = results[i];
    // None stays in place for an error or a value of another kind: an int64 of 7 gives the int 7,
    // a string gives None.
    PyRef value = PyRef::borrow(Py_None);
    if (!r.error) {
      if (r.value.is_unique_id()) {
        value = checked(PyLong_FromUnsignedLong(r.value.as_unique_id()));
      } else if (r.value.is_int64()) {
        value = checked(PyLong_FromLongLong(r.value.as_int64()));
      } else if (r.value.is_float64()) {
        value = checked(PyFloat_FromDouble(r.value.as_float64()));
      }
    }
    dict_set(dict.get(), keys[i], value);
  }
  return dict;
}

}  // namespace tovlex::py
