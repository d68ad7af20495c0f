#include "engine/graph/storage/column_spill.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "engine/graph/storage/spill_dirs.h"
#include "engine/util/temp_dir.h"

namespace tovlex {
namespace {

// Bytes per stored value of a Mixed column in the heap accounting.
constexpr std::uint64_t kMixedValueBytes = 32;
// Bytes per cell the write overlay's table has room for.
constexpr std::uint64_t kOverlayCellBytes = 9;

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

template <class T>
std::uint64_t heap_part(const MmapOrVec<T>& v) noexcept {
  return v.is_mapped() ? 0 : v.len() * sizeof(T);
}

std::uint64_t heap_part(const MmapBytes& b) noexcept { return b.is_mapped() ? 0 : b.len(); }

// The value file extension of a fixed column of element type T.
template <class T>
constexpr std::string_view value_ext() noexcept {
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, double>) return "f64";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "bool";
  else return "i32";
}

template <class T>
struct FixedElement;
template <class T>
struct FixedElement<FixedColumnData<T>> {
  using type = T;
};

bool is_plain_name(std::string_view s) noexcept {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

// Makes `spill_dir` (with its missing parents) and the store directory `dir` inside it, each
// new one private. The store directory must end up a real directory of the current user that
// no one else can write: files in it are created, renamed over and mapped back in, so a planted
// link or a directory someone else controls could redirect or swap them.
void make_store_dir(const std::string& spill_dir, const std::string& dir) {
  mmap_detail::check_path(dir);
  spill_dirs::create_named_dir(spill_dir);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw EngineError::io("creating directory", dir, errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw EngineError::io("reading", dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw EngineError::file_io(
        fmt::format("spill directory '{}' must be a directory of the current user that no one "
                    "else can write",
                    dir),
        IoKind::PermissionDenied);
  }
}

}  // namespace

// ---- TypedColumn ---------------------------------------------------------------------------

std::uint64_t TypedColumn::heap_bytes() const noexcept {
  if (const auto* s = std::get_if<StringColumnData>(&data_)) {
    std::uint64_t n = spillable_bytes();
    for (const auto& [row, text] : s->edits) n = add_sat(n, text.capacity());
    return n;
  }
  if (const auto* m = std::get_if<MixedColumnData>(&data_))
    return kMixedValueBytes * m->values.size();
  return spillable_bytes();
}

std::uint64_t TypedColumn::spillable_bytes() const noexcept {
  return std::visit(
      [](const auto& c) -> std::uint64_t {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, MixedColumnData>) {
          return 0;
        } else if constexpr (std::is_same_v<C, StringColumnData>) {
          return add_sat(add_sat(heap_part(c.offsets), heap_part(c.data)), heap_part(c.nulls));
        } else {
          return add_sat(heap_part(c.data), heap_part(c.nulls));
        }
      },
      data_);
}

bool TypedColumn::has_heap_parts() const noexcept {
  return std::visit(
      [](const auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, MixedColumnData>) {
          return false;
        } else if constexpr (std::is_same_v<C, StringColumnData>) {
          return !c.offsets.is_mapped() || !c.data.is_mapped() || !c.nulls.is_mapped();
        } else {
          return !c.data.is_mapped() || !c.nulls.is_mapped();
        }
      },
      data_);
}

void TypedColumn::spill_to_dir(std::string_view dir, std::string_view stem) {
  if (!is_plain_name(stem))
    throw EngineError::file_io(
        fmt::format("spill file stem '{}' is not a plain file name", stem),
        IoKind::InvalidInput);
  auto path = [&](std::string_view ext) {
    return join_path(dir, fmt::format("{}.{}", stem, ext));
  };
  // spill_to_file does nothing for a mapped part and leaves a heap part in place on failure.
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, MixedColumnData>) {
          return;
        } else if constexpr (std::is_same_v<C, StringColumnData>) {
          c.offsets.spill_to_file(path("off"));
          c.data.spill_to_file(path("str"));
          c.nulls.spill_to_file(path("null"));
        } else {
          c.data.spill_to_file(path(value_ext<typename FixedElement<C>::type>()));
          c.nulls.spill_to_file(path("null"));
        }
      },
      data_);
}

// ---- ColumnStore ---------------------------------------------------------------------------

std::uint64_t ColumnStore::heap_bytes() const {
  std::uint64_t n = 0;
  for (const auto& c : columns)
    if (c) n = add_sat(n, c->heap_bytes());
  if (id_column) n = add_sat(n, id_column->heap_bytes());
  if (title_column) n = add_sat(n, title_column->heap_bytes());
  if (overflow_offsets) n = add_sat(n, heap_part(*overflow_offsets));
  if (overflow_data) n = add_sat(n, heap_part(*overflow_data));
  n = add_sat(n, tombstones.size());
  if (overlay) n = add_sat(n, kOverlayCellBytes * overlay->capacity());
  return n;
}

std::uint64_t ColumnStore::spillable_bytes() const {
  std::uint64_t n = 0;
  for (const auto& c : columns)
    if (c) n = add_sat(n, c->spillable_bytes());
  if (id_column) n = add_sat(n, id_column->spillable_bytes());
  if (title_column) n = add_sat(n, title_column->spillable_bytes());
  return n;
}

void ColumnStore::spill_to_dir(const std::string& spill_dir) {
  if (spill_dir.empty())
    throw EngineError::file_io("the spill directory path is empty", IoKind::InvalidInput);
  const std::string dir = join_path(spill_dir, std::to_string(store_id));
  bool dir_ready = false;
  auto move_out = [&](Arc<TypedColumn>& column, std::string_view stem) {
    // A column with nothing on the heap is left as it is, shared or not: copying a shared
    // mapped column would only pull it back onto the heap to write it out again.
    if (!column || !column->has_heap_parts()) return;
    if (!dir_ready) {
      make_store_dir(spill_dir, dir);
      dir_ready = true;
    }
    column.make_mut().spill_to_dir(dir, stem);
  };
  // Files are named by slot: property names come from data and are no file names.
  const std::size_t n = std::min(columns.size(), key_map ? key_map->size() : 0);
  for (std::size_t s = 0; s < n; ++s) move_out(columns[s], fmt::format("slot_{}", s));
  move_out(id_column, "__id__");
  move_out(title_column, "__title__");
  dirty = false;
}

// ---- SpillDirList --------------------------------------------------------------------------

bool SpillDirList::add(const std::string& path) {
  std::lock_guard lock(mu_);
  if (std::find(paths_.begin(), paths_.end(), path) != paths_.end()) return false;
  paths_.push_back(path);
  return true;
}

std::vector<std::string> SpillDirList::paths() const {
  std::lock_guard lock(mu_);
  return paths_;
}

// ---- the spill decision --------------------------------------------------------------------

namespace column_spill {

void spill_columns(ColumnSpillState& state, std::span<const SpillStoreSlot> stores) {
  if (!state.memory_limit) return;
  const std::uint64_t limit = *state.memory_limit;
  bool any_dirty = false;
  for (const auto& s : stores)
    if (s.store && *s.store && (*s.store)->dirty) any_dirty = true;
  if (!any_dirty) return;

  std::uint64_t total = 0;
  for (const auto& s : stores)
    if (s.store && *s.store) total = add_sat(total, (*s.store)->spillable_bytes());
  if (total <= limit) return;

  std::string dir;
  try {
    if (!state.spill_dir)
      state.spill_dir = spill_dirs::create_portable_dir(spill_dirs::kSpillPrefix);
    dir = *state.spill_dir;
    if (!state.spill_dirs) state.spill_dirs = make_arc<SpillDirList>();
    state.spill_dirs->add(dir);
  } catch (const EngineError&) {
    return;  // best effort: without a directory nothing can move
  }

  struct Candidate {
    Arc<ColumnStore>* store;
    std::uint64_t bytes;
  };
  std::vector<Candidate> order;
  for (const auto& s : stores)
    if (s.type_name && s.store && *s.store)
      order.push_back({s.store, (*s.store)->spillable_bytes()});
  std::stable_sort(order.begin(), order.end(),
                   [](const Candidate& a, const Candidate& b) { return a.bytes > b.bytes; });

  // `total` stays an estimate from before spilling: stores are not measured again.
  for (const Candidate& c : order) {
    if (total <= limit) break;
    try {
      c.store->make_mut().spill_to_dir(dir);
      total -= std::min(total, c.bytes);
    } catch (const EngineError&) {
      // A store that cannot move (disk full, permissions) stays on the heap; try the next.
    }
  }
}

}  // namespace column_spill

// ---- stale spill directories ---------------------------------------------------------------

namespace spill_dirs {
namespace {

// Deeper trees are not ours: spill directories hold store directories of files.
constexpr int kMaxSweepDepth = 8;

bool is_hex(char ch) noexcept {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Closes a descriptor when it goes out of scope.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a directory stream over `fd` (taking ownership of it) and lists the entry names other
// than "." and "..". A null handle when the stream cannot be made.
DirHandle list_dir(int fd, std::vector<std::string>& names) {
  DirHandle d(::fdopendir(fd));
  if (!d) {
    ::close(fd);
    return d;
  }
  while (dirent* e = ::readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  return d;
}

// Removes the directory `name` of `parent` with everything in it, provided it still is the
// directory (dev, ino) that was examined. Every step goes through descriptors opened without
// following links, so a link swapped in anywhere is removed as a link, never followed.
bool remove_tree_at(int parent, const std::string& name, dev_t dev, ino_t ino, int depth) {
  if (depth > kMaxSweepDepth) return false;
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != dev || st.st_ino != ino) {
    ::close(fd);
    return false;
  }
  std::vector<std::string> children;
  DirHandle d = list_dir(fd, children);
  if (!d) return false;
  const int dfd = ::dirfd(d.get());
  for (const std::string& c : children) {
    struct stat cs {};
    if (::fstatat(dfd, c.c_str(), &cs, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(cs.st_mode)) {
      remove_tree_at(dfd, c, cs.st_dev, cs.st_ino, depth + 1);
    } else {
      ::unlinkat(dfd, c.c_str(), 0);
    }
  }
  d.reset();
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

std::chrono::system_clock::time_point mtime_of(const struct stat& st) {
  auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) +
                     std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

}  // namespace

std::optional<std::uint32_t> owner_pid(std::string_view name) noexcept {
  std::string_view rest;
  if (name.starts_with(kSpillPrefix)) {
    rest = name.substr(kSpillPrefix.size());
  } else if (name.starts_with(kPortablePrefix)) {
    rest = name.substr(kPortablePrefix.size());
  } else if (name.starts_with(kBuildPrefix)) {
    rest = name.substr(kBuildPrefix.size());
  } else {
    return std::nullopt;
  }
  const std::size_t us = rest.find('_');
  if (us == std::string_view::npos || us == 0 || us + 1 == rest.size()) return std::nullopt;
  std::uint64_t pid = 0;
  for (char ch : rest.substr(0, us)) {
    if (ch < '0' || ch > '9') return std::nullopt;
    pid = pid * 10 + static_cast<std::uint64_t>(ch - '0');
    if (pid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  for (char ch : rest.substr(us + 1))
    if (!is_hex(ch)) return std::nullopt;
  if (pid == 0 || pid >= (std::uint64_t{1} << 31)) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

void sweep_stale_in(const std::string& base, std::chrono::system_clock::time_point now) noexcept {
  try {
    const FdCloser base_fd{::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    const int bfd = base_fd.fd;
    if (bfd < 0) return;
    std::vector<std::string> names;
    {
      const int list_fd = ::dup(bfd);
      if (list_fd < 0 || !list_dir(list_fd, names)) return;
    }
    const auto me = static_cast<std::uint32_t>(::getpid());
    const uid_t uid = ::geteuid();
    for (const std::string& name : names) {
      auto pid = owner_pid(name);
      if (!pid || *pid == me) continue;
      struct stat st {};
      if (::fstatat(bfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Only our own directories: never a plain file or a link, never another user's tree.
      if (!S_ISDIR(st.st_mode) || st.st_uid != uid) continue;
      const auto mtime = mtime_of(st);
      if (mtime > now || now - mtime < kStaleAge) continue;
      if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) continue;
      remove_tree_at(bfd, name, st.st_dev, st.st_ino, 0);
    }
  } catch (...) {
    // The sweep is housekeeping; nothing it meets may stop the caller.
  }
}

void sweep_stale() noexcept {
  static std::once_flag once;
  try {
    std::call_once(once, [] { sweep_stale_in(temp_base_dir(), std::chrono::system_clock::now()); });
  } catch (...) {
  }
}

}  // namespace spill_dirs
}  // namespace tovlex
