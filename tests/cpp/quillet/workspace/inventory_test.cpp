/*
 * Covers the inventory file that records each clone's times, access count, stale flag and last
 * build. The first tests write the file by hand or through the workspace and check how it is read,
 * its exact layout, its updates and a failed save. The later ones start workspaces on prepared
 * directories and check how the inventory is reconciled with the clones found there, and that a
 * failed start does not save it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/util/durable_file.h"
#include "quillet/error.h"
#include "quillet/workspace/git_fixture.h"
#include "quillet/workspace/helpers.h"
#include "quillet/workspace/workspace.h"

namespace tovlex::quillet::ws_test {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so for a symbolic link it gives the time of the link itself and not of its target.
std::int64_t mtime_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mtim.tv_sec;
}

void set_mtime(const std::string& path, std::int64_t seconds) {
  // The first element is the access time, the second the modification time; both get the same
  // whole second.
  const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class Inventory : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates the directory and an empty inventory first, so the tests can overwrite the file at
    // path_ with their own text.
    ws_ = Workspace::init_repos(top_.child("ws"), 30);
    path_ = *ws_->inventory_path();
  }
  InventoryMap load() const { return ws_->load_inventory_locked(); }
  void put(const std::string& text) const { write_text(path_, text); }

  TempDir top_{"quillet_inventory_"};
  WorkspaceHandle ws_;
  std::string path_;
};

TEST_F(Inventory, AnythingWrongReadsAsEmpty) {
  // The valid text that the cases below vary. Checking first that it loads shows that a rejected
  // case fails for its own defect.
  const std::string ok = R"({"a/b": {"cloned_at": "x", "last_accessed": "y"}})";
  put(ok);
  ASSERT_EQ(load().size(), 1u) << "the baseline reads";
  // In the last text the byte 0xff sits in an ordinary literal between two raw ones, because a raw
  // literal would keep the escape as four characters.
  const std::string cases[] = {
      "",
      "[]",
      "{",
      R"({"a/b": {"cloned_at": "x"}})",                                  // no last_accessed
      R"({"a/b": {"last_accessed": "y"}})",                              // no cloned_at
      R"({"a/b": {"cloned_at": 1, "last_accessed": "y"}})",              // wrong type
      R"({"a/b": {"cloned_at": "x", "last_accessed": "y", "access_count": -1}})",
      R"({"a/b": {"cloned_at": "x", "last_accessed": "y", "access_count": 1.5}})",
      R"({"a/b": {"cloned_at": "x", "last_accessed": "y", "stale": "no"}})",
      R"({"a/b": {"cloned_at": "x", "last_accessed": "y", "last_built_revs": "v1"}})",
      R"({"a/b": {"cloned_at": "x", "last_accessed": "y", "last_built_revs": [1]}})",
      R"({"a/b": {"cloned_at": "x", "last_accessed": "y", "last_built_sha": 5}})",
      R"({"a/b": {"cloned_at": "x", "cloned_at": "z", "last_accessed": "y"}})",  // a field twice
      R"({"a/b": []})",
      ok + " x",                                                        // text after the object
      R"({"a/b": {"cloned_at": "caf)" "\xff" R"(", "last_accessed": "y"}})",  // not UTF-8
  };
  for (const std::string& text : cases) {
    put(text);
    EXPECT_TRUE(load().empty()) << text;
  }
  fs::remove(path_);
  EXPECT_TRUE(load().empty()) << "missing file";
}

TEST_F(Inventory, ReadsDefaultsAndIgnoresUnknownMembers) {
  // The unknown member "foo" holds "x" twice and is still skipped without harm, whereas a known
  // field given twice makes the whole file read as empty.
  put(R"( {"a/b": {"last_accessed": "y", "foo": {"x": 1, "x": 2}, "cloned_at": "x",
       "last_built_sha": null, "last_built_revs": null},
      "c/d": {"cloned_at": "1", "last_accessed": "2", "access_count": 7, "stale": true,
              "last_built_sha": "abc", "last_built_revs": 3},
      "e/f": {"cloned_at": "1", "last_accessed": "2", "last_built_revs": ["v1", "main"]}} )");
  const InventoryMap m = load();
  ASSERT_EQ(m.size(), 3u);
  // An absent access_count reads as 0 and an absent stale as false; a null build field is the same
  // as a missing one.
  EXPECT_EQ(m.at("a/b"), (InventoryEntry{"x", "y", 0, false, std::nullopt, std::nullopt}));
  // The form of last_built_revs decides its kind: a number is a count, an array is a list of
  // names.
  EXPECT_EQ(m.at("c/d"), (InventoryEntry{"1", "2", 7, true, "abc", RevsRequest::count(3)}));
  EXPECT_EQ(m.at("e/f").last_built_revs, RevsRequest::list({"v1", "main"}));
  // Saved again: the defaults are written, the unknown member and the nulls are not.
  {
    // Held only for the save; the block ends, and the lock with it, before the file is read back.
    auto lock = ws_->lock_inventory();
    ws_->save_inventory({{"a/b", m.at("a/b")}});
  }
  EXPECT_EQ(read_text(path_),
            "{\n  \"a/b\": {\n    \"cloned_at\": \"x\",\n    \"last_accessed\": \"y\",\n"
            "    \"access_count\": 0,\n    \"stale\": false\n  }\n}");
}

TEST_F(Inventory, WriterLayoutIsExact) {
  InventoryMap m;
  m["acme/widget"] = {"2025-01-01T00:00:00", "2025-01-02T00:00:00", 2, false, "deadbeef",
                      RevsRequest::list({"v1.0", "HEAD"})};
  m["Acme/zeta"] = {"t\"q\\\b\t\n\f\r\x01\x1f\x7f", "caf\xc3\xa9", 0, true, std::nullopt,
                    RevsRequest::count(4)};
  // An empty list is not the same as no list: it is written as [] on one line and must come back
  // as a list.
  m["e/mpty"] = {"a", "b", 0, false, std::nullopt, RevsRequest::list({})};
  {
    auto lock = ws_->lock_inventory();
    ws_->save_inventory(m);
  }
  // Names in byte order (upper case first), escapes lower-case, no final line break.
  EXPECT_EQ(read_text(path_),
            "{\n"
            "  \"Acme/zeta\": {\n"
            "    \"cloned_at\": \"t\\\"q\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\",\n"
            "    \"last_accessed\": \"caf\xc3\xa9\",\n"
            "    \"access_count\": 0,\n"
            "    \"stale\": true,\n"
            "    \"last_built_revs\": 4\n"
            "  },\n"
            "  \"acme/widget\": {\n"
            "    \"cloned_at\": \"2025-01-01T00:00:00\",\n"
            "    \"last_accessed\": \"2025-01-02T00:00:00\",\n"
            "    \"access_count\": 2,\n"
            "    \"stale\": false,\n"
            "    \"last_built_sha\": \"deadbeef\",\n"
            "    \"last_built_revs\": [\n"
            "      \"v1.0\",\n"
            "      \"HEAD\"\n"
            "    ]\n"
            "  },\n"
            "  \"e/mpty\": {\n"
            "    \"cloned_at\": \"a\",\n"
            "    \"last_accessed\": \"b\",\n"
            "    \"access_count\": 0,\n"
            "    \"stale\": false,\n"
            "    \"last_built_revs\": []\n"
            "  }\n"
            "}");
  EXPECT_EQ(load(), m) << "what is written reads back the same";
}

TEST_F(Inventory, TouchAndRecordBuild) {
  // Touching a name without an entry creates one, even with "current", and sets both times to the
  // same moment.
  ws_->touch_entry("acme/new", "current");
  InventoryEntry e = load().at("acme/new");
  EXPECT_EQ(e.access_count, 1u);
  EXPECT_EQ(e.cloned_at, e.last_accessed);
  EXPECT_FALSE(e.stale);
  EXPECT_TRUE(parse_utc_seconds(e.cloned_at).has_value());

  // "updated" keeps cloned_at, "cloned" renews it, and a touch clears stale.
  put(R"({"acme/new": {"cloned_at": "2000-01-01T00:00:00", "last_accessed": "x",
          "access_count": 5, "stale": true}})");
  // The count goes from 5 to 6 here and to 7 with the next touch; last_accessed held no valid time
  // and is simply replaced.
  ws_->touch_entry("acme/new", "updated");
  e = load().at("acme/new");
  EXPECT_EQ(e.cloned_at, "2000-01-01T00:00:00");
  EXPECT_EQ(e.access_count, 6u);
  EXPECT_FALSE(e.stale);
  ws_->touch_entry("acme/new", "cloned");
  e = load().at("acme/new");
  EXPECT_EQ(e.cloned_at, e.last_accessed);
  EXPECT_EQ(e.access_count, 7u);

  ws_->record_build("acme/new", "abc123", RevsRequest::list({"v1"}));
  EXPECT_EQ(ws_->lookup_last_built_sha("acme/new"), "abc123");
  EXPECT_EQ(ws_->lookup_last_built_revs("acme/new"), RevsRequest::list({"v1"}));
  ws_->record_build("acme/new", "def456", std::nullopt);
  EXPECT_EQ(ws_->lookup_last_built_sha("acme/new"), "def456");
  EXPECT_EQ(ws_->lookup_last_built_revs("acme/new"), std::nullopt) << "absent revs remove the old";

  // Without an entry nothing is written.
  const std::string before = read_text(path_);
  // Unlike a touch, recording a build does not create an entry.
  ws_->record_build("acme/other", "x", std::nullopt);
  EXPECT_EQ(read_text(path_), before);
  EXPECT_EQ(ws_->lookup_last_built_sha("acme/other"), std::nullopt);
}

// Only the rename fails, so the new content has already gone to a temporary file, which the failed
// save then has to remove.
int fail_rename(IoOp op) { return op == IoOp::Rename ? EIO : 0; }

TEST_F(Inventory, AFailedSaveLeavesTheOldFileWhole) {
  ws_->touch_entry("acme/kept", "cloned");
  const std::string before = read_text(path_);
  set_io_fault_hook(fail_rename);
  // This entry must not show up in the file: the comparison further down expects the bytes from
  // before the fault was set.
  ws_->touch_entry("acme/lost", "cloned");  // the save fails; the touch ignores that
  try {
    auto lock = ws_->lock_inventory();
    // Saving an empty map would erase acme/kept if any of it reached the real file.
    ws_->save_inventory({});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "failed to write " + path_);
    ASSERT_NE(e.cause(), nullptr);
  }
  // The hook stays in force until it is reset, so it is cleared before the remaining checks and
  // later tests.
  set_io_fault_hook(nullptr);
  EXPECT_EQ(read_text(path_), before);
  for (const auto& entry : fs::directory_iterator(top_.child("ws"))) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos)
        << "no temporary file left: " << entry.path();
  }
}

TEST(InventoryPath, LocalAndEmptyBase) {
  TempDir dir("quillet_invpath_");
  WorkspaceHandle local = Workspace::open_local(dir.path());
  local->touch_entry("local/x", "current");
  // The path is built on the canonical directory, since a local workspace resolves its root.
  EXPECT_TRUE(fs::exists(fs::canonical(dir.path()).string() + "/.mcp-workspace/inventory.json"));
  EXPECT_FALSE(fs::exists(dir.child("inventory.json")));
  // A state directory, once set, is the base and stays.
  EXPECT_TRUE(local->set_state_dir(dir.child("state")));
  // The second call is refused with false, and the paths below still lie under the first
  // directory.
  EXPECT_FALSE(local->set_state_dir(dir.child("other")));
  EXPECT_EQ(local->inventory_path(), dir.child("state") + "/.mcp-workspace/inventory.json");
  EXPECT_EQ(local->repos_dir(), dir.child("state") + "/repos");
  // An empty base: nothing read, nothing written.
  WorkspaceHandle empty = make_arc<Workspace>("", true, 0, nullptr);
  EXPECT_EQ(empty->inventory_path(), std::nullopt);
  empty->touch_entry("x/y", "cloned");
  EXPECT_TRUE(empty->load_inventory_locked().empty());
}

class InitRepos : public ::testing::Test {
 protected:
  TempDir top_{"quillet_init_"};
};

TEST_F(InitRepos, EmptyDirectoryGetsReposAndAnEmptyInventory) {
  const std::string dir = top_.child("deep/ws");  // missing parents are created
  WorkspaceHandle ws = Workspace::init_repos(dir, 7);
  EXPECT_TRUE(fs::is_directory(dir + "/repos"));
  EXPECT_EQ(read_text(dir + "/inventory.json"), "{}");
  EXPECT_FALSE(ws->is_local());
  EXPECT_EQ(ws->root(), dir);
  EXPECT_EQ(ws->stale_after_days(), 7u);
  EXPECT_EQ(ws->active_repo(), std::nullopt);
  EXPECT_EQ(ws->active_root(), std::nullopt);
  EXPECT_EQ(ws->root_origin(), RootOrigin::Operator);
  // Starting up is not an activation, so the counter is still 0 and the first request will be
  // number 1.
  EXPECT_EQ(ws->request_counter().load(), 0u);
}

TEST_F(InitRepos, ReconcilesTheInventoryWithTheClonesOnDisk) {
  const std::string ws_dir = top_.child("ws");
  // Clones lie two levels down, as organisation and name. Dot names are passed over at both
  // levels: .cache as an organisation and .tmp as a name.
  for (const char* d : {"repos/acme/widget", "repos/acme/.tmp", "repos/.cache/x", "repos/acme/kept",
                        "repos/real-org/real"}) {
    fs::create_directories(ws_dir + "/" + d);
  }
  // One plain file at each level, to show that only directories are taken for clones.
  write_text(ws_dir + "/repos/README", "not a clone");
  write_text(ws_dir + "/repos/acme/notes.txt", "not a clone");
  // A symbolic link to a directory counts (its status is followed); its own time is used.
  fs::create_directory_symlink(ws_dir + "/repos/real-org", ws_dir + "/repos/linked");
  // 951782400 is 2000-02-29T00:00:00. A clone without an entry gets its directory's modification
  // time as both cloned_at and last_accessed.
  set_mtime(ws_dir + "/repos/acme/widget", 951782400);
  // The three cases of the comparison: acme/gone has an entry but no directory, acme/kept has
  // both, and acme/widget has only a directory.
  write_text(ws_dir + "/inventory.json",
             R"({"acme/gone": {"cloned_at": "a", "last_accessed": "b", "access_count": 3},
                 "acme/kept": {"cloned_at": "a", "last_accessed": "b", "stale": true}})");

  WorkspaceHandle ws = Workspace::init_repos(ws_dir, 30);
  const InventoryMap m = ws->load_inventory_locked();
  std::vector<std::string> names;
  for (const auto& [name, e] : m) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"acme/gone", "acme/kept", "acme/widget", "linked/real",
                                             "real-org/real"}));
  // The entry is marked and kept, not removed, so its access count of 3 survives.
  EXPECT_TRUE(m.at("acme/gone").stale) << "its clone is missing";
  EXPECT_EQ(m.at("acme/gone").access_count, 3u);
  EXPECT_TRUE(m.at("acme/kept").stale) << "a found clone keeps its stale value";
  EXPECT_EQ(m.at("acme/widget"),
            (InventoryEntry{"2000-02-29T00:00:00", "2000-02-29T00:00:00", 0, false, std::nullopt,
                            std::nullopt}));
  EXPECT_EQ(m.at("real-org/real").cloned_at,
            format_utc_timestamp(mtime_of(ws_dir + "/repos/real-org/real")));
}

TEST_F(InitRepos, Failures) {
  write_text(top_.child("file"), "x");
  fs::create_directories(top_.child("blocked"));
  write_text(top_.child("blocked/repos"), "a regular file");
  struct Case {
    std::string dir;
    std::string message;
  };
  // The base is itself a file, the base has a file as its parent, and the base is fine but "repos"
  // is a file. The first two fail at the same step.
  const Case cases[] = {
      {top_.child("file"), "failed to create workspace dir " + top_.child("file")},
      {top_.child("file/sub"), "failed to create workspace dir " + top_.child("file/sub")},
      {top_.child("blocked"), "failed to create repos dir " + top_.child("blocked/repos")},
  };
  for (const Case& c : cases) {
    auto hook = std::make_shared<const PostActivateHook>([](const std::string&, const std::string&) {});
    // A weak pointer watches the hook without owning it, so it can tell whether the failed start
    // still holds on to it.
    std::weak_ptr<const PostActivateHook> seen = hook;
    try {
      // Moved, not copied: a reference left in this test would keep the hook alive and defeat the
      // check after the catch.
      Workspace::init_repos(c.dir, 1, std::move(hook));
      ADD_FAILURE() << c.dir;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
      ASSERT_NE(e.cause(), nullptr) << "the OS error is the cause";
    }
    // With the hook gone, no half-built workspace has survived the exception.
    EXPECT_TRUE(seen.expired());
  }
  EXPECT_FALSE(fs::exists(top_.child("blocked/inventory.json"))) << "nothing saved";
}

TEST_F(InitRepos, AnUnlistableOrganisationFailsWithoutSaving) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads directories whatever their permission bits";
  const std::string ws_dir = top_.child("ws");
  fs::create_directories(ws_dir + "/repos/locked/x");
  // Reconciling would mark this entry stale, as its clone does not exist, so any save would change
  // the file and be noticed.
  const std::string inventory = R"({"acme/gone": {"cloned_at": "a", "last_accessed": "b"}})";
  write_text(ws_dir + "/inventory.json", inventory);
  ::chmod((ws_dir + "/repos/locked").c_str(), 0311);  // searchable, not listable
  try {
    Workspace::init_repos(ws_dir, 1);
    ADD_FAILURE();
  } catch (const Error& e) {
    // The unreadable organisation stops the start. Passing over it would make its clones look
    // missing.
    EXPECT_EQ(e.message(), "failed to read directory " + ws_dir + "/repos/locked");
  }
  ::chmod((ws_dir + "/repos/locked").c_str(), 0755);
  EXPECT_EQ(read_text(ws_dir + "/inventory.json"), inventory) << "the inventory is not saved";
}

TEST_F(InitRepos, AnUnwritableInventoryFailsStartUp) {
  const std::string ws_dir = top_.child("ws");
  fs::create_directories(ws_dir + "/repos");
  // The start gets as far as saving the inventory, and a file cannot be renamed over a directory.
  // A touch ignores a failed save, but here the error is passed on.
  fs::create_directories(ws_dir + "/inventory.json");  // a directory where the file goes
  try {
    Workspace::init_repos(ws_dir, 1);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "failed to write " + ws_dir + "/inventory.json");
  }
}

}  // namespace
}  // namespace tovlex::quillet::ws_test
