#include "engine/io/export/export_set.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/io/file/fd_read.h"
#include "engine/io/file/writer_lease.h"
#include "engine/util/error.h"
#include "engine/util/stop_scope.h"

namespace tovlex {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagingPrefix = ".tovlex-export-";
constexpr const char* kCommitNote = ".tovlex-export-commit";
// Names listed in a refusal before the rest are counted.
constexpr std::size_t kNamesShown = 6;

std::atomic<std::uint64_t> g_staging_counter{0};

std::string join(const std::string& root, std::string_view rel) {
  if (root.empty()) return std::string(rel);
  std::string out = root;
  if (out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

[[noreturn]] void throw_os(std::string_view operation, const std::string& path, int err) {
  throw EngineError::io(std::string(operation), path, err);
}

// A relative path of the set as a note may name it: no absolute path, no empty, "." or ".."
// component, so that a planted note cannot move a file out of the folder.
bool is_set_path(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  std::size_t start = 0;
  while (start <= rel.size()) {
    const std::size_t end = std::min(rel.find('/', start), rel.size());
    const std::string_view part = rel.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return rel.find('\0') == std::string_view::npos;
}

bool is_staging_name(std::string_view name) {
  return name.size() > kStagingPrefix.size() && name.substr(0, kStagingPrefix.size()) == kStagingPrefix &&
         name.find('/') == std::string_view::npos;
}

// The path a file of the set replaces: the file a symbolic link there names (the link stays).
// Anything there that is not a regular file is refused, a folder with the system's own reason.
std::string place_of(const std::string& target) {
  std::string path = follow_links(target);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return path;
  if (S_ISREG(st.st_mode)) return path;
  if (S_ISDIR(st.st_mode)) throw_os("create", target, EISDIR);
  throw EngineError::file_io(
      fmt::format("'{}' is not a regular file; refusing to replace it", target),
      IoKind::InvalidInput);
}

bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Moves the staged file `from` to `to` (a place_of path). Across file systems (a link there
// naming a file elsewhere) the bytes are copied into a temporary sibling of `to` and renamed
// over it.
void move_into_place(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  const int err = errno;
  if (err != EXDEV) throw_os("rename", to, err);
  DurableFile out = DurableFile::open(to, {.follow_links = false});
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw_os("open", from, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{in};
  // In pieces: a table of many gigabytes is never held whole.
  std::vector<std::uint8_t> piece(std::size_t{1} << 20);
  for (;;) {
    const std::size_t n = graph_file::read_up_to(in, piece.data(), piece.size(), from, "reading");
    if (n == 0) break;
    out.append(piece.data(), n);
    if (n < piece.size()) break;
  }
  out.commit();
  ::unlink(from.c_str());
}

// The export lock of a folder: flock on the folder itself, which the system drops when its
// holder ends, so no lock file is left behind.
class FolderLock {
 public:
  // Without `poll_stop` the wait blocks; with it the lock is tried every few milliseconds and
  // the thread's stop flag read in between. A folder that cannot be opened or locked (a file
  // system without flock) is used without the lock.
  FolderLock(const std::string& root, int operation, bool poll_stop) {
    fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    if (!poll_stop) {
      while (::flock(fd_, operation) != 0) {
        if (errno == EINTR) continue;
        release();
        return;
      }
      return;
    }
    for (;;) {
      if (::flock(fd_, operation | LOCK_NB) == 0) return;
      if (errno != EWOULDBLOCK && errno != EINTR) {
        release();
        return;
      }
      try {
        stop_point();
      } catch (...) {
        release();
        throw;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~FolderLock() { release(); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  int fd() const { return fd_; }
  int release_fd() { return std::exchange(fd_, -1); }

 private:
  void release() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

struct CommitNote {
  std::string staging;
  std::vector<std::string> files;
};

// The note of `root`, if there is one that reads as a note (a note of another shape was not
// written by an export and is passed over).
std::optional<CommitNote> read_note(const std::string& root) {
  const std::string path = join(root, kCommitNote);
  if (!exists_no_follow(path)) return std::nullopt;
  CommitNote note;
  try {
    const nlohmann::json doc = nlohmann::json::parse(read_file(path));
    note.staging = doc.at("staging").get<std::string>();
    for (const auto& f : doc.at("files")) note.files.push_back(f.get<std::string>());
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  } catch (const EngineError&) {
    return std::nullopt;
  }
  if (!is_staging_name(note.staging)) return std::nullopt;
  for (const std::string& f : note.files)
    if (!is_set_path(f)) return std::nullopt;
  return note;
}

void write_note(const std::string& root, const CommitNote& note) {
  nlohmann::json doc = nlohmann::json::object();
  doc["staging"] = note.staging;
  doc["files"] = note.files;
  write_file_atomic(join(root, kCommitNote), doc.dump(), {.follow_links = false});
}

// The files the folder's mark says earlier exports wrote (none without a mark, or with one of
// another shape, which no export wrote).
std::set<std::string> marked_files(const std::string& root) {
  std::set<std::string> files;
  const std::string path = join(root, std::string(kExportMark));
  if (!exists_no_follow(path)) return files;
  try {
    const nlohmann::json doc = nlohmann::json::parse(read_file(path));
    for (const auto& f : doc.at("files")) {
      std::string rel = f.get<std::string>();
      if (is_set_path(rel)) files.insert(std::move(rel));
    }
  } catch (const nlohmann::json::exception&) {
    return {};
  } catch (const EngineError&) {
    return {};
  }
  return files;
}

// The mark, written once the set's files are in place: every file of the folder an export wrote
// (this set's and the earlier ones' still there), so the next export knows what it may replace.
void write_mark(const std::string& root, const std::vector<std::string>& written) {
  std::set<std::string> files;
  for (const std::string& rel : marked_files(root))
    if (exists_no_follow(join(root, rel))) files.insert(rel);
  files.insert(written.begin(), written.end());
  nlohmann::json doc = nlohmann::json::object();
  doc["written_by"] = "tovlex export";
  doc["files"] = files;
  write_file_atomic(join(root, std::string(kExportMark)), doc.dump(1), {.follow_links = false});
}

// Moves what is still staged of `note`'s files into place, syncs the folders, marks the folder
// as an export's, then removes the note and the staging folder.
void finish_commit(const std::string& root, const CommitNote& note) {
  const std::string staging = join(root, note.staging);
  std::set<std::string> folders;
  for (const std::string& rel : note.files) {
    const std::string from = join(staging, rel);
    if (!exists_no_follow(from)) continue;
    const std::string to = place_of(join(root, rel));
    move_into_place(from, to);
    folders.insert(to);
  }
  for (const std::string& f : folders) fsync_parent_dir(f);
  write_mark(root, note.files);
  remove_file_if_exists(join(root, kCommitNote));
  fsync_parent_dir(join(root, kCommitNote));
  std::error_code ec;
  fs::remove_all(staging, ec);
}

bool process_is_running(long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Removes the staging folders of `root` whose export process is gone.
void sweep_dead_staging(const std::string& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_staging_name(name)) continue;
    const std::string_view rest = std::string_view(name).substr(kStagingPrefix.size());
    long pid = 0;
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 12)
      pid = pid * 10 + (rest[digits++] - '0');
    if (digits == 0 || pid == static_cast<long>(::getpid()) || process_is_running(pid)) continue;
    std::error_code gone;
    fs::remove_all(it->path(), gone);
  }
}

std::string name_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kNamesShown; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > kNamesShown) out += fmt::format(" and {} more", names.size() - kNamesShown);
  return out;
}

}  // namespace

void refuse_replacing_unmarked(const std::string& root, const std::vector<std::string>& files) {
  const std::set<std::string> marked = marked_files(root);
  std::vector<std::string> theirs;
  for (const std::string& rel : files)
    if (exists_no_follow(join(root, rel)) && !marked.contains(rel)) theirs.push_back(rel);
  if (theirs.empty()) return;
  const char* them = theirs.size() == 1 ? "it" : "them";
  const std::string why =
      exists_no_follow(join(root, std::string(kExportMark)))
          ? fmt::format("its {} does not list {}", kExportMark, them)
          : fmt::format("it has no {}", kExportMark);
  throw EngineError::file_io(
      fmt::format("{0} holds {1} that no export wrote there ({4}); the "
                  "export would replace {3}. Move {3} out of {0}, or, when {0} is an export an "
                  "earlier release wrote (which left no {2}), empty {0}; then export again. Or "
                  "export into a new folder",
                  root, name_list(theirs), kExportMark, them, why),
      IoKind::InvalidInput);
}

ExportSet::ExportSet(std::string root) : root_(std::move(root)) {
  if (root_.empty()) root_ = ".";
  check_path_has_no_nul(root_);
  std::error_code ec;
  fs::create_directories(root_, ec);
  if (ec) throw_os("create directory", root_, ec.value());
  {
    FolderLock lock(root_, LOCK_EX, true);
    if (std::optional<CommitNote> note = read_note(root_)) finish_commit(root_, *note);
    sweep_dead_staging(root_);
    // A commit note or a mark an export killed while writing it left half-written.
    remove_stale_save_temps(join(root_, kCommitNote));
    remove_stale_save_temps(join(root_, std::string(kExportMark)));
  }
  for (int attempt = 0;; ++attempt) {
    std::string name = fmt::format("{}{}-{}", kStagingPrefix, ::getpid(),
                                   g_staging_counter.fetch_add(1, std::memory_order_relaxed));
    const std::string path = join(root_, name);
    if (::mkdir(path.c_str(), 0755) == 0) {
      staging_name_ = std::move(name);
      return;
    }
    const int err = errno;
    if (err != EEXIST || attempt > 100) throw_os("create directory", path, err);
  }
}

ExportSet::~ExportSet() {
  if (committed_ || staging_name_.empty()) return;
  std::error_code ec;
  fs::remove_all(join(root_, staging_name_), ec);
}

DurableFile ExportSet::stage(const std::string& rel) {
  (void)place_of(join(root_, rel));
  const std::string staged = join(join(root_, staging_name_), rel);
  std::error_code ec;
  fs::create_directories(fs::path(staged).parent_path(), ec);
  if (ec) throw_os("create directory", fs::path(staged).parent_path().string(), ec.value());
  files_.push_back(rel);
  // Large files are handed to storage while they are written, so that their flush at commit
  // (which no stop interrupts) waits for the tail alone.
  return DurableFile::open(staged, {.early_writeback = true, .follow_links = false});
}

void ExportSet::commit() {
  const std::string staging = join(root_, staging_name_);
  for (const std::string& rel : files_) {
    const std::string staged = join(staging, rel);
    if (!exists_no_follow(staged)) throw_os("rename", staged, ENOENT);
  }
  FolderLock lock(root_, LOCK_EX, true);
  refuse_replacing_unmarked(root_, files_);
  // A place that became something else meanwhile is refused before anything moves; the folders
  // the set's files go into are there first.
  for (const std::string& rel : files_) {
    const fs::path place(join(root_, rel));
    std::error_code ec;
    fs::create_directories(place.parent_path(), ec);
    if (ec) throw_os("create directory", place.parent_path().string(), ec.value());
    (void)place_of(place.string());
  }
  // The last moment a stop leaves the folder as it was.
  stop_point();
  write_note(root_, CommitNote{staging_name_, files_});
  finish_commit(root_, CommitNote{staging_name_, files_});
  committed_ = true;
}

ExportSetReader::ExportSetReader(const std::string& root) {
  const std::string folder = root.empty() ? std::string(".") : root;
  FolderLock lock(folder, LOCK_SH, false);
  fd_ = lock.release_fd();
  const std::optional<CommitNote> note = read_note(folder);
  if (!note) return;
  const std::string staging = join(folder, note->staging);
  std::vector<std::string> moved;
  std::vector<std::string> kept;
  for (const std::string& rel : note->files)
    (exists_no_follow(join(staging, rel)) ? kept : moved).push_back(rel);
  if (moved.empty() || kept.empty()) return;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  throw EngineError::invalid_argument(fmt::format(
      "{0} holds parts of two exports: an export into it was stopped while it replaced its "
      "files, so {1} {2} of the new export and {3} {4} of the earlier one. Export into {0} "
      "again (the next export there first completes the stopped one), or load another copy.",
      folder, name_list(moved), moved.size() == 1 ? "is" : "are", name_list(kept),
      kept.size() == 1 ? "is" : "are"));
}

ExportSetReader::~ExportSetReader() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tovlex
