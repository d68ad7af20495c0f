// Graphs made from a selection: the subgraph of the selected nodes, its counts without building
// it, and the subgraph written to a file.
//
// The subgraph is an independent in-memory graph. It shares the source's interner and ontology
// (both copy on write), but gets column stores of its own holding only the selected nodes' rows:
// sharing the source's stores would carry every unselected row into the copy and into any file
// written from it. Connections are copied when both ends are selected. Secondary labels follow
// their nodes, and a declared schema is installed anew; indexes, embeddings, time series,
// configurations, type metadata and alias maps start empty.
//
// A node a level lists under several parents is copied and counted once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/arc.h"

namespace tovlex {

class DirGraph;
class CurrentSelection;
namespace graph_file {
class KnownGraphFiles;
}

inline constexpr std::uint64_t kSaveSubsetDiskThreshold = 1'000'000;

struct SubgraphStats {
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  std::map<std::string, std::uint64_t> node_types;
  std::map<std::string, std::uint64_t> connection_types;
};

// The selected nodes of the current level with the connections between them. Throws
// "No active selection level" (invalid argument) and "subgraph schema install failed: {}".
Arc<DirGraph> to_subgraph(const DirGraph& source, const CurrentSelection& selection);

// The warnings of what to_subgraph does not copy of the selected nodes: their time series and
// the vectors of the vector stores (see left_behind_warnings), each text opened by `what`.
std::vector<std::string> subgraph_left_behind(const DirGraph& source,
                                              const CurrentSelection& selection,
                                              std::string_view what);

// What to_subgraph would copy.
SubgraphStats subgraph_stats(const DirGraph& source, const CurrentSelection& selection);

// to_subgraph written to `path`: a portable file (atomic, synced) up to `disk_threshold` nodes,
// a disk graph directory above it. With `known` (the files the source graph read or wrote) a
// path that changed since is refused with graph_file::changed_since_refusal, and the written
// path is noted there. Every failure is thrown; the texts of a failed write start
// "save_subset: write_tvx failed: ".
void selection_save_subset(const DirGraph& source, const CurrentSelection& selection,
                           const std::string& path,
                           std::uint64_t disk_threshold = kSaveSubsetDiskThreshold,
                           graph_file::KnownGraphFiles* known = nullptr);

}  // namespace tovlex
