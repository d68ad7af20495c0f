#include "engine/graph/dir_graph/journal_undo.h"

#include <new>
#include <utility>

#include "engine/graph/schema/embedding_journal.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/recording_graph.h"

namespace tovlex {

void swap_runtime_state(DirGraph& a, DirGraph& b) noexcept {
  using std::swap;
  swap(a.backend, b.backend);
  swap(a.type_indices, b.type_indices);
  swap(a.secondary_labels, b.secondary_labels);
  swap(a.has_labels, b.has_labels);
  swap(a.node_timeseries, b.node_timeseries);
  // Embedding stores change with the nodes and relationships they are keyed by and are undone
  // through the journal like the time series; a saved copy holding them would also make the
  // statement's first vector removal copy the whole store.
  swap(a.node_embeddings, b.node_embeddings);
  swap(a.edge_embeddings, b.edge_embeddings);
  // The storage holds keys the interner resolves: they travel together, so a rolled-back graph
  // still resolves every name interned while the statement ran.
  swap(a.interner, b.interner);
}

DirGraph copy_without_runtime_state(DirGraph& g) {
  DirGraph parked;
  swap_runtime_state(g, parked);
  // The copy constructor must not see the live backend: it would share the memory graph with
  // the copy and make the statement's first write copy the whole graph.
  struct Restore {
    DirGraph& g;
    DirGraph& parked;
    ~Restore() { swap_runtime_state(g, parked); }
  } restore{g, parked};
  return DirGraph(g);
}

void DirGraphJournalUndo::undo_entry(JournalEntry& entry, RollbackContext& ctx) {
  const std::uint8_t tag = journal_tag(entry);
  if ((tag >= journal::IndexEntryAdded::kTag && tag <= journal::TimeSeriesReplaced::kTag) ||
      tag == journal::TypeIndexAppended::kTag) {
    indexes_.undo_entry(entry, ctx);
  }
  // A type the statement brought into the type index leaves it again once its last node is
  // gone, so the type is unknown again rather than known and empty.
  if (const auto* added = std::get_if<journal::IndexEntryAdded>(&entry); added && added->created) {
    if (const auto* key = std::get_if<journal::index_key::Type>(&added->key)) {
      auto it = graph_.type_indices.owned.find(key->node_type);
      if (it != graph_.type_indices.owned.end() && it->second.size() == 0) {
        graph_.type_indices.owned.erase(it);
      }
    }
  }
  // Embedding-store entries go back into the stores; text-index entries have no index here
  // yet, so they are skipped and their payloads released with the journal.
  (void)undo_embedding_entry(graph_, entry, ctx);
}

namespace {
DiskGraph* disk_graph_of(DirGraph& g) {
  GraphBackend& in = g.backend.innermost_mut();
  if (in.kind() != GraphBackend::Kind::Disk) return nullptr;
  return std::get<std::unique_ptr<DiskGraph>>(in.variant()).get();
}
}  // namespace

GraphStatementUndo begin_graph_statement(DirGraph& g) {
  // A typed error stashed by an earlier statement must not come back with the copy.
  g.pending_constraint_violation.reset();
  if (DiskGraph* disk = disk_graph_of(g)) {
    // The disk graph notes its own changes; the rest of the runtime state is saved as it is
    // (its parts share their storage until written). The interner is not: it stays live, so
    // that names interned while the statement ran still resolve.
    GraphStatementUndo undo{copy_without_runtime_state(g), {}};
    undo.disk_notes = true;
    undo.saved.type_indices = g.type_indices;
    undo.saved.secondary_labels = g.secondary_labels;
    undo.saved.has_labels = g.has_labels;
    undo.saved.node_timeseries = g.node_timeseries;
    undo.saved.node_embeddings = g.node_embeddings;
    undo.saved.edge_embeddings = g.edge_embeddings;
    disk->begin_statement();
    return undo;
  }
  GraphStatementUndo undo{copy_without_runtime_state(g), {}};
  undo.backend = prepare_backend_statement(g.backend);
  undo.was_wrapped = g.backend.as_recording() != nullptr;
  return undo;
}

void finalize_graph_statement(DirGraph& g) {
  if (DiskGraph* disk = disk_graph_of(g)) disk->commit_statement();
  finalize_backend_statement(g.backend);
}

namespace {

// Puts `fresh` in place of `g` at the same address: holders of `g` (its Arc, the caller's
// reference) see the restored object. Running out of memory half-way would leave no graph at
// that address, so it ends the process instead (noexcept).
void replace_in_place(DirGraph& g, DirGraph&& fresh) noexcept {
  g.~DirGraph();
  ::new (static_cast<void*>(&g)) DirGraph(std::move(fresh));
}

}  // namespace

namespace {

// The restored change log decides the capture wrapper: a failed statement that switched capture
// on or off leaves the storage wrapped as it was, with the log's before-image setting.
void restore_change_capture_wrapper(DirGraph& g, bool was_wrapped) {
  RecordingGraph* w = g.backend.recording_mut();
  if (g.cdc_log) {
    if (w == nullptr && was_wrapped) {
      RecordingGraph::wrap(g.backend);
      w = g.backend.recording_mut();
    }
    if (w != nullptr) w->change_capture = g.cdc_log->enrichment() == cdc::EnrichmentMode::Full;
  } else if (w != nullptr && !was_wrapped) {
    w->change_capture = false;
    g.backend.unwrap_recording();
  }
}

}  // namespace

void rollback_graph_statement(DirGraph& g, GraphStatementUndo undo) {
  if (undo.disk_notes) {
    if (DiskGraph* disk = disk_graph_of(g)) disk->rollback_statement();
    using std::swap;
    swap(undo.saved.backend, g.backend);
    swap(undo.saved.interner, g.interner);
    undo.saved.caches.invalidate_edge_type_caches();
    replace_in_place(g, std::move(undo.saved));
    return;
  }
  DirGraphJournalUndo target(g);
  const RollbackContext ctx =
      rollback_backend_statement(g.backend, g.interner, undo.backend, &target);
  DirGraph& saved = undo.saved;
  // The value indexes of the saved copy are exact unless a re-inserted node landed on another
  // slot; then the journal-undone live indexes, which follow the move, are the ones to keep.
  if (!ctx.node_moves.empty()) {
    std::swap(saved.property_indices, g.property_indices);
    std::swap(saved.composite_indices, g.composite_indices);
    std::swap(saved.range_indices, g.range_indices);
  }
  swap_runtime_state(g, saved);
  for (const std::string& type : ctx.id_index_types) saved.id_indices.remove_type(type);
  saved.caches.invalidate_edge_type_caches();
  replace_in_place(g, std::move(saved));
  restore_change_capture_wrapper(g, undo.was_wrapped);
}

}  // namespace tovlex
