// The file side of a vault export: the guarded write, the finishing step that removes stale
// files and writes the manifest, the content hash, and every file operation beneath them.
//
// An export owns exactly the files its manifest `.tovlex/export-manifest.json` lists. Every
// path written, read or deleted here comes from graph data or from a manifest found in the
// target, so only plain vault-relative paths are accepted (no "..", ".", empty segment,
// leading "/", backslash or control character), and all work happens relative to a descriptor
// of the target directory, one segment at a time and never through a symbolic link: a path
// that passes through one is refused, not followed. Only a missing file counts as absent; a
// file that cannot be read, or is no regular file, is refused and never replaced.
#pragma once

#include <ctime>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "okf/build/report.h"
#include "okf/failure.h"

namespace tovlex::okf::vault_export {

using Manifest = std::map<std::string, std::string>;  // path -> content hash, in byte order

// An open directory; closes itself.
class DirHandle {
 public:
  DirHandle() = default;
  explicit DirHandle(int fd) : fd_(fd) {}
  DirHandle(DirHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DirHandle& operator=(DirHandle&& o) noexcept;
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle();
  int fd() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Whether a path is one an export may touch: relative, "/"-separated, every segment a plain
// name that `sanitize_file_name` leaves as it is.
bool is_plain_relative_path(std::string_view path);

// The 64 lower-case hexadecimal digits of the SHA-256 of the bytes.
std::string content_digest(std::string_view bytes);

// The previous entries whose path the new manifest lacks (exact bytes), in path order.
std::vector<std::pair<std::string, std::string>> stale_manifest_entries(
    const std::optional<Manifest>& previous, const Manifest& next);

// What reading a file under a directory found.
struct FileMissing {};
struct FileBytes {
  std::string bytes;
  std::optional<timespec> modified;
};
struct FileRefused {
  enum class Kind { Link, NotRegular, Unreadable, NotPlain };
  Kind kind = Kind::Unreadable;
  std::string reason;  // completes "{path}: {reason}"
};
using FileRead = std::variant<FileMissing, FileBytes, FileRefused>;

// Reads the regular file at a plain relative path under the directory without following any
// symbolic link on the way, and never waiting on a FIFO or a device.
FileRead read_file_beneath(int dir_fd, std::string_view path);

struct ExportWriter {
  ExportReport report;  // refusals, warnings and the counters
  std::string target;   // the target directory as given
  DirHandle root;       // a descriptor of it
  std::optional<Manifest> previous;
  Manifest next;
  bool force = false;
  // Paths whose files hold what the graph was built from (an export into its own vault): they
  // are replaced as if an earlier export had written them.
  std::set<std::string, std::less<>> read_by_build;
  // The folders already reached (vault-relative, "" for the target): each was opened segment
  // by segment without following a link, so the descriptor stays inside the target whatever
  // happens to the names later.
  absl::flat_hash_map<std::string, DirHandle> folders;
  // The journal of the files this export is about to write, opened at its first write.
  DirHandle journal;
};

enum class WriteOutcome { Written, Unchanged, Refused };

// What the guarded write needs to know about one path before it decides: the hash of the new
// bytes and what lies at the path now. Probing only reads, so many paths can be probed at once.
struct FileProbe {
  std::string digest;
  std::variant<FileMissing, FileRefused, std::string> existing;  // the existing file's hash
  // The previous manifest's entry for the path, when the probe already looked it up (the
  // writer's previous manifest stays as it is until every probe has been decided).
  bool recorded_known = false;
  const std::string* recorded = nullptr;
};
FileProbe probe_file(int root_fd, std::string_view path, std::string_view bytes);

// Reaches the folders of the paths that exist (without following a link, creating nothing)
// and keeps them in the writer's folder cache, so that probing many files in them at once
// opens no folder again.
void reach_folders(ExportWriter& writer, const std::vector<std::string_view>& paths);

// probe_file through the writer's folder cache, with the previous manifest's entry for an
// existing file looked up; only reads the writer, so it may run for many paths at once as long
// as nothing changes the writer meanwhile.
FileProbe probe_reached(const ExportWriter& writer, std::string_view path,
                        std::string_view bytes);

// A file the guard decided to write, its folder already reached.
struct PendingWrite {
  std::string path;
  int dir_fd = -1;  // borrowed from the writer's folder cache
  std::string leaf;
  std::string digest;
  std::string_view bytes;  // borrowed from the caller until the write has run
  std::optional<timespec> modified;
};

// Whether the guard finds the probed path unchanged whatever else holds (force or not): its
// file holds the new bytes and the previous manifest records their hash.
bool probe_finds_unchanged(const FileProbe& probe);

// The new manifest's entry for a path whose probe finds it unchanged, made beforehand (it may
// be made on the pool, so that the guard's pass over the paths only links it in).
Manifest::node_type unchanged_entry(std::string_view path, FileProbe& probe);
// Records a path found unchanged with its entry from unchanged_entry.
void record_unchanged(ExportWriter& writer, Manifest::node_type entry);

// The guard's decision for one probed path: unchanged or refused (recorded in the writer), a
// write still to do, or the failure to make its folder.
std::variant<WriteOutcome, PendingWrite, Failure> plan_write(ExportWriter& writer,
                                                             std::string_view path,
                                                             std::string_view bytes,
                                                             std::optional<timespec> modified,
                                                             FileProbe probe);

// Runs the writes (at once: each goes to its own file) and records every one that succeeded;
// the first failure in list order comes back.
std::optional<Failure> run_pending_writes(ExportWriter& writer,
                                          const std::vector<PendingWrite>& writes);

// check_overwrite with the probe made beforehand.
std::variant<WriteOutcome, Failure> check_overwrite_probed(ExportWriter& writer,
                                                           std::string_view path,
                                                           std::string_view bytes,
                                                           std::optional<timespec> modified,
                                                           FileProbe probe);

// The guarded write of one file: writes it, finds it unchanged, or refuses it with a report
// line. Fails only when the file system does ("creating {}: {}", "writing {}: {}", "setting the
// modification time of {}: {}"). Files are written through a temporary sibling and a rename,
// so a failure never leaves half a file.
std::variant<WriteOutcome, Failure> check_overwrite(ExportWriter& writer, std::string_view path,
                                                    std::string_view bytes,
                                                    std::optional<timespec> modified);

// Removes the stale files an earlier export wrote, sorts the refusals and writes the manifest.
std::variant<ExportReport, Failure> finish_manifest(ExportWriter& writer);

// After a failure part-way: the manifest with this run's entries laid over the previous ones,
// so that the files already written stay owned and the next export can replace them. Best
// effort: a failure to write it leaves the old manifest in place.
void write_manifest_after_failure(ExportWriter& writer);

// Lays the journal an export stopped part-way left behind over the previous manifest: a file
// that holds the bytes that export was about to write is that export's work, so it is owned
// as if the manifest had recorded it. A file holding anything else keeps what the manifest
// says of it. The journal stays until a manifest is written.
void adopt_journal(ExportWriter& writer);

// The manifest JSON: "files" then "tovlex_vault", two-space indentation, a final line feed.
std::string manifest_text(const Manifest& files);

// The `files` of a manifest laid out exactly as manifest_text writes it, whose only plain texts
// need no JSON decoding; nullopt for any other text, which the JSON reader then reads.
std::optional<Manifest> read_manifest_layout(std::string_view text);

}  // namespace tovlex::okf::vault_export
