// Shared access to one graph from many threads, and optimistic transactions over a snapshot.
//
// SharedSession keeps the current graph behind a graph lock that is held only to clone the
// reference (a read) or for the whole of a direct write. Readers therefore work on snapshots
// without any lock; a snapshot never changes, because a write either mutates a graph nobody
// else holds or copies it first. Writes of one session run one at a time behind its writer
// lock; the lock order is always writer lock, then graph lock.
//
// GraphTransaction is the state of one transaction: a snapshot taken at begin with its version,
// and a private working copy made at the first write. Publishing the copy is the caller's
// business (it knows where the graph lives); the version compare it must do is here.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "engine/session/execute_options.h"
#include "engine/util/arc.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::session {

// The refusals of a transaction that cannot take a write (InvalidArgument texts).
inline constexpr std::string_view kTransactionReadOnlyText =
    "read-only transaction does not support mutations (CREATE, SET, DELETE, REMOVE, MERGE)";
inline constexpr std::string_view kTransactionFinishedText =
    "transaction already committed or rolled back";

// A graph's version counter: moved by every committed write.
std::uint64_t graph_version(const DirGraph& graph) noexcept;

// A write's result with the graph it was made on (what deferred result rows are read against).
struct SessionWrite {
  ExecuteOutcome outcome;
  Arc<DirGraph> graph;
};

class SharedSession {
 public:
  // Shares `graph` with whoever else holds it; nothing is copied until someone writes.
  explicit SharedSession(Arc<DirGraph> graph);
  SharedSession(const SharedSession&) = delete;
  SharedSession& operator=(const SharedSession&) = delete;

  // The current graph, taken under the graph lock and released at once.
  Arc<DirGraph> snapshot() const;

  // A write statement run in place: writer lock, then graph lock for the whole statement, so a
  // reader arriving meanwhile waits and then sees the write. The graph is copied first when a
  // snapshot still shares it. A failing statement leaves the graph as the engine left it.
  SessionWrite write_direct(std::string_view query, const ExecuteOptions& options);

  // A write statement run on a private copy, with the graph lock free so readers (the
  // statement's own callbacks included) see the last committed graph. The copy is installed
  // only when the statement changed it and the current graph is still the one it was copied
  // from; otherwise TransactionConflict. A failing statement publishes nothing.
  SessionWrite write_isolated(std::string_view query, const ExecuteOptions& options);

 private:
  mutable std::mutex graph_mu_;
  std::mutex writer_mu_;
  Arc<DirGraph> current_;
};

class GraphTransaction {
 public:
  enum class State : std::uint8_t { Deferred, Materialized, Finished };

  // A transaction over `snapshot` with the snapshot's version as base version.
  GraphTransaction(Arc<DirGraph> snapshot, bool read_only);

  State state() const noexcept { return state_; }
  bool read_only() const noexcept { return read_only_; }
  std::uint64_t base_version() const noexcept { return base_version_; }

  // What reads see: the working copy once made, else the snapshot. Refused when finished.
  const DirGraph& read_graph() const;
  // The working copy, made on first use: the snapshot itself when nobody else holds it, else a
  // copy. Refused in a read-only or finished transaction; nothing changes then.
  DirGraph& materialize();

  // Ends the transaction and hands out the working copy, or null when no write ever ran (the
  // commit is then a no-op). Refused when already finished.
  Arc<DirGraph> finish();
  // Ends the transaction, dropping everything. Refused when already finished.
  void discard();

  // Prepares a working copy for installation over a graph at the base version: it gets the
  // version base + 1, and a fresh identity when its own counter has to go back to reach that,
  // so nothing cached against its earlier states can be taken for current.
  static Arc<DirGraph> prepare_for_install(Arc<DirGraph> working, std::uint64_t base_version);

 private:
  void check_open() const;

  State state_ = State::Deferred;
  bool read_only_ = false;
  std::uint64_t base_version_ = 0;
  Arc<DirGraph> snapshot_;
  Arc<DirGraph> working_;
};

}  // namespace tovlex::session
