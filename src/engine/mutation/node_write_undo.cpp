/*
 * Both writers here look up the running statement's journal and append an undo entry before the
 * change it describes. When the backend kind is not journaled or no statement is open, they skip
 * the entry, though the type index is still updated. Callers must log a store before appending to
 * it, because the entry holds its current counts.
 */
#include "engine/mutation/node_write_undo.h"

#include <string>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/rollback_journal.h"
#include "engine/graph/storage/statement_rollback.h"

namespace tovlex::batch {

namespace {

// Judges the innermost backend, so a wrapper around a memory graph does not hide its journal.
bool journals_storage(const GraphBackend& backend) {
  const GraphBackend::Kind kind = backend.innermost().kind();
  return kind == GraphBackend::Kind::Memory || kind == GraphBackend::Kind::Forked ||
         kind == GraphBackend::Kind::Mapped;
}

}  // namespace

bool has_statement_journal(const DirGraph& g) {
  return journals_storage(g.backend) && statement_journal(g.backend) != nullptr;
}

void log_store_before(DirGraph& g, InternedKey type, const ColumnStore* store, bool created) {
  if (!journals_storage(g.backend)) return;
  RollbackJournal* journal = statement_journal_mut(g.backend);
  // One record per statement and type is enough: undone newest first, the earliest shape wins.
  if (!journal || !journal->touched_keys.insert(type.as_u64()).second) return;
  if (store == nullptr) {
    journal->entries.emplace_back(
        journal::RowsAdded{created, 0, type, 0, make_arc<ColumnKeyMap>()});
    return;
  }
  // A store holding 40 rows in 3 columns is recorded as 40 and 3, so rows from 40 on are the
  // statement's.
  journal->entries.emplace_back(
      journal::RowsAdded{created, store->row_count, type, store->columns.size(), store->key_map});
}

bool add_to_type_index(DirGraph& g, std::string_view type, std::uint32_t node) {
  // Read before the push below, which puts the type in the index.
  const bool new_type = !g.type_indices.holds(type);
  if (journals_storage(g.backend)) {
    if (RollbackJournal* journal = statement_journal_mut(g.backend))
      journal->entries.emplace_back(
          journal::IndexEntryAdded{new_type, node, journal::index_key::Type{std::string(type)}});
  }
  type_index_entry(g.type_indices, type).push_back(node);
  return new_type;
}

}  // namespace tovlex::batch
