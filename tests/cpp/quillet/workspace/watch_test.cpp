/*
 * Tests the file watcher at three levels: the path filter alone, the debounce handler called
 * directly with hand-made batches, and real watchers on temporary directories. Calls records
 * batches without a lock because the handler runs on the test's own thread; Batches locks because
 * a watcher thread delivers to it. Tests with real files wait until a path turns up in some batch
 * and do not rely on how changes are grouped.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "quillet/error.h"
#include "quillet/workspace/git_fixture.h"
#include "quillet/workspace/watch.h"

namespace tovlex::quillet::ws_test {
namespace {

namespace fs = std::filesystem;

// Directory fragments match only with a slash on both sides, so /.git/index is dropped while
// /.gitignore and a bare /dist are kept.
TEST(WatchFilterTest, DropsWhatNeverMatters) {
  const WatchFilter f;
  struct Case {
    std::string path;
    bool ignored;
  };
  const std::string root = "/home/u/proj";
  const Case cases[] = {
      {root + "/.git/index", true},
      {root + "/.gitignore", false},  // the fragment has both slashes
      {root + "/src/target/x.rs", true},
      {root + "/node_modules/a/b.js", true},
      {root + "/pkg/__pycache__/m.cpython-311.pyc", true},
      {root + "/m.pyc", true},
      {root + "/notes.swp", true},
      {root + "/notes.SWP", false},  // extensions compare exactly
      {root + "/.DS_Store", true},
      {root + "/a.tmp", true},
      {root + "/.tmp", false},  // a name whose only dot is its first has no extension
      {root + "/src/main.cpp", false},
      {root + "/dist", false},  // the directory entry itself, not something below it
      // A path that is not UTF-8 is tested with its bad bytes replaced.
      {root + "/.git/\xff", true},
      {root + "/\xff/a.c", false},
      {root + "/\xff.swp", true},
  };
  for (const Case& c : cases) EXPECT_EQ(f.is_ignored(c.path, root), c.ignored) << c.path;
}

// Only what follows the root is matched: under /home/u/build/proj the file src/a.c is kept, while
// build/a.o is dropped for the second build, not the first.
TEST(WatchFilterTest, FragmentsAreTestedBelowTheRoot) {
  // A root under a directory named like a fragment still reports its changes.
  const WatchFilter f;
  EXPECT_FALSE(f.is_ignored("/home/u/build/proj/src/a.c", "/home/u/build/proj"));
  // The trailing slash on the root must not change where the tested part begins.
  EXPECT_FALSE(f.is_ignored("/srv/dist/x/readme.md", "/srv/dist/x/"));
  EXPECT_TRUE(f.is_ignored("/home/u/build/proj/build/a.o", "/home/u/build/proj"));
  EXPECT_FALSE(f.is_ignored("/home/u/build/proj", "/home/u/build/proj")) << "the root itself";
  // A path outside the root is tested whole, as is every path under the root "/".
  EXPECT_TRUE(f.is_ignored("/elsewhere/build/a", "/home/u/proj"));
  EXPECT_TRUE(f.is_ignored("/x/.git/HEAD", "/"));
  EXPECT_FALSE(f.is_ignored("/home/u/projx/.git", "/home/u/proj")) << "not a component prefix";
}

// The callback captures this and writes without a lock, so a Calls object must outlive it and
// suits handlers that run on the same thread.
struct Calls {
  std::vector<std::vector<std::string>> batches;
  std::shared_ptr<const ChangeCallback> callback() {
    return std::make_shared<const ChangeCallback>(
        [this](const std::vector<std::string>& paths) { batches.push_back(paths); });
  }
};

// The handler filters a batch, then makes one call with what is left in arrival order; c.txt stays
// ahead of a.txt, so nothing is sorted.
TEST(WatchDebounced, KeepsPathsInOrderAndCallsOnce) {
  const WatchFilter f;
  const std::string root = "/w";
  Calls calls;
  auto cb = calls.callback();
  LogRecorder logs;

  watch::on_debounced(f, root, cb.get(), {std::nullopt, {"/w/.git/index", "/w/a.swp"}});
  EXPECT_TRUE(calls.batches.empty());
  EXPECT_TRUE(logs.with_target(log::kWatchTarget).empty()) << "nothing kept, nothing logged";

  watch::on_debounced(f, root, cb.get(),
                      {std::nullopt, {"/w/c.txt", "/w/.git/HEAD", "/w/a.txt", "/w/b/x.py"}});
  ASSERT_EQ(calls.batches.size(), 1u);
  EXPECT_EQ(calls.batches[0], (std::vector<std::string>{"/w/c.txt", "/w/a.txt", "/w/b/x.py"}));
  auto lines = logs.with_target(log::kWatchTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "watch: file change debounced");
  EXPECT_EQ(lines[0].level, log::Level::Info);
  // The count is taken after filtering: four paths came in, .git/HEAD was dropped, three remain.
  EXPECT_EQ(LogRecorder::field(lines[0], "changed"), "3");
  EXPECT_EQ(LogRecorder::field(lines[0], "root"), "/w");

  // The first member of a batch is an optional error. When it is set the paths are disregarded:
  // a.txt would pass the filter, yet only a warning results.
  watch::on_debounced(f, root, cb.get(), {std::string("boom"), {"/w/a.txt"}});
  EXPECT_EQ(calls.batches.size(), 1u) << "an error calls nothing";
  lines = logs.with_target(log::kWatchTarget);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, log::Level::Warn);
  EXPECT_EQ(lines[1].message, "watch: error from inotify");
  EXPECT_EQ(LogRecorder::field(lines[1], "error"), "boom");

  // Without a callback a batch is only logged.
  watch::on_debounced(f, root, nullptr, {std::nullopt, {"/w/a.txt"}});
  EXPECT_EQ(logs.with_target(log::kWatchTarget).size(), 3u);
}

TEST(FileWatcher, StartAndItsErrors) {
  LogRecorder logs;
  auto cb = std::make_shared<const ChangeCallback>([](const std::vector<std::string>&) {});
  // A weak_ptr observes the callback without owning it, so expired() shows that no owner is left
  // after the call.
  std::weak_ptr<const ChangeCallback> seen = cb;
  EXPECT_EQ(start_file_watcher(std::nullopt, std::move(cb)), nullptr);
  EXPECT_TRUE(seen.expired()) << "without a root the callback is released";
  EXPECT_TRUE(logs.seen.empty());

  TempDir dir("quillet_watch_");
  write_text(dir.child("file"), "x");
  // A regular file and a missing path fail alike: a general message outside, with the cause naming
  // the path.
  for (const std::string& root : {dir.child("file"), dir.child("missing")}) {
    try {
      start_file_watcher(root, nullptr);
      ADD_FAILURE() << root;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "failed to start file watcher");
      ASSERT_NE(e.cause(), nullptr);
      EXPECT_EQ(e.cause()->message(), "--watch path is not a directory: " + root);
    }
  }
  {
    // The handle is gone before the log is read. The single line expected below therefore also
    // shows that stopping, and the failed starts above, log nothing under this target.
    auto handle = start_file_watcher(dir.path(), nullptr);
    ASSERT_NE(handle, nullptr);
  }
  const auto lines = logs.with_target(log::kWatchTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "watch: active");
  EXPECT_EQ(LogRecorder::field(lines[0], "debounce_ms"), "500");
  EXPECT_EQ(LogRecorder::field(lines[0], "root"), dir.path());
}

// Collects batches from the watcher's thread.
struct Batches {
  // Guards got, which the watcher's thread appends to while the test's thread reads it.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> got;

  std::shared_ptr<const ChangeCallback> callback() {
    return std::make_shared<const ChangeCallback>([this](const std::vector<std::string>& paths) {
      std::lock_guard lock(m);
      got.push_back(paths);
      cv.notify_all();
    });
  }
  // Waits until some batch holds `path`; false after a generous time.
  bool wait_for(const std::string& path) {
    std::unique_lock lock(m);
    // The predicate is checked before the first wait as well as after each wakeup, so a batch that
    // came in before this call still counts.
    return cv.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& b : got) {
        for (const auto& p : b) {
          if (p == path) return true;
        }
      }
      return false;
    });
  }
  // Matches a substring and does not wait, so a false answer is final only once the watcher has
  // stopped.
  bool any_holds(const std::string& needle) {
    std::lock_guard lock(m);
    for (const auto& b : got) {
      for (const auto& p : b) {
        if (p.find(needle) != std::string::npos) return true;
      }
    }
    return false;
  }
};

TEST(FileWatcher, ReportsChangesIncludingNewSubdirectories) {
  TempDir dir("quillet_watch_");
  const std::string root = dir.path();
  fs::create_directories(root + "/.git");
  fs::create_directories(root + "/src");
  // Declared before the handle and so destroyed after it; the callback points into this object and
  // must not outlive it.
  Batches batches;
  auto handle = watch::spawn_watcher(root, batches.callback(), std::chrono::milliseconds(50), WatchFilter{});

  // Written before the file that is waited for, which gives a change the filter let through time
  // to show up in a batch.
  write_text(root + "/.git/index", "ignored");
  write_text(root + "/src/a.txt", "one");
  EXPECT_TRUE(batches.wait_for(root + "/src/a.txt"));

  // A directory made while watching is watched too, and what appears in it is reported.
  fs::create_directories(root + "/new/deeper");
  // This file may exist before the watcher has reacted to the new directories, so noticing new
  // must be enough to find what is already inside it.
  write_text(root + "/new/deeper/b.txt", "two");
  EXPECT_TRUE(batches.wait_for(root + "/new/deeper/b.txt"));
  handle.reset();  // stops and joins; nothing arrives afterwards
  EXPECT_FALSE(batches.any_holds("/.git/"));
}

TEST(FileWatcher, ARootBelowABuildDirectoryStillReports) {
  TempDir dir("quillet_watch_");
  // The root itself contains /build/. A filter applied to the whole path would drop main.c, and
  // the wait would end in its timeout.
  const std::string root = dir.child("build/proj");
  fs::create_directories(root);
  Batches batches;
  auto handle = watch::spawn_watcher(root, batches.callback(), std::chrono::milliseconds(50), WatchFilter{});
  write_text(root + "/main.c", "int main() {}");
  EXPECT_TRUE(batches.wait_for(root + "/main.c"));
}

}  // namespace
}  // namespace tovlex::quillet::ws_test
