#include "okf/export_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/util/parallel.h"
#include "engine/util/sha256.h"
#include "engine/util/utf8.h"
#include "okf/export_note.h"
#include "okf/fingerprint.h"

namespace tovlex::okf::vault_export {

namespace {

constexpr std::string_view kTovlexDirName = ".tovlex";

constexpr std::string_view kLinkReason =
    "is reached through a symbolic link, which an export never follows";

std::string system_error(int err) { return std::strerror(err); }

std::string full_path(const ExportWriter& writer, std::string_view path) {
  if (writer.target.empty() || writer.target.back() == '/') return writer.target + std::string(path);
  return writer.target + "/" + std::string(path);
}

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t slash = path.find('/', from);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(from));
      return out;
    }
    out.push_back(path.substr(from, slash - from));
    from = slash + 1;
  }
}

bool is_symlink_at(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The folder holding a path's last segment, reached segment by segment without following a
// link. `create` makes the missing folders on the way.
struct ParentDir {
  DirHandle dir;  // owned, unless the folder came from the writer's cache
  int fd = -1;
  std::string leaf;
};
struct ParentMissing {};
struct ParentRefused {
  std::string reason;
};
struct ParentFailed {
  std::string folder;  // vault-relative
  int err = 0;
};
using ParentLookup = std::variant<ParentDir, ParentMissing, ParentRefused, ParentFailed>;

ParentLookup open_parent(int root_fd, std::string_view path, bool create) {
  const std::vector<std::string_view> parts = segments(path);
  DirHandle current;
  int at = root_fd;
  std::string walked;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name(parts[i]);
    if (!walked.empty()) walked += '/';
    walked += name;
    if (create && ::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) {
      return ParentFailed{walked, errno};
    }
    const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (is_symlink_at(at, name)) return ParentRefused{std::string(kLinkReason)};
      // A name too long for the file system cannot be there either; writing it then fails.
      if ((err == ENOENT || err == ENAMETOOLONG) && !create) return ParentMissing{};
      if (err == ENOTDIR) {
        return ParentRefused{fmt::format("lies under `{}`, which is no folder", walked)};
      }
      return ParentFailed{walked, err};
    }
    current = DirHandle(fd);
    at = fd;
  }
  if (!current.valid()) {
    const int fd = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return ParentFailed{"", errno};
    current = DirHandle(fd);
  }
  const int fd = current.fd();
  return ParentDir{std::move(current), fd, std::string(parts.back())};
}

// The folder of a path through the writer's cache of folders already reached; a folder found
// (or made) on the way joins the cache.
ParentLookup writer_parent(ExportWriter& writer, std::string_view path, bool create) {
  const std::size_t slash = path.rfind('/');
  const std::string folder(slash == std::string_view::npos ? std::string_view()
                                                           : path.substr(0, slash));
  std::string leaf(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (auto it = writer.folders.find(folder); it != writer.folders.end()) {
    return ParentDir{DirHandle(), it->second.fd(), std::move(leaf)};
  }
  ParentLookup found = open_parent(writer.root.fd(), path, create);
  if (auto* dir = std::get_if<ParentDir>(&found)) {
    const int fd = dir->fd;
    writer.folders.emplace(folder, std::move(dir->dir));
    return ParentDir{DirHandle(), fd, std::move(leaf)};
  }
  return found;
}

// What reading one file found; its bytes go to a buffer the caller keeps.
struct LeafRead {
  enum class Status : std::uint8_t { Found, Missing, Refused } status = Status::Found;
  FileRefused refused;
  timespec modified{};
};

// Reads the regular file `name` in the folder into `bytes`, replacing what they held.
LeafRead read_leaf_into(int dir_fd, const std::string& name, std::string& bytes) {
  auto refused = [](FileRefused::Kind kind, std::string reason) {
    return LeafRead{LeafRead::Status::Refused, FileRefused{kind, std::move(reason)}, {}};
  };
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  // Looking at a file leaves its access time as it was: the first read after a write would
  // otherwise change the inode of every file an export compares. Only a file's owner may ask
  // for that; for anyone else's file the open is made again without.
  int fd = ::openat(dir_fd, name.c_str(), kFlags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::openat(dir_fd, name.c_str(), kFlags);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENAMETOOLONG) return LeafRead{LeafRead::Status::Missing, {}, {}};
    if (err == ELOOP || is_symlink_at(dir_fd, name)) {
      return refused(FileRefused::Kind::Link, std::string(kLinkReason));
    }
    return refused(FileRefused::Kind::Unreadable,
                   fmt::format("cannot be read ({})", system_error(err)));
  }
  DirHandle closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return refused(FileRefused::Kind::Unreadable,
                   fmt::format("cannot be read ({})", system_error(errno)));
  }
  if (!S_ISREG(st.st_mode)) return refused(FileRefused::Kind::NotRegular, "is not a regular file");
  // One byte more than the file holds: a read that comes back short once the size seen is
  // reached has met the end of the file, so a file read whole takes one read call.
  // The buffer keeps its bytes from the last file (they are read over), so only growing it
  // clears memory.
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  bytes.resize(size + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(bytes.size() + 4096);
    const std::size_t asked = bytes.size() - filled;
    const ssize_t n = ::read(fd, bytes.data() + filled, asked);
    if (n < 0) {
      if (errno == EINTR) continue;
      return refused(FileRefused::Kind::Unreadable,
                     fmt::format("cannot be read ({})", system_error(errno)));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < asked && filled >= size) break;
  }
  bytes.resize(filled);
  return LeafRead{LeafRead::Status::Found, {}, st.st_mtim};
}

// Reads the regular file `name` in the folder.
FileRead read_leaf(int dir_fd, const std::string& name) {
  FileBytes out;
  LeafRead read = read_leaf_into(dir_fd, name, out.bytes);
  switch (read.status) {
    case LeafRead::Status::Missing: return FileMissing{};
    case LeafRead::Status::Refused: return std::move(read.refused);
    case LeafRead::Status::Found: break;
  }
  out.modified = read.modified;
  return out;
}

std::atomic<std::uint64_t> g_temp_counter{0};

constexpr std::string_view kTempPrefix = ".tovlex-tmp-";

// Removes from the folder the temporary files of exports whose process is gone: a process
// stopped between creating one and renaming it leaves it behind.
void remove_orphan_temp_files(int dir_fd) {
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> orphans;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(kTempPrefix)) continue;
    const std::string_view rest = name.substr(kTempPrefix.size());
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos) continue;
    long pid = 0;
    bool digits = true;
    for (char c : rest.substr(0, dash)) {
      if (c < '0' || c > '9' || pid > 1'000'000'000) {
        digits = false;
        break;
      }
      pid = pid * 10 + (c - '0');
    }
    if (!digits || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) orphans.emplace_back(name);
  }
  for (const std::string& name : orphans) (void)::unlinkat(::dirfd(dir), name.c_str(), 0);
  ::closedir(dir);
}

// Writes the bytes as `leaf` in the folder through a temporary sibling and a rename. The error
// number and the step that failed come back on failure.
struct WriteFailure {
  int err = 0;
  bool at_times = false;
};

std::optional<WriteFailure> write_leaf(int dir_fd, const std::string& leaf, std::string_view bytes,
                                       std::optional<timespec> modified) {
  // The temporary name does not repeat the leaf, so any name the file system takes for the
  // file itself also fits the temporary file.
  const std::string temp = fmt::format("{}{}-{}", kTempPrefix, ::getpid(),
                                       g_temp_counter.fetch_add(1, std::memory_order_relaxed));
  const int fd = ::openat(dir_fd, temp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return WriteFailure{errno};
  auto discard = [&](WriteFailure failure) {
    ::close(fd);
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return failure;
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard(WriteFailure{errno});
    }
    done += static_cast<std::size_t>(n);
  }
  if (modified) {
    const timespec times[2] = {{0, UTIME_OMIT}, *modified};
    if (::futimens(fd, times) != 0) return discard(WriteFailure{errno, true});
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return WriteFailure{err};
  }
  if (::renameat(dir_fd, temp.c_str(), dir_fd, leaf.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return WriteFailure{err};
  }
  return std::nullopt;
}

void refuse(ExportWriter& writer, std::string line) {
  writer.report.refusals.push_back(std::move(line));
  ++writer.report.files_refused;
}

// The folder of a file about to be written, made when missing: a pending write, a refusal (the
// way passes through a link), or the failure to make it.
std::variant<PendingWrite, WriteOutcome, Failure> prepare_write(ExportWriter& writer,
                                                                std::string_view path,
                                                                std::string_view bytes,
                                                                std::string digest,
                                                                std::optional<timespec> modified) {
  ParentLookup parent = writer_parent(writer, path, true);
  if (auto* failed = std::get_if<ParentFailed>(&parent)) {
    return Failure{fmt::format("creating {}: {}", full_path(writer, failed->folder),
                               system_error(failed->err))};
  }
  if (auto* no = std::get_if<ParentRefused>(&parent)) {
    refuse(writer, fmt::format("{}: {}", path, no->reason));
    return WriteOutcome::Refused;
  }
  auto& dir = std::get<ParentDir>(parent);
  return PendingWrite{std::string(path), dir.fd, std::move(dir.leaf), std::move(digest), bytes,
                      modified};
}

// Writes one pending file; the failure's text when it could not be.
std::optional<std::string> perform_write(const ExportWriter& writer, const PendingWrite& w) {
  auto failure = write_leaf(w.dir_fd, w.leaf, w.bytes, w.modified);
  if (!failure) return std::nullopt;
  const std::string file = full_path(writer, w.path);
  if (failure->at_times) {
    return fmt::format("setting the modification time of {}: {}", file,
                       system_error(failure->err));
  }
  return fmt::format("writing {}: {}", file, system_error(failure->err));
}

// Enters a path into the new manifest. The notes mostly come in path order, so the entry is
// first tried at the end, where it then goes in without a search.
void record_entry(ExportWriter& writer, std::string_view path, std::string digest) {
  writer.next.insert_or_assign(writer.next.end(), std::string(path), std::move(digest));
}

void record_write(ExportWriter& writer, const PendingWrite& w) {
  ++writer.report.files_written;
  record_entry(writer, w.path, w.digest);
}

// The `.tovlex` folder of the target, made when missing; never reached through a link.
std::variant<DirHandle, Failure> open_tovlex_folder(ExportWriter& writer) {
  const std::string folder(kTovlexDirName);
  if (::mkdirat(writer.root.fd(), folder.c_str(), 0777) != 0 && errno != EEXIST) {
    return Failure{fmt::format("creating {}: {}", full_path(writer, folder), system_error(errno))};
  }
  const int fd =
      ::openat(writer.root.fd(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    const std::string reason =
        is_symlink_at(writer.root.fd(), folder) ? "a symbolic link, which an export never follows"
                                                : system_error(err);
    return Failure{fmt::format("creating {}: {}", full_path(writer, folder), reason)};
  }
  return DirHandle(fd);
}

std::string journal_rel_path() {
  return fmt::format("{}/{}", kTovlexDirName, kExportJournalName);
}

// Records the files about to be written in the journal, before any of them is: an export
// stopped at any point then leaves behind what it was writing, and the next one knows its own
// work from an edit.
std::optional<Failure> journal_writes(ExportWriter& writer, const PendingWrite* writes,
                                      std::size_t count) {
  if (count == 0) return std::nullopt;
  if (!writer.journal.valid()) {
    auto folder = open_tovlex_folder(writer);
    if (auto* failure = std::get_if<Failure>(&folder)) return std::move(*failure);
    const std::string name(kExportJournalName);
    const int fd = ::openat(std::get<DirHandle>(folder).fd(), name.c_str(),
                            O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      return Failure{fmt::format("writing {}: {}", full_path(writer, journal_rel_path()),
                                 system_error(errno))};
    }
    writer.journal = DirHandle(fd);
  }
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) {
    lines.append(writes[i].digest).append(1, ' ').append(writes[i].path).append(1, '\n');
  }
  std::size_t done = 0;
  while (done < lines.size()) {
    const ssize_t n = ::write(writer.journal.fd(), lines.data() + done, lines.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure{fmt::format("writing {}: {}", full_path(writer, journal_rel_path()),
                                 system_error(errno))};
    }
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::optional<Failure> write_manifest_file(ExportWriter& writer, const std::string& text) {
  auto folder = open_tovlex_folder(writer);
  if (auto* failure = std::get_if<Failure>(&folder)) return std::move(*failure);
  const DirHandle& dir = std::get<DirHandle>(folder);
  const std::string name(kExportManifestName);
  if (auto failure = write_leaf(dir.fd(), name, text, std::nullopt)) {
    return Failure{fmt::format("writing {}: {}",
                               full_path(writer, fmt::format("{}/{}", kTovlexDirName, name)),
                               system_error(failure->err))};
  }
  // The manifest now records everything the journal announced.
  writer.journal = DirHandle();
  const std::string journal(kExportJournalName);
  (void)::unlinkat(dir.fd(), journal.c_str(), 0);
  return std::nullopt;
}

}  // namespace

DirHandle& DirHandle::operator=(DirHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

DirHandle::~DirHandle() {
  if (fd_ >= 0) ::close(fd_);
}

bool is_plain_relative_path(std::string_view path) {
  if (path.empty() || !is_valid_utf8(path)) return false;
  std::size_t from = 0;
  for (;;) {
    const std::size_t slash = path.find('/', from);
    const std::string_view segment =
        path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    // "." and ".." end in a dot, which no sanitised name does.
    if (!is_sanitized_file_name(segment) || segment.size() > kMaxFileNameBytes) return false;
    if (slash == std::string_view::npos) return true;
    from = slash + 1;
  }
}

std::string content_digest(std::string_view bytes) { return sha256_hex(bytes); }

std::vector<std::pair<std::string, std::string>> stale_manifest_entries(
    const std::optional<Manifest>& previous, const Manifest& next) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!previous) return out;
  // Both maps are in path order, so one walk over each finds the paths only the first holds.
  auto at = next.begin();
  for (const auto& [path, hash] : *previous) {
    while (at != next.end() && at->first < path) ++at;
    if (at != next.end() && at->first == path) continue;
    out.emplace_back(path, hash);
  }
  return out;
}

namespace {

FileRead read_at(ParentLookup parent) {
  if (std::holds_alternative<ParentMissing>(parent)) return FileMissing{};
  if (auto* no = std::get_if<ParentRefused>(&parent)) {
    return FileRefused{FileRefused::Kind::Link, no->reason};
  }
  if (auto* failed = std::get_if<ParentFailed>(&parent)) {
    return FileRefused{FileRefused::Kind::Unreadable,
                       fmt::format("cannot be read ({})", system_error(failed->err))};
  }
  auto& dir = std::get<ParentDir>(parent);
  return read_leaf(dir.fd, dir.leaf);
}

const FileRefused kNotPlain{FileRefused::Kind::NotPlain, "is not a plain vault-relative path"};

FileRead read_through_writer(ExportWriter& writer, std::string_view path) {
  if (!is_plain_relative_path(path)) return kNotPlain;
  return read_at(writer_parent(writer, path, false));
}

}  // namespace

FileRead read_file_beneath(int dir_fd, std::string_view path) {
  if (!is_plain_relative_path(path)) return kNotPlain;
  return read_at(open_parent(dir_fd, path, false));
}

namespace {

// The probe of a path whose file holds `found`.
FileProbe probe_found(std::string_view found, std::string_view bytes) {
  FileProbe probe;
  probe.digest = content_digest(bytes);
  // A file that already holds the new bytes has their hash; only a different one is hashed.
  probe.existing = found == bytes ? probe.digest : content_digest(found);
  return probe;
}

FileProbe probe_from(FileRead existing, std::string_view bytes) {
  if (auto* found = std::get_if<FileBytes>(&existing)) return probe_found(found->bytes, bytes);
  FileProbe probe;
  probe.digest = content_digest(bytes);
  if (auto* no = std::get_if<FileRefused>(&existing)) {
    probe.existing = std::move(*no);
  } else {
    probe.existing = FileMissing{};
  }
  return probe;
}

}  // namespace

FileProbe probe_file(int root_fd, std::string_view path, std::string_view bytes) {
  return probe_from(read_file_beneath(root_fd, path), bytes);
}

void reach_folders(ExportWriter& writer, const std::vector<std::string_view>& paths) {
  absl::flat_hash_set<std::string> tried;
  for (std::string_view path : paths) {
    const std::size_t slash = path.rfind('/');
    std::string folder(slash == std::string_view::npos ? std::string_view()
                                                       : path.substr(0, slash));
    // A folder that is missing (or refused) stays so for every path in it; probing a path
    // whose folder is not in the cache reaches it on its own, so skipping one is always safe.
    if (writer.folders.contains(folder) || !tried.insert(std::move(folder)).second) continue;
    if (is_plain_relative_path(path)) (void)writer_parent(writer, path, false);
  }
}

FileProbe probe_reached(const ExportWriter& writer, std::string_view path,
                        std::string_view bytes) {
  if (!is_plain_relative_path(path)) return probe_from(kNotPlain, bytes);
  const std::size_t slash = path.rfind('/');
  const std::string folder(slash == std::string_view::npos ? std::string_view()
                                                           : path.substr(0, slash));
  FileProbe probe;
  if (auto it = writer.folders.find(folder); it != writer.folders.end()) {
    // The file is read into a buffer each thread keeps: its bytes are only hashed.
    static thread_local std::string buffer;
    LeafRead read = read_leaf_into(it->second.fd(), std::string(path.substr(slash + 1)), buffer);
    switch (read.status) {
      case LeafRead::Status::Found: probe = probe_found(buffer, bytes); break;
      case LeafRead::Status::Missing: probe = probe_from(FileMissing{}, bytes); break;
      case LeafRead::Status::Refused: probe = probe_from(std::move(read.refused), bytes); break;
    }
    // A large file leaves no large buffer behind.
    if (buffer.capacity() > (std::size_t{1} << 20)) std::string().swap(buffer);
  } else {
    probe = probe_from(read_at(open_parent(writer.root.fd(), path, false)), bytes);
  }
  if (std::holds_alternative<std::string>(probe.existing)) {
    probe.recorded_known = true;
    if (writer.previous) {
      auto it = writer.previous->find(std::string(path));
      if (it != writer.previous->end()) probe.recorded = &it->second;
    }
  }
  return probe;
}

std::variant<WriteOutcome, Failure> check_overwrite(ExportWriter& writer, std::string_view path,
                                                    std::string_view bytes,
                                                    std::optional<timespec> modified) {
  return check_overwrite_probed(writer, path, bytes, modified,
                                probe_from(read_through_writer(writer, path), bytes));
}

bool probe_finds_unchanged(const FileProbe& probe) {
  const auto* current = std::get_if<std::string>(&probe.existing);
  return current != nullptr && probe.recorded_known && probe.recorded != nullptr &&
         *current == *probe.recorded && *current == probe.digest;
}

Manifest::node_type unchanged_entry(std::string_view path, FileProbe& probe) {
  Manifest one;
  one.emplace(std::string(path), std::move(probe.digest));
  return one.extract(one.begin());
}

void record_unchanged(ExportWriter& writer, Manifest::node_type entry) {
  ++writer.report.files_unchanged;
  // As record_entry: at the end first, and a later entry for the same path wins.
  auto placed = writer.next.insert(writer.next.end(), std::move(entry));
  if (!entry.empty()) placed->second = std::move(entry.mapped());
}

std::variant<WriteOutcome, PendingWrite, Failure> plan_write(ExportWriter& writer,
                                                             std::string_view path,
                                                             std::string_view bytes,
                                                             std::optional<timespec> modified,
                                                             FileProbe probe) {
  std::string& digest = probe.digest;
  if (auto* no = std::get_if<FileRefused>(&probe.existing)) {
    // Only a missing file is absent: one that cannot be read, a link, a FIFO or a folder is
    // never replaced, force or not.
    refuse(writer, fmt::format("{}: {}", path, no->reason));
    return WriteOutcome::Refused;
  }
  if (auto* current = std::get_if<std::string>(&probe.existing)) {
    const std::string* recorded = probe.recorded;
    if (!probe.recorded_known && writer.previous) {
      auto it = writer.previous->find(std::string(path));
      if (it != writer.previous->end()) recorded = &it->second;
    }
    if (recorded == nullptr) {
      if (writer.read_by_build.contains(path)) {
        if (*current == digest) {
          ++writer.report.files_unchanged;
          record_entry(writer, path, std::move(digest));
          return WriteOutcome::Unchanged;
        }
      } else if (!writer.force) {
        refuse(writer, fmt::format("{}: not written by an export (use force to replace)", path));
        return WriteOutcome::Refused;
      }
    } else if (*current == *recorded) {
      if (*current == digest) {
        ++writer.report.files_unchanged;
        record_entry(writer, path, std::move(digest));
        return WriteOutcome::Unchanged;
      }
    } else if (!writer.force) {
      refuse(writer, fmt::format("{}: edited since the last export (use force to replace)", path));
      record_entry(writer, path, *recorded);
      return WriteOutcome::Refused;
    }
  }
  auto prepared = prepare_write(writer, path, bytes, digest, modified);
  if (auto* failure = std::get_if<Failure>(&prepared)) return std::move(*failure);
  if (auto* outcome = std::get_if<WriteOutcome>(&prepared)) return *outcome;
  return std::move(std::get<PendingWrite>(prepared));
}

std::variant<WriteOutcome, Failure> check_overwrite_probed(ExportWriter& writer,
                                                           std::string_view path,
                                                           std::string_view bytes,
                                                           std::optional<timespec> modified,
                                                           FileProbe probe) {
  auto planned = plan_write(writer, path, bytes, modified, std::move(probe));
  if (auto* failure = std::get_if<Failure>(&planned)) return std::move(*failure);
  if (auto* outcome = std::get_if<WriteOutcome>(&planned)) return *outcome;
  const PendingWrite& w = std::get<PendingWrite>(planned);
  if (auto failure = journal_writes(writer, &w, 1)) return std::move(*failure);
  if (auto failure = perform_write(writer, w)) return Failure{std::move(*failure)};
  record_write(writer, w);
  return WriteOutcome::Written;
}

std::optional<Failure> run_pending_writes(ExportWriter& writer,
                                          const std::vector<PendingWrite>& writes) {
  if (auto failure = journal_writes(writer, writes.data(), writes.size())) return failure;
  std::vector<std::optional<std::string>> failures = parallel::collect(
      writes.size(), [&](std::size_t i) { return perform_write(writer, writes[i]); });
  std::optional<Failure> first;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (failures[i]) {
      if (!first) first = Failure{std::move(*failures[i])};
      continue;
    }
    // Every file that did reach the disk is recorded, so that after a failure the merged
    // manifest still owns it.
    record_write(writer, writes[i]);
  }
  return first;
}

std::variant<ExportReport, Failure> finish_manifest(ExportWriter& writer) {
  for (const auto& [path, recorded] : stale_manifest_entries(writer.previous, writer.next)) {
    FileRead existing = read_through_writer(writer, path);
    const auto* found = std::get_if<FileBytes>(&existing);
    if (found == nullptr) continue;  // gone, unreadable, or no file of ours: passed over
    if (content_digest(found->bytes) != recorded && !writer.force) {
      refuse(writer, fmt::format("{}: edited since the last export, not deleted", path));
      writer.next.insert_or_assign(path, recorded);
      continue;
    }
    ParentLookup parent = writer_parent(writer, path, false);
    auto* dir = std::get_if<ParentDir>(&parent);
    if (dir == nullptr) continue;  // the folder went away, or became a link, since the read
    if (::unlinkat(dir->fd, dir->leaf.c_str(), 0) != 0) {
      if (errno == ENOENT) continue;
      return Failure{fmt::format("removing {}: {}", full_path(writer, path), system_error(errno))};
    }
    ++writer.report.files_deleted;
  }
  std::sort(writer.report.refusals.begin(), writer.report.refusals.end());
  if (auto failure = write_manifest_file(writer, manifest_text(writer.next))) {
    return std::move(*failure);
  }
  return std::move(writer.report);
}

void write_manifest_after_failure(ExportWriter& writer) {
  if (!writer.root.valid()) return;
  Manifest merged = writer.previous.value_or(Manifest{});
  for (const auto& [path, hash] : writer.next) merged.insert_or_assign(path, hash);
  (void)write_manifest_file(writer, manifest_text(merged));
}

void adopt_journal(ExportWriter& writer) {
  FileRead read = read_file_beneath(writer.root.fd(), journal_rel_path());
  auto* found = std::get_if<FileBytes>(&read);
  if (found == nullptr) return;
  // Every whole line "<hash> <path>"; a line cut short by the stop, or any other, is passed over.
  std::map<std::string, std::vector<std::string>> announced;
  std::string_view text = found->bytes;
  for (std::size_t end; (end = text.find('\n')) != std::string_view::npos;
       text.remove_prefix(end + 1)) {
    const std::string_view line = text.substr(0, end);
    constexpr std::size_t kHash = 64;
    if (line.size() <= kHash + 1 || line[kHash] != ' ') continue;
    const std::string_view hash = line.substr(0, kHash);
    if (!std::all_of(hash.begin(), hash.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) {
      continue;
    }
    const std::string_view path = line.substr(kHash + 1);
    if (!is_plain_relative_path(path)) continue;
    announced[std::string(path)].emplace_back(hash);
  }
  // The folders that export was writing in may hold its temporary files.
  {
    std::set<std::string> folders{std::string(kTovlexDirName)};
    for (const auto& [path, hashes] : announced) {
      const std::size_t slash = path.rfind('/');
      folders.insert(slash == std::string::npos ? std::string() : path.substr(0, slash));
    }
    for (const std::string& folder : folders) {
      if (folder.empty()) {
        remove_orphan_temp_files(writer.root.fd());
        continue;
      }
      ParentLookup parent = writer_parent(writer, folder + "/x", false);
      if (auto* dir = std::get_if<ParentDir>(&parent)) remove_orphan_temp_files(dir->fd);
    }
  }
  if (announced.empty()) return;
  std::vector<const std::pair<const std::string, std::vector<std::string>>*> entries;
  for (const auto& entry : announced) entries.push_back(&entry);
  // What each announced file holds now; only reads, so the files are read at once.
  std::vector<std::optional<std::string>> holds =
      parallel::collect(entries.size(), [&](std::size_t i) -> std::optional<std::string> {
        FileRead now = read_file_beneath(writer.root.fd(), entries[i]->first);
        auto* bytes = std::get_if<FileBytes>(&now);
        if (bytes == nullptr) return std::nullopt;
        return content_digest(bytes->bytes);
      });
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [path, hashes] = *entries[i];
    if (!holds[i] || std::find(hashes.begin(), hashes.end(), *holds[i]) == hashes.end()) continue;
    if (!writer.previous) writer.previous.emplace();
    writer.previous->insert_or_assign(path, *holds[i]);
  }
}

namespace {

// Whether JSON writes the text as it is: valid UTF-8 without a quote, a backslash or a control
// character below U+0020.
bool json_plain(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == '"' || c == '\\') return false;
  return is_valid_utf8(text);
}

}  // namespace

std::string manifest_text(const Manifest& files) {
  // Paths and hashes need no escaping almost always, so the layout is written directly; any
  // text that does goes through the JSON writer, whose escapes are the reference. The members
  // are laid out in parts at once (a large vault's manifest runs to megabytes), then joined.
  std::vector<const Manifest::value_type*> members;
  members.reserve(files.size());
  for (const auto& member : files) members.push_back(&member);
  struct Part {
    std::string text;
    bool plain = true;
  };
  std::vector<Part> parts = parallel::run_region(members.size(), [&](const parallel::Chunk& c) {
    Part part;
    std::size_t size = 0;
    for (std::size_t i = c.begin; i < c.end; ++i) {
      size += members[i]->first.size() + members[i]->second.size() + 12;
    }
    part.text.reserve(size);
    for (std::size_t i = c.begin; i < c.end; ++i) {
      const auto& [path, hash] = *members[i];
      if (!json_plain(path) || !json_plain(hash)) {
        part.plain = false;
        break;
      }
      part.text += i == 0 ? "\n    \"" : ",\n    \"";
      part.text += path;
      part.text += "\": \"";
      part.text += hash;
      part.text += '"';
    }
    return part;
  });
  std::size_t size = 64;
  for (const Part& part : parts) {
    if (!part.plain) {
      // nlohmann's objects keep their members in byte order, which puts "files" first.
      nlohmann::json doc = nlohmann::json::object();
      doc["files"] = nlohmann::json(files);
      doc["tovlex_vault"] = 1;
      std::string out = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
      out += '\n';
      return out;
    }
    size += part.text.size();
  }
  std::string out;
  out.reserve(size);
  if (files.empty()) {
    out += "{\n  \"files\": {},\n";
  } else {
    out += "{\n  \"files\": {";
    for (const Part& part : parts) out += part.text;
    out += "\n  },\n";
  }
  out += "  \"tovlex_vault\": 1\n}\n";
  return out;
}

std::optional<Manifest> read_manifest_layout(std::string_view text) {
  constexpr std::string_view kHead = "{\n  \"files\": {";
  constexpr std::string_view kTail = "\n  \"tovlex_vault\": 1\n}\n";
  if (!text.starts_with(kHead) || !text.ends_with(kTail)) return std::nullopt;
  std::string_view rest = text.substr(kHead.size(), text.size() - kHead.size() - kTail.size());
  Manifest files;
  if (rest == "},") return files;
  // One member a line: `    "path": "hash"`, a comma before every line feed but the last.
  auto quoted = [&rest](std::string_view& out) {
    if (!rest.starts_with('"')) return false;
    const std::size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return false;
    out = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    return json_plain(out);
  };
  for (;;) {
    if (!rest.starts_with("\n    ")) return std::nullopt;
    rest.remove_prefix(5);
    std::string_view path, hash;
    if (!quoted(path) || !rest.starts_with(": ")) return std::nullopt;
    rest.remove_prefix(2);
    if (!quoted(hash)) return std::nullopt;
    // Strictly rising paths: a repeated key is left to the JSON reader's own rule.
    if (!files.empty() && !(files.rbegin()->first < path)) return std::nullopt;
    files.emplace_hint(files.end(), std::string(path), std::string(hash));
    if (rest == "\n  },") return files;
    if (!rest.starts_with(',')) return std::nullopt;
    rest.remove_prefix(1);
  }
}

}  // namespace tovlex::okf::vault_export
