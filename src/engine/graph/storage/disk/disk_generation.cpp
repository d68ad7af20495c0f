#include "engine/graph/storage/disk/disk_generation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/storage/disk/disk_lease.h"
#include "engine/graph/storage/disk/generation_hold.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"
#include "engine/util/parallel.h"

namespace tovlex {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void generation_invalid(std::string message) {
  throw EngineError::file_io(std::move(message), IoKind::InvalidData);
}

[[noreturn]] void generation_os_error(std::string_view operation, const std::string& path,
                                      int err) {
  throw EngineError::io(operation, path, err);
}

std::string generation_join(const std::string& a, std::string_view b) {
  return (fs::path(a) / fs::path(b)).string();
}

int generation_fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Opens `path` with `flags` and flushes it; the errno of the first failing step, else 0.
int generation_sync_open(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = generation_fsync_fd(fd);
  ::close(fd);
  return err;
}

bool generation_is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool generation_is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void generation_mkdirs(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) generation_os_error("creating the directory", path, ec.value());
  if (!generation_is_dir(path)) generation_os_error("creating the directory", path, ENOTDIR);
}

// Whether a directory entry is a directory: its own type, else its metadata (no link following).
bool generation_entry_is_dir(const fs::directory_entry& e) {
  std::error_code ec;
  const fs::file_status st = e.symlink_status(ec);
  if (ec) generation_os_error("reading the metadata of", e.path().string(), ec.value());
  return fs::is_directory(st);
}

// The pointer file CURRENT: a regular file (a FIFO in its place is refused, never waited on)
// of at most kDiskCurrentPointerLimit bytes.
std::string generation_read_pointer(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) generation_os_error("opening", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    generation_invalid("CURRENT is not a regular file");
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      generation_os_error("reading", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kDiskCurrentPointerLimit) {
      ::close(fd);
      generation_invalid(fmt::format("disk graph CURRENT pointer exceeds {} bytes",
                                     kDiskCurrentPointerLimit));
    }
  }
  ::close(fd);
  return out;
}

unsigned __int128 generation_now_nanos() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

std::string generation_u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

}  // namespace

std::string generation_name(std::uint64_t number) { return fmt::format("gen_{:020}", number); }

std::uint64_t parse_generation_name(std::string_view name) {
  if (name.size() < 4 || name.substr(0, 4) != "gen_")
    generation_invalid("CURRENT does not name a Tovlex generation");
  if (name.size() != 24) generation_invalid("CURRENT contains an invalid generation name");
  unsigned __int128 value = 0;
  for (char c : name.substr(4)) {
    if (c < '0' || c > '9') generation_invalid("CURRENT contains an invalid generation name");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > std::numeric_limits<std::uint64_t>::max())
    generation_invalid("CURRENT generation number is out of range");
  return static_cast<std::uint64_t>(value);
}

bool holds_disk_graph(const std::string& dir) {
  const auto present = [&](const char* name) {
    struct stat st {};
    return ::lstat(generation_join(dir, name).c_str(), &st) == 0;
  };
  return present(kDiskCurrentFile) || present(kDiskGraphMetaFile);
}

std::optional<std::string> foreign_entry_of_graph_dir(const std::string& dir) {
  if (holds_disk_graph(dir)) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The generations folder and a CURRENT pointer's temporary file (".tmpXXXXXX") are a
    // publication's; the rest the writers'.
    const bool own = name == kDiskGenerationsDir || name.starts_with(".tmp") ||
                     is_disk_writer_entry(name);
    if (!own) return name;
  }
  return std::nullopt;
}

std::string foreign_graph_dir_text(const std::string& dir, const std::string& entry) {
  return fmt::format("'{}' is a folder holding files that are not a disk graph ('{}' among "
                     "them); a disk graph would be written in among them. Name a new or empty "
                     "folder, or the folder of a disk graph",
                     dir, entry);
}

ResolvedGraphDir resolve_current_generation(const std::string& dir) {
  ResolvedGraphDir out;
  out.root = dir;
  out.data_dir = dir;
  const std::string current = generation_join(dir, kDiskCurrentFile);
  struct stat st {};
  if (::stat(current.c_str(), &st) != 0) {
    const int err = errno;
    // Only a pointer that is not there makes the directory flat; a dangling link or one that
    // cannot be examined would otherwise open stale flat files, or none, without a word.
    struct stat lst {};
    if (err == ENOENT && ::lstat(current.c_str(), &lst) != 0 && errno == ENOENT) return out;
    generation_os_error("reading the metadata of", current, err);
  }
  const std::string content = generation_read_pointer(current);
  if (content.empty() || content.back() != '\n')
    generation_invalid("CURRENT must end with one newline");
  const std::string_view name(content.data(), content.size() - 1);
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos)
    generation_invalid("CURRENT contains a path component");
  const std::uint64_t number = parse_generation_name(name);
  const std::string gen = generation_join(generation_join(dir, kDiskGenerationsDir), name);
  if (!generation_is_dir(gen) || !generation_is_regular(generation_join(gen, kDiskMetadataFile)))
    generation_invalid(fmt::format("CURRENT selects incomplete or missing generation {}", name));
  out.generational = true;
  out.number = number;
  out.data_dir = gen;
  return out;
}

void sync_path(const std::string& path) {
  if (int err = generation_sync_open(path, O_RDONLY)) generation_os_error("syncing", path, err);
}

void truncate_file(int fd, std::uint64_t current_len, std::uint64_t new_len) {
  if (new_len >= current_len) return;
  if (new_len > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    throw EngineError::file_io("truncation length does not fit a file offset",
                               IoKind::InvalidInput);
  while (::ftruncate(fd, static_cast<off_t>(new_len)) != 0) {
    if (errno != EINTR) throw EngineError::file_io(std::strerror(errno), io_kind_from_errno(errno));
  }
  if (int err = generation_fsync_fd(fd))
    throw EngineError::file_io(std::strerror(err), io_kind_from_errno(err));
}

GenerationStage generation_dir_create(const std::string& root) {
  GenerationStage stage;
  stage.root = root;
  stage.generations_dir = generation_join(root, kDiskGenerationsDir);
  generation_mkdirs(root);
  generation_mkdirs(stage.generations_dir);

  std::error_code ec;
  // Stages of crashed saves go first; anything that is not a directory stays.
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(stage.generations_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(".stage-", 0) == 0 && generation_entry_is_dir(*it)) stale.push_back(it->path());
  }
  if (ec) generation_os_error("listing", stage.generations_dir, ec.value());
  for (const fs::path& p : stale) {
    fs::remove_all(p, ec);
    if (ec) generation_os_error("removing", p.string(), ec.value());
  }

  std::uint64_t largest = resolve_current_generation(root).number;
  for (fs::directory_iterator it(stage.generations_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!generation_entry_is_dir(*it)) continue;
    const std::string name = it->path().filename().string();
    try {
      largest = std::max(largest, parse_generation_name(name));
    } catch (const EngineError&) {
      // Not a generation directory.
    }
  }
  if (ec) generation_os_error("listing", stage.generations_dir, ec.value());
  if (largest == std::numeric_limits<std::uint64_t>::max())
    generation_invalid("generation counter exhausted");

  stage.generation_name = generation_name(largest + 1);
  const std::string stage_name =
      fmt::format(".stage-{}-{}", ::getpid(), generation_u128_text(generation_now_nanos()));
  stage.stage_dir = generation_join(stage.generations_dir, stage_name);
  if (::mkdir(stage.stage_dir.c_str(), 0777) != 0)
    generation_os_error("creating the directory", stage.stage_dir, errno);
  stage.final_dir = generation_join(stage.generations_dir, stage.generation_name);
  return stage;
}

namespace {

// The generation a CURRENT file names, or none when it names none.
std::optional<std::uint64_t> named_generation(const std::string& path) {
  std::string text;
  try {
    text = read_file(path);
  } catch (const EngineError&) {
    return std::nullopt;
  }
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.pop_back();
  try {
    return parse_generation_name(text);
  } catch (const EngineError&) {
    return std::nullopt;
  }
}

// Puts the pointer `temp` in CURRENT's place: the errno of a failure, else 0. The pointer only
// moves forward: when the CURRENT it displaces names a generation at least as new as `number`
// (a writer that ignored the lease published meanwhile), the two trade back and the
// publication is refused, so the newer generation stays the one in force.
int swap_in_current(const std::string& temp, const std::string& current, std::uint64_t number) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, current.c_str(), RENAME_EXCHANGE) == 0) {
    const std::optional<std::uint64_t> displaced = named_generation(temp);
    if (displaced && *displaced >= number) {
      const bool traded_back =
          ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, current.c_str(), RENAME_EXCHANGE) == 0;
      if (traded_back) ::unlink(temp.c_str());
      generation_invalid(fmt::format(
          "CURRENT names {} now, a generation at least as new as the one this save publishes "
          "({}): another writer published meanwhile; this save changed nothing in force",
          generation_name(*displaced), generation_name(number)));
    }
    ::unlink(temp.c_str());
    return 0;
  }
  if (errno != ENOENT && errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  return ::rename(temp.c_str(), current.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::string generation_publish(GenerationStage stage) {
  if (!generation_is_regular(generation_join(stage.stage_dir, kDiskMetadataFile)) ||
      !generation_is_regular(generation_join(stage.stage_dir, kDiskGraphMetaFile)))
    generation_invalid("generation stage is missing completion metadata");
  // Readers hold the generation through this file; it is there before anyone can open it, so
  // no reader needs to write into a published generation. It is the generation's own: one
  // shared with another generation (a link carried over) would hold both at once.
  {
    const std::string lock = generation_join(stage.stage_dir, kGenerationReadersLock);
    if (::unlink(lock.c_str()) != 0 && errno != ENOENT) generation_os_error("removing", lock, errno);
    const int fd =
        ::open(lock.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) generation_os_error("creating", lock, errno);
    ::close(fd);
  }

  // Every byte of the stage reaches stable storage before the stage becomes visible: files
  // first, then the directories deepest first, the stage itself last. A file with more than one
  // link is one a save carried over from a published generation, whose bytes were synced when
  // that generation was published; only its new name needs syncing, which the directory's sync
  // does. Syncing such files again would make every save cost one sync per file the graph has
  // ever written, however little it changed.
  std::vector<std::string> dirs{stage.stage_dir};
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(stage.stage_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    std::string p = it->path().string();
    if (fs::is_directory(st)) {
      dirs.push_back(std::move(p));
    } else if (fs::is_regular_file(st)) {
      struct stat info {};
      if (::lstat(p.c_str(), &info) == 0 && info.st_nlink > 1) continue;
      files.push_back(std::move(p));
    }
  }
  if (ec) generation_os_error("listing", stage.stage_dir, ec.value());
  // The files are flushed side by side: each flush mostly waits on the device and the journal,
  // and flushes that overlap share journal commits, where one after another each pays its own.
  // All of them have ended before the first directory is flushed; the first failure in listing
  // order is the one reported.
  std::vector<int> errors(files.size(), 0);
  parallel::for_each_chunk(files.size(), 1, [&](const parallel::Chunk& chunk) {
    for (std::size_t i = chunk.begin; i < chunk.end; ++i)
      errors[i] = generation_sync_open(files[i], O_RDWR);
  });
  for (std::size_t i = 0; i < files.size(); ++i)
    if (errors[i] != 0) generation_os_error("syncing", files[i], errors[i]);
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (int err = generation_sync_open(*it, O_RDONLY | O_DIRECTORY))
      generation_os_error("syncing", *it, err);
  }

  if (::rename(stage.stage_dir.c_str(), stage.final_dir.c_str()) != 0)
    generation_os_error("renaming", stage.stage_dir, errno);
  sync_path(stage.generations_dir);

  std::string temp = generation_join(stage.root, ".tmpXXXXXX");
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) generation_os_error("creating", temp, errno);
  // mkstemp makes the file private; the pointer is as readable as the generation it names.
  (void)::fchmod(fd, 0644);
  const std::string content = stage.generation_name + "\n";
  std::size_t done = 0;
  int err = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0) err = generation_fsync_fd(fd);
  ::close(fd);
  const std::string current = generation_join(stage.root, kDiskCurrentFile);
  if (err == 0) err = swap_in_current(temp, current, parse_generation_name(stage.generation_name));
  if (err != 0) {
    ::unlink(temp.c_str());
    generation_os_error("writing", temp, err);
  }
  sync_path(stage.root);
  return stage.final_dir;
}

}  // namespace tovlex
