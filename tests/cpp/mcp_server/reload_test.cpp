/*
 * Exercises how the server opens a graph path, re-reads it when the file on disk changes, and
 * words the warnings and state lines about it. Tests build a GraphState whose clock is the
 * fixture's own variable, open real files in a temporary directory, then change those files or the
 * served graph and call refresh_before_tool. Results are read back from two separately locked
 * values, the served graph and the reload watch, and from captured log events. A test must release
 * those locks before calling anything that takes them again. Lease checks fork a child process,
 * because the question is what another process can get.
 */
#include "mcp_server/tools/graph_reload.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/formats/records/ontology_records.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/file/portable/portable_save.h"
#include "engine/session/execute.h"
#include "engine/util/temp_dir.h"
#include "mcp_server/tools/served_identity.h"
#include "quillet/error.h"
#include "quillet/server/logging.h"

namespace tovlex::mcp_server {
namespace {

namespace log = quillet::log;
using std::chrono::seconds;

// A graph with `people` Person nodes and `cities` City nodes, saved to `path`.
void write_graph(const std::string& path, int people, int cities = 0) {
  // Each statement creates one node with ids counting from 0, so the saved file holds people +
  // cities nodes. Saving to a path already in use replaces what was there, which is how tests
  // produce a changed, valid file.
  Arc<DirGraph> graph = make_arc<DirGraph>();
  DirGraph& g = DirGraph::make_writable(graph);
  session::ExecuteOptions options;
  for (int i = 0; i < people; ++i)
    session::execute_mut(g, "CREATE (:Person {id: " + std::to_string(i) + ", title: 'p'})", options);
  for (int i = 0; i < cities; ++i)
    session::execute_mut(g, "CREATE (:City {id: " + std::to_string(i) + ", title: 'c'})", options);
  graph_file::save_to_path(graph, path, false);
}

// Writes beside the target and renames over it, so a reader sees the old file or the whole new
// one, and the path ends up naming a different file even if the bytes are the same. The stream is
// closed first so that buffered bytes are on file before the rename.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path + ".part", std::ios::binary);
  out << bytes;
  out.close();
  std::filesystem::rename(path + ".part", path);
}

// Whether a process other than this one can take the writer lease of `path` right now.
bool lease_free_for_another_process(const std::string& path) {
  // The child tries for the lease with a zero wait and reports through its exit code, 0 for
  // granted. It leaves with _exit, so the parent's test objects, such as the temporary directory,
  // are not torn down by the child's copy. A lease it did get ends with the child.
  const pid_t child = ::fork();
  if (child == 0) {
    LeaseAttempt attempt = acquire_writer_lease(path, std::chrono::nanoseconds::zero());
    ::_exit(std::holds_alternative<std::unique_ptr<WriterLease>>(attempt) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that died from a signal counts as "not free", the same as a refusal.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every log event of the graph reloads while it lives.
struct ReloadLogs {
  // Guards events, because refreshes may log from several threads at once.
  std::mutex mu;
  std::vector<log::Event> events;
  ReloadLogs() {
    log::set_observer([this](const log::Event& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    });
  }
  // The observer captured this, so it has to be taken off before mu and events are destroyed; a
  // later log call would otherwise write into a dead object.
  ~ReloadLogs() { log::set_observer({}); }
  // Takes mu itself, so a caller that already holds mu would deadlock. Matching by prefix lets a
  // test ignore the variable tail of a message.
  int count(std::string_view prefix) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const log::Event& e : events) n += e.message.starts_with(prefix) ? 1 : 0;
    return n;
  }
};

// Logged when a re-read is attempted, whether it then succeeds or fails, so its count is the
// number of tries and load_count the number of installs.
constexpr std::string_view kReReading = "re-reading the served graph (the file on disk changed)";
constexpr std::string_view kDirtyChange = "the served graph file changed on disk while";

// Each test starts with a two-node graph saved at path and a log capture already running. The
// member order matters: path is built from dir, so dir must come first.
struct ReloadFixture : ::testing::Test {
  TempDir dir{"mcp_reload_test_"};
  std::string path = dir.child("g.tvx");
  // Time stands still unless a test moves it, which makes ages such as "30s ago" exact.
  SystemTime clock_now = SystemTime{} + seconds(1'800'000'000);
  ReloadLogs logs;

  void SetUp() override { write_graph(path, 2); }

  // The clock reads clock_now through this at each call, so a test that advances the variable
  // moves the server's time too. The state must not outlive the fixture.
  GraphState make_state(bool read_only = false) {
    GraphState state(GraphStateSettings{kNoWorkspaceGraph, false, read_only, "agent-x"});
    state.set_clock([this] { return clock_now; });
    return state;
  }
  // Takes the served lock, as graph, make_dirty and mark_saved do; none of them may be called
  // while the test holds that lock exclusively.
  static std::uint64_t load_count(const GraphState& s) {
    std::shared_lock lock(s.served().mu);
    return s.served().value.load_count;
  }
  // The returned Arc keeps the graph alive, so comparing addresses later is sound: a replacement
  // cannot have been allocated at the old address.
  static Arc<DirGraph> graph(const GraphState& s) {
    std::shared_lock lock(s.served().mu);
    return s.served().value.graph;
  }
  // Raises the change counter without running a statement. The graph is then dirty because the
  // counter no longer equals the binding's saved_version.
  static void make_dirty(const GraphState& s) {
    std::unique_lock lock(s.served().mu);
    ++DirGraph::make_writable(s.served().value.graph).change_counter;
  }
  // The graph as it is now counts as saved.
  static void mark_saved(const GraphState& s) {
    // Copies the counter into the binding without writing a file. The served graph must have a
    // binding, which a file opened by a read-only server has not.
    std::unique_lock lock(s.served().mu);
    ServedGraph& served = s.served().value;
    served.binding->saved_version = served.graph->change_counter;
  }
  // The next read of the clock commits a write first. An open reads the clock after the file was
  // read and before the install, which is where a concurrent tool call's write can land.
  void dirty_on_next_clock_read(GraphState& s) {
    // The flag lives inside the lambda, so the write happens on the first read and later reads
    // just return the time; calling this helper again arms a new write. make_dirty locks the
    // served graph exclusively, so the clock must be read without that lock held. The lambda keeps
    // a pointer to s, so s must stay where it is.
    s.set_clock([this, state = &s, wrote = false]() mutable {
      if (!wrote) {
        wrote = true;
        make_dirty(*state);
      }
      return clock_now;
    });
  }
  // Returns a copy made under the watch's own lock, so a test can keep it and compare after
  // further refreshes.
  static ReloadWatch watch(const GraphState& s) {
    std::shared_lock lock(s.reload_watch().mu);
    const ReloadWatch& w = s.reload_watch().value;
    return ReloadWatch{w.last_error, w.failed_stamp, w.failed_at, w.changed_since};
  }
};

TEST_F(ReloadFixture, OpenInstallsTheGraphWithItsBinding) {
  GraphState state = make_state();
  const OpenGraphResult opened = open_graph_path(state, path, std::nullopt);
  EXPECT_TRUE(opened.installed);
  EXPECT_FALSE(opened.created);
  {
    // The lock is confined to this block because the open further down has to take it exclusively.
    std::shared_lock lock(state.served().mu);
    const ServedGraph& served = state.served().value;
    EXPECT_EQ(served.source_path.path, path);
    EXPECT_EQ(served.root, path);
    EXPECT_EQ(served.watched_path, path);
    ASSERT_TRUE(served.binding);
    EXPECT_EQ(served.binding->graph_path, path);
    EXPECT_EQ(served.binding->lease, nullptr);  // an existing file is opened without the lease
    EXPECT_TRUE(served.binding->keep_snapshot);
    EXPECT_EQ(served.binding->lease_label, "agent-x");
    EXPECT_EQ(served.load_count, 1u);
    EXPECT_EQ(served.built_at, clock_now);
    EXPECT_FALSE(served.is_dirty());
  }
  const std::optional<GraphCounts> counts = active_graph_counts(state);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->nodes, 2u);
  EXPECT_TRUE(active_graph_has_node_type(state, "Person"));
  // Type names are matched with their case.
  EXPECT_FALSE(active_graph_has_node_type(state, "person"));
  // An explicit open installs again even though the file has not changed; skipping an unchanged
  // file is left to refresh_before_tool.
  open_graph_path(state, path, std::nullopt);
  EXPECT_EQ(load_count(state), 2u);
}

// With read_only set, an existing file is served without a binding, so there is nothing to save
// through. A graph the server itself creates gets both a binding and the lease.
TEST_F(ReloadFixture, ReadOnlyServerBindsOnlyWhatItStarts) {
  GraphState state = make_state(/*read_only=*/true);
  EXPECT_FALSE(active_graph_counts(state));  // nothing served yet
  EXPECT_FALSE(active_graph_has_node_type(state, "Person"));
  open_graph_path(state, path, std::nullopt);
  {
    std::shared_lock lock(state.served().mu);
    EXPECT_FALSE(state.served().value.binding);
  }
  const std::string fresh = dir.child("new.tvx");
  const OpenGraphResult created = open_graph_path(state, fresh, StorageMode::Memory);
  EXPECT_TRUE(created.created);
  EXPECT_FALSE(std::filesystem::exists(fresh));  // a memory graph writes no file
  std::shared_lock lock(state.served().mu);
  ASSERT_TRUE(state.served().value.binding);
  EXPECT_NE(state.served().value.binding->lease, nullptr);
  // There is no file on disk to compare against, so nothing is watched.
  EXPECT_FALSE(state.served().value.watched_path);
}

TEST_F(ReloadFixture, NewDiskDirectoryHoldsTheLeaseAcrossAReopen) {
  GraphState state = make_state();
  const std::string disk = dir.child("new_dir");
  const OpenGraphResult created = open_graph_path(state, disk, StorageMode::Disk);
  EXPECT_TRUE(created.created);
  // A new directory is claimed from the moment it is created, unlike an existing file, which is
  // opened without the lease.
  EXPECT_FALSE(lease_free_for_another_process(disk));
  const std::string owner = slurp(disk + ".lock-owner");
  EXPECT_NE(owner.find("pid=" + std::to_string(::getpid())), std::string::npos) << owner;
  EXPECT_NE(owner.find("label=agent-x"), std::string::npos) << owner;
  std::optional<SystemTime> since;
  {
    std::shared_lock lock(state.served().mu);
    since = state.served().value.lease_held_since;
    EXPECT_EQ(since, clock_now);
  }

  // The served path opened again (a re-read): binding, lease and its time stay, and the graph
  // just read counts as clean.
  clock_now += seconds(10);
  // Shows that open_graph_path replaces even a dirty graph; open_graph_path_unless_dirty is the
  // variant that refuses.
  make_dirty(state);
  open_graph_path(state, disk, std::nullopt);
  EXPECT_FALSE(lease_free_for_another_process(disk));
  {
    std::shared_lock lock(state.served().mu);
    const ServedGraph& served = state.served().value;
    EXPECT_EQ(served.load_count, 2u);
    ASSERT_TRUE(served.binding);
    EXPECT_NE(served.binding->lease, nullptr);
    // The clock has moved 10 s since the lease was taken, so equality here means the old time was
    // kept and not set anew.
    EXPECT_EQ(served.lease_held_since, since);
    EXPECT_FALSE(served.is_dirty());
  }

  // Another graph served: the binding goes, and with it the lease.
  open_graph_path(state, path, std::nullopt);
  EXPECT_TRUE(lease_free_for_another_process(disk));
}

// A directory that exists but has nothing published is treated like a new graph: the lease is
// taken and marked to be held, and the path is not watched.
TEST_F(ReloadFixture, UnpublishedDirectoryKeepsItsLeaseAcrossSaves) {
  const std::string empty = dir.child("empty_dir");
  std::filesystem::create_directory(empty);
  ASSERT_TRUE(is_unpublished_directory(empty));
  EXPECT_FALSE(is_watchable_path(empty));
  GraphState state = make_state(/*read_only=*/true);  // bound all the same
  open_graph_path(state, empty, StorageMode::Disk);
  EXPECT_FALSE(lease_free_for_another_process(empty));
  std::shared_lock lock(state.served().mu);
  const ServedGraph& served = state.served().value;
  ASSERT_TRUE(served.binding);
  EXPECT_TRUE(served.binding->hold_lease);
  EXPECT_EQ(served.lease_held_since, clock_now);
  EXPECT_FALSE(served.watched_path);
}

// The first state goes out of scope before the checks, which frees its lease and leaves a
// published directory behind. If it were still alive, the lease check would fail for the wrong
// reason.
TEST_F(ReloadFixture, PublishedDirectoryOpensWithoutTheLease) {
  const std::string disk = dir.child("published");
  {
    GraphState first = make_state();
    open_graph_path(first, disk, StorageMode::Disk);
  }
  ASSERT_TRUE(is_watchable_path(disk));
  EXPECT_FALSE(is_unpublished_directory(disk));
  GraphState state = make_state();
  open_graph_path(state, disk, std::nullopt);
  EXPECT_TRUE(lease_free_for_another_process(disk));
  std::shared_lock lock(state.served().mu);
  EXPECT_EQ(state.served().value.watched_path, disk);
  EXPECT_FALSE(state.served().value.lease_held_since);
}

TEST_F(ReloadFixture, NewPathWaitsForALeaseHeldElsewhere) {
  const std::string fresh = dir.child("taken.tvx");
  // Taken before the open starts, so the open's first attempt is bound to meet a held lease.
  LeaseAttempt other = acquire_writer_lease(fresh, std::chrono::nanoseconds::zero());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<WriterLease>>(other));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Assigning a failure to the variant destroys the WriterLease it held, and that releases the
    // lease. The open has to keep trying for about 150 ms to succeed.
    other = LeaseFailed{EngineError::file_io("released")};
  });
  GraphState state = make_state();
  const OpenGraphResult opened = open_graph_path(state, fresh, StorageMode::Memory);
  release.join();
  EXPECT_TRUE(opened.created);
  EXPECT_FALSE(lease_free_for_another_process(fresh));
}

TEST_F(ReloadFixture, FailingOpenChangesNothing) {
  GraphState state = make_state();
  open_graph_path(state, path, std::nullopt);
  {
    // Plants a value in the watch so that a failing open which cleared or rewrote it would be
    // noticed.
    std::unique_lock lock(state.reload_watch().mu);
    state.reload_watch().value.changed_since = clock_now;
  }
  const Arc<DirGraph> before = graph(state);

  const std::string garbage = dir.child("garbage.tvx");
  write_bytes(garbage, "this is no graph file at all");
  const std::string logged = dir.child("logged.tvx");
  write_graph(logged, 1);
  // The graph file itself is valid; the unreadable log next to it is what makes the open fail.
  write_bytes(logged + "-wal", "not a log either");
  const std::string missing = dir.child("missing.tvx");
  // The text for a missing path is fixed and can be compared whole. The other two end in details
  // from the reader, so just their beginning is checked.
  const struct {
    std::string path;
    std::string message;  // the whole text, or its beginning
    bool whole;
  } cases[] = {
      {missing,
       "tovlex graph open/create failed: graph path '" + missing +
           "' does not exist and no creation storage mode was provided",
       true},
      {garbage, "tovlex graph open/create failed: ", false},
      {logged, "tovlex graph open/create failed: failed to read the write-ahead log", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      open_graph_path(state, c.path, std::nullopt);
      ADD_FAILURE() << "opened";
    } catch (const quillet::Error& e) {
      if (c.whole) {
        EXPECT_EQ(e.chain_text(), c.message);
      } else {
        EXPECT_TRUE(e.chain_text().starts_with(c.message)) << e.chain_text();
      }
    }
    // The same address means the old graph is still served, not an equal copy of it.
    EXPECT_EQ(graph(state).get(), before.get());
    EXPECT_EQ(load_count(state), 1u);
    EXPECT_EQ(watch(state).changed_since, clock_now);
    // A failed open must not leave the path claimed, or another process could not write there.
    EXPECT_TRUE(lease_free_for_another_process(c.path));
  }
}

// The valid store declares both Agent and Person; the broken one makes Person a child of a class
// it does not declare. A refused ontology is logged and the open still succeeds.
TEST_F(ReloadFixture, ManifestOntologyIsInstalledInMemoryOrRefused) {
  OntologyStore valid;
  valid.classes["Agent"].abstract = true;
  valid.classes["Person"].is_a = "Agent";
  OntologyStore broken;
  broken.classes["Person"].is_a = "Nowhere";
  const struct {
    OntologyStore store;
    bool installed;
  } cases[] = {{valid, true}, {broken, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed);
    GraphState state = make_state();
    state.set_manifest_ontology(std::make_shared<const OntologyStore>(c.store), true);
    open_graph_path(state, path, std::nullopt);
    std::shared_lock lock(state.served().mu);
    const ServedGraph& served = state.served().value;
    EXPECT_TRUE(served.manifest_config_unsaved);
    // Installing the ontology does not count as an unsaved change, so a later change on disk can
    // still be re-read.
    EXPECT_FALSE(served.is_dirty());
    EXPECT_EQ(served.graph->ontology && served.graph->ontology->classes.count("Person") == 1,
              c.installed);
  }
  // The log capture spans both cases, so one message of each kind means one refusal and one
  // install.
  EXPECT_EQ(logs.count("manifest ontology rejected for this graph: "), 1);
  EXPECT_EQ(logs.count("manifest ontology materialized (memory-only)"), 1);
}

// ---- the refresh -------------------------------------------------------------------------------

TEST_F(ReloadFixture, ChangedCleanFileIsReReadOnceByConcurrentRefreshes) {
  GraphState state = make_state();
  open_graph_path(state, path, std::nullopt);
  state.refresh_before_tool();  // unchanged: nothing happens
  EXPECT_EQ(load_count(state), 1u);

  write_graph(path, 5);
  constexpr int kCallers = 4;
  // Releases the four callers together so that their refreshes overlap. One of them re-reads, and
  // the rest must then find the new file already loaded: load_count goes from 1 to 2, not to 5.
  std::barrier start(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      start.arrive_and_wait();
      state.refresh_before_tool();
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(load_count(state), 2u);
  EXPECT_EQ(logs.count(kReReading), 1);
  EXPECT_EQ(active_graph_counts(state)->nodes, 5u);
}

// For a directory the change is seen through its CURRENT file. The same bytes are written back, so
// comparing contents would miss it; it is the replaced file that counts.
TEST_F(ReloadFixture, DiskDirectoryIsReReadWhenItsPointerIsRewritten) {
  const std::string disk = dir.child("published");
  {
    GraphState first = make_state();
    open_graph_path(first, disk, StorageMode::Disk);
  }
  GraphState state = make_state();
  open_graph_path(state, disk, std::nullopt);
  state.refresh_before_tool();
  EXPECT_EQ(load_count(state), 1u);
  // The same pointer text written anew (as a save publishing a generation does): a new file.
  write_bytes(disk + "/CURRENT", slurp(disk + "/CURRENT"));
  state.refresh_before_tool();
  EXPECT_EQ(load_count(state), 2u);
  EXPECT_EQ(logs.count(kReReading), 1);
}

TEST_F(ReloadFixture, BootOpensOrCreatesAndSaysHow) {
  const struct {
    std::string path;
    std::optional<StorageMode> mode;
    const char* disposition;
  } cases[] = {
      {path, std::nullopt, "opened"},
      {dir.child("fresh.tvx"), StorageMode::Memory, "created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    GraphState state = make_state();
    boot_single_graph(state, c.path, c.mode);
    // Holds the log lock while a reference into events is in use. logs.count must not be called
    // here, since it takes the same lock.
    std::lock_guard lock(logs.mu);
    const log::Event& ready = logs.events.back();
    EXPECT_EQ(ready.message, "graph ready");
    EXPECT_EQ(ready.fields,
              (std::vector<std::pair<std::string, std::string>>{{"path", c.path},
                                                                {"disposition", c.disposition}}));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.child("fresh.tvx")));
}

TEST_F(ReloadFixture, DirtyGraphIsNotReplacedAndTheChangeIsNotedOnce) {
  GraphState state = make_state();
  open_graph_path(state, path, std::nullopt);
  make_dirty(state);
  const std::string aside = dir.child("aside.tvx");
  // A rename keeps the very file that was loaded, so putting it back later restores a matching
  // fingerprint. A copy would look like yet another change.
  std::filesystem::rename(path, aside);
  write_graph(path, 7);

  state.refresh_before_tool();
  const SystemTime first = clock_now;
  clock_now += seconds(30);
  // The second refresh sees the same change 30 s later: it must neither log again nor move
  // changed_since, because the warning counts its age from the first sighting.
  state.refresh_before_tool();
  EXPECT_EQ(load_count(state), 1u);
  EXPECT_EQ(logs.count(kReReading), 0);
  EXPECT_EQ(logs.count(kDirtyChange), 1);
  EXPECT_EQ(watch(state).changed_since, first);
  const std::optional<std::string> warning = served_file_warning(state);
  ASSERT_TRUE(warning);
  EXPECT_EQ(*warning,
            "WARNING: the served graph file changed on disk at " + utc_timestamp(first) +
                " (30s ago) while this server has unsaved changes, so it was NOT re-read — "
                "save_graph will refuse. save_graph_as to another path keeps your work; "
                "reload_graph(discard_unsaved=true) drops it and serves the file on disk.");

  // The loaded file is back in place: the note goes, and a later change is noted afresh.
  std::filesystem::rename(aside, path);
  state.refresh_before_tool();
  EXPECT_FALSE(watch(state).changed_since);
  EXPECT_FALSE(served_file_warning(state));
  // The earlier note was cleared, so this change is logged as a second one. The graph is still
  // dirty, so it is still not replaced.
  write_graph(path, 8);
  state.refresh_before_tool();
  EXPECT_EQ(logs.count(kDirtyChange), 2);
  EXPECT_EQ(load_count(state), 1u);
}

TEST_F(ReloadFixture, FailedReReadKeepsTheGraphAndWaitsForAChangeAndFiveSeconds) {
  GraphState state = make_state();
  open_graph_path(state, path, std::nullopt);
  const Arc<DirGraph> loaded = graph(state);
  const SystemTime failed = clock_now;
  write_bytes(path, "broken one");

  state.refresh_before_tool();
  EXPECT_EQ(logs.count(kReReading), 1);
  EXPECT_EQ(logs.count("re-reading the served graph failed; still serving"), 1);
  EXPECT_EQ(graph(state).get(), loaded.get());
  EXPECT_EQ(load_count(state), 1u);
  ReloadWatch w = watch(state);
  ASSERT_TRUE(w.last_error);
  EXPECT_TRUE(w.last_error->starts_with("tovlex graph open/create failed: ")) << *w.last_error;
  EXPECT_EQ(w.failed_at, failed);
  // The fingerprint of the file that failed is remembered, which is how a later refresh tells the
  // same broken file from a new one.
  EXPECT_EQ(w.failed_stamp, graph_path_fingerprint(path));
  clock_now += seconds(2);
  const std::string stale = "WARNING: graph reload failed 2s ago — the active graph is STALE "
                            "relative to the file on disk. Error: " + *w.last_error + ".";
  EXPECT_EQ(served_file_warning(state), stale);
  std::string rows = "rows";
  CypherIdentity identity;
  // The warning goes two ways: after a blank line in the text, and on its own into the identity's
  // rebuild_warning.
  append_served_file_warning(state, rows, identity);
  EXPECT_EQ(rows, "rows\n\n" + stale);
  EXPECT_EQ(identity.rebuild_warning, stale);

  // Each step: what the clock says, whether the file changes first, whether a re-read is tried.
  const struct {
    int seconds_after_failure;
    bool change;
    bool tried;
  } steps[] = {
      {60, false, false},  // the same broken file is never tried again
      {3, true, false},    // changed, but within 5 s of the failure
      {-10, false, false}, // the clock went back: not yet
      {5, false, true},    // 5 s after the failure
  };
  // Starts at 1 for the failure above. At 60 s the stamp is unchanged, so no try. At 3 s the file
  // is new but the wait is not over. At -10 s the age is negative. At 5 s the file rewritten in
  // the second step is still untried, so it is read, fails, and tries becomes 2.
  int tries = 1;
  int generation = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.seconds_after_failure);
    clock_now = failed + seconds(s.seconds_after_failure);
    if (s.change) write_bytes(path, "broken again " + std::to_string(++generation));
    state.refresh_before_tool();
    if (s.tried) ++tries;
    EXPECT_EQ(logs.count(kReReading), tries);
  }
  EXPECT_EQ(load_count(state), 1u);

  // A good file: the re-read succeeds and both re-read warnings are gone.
  write_graph(path, 3);
  // The last failure was at 5 s, so 55 s have passed and the wait no longer stands in the way.
  clock_now = failed + seconds(60);
  state.refresh_before_tool();
  EXPECT_EQ(load_count(state), 2u);
  EXPECT_FALSE(watch(state).last_error);
  EXPECT_FALSE(served_file_warning(state));
  EXPECT_EQ(append_served_file_warning_text(state, "rows"), "rows");
}

TEST_F(ReloadFixture, DeletedFileFailsTheReReadWithTheEngineMessage) {
  GraphState state = make_state();
  open_graph_path(state, path, std::nullopt);
  // The re-read passes no creation mode, so a deleted file is an error and not a reason to create
  // an empty graph in its place.
  std::filesystem::remove(path);
  state.refresh_before_tool();
  EXPECT_EQ(load_count(state), 1u);
  EXPECT_EQ(watch(state).last_error,
            "tovlex graph open/create failed: graph path '" + path +
                "' does not exist and no creation storage mode was provided");
}

TEST_F(ReloadFixture, ReReadRefusesALogBesideTheFile) {
  GraphState state = make_state();
  open_graph_path(state, path, std::nullopt);
  write_graph(path, 4);
  // The new graph file is good by itself, so the refusal comes from the log alone, and the error
  // has to name it.
  write_bytes(path + "-wal", "garbage log");
  state.refresh_before_tool();
  EXPECT_EQ(load_count(state), 1u);
  ASSERT_TRUE(watch(state).last_error);
  EXPECT_NE(watch(state).last_error->find("-wal"), std::string::npos);
}

TEST_F(ReloadFixture, WriteDuringTheReReadIsNeverThrownAway) {
  GraphState state = make_state();
  open_graph_path(state, path, std::nullopt);
  write_graph(path, 6);
  // The graph is clean when the refresh decides to re-read and dirty when it is about to install.
  // The attempt is therefore logged, but load_count stays at 1.
  dirty_on_next_clock_read(state);
  state.refresh_before_tool();
  EXPECT_EQ(logs.count(kReReading), 1);
  EXPECT_EQ(load_count(state), 1u);
  std::shared_lock lock(state.served().mu);
  EXPECT_TRUE(state.served().value.is_dirty());
}

TEST_F(ReloadFixture, ReplacingRefusesUnsavedChanges) {
  GraphState state = make_state();
  open_graph_path(state, path, std::nullopt);
  const std::string other = dir.child("other.tvx");
  write_graph(other, 1);

  make_dirty(state);
  EXPECT_TRUE(std::holds_alternative<KeptUnsavedChanges>(
      open_graph_path_unless_dirty(state, other, std::nullopt)));
  EXPECT_EQ(load_count(state), 1u);

  // Clean at the test, dirty by the install: still refused, the write kept.
  mark_saved(state);
  dirty_on_next_clock_read(state);
  EXPECT_TRUE(std::holds_alternative<KeptUnsavedChanges>(
      open_graph_path_unless_dirty(state, other, std::nullopt)));
  EXPECT_EQ(load_count(state), 1u);

  // The armed clock has already made its one write, so after this the graph stays clean through
  // the third open and the replacement goes ahead.
  mark_saved(state);
  auto replaced = open_graph_path_unless_dirty(state, other, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<OpenGraphResult>(replaced));
  EXPECT_EQ(load_count(state), 2u);
}

// ---- warnings and identity ---------------------------------------------------------------------

TEST_F(ReloadFixture, NewerContainerNamesItsVersion) {
  GraphState state = make_state();
  open_graph_path(state, path, std::nullopt);
  std::string newer = "RGF";
  newer.push_back('\x07');
  newer.append(64, '\0');
  write_bytes(path, newer);
  state.refresh_before_tool();
  // 61 seconds are shown as "1m ago"; the remaining second is dropped.
  clock_now += seconds(61);
  EXPECT_EQ(*served_file_warning(state),
            "WARNING: the graph file on disk was written by a newer tovlex (container v7); this "
            "server runs 0.18.1 — restart it to serve the new file. Serving the snapshot loaded "
            "at " + utc_timestamp(clock_now - seconds(61)) + " (the re-read failed 1m ago).");

  // 4294967295 is the largest unsigned 32-bit value and still gives the "newer" text. One more, or
  // no digits at all, falls back to the general warning instead of a wrong version number.
  const struct {
    std::string error;
    bool newer_text;
  } cases[] = {
      {"x: File uses .tvx container version 4294967295, but ...", true},
      {"x: File uses .tvx container version 4294967296, but ...", false},
      {"x: File uses .tvx container version , but ...", false},
      {"x: something else", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    {
      // Just the error text is swapped; failed_at stays, so the age is still 1m. The lock ends
      // with the block because served_file_warning needs the watch next.
      std::unique_lock lock(state.reload_watch().mu);
      state.reload_watch().value.last_error = c.error;
    }
    const std::string warning = *served_file_warning(state);
    EXPECT_EQ(warning.starts_with("WARNING: the graph file on disk was written by a newer"),
              c.newer_text);
    EXPECT_EQ(warning.starts_with("WARNING: graph reload failed 1m ago"), !c.newer_text);
  }
}

TEST_F(ReloadFixture, FooterNamesTheGraphAndItsState) {
  GraphState state = make_state();
  open_graph_path(state, path, std::nullopt);
  // std::get throws unless the fingerprint is a plain file's stamp, which it is for a saved graph
  // file.
  const FileStamp file = std::get<FileStamp>(graph_path_fingerprint(path));
  const std::string saved =
      utc_timestamp(SystemTime{} + seconds(file.mtime_seconds));
  std::unique_lock lock(state.served().mu);
  ServedGraph& served = state.served().value;
  const SystemTime later = clock_now + seconds(42);
  const std::string head = "\n\n— active graph: " + path + " · built " + utc_timestamp(clock_now) +
                           " (42s ago) · file saved " + saved + " · load 1 · ";
  EXPECT_EQ(CypherIdentity::build(served, later), head + "clean");
  // Done by hand because make_dirty would lock the served graph again, and this test already holds
  // that lock.
  ++DirGraph::make_writable(served.graph).change_counter;
  EXPECT_EQ(CypherIdentity::build(served, later), head + "unsaved changes");
  served.lease_held_since = clock_now;
  EXPECT_EQ(CypherIdentity::build(served, later),
            head + "unsaved changes — lease held since " + utc_timestamp(clock_now));

  // With no path and no binding, the line says "(in-memory)" and leaves out the "file saved" part.
  // 3700 s is 1 h, 1 min and 40 s, shown as "1h 1m".
  ServedGraph memory;
  memory.source_path = ServedSource::without_path();
  memory.graph = make_arc<DirGraph>();
  memory.built_at = clock_now;
  memory.load_count = 3;
  EXPECT_EQ(CypherIdentity::build(memory, clock_now + seconds(3700)),
            "\n\n— active graph: (in-memory) · built " + utc_timestamp(clock_now) +
                " (1h 1m ago) · load 3 · clean");
}

TEST_F(ReloadFixture, GraphReadySummaryListsTheBiggestTypes) {
  const std::string many = dir.child("many.tvx");
  {
    Arc<DirGraph> g = make_arc<DirGraph>();
    session::ExecuteOptions options;
    for (const char* type : {"Zed", "Alpha", "Beta", "Gamma", "Delta"}) {
      // Three Zed nodes and one of each other type make 7. The summary lists four types, largest
      // first and ties by name, so Delta appears and Gamma is left out although Gamma was created
      // earlier.
      const int n = std::string(type) == "Zed" ? 3 : 1;
      for (int i = 0; i < n; ++i)
        session::execute_mut(DirGraph::make_writable(g),
                             std::string("CREATE (:") + type + " {id: " + std::to_string(i) +
                                 ", title: 't'})",
                             options);
    }
    graph_file::save_to_path(g, many, false);
  }
  GraphState state(GraphStateSettings{kWorkspaceGraph, false, false});
  state.set_clock([this] { return clock_now; });
  open_graph_path(state, many, std::nullopt);
  std::unique_lock lock(state.served().mu);
  ServedGraph& served = state.served().value;
  EXPECT_FALSE(served.watched_path);  // workspace graphs are never re-read from a file
  // Set by hand, since the graph built here has no revisions. Several entries give the warning
  // about counting across revisions, a single one the plain note naming it.
  served.revs = std::vector<std::string>{"alpha", "beta", "HEAD"};
  const FileStamp file = std::get<FileStamp>(served.binding->fingerprint);
  const std::string summary = *graph_ready_summary(served, clock_now + seconds(5));
  // Compares just the part before " Start with", so the wording of the hint that follows can
  // change without breaking this check.
  EXPECT_EQ(summary.substr(0, summary.find(" Start with")),
            "Graph ready: 7 nodes (3 Zed, 1 Alpha, 1 Beta, 1 Delta) · 0 edges. · root " + many +
                " · built 5s ago · file saved " +
                utc_timestamp(SystemTime{} + seconds(file.mtime_seconds)) + " · load 1 · clean.");
  EXPECT_TRUE(summary.ends_with(
      " Multi-rev graph spanning 3 revisions: alpha, beta, HEAD. UNSCOPED queries span ALL revs "
      "(they over-count) — scope with `WHERE '<rev>' IN n.revs` (head only: `WHERE 'HEAD' IN "
      "n.revs`); for deltas use `CALL rev_diff({from: '<rev>', to: '<rev>'})`."))
      << summary;
  served.revs = std::vector<std::string>{"v1"};
  EXPECT_TRUE(graph_ready_summary(served)->ends_with(
      " Code graph at revision 'v1' (a committed snapshot, not the working tree)."));

  ServedGraph empty;
  empty.graph = make_arc<DirGraph>();
  EXPECT_FALSE(graph_ready_summary(empty));
}

}  // namespace
}  // namespace tovlex::mcp_server
