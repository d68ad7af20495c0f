// Session: the thread-safe, shareable Python handle over one graph.
//
// Reads take a momentary snapshot of the current graph and run without any lock; writes run one
// at a time behind the session's writer lock and install their result, so later snapshots see
// it while snapshots already handed out keep the graph they had.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/io/file/loaded_file_state.h"
#include "engine/util/arc.h"
#include "python/binding/py_ref.h"
#include "python/graph/pyapi/statement_calls.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::py {

// The persistence ownership of the KnowledgeGraph a Session came from: its ownership epoch and
// the epoch's value when the Session was made. The source still owns its write-ahead log while
// the two agree.
struct SessionOwnership {
  std::shared_ptr<const std::atomic<std::uint64_t>> epoch;
  std::uint64_t at_start = 0;
  // The graph files the source read or wrote, with what each held then: a cursor's save over
  // one of them is refused once another writer changed it, as the source's own save is. Null
  // for a Session made from no graph that read a file.
  std::shared_ptr<const graph_file::KnownGraphFiles> known_files;
  // The path the source graph holds the writer lease of (it was opened there): while the source
  // owns it, only the source saves there, so the Session takes no write it could never save.
  std::optional<std::string> held_path;

  bool source_still_owns() const {
    return epoch == nullptr || epoch->load(std::memory_order_acquire) == at_start;
  }
};

// A new Python Session whose current graph is `graph` itself (no copy).
PyRef session_into_py(Arc<DirGraph> graph, HandleCapture capture,
                      SessionOwnership ownership = {});

}  // namespace tovlex::py
