#include "engine/graph/storage/statement_rollback.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "engine/datatypes/string_interner.h"
#include "engine/graph/storage/forked_graph.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/graph/storage/type_index.h"
#include "engine/util/error.h"

namespace tovlex {

namespace {

using Kind = GraphBackend::Kind;

// The journal slot of the innermost in-memory backend, made exclusive; null for a disk graph. A
// memory graph another snapshot shares is forked rather than copied when it admits a fork.
std::optional<RollbackJournal>* journal_slot_mut(GraphBackend& backend) {
  backend.fork_if_shared();
  switch (backend.innermost().kind()) {
    case Kind::Memory: return &backend.memory_mut().journal;
    case Kind::Mapped: return &backend.mapped_mut().journal;
    case Kind::Forked: return &backend.forked_mut()->journal;
    default: return nullptr;
  }
}

// Ends the parking of the node slots the innermost memory or mapped graph vacated during a
// statement (GraphSlots::release_parked_nodes); nothing to do elsewhere, a fork never reuses a
// slot of its own.
void release_parked_node_slots(GraphBackend& backend) {
  const GraphBackend& in = backend.innermost();
  const GraphSlots* slots = nullptr;
  if (const MemoryGraph* m = in.as_memory()) slots = m;
  else if (const MappedGraph* m = in.as_mapped()) slots = m;
  if (slots == nullptr || !slots->graph.has_parked_nodes()) return;
  if (in.kind() == Kind::Memory) backend.memory_mut().release_parked_nodes();
  else backend.mapped_mut().release_parked_nodes();
}

bool memory_like(const GraphBackend& b) {
  const Kind k = b.innermost().kind();
  return k == Kind::Memory || k == Kind::Mapped || k == Kind::Forked;
}

// Both sets for kinds that change which nodes a type has; an unknown key is a broken invariant.
void note_both(RollbackContext& ctx, const StringInterner& interner, InternedKey type) {
  const std::string& name = interner.resolve(type);
  ctx.id_index_types.insert(name);
  ctx.property_index_types.insert(name);
}

// The store of a column entry's type, noting the type; null when the type is unknown (the entry
// then does nothing) or has no store any more.
Arc<ColumnStore>* store_for_undo(GraphBackend& backend, const StringInterner& interner,
                                 InternedKey type, RollbackContext& ctx, bool* known) {
  const std::string* name = interner.find(type);
  *known = name != nullptr;
  if (!name) return nullptr;
  ctx.property_index_types.insert(*name);
  return backend.column_store_for_type_mut(type);
}

void restore_columns(ColumnStore& s, std::uint64_t count, const Arc<ColumnKeyMap>& key_map) {
  if (s.columns.size() > count) s.columns.resize(count);
  s.key_map = key_map;
}

}  // namespace

bool is_storage_entry(const JournalEntry& entry) noexcept {
  const std::uint8_t tag = journal_tag(entry);
  return tag <= journal::EdgeRemoved::kTag ||
         (tag >= journal::CellSet::kTag && tag <= journal::NodesAdded::kTag);
}

void begin_statement_journal(GraphBackend& backend) {
  // The statement's first write would make the storage writable anyway; doing it here puts the
  // journal where the writes will go: a fork over a graph that snapshots still share (whose
  // overlay then holds only what the statement changes), the graph itself once nobody else
  // holds it (a fork left from an earlier statement is folded back in place first).
  backend.make_writable();
  // Nothing is parked between statements; what an earlier graph state left is released first.
  release_parked_node_slots(backend);
  if (auto* slot = journal_slot_mut(backend)) slot->emplace();
}

std::optional<RollbackJournal> take_statement_journal(GraphBackend& backend) {
  if (!memory_like(backend)) return std::nullopt;
  // A graph another snapshot came to share during the statement is forked or copied first; the
  // journal goes along (GraphBackend::fork_if_shared, GraphBackend::memory_mut).
  auto* slot = journal_slot_mut(backend);
  std::optional<RollbackJournal> out = std::move(*slot);
  slot->reset();
  return out;
}

const RollbackJournal* statement_journal(const GraphBackend& backend) {
  const GraphBackend& in = backend.innermost();
  const std::optional<RollbackJournal>* slot = nullptr;
  if (const MemoryGraph* m = in.as_memory()) slot = &m->journal;
  else if (const MappedGraph* m = in.as_mapped()) slot = &m->journal;
  else if (const ForkedGraph* f = in.as_forked()) slot = &f->journal;
  return slot && *slot ? &**slot : nullptr;
}

RollbackJournal* statement_journal_mut(GraphBackend& backend) {
  if (!statement_journal(backend)) return nullptr;
  std::optional<RollbackJournal>* slot = journal_slot_mut(backend);
  return &**slot;
}

bool undo_storage_entry(GraphBackend& backend, const StringInterner& interner, JournalEntry& entry,
                        RollbackContext& ctx) {
  using namespace journal;
  bool known = false;
  switch (entry.index()) {
    case NodeAdded::kTag: {
      auto& e = std::get<NodeAdded>(entry);
      note_both(ctx, interner, e.node_type);
      backend.remove_node(ctx.node(e.node));
      return true;
    }
    case NodesAdded::kTag: {
      auto& e = std::get<NodesAdded>(entry);
      note_both(ctx, interner, e.node_type);
      for (auto it = e.nodes.rbegin(); it != e.nodes.rend(); ++it) backend.remove_node(ctx.node(*it));
      return true;
    }
    case NodeRecordChanged::kTag: {
      auto& e = std::get<NodeRecordChanged>(entry);
      const std::uint32_t i = ctx.node(e.node);
      ctx.property_index_types.insert(interner.resolve(e.prior.node_type));
      if (auto now = backend.node_type_of(i); now && *now != e.prior.node_type)
        ctx.property_index_types.insert(interner.resolve(*now));
      if (NodeData* slot = backend.node_slot_mut(i)) *slot = std::move(e.prior);
      return true;
    }
    case NodeRemoved::kTag: {
      auto& e = std::get<NodeRemoved>(entry);
      const InternedKey type = e.prior.node_type;
      const std::uint32_t got = backend.add_node(std::move(e.prior));
      if (got != e.node) {
        warn_rollback_moved("node", got, e.node);
        ctx.node_moves[e.node] = got;
      }
      note_both(ctx, interner, type);
      return true;
    }
    case EdgeAdded::kTag: {
      backend.remove_edge(ctx.edge(std::get<EdgeAdded>(entry).edge));
      return true;
    }
    case EdgeDataChanged::kTag: {
      auto& e = std::get<EdgeDataChanged>(entry);
      if (EdgeData* d = backend.edge_weight_mut(ctx.edge(e.edge))) *d = std::move(e.prior);
      return true;
    }
    case EdgeRemoved::kTag: {
      auto& e = std::get<EdgeRemoved>(entry);
      const std::uint32_t got =
          backend.add_edge(ctx.node(e.source), ctx.node(e.target), std::move(e.prior));
      if (got != e.edge) {
        warn_rollback_moved("edge", got, e.edge);
        ctx.edge_moves[e.edge] = got;
      }
      return true;
    }
    case CellSet::kTag: {
      auto& e = std::get<CellSet>(entry);
      if (Arc<ColumnStore>* s = store_for_undo(backend, interner, e.node_type, ctx, &known))
        s->make_mut().set_by_key(e.row, e.key, e.prior ? *e.prior : Value::null(), std::nullopt);
      return true;
    }
    case ColumnsAdded::kTag: {
      auto& e = std::get<ColumnsAdded>(entry);
      if (Arc<ColumnStore>* s = store_for_undo(backend, interner, e.node_type, ctx, &known))
        restore_columns(s->make_mut(), e.prior_column_count, e.prior_key_map);
      return true;
    }
    case RowsAdded::kTag: {
      auto& e = std::get<RowsAdded>(entry);
      Arc<ColumnStore>* s = store_for_undo(backend, interner, e.node_type, ctx, &known);
      if (!known) return true;
      if (e.created) {
        backend.remove_column_store(e.node_type);
      } else if (s) {
        ColumnStore& store = s->make_mut();
        store.truncate(e.prior_row_count);
        restore_columns(store, e.prior_column_count, e.prior_key_map);
      }
      return true;
    }
    case TitleSet::kTag: {
      auto& e = std::get<TitleSet>(entry);
      if (Arc<ColumnStore>* s = store_for_undo(backend, interner, e.node_type, ctx, &known))
        s->make_mut().set_title(e.row, e.prior ? *e.prior : Value::null());
      return true;
    }
    case RowTombstoned::kTag: {
      auto& e = std::get<RowTombstoned>(entry);
      Arc<ColumnStore>* s = store_for_undo(backend, interner, e.node_type, ctx, &known);
      if (s && e.row < (*s)->tombstones.size()) s->make_mut().tombstones[e.row] = 0;
      return true;
    }
    default: return false;
  }
}

void undo_journal(GraphBackend& backend, const StringInterner& interner, RollbackJournal journal,
                  RollbackContext& ctx, JournalUndoTarget* other) {
  for (auto it = journal.entries.rbegin(); it != journal.entries.rend(); ++it) {
    if (undo_storage_entry(backend, interner, *it, ctx)) continue;
    if (other) other->undo_entry(*it, ctx);
  }
}

BackendUndo prepare_backend_statement(GraphBackend& backend) {
  BackendUndo undo;
  if (const RecordingGraph* w = backend.as_recording()) {
    undo.saved_node_rows = w->node_rows;
    if (memory_like(backend)) {
      undo.recorded = true;
      undo.record_count = w->records.size();
    }
  }
  if (memory_like(backend)) {
    begin_statement_journal(backend);
    undo.journaled = true;
  }
  return undo;
}

void finalize_backend_statement(GraphBackend& backend) {
  take_statement_journal(backend);
  release_parked_node_slots(backend);
}

RollbackContext rollback_backend_statement(GraphBackend& backend, const StringInterner& interner,
                                           const BackendUndo& undo, JournalUndoTarget* other) {
  RollbackContext ctx;
  if (std::optional<RollbackJournal> journal = take_statement_journal(backend))
    undo_journal(backend, interner, std::move(*journal), ctx, other);
  // The undo took back every slot the statement parked; anything left goes to the free list.
  release_parked_node_slots(backend);
  if (RecordingGraph* w = backend.recording_mut()) {
    if (undo.recorded) w->rollback_capture(undo.record_count);
    if (undo.saved_node_rows) w->node_rows = *undo.saved_node_rows;
  }
  return ctx;
}

void type_index_remove_node(TypeIndex& index, std::string_view type, std::uint32_t node) {
  auto drop = [node](TypeIndexLevel& level) { std::erase(level, node); };
  if (auto it = index.owned.find(type); it != index.owned.end()) {
    TypeIndexLayer& layer = it->second;
    if (!layer.levels.empty()) {
      if (TypeIndexLevel* top = layer.levels.back().get_mut();
          top && std::find(top->begin(), top->end(), node) != top->end()) {
        drop(*top);
        if (top->empty() && layer.levels.size() > 1) layer.levels.pop_back();
        return;
      }
    }
    drop(layer.flat_mut());
    return;
  }
  if (index.shadow.contains(type) || !index.base) return;
  auto packed = index.base->find_nodes(type);
  if (!packed) return;
  TypeIndexLevel nodes = NodeList::packed(*packed).to_vec();
  drop(nodes);
  index.owned.emplace(std::string(type), TypeIndexLayer(std::move(nodes)));
}

void type_index_pop_node(TypeIndex& index, std::string_view type, std::uint32_t node) {
  if (auto it = index.owned.find(type); it != index.owned.end()) {
    TypeIndexLayer& layer = it->second;
    if (!layer.levels.empty()) {
      TypeIndexLevel* top = layer.levels.back().get_mut();
      if (top && !top->empty() && top->back() == node) {
        top->pop_back();
        if (top->empty() && layer.levels.size() > 1) layer.levels.pop_back();
        return;
      }
    }
  }
  type_index_remove_node(index, type, node);
}

namespace {

// The node and type of a NodeAdded entry followed by its type-index entry; none for any other
// pair. `created` tells whether the type-index entry brought the type into the index.
struct AddedNodePair {
  std::uint32_t node;
  InternedKey type;
  const std::string* type_name;
  bool created;
};

std::optional<AddedNodePair> added_node_pair(const JournalEntry& first, const JournalEntry& second) {
  const auto* added = std::get_if<journal::NodeAdded>(&first);
  const auto* listed = std::get_if<journal::IndexEntryAdded>(&second);
  if (added == nullptr || listed == nullptr || listed->node != added->node) return std::nullopt;
  const auto* key = std::get_if<journal::index_key::Type>(&listed->key);
  if (key == nullptr) return std::nullopt;
  return AddedNodePair{added->node, added->node_type, &key->node_type, listed->created};
}

}  // namespace

void fold_added_node_entries(RollbackJournal& journal) {
  using namespace journal;
  JournalEntries& entries = journal.entries;
  const std::size_t n = entries.size();
  if (n < 4) return;
  const std::optional<AddedNodePair> current = added_node_pair(entries[n - 2], entries[n - 1]);
  if (!current || current->created) return;
  const std::uint32_t node = current->node;
  const InternedKey type = current->type;

  // The run of the same type just before: the node joins it.
  auto* nodes = std::get_if<NodesAdded>(&entries[n - 4]);
  auto* appended = std::get_if<TypeIndexAppended>(&entries[n - 3]);
  if (nodes && appended && nodes->node_type == type && appended->node_type == *current->type_name) {
    nodes->nodes.push_back(node);
    appended->nodes.push_back(node);
    entries.pop_back();
    entries.pop_back();
    return;
  }
  // The node before was of the same type: the two start a run (the first node of a type the
  // index did not hold keeps its own entries, whose undo drops the type again).
  const std::optional<AddedNodePair> before = added_node_pair(entries[n - 4], entries[n - 3]);
  if (!before || before->type != type || *before->type_name != *current->type_name) return;
  std::string type_name = *current->type_name;
  std::vector<std::uint32_t> run;
  if (!before->created) run.push_back(before->node);
  run.push_back(node);
  entries.erase(entries.end() - (before->created ? 2 : 4), entries.end());
  entries.emplace_back(NodesAdded{type, run});
  entries.emplace_back(TypeIndexAppended{std::move(type_name), std::move(run)});
}

void warn_rollback_moved(const char* what, std::uint64_t got, std::uint64_t old) {
  std::fputs(fmt::format("[tovlex] statement rollback re-inserted a {} on slot {} instead of {}; "
                         "derived indexes for that {} may be stale. Please report this with the "
                         "failing query.\n",
                         what, got, old, what)
                 .c_str(),
             stderr);
}

}  // namespace tovlex
