// Switching a graph object onto the disk backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovlex {

class DirGraph;
struct DiskWriterRegistry;

// Writes the graph's edge structures into `dir` and swaps the backend for a disk graph over
// them. The directory is registered with the graph's scratch directories, so it is removed when
// the last copy of the graph goes away. Returns the refusal or failure text, none on success:
// "Already in disk mode", "enable_disk_mode not supported while wrapped in RecordingGraph." or
// "Failed to create DiskGraph: {}". Every node's fields are moved into the column stores first.
std::optional<std::string> enable_disk_mode(DirGraph& g, std::string dir);

// The gate of every change of a disk graph (nothing for other backends): the writer lease and
// the working directory. Failure: "disk mutation lease failed: {}".
void ensure_disk_write_access(DirGraph& g);
// The writer lease alone, taken before the first change by an owner that opened the directory
// for writing, so that no other handle's write gets in first. Same failure text.
void hold_disk_writer_lease(DirGraph& g);

// For a disk graph (nothing for other backends): passes the write gate, then recounts the
// peer-count histogram from the live relationships, printing the builder's progress line when
// TOVLEX_BUILD_DEBUG is set. Failures are FileIo errors; the histogram then stays as it was.
void rebuild_disk_peer_counts(DirGraph& g);

// Keeps a call in a disk graph's set of active operations while it lives (nothing for other
// backends, through a recording wrapper too). Released on every way out of the call.
class DiskOperationScope {
 public:
  explicit DiskOperationScope(DirGraph& g);
  ~DiskOperationScope();
  DiskOperationScope(const DiskOperationScope&) = delete;
  DiskOperationScope& operator=(const DiskOperationScope&) = delete;

 private:
  std::shared_ptr<DiskWriterRegistry> registry_;
  std::uint64_t number_ = 0;
};

// How many calls a disk graph has in its set of active operations (0 for other backends).
std::size_t disk_active_operation_count(const DirGraph& g);

// The property index bundles of a disk graph (nothing for other backends, which keep their
// indexes in memory only). The property is taken through the type's id and title aliases. The
// builds throw the directory's and the writer's errors and return the entries written (0 for
// other backends).
std::uint64_t build_disk_typed_index(DirGraph& g, std::string_view type, std::string_view property);
std::uint64_t build_disk_global_index(DirGraph& g, std::string_view property);
// Whether the graph is a disk graph (also inside the change recorder) holding a usable typed
// bundle of the pair.
bool has_disk_typed_index(const DirGraph& g, std::string_view type, std::string_view property);
// Whether the graph's storage is a disk graph, also inside the change recorder.
bool is_disk_graph(const DirGraph& g);
// False when the pair had no index.
bool drop_disk_typed_index(DirGraph& g, std::string_view type, std::string_view property);
// Rebuilds the stale indexes (every one with `force`); returns how many were built.
std::uint64_t rebuild_disk_property_indexes(DirGraph& g, bool force);

// Makes a just-made copy of a disk graph independent of its source's directory: the copy's
// later changes go to a private copy directory. Nothing for other backends.
void detach_disk_copy(DirGraph& g);

}  // namespace tovlex
