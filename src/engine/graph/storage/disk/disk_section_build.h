// Pieces shared by the two writers of fresh CSR sections: the builder over pending edges and
// compaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/graph/storage/disk/disk_graph.h"

namespace tovlex {

// A zero-filled section of `count` elements: a file `name` in `dir`, or a heap array when `dir`
// is empty.
template <class T>
MmapOrVec<T> disk_zeroed_section(const std::string& dir, const char* name, std::uint64_t count) {
  if (dir.empty()) {
    const std::vector<T> zeros(static_cast<std::size_t>(count));
    return MmapOrVec<T>::from_raw_bytes(zeros.data(), count);
  }
  return MmapOrVec<T>::create_zeroed((std::filesystem::path(dir) / name).string(), count);
}

// Writes `n` bytes as the file `path` (created or truncated), with no flush of its own; throws
// the file system's error naming the path.
void disk_build_write_file(const std::string& path, const void* data, std::size_t n);

// Creates the out and in offset sections of `nodes` nodes in `dir` from their degrees, then
// zeroes the degree vectors so that they serve as the fill cursors of the edge sections. Runs on
// the query pool in node ranges (per-range sums, then a prefix sum over the ranges).
void disk_offsets_from_degrees(DiskSections& s, const std::string& dir,
                               std::vector<std::uint64_t>& out_deg,
                               std::vector<std::uint64_t>& in_deg, std::uint64_t nodes);

}  // namespace tovlex
