// Switching a graph object onto the disk backend.
#pragma once

#include <optional>
#include <string>

namespace tovlex {

class DirGraph;

// Writes the graph's edge structures into `dir` and swaps the backend for a disk graph over
// them. The directory is registered with the graph's scratch directories, so it is removed when
// the last copy of the graph goes away. Returns the refusal or failure text, none on success:
// "Already in disk mode", "enable_disk_mode not supported while wrapped in RecordingGraph." or
// "Failed to create DiskGraph: {}". Every node's fields are moved into the column stores first.
std::optional<std::string> enable_disk_mode(DirGraph& g, std::string dir);

}  // namespace tovlex
