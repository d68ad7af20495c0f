#include "engine/io/file/open_graph.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/datatypes/format.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_generation.h"
#include "engine/graph/storage/disk/disk_lease.h"
#include "engine/io/file/disk/disk_save.h"
#include "engine/io/file/portable/load_memory.h"
#include "engine/io/file/portable/portable_load.h"
#include "engine/io/file/wal_sidecar_checks.h"
#include "engine/session/wal_log.h"
#include "engine/util/clock.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"

namespace tovlex {

namespace {

constexpr std::size_t kCurrentPointerLimit = kDiskCurrentPointerLimit;

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                   static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// The first bytes of `path` (at most `limit`), read through one descriptor.
std::string read_prefix(const std::string& path, std::size_t limit) {
  // Non-blocking: a FIFO in place of the file is never waited on (its read finds no bytes).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw EngineError::io("opening", path, errno);
  std::string out(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw EngineError::io("reading", path, err);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

}  // namespace

GraphFingerprint graph_path_fingerprint(const std::string& path) {
  check_path_has_no_nul(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return PathMissing{};
    throw EngineError::io("reading the metadata of", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) return stamp_of(st);
  const std::string current = path + "/CURRENT";
  struct stat cst {};
  if (::stat(current.c_str(), &cst) != 0) {
    if (errno != ENOENT) throw EngineError::io("reading the metadata of", current, errno);
    return DirWithoutCurrent{static_cast<std::uint64_t>(st.st_dev),
                             static_cast<std::uint64_t>(st.st_ino)};
  }
  // Only a regular file is a pointer a save wrote (a FIFO would never be read to its end).
  if (!S_ISREG(cst.st_mode))
    throw EngineError::file_io("CURRENT is not a regular file", IoKind::InvalidData);
  // A pointer this long is no pointer a save wrote: comparing only its first bytes could take
  // two different states for one.
  if (static_cast<std::uint64_t>(cst.st_size) > kCurrentPointerLimit)
    throw EngineError::file_io("disk graph CURRENT pointer exceeds 4096 bytes", IoKind::InvalidData);
  return DirWithCurrent{stamp_of(cst), read_prefix(current, kCurrentPointerLimit)};
}

Arc<DirGraph> create_graph_in_mode(StorageMode mode, const std::optional<std::string>& dir) {
  Arc<DirGraph> graph = make_arc<DirGraph>();
  switch (mode) {
    case StorageMode::Memory:
      return graph;
    case StorageMode::Mapped: {
      // An empty graph moved onto the mapped backend; the path plays no part.
      if (auto failure = graph_file::apply_storage_mode(DirGraph::make_writable(graph),
                                                        StorageMode::Mapped))
        throw EngineError::invalid_argument(std::move(*failure));
      return graph;
    }
    case StorageMode::Disk:
      if (!dir) throw EngineError::invalid_argument("storage mode 'disk' requires a directory path");
      return create_disk_graph(*dir);
  }
  return graph;
}

Arc<DirGraph> create_graph_for_storage(const std::optional<std::string>& storage,
                                       const std::optional<std::string>& dir) {
  if (!storage || storage->empty()) return make_arc<DirGraph>();
  std::optional<StorageMode> mode = storage_mode_from_text(*storage);
  if (!mode) throw EngineError::invalid_argument(fmt::format(kUnknownStorageModeText, *storage));
  return create_graph_in_mode(*mode, dir);
}

EngineError live_writer_log_refusal(const std::string& path, const WriterLeaseHolder& holder,
                                    const std::string& log) {
  return EngineError::file_io(
      fmt::format("{} is open for writing by {}; its write-ahead log at '{}' holds commits that "
                  "process has not saved into the file yet. Wait until it saves or closes the "
                  "graph, then run this again.",
                  path, describe_lease_holder(holder), log),
      IoKind::WouldBlock);
}

namespace {

// The file a link at `path` names; the path itself for a loop of links.
std::string file_named_by(const std::string& path) {
  try {
    return follow_links(path);
  } catch (const EngineError&) {
    return path;
  }
}

// What a log by the name of a link is, and what to do with it.
std::string link_named_log_text(const std::string& path, const wal::LinkNamedLog& found) {
  const std::string file = file_named_by(path);
  const std::string held = found.frames ? fmt::format("holds {} commit(s)", *found.frames)
                                        : std::string("cannot be read and may hold commits");
  return fmt::format(
      "the write-ahead log at '{0}' sits beside the symbolic link '{1}', not beside the file it "
      "names, '{2}', whose log is '{3}' (an earlier release kept a durable graph's log by the "
      "name it was opened with): it {4} that may be missing from '{2}', and which of them the "
      "file already holds cannot be told. If nothing has written '{2}' since that log was "
      "written, move it to '{3}' (when no log is there) and open '{2}' with tovlex.open to "
      "replay it; otherwise move it aside to discard those commits.",
      found.path, path, file, wal::sidecar_path(path), held);
}

}  // namespace

std::vector<std::string> other_names_of(const std::string& path) {
  std::vector<std::string> out;
  const std::string file = file_named_by(path);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) return out;
  std::filesystem::path folder = std::filesystem::path(file).parent_path();
  if (folder.empty()) folder = ".";
  const std::string own = std::filesystem::path(file).filename().string();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == own) continue;
    struct stat other {};
    if (::lstat(it->path().c_str(), &other) == 0 && other.st_dev == st.st_dev &&
        other.st_ino == st.st_ino)
      out.push_back(it->path().string());
  }
  return out;
}

namespace {

// Refuses a write or an open of `path` while the log kept beside another name of its file holds
// commits a writer left there (it ended without folding them in): they were made to this very
// file, and a write by this name would be undone by their replay, an open by it would not see
// them.
void refuse_log_of_another_name(const std::string& path) {
  for (const std::string& other : other_names_of(path)) {
    const std::string log = wal::sidecar_path(other);
    struct stat st {};
    if (::stat(log.c_str(), &st) != 0 || st.st_size == 0) continue;
    // A writer that still holds the file by that name keeps its own commits: a read sees what
    // it saved, and a write is refused by the lease on the file's identity.
    if (live_lease_holder(other)) continue;
    if (wal::open_and_validate(log).empty()) continue;
    throw EngineError::file_io(
        fmt::format("the write-ahead log at '{}' holds commits made to this file under its other "
                    "name '{}' ({} is a hard link to it): this open would not see them, and a "
                    "write here would be undone by their replay. Open '{}' with tovlex.open() "
                    "and close() it to fold them into the file, then use either name. Nothing "
                    "was changed.",
                    log, other, path, other),
        IoKind::InvalidData);
  }
}

}  // namespace

void refuse_log_by_link_name(const std::string& path) {
  refuse_log_of_another_name(path);
  const std::optional<wal::LinkNamedLog> found = wal::log_by_link_name(path);
  if (!found) return;
  throw EngineError::file_io(
      fmt::format("{} Nothing was changed.", link_named_log_text(path, *found)),
      IoKind::InvalidData);
}

std::optional<std::string> log_by_link_name_warning(const std::string& path) {
  try {
    refuse_log_of_another_name(path);
  } catch (const EngineError& e) {
    return fmt::format("{} This answer comes from '{}' only.", e.message(), file_named_by(path));
  }
  try {
    const std::optional<wal::LinkNamedLog> found = wal::log_by_link_name(path);
    if (!found) return std::nullopt;
    return fmt::format("{} This answer comes from '{}' only.", link_named_log_text(path, *found),
                       file_named_by(path));
  } catch (const EngineError&) {
    return std::nullopt;
  }
}

std::string fixed_graph_path(const std::string& path) {
  check_path_has_no_nul(path);
  // A loop of links keeps the path itself (the open there fails on its own).
  const std::string named = file_named_by(path);
  // A trailing separator stays: whatever it asks of the path (a directory) still holds.
  const std::string slash = path.size() > 1 && path.back() == '/' ? "/" : "";
  try {
    return checkpoint_path(named) + slash;
  } catch (const EngineError&) {
    // No plain last name (".", "dir/.."), or a directory that cannot be resolved.
  }
  if (char* resolved = ::realpath(named.c_str(), nullptr)) {
    std::string out(resolved);
    std::free(resolved);
    return out;
  }
  // Not normalised: "missing/.." must still meet the missing folder, as the system would.
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(named, ec);
  return ec ? named : absolute.string();
}

void check_open_wal(const std::string& path, std::uint64_t stamp) {
  refuse_log_by_link_name(path);
  const std::string log = wal::sidecar_path(path);
  std::vector<wal::WalFrame> frames;
  try {
    frames = wal::open_and_validate(log);  // a missing log has no frames and is not created
  } catch (const EngineError& e) {
    throw EngineError::file_io(
        fmt::format("failed to read the write-ahead log at '{}': {}", log, e.message()),
        IoKind::Other);
  }
  for (const wal::WalFrame& frame : frames) {
    if (frame.lsn <= stamp) continue;
    // Commits a live durable writer has logged but not yet saved are its own: moving its log
    // aside would throw them away, so only the holder is named.
    if (const std::optional<WriterLeaseHolder> holder = live_lease_holder(path)) {
      throw live_writer_log_refusal(path, *holder, log);
    }
    throw EngineError::file_io(
        fmt::format("the write-ahead log at '{}' holds commits this checkpoint does not contain, "
                    "and this open attaches no log — it would neither replay them nor keep "
                    "them, and the first save over this path would strand them in front of a "
                    "newer checkpoint for a later durable open to replay back over it. Open the "
                    "graph through a durable entry point (a durable graph handle, or a Session, "
                    "at level 'full' or 'normal') to replay them first, {}",
                    log, "or move the sidecar aside first to deliberately discard those commits."),
        IoKind::InvalidData);
  }
}

OpenedGraph open_graph_at_path(const std::string& path, std::optional<StorageMode> mode,
                               bool attaches_log) {
  check_path_has_no_nul(path);
  refuse_log_by_link_name(path);
  struct stat st {};
  const bool found = ::stat(path.c_str(), &st) == 0;
  const int found_errno = errno;
  // A folder holding no disk graph yet (an empty one, or one a creation killed before its first
  // publication left) is where a disk graph is made, as at a path that is not there.
  const bool unmade_disk_dir = found && S_ISDIR(st.st_mode) && mode == StorageMode::Disk &&
                               !holds_disk_graph(path) && !foreign_entry_of_graph_dir(path);
  if (found && !unmade_disk_dir) {
    const GraphFingerprint before = graph_path_fingerprint(path);
    const LoadOptions options = graph_file::load_env_options();
    Arc<DirGraph> graph = graph_file::load_path(path, options);
    GraphFingerprint after = graph_path_fingerprint(path);
    if (!(before == after)) {
      throw EngineError::file_io(fmt::format("graph path {} changed while it was loading", path),
                                 IoKind::WouldBlock);
    }
    if (!attaches_log) check_open_wal(path, graph->checkpoint_lsn);
    return OpenedGraph{std::move(after), std::move(graph), false, std::nullopt};
  }
  if (!found && found_errno != ENOENT)
    throw EngineError::io("reading the metadata of", path, found_errno);

  if (!mode) {
    throw EngineError::file_io(
        fmt::format("graph path '{}' does not exist and no creation storage mode was provided",
                    path),
        IoKind::NotFound);
  }
  // A new graph is never begun inside a disk graph's folder, where its files, lock files and
  // log would land among that graph's own names and no save of it would be taken.
  refuse_inside_disk_graph(path);
  // A log left beside a path that holds no file was begun over a file moved or removed since
  // (unless it was begun here over no file): its commits are no part of the graph made now.
  graph_file::set_aside_foreign_log(path, graph_file::CheckpointMark{StateId::no_file(), {}, 0});
  if (!attaches_log) check_open_wal(path, 0);
  Arc<DirGraph> graph;
  try {
    graph = create_graph_in_mode(*mode, path);
  } catch (const EngineError& e) {
    throw EngineError::file_io(e.message(), IoKind::InvalidInput);
  }
  GraphFingerprint identity = graph_path_fingerprint(path);
  return OpenedGraph{std::move(identity), std::move(graph), true, std::nullopt};
}

OpenedGraph open_graph_in_mode(const std::string& path, std::optional<StorageMode> mode,
                               bool attaches_log) {
  OpenedGraph opened = open_graph_at_path(path, mode, attaches_log);
  if (!mode || opened.created) return opened;
  const StorageMode current = opened.graph->backend.storage_mode();
  if (current == *mode) return opened;
  DirGraph& g = DirGraph::prepare_graph_for_write(opened.graph);
  if (auto failure = graph_file::apply_storage_mode(g, *mode))
    throw EngineError::file_io(std::move(*failure), IoKind::InvalidInput);
  // Another storage holds the same contents: the graph is still the checkpoint it was read from
  // (a log begun over it names that checkpoint).
  g.history.keep(g.lineage_id, g.change_counter);
  opened.converted_from = current;
  return opened;
}

// ---- destinations -------------------------------------------------------------------------------

std::string checkpoint_path(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    throw EngineError::file_io("file name contained an unexpected NUL byte", IoKind::InvalidInput);
  // The components as path parsing sees them: repeated and trailing separators and "." after
  // the first component do not count.
  std::vector<std::string_view> parts;
  const std::string_view text(path);
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(at, end - at);
    if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(part);
    at = end + 1;
  }
  if (parts.empty() || parts.back() == "." || parts.back() == "..")
    throw EngineError::file_io("checkpoint path needs a filename", IoKind::InvalidInput);
  std::string dir = text.starts_with('/') ? "/" : "";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    dir.append(parts[i]);
  }
  if (dir.empty()) dir = ".";
  char* resolved = ::realpath(dir.c_str(), nullptr);
  if (resolved == nullptr) throw EngineError::io("resolving", dir, errno);
  std::string out(resolved);
  std::free(resolved);
  if (out.back() != '/') out.push_back('/');
  out.append(parts.back());
  return out;
}

namespace {

// The canonical form of `path` (a link in its last place followed), or none when its directory
// cannot be resolved.
std::optional<std::filesystem::path> canonical_destination(const std::string& path) {
  try {
    // A loop of links is compared as it stands.
    return std::filesystem::path(checkpoint_path(file_named_by(path)));
  } catch (const EngineError& e) {
    if (e.message() == "checkpoint path needs a filename") throw;
    return std::nullopt;
  }
}

// True when both files exist and are one file in one state.
bool same_existing_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0) {
    if (errno == ENOENT) return false;
    throw EngineError::io("reading the metadata of", a, errno);
  }
  if (::stat(b.c_str(), &sb) != 0) {
    if (errno == ENOENT) return false;
    throw EngineError::io("reading the metadata of", b, errno);
  }
  return stamp_of(sa) == stamp_of(sb);
}

}  // namespace

bool same_graph_destination(const std::string& a, const std::string& b) {
  if (std::filesystem::path(a) == std::filesystem::path(b)) return true;
  const auto ca = canonical_destination(a);
  const auto cb = canonical_destination(b);
  if (ca && cb && *ca == *cb) return true;
  if (same_existing_file(a + ".lock", b + ".lock")) return true;
  return same_existing_file(a + "-wal", b + "-wal");
}

}  // namespace tovlex
