/*
 * Runs queries against small graphs to check how a session hands out snapshots and replaces the
 * graph behind them. The first tests compare direct writes, isolated writes and a GraphTransaction
 * committed through commit_durable, judging them by version steps, object identity and node
 * counts. The next group drives run_logged_write on a bare graph handle, and the last drives
 * commit_durable on a session that may own a log. In both, a write is first captured in the
 * graph's storage and then reaches a recording appender as one frame. Handles are reference
 * counted, so which ones a test still holds decides between writing in place and copying.
 */
#include "engine/session/shared_session.h"

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/graph/dir_graph/cdc_capture.h"
#include "engine/mutation/wal_replay/durable_open.h"
#include "engine/session/commit_durable.h"
#include "engine/session/execute.h"
#include "engine/util/alloc.h"

namespace tovlex::session {
namespace {

// The label is pasted into the query text unescaped, so it has to be a plain identifier. A result
// without a row makes rows.at(0) throw instead of passing as a count of zero.
std::int64_t count_of(const DirGraph& graph, const std::string& label) {
  ExecuteOutcome out =
      execute_read(graph, "MATCH (n:" + label + ") RETURN count(n) AS c", ExecuteOptions{});
  return out.result.rows.at(0).at(0).as_int64();
}

// The new graph has a single holder when the query runs. Callers that keep the returned handle and
// also give it to a session create a second holder, which is what forces a later direct write to
// copy.
Arc<DirGraph> graph_with(const std::string& create) {
  Arc<DirGraph> g = make_arc<DirGraph>();
  execute_mut(DirGraph::make_writable(g), create, ExecuteOptions{});
  return g;
}

// Here `source`, the session and `before` all hold the same graph, so the direct write must not
// touch it in place. Both old handles keep counting one node while the session moves on to a graph
// with two.
TEST(SharedSessionTest, DirectWriteCopiesASharedGraphAndLeavesSnapshotsAlone) {
  Arc<DirGraph> source = graph_with("CREATE (:P {v: 1})");
  SharedSession s(source);
  Arc<DirGraph> before = s.snapshot();
  EXPECT_TRUE(Arc<DirGraph>::ptr_eq(before, source));
  SessionWrite w = s.write_direct("CREATE (:P {v: 2})", ExecuteOptions{});
  EXPECT_TRUE(Arc<DirGraph>::ptr_eq(w.graph, s.snapshot()));
  EXPECT_EQ(count_of(*before, "P"), 1);
  EXPECT_EQ(count_of(*source, "P"), 1);
  EXPECT_EQ(count_of(*s.snapshot(), "P"), 2);
  EXPECT_EQ(graph_version(*s.snapshot()), graph_version(*before) + 1);  // a copy: one step
}

// `before` is held across the write so that the old contents can still be counted: it stays at one
// node while the published graph has two.
TEST(SharedSessionTest, IsolatedWritePublishesOneVersionStep) {
  SharedSession s(graph_with("CREATE (:P {v: 1})"));
  Arc<DirGraph> before = s.snapshot();
  const std::uint64_t v = graph_version(*before);
  s.write_isolated("CREATE (:P {v: 2})", ExecuteOptions{});
  EXPECT_EQ(graph_version(*s.snapshot()), v + 1);
  EXPECT_EQ(count_of(*s.snapshot(), "P"), 2);
  EXPECT_EQ(count_of(*before, "P"), 1);
}

// The failure comes from the last clause: x is 1, so x / (x - 1) divides by zero after a CREATE in
// the same statement. Pointer equality is stricter than a count, since it also rules out
// publishing an unchanged copy.
TEST(SharedSessionTest, FailedIsolatedWritePublishesNothing) {
  SharedSession s(graph_with("CREATE (:P {v: 1})"));
  Arc<DirGraph> before = s.snapshot();
  EXPECT_THROW(s.write_isolated("CREATE (:P {v: 2}) WITH 1 AS x RETURN x / (x - 1)",
                                ExecuteOptions{}),
               EngineError);
  EXPECT_TRUE(Arc<DirGraph>::ptr_eq(before, s.snapshot()));
}

// Four threads add 1 twenty times each, so the sum has to be 4 * 20 = 80. If two writes started
// from the same value, one increment would be lost and the sum would be lower. The joins must come
// before the read, or it could see a partial total.
TEST(SharedSessionTest, ConcurrentDirectWritesAreSerialised) {
  SharedSession s(graph_with("CREATE (:C {n: 0})"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s] {
      for (int i = 0; i < 20; ++i) s.write_direct("MATCH (c:C) SET c.n = c.n + 1", {});
    });
  }
  for (std::thread& t : threads) t.join();
  ExecuteOutcome out =
      execute_read(*s.snapshot(), "MATCH (c:C) RETURN sum(c.n) AS n", ExecuteOptions{});
  EXPECT_EQ(out.result.rows.at(0).at(0).as_int64(), 80);
}

// Writes that leave the graph they replace to snapshots leave memory behind once the snapshots
// go; the first write that replaces a graph no snapshot holds gives it back, once enough such
// writes piled up, and only once. Every write road counts and trims alike.
enum class TrimRoad { Direct, Isolated, Commit };

// Adds exactly 1 to the counter on whichever road is asked for, so callers can predict the final
// sum from the number of calls. An ASSERT that fails in here returns from this helper only; the
// calling test carries on with the failure recorded.
void write_by(SharedSession& s, TrimRoad road) {
  const char* query = "MATCH (c:C) SET c.n = c.n + 1";
  switch (road) {
    case TrimRoad::Direct:
      s.write_direct(query, {});
      return;
    case TrimRoad::Isolated:
      s.write_isolated(query, {});
      return;
    case TrimRoad::Commit: {
      // The session holds the graph as well, so materialize() makes a copy for the transaction to
      // write to. The base version is read before that and handed to the commit, which compares it
      // with the session's version to detect a conflict.
      GraphTransaction txn(s.snapshot(), false);
      const std::uint64_t base = txn.base_version();
      execute_mut(txn.materialize(), query, {});
      ASSERT_EQ(commit_durable(s, {txn.finish(), s.snapshot(), base}, true).kind,
                CommitOutcome::Kind::Committed);
      return;
    }
  }
}

// Each case starts from a fresh session, first writes with nothing held, then piles up writes over
// snapshots, drops the snapshots and writes twice more. The trim is expected on the first of those
// two closing writes or not at all.
TEST(SharedSessionTest, MemoryGoesBackOnceAfterEnoughWritesOverSnapshots) {
  struct Case {
    TrimRoad road;
    std::uint32_t writes_over_snapshots;
    std::uint64_t trims;
  };
  // The cases sit on both sides of the threshold: one write short gives no trim, exactly the
  // threshold gives one. Three times the threshold still gives one, so a trim settles the whole
  // pile and not one threshold's worth.
  for (const Case c : {Case{TrimRoad::Direct, kGraphCopiesBeforeTrim - 1, 0},
                       Case{TrimRoad::Direct, kGraphCopiesBeforeTrim, 1},
                       Case{TrimRoad::Direct, kGraphCopiesBeforeTrim * 3, 1},
                       Case{TrimRoad::Isolated, kGraphCopiesBeforeTrim - 1, 0},
                       Case{TrimRoad::Isolated, kGraphCopiesBeforeTrim, 1},
                       Case{TrimRoad::Commit, kGraphCopiesBeforeTrim - 1, 0},
                       Case{TrimRoad::Commit, kGraphCopiesBeforeTrim, 1}}) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.road) << " " << c.writes_over_snapshots);
    SharedSession s(graph_with("CREATE (:C {n: 0})"));
    // Writes with nothing held elsewhere never trim: no snapshot freed anything.
    const std::uint64_t before = memory_trims_run();
    const std::size_t retired_before = retired_objects_alive();
    // Twice the threshold is enough to set off a trim if writes without a snapshot were counted by
    // mistake.
    for (std::uint32_t i = 0; i < kGraphCopiesBeforeTrim * 2; ++i) write_by(s, c.road);
    EXPECT_EQ(memory_trims_run(), before);
    EXPECT_EQ(retired_objects_alive(), retired_before);
    {
      std::vector<Arc<DirGraph>> snapshots;
      for (std::uint32_t i = 0; i < c.writes_over_snapshots; ++i) {
        // The snapshot is taken before the write, so each write replaces a graph that a reader
        // holds. Taken afterwards, it would hold the new graph and the first write would leave
        // nothing behind.
        snapshots.push_back(s.snapshot());
        write_by(s, c.road);
      }
      EXPECT_EQ(memory_trims_run(), before);  // never while snapshots hold the graphs
      // Each graph a write replaced is left to its snapshot, marked so: a large pile of them
      // hands its memory back as it goes. The current graph is not one of them.
      EXPECT_EQ(retired_objects_alive(), retired_before + c.writes_over_snapshots);
      EXPECT_FALSE(s.snapshot()->retired.marked());
      for (const Arc<DirGraph>& snap : snapshots) EXPECT_TRUE(snap->retired.marked());
    }
    // Leaving the block released the snapshots, and with them the retired graphs. The count is
    // back at its start before any further write, so freeing the objects does not wait for the
    // trim.
    EXPECT_EQ(retired_objects_alive(), retired_before);
    // This is the first write whose replaced graph no snapshot holds. It makes the pending trim
    // when the pile reached the threshold; the write after it must not make another.
    write_by(s, c.road);
    EXPECT_EQ(memory_trims_run(), before + c.trims);
    write_by(s, c.road);
    EXPECT_EQ(memory_trims_run(), before + c.trims);
    ExecuteOutcome out = execute_read(*s.snapshot(), "MATCH (c:C) RETURN sum(c.n) AS n", {});
    // Every call of write_by must show up in the sum. With a threshold of T and T - 1 writes over
    // snapshots, that is 2T + (T - 1) + 2, the last 2 being the closing writes.
    EXPECT_EQ(out.result.rows.at(0).at(0).as_int64(),
              static_cast<std::int64_t>(kGraphCopiesBeforeTrim * 2 + c.writes_over_snapshots + 2));
  }
}

TEST(GraphTransactionTest, MaterializeCopiesOnlyWhenShared) {
  Arc<DirGraph> source = graph_with("CREATE (:P {v: 1})");
  // A raw pointer keeps the address for comparison without adding a reference, which would change
  // the very sharing being tested.
  const DirGraph* original = source.get();
  GraphTransaction shared(source, false);
  EXPECT_NE(&shared.materialize(), original);  // `source` still holds the graph

  // Moving `source` makes this the last reference only because `shared` let go of the original
  // when it took its own copy. If a materialized transaction kept its base alive, this one would
  // have to copy too.
  GraphTransaction alone(std::move(source), false);
  EXPECT_EQ(&alone.materialize(), original);  // the last reference: no copy
  EXPECT_EQ(alone.state(), GraphTransaction::State::Materialized);
}

// A refused materialize() leaves the transaction deferred and still open, so finish() works once
// and returns an empty handle. That call closes it: a second finish, a read and a discard all
// throw.
TEST(GraphTransactionTest, RefusalsAndFinish) {
  Arc<DirGraph> source = graph_with("CREATE (:P {v: 1})");
  GraphTransaction ro(source, true);
  try {
    ro.materialize();
    // FAIL() returns from the test, so the checks on the state below run only when the refusal
    // really was thrown.
    FAIL() << "a read-only transaction took a write";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidArgumentMessage);
    EXPECT_NE(e.message().find(std::string(kTransactionReadOnlyText)), std::string::npos);
  }
  EXPECT_EQ(ro.state(), GraphTransaction::State::Deferred);
  EXPECT_FALSE(static_cast<bool>(ro.finish()));  // nothing written: nothing to publish
  EXPECT_THROW(ro.finish(), EngineError);
  EXPECT_THROW(ro.read_graph(), EngineError);
  EXPECT_THROW(ro.discard(), EngineError);
}

// Two statements run in the transaction, yet the result is installed as one step, base + 1. The
// state after the first statement was a different graph with two nodes, so with an unchanged
// lineage the installed graph of three nodes could be mistaken for it.
TEST(GraphTransactionTest, InstallSetsBasePlusOneWithAFreshLineageWhenGoingBack) {
  Arc<DirGraph> source = graph_with("CREATE (:P {v: 1})");
  GraphTransaction txn(source, false);
  const std::uint64_t base = txn.base_version();
  execute_mut(txn.materialize(), "CREATE (:P {v: 2})", {});
  // Read between the two writes on purpose: this is the lineage of the intermediate state that the
  // installed graph must not share.
  const std::uint64_t lineage_after_one = txn.read_graph().lineage_id;
  execute_mut(txn.materialize(), "CREATE (:P {v: 3})", {});
  Arc<DirGraph> installed = GraphTransaction::prepare_for_install(txn.finish(), base);
  EXPECT_EQ(graph_version(*installed), base + 1);
  EXPECT_NE(installed->lineage_id, lineage_after_one);
  EXPECT_EQ(count_of(*installed, "P"), 3);
  EXPECT_EQ(count_of(*source, "P"), 1);
}

// Every write road: a committed write is one version step and visible to later snapshots, a
// held snapshot keeps its graph, and a failing write changes neither contents nor version.
struct WriteRoad {
  const char* name;
  // A member pointer lets one test body run both session methods, which therefore have to keep the
  // same signature.
  SessionWrite (SharedSession::*write)(std::string_view, const ExecuteOptions&);
  bool hold_snapshot;  // a snapshot held during the writes forces the copying road
};
const WriteRoad kWriteRoads[] = {
    {"direct, in place", &SharedSession::write_direct, false},
    {"direct, on a copy", &SharedSession::write_direct, true},
    {"isolated", &SharedSession::write_isolated, true},
    {"isolated, nothing held", &SharedSession::write_isolated, false},
};

// The same steps run on each road: a failing write, a creating write, a read, an EXPLAIN and an
// update. Only the creating write and the update may move the version, which ends at v + 2.
TEST(SharedSessionTest, EachWriteRoadCommitsOneStepOrNothing) {
  for (const WriteRoad& road : kWriteRoads) {
    SCOPED_TRACE(road.name);
    Arc<DirGraph> source = graph_with("CREATE (:P {v: 1})");
    SharedSession s(source);
    source.reset();  // the session is the graph's only holder
    Arc<DirGraph> held;
    if (road.hold_snapshot) held = s.snapshot();
    const std::uint64_t v = graph_version(*s.snapshot());
    // Kept as a raw pointer because a handle would count as a holder and push the direct road off
    // its in-place path. The temporary snapshots in these lines are gone at the end of their
    // statements.
    const DirGraph* current = s.snapshot().get();

    // Only a direct write that nothing shares runs in place; every other road installs a copy.
    const bool in_place = road.write == &SharedSession::write_direct && !road.hold_snapshot;
    // The one node has v = 1, so 1 / (p.v - 1) divides by zero. On the in-place road there is no
    // copy to throw away, so the live graph itself has to come out with the same version and
    // contents.
    EXPECT_THROW((s.*road.write)("MATCH (p:P) SET p.v = 1 / (p.v - 1)", ExecuteOptions{}),
                 EngineError);
    EXPECT_EQ(s.snapshot().get(), current);
    EXPECT_EQ(graph_version(*s.snapshot()), v);
    EXPECT_EQ(count_of(*s.snapshot(), "P"), 1);

    // `w` holds the published graph until the end of the loop body. From here on even the in-place
    // road has a second holder, so the address is compared right after this write and not after
    // the later update.
    SessionWrite w = (s.*road.write)("CREATE (:P {v: 2})", ExecuteOptions{});
    EXPECT_TRUE(Arc<DirGraph>::ptr_eq(w.graph, s.snapshot()));
    EXPECT_EQ(s.snapshot().get() == current, in_place);
    EXPECT_EQ(graph_version(*s.snapshot()), v + 1);
    EXPECT_EQ(count_of(*s.snapshot(), "P"), 2);
    // A read, and an EXPLAIN of a write, leave it.
    (s.*road.write)("MATCH (p:P) RETURN count(p) AS c", ExecuteOptions{});
    (s.*road.write)("EXPLAIN CREATE (:P {v: 3})", ExecuteOptions{});
    EXPECT_EQ(graph_version(*s.snapshot()), v + 1);
    (s.*road.write)("MATCH (p:P) SET p.w = p.v", ExecuteOptions{});
    // The update touches two nodes and still counts as one step, because the version moves per
    // committed statement and not per changed node.
    EXPECT_EQ(graph_version(*s.snapshot()), v + 2);
    if (held) {
      EXPECT_EQ(count_of(*held, "P"), 1);
      EXPECT_EQ(graph_version(*held), v);
    }
  }
}

// ---- logged writes ---------------------------------------------------------------------------

struct Frame {
  std::uint64_t lsn;
  std::size_t records;
};

// Keeps what reached it; fails every append with `failure` when one is set.
class RecordingAppender : public WalAppender {
 public:
  // The frame list belongs to the caller and is kept by reference, so it has to outlive the
  // appender.
  explicit RecordingAppender(std::vector<Frame>& frames) : frames_(frames) {}
  void append_frame(std::uint64_t lsn, const std::vector<WalRecord>& records) override {
    // Throws before the push, so a failed append leaves no frame in the list. What is thrown is a
    // copy, so the failure stays armed for later appends until the test resets it.
    if (failure) throw *failure;
    frames_.push_back({lsn, records.size()});
  }
  // Syncing and resetting do nothing here, so the list changes through appends alone, and a
  // checkpoint does not clear frames recorded earlier.
  void sync() override {}
  void reset_file(const std::optional<StateId>&) override {}
  const std::string& path() const noexcept override { return path_; }
  std::optional<EngineError> failure;

 private:
  std::string path_ = "g.tvx-wal";
  std::vector<Frame>& frames_;
};

// A graph whose storage captures for a log, the way a durable graph's does.
Arc<DirGraph> durable_graph() {
  Arc<DirGraph> g = make_arc<DirGraph>();
  // The graph's existing storage is moved into the recording wrapper and the wrapper put in its
  // place. The durable flag is set on the wrapper, so it can only follow that step.
  DirGraph& w = DirGraph::make_writable(g);
  w.backend = GraphBackend::recording(std::move(w.backend));
  w.backend.recording_mut()->durable = true;
  return g;
}

// Changes the graph and leaves the captured records waiting in its storage. They reach a log only
// when a test then calls run_logged_write, which lets the tests look at the moment between the
// two.
void write_to(Arc<DirGraph>& g, const std::string& query) {
  execute_mut(DirGraph::prepare_graph_for_write(g), query, ExecuteOptions{});
}

// `frames` is declared before `wal`, so it is destroyed after the appender that refers to it.
// `appender` is a plain view of the object `wal` owns, kept so that a test can arm a failure after
// ownership has moved.
struct Logged {
  std::vector<Frame> frames;
  HandleWal wal;
  RecordingAppender* appender = nullptr;
  Logged() {
    auto a = std::make_unique<RecordingAppender>(frames);
    appender = a.get();
    wal.appender = std::move(a);
  }
};

// With both flags set the shared-stream refusal wins. The two refusals are told apart by exception
// type, and the more specific handler stands first so that it is chosen even if its type derives
// from EngineError.
TEST(LoggedWriteTest, DerivedHandlesAreRefusedStreamFirst) {
  struct Case {
    DerivedHandleFlags flags;
    const char* refusal;  // null: allowed
  };
  const Case cases[] = {
      {{false, false}, nullptr},
      {{true, false}, "durable"},
      {{false, true}, "stream"},
      {{true, true}, "stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.flags.derived_from_durable << c.flags.shares_capture_stream);
    std::string got = "none";
    try {
      check_write_allowed(c.flags);
    } catch (const DurableDerivedWriteRefused& e) {
      got = "durable";
      EXPECT_EQ(std::string(e.what()), kDurableDerivedWriteText);
    } catch (const EngineError& e) {
      got = "stream";
      EXPECT_EQ(e.kind(), ErrorKind::InvalidArgumentMessage);
      EXPECT_EQ(e.message(), kSharedCaptureStreamWriteText);
    }
    EXPECT_EQ(got, c.refusal ? c.refusal : "none");
  }
}

// The first write makes two nodes and a relationship, yet yields one frame. The sequence number
// goes up by one per frame and not per record: 0 for the first, 1 for the second, with the empty
// call in between using none.
TEST(LoggedWriteTest, OneFramePerCallThatCapturedSomething) {
  Logged log;
  Arc<DirGraph> g = durable_graph();
  write_to(g, "CREATE (:P {id: 1})-[:R]->(:P {id: 2})");
  run_logged_write(g, &log.wal, {});
  ASSERT_EQ(log.frames.size(), 1u);
  EXPECT_EQ(log.frames[0].lsn, 0u);
  EXPECT_GT(log.frames[0].records, 0u);
  EXPECT_EQ(log.wal.next_lsn, 1u);

  // Nothing captured since: no frame, and the sequence number stays.
  run_logged_write(g, &log.wal, {});
  EXPECT_EQ(log.frames.size(), 1u);
  EXPECT_EQ(log.wal.next_lsn, 1u);

  write_to(g, "MATCH (p:P {id: 1}) SET p.x = 5");
  run_logged_write(g, &log.wal, {});
  ASSERT_EQ(log.frames.size(), 2u);
  EXPECT_EQ(log.frames[1].lsn, 1u);
}

// A null log must leave the captured records where they are: the count is the same before and
// after the call.
TEST(LoggedWriteTest, WithoutALogNothingIsTakenFromTheCapture) {
  Arc<DirGraph> g = durable_graph();
  write_to(g, "CREATE (:P {id: 1})");
  const std::size_t captured = g->backend.as_recording()->records.size();
  ASSERT_GT(captured, 0u);
  run_logged_write(g, nullptr, {});
  EXPECT_EQ(g->backend.as_recording()->records.size(), captured);
}

// Each case logs one good frame, arms a failure, and checks that the refused append uses no number
// and marks the log poisoned. The last write then runs with the failure removed and must still be
// refused.
TEST(LoggedWriteTest, ARefusedAppendPoisonsTheLogForGood) {
  const std::string injected = std::string(kInjectedAppendFailureText);
  struct Case {
    const char* name;
    // Takes the failure road of the case: the log's own injection flag, or an error thrown by the
    // appender. Both must end in the same poisoned state.
    std::function<void(Logged&)> arm;
    std::string cause;
    IoKind kind;
  };
  const Case cases[] = {
      {"injected", [](Logged& l) { l.wal.fail_appends = true; }, injected, IoKind::Other},
      {"disk full",
       [](Logged& l) {
         l.appender->failure = EngineError::file_io("No space left on device", IoKind::Other);
       },
       "No space left on device", IoKind::Other},
      {"permission",
       [](Logged& l) {
         l.appender->failure = EngineError::file_io("denied", IoKind::PermissionDenied);
       },
       "denied", IoKind::PermissionDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Logged log;
    Arc<DirGraph> g = durable_graph();
    write_to(g, "CREATE (:P {id: 1})");
    run_logged_write(g, &log.wal, {});
    c.arm(log);
    write_to(g, "CREATE (:P {id: 2})");
    try {
      run_logged_write(g, &log.wal, {});
      FAIL() << "the append was refused";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::FileIo);
      // The first refusal wraps its cause, for example "write-ahead log append failed: denied. "
      // followed by the poisoned text. Later refusals carry the poisoned text alone, since no
      // append was tried and there is no new cause to report.
      EXPECT_EQ(e.message(), "write-ahead log append failed: " + c.cause + ". " +
                                 std::string(kWalPoisonedText));
      EXPECT_EQ(e.io_kind(), c.kind);
    }
    EXPECT_TRUE(log.wal.poisoned);
    // The good frame took number 0 and moved the counter to 1; the refused one must leave it
    // there.
    EXPECT_EQ(log.wal.next_lsn, 1u);
    EXPECT_EQ(count_of(*g, "P"), 2);  // the change stays applied in memory

    // Taking the failure away does not heal the log.
    log.wal.fail_appends = false;
    log.appender->failure.reset();
    write_to(g, "CREATE (:P {id: 3})");
    try {
      run_logged_write(g, &log.wal, {});
      FAIL() << "a poisoned log took a frame";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::FileIo);
      EXPECT_EQ(e.message(), kWalPoisonedText);
    }
    EXPECT_EQ(log.frames.size(), 1u);
  }
}

// An event becomes visible only after its frame was taken. With the append refused the node is in
// the graph but the event counter stays at 0, so consumers do not hear of a change the log lacks.
TEST(LoggedWriteTest, ChangeEventsFollowTheFrame) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "append refused" : "append taken");
    Logged log;
    Arc<DirGraph> g = durable_graph();
    cdc::enable_change_capture(DirGraph::make_writable(g), std::nullopt, cdc::EnrichmentMode::Off);
    if (fails) log.wal.fail_appends = true;
    write_to(g, "CREATE (:P {id: 1})");
    if (fails) {
      EXPECT_THROW(run_logged_write(g, &log.wal, {}), EngineError);
    } else {
      run_logged_write(g, &log.wal, {});
    }
    EXPECT_EQ(cdc::change_capture_status(*g)->current, fails ? 0u : 1u);
  }
}

// The two created nodes were captured but never sent through run_logged_write. The checkpoint
// turns them into two events without appending a frame, and the second checkpoint finds nothing
// left, so the counter stays at 2.
TEST(LoggedWriteTest, ACheckpointPublishesWhatIsStillCaptured) {
  Logged log;
  Arc<DirGraph> g = durable_graph();
  cdc::enable_change_capture(DirGraph::make_writable(g), std::nullopt, cdc::EnrichmentMode::Off);
  write_to(g, "CREATE (:P {id: 1}), (:P {id: 2})");
  durable::checkpoint_reset(*log.appender, DirGraph::make_writable(g), std::nullopt);
  EXPECT_EQ(cdc::change_capture_status(*g)->current, 2u);
  EXPECT_TRUE(log.frames.empty());
  // Nothing is left to publish a second time.
  durable::checkpoint_reset(*log.appender, DirGraph::make_writable(g), std::nullopt);
  EXPECT_EQ(cdc::change_capture_status(*g)->current, 2u);
}

// The refusal has to come before the records are taken and before an append is tried. That is why
// the records are still in the capture, no frame exists and the log is not poisoned.
TEST(LoggedWriteTest, DerivedHandleIsRefusedBeforeTheLogIsTouched) {
  Logged log;
  Arc<DirGraph> g = durable_graph();
  write_to(g, "CREATE (:P {id: 1})");
  EXPECT_THROW(run_logged_write(g, &log.wal, {true, false}), DurableDerivedWriteRefused);
  EXPECT_THROW(run_logged_write(g, &log.wal, {false, true}), EngineError);
  EXPECT_TRUE(log.frames.empty());
  EXPECT_FALSE(log.wal.poisoned);
  EXPECT_GT(g->backend.as_recording()->records.size(), 0u);
}

// ---- durable commits ----------------------------------------------------------------------

// A session over a capturing graph holding one P node, its log attached at sequence number 7.
struct DurableSession {
  // Declared before `session`, so the list outlives the appender that the session owns and that
  // writes to it.
  std::vector<Frame> frames;
  // Stays null when the session is built without a log, so a test may arm a failure only with
  // `with_log` set.
  RecordingAppender* appender = nullptr;
  std::unique_ptr<SharedSession> session;
  explicit DurableSession(bool with_log = true, bool change_capture = false) {
    const std::uint64_t lsn = 7;
    Arc<DirGraph> g = durable_graph();
    write_to(g, "CREATE (:P {id: 0})");
    DirGraph& w = DirGraph::make_writable(g);
    // Drains what creating the first node captured. Otherwise those records would still be waiting
    // and the first commit's frame would hold them too. Change capture is switched on after this,
    // so that node causes no event either.
    take_captured_records(w.backend);
    if (change_capture) cdc::enable_change_capture(w, std::nullopt, cdc::EnrichmentMode::Off);
    session = std::make_unique<SharedSession>(std::move(g));
    if (with_log) {
      auto a = std::make_unique<RecordingAppender>(frames);
      appender = a.get();
      session->attach_log(std::move(a), lsn);
    }
  }
  // A working copy of the current graph with `query` run on it (none: nothing run).
  PendingCommit work(const char* query) {
    GraphTransaction txn(session->snapshot(), false);
    const std::uint64_t base = txn.base_version();
    DirGraph& w = txn.materialize();
    if (query != nullptr) execute_mut(w, query, ExecuteOptions{});
    return {txn.finish(), session->snapshot(), base};
  }
  std::uint64_t version() const { return graph_version(*session->snapshot()); }
};

// Versions and sequence numbers are counted apart: a commit that publishes moves the version,
// while only one that captured something uses a number.
TEST(CommitDurableTest, OneFramePerCommitThatCapturedSomething) {
  DurableSession d;
  const std::uint64_t v0 = d.version();

  CommitOutcome out = commit_durable(*d.session, d.work("CREATE (:P {id: 1})"), true);
  ASSERT_EQ(out.kind, CommitOutcome::Kind::Committed);
  EXPECT_EQ(out.version, v0 + 1);
  EXPECT_EQ(d.version(), v0 + 1);
  ASSERT_EQ(d.frames.size(), 1u);
  EXPECT_EQ(d.frames[0].lsn, 7u);
  EXPECT_GT(d.frames[0].records, 0u);
  EXPECT_EQ(d.session->next_lsn(), 8u);
  EXPECT_EQ(count_of(*d.session->snapshot(), "P"), 2);

  // A statement that changed nothing hands no copy: nothing is committed.
  out = commit_durable(*d.session, PendingCommit{{}, d.session->snapshot(), d.version()}, true);
  EXPECT_EQ(out.kind, CommitOutcome::Kind::NothingCommitted);
  EXPECT_EQ(d.version(), v0 + 1);

  // A copy that captured nothing is published without a frame.
  out = commit_durable(*d.session, d.work(nullptr), true);
  ASSERT_EQ(out.kind, CommitOutcome::Kind::Committed);
  EXPECT_EQ(d.version(), v0 + 2);
  EXPECT_EQ(d.frames.size(), 1u);
  // Two graphs have been published by now but just one frame written, so the version is v0 + 2
  // while the next number is 7 + 1 = 8.
  EXPECT_EQ(d.session->next_lsn(), 8u);
}

// Both working copies are made before either is committed. The first commit moves the session to
// base + 1, so the second no longer matches; it reports both versions and is turned away without a
// frame or a number.
TEST(CommitDurableTest, TwoCommitsFromOneBaseGiveOnePublishAndOneConflict) {
  DurableSession d;
  const std::uint64_t base = d.version();
  PendingCommit first = d.work("CREATE (:P {id: 1})");
  PendingCommit second = d.work("CREATE (:P {id: 2})");
  ASSERT_EQ(commit_durable(*d.session, std::move(first), true).kind,
            CommitOutcome::Kind::Committed);
  Arc<DirGraph> published = d.session->snapshot();
  CommitOutcome out = commit_durable(*d.session, std::move(second), true);
  EXPECT_EQ(out.kind, CommitOutcome::Kind::Conflict);
  EXPECT_EQ(out.version, base + 1);
  EXPECT_EQ(out.base_version, base);
  EXPECT_TRUE(Arc<DirGraph>::ptr_eq(published, d.session->snapshot()));
  EXPECT_EQ(d.frames.size(), 1u);
  EXPECT_EQ(d.session->next_lsn(), 8u);
}

TEST(CommitDurableTest, RefusedCommitsChangeNothing) {
  struct Case {
    const char* name;
    // Returns the commit as well as arming the refusal, because one case has to alter the working
    // copy itself.
    std::function<PendingCommit(DurableSession&)> arm;
    std::string message;
  };
  const Case cases[] = {
      {"append fails",
       [](DurableSession& d) {
         d.appender->failure = EngineError::file_io("No space left on device", IoKind::Other);
         return d.work("CREATE (:P {id: 1})");
       },
       "No space left on device"},
      {"written outside the log",
       [](DurableSession& d) {
         // The direct write publishes a Q node without giving the session's log a frame. The
         // commit built on top of it is refused, since the log would otherwise lack a change that
         // the commit rests on.
         d.session->write_direct("CREATE (:Q {id: 1})", ExecuteOptions{});
         return d.work("CREATE (:P {id: 1})");
       },
       std::string(kUnloggedWriteCommitText)},
      {"no capture wrapper",
       [](DurableSession& d) {
         // Only the working copy loses its recording wrapper; the graph the session publishes is
         // left as it was.
         PendingCommit w = d.work("CREATE (:P {id: 1})");
         DirGraph* g = w.working.get_mut();
         g->backend.recording_mut()->durable = false;
         g->backend.unwrap_recording();
         return w;
       },
       std::string(kNoRecorderCommitText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DurableSession d;
    PendingCommit w = c.arm(d);
    // Taken after arming, because one case publishes a direct write there. The baseline must
    // include it, or the pointer and version checks would blame the refused commit for that
    // change.
    Arc<DirGraph> before = d.session->snapshot();
    const std::uint64_t v = d.version();
    CommitOutcome out = commit_durable(*d.session, std::move(w), true);
    EXPECT_EQ(out.kind, CommitOutcome::Kind::Refused);
    EXPECT_EQ(out.message, c.message);
    EXPECT_TRUE(Arc<DirGraph>::ptr_eq(before, d.session->snapshot()));
    EXPECT_EQ(d.version(), v);
    EXPECT_EQ(d.session->next_lsn(), 7u);
    EXPECT_TRUE(d.frames.empty());
    // One P is right for all three cases: the direct write adds a Q, so the only P is the one the
    // session started with.
    EXPECT_EQ(count_of(*d.session->snapshot(), "P"), 1);
  }
}

// Unlike run_logged_write, a commit whose append failed does not poison the log. Number 7 was not
// used up, so the next commit takes it. The final count of 2 is the first node plus id 2; id 1
// went away with its working copy.
TEST(CommitDurableTest, AFailedAppendLeavesNoMarkAndTheNextCommitTakesItsNumber) {
  DurableSession d;
  d.appender->failure = EngineError::file_io("No space left on device", IoKind::Other);
  EXPECT_EQ(commit_durable(*d.session, d.work("CREATE (:P {id: 1})"), true).kind,
            CommitOutcome::Kind::Refused);
  d.appender->failure.reset();
  EXPECT_EQ(commit_durable(*d.session, d.work("CREATE (:P {id: 2})"), true).kind,
            CommitOutcome::Kind::Committed);
  ASSERT_EQ(d.frames.size(), 1u);
  EXPECT_EQ(d.frames[0].lsn, 7u);
  EXPECT_EQ(count_of(*d.session->snapshot(), "P"), 2);
}

// Index writes stack up as levels while readers hold the replaced graphs. Once the readers are
// gone, the next commit must bring each index back to a single level.
TEST(CommitDurableTest, APublishedGraphNobodyElseHoldsHasItsIndexLevelsMerged) {
  DurableSession d;
  ASSERT_EQ(commit_durable(*d.session, d.work("CREATE INDEX FOR (n:P) ON (n.v)"), true).kind,
            CommitOutcome::Kind::Committed);
  // Gives the highest level count among the property indexes of the current graph, or 0 if there
  // are none. The check for exactly 1 below therefore also proves that the index still exists.
  const auto max_levels = [&] {
    std::size_t most = 0;
    for (const auto& [key, layer] : d.session->snapshot()->property_indices)
      most = std::max(most, layer.level_count());
    return most;
  };
  {
    // Each commit lands on a graph a reader holds: its index writes stack up.
    std::vector<Arc<DirGraph>> readers;
    for (int v = 1; v <= 3; ++v) {
      // The reader takes the graph that the next commit is about to replace, so none of the three
      // commits finds it unshared.
      readers.push_back(d.session->snapshot());
      const std::string set = "MATCH (p:P {id: 0}) SET p.v = " + std::to_string(v);
      ASSERT_EQ(commit_durable(*d.session, d.work(set.c_str()), true).kind,
                CommitOutcome::Kind::Committed);
    }
    EXPECT_GT(max_levels(), 1u);
  }
  ASSERT_EQ(commit_durable(*d.session, d.work("MATCH (p:P {id: 0}) SET p.v = 9"), true).kind,
            CommitOutcome::Kind::Committed);
  EXPECT_EQ(max_levels(), 1u);
  // Looks the node up by its latest value. Finding exactly one shows that the merge kept the
  // newest entry.
  ExecuteOutcome out = execute_read(*d.session->snapshot(),
                                    "MATCH (p:P {v: 9}) RETURN count(p) AS c", ExecuteOptions{});
  EXPECT_EQ(out.result.rows.at(0).at(0).as_int64(), 1);
}

// The commit's outcome is left unchecked since it differs by case; what counts is the event
// counter of the graph then current. After a failed append that is still the old graph, and
// without a log a commit produces no events at all.
TEST(CommitDurableTest, ChangeEventsFollowOnlyAnAppendedFrame) {
  struct Case {
    const char* name;
    bool with_log;
    bool append_fails;
    std::uint64_t events;
  };
  const Case cases[] = {
      {"frame appended", true, false, 1},
      {"append failed", true, true, 0},
      {"no log", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DurableSession d(c.with_log, true);
    if (c.append_fails) d.appender->failure = EngineError::file_io("disk full", IoKind::Other);
    commit_durable(*d.session, d.work("CREATE (:P {id: 1})"), true);
    EXPECT_EQ(cdc::change_capture_status(*d.session->snapshot())->current, c.events);
  }
}


// An isolated write on a session with a log must obey the same rules as commit_durable: one frame
// for a write, none for a read, and refusals that leave the published graph alone. It reports a
// refusal by throwing, not through an outcome.
TEST(CommitDurableTest, AnIsolatedWriteIsPublishedThroughTheCommit) {
  // Logged as one frame on a session that owns a log.
  {
    DurableSession d;
    const std::uint64_t v0 = d.version();
    d.session->write_isolated("CREATE (:P {id: 1})", ExecuteOptions{});
    EXPECT_EQ(d.version(), v0 + 1);
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.frames[0].lsn, 7u);
    EXPECT_EQ(d.session->next_lsn(), 8u);
    // A statement that leaves the graph's version publishes nothing and takes no frame.
    d.session->write_isolated("MATCH (p:P) RETURN count(p) AS c", ExecuteOptions{});
    EXPECT_EQ(d.version(), v0 + 1);
    EXPECT_EQ(d.frames.size(), 1u);
  }
  // A commit the log refuses is a FileIo error with its text, and nothing is published.
  struct Case {
    const char* name;
    // Arms the session only, since write_isolated makes its own working copy and there is no
    // pending commit to prepare.
    std::function<void(DurableSession&)> arm;
    std::string message;
  };
  const Case cases[] = {
      {"append fails",
       [](DurableSession& d) {
         d.appender->failure = EngineError::file_io("No space left on device", IoKind::Other);
       },
       "No space left on device"},
      {"written outside the log",
       [](DurableSession& d) { d.session->write_direct("CREATE (:Q {id: 1})", ExecuteOptions{}); },
       std::string(kUnloggedWriteCommitText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DurableSession d;
    c.arm(d);
    Arc<DirGraph> before = d.session->snapshot();
    try {
      d.session->write_isolated("CREATE (:P {id: 1})", ExecuteOptions{});
      ADD_FAILURE() << "the write was published";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::FileIo);
      // The text is the bare cause, such as "No space left on device", without the "write-ahead
      // log append failed" prefix that run_logged_write adds.
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_TRUE(Arc<DirGraph>::ptr_eq(before, d.session->snapshot()));
    EXPECT_EQ(d.session->next_lsn(), 7u);
    EXPECT_TRUE(d.frames.empty());
    EXPECT_EQ(count_of(*d.session->snapshot(), "P"), 1);
  }
}

}  // namespace
}  // namespace tovlex::session
