/*
 * Checks the state that tools share about the served graph: how paths and workspace targets
 * compare, when a recorded rebuild failure is still reported, and that copies of a GraphState
 * share their parts. Two helpers write the served graph and the failure record straight into the
 * state, each under that part's own lock, and release it before the queries run. Root, revisions
 * and load count together identify a generation. RefreshGate is tested separately, with threads
 * competing for it.
 */
#include "mcp_server/tools/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex::mcp_server {
namespace {

using Revs = std::optional<std::vector<std::string>>;

TEST(ServedGraphState, LoadCountSaturates) {
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  // The count identifies a generation, so it must not wrap round to 0: one below the top still
  // steps up, and the top stays where it is.
  EXPECT_EQ(next_load_count(0), 1u);
  EXPECT_EQ(next_load_count(kTop - 1), kTop);
  EXPECT_EQ(next_load_count(kTop), kTop);
}

TEST(ServedGraphState, PathsCompareComponentByComponent) {
  // The comparison works on the text of the paths. Doubled and trailing slashes and an inner "."
  // make no difference, but a leading "./" counts and ".." is not resolved, so /a/../b differs
  // from /b.
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"a/b", "a//b", true},  {"a/b/", "a/b", true},    {"a/./b", "a/b", true},
      {"/a", "a", false},     {"./a", "a", false},      {"/a/../b", "/b", false},
      {"/w/g.tvx", "/w/g.tvx", true}, {"g.tvx", "h.tvx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(same_path(c.a, c.b), c.same);
  }
}

TEST(ServedGraphState, TargetsCompareRootAndRevisions) {
  // same_target looks at the root and the revisions and ignores the count; compatible also needs
  // the count to match. That is why generation 5 against 4 is the same target but not compatible.
  const WorkspaceTarget served{"/w/repo", Revs{{"alpha", "HEAD"}}, 4};
  const struct {
    WorkspaceTarget other;
    bool same;
    bool compatible;
  } cases[] = {
      {{"/w/repo/", Revs{{"alpha", "HEAD"}}, 4}, true, true},
      {{"/w/repo", Revs{{"alpha", "HEAD"}}, 5}, true, false},  // a newer generation
      {{"/w/repo", Revs{{"HEAD", "alpha"}}, 4}, false, false},  // order counts
      {{"/w/repo", Revs{{"alpha"}}, 4}, false, false},
      {{"/w/repo", std::nullopt, 4}, false, false},  // absent is not a list
      {{"/w/other", Revs{{"alpha", "HEAD"}}, 4}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.other.root);
    EXPECT_EQ(same_target(served, c.other), c.same);
    EXPECT_EQ(compatible(served, c.other), c.compatible);
  }
  const WorkspaceTarget no_revs{"/w/repo", std::nullopt, 1};
  EXPECT_TRUE(same_target(no_revs, WorkspaceTarget{"/w/repo", std::nullopt, 9}));
  // An empty list of revisions is not the same as having none.
  EXPECT_FALSE(same_target(no_revs, WorkspaceTarget{"/w/repo", Revs{std::vector<std::string>{}}, 1}));
}

// Serves a workspace-built graph with `root` and `load_count`.
void serve(const GraphState& state, std::optional<std::string> root, std::uint64_t load_count) {
  std::unique_lock lock(state.served().mu);
  ServedGraph& served = state.served().value;
  served.source_path = ServedSource::without_path();
  served.root = std::move(root);
  // Fixed to the same revisions that record_failure uses, so a served graph and a failure can
  // differ only in root and load count.
  served.revs = Revs{{"HEAD"}};
  served.graph = make_arc<DirGraph>();
  served.load_count = load_count;
}

void record_failure(const GraphState& state, std::string root, std::uint64_t load_count,
                    std::uint32_t failures) {
  // The failure record has a mutex of its own, apart from the one that guards the served graph.
  std::unique_lock lock(state.rebuild_failure().mu);
  state.rebuild_failure().value =
      RebuildFailureRecord{"build broke", RebuildTarget{std::move(root), Revs{{"HEAD"}}, load_count},
                           SystemTime{} + std::chrono::seconds(100), failures};
}

TEST(ServedGraphState, WorkspaceTargetNeedsAServedRoot) {
  GraphState state(GraphStateSettings{kWorkspaceGraph});
  EXPECT_FALSE(state.served_workspace_target());  // nothing served yet
  // A graph is served now, but without a root there is still no target.
  serve(state, std::nullopt, 1);
  EXPECT_FALSE(state.served_workspace_target());
  // Here the root is normalised, ".." included, and comes back as /w/repo; same_path alone would
  // not do that.
  serve(state, "/w/./repo/sub/..", 3);
  const std::optional<WorkspaceTarget> target = state.served_workspace_target();
  ASSERT_TRUE(target);
  EXPECT_EQ(target->root, "/w/repo");
  EXPECT_EQ(target->revisions, Revs{{"HEAD"}});
  EXPECT_EQ(target->load_count, 3u);
}

TEST(ServedGraphState, RebuildFailureShowsOnlyForTheServedGeneration) {
  GraphState state(GraphStateSettings{kWorkspaceGraph});
  serve(state, "/w/repo", 2);
  // Three failures reach the retry limit of 3, so keeps_failing is set; with two, further down, it
  // is not.
  record_failure(state, "/w/repo", 2, 3);
  std::optional<LastRebuildFailure> failure = state.last_rebuild_failure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->error, "build broke");
  EXPECT_EQ(failure->failures, 3u);
  EXPECT_EQ(failure->retry_limit, 3u);
  EXPECT_TRUE(failure->keeps_failing);

  record_failure(state, "/w/repo", 2, 2);
  ASSERT_TRUE(state.last_rebuild_failure());
  EXPECT_FALSE(state.last_rebuild_failure()->keeps_failing);

  // A new generation is installed: the record still holds the old failure, which no longer
  // describes what is served.
  serve(state, "/w/repo", 3);
  EXPECT_FALSE(state.last_rebuild_failure());
  // The load count matches the record again, but the root does not, so the failure stays hidden.
  serve(state, "/w/elsewhere", 2);
  EXPECT_FALSE(state.last_rebuild_failure());
}

TEST(RefreshGate, AdmitsOneHolderAtATime) {
  RefreshGate gate;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Held until the end of the loop body, so both changes to inside happen while the gate is
        // closed to the other threads.
        RefreshGate::Hold hold(gate);
        const int now = ++inside;
        int seen = most.load();
        // Raises most to now unless it is already that high. A failed exchange reloads seen, so
        // the loop ends once another thread has stored an equal or larger value.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inside;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(gate.waiters(), 0u);
}

TEST(ServedGraphState, ClonesShareEveryPart) {
  GraphState state;
  // Copied before the callback is set, so the call below shows that the copy shares the callback
  // and did not just receive its value.
  const GraphState clone = state;
  int calls = 0;
  state.set_on_graph_changed([&] { ++calls; });
  clone.notify_graph_changed();
  EXPECT_EQ(calls, 1);
  serve(clone, "/w/repo", 7);
  // Taken only after serve has returned and released its exclusive lock on the same shared mutex;
  // holding it earlier would block serve.
  std::shared_lock lock(state.served().mu);
  EXPECT_EQ(state.served().value.load_count, 7u);
}

}  // namespace
}  // namespace tovlex::mcp_server
