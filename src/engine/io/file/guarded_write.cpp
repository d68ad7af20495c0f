#include "engine/io/file/guarded_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_generation.h"
#include "engine/graph/storage/disk/disk_lease.h"
#include "engine/io/export/export_set.h"
#include "engine/io/file/hard_links.h"
#include "engine/io/file/open_graph.h"
#include "engine/io/file/portable/portable_format.h"
#include "engine/io/file/portable/portable_save.h"
#include "engine/io/file/portable/saved_state_check.h"
#include "engine/io/file/wal_sidecar_checks.h"
#include "engine/util/deferred_warnings.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"

namespace tovlex::graph_file {

namespace {

namespace fs = std::filesystem;

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

EngineError refused(std::string message, IoKind kind = IoKind::InvalidInput) {
  return EngineError::file_io(std::move(message), kind);
}

// `inner` is `folder` or lies under it (both canonical).
bool lies_within(const fs::path& inner, const fs::path& folder) {
  auto i = inner.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++i) {
    if (f->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *f) return false;
  }
  return true;
}

void check_link(const std::string& path, const WriteGuards& guards) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return;
  if (guards.links == LinkRule::Follow) return;
  if (guards.links == LinkRule::Refuse) {
    throw refused(fmt::format("'{}' is a symbolic link; refusing to write through it. Write to "
                              "the file it names by its own path, or remove the link",
                              path));
  }
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(fs::absolute(guards.folder, ec), ec);
  const fs::path named = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec || !lies_within(named, folder)) {
    throw refused(fmt::format("'{}' is a symbolic link to '{}', outside the folder '{}'; "
                              "refusing to write through it. Remove the link",
                              path, ec ? std::string("?") : named.string(), guards.folder));
  }
}

// Only the files of an earlier export, or nothing, may be in a folder an export set replaces:
// a folder that holds no export's mark is someone's own.
void check_export_folder(const std::string& dir, const struct stat& st, bool beside_others) {
  if (!S_ISDIR(st.st_mode)) {
    throw refused(fmt::format("'{}' is not a folder; an export set is written into a folder of "
                              "its own. Name a new or empty folder",
                              dir));
  }
  if (beside_others) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw EngineError::io("reading the folder", dir, ec.value());
  std::vector<std::string> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path().filename().string());
  }
  if (entries.empty()) return;
  struct stat mark {};
  if (::lstat((fs::path(dir) / std::string(kExportMark)).c_str(), &mark) == 0 &&
      S_ISREG(mark.st_mode))
    return;
  std::sort(entries.begin(), entries.end());
  std::string names;
  for (std::size_t i = 0; i < entries.size() && i < 6; ++i) names += (i ? ", " : "") + entries[i];
  if (entries.size() > 6) names += fmt::format(" and {} more", entries.size() - 6);
  throw refused(fmt::format("'{0}' holds files no export wrote there ({1}): it has no {2}, the "
                            "mark an export leaves in its folder, and the export would write over "
                            "them. Move them out of '{0}', or, when '{0}' is an export an earlier "
                            "release wrote (which left no {2}), empty it; then export again. Or "
                            "name a new folder",
                            dir, names, kExportMark));
}

// Whether the regular file at `path` begins as a saved graph does.
bool starts_as_graph_file(const std::string& path) {
  return graph_file::file_head(path) == graph_file::FileHead::Graph;
}

// A link at the path names where the file goes: a link into a folder that is not there could
// only fail once the export has begun writing (for a set of notes, after some are written), so
// it is refused before anything is.
void refuse_link_into_no_folder(const std::string& path) {
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return;
  // Where the chain of links ends (a dangling link is not resolved by the file system).
  std::error_code ec;
  fs::path target = fs::absolute(path, ec);
  if (ec) return;
  for (int hops = 0; hops < 40 && ::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
       ++hops) {
    const fs::path next = fs::read_symlink(target, ec);
    if (ec) return;
    target = (next.is_absolute() ? next : target.parent_path() / next).lexically_normal();
  }
  struct stat parent {};
  if (::stat(target.parent_path().c_str(), &parent) == 0 && S_ISDIR(parent.st_mode)) return;
  throw refused(fmt::format("'{}' is a symbolic link to '{}', in a folder that does not exist, so "
                            "nothing can be written through it. Remove the link, or make the "
                            "folder it names",
                            path, target.string()));
}

// What an export's one file replaces (a link followed): an ordinary file or nothing, never a
// graph of either kind. The refusals of a graph read "{operation} '{path}': {reason}", as the
// atomic writer's own failures do; something that is not a file is named as saves name it.
void check_export_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR)
      throw EngineError::io("reading the metadata of", path, errno);
    refuse_link_into_no_folder(path);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (is_disk_graph_folder(path)) {
      throw refused(fmt::format("replace '{}': it is the folder of a disk graph; an export never "
                                "replaces a graph. Choose another path for the export",
                                path),
                    IoKind::InvalidData);
    }
    throw refused(fmt::format("replace '{}': {}", path, std::strerror(EISDIR)));
  }
  if (!S_ISREG(st.st_mode)) {
    throw refused(fmt::format("'{}' is not a regular file; refusing to replace it", path),
                  IoKind::InvalidData);
  }
  if (starts_as_graph_file(path)) {
    throw refused(fmt::format("replace '{}': it is a tovlex graph file; an export never replaces "
                              "a graph. Choose another path for the export",
                              path),
                  IoKind::InvalidData);
  }
}

// A save replaces the file at its path by a new one: the file's other names (hard links) keep
// the old graph, which the saving process is told of.
void warn_of_split_links(const std::string& path, std::uint64_t links) {
  defer_warning(fmt::format(
      "'{}' has {} hard links; the save writes a new file at this name, and the other {} "
      "name(s) keep the old file and the graph as it was. Load and save through this name only, "
      "or remove the other links",
      path, links, links - 1));
}

// What is at the path (a link followed) must be of the kind written.
void check_destination_kind(const std::string& path, WriteKind kind, bool replaces_damaged,
                            bool beside_others) {
  if (std::optional<std::string> reason = reserved_file_name(path)) throw refused(*reason);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;
    throw EngineError::io("reading the metadata of", path, errno);
  }
  if (kind == WriteKind::ExportSet) return check_export_folder(path, st, beside_others);
  if (kind == WriteKind::ExportFile) return check_export_file(path);
  if (S_ISDIR(st.st_mode)) {
    // A disk graph's directory, or a folder to make one in; never a folder of someone's files.
    // (A save of a graph file naming a folder is refused by the save, naming it.)
    if (std::optional<std::string> entry = foreign_entry_of_graph_dir(path))
      throw refused(foreign_graph_dir_text(path, *entry), IoKind::InvalidData);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    throw refused(fmt::format("'{}' is not a regular file; refusing to replace it", path),
                  IoKind::InvalidData);
  }
  if (kind == WriteKind::DiskGeneration) {
    throw refused(fmt::format("'{}' is a file; a disk graph is written as a folder. Name a new "
                              "folder or the folder of a disk graph",
                              path));
  }
  if (!replaces_damaged && holds_other_data(path)) {
    throw refused(fmt::format("'{}' exists and is not a tovlex graph file; the save would "
                              "replace it. Remove it or choose another path",
                              path));
  }
}

}  // namespace

std::optional<std::string> durable_link_refusal(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink <= 1)
    return std::nullopt;
  return fmt::format(
      "'{}' has {} hard links; a durable open keeps its write-ahead log beside this one name, "
      "where a load or a save through another name would not see it. Open it with "
      "durable='off', or give the graph one name (copy it to a file of its own)",
      path, st.st_nlink);
}

std::optional<std::string> reserved_file_name(const std::string& path) {
  std::string_view name(path);
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (ends_with(name, kLeaseLockSuffix) || ends_with(name, kLeaseOwnerSuffix)) {
    return fmt::format("'{}' is the name of a graph's lock file; a graph is never saved there. "
                       "Choose a name ending in .tvx",
                       path);
  }
  if (ends_with(name, "-wal")) {
    return fmt::format("'{}' is the name of a graph's write-ahead log; a graph is never saved "
                       "there. Choose a name ending in .tvx",
                       path);
  }
  return std::nullopt;
}

GuardedWrite::GuardedWrite(std::string path, WriteGuards guards) noexcept
    : path_(std::move(path)), guards_(std::move(guards)) {}
GuardedWrite::GuardedWrite(GuardedWrite&&) noexcept = default;
GuardedWrite& GuardedWrite::operator=(GuardedWrite&&) noexcept = default;
GuardedWrite::~GuardedWrite() = default;

GuardedWrite GuardedWrite::begin(const std::string& path, WriteGuards guards) {
  check_path_has_no_nul(path);
  if (guards.owner && !guards.owner->here()) {
    throw EngineError::file_io(forked_child_refusal(guards.owner->pid()),
                               IoKind::PermissionDenied);
  }
  check_link(path, guards);
  // A graph is written into its own folder; an export set never is. (Asked here for every
  // lease rule, so the lease taken below does not ask again.)
  refuse_inside_disk_graph(path, guards.kind == WriteKind::ExportSet);
  // An export's file is judged under its lease: a file another process holds is refused naming
  // the holder, whatever the file is.
  const bool kind_under_lease = guards.kind == WriteKind::ExportFile;
  if (kind_under_lease) {
    if (std::optional<std::string> reason = reserved_file_name(path)) throw refused(*reason);
  } else {
    check_destination_kind(path, guards.kind, guards.replaces_damaged, guards.beside_other_files);
  }
  GuardedWrite write(path, std::move(guards));
  WriteGuards& g = write.guards_;
  switch (g.lease) {
    case LeaseRule::ForThisWrite:
      try {
        write.lease_ = acquire_save_lease(path, g.lease_wait, FolderCheck::DoneByGateway);
      } catch (const EngineError& e) {
        // A folder that is not there holds no file and no holder to guard against: the write
        // itself fails, naming its own reason.
        if (e.io_kind() != IoKind::NotFound) throw;
      }
      break;
    case LeaseRule::ToKeep:
      write.lease_ = WriterLease::acquire(path, FolderCheck::DoneByGateway);
      break;
    case LeaseRule::Held:
    case LeaseRule::Declined: break;
  }
  if (kind_under_lease) check_export_file(path);
  // Under the lease: what the path holds is what this writer last saw there.
  if (g.known) {
    if (g.source != nullptr) {
      g.known->check_unchanged(path, *g.source);
    } else {
      g.known->check_unchanged(path);
    }
  }
  if (g.expected && !(g.source != nullptr && holds_checkpoint_at(path, *g.source)) &&
      !still_holds(path, *g.expected)) {
    const bool directory = !std::holds_alternative<FileStamp>(g.expected->fingerprint) &&
                           !std::holds_alternative<PathMissing>(g.expected->fingerprint);
    throw changed_since_refusal(path, directory);
  }
  if (g.kind != WriteKind::ExportSet && g.kind != WriteKind::ExportFile) {
    refuse_log_by_link_name(path);
    if (!g.own_log) refuse_log_ahead_of(path);
  }
  // Every guard is met: the write goes ahead.
  if (g.kind == WriteKind::Graph) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      write.judged_ = {true,
                       static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(st.st_ino),
                       static_cast<std::uint64_t>(st.st_size),
                       st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec};
    }
    // A save of the state the file holds writes no new file, and splits no name from it.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1 &&
        !(g.source != nullptr && file_holds_state(*g.source, path)))
      warn_of_split_links(path, st.st_nlink);
  }
  return write;
}

std::unique_ptr<wal::FileWalAppender> GuardedWrite::continue_log(std::uint8_t level) {
  return check_destination_wal(path_, level);
}

void GuardedWrite::write_graph(Arc<DirGraph>& slot, bool fsync) {
  check_wal_before_save(slot, path_);
  const Judged judged = judged_;
  const std::string& path = path_;
  save_to_path(slot, path_, fsync, [judged, &path](const struct stat* displaced) {
    // A path that holds nothing now loses nothing to the write.
    if (displaced == nullptr) return;
    const bool same = judged.there &&
                      judged.device == static_cast<std::uint64_t>(displaced->st_dev) &&
                      judged.inode == static_cast<std::uint64_t>(displaced->st_ino) &&
                      judged.size == static_cast<std::uint64_t>(displaced->st_size) &&
                      judged.mtime_seconds == displaced->st_mtim.tv_sec &&
                      judged.mtime_nanoseconds == displaced->st_mtim.tv_nsec;
    if (!same) throw changed_since_refusal(path, false);
  });
  finish();
}

DurableFile GuardedWrite::open_file(DurableWriteOptions options) {
  TOVLEX_CHECK(guards_.kind == WriteKind::ExportFile, "open_file of a write that is not one file");
  options.follow_links = true;
  return DurableFile::open(path_, options);
}

void write_export_file(const std::string& path, std::string_view bytes,
                       DurableWriteOptions options) {
  WriteGuards guards;
  guards.kind = WriteKind::ExportFile;
  GuardedWrite write = GuardedWrite::begin(path, std::move(guards));
  DurableFile file = write.open_file(options);
  file.append(bytes);
  file.commit();
  write.finish();
}

void GuardedWrite::finish() {
  if (finished_) return;
  finished_ = true;

  if (guards_.known) guards_.known->note_written(path_);
  WriterLease* kept = guards_.held != nullptr ? guards_.held : lease_.get();
  if (kept != nullptr) kept->follow_replaced_file();
}

}  // namespace tovlex::graph_file
