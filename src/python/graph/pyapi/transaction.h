// Transaction: statements against a private view of one KnowledgeGraph's graph, published to it
// by commit() with an optimistic version check.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/util/arc.h"
#include "python/binding/py_ref.h"
#include "python/graph/pyapi/statement_calls.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::py {

// A new Python Transaction over `snapshot` (the source's graph, shared, not copied) with the
// snapshot's version as base version. `timeout_ms` (absent or 0: none) starts counting now.
// `source` is the KnowledgeGraph the commit publishes into; the transaction keeps it alive.
// `epoch` is the source's persistence epoch now: a commit after it moved is refused.
PyRef transaction_into_py(Arc<DirGraph> snapshot, bool read_only, HandleCapture capture,
                          std::optional<std::uint64_t> timeout_ms, PyObject* source,
                          std::uint64_t epoch);

}  // namespace tovlex::py
