#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "quillet/workspace/activation_fixture.h"
#include "quillet/workspace/helpers.h"

namespace tovlex::quillet::ws_test {
namespace {

namespace fs = std::filesystem;

std::string days_ago(int days) {
  return format_utc_timestamp(std::chrono::system_clock::now() - std::chrono::hours(24 * days));
}

class RepoManagement : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream_.add("acme/widget");
    ws_ = Workspace::init_repos(ws_dir_, 7);
    ws_ = Workspace::with_activation_transaction(std::move(ws_), host_.transaction());
  }
  std::string call(std::optional<std::string> name, bool del = false, bool update = false,
                   bool force = false) {
    return ws_->repo_management(name, del, update, force, std::nullopt);
  }
  std::string clone_dir(const std::string& name) const { return ws_dir_ + "/repos/" + name; }

  Upstream upstream_;
  TempDir top_{"quillet_rm_"};
  std::string ws_dir_ = top_.child("ws");
  RecordingTransaction host_;
  WorkspaceHandle ws_;
};

TEST_F(RepoManagement, CloneListRefreshAndDelete) {
  EXPECT_EQ(call(std::nullopt), "No repos cloned yet. Call repo_management('org/repo') to clone one.");
  EXPECT_EQ(call(std::nullopt, false, true),
            "No active repository. Call repo_management('org/repo') first.");

  EXPECT_EQ(call("acme/widget"), "Cloned 'acme/widget' at " + clone_dir("acme/widget") + ".");
  EXPECT_EQ(call(std::nullopt), "1 live repo(s):\n  acme/widget [active]  (1 access, last just now)");
  EXPECT_EQ(call("acme/widget"), "Activated (already up to date) 'acme/widget' at " +
                                     clone_dir("acme/widget") +
                                     ". [build skipped: HEAD matches last-built SHA]");
  upstream_.commit("acme/widget", "NEW", "x");
  // update refreshes the active repository whatever name and delete say.
  EXPECT_EQ(call("other/name", true, true), "Updated 'acme/widget' at " + clone_dir("acme/widget") + ".");
  EXPECT_EQ(call(std::nullopt), "1 live repo(s):\n  acme/widget [active]  (3 accesses, last just now)");

  EXPECT_EQ(call("acme/widget", true), "Deleted repo. Active repo cleared.");
  EXPECT_FALSE(fs::exists(ws_dir_ + "/repos/acme")) << "the emptied organisation directory goes too";
  EXPECT_EQ(ws_->active_repo(), std::nullopt);
  EXPECT_EQ(ws_->read_state()->published, std::nullopt);
  EXPECT_EQ(call("acme/widget", true), "Nothing to delete — 'acme/widget' not found.");
  EXPECT_EQ(call(std::nullopt, false, true),
            "No active repository. Call repo_management('org/repo') first.");
  EXPECT_EQ(call(std::nullopt),
            "1 stale repo(s):\n  acme/widget  [STALE — re-fetch with repo_management('acme/widget')]  "
            "(3 accesses, last just now)");
  // Activated again, the stale entry is live.
  EXPECT_EQ(call("acme/widget"), "Cloned 'acme/widget' at " + clone_dir("acme/widget") + ".");
  EXPECT_FALSE(ws_->load_inventory_locked().at("acme/widget").stale);
}

TEST_F(RepoManagement, BadNamesAreTextsAndNeverBecomeDirectories) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const std::string slash = "Expected 'org/repo' (exactly one slash).";
  const std::string chars = "Letters/digits/dots/hyphens/underscores only.";
  const Case cases[] = {
      {"acme/..", "Invalid repo name \"acme/..\". " + chars},
      {"../acme", "Invalid repo name \"../acme\". " + chars},
      {"a/b/c", "Invalid repo name \"a/b/c\". " + slash},
      {"acme", "Invalid repo name \"acme\". " + slash},
      {"/acme", "Invalid repo name \"/acme\". " + slash},
      {"acme/", "Invalid repo name \"acme/\". " + slash},
      {"", "Invalid repo name \"\". " + slash},
      {"acme/wid get", "Invalid repo name \"acme/wid get\". " + chars},
      {"acme/-x", std::string()},  // allowed characters: it goes to git, which finds no such repository
      {"ac\"me/x", "Invalid repo name \"ac\\\"me/x\". " + chars},
  };
  for (const Case& c : cases) {
    for (const bool del : {false, true}) {
      const std::string got = call(c.name, del);
      if (c.expected.empty()) {
        EXPECT_TRUE(got.starts_with(del ? "Nothing to delete" : "activate failed: ")) << got;
      } else {
        EXPECT_EQ(got, c.expected);
      }
    }
  }
  std::vector<std::string> made;
  for (const auto& e : fs::recursive_directory_iterator(top_.path())) made.push_back(e.path().string());
  for (const std::string& p : made) {
    EXPECT_EQ(p.find(" "), std::string::npos) << p;
    EXPECT_EQ(p.find("/repos/acme/"), std::string::npos) << p;
  }
  EXPECT_TRUE(host_.requests().empty());
  EXPECT_EQ(ws_->active_repo(), std::nullopt);
}

TEST_F(RepoManagement, IdleClonesAreSweptAndTheActiveOneNever) {
  call("acme/widget");
  fs::create_directories(clone_dir("acme/old"));
  fs::create_directories(clone_dir("gone/fresh"));
  fs::create_directories(clone_dir("solo/odd"));
  {
    auto guard = ws_->lock_inventory();
    InventoryMap inv = ws_->load_inventory();
    inv["acme/old"] = InventoryEntry{days_ago(10), days_ago(10), 1, false, std::nullopt, std::nullopt};
    inv["gone/fresh"] = InventoryEntry{days_ago(6), days_ago(6), 2, false, std::nullopt, std::nullopt};
    inv["solo/odd"] = InventoryEntry{"garbage", "garbage", 0, false, std::nullopt, std::nullopt};
    inv["bad/../x"] = InventoryEntry{days_ago(99), days_ago(99), 0, false, std::nullopt, std::nullopt};
    inv["acme/widget"].last_accessed = days_ago(50);  // active: never swept
    ws_->save_inventory(inv);
  }
  EXPECT_EQ(call(std::nullopt),
            "[Swept 2 idle repo(s) (>7d): acme/old, solo/odd]\n\n"
            "3 live repo(s):\n"
            "  acme/widget [active]  (1 access, last 50d ago)\n"
            "  bad/../x  (0 accesses, last 99d ago)\n"
            "  gone/fresh  (2 accesses, last 6d ago)\n\n"
            "2 stale repo(s):\n"
            "  acme/old  [STALE — re-fetch with repo_management('acme/old')]  (1 access, last 10d ago)\n"
            "  solo/odd  [STALE — re-fetch with repo_management('solo/odd')]  (0 accesses, last unknown)");
  EXPECT_FALSE(fs::exists(clone_dir("acme/old")));
  EXPECT_FALSE(fs::exists(ws_dir_ + "/repos/solo")) << "its organisation directory was emptied";
  EXPECT_TRUE(fs::exists(clone_dir("acme/widget")));
  EXPECT_TRUE(fs::exists(clone_dir("gone/fresh")));
  // Already stale: not swept again, and an invalid name is still reported after the sweep.
  EXPECT_EQ(call("a/b/c"), "Invalid repo name \"a/b/c\". Expected 'org/repo' (exactly one slash).");
}

TEST_F(RepoManagement, OrganisationDirectoriesWithOnlyHiddenEntriesArePruned) {
  fs::create_directories(ws_dir_ + "/repos/empty/.cache");
  fs::create_directories(ws_dir_ + "/repos/kept/repo");
  prune_empty_org_dirs(*ws_);
  EXPECT_FALSE(fs::exists(ws_dir_ + "/repos/empty"));
  EXPECT_TRUE(fs::exists(ws_dir_ + "/repos/kept/repo"));
}

TEST(GitMessages, CredentialsInUrlsAreLeftOut) {
  const std::pair<std::string, std::string> cases[] = {
      {"fatal: unable to access 'https://user:tok3n@host.example/a/b.git/': 403",
       "fatal: unable to access 'https://host.example/a/b.git/': 403"},
      {"remote: https://x@h/p and ssh://git@h:22/q", "remote: https://h/p and ssh://h:22/q"},
      {"no url here", "no url here"},
      {"https://h/p@q", "https://h/p@q"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_url_credentials(in), out);
}

TEST(RepoManagementLocal, RefusesNamesAndDeleteAndRebuildsTheRoot) {
  GitIsolation isolation;
  TempDir top("quillet_rml_");
  fs::create_directories(top.child("root"));
  write_text(top.child("root/a.txt"), "a");
  WorkspaceHandle ws = Workspace::open_local(top.child("root"));
  const std::string root = fs::canonical(top.child("root")).string();
  for (const std::string& name : {std::string(), std::string("acme/widget")}) {
    EXPECT_EQ(ws->repo_management(name, true, true, false, std::nullopt),
              "Local-workspace mode does not accept a repo name. Use `set_root_dir(path)` to switch the "
              "active root, or pass `update=true` / `force_rebuild=true` to rebuild against the current "
              "root.");
  }
  EXPECT_EQ(ws->repo_management(std::nullopt, true, false, false, std::nullopt),
            "Local-workspace mode does not support `delete`. The root is owned by the operator; remove "
            "it manually.");
  for (const bool update : {false, true}) {
    ws->repo_management(std::nullopt, false, update, false, std::nullopt);
  }
  EXPECT_EQ(ws->repo_management(std::nullopt, false, false, false, std::nullopt),
            "Activated (already up to date) 'local/root' at " + root +
                ". [build skipped: HEAD matches last-built SHA]");
  EXPECT_EQ(ws->load_inventory_locked().at("local/root").access_count, 3u);

  WorkspaceHandle unrooted = Workspace::open_local_unrooted();
  EXPECT_EQ(unrooted->repo_management(std::nullopt, false, true, false, std::nullopt), "No active local root.");
}

}  // namespace
}  // namespace tovlex::quillet::ws_test
