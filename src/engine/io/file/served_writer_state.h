// What a long-running front end (the shell, the MCP server) keeps about the graph path it
// serves, so that it never writes its in-memory graph over a newer state another process saved
// to the same path meanwhile.
//
// The record holds the path's fingerprint from when the graph was loaded or last saved, the
// graph's write version at that moment and the highest version seen, and, while a write is under
// way, the writer lease of the path and (optionally) the graph as it was when the lease was
// taken, so a failed write can be undone. A path that holds a checkpoint of a state the served
// graph holds (its own save, an earlier state put back) holds nothing the graph lacks, whatever
// the fingerprint says (see state_history.h). The record has no lock of its own: its owner uses it
// with exclusive access; other processes are kept out by the writer lease.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/io/file/open_graph.h"
#include "engine/io/file/writer_lease.h"
#include "engine/util/arc.h"
#include "engine/util/error.h"

namespace tovlex {

class DirGraph;

// The served path no longer holds what was loaded (or last saved).
struct ServedStale {
  std::string path;
};

// Done. `acquired` tells whether this very call took the lease (begin_write only).
struct ServedOk {
  bool acquired = false;
};

using ServedWriteResult = std::variant<ServedOk, ServedStale, LeaseBusy, LeaseFailed>;

// How long begin_write and save wait for a lease held elsewhere.
inline constexpr std::chrono::milliseconds kServedLeaseTimeout{250};

struct ServedWriterState {
  std::string graph_path;
  std::unique_ptr<WriterLease> lease;
  std::optional<std::string> lease_label;
  GraphFingerprint fingerprint;
  // The head of the file the last save here wrote, when `fingerprint` is that save's: a path
  // rewritten since with the very same content still counts as unchanged. Whoever sets
  // `fingerprint` otherwise resets it.
  std::optional<std::vector<std::uint8_t>> head;
  std::uint64_t saved_version = 0;
  std::uint64_t highest_version = 0;
  Arc<DirGraph> snapshot;  // empty when none
  bool keep_snapshot = false;
  bool hold_lease = false;

  // Puts a freshly taken lease into the record (releasing one it held before).
  void install_lease(std::unique_ptr<WriterLease> new_lease, const Arc<DirGraph>& graph,
                     bool hold);
  // Before a change: takes the lease when not held and checks that the path still holds what
  // was loaded. A changed path gives ServedStale and keeps no lease.
  ServedWriteResult begin_write(const Arc<DirGraph>& graph);
  // Gives the lease back and puts the graph as it was when the lease was taken back into
  // `slot`, with a version above every version seen. True when a snapshot was restored.
  bool abort_write(Arc<DirGraph>& slot);
  // Saves the graph to the served path under the lease, unless the path changed meanwhile.
  ServedWriteResult save(Arc<DirGraph>& slot);
  // Serves another path from now on (after a save under a new name).
  void rebind(std::string path, GraphFingerprint new_fingerprint);

 private:
  void drop_lease();
};

}  // namespace tovlex
