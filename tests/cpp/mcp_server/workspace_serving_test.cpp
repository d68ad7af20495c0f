// Workspace graphs over a fake producer: the boot build and activation, the tagging of watched
// changes, and the rules of the lazy rebuild (install only when compatible, requeue or drop,
// three strikes park the request, a success resets the count).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "mcp_server/activation.h"
#include "mcp_server/tools/activation_refresh.h"
#include "mcp_server/tools/graph_reload.h"
#include "mcp_server/tools/state_workspace.h"
#include "quillet/server/logging.h"

namespace tovlex::mcp_server {
namespace {

namespace log = quillet::log;

// The files of a save the vault watcher leaves aside, and their neighbours it does not.
TEST(SaveTargetFiles, AreTheFileItsSidecarsAndItsFolder) {
  const std::string target = "/v/agent.tvx";
  // The target itself, names that extend it with "-wal", ".lock" or ".tmp.", and a path below it
  // as a folder all belong to the save.
  for (const char* own : {"/v/agent.tvx", "/v/agent.tvx-wal", "/v/agent.tvx.lock",
                          "/v/agent.tvx.tmp.12ab", "/v/agent.tvx/CURRENT"}) {
    EXPECT_TRUE(is_save_target_file(target, own)) << own;
  }
  // Each neighbour rules out a shortcut: "/v/agent.tvxnote.md" begins with the whole target, so a
  // bare prefix check would take it; "/v/sub/agent.tvx" has the same file name in another folder;
  // "/v/agent.tv" is one letter short.
  for (const char* other : {"/v/agent.tvxnote.md", "/v/agent.md", "/v/sub/agent.tvx", "/v/agent.tv"}) {
    EXPECT_FALSE(is_save_target_file(target, other)) << other;
  }
}
using Paths = std::vector<std::string>;

// Collects log events while it lives. The observer holds `this`, so the object must stay at one
// address, and the destructor replaces the observer before `mu` and `seen` are destroyed.
struct Logs {
  Logs() {
    log::set_observer([this](const log::Event& e) {
      std::lock_guard lock(mu);
      seen.push_back(e);
    });
  }
  ~Logs() { log::set_observer({}); }
  // Compares whole messages, not parts of them, so a test must spell the logged text exactly.
  int count(std::string_view message) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const log::Event& e : seen) n += e.message == message ? 1 : 0;
    return n;
  }
  std::mutex mu;
  std::vector<log::Event> seen;
};

// A producer whose builds succeed or fail on demand and that can run a step in the middle of a
// build (an activation overtaking it, a watched change arriving).
struct FakeProducer {
  // Counts attempts, not successes: it goes up before the injected step runs and before a failure
  // is thrown.
  std::atomic<int> builds{0};
  std::atomic<bool> fail{false};
  std::function<void()> during_build;
  std::vector<WorkspaceGraphRequest> requests;

  // The hooks capture `this`, so the producer must outlive each state that holds them.
  std::shared_ptr<const WorkspaceGraphHooks> hooks() {
    auto h = std::make_shared<WorkspaceGraphHooks>();
    h->build = [this](const WorkspaceGraphRequest& request) {
      ++builds;
      requests.push_back(request);
      if (during_build) {
        // The step is moved out and the member cleared before it runs, because the step may build
        // through this same hook; if it were still set, that inner build would run it again.
        auto step = std::move(during_build);
        during_build = nullptr;
        step();
      }
      // `fail` is read after the step, so a step can decide how the build around it ends. The
      // nested error is the cause that shows up in the served-file warning.
      if (fail) throw quillet::Error("producer broke", quillet::Error("disk on fire"));
      return WorkspaceGraphBuilt{std::nullopt, make_arc<DirGraph>()};
    };
    // Paths containing "/skip" are refused whatever the graph kind, so "/w/root/skip.md" is
    // ignored though it lies under the root.
    h->filter = [](const std::string& path, WorkspaceGraphKind) {
      return path.find("/skip") == std::string::npos;
    };
    return h;
  }
};

class WorkspaceServing : public ::testing::Test {
 protected:
  WorkspaceServing() {
    GraphStateSettings settings;
    settings.workspace_kind = kWatchedDirectoryGraph;
    state = GraphState(settings).with_workspace_hooks(producer.hooks());
    state.set_workspace_refresh(refresh_workspace_graph);
    state.set_on_graph_changed([this] { ++graph_changes; });
  }
  // Each call costs one producer build and raises the load count by one, but leaves
  // `graph_changes` alone. The counts expected in the tests start from this.
  void boot(const std::string& root = "/w/root") {
    activate_workspace_root(state, build_workspace_graph(state, root, std::nullopt, std::nullopt));
  }
  std::uint64_t load_count() const {
    std::shared_lock lock(state.served().mu);
    return state.served().value.load_count;
  }
  // Returns a copy made under the lock, so each `pending()` in a test is a new snapshot. The
  // caller must not hold that mutex itself.
  std::optional<WorkspaceRebuildRequest> pending() const {
    std::shared_lock lock(state.pending_rebuild().mu);
    return state.pending_rebuild().value;
  }
  std::uint32_t failures() const {
    std::shared_lock lock(state.rebuild_failure().mu);
    return state.rebuild_failure().value.failures;
  }

  // Declared before `state` so that it is destroyed after it: the hooks inside the state point
  // back here.
  FakeProducer producer;
  GraphState state;
  std::atomic<int> graph_changes{0};
  Logs logs;
};

TEST_F(WorkspaceServing, WithoutAProducerEveryBuildIsRefusedWithTheNotConfiguredText) {
  GraphStateSettings settings;
  settings.workspace_kind = kWatchedDirectoryGraph;
  const GraphState bare(settings);
  // Caught by hand rather than with EXPECT_THROW, since the start of the error text matters as
  // well as its type.
  try {
    build_workspace_graph(bare, "/w", std::nullopt, std::nullopt);
    FAIL() << "built without a producer";
  } catch (const quillet::Error& e) {
    EXPECT_TRUE(e.chain_text().starts_with("workspace-graph building is not configured in this binary."));
  }
  // A producer alone is not enough: with the settings left at their defaults the build is still
  // refused.
  const GraphState outside = GraphState(GraphStateSettings{}).with_workspace_hooks(producer.hooks());
  EXPECT_THROW(build_workspace_graph(outside, "/w", std::nullopt, std::nullopt), quillet::Error);
}

TEST_F(WorkspaceServing, WatchedChangesAccumulateInOneRequestAndOnlyUnderTheRoot) {
  boot();
  state.refresh_before_tool();  // nothing pending: no build
  EXPECT_EQ(producer.builds, 1);
  // One path lies outside the root and the other is turned down by the filter, so no request is
  // created at all, not even an empty one.
  on_workspace_change(state, {"/elsewhere/a.md", "/w/root/skip.md"});
  EXPECT_FALSE(pending().has_value());
  // b.md comes twice in one batch and a.md in both batches; the set folds these five paths into
  // three.
  on_workspace_change(state, {"/w/root/b.md", "/w/root/a.md", "/w/root/b.md"});
  on_workspace_change(state, {"/w/root/c.md", "/w/root/a.md"});
  ASSERT_TRUE(pending().has_value());
  EXPECT_EQ(pending()->changed_paths, (std::set<std::string>{"/w/root/a.md", "/w/root/b.md", "/w/root/c.md"}));
  EXPECT_TRUE(pending()->fs_changed);

  state.refresh_before_tool();
  EXPECT_EQ(producer.builds, 2);
  EXPECT_EQ(producer.requests.back().changed_paths,
            (Paths{"/w/root/a.md", "/w/root/b.md", "/w/root/c.md"}));
  EXPECT_EQ(load_count(), 2u);
  EXPECT_FALSE(pending().has_value());
  // Only the lazy rebuild reports a change; the activation in `boot` left the count at 0.
  EXPECT_EQ(graph_changes, 1);
  EXPECT_EQ(logs.count("rebuilding workspace graph (lazy, FS changed)"), 1);
}

TEST_F(WorkspaceServing, ABatchTakenBeforeAnotherRootWasActivatedIsDropped) {
  boot("/w/root");
  // The watcher's snapshot is of /w/root; by the time it records, /w/other is served.
  boot("/w/other");
  on_workspace_change(state, {"/w/root/a.md"});
  EXPECT_FALSE(pending().has_value());
}

TEST_F(WorkspaceServing, ActivationKeepsPendingPathsOfTheSameRootAndClearsThoseOfAnother) {
  boot();
  on_workspace_change(state, {"/w/root/a.md"});
  boot();  // same root, newer generation: still due, against the new load_count
  ASSERT_TRUE(pending().has_value());
  // A request carries the generation it is due against. The second activation moves that from 1 to
  // 2 while the paths stay.
  EXPECT_EQ(pending()->load_count, load_count());
  EXPECT_TRUE(pending()->fs_changed);
  boot("/w/other");
  EXPECT_FALSE(pending().has_value());
}

TEST_F(WorkspaceServing, ThreeFailuresParkTheRequestWithTheWarningAndASuccessResets) {
  boot();
  producer.fail = true;
  on_workspace_change(state, {"/w/root/a.md"});
  // After failures 1 and 2 `fs_changed` stays true, so the next tool call tries again. The third
  // turns it false but keeps the request, and that combination is the parked state.
  for (int i = 1; i <= 3; ++i) {
    state.refresh_before_tool();
    EXPECT_EQ(failures(), static_cast<std::uint32_t>(i));
    ASSERT_TRUE(pending().has_value());
    EXPECT_EQ(pending()->fs_changed, i < 3) << "after failure " << i;
  }
  EXPECT_EQ(logs.count("lazy workspace graph rebuild failed"), 3);
  EXPECT_EQ(logs.count("workspace graph rebuild keeps failing \xe2\x80\x94 serving the stale graph; "
                       "retrying only on the next FS event"),
            1);
  // Parked: further tool calls build nothing, and the served graph is the boot's.
  state.refresh_before_tool();
  // One build for the boot and three failed ones; the fourth refresh added none.
  EXPECT_EQ(producer.builds, 4);
  EXPECT_EQ(load_count(), 1u);
  const std::optional<std::string> warning = served_file_warning(state);
  ASSERT_TRUE(warning.has_value());
  EXPECT_NE(warning->find("WARNING: workspace graph rebuild failed"), std::string::npos);
  EXPECT_NE(warning->find("(3 consecutive failure(s))"), std::string::npos);
  EXPECT_NE(warning->find("STALE relative to the filesystem. Error: producer broke: disk on fire"),
            std::string::npos)
      << *warning;
  EXPECT_EQ(graph_changes, 0);

  // The next file-system event wakes it; a success installs and resets the count.
  producer.fail = false;
  on_workspace_change(state, {"/w/root/b.md"});
  state.refresh_before_tool();
  EXPECT_EQ(producer.builds, 5);
  // The failed builds did not use up a.md: it stayed in the parked request and is built together
  // with the new b.md.
  EXPECT_EQ(producer.requests.back().changed_paths, (Paths{"/w/root/a.md", "/w/root/b.md"}));
  EXPECT_EQ(failures(), 0u);
  EXPECT_EQ(load_count(), 2u);
  EXPECT_FALSE(served_file_warning(state).has_value());
}

TEST_F(WorkspaceServing, ARebuildOvertakenByANewerActivationIsNeverInstalled) {
  // Crosses the two things that can differ: which root the overtaking activation serves, and
  // whether the overtaken build succeeds or fails.
  const struct {
    const char* overtaking_root;
    bool fail;
    bool paths_requeued;
  } cases[] = {
      {"/w/root", false, true},   // same target: the consumed paths are built next time
      {"/w/root", true, true},
      {"/w/other", false, false},  // another target: the work is dropped
      {"/w/other", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.overtaking_root) + (c.fail ? " failing" : " succeeding"));
    boot();
    // The state is shared by all the cases, so the load count keeps growing and is compared with
    // this base instead of a fixed number.
    const std::uint64_t booted = load_count();
    on_workspace_change(state, {"/w/root/a.md"});
    producer.fail = c.fail;
    Arc<DirGraph> activated;
    // Runs inside the lazy build, after a.md was taken from the request. When the outer build
    // ends, the generation it was started for is no longer the served one.
    producer.during_build = [&] {
      producer.fail = false;  // the overtaking activation itself builds
      ServedGraph record = build_workspace_graph(state, c.overtaking_root, std::nullopt, std::nullopt);
      // Kept before the record is moved away on the next line; the pointer later shows whose graph
      // is served.
      activated = record.graph;
      activate_workspace_root(state, std::move(record));
      // Puts back the outcome meant for the outer build, which looks at `fail` once this step
      // returns.
      producer.fail = c.fail;
    };
    const int before = graph_changes;
    state.refresh_before_tool();
    producer.fail = false;
    {
      std::shared_lock lock(state.served().mu);
      // Each build makes its own graph, so equal pointers prove that the overtaking graph is
      // served. A load count of exactly one more shows that the outer result was not installed on
      // top.
      EXPECT_EQ(state.served().value.graph.get(), activated.get());
      EXPECT_EQ(state.served().value.load_count, booted + 1);
    }
    EXPECT_EQ(graph_changes, before);
    // Holds in the failing cases too: the failure of an overtaken build is not counted against the
    // new graph.
    EXPECT_EQ(failures(), 0u);
    EXPECT_EQ(pending().has_value(), c.paths_requeued);
    if (c.paths_requeued) {
      EXPECT_EQ(pending()->load_count, booted + 1);
      EXPECT_TRUE(pending()->fs_changed);
      EXPECT_EQ(pending()->changed_paths, (std::set<std::string>{"/w/root/a.md"}));
    }
    // Without this the next case's `boot` of the same root would keep the requeued path. The lock
    // comes after the last `pending()`, which locks the same mutex.
    std::unique_lock lock(state.pending_rebuild().mu);
    state.pending_rebuild().value.reset();
  }
}

TEST_F(WorkspaceServing, AChangeDuringABuildIsRebuiltNextAgainstTheNewGraph) {
  boot();
  on_workspace_change(state, {"/w/root/a.md"});
  // b.md arrives when a.md has already been handed to the running build, so it belongs to the next
  // request.
  producer.during_build = [&] { on_workspace_change(state, {"/w/root/b.md"}); };
  state.refresh_before_tool();
  EXPECT_EQ(load_count(), 2u);
  ASSERT_TRUE(pending().has_value());
  // b.md was recorded while generation 1 was served, yet after the install it is due against
  // generation 2. The next tool call therefore builds it and gives generation 3.
  EXPECT_EQ(pending()->load_count, 2u);
  EXPECT_EQ(pending()->changed_paths, (std::set<std::string>{"/w/root/b.md"}));
  state.refresh_before_tool();
  EXPECT_EQ(load_count(), 3u);
}

TEST_F(WorkspaceServing, TheActivationTransactionReusesBuildsOrRefuses) {
  // Works in two steps: calling the transaction does the build, and `commit` on the result
  // installs it.
  const quillet::ActivationTransaction transaction = workspace_activation_transaction(state);
  quillet::ActivationRequest request;
  request.dir = "/w/root";
  auto prepared = transaction(request);
  ASSERT_NE(prepared, nullptr);
  EXPECT_EQ(load_count(), 0u);  // nothing installed before the commit
  prepared->commit();
  EXPECT_EQ(load_count(), 1u);
  // With Skip for a root that is already served, the commit neither builds nor installs, so both
  // counts stay at 1.
  request.plan.kind = quillet::BuildPlan::Kind::Skip;
  transaction(request)->commit();
  EXPECT_EQ(producer.builds, 1);  // reused
  EXPECT_EQ(load_count(), 1u);

  producer.fail = true;
  request.plan.kind = quillet::BuildPlan::Kind::Head;
  // The failure comes out while preparing, before there is anything to commit, so the served graph
  // is untouched.
  EXPECT_THROW(transaction(request), quillet::Error);
  EXPECT_EQ(load_count(), 1u);

  GraphStateSettings settings;
  // For this kind a missing producer does not fail the activation: the commit succeeds and returns
  // the explanation as text.
  settings.workspace_kind = kLocalWorkspaceGraph;
  const GraphState bare(settings);
  const std::optional<std::string> text = workspace_activation_transaction(bare)(request)->commit();
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("workspace-graph building is not configured"));
  EXPECT_EQ(logs.count("no workspace-graph producer injected; source tools only"), 1);
}

}  // namespace
}  // namespace tovlex::mcp_server

namespace tovlex::mcp_server {
namespace {

TEST(WorkspaceToolHooks, OnlyACallThatMovedTheRootRebuildsTheSkillLayer) {
  quillet::McpServer server;
  // Empty at first, so the first move to "/a" counts as a change of root.
  std::optional<std::string> active;
  // The tool moves the root to its `to` argument; a refusal comes back as a plain text.
  auto route = [&](const char* name) {
    quillet::RegisteredTool tool;
    tool.definition = {{"name", name}, {"description", "d"}, {"inputSchema", {{"type", "object"}}}};
    // Writes the same variable that the root reader passed to `wrap_workspace_tools` returns, so
    // the wrapper can see the root before and after a call.
    tool.handler = [&active](const quillet::ToolCall& call, quillet::RequestContext&) {
      const bool fail = call.arguments && call.arguments->value("fail", false);
      if (call.arguments && call.arguments->value("throw", false)) throw std::runtime_error("protocol");
      // The root moves even when `fail` is set, while `throw` leaves before this point. That lets
      // the test tell an error result from an unmoved root.
      if (call.arguments && call.arguments->contains("to")) active = (*call.arguments)["to"].get<std::string>();
      quillet::Json value = {{"content", quillet::Json::array()}};
      if (fail) value["isError"] = true;
      return quillet::ToolResult{value, true};
    };
    return tool;
  };
  server.insert_tool(route("set_root_dir"));  // a local workspace: no repo_management
  server.insert_tool(route("grep"));
  int rebuilds = 0;
  wrap_workspace_tools(server, [&] { ++rebuilds; }, [&] { return active; });
  EXPECT_FALSE(server.tool_route("repo_management").has_value());
  // Wrapping may replace the handler but must leave the definition that clients see as it was.
  EXPECT_EQ(server.tool_definition("set_root_dir"), route("set_root_dir").definition);

  quillet::RequestContext ctx;
  const auto call = [&](const char* name, quillet::Json args) {
    return server.tool_route(name)->handler(quillet::ToolCall{name, std::move(args)}, ctx);
  };
  const quillet::ToolResult ok = call("set_root_dir", {{"to", "/a"}});
  EXPECT_FALSE(ok.value.contains("isError"));  // the result is handed back unchanged
  EXPECT_EQ(rebuilds, 1);
  // A refusal answered as text, the same root again, an error result, a protocol error.
  call("set_root_dir", quillet::Json::object());
  call("set_root_dir", {{"to", "/a"}});
  // The root does move to "/b" here, so it is the error result alone that holds back the rebuild.
  EXPECT_TRUE(call("set_root_dir", {{"fail", true}, {"to", "/b"}}).value["isError"].get<bool>());
  EXPECT_THROW(call("set_root_dir", {{"throw", true}}), std::runtime_error);
  EXPECT_EQ(rebuilds, 1);
  call("set_root_dir", {{"to", "/c"}});
  EXPECT_EQ(rebuilds, 2);
  // grep moves the root to "/d" without an error, and still the count stays: the rebuild is tied
  // to the wrapped tool, not to the variable.
  call("grep", {{"to", "/d"}});
  EXPECT_EQ(rebuilds, 2);
}

}  // namespace
}  // namespace tovlex::mcp_server
