// Merging one in-memory graph into another.
//
// The source is read back into row tables, one per node type and one per (connection type,
// source type, target type), and fed through the node upsert and the edge loading of the bulk
// loaders, so the merge has their identity, conflict and deduplication rules: a node is matched
// by (type, id), a relationship by (connection type, source, target). Values that point into the
// source (node references) arrive as the referenced node's title. Secondary labels are added,
// never removed. Every name the merge would intern is checked first, so a collision changes
// nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovlex {

class DirGraph;

namespace bulk {

struct ExtendReport {
  std::vector<std::string> errors;
  // What the merge did otherwise than asked (nodes updated where 'sum' was asked), each also
  // in `errors`: the texts the node loaders warn with.
  std::vector<std::string> warnings;
  std::uint64_t nodes_created = 0;
  std::uint64_t nodes_updated = 0;
  std::uint64_t nodes_skipped = 0;
  std::uint64_t edges_created = 0;
  std::uint64_t edges_updated = 0;
  std::uint64_t edges_skipped = 0;
  std::uint64_t node_types_merged = 0;
  std::uint64_t connection_types_merged = 0;
  std::uint64_t labels_unioned = 0;
  double processing_time_ms = 0.0;
};

using ExtendResult = std::variant<ExtendReport, std::string>;

// Merges `source` into `target` (writable, held alone by the caller). A refusal or a failure
// of a loader call is returned as its message; the target may then hold part of the merge, so a
// caller that must not keep a half merge runs it on a working copy.
ExtendResult extend_graph(DirGraph& target, const DirGraph& source,
                          std::optional<std::string_view> conflict_handling);

}  // namespace bulk
}  // namespace tovlex
