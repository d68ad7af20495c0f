/*
 * Drives ServedWriterState against real files in a temporary directory: taking the writer lease,
 * refusing a path whose file has changed, saving, and going back to a snapshot. Each test starts
 * from a graph already saved at the path and a state whose fingerprint and version match that
 * file. It then changes the file, the graph or the lease from outside, and checks both the
 * returned variant and what is left behind in the state, on disk and in the lease.
 */
#include "engine/io/file/served_writer_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/file/guarded_write.h"
#include "engine/io/file/loaded_file_state.h"
#include "engine/io/file/portable/portable_save.h"
#include "engine/util/durable_file.h"
#include "engine/util/temp_dir.h"

namespace tovlex {
namespace {

// Another process writing the served path: a new file, of other content, replaces the old one.
void save_elsewhere(const std::string& path) {
  Arc<DirGraph> other = make_arc<DirGraph>();
  // The counter and the added instruction give this file other content than the fixture's graph
  // has.
  DirGraph::make_writable(other).change_counter = 99;
  DirGraph::make_writable(other).graph_instructions.emplace("written by", "another process");
  graph_file::save_to_path(other, path, false);
}

// True when nobody holds the lease of `path` (a new holder gets it at once).
bool lease_free(const std::string& path) {
  // A lease won by this probe lives in the local variable and is given back on return, so asking
  // does not keep the path locked. The zero timeout makes a held lease an immediate no.
  LeaseAttempt attempt = acquire_writer_lease(path, std::chrono::nanoseconds::zero());
  return std::holds_alternative<std::unique_ptr<WriterLease>>(attempt);
}

struct ServedFixture : ::testing::Test {
  TempDir dir{"served_writer_test_"};
  std::string path = dir.child("g.tvx");
  Arc<DirGraph> graph = make_arc<DirGraph>();
  ServedWriterState state;

  void SetUp() override {
    // The file has to exist before its fingerprint is taken. With the three assignments below, the
    // state describes exactly this file, so any later mismatch comes from the test itself.
    graph_file::save_to_path(graph, path, false);
    state.graph_path = path;
    state.fingerprint = graph_path_fingerprint(path);
    state.saved_version = graph->change_counter;
  }
  // Stands for one change of the graph. When something else shares the graph, make_writable puts a
  // copy in its place, so pointers taken from it earlier may no longer match.
  void write_once() { ++DirGraph::make_writable(graph).change_counter; }
};

TEST_F(ServedFixture, BeginWriteTakesTheLeaseOnceAndRefusesAChangedPath) {
  ServedWriteResult first = state.begin_write(graph);
  ASSERT_TRUE(std::holds_alternative<ServedOk>(first));
  EXPECT_TRUE(std::get<ServedOk>(first).acquired);
  EXPECT_FALSE(lease_free(path));
  // The state already holds the lease, so the second call succeeds with acquired false instead of
  // meeting its own lock as busy.
  ServedWriteResult again = state.begin_write(graph);
  ASSERT_TRUE(std::holds_alternative<ServedOk>(again));
  EXPECT_FALSE(std::get<ServedOk>(again).acquired);
  // The false only says that no graph was restored; the lease is given back all the same, as the
  // next check shows.
  EXPECT_FALSE(state.abort_write(graph));  // no snapshot kept
  EXPECT_TRUE(lease_free(path));

  save_elsewhere(path);
  ServedWriteResult stale = state.begin_write(graph);
  ASSERT_TRUE(std::holds_alternative<ServedStale>(stale));
  EXPECT_EQ(std::get<ServedStale>(stale).path, path);
  // A refused begin_write must not leave the lease behind, or other writers would stay locked out
  // by a write that never began.
  EXPECT_EQ(state.lease, nullptr);
  EXPECT_TRUE(lease_free(path));
}

TEST_F(ServedFixture, BusyLeaseIsReportedAndChangesNothing) {
  // This variable keeps the lease until the test ends, so both begin_write and save below run into
  // it.
  LeaseAttempt other = acquire_writer_lease(path, std::chrono::nanoseconds::zero());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<WriterLease>>(other));
  const GraphFingerprint before = state.fingerprint;
  EXPECT_TRUE(std::holds_alternative<LeaseBusy>(state.begin_write(graph)));
  // Moves the graph's counter to 1, so the saved_version of 0 checked below shows that the refused
  // save recorded nothing.
  write_once();
  EXPECT_TRUE(std::holds_alternative<LeaseBusy>(state.save(graph)));
  EXPECT_EQ(state.lease, nullptr);
  EXPECT_EQ(state.fingerprint, before);
  EXPECT_EQ(state.saved_version, 0u);
}

TEST_F(ServedFixture, SaveRecordsTheNewStateAndKeepsTheLeaseOnlyWhenAsked) {
  // Both rounds use the same state and file, so the second one also saves over the result of the
  // first.
  for (const bool hold : {false, true}) {
    SCOPED_TRACE(hold);
    state.hold_lease = hold;
    write_once();
    ServedWriteResult saved = state.save(graph);
    ASSERT_TRUE(std::holds_alternative<ServedOk>(saved));
    EXPECT_EQ(state.fingerprint, graph_path_fingerprint(path));
    EXPECT_EQ(state.saved_version, graph->change_counter);
    // With hold false the probe must win the lease after the save; with hold true it must fail.
    EXPECT_EQ(lease_free(path), !hold);
    // A second save finds the path as this one left it.
    ASSERT_TRUE(std::holds_alternative<ServedOk>(state.save(graph)));
    state.rebind(path, state.fingerprint);
  }
}

TEST_F(ServedFixture, SaveOverAChangedPathIsRefusedAndKeepsTheLeaseForUnsavedChanges) {
  // Nothing unsaved: the lease goes back.
  save_elsewhere(path);
  const GraphFingerprint theirs = graph_path_fingerprint(path);
  ASSERT_TRUE(std::holds_alternative<ServedStale>(state.save(graph)));
  EXPECT_TRUE(lease_free(path));
  EXPECT_EQ(graph_path_fingerprint(path), theirs);  // their file is untouched

  // Unsaved changes: the lease stays with this holder.
  write_once();
  // The refusal above did not take over the other file's fingerprint, so this save is stale as
  // well. The difference is the write in between: the counter is now ahead of saved_version.
  ASSERT_TRUE(std::holds_alternative<ServedStale>(state.save(graph)));
  EXPECT_NE(state.lease, nullptr);
  EXPECT_FALSE(lease_free(path));
  EXPECT_EQ(graph_path_fingerprint(path), theirs);
}

TEST_F(ServedFixture, AbortRestoresTheSnapshotWithAVersionAboveEverySeen) {
  // Has to be set before begin_write, which takes the snapshot that abort_write goes back to.
  state.keep_snapshot = true;
  ASSERT_TRUE(std::holds_alternative<ServedOk>(state.begin_write(graph)));
  // Used for comparing addresses only. The snapshot shares this object, which is why the first
  // write has to copy it.
  const DirGraph* before = graph.get();
  for (int i = 0; i < 5; ++i) write_once();
  const std::uint64_t seen = graph->change_counter;
  EXPECT_NE(graph.get(), before);  // the writes copied the shared graph
  EXPECT_TRUE(state.abort_write(graph));
  // Five writes take the counter from 0 to 5. Going back to 0 would let a later write reuse a
  // number already seen with other content, so the restored graph gets a number above 5. As
  // saved_version equals it, the graph does not count as changed.
  EXPECT_GT(graph->change_counter, seen);
  EXPECT_EQ(state.saved_version, graph->change_counter);
  EXPECT_EQ(state.highest_version, graph->change_counter);
  EXPECT_EQ(state.lease, nullptr);
  EXPECT_TRUE(lease_free(path));
  EXPECT_FALSE(state.abort_write(graph));  // the snapshot is spent
}

// Another program that ignores the lease replaces the file after every guard of a save was met,
// while the new file is being written: the save is refused, and the other program's file stays.
TEST_F(ServedFixture, AFileReplacedWhileTheSaveWritesIsKept) {
  write_once();
  graph_file::WriteGuards guards;
  guards.source = graph.get();
  guards.expected = graph_file::LoadedFileState{state.fingerprint, state.head};
  // The file still matches the expected state here, so begin passes; the replacement on the next
  // line can only be noticed by write_graph.
  graph_file::GuardedWrite write = graph_file::GuardedWrite::begin(path, std::move(guards));
  save_elsewhere(path);
  const std::string theirs = read_file(path);
  try {
    write.write_graph(graph, false);
    // Reached only when write_graph returns normally. ADD_FAILURE does not leave the test, so the
    // checks of the file and the directory still run.
    ADD_FAILURE() << "the save replaced another program's file";
  } catch (const EngineError& e) {
    EXPECT_TRUE(graph_file::is_changed_since_refusal(e)) << e.message();
  }
  EXPECT_EQ(read_file(path), theirs);
  // The write object is still alive at this point, so a temporary file must already be gone
  // through the failed write_graph, not through a destructor.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos)
        << entry.path();
}

TEST_F(ServedFixture, InstallLeaseReplacesTheHeldOneAndSnapshotsOnce) {
  state.keep_snapshot = true;
  LeaseAttempt first = acquire_writer_lease(path, std::chrono::nanoseconds::zero());
  state.install_lease(std::move(std::get<std::unique_ptr<WriterLease>>(first)), graph, false);
  // The snapshot shares the graph as it was before the write below. The second install must keep
  // this one: a snapshot of the changed graph would make an abort return to the middle of the
  // write.
  const DirGraph* snap = state.snapshot.get();
  write_once();
  const std::string other_path = dir.child("h.tvx");
  LeaseAttempt second = acquire_writer_lease(other_path, std::chrono::nanoseconds::zero());
  state.install_lease(std::move(std::get<std::unique_ptr<WriterLease>>(second)), graph, true);
  EXPECT_TRUE(lease_free(path));  // the lease held before was given back
  EXPECT_FALSE(lease_free(other_path));
  EXPECT_EQ(state.snapshot.get(), snap);
  EXPECT_TRUE(state.hold_lease);
  // The write between the two installs raised the counter, and the second install has to take that
  // in although it leaves the snapshot alone.
  EXPECT_EQ(state.highest_version, graph->change_counter);
}

}  // namespace
}  // namespace tovlex
