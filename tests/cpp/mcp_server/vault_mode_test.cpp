// Vault mode's producer over a real vault on disk: the first build through the cache, a restart
// served from it, the change filter, and a lazy rebuild after a watched edit that keeps the
// vectors of notes whose text did not change.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/embeddings/embedding_model.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/graph/schema/embedding_store.h"
#include "mcp_server/activation.h"
#include "mcp_server/tools/graph_reload.h"
#include "mcp_server/tools/state_workspace.h"
#include "mcp_server/vault.h"
#include "quillet/server/logging.h"

namespace tovlex::mcp_server {
namespace {

namespace fs = std::filesystem;
namespace log = quillet::log;

// Case and spaces count: "None" or " none" is taken as a cache path and kept exactly as written,
// not trimmed.
TEST(VaultMode, CacheChoiceTakesOnlyExactlyNoneAsOff) {
  using Kind = VaultCacheChoice::Kind;
  EXPECT_EQ(VaultCacheChoice::from_option(std::nullopt).kind, Kind::Default);
  EXPECT_EQ(VaultCacheChoice::from_option("none").kind, Kind::Off);
  for (const char* text : {"None", "NONE", " none", "none "}) {
    const VaultCacheChoice c = VaultCacheChoice::from_option(text);
    EXPECT_EQ(c.kind, Kind::Path) << text;
    EXPECT_EQ(c.path, text);
  }
}

// Being under the root is a matter of whole components: `/vault2/note.md` begins with the text
// `/v` but lies outside it. For graph files the end of the name decides, so `x.tvx-wal` is ignored
// while `x.tvx.md` is an ordinary note.
TEST(VaultMode, ChangeFilterIgnoresHiddenFoldersAndTheGeneratedCache) {
  const struct {
    const char* path;
    bool relevant;
  } cases[] = {
      {"/v/note.md", true},
      {"/v/sub/deep/note.md", true},
      {"/v/.tovlex/vault.yaml", true},
      {"/v/.tovlex/skills/s.md", true},
      {"/v/.tovlex/recipes/r.cypher", true},
      {"/v/.tovlex/graph.tvx", false},
      {"/v/.tovlex/graph.tvx.lock", false},
      {"/v/.tovlex/graph.tvx.lock-owner", false},
      {"/v/.tovlex/graph.tvx.tmp123", false},
      {"/v/.tovlex/export-manifest.json", false},
      {"/v/.tovlex/sub/graph.tvx", true},  // only the top-level generated names
      {"/v/.git/HEAD", false},
      {"/v/.obsidian/workspace.json", false},
      {"/v/sub/.hidden.md", false},
      {"/v/sub/.trash/old.md", false},
      {"/elsewhere/note.md", false},
      {"/v", false},
      {"/v/../other/note.md", false},
      {"/vault2/note.md", false},
      // A graph file the walk never reads, wherever it lies outside `.tovlex`.
      {"/v/x.tvx", false},
      {"/v/sub/x.tvx-wal", false},
      {"/v/x.tvx.md", true},
      // The server's own cache, whatever its name, and the files beside it.
      {"/v/cache.db", false},
      {"/v/cache.db.lock", false},
      {"/v/cache.db.lock-owner", false},
      {"/v/cache.db.tmp.12.3", false},
      {"/v/cache.dbx", true},
      {"/v/other/cache.db", true},
      {"/v/.tovlex/own.bin", false},
  };
  // Cache paths relative to the root. `cache.db` matches only directly under `/v`, together with
  // its lock and temporary files, so `/v/other/cache.db` and `/v/cache.dbx` still count as
  // changes.
  const std::vector<std::string> own = {"cache.db", ".tovlex/own.bin"};
  for (const auto& c : cases)
    EXPECT_EQ(vault_change_filter("/v", own, c.path), c.relevant) << c.path;
}

// Gives every text the same vector and records the texts, so tests can check what was embedded,
// not how. The vectors must keep the length that `dimension()` reports, here 2.
class CountingModel final : public EmbeddingModel {
 public:
  std::uint64_t dimension() const override { return 2; }
  EmbedResult embed(const std::vector<std::string>& texts) override {
    // Guards the record, so that embedding and `taken()` may run on different threads.
    std::lock_guard lock(mu);
    embedded.insert(embedded.end(), texts.begin(), texts.end());
    return EmbedResult::success(std::vector<std::vector<float>>(texts.size(), {1.0F, 0.5F}));
  }
  std::optional<std::string> model_name() const override { return "counting"; }
  std::optional<std::string> load() override { return std::nullopt; }
  void unload() noexcept override {}
  // Hands over the recorded texts and empties the record, so the next check sees only what was
  // embedded since.
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return std::exchange(embedded, {});
  }
  std::mutex mu;
  std::vector<std::string> embedded;
};

// Collects log messages for as long as it lives. The observer captures this object, so the
// destructor must remove it. `saw` compares whole messages and looks at everything since the start
// or the last `clear`, which is why tests clear before checking that something was not logged.
struct VaultLogs {
  VaultLogs() {
    log::set_observer([this](const log::Event& e) {
      std::lock_guard lock(mu);
      seen.push_back(e.message);
    });
  }
  ~VaultLogs() { log::set_observer({}); }
  bool saw(std::string_view message) {
    std::lock_guard lock(mu);
    return std::find(seen.begin(), seen.end(), message) != seen.end();
  }
  void clear() {
    std::lock_guard lock(mu);
    seen.clear();
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

// Gives each test a vault of its own on disk: two notes of type Task and a `vault.yaml` that has
// their summary embedded. A first build therefore embeds two texts, "first" and "second".
class VaultServing : public ::testing::Test {
 protected:
  VaultServing() {
    std::string tmpl = (fs::temp_directory_path() / "vaultmode.XXXXXX").string();
    // `mkdtemp` writes the chosen name over the X's, so it needs a mutable buffer. `canonical`
    // then resolves links in the temporary path, so that `root` is the real location.
    root = fs::canonical(::mkdtemp(tmpl.data())).string();
    write(".tovlex/vault.yaml", "tovlex_vault: 1\nembed: {Task: summary}\n");
    write("a.md", "---\ntype: Task\nsummary: first\n---\nAlpha.\n");
    write("b.md", "---\ntype: Task\nsummary: second\n---\nBeta.\n");
  }
  ~VaultServing() override {
    // The overload with an error code does not throw on a file system error, which matters inside
    // a destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void write(const std::string& rel, const std::string& text) const {
    const fs::path p = fs::path(root) / rel;
    fs::create_directories(p.parent_path());
    // Replaces the whole file. The stream is a temporary that closes at the end of the statement,
    // so the text is on its way to disk before the caller goes on.
    std::ofstream(p, std::ios::binary) << text;
  }
  // A server's state in vault mode, booted: the initial graph built and installed.
  GraphState boot(VaultCacheChoice cache = {}) {
    GraphStateSettings settings;
    settings.workspace_kind = mode.workspace_graph_kind();
    // `vault_hooks` takes a state, so a bare one is made first, with its embedder set, and the
    // booted state is derived from it.
    GraphState bare(settings);
    bare.set_embedder(model);
    GraphState state = bare.with_workspace_hooks(vault_hooks(bare, root, std::move(cache), report));
    state.set_workspace_refresh(refresh_workspace_graph);
    activate_workspace_root(state, build_workspace_graph(state, root, std::nullopt, std::nullopt));
    return state;
  }
  static std::uint64_t nodes(const GraphState& state) { return active_graph_counts(state)->nodes; }
  // A value here means that a change was noted and the rebuild has not run yet.
  static bool pending(const GraphState& state) {
    std::shared_lock lock(state.pending_rebuild().mu);
    return state.pending_rebuild().value.has_value();
  }

  std::string root;
  ServeMode mode{ServeMode::Kind::Vault};
  // The model and the report slot are shared by all boots of one test, so texts embedded by the
  // first boot stay recorded until `taken()` is called.
  std::shared_ptr<CountingModel> model = std::make_shared<CountingModel>();
  std::shared_ptr<VaultReportSlot> report = std::make_shared<VaultReportSlot>();
  VaultLogs logs;
};

TEST_F(VaultServing, FirstBuildWritesTheCacheAndARestartIsServedFromIt) {
  const GraphState first = boot();
  EXPECT_TRUE(logs.saw("vault built from its notes"));
  EXPECT_TRUE(fs::is_regular_file(root + "/.tovlex/graph.tvx"));
  EXPECT_EQ(model->taken().size(), 2u);
  {
    // The inner block frees this lock before the second boot, which is given the same slot.
    std::lock_guard lock(report->mu);
    ASSERT_TRUE(report->report.has_value());
    EXPECT_EQ(report->report->concepts, 2u);
  }
  // Without this, the build message of the first boot would still be found after the restart.
  logs.clear();
  const GraphState restarted = boot();
  EXPECT_TRUE(logs.saw("vault served from its cached graph (nothing under the root has changed)"));
  EXPECT_FALSE(logs.saw("vault built from its notes"));
  EXPECT_TRUE(model->taken().empty());
  EXPECT_EQ(nodes(restarted), nodes(first));
}

TEST_F(VaultServing, CacheNoneBuildsEveryTimeAndWritesNothing) {
  boot(VaultCacheChoice::from_option("none"));
  logs.clear();
  boot(VaultCacheChoice::from_option("none"));
  EXPECT_TRUE(logs.saw("vault built from its notes"));
  EXPECT_FALSE(fs::exists(root + "/.tovlex/graph.tvx"));
}

TEST_F(VaultServing, AWatchedNoteEditRebuildsOnTheNextToolCallKeepingUnchangedVectors) {
  const GraphState state = boot();
  const std::uint64_t before = nodes(state);
  // Drops the two texts of the first build, so the check after the rebuild sees only what the
  // rebuild embedded.
  model->taken();
  auto watch = start_workspace_watch(ServeMode{ServeMode::Kind::Vault, root}, state);
  ASSERT_NE(watch, nullptr);
  // Gives the watch time to start before the first write.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // Hidden folders and the cache file itself tag nothing.
  write(".git/HEAD", "ref: refs/heads/main\n");
  write(".obsidian/app.json", "{}\n");
  write(".tovlex/graph.tvx.lock-owner", "x\n");
  // A change that must not be tagged can only be shown by waiting long enough for a wrong tag to
  // turn up.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_FALSE(pending(state));

  write("c.md", "---\ntype: Task\nsummary: third\n---\nGamma.\n");
  // Polls for up to 40 × 100 ms, about 4 s, and goes on as soon as the change is tagged.
  for (int i = 0; i < 40 && !pending(state); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(pending(state));
  // The tag alone rebuilds nothing; the work happens inside this call, as it would ahead of a tool
  // call.
  state.refresh_before_tool();
  EXPECT_TRUE(logs.saw("rebuilding workspace graph (lazy, FS changed)"));
  // The rebuild's own steps: the vectors carried over, then the one embedding target.
  EXPECT_TRUE(logs.saw("vault rebuild carried embeddings"));
  EXPECT_TRUE(logs.saw("vault embed target"));
  EXPECT_FALSE(logs.saw("vault embed target failed"));
  EXPECT_EQ(nodes(state), before + 1);
  // The two unchanged notes were carried, only the new one embedded.
  EXPECT_EQ(model->taken(), std::vector<std::string>{"third"});
  {
    // Held for the rest of the block, because `store` points into the served graph. Its three
    // slots are the two carried vectors and the new one.
    std::shared_lock lock(state.served().mu);
    const EmbeddingStore* store = node_store(*state.served().value.graph, "Task", "summary");
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->slot_count(), 3u);
  }
  // The cache rewrite by that rebuild tags nothing; an edit of vault.yaml does.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_FALSE(pending(state));
  write(".tovlex/vault.yaml", "tovlex_vault: 1\n");
  for (int i = 0; i < 40 && !pending(state); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(pending(state));
}

TEST_F(VaultServing, AFailedRebuildKeepsTheServedGraph) {
  const GraphState state = boot();
  const std::uint64_t before = nodes(state);
  // The bracket is never closed, so the file is not valid YAML and the rebuild has to fail.
  write(".tovlex/vault.yaml", "tovlex_vault: [not, a, number\n");
  // Reports the change directly instead of through a watch, so the test needs no waiting.
  on_workspace_change(state, {root + "/.tovlex/vault.yaml"});
  state.refresh_before_tool();
  EXPECT_TRUE(logs.saw("lazy workspace graph rebuild failed"));
  EXPECT_EQ(nodes(state), before);
  // The old graph keeps answering, but from now on a warning goes with it.
  EXPECT_TRUE(served_file_warning(state).has_value());
}

}  // namespace
}  // namespace tovlex::mcp_server
