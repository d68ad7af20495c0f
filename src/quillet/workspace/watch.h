// Watching a workspace root for changes. The root is watched recursively with inotify
// (directories created later are added as they appear); changes are collected on the
// watcher's own thread until the tree has been quiet for the debounce interval (500 ms by
// default; a tree that never goes quiet is still reported every two intervals), changes the
// filter drops are left out, and each settled batch goes to the caller's callback, on that
// thread. Log lines use the target quillet::server::watch.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovlex::quillet {

// Which changed paths are dropped: version-control internals, build output, caches and editor
// swap files.
struct WatchFilter {
  // Tested as substrings of the changed path relative to the watch root (with its leading "/"),
  // so that a root lying below a directory that happens to be named "build" or "dist" still
  // reports its changes.
  std::vector<std::string> ignored_fragments = {"/.git/",  "/target/", "/node_modules/",
                                                "/__pycache__/", "/.venv/", "/build/",
                                                "/dist/",  "/.DS_Store"};
  // Compared with the file name's extension, exactly.
  std::vector<std::string> ignored_extensions = {"pyc", "pyo", "swp", "swo", "tmp"};

  // `path` is absolute; `root` is the watch root it lies under (a path outside it is tested
  // whole).
  bool is_ignored(std::string_view path, std::string_view root) const;
};

using ChangeCallback = std::function<void(const std::vector<std::string>& changed)>;

inline constexpr std::chrono::milliseconds kDefaultDebounce{500};

class WatchHandle;

namespace watch {
// Starts watching `root` (a directory) with the given interval (500 ms when absent). Throws
// Error: "--watch path is not a directory: {}", "failed to construct file-system debouncer",
// "failed to watch {}".
std::unique_ptr<WatchHandle> spawn_watcher(const std::string& root,
                                           std::shared_ptr<const ChangeCallback> callback,
                                           std::optional<std::chrono::milliseconds> interval,
                                           WatchFilter filter);
}  // namespace watch

class WatchHandle {
 public:
  ~WatchHandle();  // stops the watch and joins its thread
  WatchHandle(const WatchHandle&) = delete;
  WatchHandle& operator=(const WatchHandle&) = delete;

  struct State;

 private:
  friend std::unique_ptr<WatchHandle> watch::spawn_watcher(
      const std::string&, std::shared_ptr<const ChangeCallback>,
      std::optional<std::chrono::milliseconds>, WatchFilter);
  explicit WatchHandle(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// No root: no handle (the callback is released). Otherwise the running watch, or Error
// "failed to start file watcher" over the reason.
std::unique_ptr<WatchHandle> start_file_watcher(const std::optional<std::string>& root,
                                                std::shared_ptr<const ChangeCallback> callback);

namespace watch {

// What the debouncer hands over: an error text, or a batch of changed paths in order.
struct DebouncedResult {
  std::optional<std::string> error;
  std::vector<std::string> paths;
};

// The batch handler, run on the watcher's thread: logs an error, else keeps the paths the
// filter lets through and, when any is left, logs and calls the callback once with them.
void on_debounced(const WatchFilter& filter, const std::string& root,
                  const ChangeCallback* callback, const DebouncedResult& result);

}  // namespace watch
}  // namespace tovlex::quillet
