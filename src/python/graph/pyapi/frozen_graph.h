// FrozenGraph: an immutable snapshot of a graph that any number of threads may query at once.
//
// It holds a reference to one graph object and nothing else that can change. Writes through
// the source copy the graph first (the snapshot still shares it), so the frozen view keeps the
// data it was given for as long as it lives.
#pragma once

#include "engine/util/arc.h"
#include "python/binding/py_ref.h"
#include "python/graph/pyapi/statement_calls.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::py {

struct FrozenGraphHandle {
  Arc<DirGraph> graph;
  HandleCapture capture;
};

// A new Python FrozenGraph.
PyRef frozen_graph_into_py(FrozenGraphHandle handle);

}  // namespace tovlex::py
