/*
 * Checks how the graph tools treat the file behind the served graph: opening, writing, saving,
 * saving elsewhere and holding the writer lease. The first tests feed tables to functions that
 * produce messages or a write scope. The `LifecycleFixture` tests then open a real graph file and
 * send writes and saves through one shared `GraphState`, looking at the dirty flag, the binding
 * and the lease after each step. A successful write makes the graph dirty and holds the lease; a
 * save, or a write that fails on a clean graph, gives it back. The last test covers the removal of
 * temporary result files.
 */
#include "mcp_server/tools/lifecycle.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/file/portable/portable_save.h"
#include "engine/session/execute.h"
#include "engine/util/temp_dir.h"
#include "mcp_server/tools/cypher_write.h"
#include "mcp_server/tools/graph_overview.h"
#include "mcp_server/tools/graph_reload.h"

namespace tovlex::mcp_server {
namespace lifecycle_test {

namespace fs = std::filesystem;

// Writes a graph with ids 0 to `people` - 1, so the node count equals `people`; later tests add
// their own writes to that number.
void lc_write_graph(const std::string& path, int people) {
  Arc<DirGraph> graph = make_arc<DirGraph>();
  // `g` refers to the graph held by `graph`, so the nodes created through it are what the save
  // below writes out.
  DirGraph& g = DirGraph::make_writable(graph);
  session::ExecuteOptions options;
  for (int i = 0; i < people; ++i) {
    session::execute_mut(g, "CREATE (:Person {id: " + std::to_string(i) + "})", options);
  }
  graph_file::save_to_path(graph, path, false);
}

void lc_write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Asks from a forked child because the question is whether another process could take the lease,
// while this process may be the one holding it.
bool lc_lease_free(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    // A zero wait makes a held lease an immediate "no". The child leaves through `_exit`, so it
    // does not run the parent's exit handlers or flush copied output buffers a second time.
    LeaseAttempt attempt = acquire_writer_lease(path, std::chrono::nanoseconds::zero());
    ::_exit(std::holds_alternative<std::unique_ptr<WriterLease>>(attempt) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal counts as "not free", not as a success.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(UnsavedChangesGuidance, EachFailureKindAndDirtyState) {
  const ServedWriteResult stale = ServedStale{"/g/a.tvx"};
  const ServedWriteResult busy =
      LeaseBusy{{}, EngineError::file_io("/g/a.tvx is being written by \"Desk A\" (pid 7).", IoKind::WouldBlock)};
  // This and `io` below have the same type and the same `IoKind`; just the message differs, so the
  // expected texts depend on the engine's wording being recognised.
  const ServedWriteResult engine_lock =
      LeaseFailed{EngineError::file_io("disk graph already has an active writer", IoKind::Other)};
  const ServedWriteResult io = LeaseFailed{EngineError::file_io("No space left on device", IoKind::Other)};
  struct Case {
    // Points at the locals above, so one failure can appear in both a clean and a dirty row.
    const ServedWriteResult* failure;
    bool dirty;
    std::string text;
  };
  // `dirty` chooses between "Nothing was changed here" and the promise that unsaved work is still
  // queryable. The plain I/O row is dirty too, yet it gets just the error, with "error" in place
  // of "refused" and no advice to retry.
  const Case cases[] = {
      {&stale, true,
       "save_graph refused: /g/a.tvx changed on disk since you loaded it, so saving would overwrite "
       "whatever the other writer put there. Your unsaved changes are still here and still "
       "queryable. save_graph_as to a different path keeps them; reload_graph(discard_unsaved=true) "
       "drops them and serves the file on disk. There is no merge between the two versions."},
      {&stale, false,
       "save_graph refused: /g/a.tvx changed on disk since you loaded it, so saving would overwrite "
       "whatever the other writer put there. Nothing was changed here. Call reload_graph to serve "
       "the current file, then retry the save."},
      {&busy, false,
       "save_graph refused: /g/a.tvx is being written by \"Desk A\" (pid 7). Nothing was changed "
       "here, and this graph is still readable — keep querying it. Retry once that server releases "
       "the file, or save_graph_as to a different path."},
      {&busy, true,
       "save_graph refused: /g/a.tvx is being written by \"Desk A\" (pid 7). Your unsaved changes "
       "are still here and still queryable. Retry once that server releases the file, or "
       "save_graph_as to a different path."},
      {&engine_lock, true,
       "save_graph refused: this disk graph's directory is held by another process (engine lock — "
       "the holder cannot be named). Your unsaved changes are still here and still queryable. "
       "Retry once that server releases the file, or save_graph_as to a different path."},
      {&io, true, "save_graph error: No space left on device"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unsaved_changes_guidance("save_graph", *c.failure, c.dirty), c.text);
  }
}

// The result is the overlap of both lists: [Plan, Task] with [Task, Other] leaves [Task].
TEST(EffectiveWriteScope, PinnedTimesRequested) {
  using Names = std::optional<std::vector<std::string>>;
  struct Case {
    // An absent list and an empty one differ: absent sets no limit, empty permits nothing.
    Names pinned, requested, names;
    // Look at this before `names`: a refused scope has no names, and so does an unrestricted one,
    // so `names` alone cannot tell them apart.
    std::optional<std::string> refusal;
  };
  const Names plan_task = std::vector<std::string>{"Plan", "Task"};
  // A pinned empty list gives the same refusal whatever was requested. With nothing pinned, an
  // empty request is passed on as an empty list without a refusal.
  const Case cases[] = {
      {{}, {}, {}, {}},
      {{}, std::vector<std::string>{}, std::vector<std::string>{}, {}},
      {plan_task, {}, plan_task, {}},
      {plan_task, std::vector<std::string>{"Task", "Other"}, std::vector<std::string>{"Task"}, {}},
      {plan_task, std::vector<std::string>{"Research"}, {},
       "no writes permitted under this server's write scope [Plan, Task]: the requested "
       "write_scope [Research] shares no node type with it"},
      {plan_task, std::vector<std::string>{}, {},
       "no writes permitted under this server's write scope [Plan, Task]: the requested "
       "write_scope is empty, so it permits nothing"},
      {std::vector<std::string>{}, {}, {},
       "no writes permitted under this server's write scope (empty): the operator pinned an empty "
       "write scope, so every mutation is refused"},
      {std::vector<std::string>{}, std::vector<std::string>{"Task"}, {},
       "no writes permitted under this server's write scope (empty): the operator pinned an empty "
       "write scope, so every mutation is refused"},
  };
  for (const Case& c : cases) {
    const EffectiveWriteScope scope = effective_write_scope(c.pinned, c.requested);
    EXPECT_EQ(scope.names, c.names);
    EXPECT_EQ(scope.refusal, c.refusal);
  }
}

TEST(WriteSummaryText, CountersInOrderIndexesLeftOut) {
  // Without stats there is nothing to count, so the text says just that the write was applied.
  cypher::QueryResult result;
  EXPECT_EQ(write_summary_text(result), "OK (write applied).");
  result.stats = cypher::MutationStats{};
  // An index is not among the counters shown, so this alone still reads as "no changes".
  result.stats->indexes_added = 1;
  EXPECT_EQ(write_summary_text(result), "OK (no changes). [engine " TOVLEX_VERSION "]");
  // Set in the opposite order to the expected text, which shows that the output order is fixed;
  // counters left at zero are not printed.
  result.stats->properties_removed = 3;
  result.stats->nodes_created = 2;
  EXPECT_EQ(write_summary_text(result),
            "OK: 2 node(s) created, 3 property(ies) removed. [engine " TOVLEX_VERSION "]");
}

struct LifecycleFixture : ::testing::Test {
  TempDir dir{"mcp_lifecycle_test_"};
  TempDir outside{"mcp_lifecycle_outside_"};
  // Built from `dir`, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string path = dir.child("g.tvx");
  GraphToolContext ctx;

  // The file has to exist before `open_graph_path`. The roots go through `canonical_roots` because
  // a temporary directory may itself be reached through a link.
  void SetUp() override {
    lc_write_graph(path, 2);
    ctx.state = GraphState(GraphStateSettings{kNoWorkspaceGraph, false, false, "Desk A", {}});
    ctx.settings.writable = true;
    ctx.settings.save_graph = true;
    ctx.allowed_roots = canonical_roots({dir.path()});
    open_graph_path(ctx.state, path, std::nullopt);
  }

  // Goes through the real write handler with a context of its own. `w.state` has to refer to the
  // same served graph as `ctx.state`, since the tests read the effect of the write there. `args`
  // is taken by value so that the query can be added to it.
  ToolText write(const std::string& query, Json args = Json::object()) {
    CypherWriteContext w;
    w.state = ctx.state;
    args["query"] = query;
    const quillet::ToolResult r = cypher_query_write_handler(w, args);
    return {r.value["content"][0]["text"].get<std::string>(), r.value["isError"].get<bool>()};
  }
  // Takes the state's lock itself, so do not call it while holding `mu`: the same thread must not
  // lock it twice.
  bool dirty() {
    std::shared_lock lock(ctx.state.served().mu);
    return ctx.state.served().value.is_dirty();
  }
};

// What counts is where a path leads, not how it is spelled: `sub/../g.tvx` stays inside and is
// allowed, while `out/new.tvx` looks inside but leads out through a link. A save target such as
// `sub/new.tvx` need not exist yet.
TEST_F(LifecycleFixture, AgentPathsStayUnderTheAllowedDirectories) {
  lc_write_text(dir.child("notes.txt"), "keep");
  lc_write_graph(outside.child("o.tvx"), 1);
  // Both links sit inside the allowed directory and point out of it, one straight to a graph file
  // and one to its directory.
  fs::create_symlink(outside.child("o.tvx"), dir.child("link.tvx"));
  fs::create_directory(dir.child("sub"));
  fs::create_symlink(outside.path(), dir.child("out"));
  struct Case {
    std::string path;
    AgentPathUse use;
    bool allowed;
  };
  const Case cases[] = {
      {path, AgentPathUse::Load, true},
      {dir.child("sub/new.tvx"), AgentPathUse::SaveAs, true},
      {dir.child("sub/../g.tvx"), AgentPathUse::Load, true},
      {dir.child("../x.tvx"), AgentPathUse::Create, false},
      {outside.child("o.tvx"), AgentPathUse::Load, false},
      {dir.child("link.tvx"), AgentPathUse::Load, false},       // a link
      {dir.child("out/new.tvx"), AgentPathUse::SaveAs, false},  // through a linked directory
      {dir.child("notes.txt"), AgentPathUse::SaveAs, false},    // not a graph file
      {dir.child("sub"), AgentPathUse::Create, true},           // an empty directory
      {"", AgentPathUse::Load, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(confine_agent_path(ctx.allowed_roots, c.path, c.use).path.has_value(), c.allowed) << c.path;
  }
}

TEST_F(LifecycleFixture, FailedSaveAsKeepsTheBindingAndUnsavedWork) {
  // Besides making the graph dirty, this write takes the lease that has to survive the failed
  // save.
  ASSERT_FALSE(write("CREATE (:Person {id: 7})").failed);
  ASSERT_TRUE(dirty());
  // The parent does not exist: the write fails after the path passed its checks.
  const ToolText failed = save_graph_as_tool(ctx, SaveGraphAsArgs{dir.child("missing/new.tvx")});
  EXPECT_TRUE(failed.failed) << failed.text;
  EXPECT_TRUE(failed.text.starts_with("save_graph_as error: ")) << failed.text;
  {
    // The block ends the lock before `dirty()` below takes it again.
    std::shared_lock lock(ctx.state.served().mu);
    const ServedGraph& served = ctx.state.served().value;
    // Source path, binding and lease must all still belong to the old file; if one had moved
    // early, the next plain save would go astray or run without its lease.
    EXPECT_EQ(served.source_path.path, path);
    EXPECT_EQ(served.binding->graph_path, path);
    EXPECT_TRUE(served.binding->lease);
    EXPECT_TRUE(served.lease_held_since);
  }
  EXPECT_TRUE(dirty());
  // The plain save recovers from the failure: it writes 2 + 1 = 3 nodes to the original path and
  // then gives the lease back.
  const ToolText saved = save_graph_tool(ctx, SaveGraphArgs{});
  EXPECT_EQ(saved.text, "Saved " + path + " (3 nodes, 0 edges).");
  EXPECT_TRUE(lc_lease_free(path));
}

TEST_F(LifecycleFixture, SaveAsRebindsAndReleasesTheOldLease) {
  ASSERT_FALSE(write("CREATE (:Person {id: 7})").failed);
  // The write took the lease, so the child cannot get it; this makes the check after the save
  // meaningful.
  EXPECT_FALSE(lc_lease_free(path));
  const std::string copy = dir.child("copy.tvx");
  const ToolText saved = save_graph_as_tool(ctx, SaveGraphAsArgs{copy});
  EXPECT_EQ(saved.text, "Saved " + copy + " (3 nodes, 0 edges); save target rebound here.");
  // Both files are free afterwards: the old lease is dropped, and none is kept on the copy because
  // the graph is clean again.
  EXPECT_TRUE(lc_lease_free(path));
  EXPECT_TRUE(lc_lease_free(copy));
  EXPECT_FALSE(dirty());
  // A second write and a plain save prove the rebinding: 2 + 1 + 1 = 4 nodes, written to the copy.
  ASSERT_FALSE(write("CREATE (:Person {id: 8})").failed);
  EXPECT_EQ(save_graph_tool(ctx, SaveGraphArgs{}).text, "Saved " + copy + " (4 nodes, 0 edges).");
}

TEST_F(LifecycleFixture, SaveAsToTheServedPathSpelledAnotherWaySavesThroughItsBinding) {
  fs::create_directory(dir.child("sub"));
  // Reopens the same file under another spelling, so the bound path and `path` differ as strings.
  // Treating them as two files would make the save seek a lease that this state already holds.
  open_graph_path(ctx.state, dir.child("sub/../g.tvx"), std::nullopt);
  ASSERT_FALSE(write("CREATE (:Person {id: 7})").failed);  // the lease of the file is held
  const ToolText saved = save_graph_as_tool(ctx, SaveGraphAsArgs{path});
  EXPECT_FALSE(saved.failed) << saved.text;
  EXPECT_FALSE(dirty());
  EXPECT_TRUE(lc_lease_free(path));
}

// Node creation and a count over 200 million rows share one query, so the 5 ms limit strikes
// midway. The half-done write must leave no trace: not dirty, lease free, still 2 nodes.
TEST_F(LifecycleFixture, FailedWriteGivesTheLeaseBackAndChangesNothing) {
  // The deadline passes after the node was created.
  const ToolText failed = write(
      "CREATE (:Person {id: 9}) WITH 1 AS x UNWIND range(1, 200000000) AS y RETURN count(y) AS n",
      Json{{"timeout_ms", 5}});
  ASSERT_TRUE(failed.failed) << failed.text;
  EXPECT_TRUE(failed.text.starts_with("Cypher ")) << failed.text;
  EXPECT_FALSE(dirty());
  EXPECT_TRUE(lc_lease_free(path));
  {
    std::shared_lock lock(ctx.state.served().mu);
    // The state's own record is checked as well as the lease, since the two could disagree.
    EXPECT_FALSE(ctx.state.served().value.lease_held_since);
  }
  EXPECT_EQ(active_graph_counts(ctx.state)->nodes, 2u);
}

TEST_F(LifecycleFixture, CleanGraphChangedOnDiskIsReReadBeforeTheWrite) {
  // Written beside the original and renamed over it, so the path goes from one complete file to
  // another.
  lc_write_graph(path + ".new", 5);
  fs::rename(path + ".new", path);
  // A clean graph is re-read first by the refresh, so the write lands on the new file.
  EXPECT_FALSE(write("CREATE (:Person {id: 70})").failed);
  // 5 nodes from the new file plus the one just created; a write onto the graph loaded earlier
  // would give 3.
  EXPECT_EQ(active_graph_counts(ctx.state)->nodes, 6u);
}

TEST(TempResultWipe, OnlyTheServersCsvFilesAndNeverAboveTheGraph) {
  TempDir dir{"mcp_temp_wipe_"};
  const std::string temp = dir.child("temp");
  fs::create_directory(temp);
  // The one entry that should go: a regular file whose name has both the prefix and the extension.
  // The others each miss one condition.
  lc_write_text(temp + "/tovlex-a.csv", "x");
  lc_write_text(temp + "/keep.csv", "x");
  fs::create_directory(temp + "/tovlex-dir.csv");
  lc_write_text(dir.child("tovlex-b.csv"), "x");
  fs::create_symlink(temp, dir.child("linked"));
  // Canonical form, so that a linked temporary directory still compares equal to the graph's real
  // directory.
  const std::vector<std::string> kept = {fs::canonical(dir.path()).string()};

  // Runs before the real wipe on purpose: had the link been followed, `tovlex-a.csv` would be gone
  // and the later count of 1 would fail.
  EXPECT_EQ(wipe_temp_results(dir.child("linked"), {}), 0u);  // a linked directory
  EXPECT_EQ(wipe_temp_results(dir.path(), kept), 0u);        // the graph's own directory
  EXPECT_TRUE(fs::exists(dir.child("tovlex-b.csv")));
  // `temp` lies below the kept directory and is still wiped; the protection covers the graph's own
  // directory, not its subdirectories.
  EXPECT_EQ(wipe_temp_results(temp, kept), 1u);
  EXPECT_FALSE(fs::exists(temp + "/tovlex-a.csv"));
  EXPECT_TRUE(fs::exists(temp + "/keep.csv"));
  EXPECT_TRUE(fs::exists(temp + "/tovlex-dir.csv"));
  // A missing directory counts as nothing to remove, not as an error.
  EXPECT_EQ(wipe_temp_results(dir.child("absent"), {}), 0u);
}

}  // namespace lifecycle_test
}  // namespace tovlex::mcp_server
