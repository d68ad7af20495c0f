// What a graph path held when a graph read or wrote it, so that a later write over the path can
// tell whether another writer changed it since.
//
// The fingerprint (a file's stamp, a disk directory's CURRENT pointer) tells most changes
// apart at the cost of one stat. A file can also be rewritten with the very content it had (a
// holder that opened it, changed nothing and closed checkpoints the same bytes): its head, the
// metadata with every section's size and digest, then tells that nothing changed.
//
// KnownGraphFiles is the one changed-file check of every road that writes a graph file: the
// files one graph has read or written, each with what it held then. A write over one of them is
// refused once another writer changed it; a path the graph never read nor wrote is the caller's
// to name.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/io/file/open_graph.h"
#include "engine/util/error.h"
#include "engine/util/fork_safety.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::graph_file {

struct LoadedFileState {
  GraphFingerprint fingerprint;
  // The bytes of a graph file's header and metadata head; none for a directory or no file.
  std::optional<std::vector<std::uint8_t>> head;
};

// The state of `path` now. File-system failures are thrown as I/O errors naming the path.
LoadedFileState loaded_file_state(const std::string& path);

// Whether `path` still holds `state`.
bool still_holds(const std::string& path, const LoadedFileState& state);

// Whether the checkpoint at `path` is of a state `graph` holds, or of one its state descends from:
// such a file holds no write the graph lacks, whoever wrote it (see state_history.h). False for
// no checkpoint there, one without an identity, or one that cannot be read.
bool holds_checkpoint_at(const std::string& path, const DirGraph& graph) noexcept;

// The refusal of a write over `path` (a file unless `directory`) that changed since the graph
// read or wrote it: a file I/O error of kind WouldBlock saying how to keep both.
EngineError changed_since_refusal(const std::string& path, bool directory);

// Whether `e` is such a refusal (not, say, a lease another process holds).
bool is_changed_since_refusal(const EngineError& e);

class KnownGraphFiles {
 public:
  KnownGraphFiles() = default;
  // A copy knows what its source knew; from then on each goes its own way.
  KnownGraphFiles(const KnownGraphFiles& other);
  KnownGraphFiles& operator=(const KnownGraphFiles&) = delete;

  // The graph read `path`, which held `state` as it read it.
  void note_read(const std::string& path, LoadedFileState state);
  // The graph has just written `path`: a later write there compares with what it holds now.
  // When that cannot be read the path is forgotten (the write itself stands).
  void note_written(const std::string& path) noexcept;
  // Throws changed_since_refusal when the graph read or wrote `path` and it holds something
  // else now than what the graph read or left there (a path that holds nothing is no change).
  // File-system failures of the comparison are thrown as I/O errors.
  void check_unchanged(const std::string& path) const;
  // The same for a write by `graph`, decided by history first: a checkpoint at `path` of a state
  // the graph holds or descends from holds nothing it lacks (see state_history.h). The graph
  // also knows what it published itself: a generation it published into a directory outside
  // these records (a bulk load that builds in place, say) is its own state, not another
  // writer's, as long as that directory still holds it.
  void check_unchanged(const std::string& path, const DirGraph& graph);
  // Notes the directory `graph` last published a generation into as written, when it still
  // holds that generation; nothing otherwise.
  void note_own_publication(const DirGraph& graph) noexcept;

 private:
  // Every name of one file maps to one entry: the file a symbolic link names, its directory
  // made canonical.
  static std::string key_of(const std::string& path);

  mutable ForkSafeMutex<fork_safety::Rank::GraphCaches> mu_;
  std::map<std::string, LoadedFileState> files_;
};

}  // namespace tovlex::graph_file
