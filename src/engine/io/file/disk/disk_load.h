// Opening a disk graph directory: the generation CURRENT selects (or the directory itself when it
// has no CURRENT), as a private graph object over the disk backend.
//
// Stages, each timed with TOVLEX_LOAD_TIMING (disk_load_timing.h): metadata.json and its two
// type-metadata sidecars, the interner, the snapshot (DiskGraph::load_snapshot), the node-type
// index, the column packs, the id index file, the embedding, time-series and label sidecars.
// Whatever cannot be rebuilt refuses the load when its file is present and damaged; no file of
// the graph is written. Writes on the loaded graph take the directory's writer lease.
// The generation is held (generation_hold.h) from before its first file is read for as long as
// the graph maps it (an older generation without its readers' lock gets one); the open then
// removes the superseded generations no reader holds, its failures becoming deferred warnings.
#pragma once

#include <string>

#include "engine/util/arc.h"

namespace tovlex {

class DirGraph;

namespace disk {

// Throws I/O errors: the CURRENT resolver's, "Directory does not contain a valid disk graph
// (missing disk_graph_meta.json)", the snapshot's, and the corrupt-sidecar refusal "disk graph
// sidecar '{file}' exists but is corrupt ({why}); refusing to load the graph with this data
// silently missing. Restore '{file}' from a backup, rebuild the graph, or delete the file to load
// without it."
Arc<DirGraph> load_disk_dir(const std::string& path);

}  // namespace disk
}  // namespace tovlex
