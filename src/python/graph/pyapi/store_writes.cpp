/*
 * Prepares a handle's graph for a store write, with the write guard skipped on a read-only handle,
 * and turns C++ texts into a Python list.
 */
#include "python/graph/pyapi/store_writes.h"

#include "python/binding/errors.h"

namespace tovlex::py {

DirGraph& writable_for_store(KnowledgeGraphHandle& handle, bool may_remove_nodes) {
  check_write_allowed(handle);
  if (!handle.read_only()) guard_write(handle, may_remove_nodes);
  return DirGraph::make_writable(handle.graph);
}

PyRef str_list(const std::vector<std::string>& items) {
  PyRef out = checked(PyList_New(0));
  for (const std::string& item : items) list_append(out.get(), make_str(item));
  return out;
}

}  // namespace tovlex::py
