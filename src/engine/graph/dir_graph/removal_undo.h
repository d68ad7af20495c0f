// Undo of the graph object's journal entries: index entries taken out or added by a failed
// statement go back, and removed time series return.
//
// The storage undoes its own entries (nodes, relationships, cells); this target receives the
// rest from undo_journal, last to first. Positions are those the writers recorded: the node's
// position at the moment it was taken out, so reinserting in reverse order restores each list
// exactly. Index layers are written through their copy-on-write paths, so a snapshot taken
// during the statement is not disturbed.
#pragma once

#include "engine/graph/dir_graph/node_payloads.h"
#include "engine/graph/storage/statement_rollback.h"

namespace tovlex {

class DirGraph;

class GraphIndexUndo final : public JournalUndoTarget {
 public:
  explicit GraphIndexUndo(DirGraph& g, NodeTimeseriesMap* timeseries = nullptr)
      : g_(g), timeseries_(timeseries) {}
  void undo_entry(JournalEntry& entry, RollbackContext& ctx) override;

 private:
  DirGraph& g_;
  NodeTimeseriesMap* timeseries_;
};

}  // namespace tovlex
