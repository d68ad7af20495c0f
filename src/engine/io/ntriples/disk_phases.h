// The disk-graph end of an N-Triples load: the build workspace the phases write into, the edge
// index built over the relationships phase 2 appended (phase 3), and the finalising phase that
// rebuilds the auxiliary indexes and makes the load durable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/io/ntriples/load_records.h"
#include "engine/io/ntriples/scratch_reaper.h"

#include "engine/datatypes/interned_key.h"

namespace tovlex {
class DirGraph;
class DiskGraph;
class GraphBackend;
}  // namespace tovlex

namespace tovlex::ntriples {

// The disk graph a load writes into when the graph's storage is itself a disk graph.
DiskGraph* disk_of(DirGraph& g);

// Gives a node the load wrote its final type and/or its row in the type's column store. A disk
// graph's node changes in its slot, which is all a columnar disk node is (a record materialised
// for it would cost memory per node and hide the slot from the index rebuild); other graphs
// change the record. False for a node that is not there.
bool relink_loaded_node(GraphBackend& backend, std::uint32_t node, std::optional<InternedKey> type,
                        std::optional<std::uint32_t> row);
// The same in a disk graph's slot directly, for a pass over many nodes of one disk graph. False
// for a node beyond the slots or not live.
bool relink_disk_slot(DiskGraph& disk, std::uint32_t node, std::optional<InternedKey> type,
                      std::optional<std::uint32_t> row);

// Takes the writer lease and makes the graph's working directory, then removes a leftover
// "_pending_edges.bin" from it that the graph does not map. Failures end the load with
// "Failed to prepare the disk build workspace: {}".
void prepare_disk_workspace(DiskGraph& disk);

// The directory into which phase 1b writes the column file of a disk graph and from which the
// finalising phase reads it back: the segment directory of the graph's working directory, else
// its data directory.
std::string disk_build_dir(const DiskGraph& disk);

// Phase 3: the compressed-sparse-row edge index over the pending relationships of a disk graph;
// nothing for any other graph. Failures end the load with "Failed to build disk CSR: {}".
void build_edge_index(DirGraph& g, const NTriplesLoadOptions& options, ScratchReaper& reaper);

// Writes `bytes` as "{dir}/metadata.json" (a synced temporary file renamed into place, the
// directory synced), then retires the previous generation pointer "{dir}/CURRENT" and syncs the
// directory again. None on success, else "Failed to publish graph metadata: {}" or "Failed to
// retire the previous generation pointer: {}".
std::optional<std::string> publish_metadata(const std::string& dir, std::string_view bytes);

// The title and nid indexes of a disk graph built on a thread of their own, which the caller
// joins before anything changes the node slots or the columns (the edge index build replaces
// the slots' section); they only read both. Joined on every path; join() throws a failure as
// the publication would have ("title index build failed: {}", "nid index build failed: {}").
// Nothing for any other graph.
class GlobalIndexBuild {
 public:
  explicit GlobalIndexBuild(DirGraph& g);
  ~GlobalIndexBuild();
  GlobalIndexBuild(const GlobalIndexBuild&) = delete;
  GlobalIndexBuild& operator=(const GlobalIndexBuild&) = delete;
  void join();
  // Whether the indexes were built (join() returned): the publication keeps them.
  bool built() const noexcept { return built_; }

 private:
  void start(DirGraph& g);
  // On the build's thread: the failure, in `text` (a format with one field) with `what`.
  void record(const char* text, const char* what) noexcept;

  std::optional<std::string> error_;
  // The format of the build that ran short of memory, if one did.
  const char* out_of_memory_ = nullptr;
  std::thread thread_;
  bool built_ = false;
};

// The last phase of a disk load: the node-type index rebuilt from the node slots, the type
// connectivity counted per (source type, connection type, target type), and the graph
// published as a new generation of its directory through the disk save. Nothing for any other
// graph. Failures end the load with their text ("<cancelled>" for a cancel).
void finalise(DirGraph& g, const NTriplesLoadOptions& options, bool global_indexes_built = false);

}  // namespace tovlex::ntriples
