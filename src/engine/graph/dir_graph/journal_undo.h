// The graph object's side of undoing a failed write statement.
//
// A write statement on an in-memory graph is protected by two things taken before it runs: a
// change journal in the storage backend, and a copy of the graph object made while its runtime
// state was moved out. The runtime state is what changes with every node and edge and would be
// costly to copy each statement: the backend, the type index, the secondary-label index, the time
// series, the embedding stores and the interner. Everything else (schema, metadata maps,
// settings, counters, the value indexes with their shared levels, the id indexes) is cheap to
// copy and goes into the saved copy as it stood.
//
// On failure the journal is undone against the live runtime state, newest entry first, and the
// undone runtime state is moved into the saved copy, which then replaces the graph object: every
// field the statement may have touched outside the journal (a declared index, a metadata map, a
// registered key) is back as it was, because it comes from the copy.
#pragma once

#include <optional>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/removal_undo.h"
#include "engine/graph/storage/statement_rollback.h"

namespace tovlex {

// Exchanges the runtime state of two graph objects; every other field stays where it is.
void swap_runtime_state(DirGraph& a, DirGraph& b) noexcept;

// A copy of `g` that holds everything but its runtime state (it gets an empty one). `g` is
// borrowed for the duration and left exactly as it was.
DirGraph copy_without_runtime_state(DirGraph& g);

// Undoes the graph object's journal entries: index entries, label entries, time series and
// embedding-store entries go back; text-index entries, which this graph object does not keep,
// are dropped with their payloads.
class DirGraphJournalUndo final : public JournalUndoTarget {
 public:
  explicit DirGraphJournalUndo(DirGraph& g) : graph_(g), indexes_(g, &g.node_timeseries) {}
  void undo_entry(JournalEntry& entry, RollbackContext& ctx) override;

 private:
  DirGraph& graph_;
  GraphIndexUndo indexes_;
};

// What a graph object needs to be put back after a failed statement.
struct GraphStatementUndo {
  // The graph object without its runtime state, as it was before the statement.
  DirGraph saved;
  // The backend's part (capture wrapper counts, whether a journal was started).
  BackendUndo backend;
  // A disk graph keeps no journal: it notes its own changes instead, and `saved` holds copies
  // of the rest of the runtime state (all but the backend and the interner).
  bool disk_notes = false;
  // The storage was wrapped for capture when the statement began (a change-capture call of the
  // statement may wrap or unwrap it).
  bool was_wrapped = false;
};

// Starts a journal in the backend and saves the rest of the graph object.
GraphStatementUndo begin_graph_statement(DirGraph& g);

// The statement succeeded: the journal is dropped, every change kept.
void finalize_graph_statement(DirGraph& g);

// The statement failed: undoes the journal, cuts a capture wrapper back, and puts the saved copy
// (now holding the undone runtime state) in place of `g`. References to `g` stay valid and see
// the restored graph object.
void rollback_graph_statement(DirGraph& g, GraphStatementUndo undo);

}  // namespace tovlex
