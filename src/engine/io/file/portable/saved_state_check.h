// Whether a save has anything to write: the checkpoint its target holds may already be, whole,
// the state the graph shows, and then nothing is written there.
#pragma once

#include <string>

#include "engine/graph/dir_graph/state_history.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::graph_file {

// Whether `id` names the state `g` shows now: the checkpoint it was read from or last saved as,
// with no write since.
bool state_is_checkpoint(const DirGraph& g, StateId id);

// Whether the graph file at `path` is, whole, the checkpoint of the state `g` shows now: its
// head names a checkpoint of that state, derives that identity from itself and carries the
// graph's log stamp, and the file holds exactly the bytes its head gives its sections. Anything
// it cannot read or tell answers false.
bool file_holds_state(const DirGraph& g, const std::string& path) noexcept;

// file_holds_state for a memory or mapped graph, disk::generation_holds_state for a disk graph.
bool target_holds_state(const DirGraph& g, const std::string& path) noexcept;

}  // namespace tovlex::graph_file
