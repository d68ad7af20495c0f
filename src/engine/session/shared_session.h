// Shared access to one graph from many threads, and optimistic transactions over a snapshot.
//
// SharedSession keeps the current graph behind a graph lock that is held to clone the
// reference (a read), to install the graph a write produced, or for a write to a graph that no
// snapshot shares. Readers therefore work on snapshots without any lock: while snapshots are
// out, a write runs on a copy of its own and swaps it in when it is done, so a snapshot never
// changes and readers never queue behind a statement; only a write that needs no copy (no
// snapshot held anywhere) runs in place and makes newly arriving readers wait for it. Writes of one session run one
// at a time behind its writer lock; the lock order is always writer lock, then graph lock, then
// the log lock of a session that owns a write-ahead log (commit_durable.h), and
// no critical section of the graph lock ever waits for anything else (in particular not for the
// Python interpreter lock), so a snapshot may be taken from any thread in any state.
//
// GraphTransaction is the state of one transaction: a snapshot taken at begin with its version,
// and a private working copy made at the first write. Publishing the copy is the caller's
// business (it knows where the graph lives); the version compare it must do is here.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/graph/dir_graph/state_history.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/session/execute_options.h"
#include "engine/util/arc.h"
#include "engine/util/fork_safety.h"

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

// How many writes that left their replaced graph to snapshots are let pile up before a write
// that finds no snapshot of its graph hands freed memory back to the system.
inline constexpr std::uint32_t kGraphCopiesBeforeTrim = 16;

class WalAppender;
struct PendingCommit;
struct CommitOutcome;

class SharedSession {
 public:
  // Shares `graph` with whoever else holds it; nothing is copied until someone writes.
  explicit SharedSession(Arc<DirGraph> graph);
  ~SharedSession();
  SharedSession(const SharedSession&) = delete;
  SharedSession& operator=(const SharedSession&) = delete;

  // The current graph, taken under the graph lock and released at once.
  Arc<DirGraph> snapshot() const;

  // A write statement under the writer lock. When a snapshot shares the current graph, the
  // statement runs on a private copy outside the graph lock, which is taken only to install the
  // result (readers meanwhile see the last committed graph, and a failing statement installs
  // nothing). When none does, it runs in place under the graph lock, copying nothing (a failing
  // statement is rolled back by the engine). A committed write moves the version by one; a
  // failed one leaves it alone.
  SessionWrite write_direct(std::string_view query, const ExecuteOptions& options);

  // A write statement run on a private copy, with the graph lock free so readers (the
  // statement's own callbacks included) see the last committed graph. A copy the statement
  // changed is published through commit_durable with the version check on (logged when the
  // session owns a log): a moved version is TransactionConflict, any other refusal a FileIo
  // error with its text. A failing statement publishes nothing.
  SessionWrite write_isolated(std::string_view query, const ExecuteOptions& options);

  // Makes this session the owner of a write-ahead log: commit_durable appends one frame per
  // commit, numbered from `next_lsn`. From then on the direct write entry points, whose changes
  // no frame describes, mark the session so that its later commits are refused.
  void attach_log(std::unique_ptr<WalAppender> appender, std::uint64_t next_lsn);
  // The sequence number the next frame takes; none without a log.
  std::optional<std::uint64_t> next_lsn() const;

  // Once the graph's own handle has given up its write-ahead log, the session goes on with an
  // independent copy of a current graph that still records for that log (a plain copy, which
  // records for nothing); otherwise nothing changes. Takes the writer lock, then the graph lock.
  void detach_from_log();

 private:
  friend CommitOutcome commit_durable(SharedSession& session, PendingCommit write,
                                      bool check_version);
  // Marks the session as written outside the log when it has one (log lock only).
  void note_unlogged_write();

  // Swaps `graph` in under the graph lock, first checking the current version when asked.
  // Answers whether a snapshot still holds the graph it replaced.
  bool install(Arc<DirGraph> graph, std::optional<std::uint64_t> expected_version = {});

  // Memory given back after snapshots. A write that replaces a graph a snapshot still holds
  // leaves that graph's pages to be freed when the last snapshot goes, and the allocators keep
  // what is freed. A write that later finds no snapshot of what it replaces hands that memory
  // back, once enough such writes have piled up that the trim's cost and the page faults after
  // it are small beside the copying.
  void note_graph_copy() noexcept;
  // Called with no lock of the session held: trims when enough copies were made since the last
  // trim, and starts counting again.
  void trim_after_copies() noexcept;
  // After a write under `writer` replaced the current graph: counts it when a snapshot still
  // holds the replaced graph, else releases the writer lock and trims as above.
  void after_replacing(bool replaced_shared, std::unique_lock<ChildRenewedMutex>& writer) noexcept;

  // A fork waits for the graph lock and the log lock (their sections wait for nothing but the
  // log's own writes) so the child finds the current graph and the log's state whole and both
  // locks free. The writer lock may be held for a whole statement that calls back into Python,
  // so a fork does not wait for it: the child gets it free, and the write it guarded never
  // happened there (it either ran in place, which the graph lock waited for, or on a copy that
  // was not installed).
  mutable ForkSafeMutex<fork_safety::Rank::Session> graph_mu_;
  ChildRenewedMutex writer_mu_;
  Arc<DirGraph> current_;
  // The log's state, behind the log lock, which is only ever taken after the graph lock or with
  // no other lock of the session held.
  mutable ForkSafeMutex<fork_safety::Rank::SessionLog> log_mu_;
  std::unique_ptr<WalAppender> appender_;
  std::uint64_t next_lsn_ = 0;
  bool unlogged_write_ = false;
  // Copies made by writes since memory was last handed back (see note_graph_copy).
  std::atomic<std::uint32_t> copies_since_trim_{0};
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

// ---- logged writes ---------------------------------------------------------------------------
//
// A handle that owns a write-ahead log turns the changes of every logged call into one frame:
// the mutations the recording wrapper captured since the last frame. A handle derived from a
// durable graph, or sharing a change-data capture stream, shares the data but not the log, so
// its writes are refused rather than silently left out of the log.

// The refusal of a write through a handle that shares its source's change stream
// (InvalidArgument text).
inline constexpr std::string_view kSharedCaptureStreamWriteText =
    "A derived graph cannot publish writes while sharing the source graph's change-data capture "
    "stream. Write through the source graph, or use copy() for independent data and an "
    "independent change stream.";
// The refusal of a Session write on a graph with change capture on (InvalidArgument text).
inline constexpr std::string_view kSessionCaptureWriteText =
    "A Session cannot execute write queries while change-data capture (CDC) is enabled: its "
    "independent data shares the source graph's change stream. Run the mutation on the graph "
    "itself or in its transaction. Sessions remain available for reads.";
// The refusal of a Session write on a graph whose handle still owns its write-ahead log
// (InvalidArgument text).
inline constexpr std::string_view kSessionDurableWriteText =
    "A Session cannot execute write queries against a graph opened with durable=True: session "
    "writes are not recorded in the write-ahead log, so they would be lost on a crash. Run the "
    "mutation on the graph itself (g.cypher(...)) or in a transaction (with g.begin() as tx: "
    "...), both of which are logged. Sessions remain available for reads.";
// Whether the graph's writes are captured for a write-ahead log (its backend is the recording
// wrapper with the durable mark).
bool is_durable_recording(const DirGraph& graph);
// The refusal of a write through a handle derived from a durable graph (a plain value error).
inline constexpr std::string_view kDurableDerivedWriteText =
    "this handle was derived from a durable graph (a fluent method such as select() / where() / "
    "traverse(), a set operation, or another call that returns a new graph), so it shares the "
    "data but not the write-ahead log — the log belongs to the handle tovlex.open() returned. "
    "A write taken here reaches no log and, because the two handles fork on the first write, "
    "does not reach the original graph either, so it is refused rather than lost at the next "
    "crash. On a durable graph, write through the handle tovlex.open() gave you: g.cypher(...) "
    "expresses everything the mutating fluent methods do (SET / CREATE / MERGE / DELETE) and "
    "every statement it runs is logged. If you meant to build a separate graph instead, detach "
    "the view first with copy() or to_subgraph() — those are independent graphs, not views, "
    "and write freely.";
// What a handle whose log refused an append answers every later logged write, save and sync.
inline constexpr std::string_view kWalPoisonedText =
    "this graph's write-ahead log refused an append (e.g. the disk filled), so the log no longer "
    "describes the graph: the statement that failed is still applied in memory but was never "
    "logged, and every write after it would sit on top of an unlogged one. This handle "
    "therefore refuses further logged writes, save() and sync(), so the unlogged state cannot "
    "reach disk. Drop it and reopen the path (tovlex.open(path, durable='full'/'normal')) to get "
    "a graph built from the checkpoint plus the frames that did reach the log — the failed "
    "statement, and anything written after it, will not be there.";
// The failure an append reports while failures are being injected.
inline constexpr std::string_view kInjectedAppendFailureText =
    "injected write-ahead log append failure (tovlex._fail_wal_append)";

// The two marks a derived handle carries.
struct DerivedHandleFlags {
  bool derived_from_durable = false;
  bool shares_capture_stream = false;
};

// A write through a handle derived from a durable graph. Front ends report it as their plain
// value error with kDurableDerivedWriteText.
class DurableDerivedWriteRefused : public std::runtime_error {
 public:
  DurableDerivedWriteRefused();
};

// Refuses a write through a derived handle: the shared stream first (EngineError, invalid
// argument), then the durable derivation (DurableDerivedWriteRefused). Nothing changes.
void check_write_allowed(const DerivedHandleFlags& flags);

// Where the frames of one handle's log go. An implementation appends one frame holding the
// records under the sequence number, made durable as its durability level asks, or throws an
// EngineError describing the I/O failure (nothing appended then).
class WalAppender {
 public:
  virtual ~WalAppender() = default;
  virtual void append_frame(std::uint64_t lsn, const std::vector<WalRecord>& records) = 0;
  // Brings every appended frame to stable storage (a barrier). I/O failures are thrown as
  // EngineError.
  virtual void sync() = 0;
  // Empties the log to its header, durably (the checkpoint after a successful save); the header
  // names `base`, the checkpoint the log extends from now on (none when it has no identity).
  virtual void reset_file(const std::optional<StateId>& base) = 0;
  // The log file's path.
  virtual const std::string& path() const noexcept = 0;
};

// A handle's log: the appender, the sequence number of the next frame, and the two switches.
struct HandleWal {
  std::unique_ptr<WalAppender> appender;
  std::uint64_t next_lsn = 0;
  // Set by the first refused append and never cleared on this handle.
  bool poisoned = false;
  // Makes every append fail with kInjectedAppendFailureText (a test hook).
  bool fail_appends = false;
  // 1 'normal' (sync() takes the barrier), 2 'full' (every append already took it).
  std::uint8_t level = 2;
};

// Logs what the caller's change captured, after the change was made on `graph` (the handle's
// graph slot, already writable). Refuses like check_write_allowed; without a log it does nothing.
// A poisoned log refuses with a FileIo error carrying kWalPoisonedText; a refused append poisons
// the log and throws "write-ahead log append failed: {}. {}" with the append's text and
// kWalPoisonedText. The change stays applied in memory in every case; next_lsn moves only when
// a frame was appended, and no frame is appended for a call that captured nothing.
void run_logged_write(Arc<DirGraph>& graph, HandleWal* wal, const DerivedHandleFlags& flags);

}  // namespace tovlex::session
