// What the skill and recipe methods share: the handle made writable for a store write, and
// lists of texts.
#pragma once

#include <string>
#include <vector>

#include "python/binding/py_ref.h"
#include "python/graph/pyapi/knowledge_graph.h"

namespace tovlex::py {

// The handle's graph made writable for a skill or recipe write. A derived handle is refused
// here; the read-only refusal is the store's own (after its validation), so the write guard of
// Cypher runs only on a writable handle, noting the selection when the write may remove nodes.
DirGraph& writable_for_store(KnowledgeGraphHandle& handle, bool may_remove_nodes);

// A Python list of str.
PyRef str_list(const std::vector<std::string>& items);

}  // namespace tovlex::py
