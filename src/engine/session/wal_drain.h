// The drain: a commit's captured mutations become the records of its write-ahead-log frame.
//
// The log carries final states, not the steps that led there: each node the commit touched is
// logged once, as it stands at commit (or as deleted), and each relationship group (all
// relationships of one type from one node to another) as its complete member list. Nodes are
// named by (type, id) and every interned key becomes its text, so a frame replays onto a graph
// whose slots and interner differ from the writer's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/graph/storage/recording_graph.h"
#include "engine/graph/storage/wal_record.h"

namespace tovlex {

class DirGraph;
class EmbeddingStore;

namespace recording {

// The records of one frame, in log order. Captures of a durable wrapper (node identities and
// relationship groups) take the merged path; plain captures the direct one, record by record.
// The entries are read, not consumed.
std::vector<WalRecord> drain_captured(std::span<const CapturedMutation> captured,
                                      const DirGraph& graph);

}  // namespace recording

namespace wal_capture {

// A relationship's vector in one store as a write left it before the store holds it: the cell,
// or none when the write removed the vector.
struct PendingEdgeEmbedding {
  std::uint32_t edge = 0;
  std::string store;
  std::optional<EmbeddingVector> cell;
};

// One logged column per store (named, in list order; only the stores named in `include` when
// given): for each relationship of `edges`, in order, its vector with the text hash the store
// keeps for it, or none. A pending change of the same relationship and store, the first one
// found, stands in for what the store holds.
std::vector<wal::EdgeGroupEmbeddingColumn> collect_edge_embedding_group(
    std::span<const std::pair<std::string, const EmbeddingStore*>> stores,
    const std::vector<std::string>* include, std::span<const std::uint32_t> edges,
    std::span<const PendingEdgeEmbedding> pending = {});

}  // namespace wal_capture
}  // namespace tovlex
