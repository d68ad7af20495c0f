// Opening a graph by path, and creating a new graph in a storage mode.
//
// Every front end that opens a graph by path (the command line, the MCP server, the Python
// module's open) goes through open_graph_at_path / open_graph_in_mode: an existing portable file
// or disk graph directory is loaded, a missing path becomes a new graph when the caller named a
// storage mode, and the identity of what was read is returned so a long-running caller can tell
// later whether the path changed under it.
//
// The writer lease of a path lives here too: one process at a time may own a graph for writing,
// enforced with an advisory lock on "<path>.lock" that the kernel drops when the process dies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/graph/storage/graph_backend.h"
#include "engine/io/file/writer_lease.h"
#include "engine/util/arc.h"

namespace tovlex {

class DirGraph;

// What a path held when it was looked at. Two identities are equal when they are the same
// variant with every field equal.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_seconds = 0;
  std::int64_t mtime_nanoseconds = 0;
  bool operator==(const FileStamp&) const = default;
};

struct PathMissing {
  bool operator==(const PathMissing&) const = default;
};

// A disk graph directory whose `CURRENT` pointer exists: the pointer's stamp and its bytes
// (at most 4096 of them; a longer pointer is refused).
struct DirWithCurrent {
  FileStamp current;
  std::string current_bytes;
  bool operator==(const DirWithCurrent&) const = default;
};

// A directory without `CURRENT`: only the directory itself can be told apart.
struct DirWithoutCurrent {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const DirWithoutCurrent&) const = default;
};

using GraphFingerprint = std::variant<PathMissing, FileStamp, DirWithCurrent, DirWithoutCurrent>;

// The identity of `path` now. File-system failures other than not-found are thrown as I/O
// errors naming the action and the path.
GraphFingerprint graph_path_fingerprint(const std::string& path);

// `path` made absolute: its directory resolved through the file system (links followed; the
// directory must exist), joined with its last name. A path whose last component is no plain
// name (a root, ".", "..", nothing) is refused with "checkpoint path needs a filename".
std::string checkpoint_path(const std::string& path);

// The path a handle that keeps `path` (for its saves, its close, its log and its lease) writes,
// fixed when it opens or loads the graph: a symbolic link in the last place followed to the file
// it names, then made absolute with its directory resolved, so neither a later chdir nor a link
// changed afterwards moves what the handle writes. A path whose directory cannot be resolved is
// made absolute as it stands (whatever is done there fails in its own words).
std::string fixed_graph_path(const std::string& path);

// Refuses to open or write the graph at `path` while a log kept by the name of the link there
// (see wal::log_by_link_name) may hold commits the file lacks: which of them the file holds
// cannot be told, so the log is neither replayed nor emptied. An invalid-data FileIo error
// naming the log and what to do; nothing for any other path. Alike for a log beside another
// name of the same file in its folder (a hard link) that holds the commits of a writer that
// ended without folding them in.
void refuse_log_by_link_name(const std::string& path);

// The other names of the file at `path` in its folder (hard links to it), whose logs and lease
// records a writer that opened the file by one of them keeps beside that name. Only a file with
// more than one name is looked for; failures to read the folder find nothing.
std::vector<std::string> other_names_of(const std::string& path);

// The same finding as a warning for a read of `path` (no trailing newline); none when there is
// nothing to say.
std::optional<std::string> log_by_link_name_warning(const std::string& path);

struct OpenedGraph {
  GraphFingerprint identity;
  Arc<DirGraph> graph;
  bool created = false;
  std::optional<StorageMode> converted_from;
};

// A new, empty graph in `mode`. Memory and mapped graphs ignore `dir` and touch no file. A
// disk graph needs a directory path. Failures are thrown as invalid-argument errors whose
// message is the creation's own text.
Arc<DirGraph> create_graph_in_mode(StorageMode mode, const std::optional<std::string>& dir);
// The same for a storage text as the loaders take it: absent or empty is memory; a text that
// names no mode is refused (invalid argument) with kUnknownStorageModeText.
Arc<DirGraph> create_graph_for_storage(const std::optional<std::string>& storage,
                                       const std::optional<std::string>& dir);

// Loads the graph at `path` (portable file or disk graph directory) with the environment's load
// options, or creates a new graph in `mode` when the path does not exist. `attaches_log` is true
// when the caller manages the graph's write-ahead log itself; otherwise a log beside the path
// that may hold commits the opened state lacks refuses the open.
OpenedGraph open_graph_at_path(const std::string& path, std::optional<StorageMode> mode,
                               bool attaches_log);

// open_graph_at_path, then converts an existing graph to `mode` when it is in another one.
OpenedGraph open_graph_in_mode(const std::string& path, std::optional<StorageMode> mode,
                               bool attaches_log);

// The refusal of an open that attaches no log while the log of `path` holds commits past
// `stamp`: opening anyway could strand them. Also refuses what refuse_log_by_link_name does.
void check_open_wal(const std::string& path, std::uint64_t stamp);

// The refusal of an open or save over commits a live durable writer (`holder`) has logged in
// `log` beside `path` but not yet saved into the file.
EngineError live_writer_log_refusal(const std::string& path, const WriterLeaseHolder& holder,
                                    const std::string& log);

// Whether two paths name one graph destination: equal component by component, equal once each
// is fixed as fixed_graph_path does (a link followed, the directory made canonical), or sharing
// one "<path>.lock" or one "<path>-wal" file.
// A path that does not end in a plain name is refused (invalid input).
bool same_graph_destination(const std::string& a, const std::string& b);

}  // namespace tovlex
