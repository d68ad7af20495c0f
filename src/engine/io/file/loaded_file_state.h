// What a graph path held when a handle read it, so that a save back over the path can tell
// whether another writer changed it since.
//
// The fingerprint (a file's stamp, a disk directory's CURRENT pointer) tells most changes
// apart at the cost of one stat. A file can also be rewritten with the very content it had (a
// holder that opened it, changed nothing and closed checkpoints the same bytes): its head, the
// metadata with every section's size and digest, then tells that nothing changed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/io/file/open_graph.h"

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

}  // namespace tovlex::graph_file
