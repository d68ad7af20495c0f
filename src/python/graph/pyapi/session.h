// Session: the thread-safe, shareable Python handle over one graph.
//
// Reads take a momentary snapshot of the current graph and run without any lock; writes run one
// at a time behind the session's writer lock and install their result, so later snapshots see
// it while snapshots already handed out keep the graph they had.
#pragma once

#include "engine/util/arc.h"
#include "python/binding/py_ref.h"
#include "python/graph/pyapi/statement_calls.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::py {

// A new Python Session whose current graph is `graph` itself (no copy).
PyRef session_into_py(Arc<DirGraph> graph, HandleCapture capture);

}  // namespace tovlex::py
