// The storage side of all-or-nothing write statements.
//
// Before a statement on an in-memory graph (memory, mapped or forked storage) an empty
// RollbackJournal is put into the innermost backend; every writer appends the prior state of
// what it changes. When the statement succeeds the journal is dropped; when it fails the entries
// are undone from the last to the first, which puts nodes, edges, column cells, rows and titles
// back, and the capture wrapper (if any) is cut back to the records it held before. Entries that
// belong to the graph object's indexes, time series, embedding stores and text indexes are handed
// to the graph object, which owns those structures.
//
// Undo re-inserts removed nodes and edges through the ordinary insertion. Freed slots are reused
// last-in first-out, so in practice they land on their old index; when one does not, the later
// entries (earlier changes) that name the old index are read through the context's move maps so
// that they still reach the right node or edge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/graph/storage/graph_backend.h"
#include "engine/graph/storage/rollback_journal.h"

namespace tovlex {

class StringInterner;
struct TypeIndex;

// What one rollback gathers while it undoes entries.
struct RollbackContext {
  // Types whose id index must be dropped (their node set changed).
  absl::flat_hash_set<std::string> id_index_types;
  // Types whose property indexes must be rebuilt.
  absl::flat_hash_set<std::string> property_index_types;
  // Old index -> index a re-inserted node or edge landed on, when they differ.
  absl::flat_hash_map<std::uint32_t, std::uint32_t> node_moves;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> edge_moves;

  std::uint32_t node(std::uint32_t i) const {
    auto it = node_moves.find(i);
    return it == node_moves.end() ? i : it->second;
  }
  std::uint32_t edge(std::uint32_t e) const {
    auto it = edge_moves.find(e);
    return it == edge_moves.end() ? e : it->second;
  }
};

// The graph object's part of an undo: index entries, time series, embedding stores and text
// indexes (tags 6 to 20). Node indexes in those entries are read through `ctx.node`.
class JournalUndoTarget {
 public:
  virtual ~JournalUndoTarget() = default;
  virtual void undo_entry(JournalEntry& entry, RollbackContext& ctx) = 0;
};

// True for the tags the backend undoes itself (node, edge, cell, column, row, title, tombstone).
bool is_storage_entry(const JournalEntry& entry) noexcept;

// Tells on stderr that undoing a removal put a `what` ("node", "edge", a vector) back on
// another slot than it had, so indexes derived from slots may be stale.
void warn_rollback_moved(const char* what, std::uint64_t got, std::uint64_t old);

// ---- the journal slot of the innermost in-memory backend ----
// Puts an empty journal in, replacing any journal there, after the storage's copy-on-write step
// (GraphBackend::make_writable): a memory graph that snapshots share is forked when it admits a
// fork, so the statement costs what it changes; otherwise a shared memory or mapped graph is
// copied. A disk graph has no journal: nothing happens.
void begin_statement_journal(GraphBackend& backend);
// Takes the journal out; none for a disk graph or when there is none.
std::optional<RollbackJournal> take_statement_journal(GraphBackend& backend);
const RollbackJournal* statement_journal(const GraphBackend& backend);
// The running journal for writers outside the backend (index, embedding and batch writers).
RollbackJournal* statement_journal_mut(GraphBackend& backend);

// Folds the journal's last two entries, when they are a node's NodeAdded followed by its
// type-index IndexEntryAdded (for a type the index already held), into a NodesAdded and
// TypeIndexAppended pair of that type: the pair just before them, or a new one when the two
// entries before are the same kind of entries for a node of the same type. A statement that
// creates many nodes of one type then keeps a few bytes per node instead of two entries.
// Anything else is left as it is.
void fold_added_node_entries(RollbackJournal& journal);

// Takes back the entry an append put at the end of a type's list in the type index: the last
// entry of an owned top level is dropped in constant time (an emptied top level above others
// with it); a node found anywhere else goes through type_index_remove_node.
void type_index_pop_node(TypeIndex& index, std::string_view type, std::uint32_t node);

// Undoes one storage entry against the backend, noting type names in the context. Returns false
// (and changes nothing) for an entry of the graph object's kinds.
bool undo_storage_entry(GraphBackend& backend, const StringInterner& interner, JournalEntry& entry,
                        RollbackContext& ctx);

// Undoes every entry, last to first: storage entries here, the others through `other` (dropped
// when it is null).
void undo_journal(GraphBackend& backend, const StringInterner& interner, RollbackJournal journal,
                  RollbackContext& ctx, JournalUndoTarget* other);

// What the backend needs to remember about a statement to roll it back.
struct BackendUndo {
  // The backend was a capture wrapper over an in-memory graph.
  bool recorded = false;
  // The wrapper's number of records when the statement began.
  std::uint64_t record_count = 0;
  // The wrapper's node_rows switch; absent without a wrapper.
  std::optional<bool> saved_node_rows;
  // A journal was started (the innermost backend is not a disk graph).
  bool journaled = false;
};

// Notes the wrapper's state and starts a journal in the innermost in-memory backend.
BackendUndo prepare_backend_statement(GraphBackend& backend);
// The statement succeeded: the journal is dropped and every change kept.
void finalize_backend_statement(GraphBackend& backend);
// The statement failed: undoes the journal (graph-object entries through `other`) and puts the
// wrapper's capture state back to where it stood. Returns the context, whose type sets tell the
// graph object which id indexes to drop and which property indexes to rebuild.
RollbackContext rollback_backend_statement(GraphBackend& backend, const StringInterner& interner,
                                           const BackendUndo& undo,
                                           JournalUndoTarget* other = nullptr);

// Takes a node out of a type's list in the type index (every occurrence, order kept), as the undo
// of a node insertion does. A list whose top level this index owns alone is edited in place (an
// emptied top level above others is dropped); a shared list is first flattened into one owned
// level; a type known only to the loaded index file gets an owned copy of its list without the
// node. Types withdrawn from the file, and unknown types, are left alone.
void type_index_remove_node(TypeIndex& index, std::string_view type, std::uint32_t node);

}  // namespace tovlex
