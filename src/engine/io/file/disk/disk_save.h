// Saving a disk graph as a published generation of a disk graph directory, converting a graph
// into one, and creating a new one.
//
// save_disk is the whole protocol under the directory's writer lease: begin a stage
// (generation_dir_create), write the generation into it (write_disk_generation), publish it
// (generation_publish) and make the published directory the graph's own. A failure leaves the
// generation in force as it was: a stage that was not published is removed by the next save.
// After a publication the superseded generations no reader holds are removed
// (sweep_superseded_generations); what cannot be removed becomes a deferred warning.
//
// A generation holds, besides the base segment of DiskGraph::write_full_segment: the sidecars
// node_type_metadata.bin.zst, connection_type_metadata.bin.zst, secondary_labels.bin.zst,
// type_connectivity.bin.zst (each only when it has content) and interner.bin.zst; one column
// pack per node type, "columns/<hex of the type name>/columns.zst"; type_indices.bin;
// id_indices.bin; embeddings.bin.zst, edge_embeddings.bin.zst and timeseries.bin.zst when the
// graph has any; vector_indexes.bin.zst and edge_vector_indexes.bin.zst when a node or a
// relationship embedding store has an HNSW index; and, written last, metadata.json. Without metadata.json a stage is never
// published.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/graph/storage/disk/disk_meta_records.h"
#include "engine/io/file/disk/metadata_sidecars.h"
#include "engine/util/arc.h"

namespace tovlex {

class DirGraph;

// The framed sidecars holding the HNSW indexes of the node and of the relationship embedding
// stores (the vector-index section, one record per indexed store).
inline constexpr const char* kDiskNodeVectorIndexFile = "vector_indexes.bin.zst";
inline constexpr const char* kDiskEdgeVectorIndexFile = "edge_vector_indexes.bin.zst";

// The directory name of a node type's column pack: "t" and the hex of the name's bytes, so no
// type name can leave the "columns" directory or collide with another.
std::string column_pack_dir_name(std::string_view type_name);

// Builds what a pending build left (disk CSR), then writes the generation into `stage_dir`.
// Brings the graph into its saved shape first: pending edges merged, pending property writes
// applied, dead column rows dropped. Returns the failure text.
std::optional<std::string> write_disk_generation(DirGraph& g, const std::string& stage_dir);
std::optional<std::string> write_column_packs(DirGraph& g, const std::string& stage_dir);

// Publishes the disk graph `g` as the next generation of `target`. Failure texts: "save_disk
// requires disk mode", "Failed to acquire disk writer lock: {}", "Failed to prepare disk
// workspace: {}", "Failed to retain disk publication authority: {}", "Failed to begin disk
// generation: {}", the writer's text, "Failed to publish disk generation: {}".
struct DiskSaveOptions {
  // The title and nid indexes were built by the caller over the graph as it is (a bulk load
  // builds them beside its edge phases): an index still current (no node changed since) is
  // kept instead of being built again.
  bool keep_current_global_indexes = false;
};
std::optional<std::string> save_disk(DirGraph& g, const std::string& target,
                                     const DiskSaveOptions& options = {});

// Converts an in-memory graph into `target`: builds it in "<target>/.converting-<pid>_<nanos>_<n>",
// publishes it as the next generation of `target` and removes the conversion directory.
std::optional<std::string> convert_to_disk(DirGraph& g, const std::string& target);

// A new disk graph over `dir`. A directory that already holds a disk graph (CURRENT or
// disk_graph_meta.json) is loaded as it is (disk::load_disk_dir, whose errors pass unchanged);
// otherwise an empty first generation is published, unless `publish_seed` is false: then the
// directory holds no graph until the first save publishes one (a build that fails leaves none).
// Failures are thrown as invalid-argument errors: "Failed to create disk graph at '{}': {}" or
// "Failed to publish initial disk generation at '{}' during {}: {}" naming the step; a lease
// that cannot be taken (held by another writer, or a directory that cannot be made) is a file
// I/O error of its own kind with the first of those texts.
Arc<DirGraph> create_disk_graph(const std::string& dir, bool publish_seed = true);

}  // namespace tovlex
