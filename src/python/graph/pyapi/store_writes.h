// What the skill and recipe methods share: the handle made writable for a store write, and
// lists of texts.
#pragma once

#include <string>
#include <vector>

#include "engine/util/error.h"
#include "python/binding/py_ref.h"
#include "python/graph/pyapi/knowledge_graph.h"

namespace tovlex::py {

// The handle's graph made writable for a skill or recipe write. A derived handle is refused
// here; the read-only refusal is the store's own (after its validation), so the write guard of
// Cypher runs only on a writable handle, noting the selection when the write may remove nodes.
DirGraph& writable_for_store(KnowledgeGraphHandle& handle, bool may_remove_nodes);

// Runs `write(graph, read_only)` on the writable graph and logs what it changed. A write that
// fails part-way (an import stops at a bad file) keeps what it stored before, so that is logged
// too before the failure goes on.
template <class Write>
auto store_write(KnowledgeGraphHandle& handle, bool may_remove_nodes, Write&& write) {
  const bool read_only = handle.read_only();
  DirGraph& graph = writable_for_store(handle, may_remove_nodes);
  try {
    auto result = write(graph, read_only);
    run_logged_write(handle);
    return result;
  } catch (const EngineError&) {
    run_logged_write(handle);
    throw;
  }
}

// A Python list of str.
PyRef str_list(const std::vector<std::string>& items);

}  // namespace tovlex::py
