// Exclusive access to shared graphs for sessions and transactions.
//
// A graph object is shared by reference count between handles, snapshots, sessions and
// transactions. Whoever writes first obtains a graph it holds alone:
// - the shared-session write path takes the core lock (`session::lock_core`) and calls
//   `transaction::write_guard` on the session's current-graph slot, which copies the graph when
//   anyone else still holds it (a snapshot, a transaction's base);
// - a `Transaction` materialises a working copy on its first mutation
//   (`transaction::materialize`), moving the base graph in when nobody else holds it.
// A copy made for either gets a fresh graph identity, so plans cached against the source are not
// taken for the copy's. Readers take snapshots with `session::snapshot_current`; they wait at most
// for a pointer clone or for a write that owns the graph alone.
//
// Lock order: the writer-state mutex is always released before the core mutex is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/util/arc.h"
#include "engine/util/fork_safety.h"

namespace tovlex::session {

// Refusals of `transaction::materialize` (InvalidArgument messages).
inline constexpr std::string_view kReadOnlyTransactionText =
    "read-only transaction does not support mutations (CREATE/SET/DELETE/REMOVE/MERGE) — open a "
    "read-write tx via Session::begin";
inline constexpr std::string_view kClosedTransactionText =
    "transaction already committed or rolled back";

struct Session {
  explicit Session(Arc<DirGraph> graph) : current(std::move(graph)) {}

  // Guards `current`: held only for pointer clones and while a write owns the graph alone.
  ForkSafeMutex<fork_safety::Rank::Session> core_mu;
  Arc<DirGraph> current;
  // Guards `writer_owner`.
  ForkSafeMutex<fork_safety::Rank::SessionLog> writer_mu;
  std::optional<std::uint64_t> writer_owner;
  // Set when a core lock was taken while a writer owner was registered.
  std::atomic<bool> owner_present{false};
};

struct Transaction {
  // Absent until the first mutation.
  std::optional<DirGraph> working;
  // Absent after commit or rollback.
  std::optional<Arc<DirGraph>> base;
  // The base graph's change counter when the transaction began.
  std::uint64_t base_version = 0;
  bool read_only = false;
};

// A new reference to the session's current graph.
Arc<DirGraph> snapshot_current(Session& session);

// A read-write transaction on the session's current graph.
Transaction begin_transaction(Session& session);

// The core mutex held for a write. `was_unwinding` tells whether the thread was already unwinding
// an exception when it took the lock.
struct CoreLock {
  std::unique_lock<std::mutex> lock;
  bool was_unwinding = false;
};
CoreLock lock_core(Session& session);

}  // namespace tovlex::session

namespace tovlex::transaction {

// The exclusively owned graph in the session's slot (the caller holds the core lock). A shared
// graph is first copied into a new pointer with a fresh identity, which replaces the slot's.
DirGraph& write_guard(Arc<DirGraph>& slot);

// The transaction's working copy, made on first use. Fails with InvalidArgument for a read-only
// or a closed transaction.
DirGraph& materialize(session::Transaction& tx);

}  // namespace tovlex::transaction
