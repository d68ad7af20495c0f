// The warnings a write through a KnowledgeGraph handle gives before or after it changes
// anything: a fluent write that lands on a copy of a graph other handles hold, and a delete that
// cost a vector index.
#pragma once

#include <string>
#include <vector>

#include "engine/graph/schema/vector_index_loss.h"
#include "python/graph/pyapi/knowledge_graph.h"

namespace tovlex::py {

// How a chained write names itself in the warning: the call as written, the form that keeps the
// returned graph, another way to make the change, and what the other handles will not see.
struct ChainedWriteText {
  std::string call;
  std::string capture;
  std::string alternative;
  std::string unseen;
};

// When the handle's graph has other holders, the write that follows copies it first and lands
// on that copy, which the other handles (the graph variable the chain started from) never see:
// a UserWarning says so. Call it before anything changes; a warning turned into an error ends
// the call with nothing changed.
void warn_of_a_write_on_a_copy(const KnowledgeGraphHandle& handle, const ChainedWriteText& text);

// A UserWarning for each store of `before` that the graph holds without its index now.
void warn_of_lost_vector_indexes(const DirGraph& graph,
                                 const std::vector<IndexedVectorStore>& before);

}  // namespace tovlex::py
