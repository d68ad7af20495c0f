#include "quillet/workspace/watch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "engine/util/utf8.h"
#include "quillet/error.h"
#include "quillet/server/logging.h"
#include "engine/util/thread_start.h"

namespace tovlex::quillet {

bool WatchFilter::is_ignored(std::string_view path, std::string_view root) const {
  // The part below the root, with its leading "/" (empty for the root itself); a path outside
  // the root, and every path under "/", is tested whole.
  std::string_view tested = path;
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (!root.empty() && root != "/" && path.substr(0, root.size()) == root &&
      (path.size() == root.size() || path[root.size()] == '/')) {
    tested = path.substr(root.size());
  }
  // Bytes that are not UTF-8 are replaced before the test: the fragments are plain ASCII, so a
  // change under .git/ with an odd file name is still dropped.
  const std::string text = is_valid_utf8(tested) ? std::string(tested) : utf8_lossy(tested);
  for (const std::string& f : ignored_fragments) {
    if (text.find(f) != std::string::npos) return true;
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;  // ".bashrc" has no extension
  const std::string_view ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return false;
  for (const std::string& e : ignored_extensions) {
    if (ext == e) return true;
  }
  return false;
}

namespace watch {

void on_debounced(const WatchFilter& filter, const std::string& root,
                  const ChangeCallback* callback, const DebouncedResult& result) {
  if (result.error) {
    log::event(log::Level::Warn, log::kWatchTarget, "watch: error from inotify",
               {{"error", *result.error}});
    return;
  }
  std::vector<std::string> kept;
  for (const std::string& p : result.paths) {
    if (!filter.is_ignored(p, root)) kept.push_back(p);
  }
  if (kept.empty()) return;
  log::event(log::Level::Info, log::kWatchTarget, "watch: file change debounced",
             {{"root", utf8_lossy(root)}, {"changed", std::to_string(kept.size())}});
  if (callback != nullptr && *callback) (*callback)(kept);
}

}  // namespace watch

namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                     IN_ONLYDIR | IN_DONT_FOLLOW;

std::string child_path(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

std::string errno_text(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace

struct WatchHandle::State {
  std::string root;
  WatchFilter filter;
  std::shared_ptr<const ChangeCallback> callback;
  std::chrono::milliseconds interval{kDefaultDebounce};
  int inotify_fd = -1;
  int stop_fd = -1;
  std::unordered_map<int, std::string> dirs;  // watch descriptor -> directory
  std::thread thread;

  // Pending changes, in the order first seen, each once.
  std::vector<std::string> pending;
  std::unordered_set<std::string> pending_set;
  std::chrono::steady_clock::time_point first_at;
  std::chrono::steady_clock::time_point last_at;

  ~State() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void note(std::string path) {
    const auto now = std::chrono::steady_clock::now();
    if (pending.empty()) first_at = now;
    last_at = now;
    if (pending_set.insert(path).second) pending.push_back(std::move(path));
  }

  // Watches `top` and every directory below it (symbolic links are not followed; directories
  // every change of which the filter drops are not watched at all). Returns the errno of the
  // first watch that could not be added, 0 when all were. With `report`, every entry found is
  // noted as changed: files created in a new directory before its watch existed are seen.
  int add_tree(const std::string& top, bool report) {
    int first_error = 0;
    std::vector<std::string> stack{top};
    while (!stack.empty()) {
      std::string dir = std::move(stack.back());
      stack.pop_back();
      const int wd = ::inotify_add_watch(inotify_fd, dir.c_str(), kWatchMask);
      if (wd < 0) {
        if (first_error == 0) first_error = errno;
        continue;
      }
      dirs[wd] = dir;
      DIR* d = ::opendir(dir.c_str());
      if (d == nullptr) continue;  // unreadable: watched, but nothing below it to add
      while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string p = child_path(dir, name);
        struct stat st;
        const bool is_dir = ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (report) note(p);
        if (is_dir && !filter.is_ignored(p + "/", root)) stack.push_back(std::move(p));
      }
      ::closedir(d);
    }
    return first_error;
  }

  void deliver(const watch::DebouncedResult& result) {
    try {
      watch::on_debounced(filter, root, callback.get(), result);
    } catch (const std::exception& e) {
      // A throwing callback must not end the process from the watcher's thread.
      log::event(log::Level::Warn, log::kWatchTarget, "watch: change callback failed",
                 {{"error", e.what()}});
    } catch (...) {
      log::event(log::Level::Warn, log::kWatchTarget, "watch: change callback failed",
                 {{"error", "unknown exception"}});
    }
  }

  void flush() {
    watch::DebouncedResult batch;
    batch.paths = std::move(pending);
    pending.clear();
    pending_set.clear();
    deliver(batch);
  }

  void read_events() {
    alignas(inotify_event) char buf[64 * 1024];
    const ssize_t got = ::read(inotify_fd, buf, sizeof buf);
    if (got <= 0) return;
    for (ssize_t off = 0; off < got;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if ((ev->mask & IN_Q_OVERFLOW) != 0) {
        // Changes were lost: say so, and report the root itself so the caller refreshes all.
        deliver({std::string("event queue overflowed; changes were lost"), {}});
        note(root);
        continue;
      }
      const auto it = dirs.find(ev->wd);
      if (it == dirs.end()) continue;
      if ((ev->mask & IN_IGNORED) != 0) {
        dirs.erase(it);
        continue;
      }
      const std::string path = ev->len > 0 ? child_path(it->second, ev->name) : it->second;
      note(path);
      if ((ev->mask & IN_ISDIR) != 0 && (ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0 &&
          !filter.is_ignored(path + "/", root)) {
        if (int err = add_tree(path, true); err != 0) {
          deliver({"failed to watch " + utf8_lossy(path) + ": " + errno_text(err), {}});
        }
      }
    }
  }

  void run() {
    while (true) {
      int timeout = -1;
      if (!pending.empty()) {
        const auto now = std::chrono::steady_clock::now();
        const auto due = std::min(last_at + interval, first_at + 2 * interval);
        if (now >= due) {
          flush();
          continue;
        }
        timeout = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
      }
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, timeout) < 0) {
        if (errno == EINTR) continue;
        deliver({"poll failed: " + errno_text(errno), {}});
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) read_events();
    }
  }
};

WatchHandle::WatchHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}

WatchHandle::~WatchHandle() {
  if (!state_) return;
  const std::uint64_t one = 1;
  ssize_t ignored = ::write(state_->stop_fd, &one, sizeof one);
  (void)ignored;
  if (state_->thread.joinable()) state_->thread.join();
}

std::unique_ptr<WatchHandle> watch::spawn_watcher(const std::string& root,
                                           std::shared_ptr<const ChangeCallback> callback,
                                           std::optional<std::chrono::milliseconds> interval,
                                           WatchFilter filter) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw Error("--watch path is not a directory: " + utf8_lossy(root));
  }
  auto state = std::make_unique<WatchHandle::State>();
  state->root = root;
  state->filter = std::move(filter);
  state->callback = std::move(callback);
  state->interval = interval.value_or(kDefaultDebounce);
  state->inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (state->inotify_fd < 0) {
    throw Error("failed to construct file-system debouncer",
                Error::with_os_error("inotify_init1 failed", errno));
  }
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->stop_fd < 0) {
    throw Error("failed to construct file-system debouncer",
                Error::with_os_error("eventfd failed", errno));
  }
  if (int err = state->add_tree(root, false); err != 0) {
    throw Error::with_os_error("failed to watch " + utf8_lossy(root), err);
  }
  log::event(log::Level::Info, log::kWatchTarget, "watch: active",
             {{"root", utf8_lossy(root)},
              {"debounce_ms", std::to_string(state->interval.count())}});
  // The handle owns the state before the thread starts, so that no failure can leave a
  // running thread without an owner to stop and join it.
  WatchHandle::State* s = state.get();
  std::unique_ptr<WatchHandle> handle(new WatchHandle(std::move(state)));
  s->thread = start_thread("a workspace watch", [s] { s->run(); });
  return handle;
}

std::unique_ptr<WatchHandle> start_file_watcher(const std::optional<std::string>& root,
                                                std::shared_ptr<const ChangeCallback> callback) {
  if (!root) return nullptr;
  try {
    return watch::spawn_watcher(*root, std::move(callback), std::nullopt, WatchFilter{});
  } catch (Error& e) {
    throw Error("failed to start file watcher", std::move(e));
  }
}

}  // namespace tovlex::quillet
