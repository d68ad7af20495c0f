/*
 * Keeps node writes apart from a shared base graph: reads look in the overlay first and then in
 * the base, and a write copies the base's record into the overlay or changes the fork's own column
 * store. Setters journal the prior state before they change it, when a journal is present. A
 * columnar record's properties go to its type's store, and inline ones to the record itself.
 * apply_overlay finally moves records, stores and journal into a target graph.
 */
#include "engine/graph/storage/forked_graph.h"

#include <algorithm>

#include "engine/util/error.h"

namespace tovlex {

// Members are initialised in declaration order: the stacks and the flag are read from base_graph
// before it is moved from, and column_stores then has to read through base.
ForkedGraph::ForkedGraph(Arc<MemoryGraph> base_graph)
    : freed_nodes(base_graph->freed_nodes),
      freed_edges(base_graph->freed_edges),
      holes_tracked(base_graph->holes_tracked),
      base(std::move(base_graph)),
      column_stores(base->column_stores) {}

ForkedGraph::ForkedGraph(const ForkedGraph& o)
    : freed_nodes(o.freed_nodes),
      freed_edges(o.freed_edges),
      holes_tracked(o.holes_tracked),
      base(o.base),
      overlay(o.overlay),
      column_stores(o.column_stores),
      appended(o.appended) {}

const NodeData* ForkedGraph::node_record(std::uint32_t i) const {
  auto it = overlay.find(i);
  // This points into the hash map's own storage, which an insertion may move, so do not hold it
  // across add_node or node_record_for_change.
  if (it != overlay.end()) return &it->second;
  return base->node_record(i);
}

std::optional<NodeView> ForkedGraph::node_view(std::uint32_t i) const {
  const NodeData* r = node_record(i);
  if (!r) return std::nullopt;
  if (!r->is_columnar()) return NodeView{r, nullptr, 0};
  const ColumnStore* s = find_store(r->node_type);
  // A columnar record whose type has no store gives a null store and row 0, so test the store
  // before using the row.
  return NodeView{r, s, s ? r->row() : 0};
}

std::uint32_t ForkedGraph::add_node(NodeData record) {
  // With 10 slots in the base and 2 nodes already appended, the new node gets index 12. Freed base
  // slots are not reused.
  const std::uint32_t i = base_node_bound() + appended;
  const InternedKey type = record.node_type;
  overlay.insert_or_assign(i, std::move(record));
  ++appended;
  if (holes_tracked && !freed_nodes.empty()) freed_nodes.pop_back();
  if (journal) {
    journal->entries.emplace_back(journal::NodeAdded{i, type});
    journal->note_added_node(i);
  }
  return i;
}

NodeData* ForkedGraph::node_record_for_change(std::uint32_t i) {
  auto it = overlay.find(i);
  if (it != overlay.end()) return &it->second;
  const NodeData* r = base->node_record(i);
  if (!r) return nullptr;
  // The copied record lives in the base, not in the overlay, so growth of the map during the
  // insertion cannot invalidate it.
  return &overlay.emplace(i, *r).first->second;
}

// Has to run before the change, since it copies the record as it stands at the call.
void ForkedGraph::journal_node_preimage(std::uint32_t i) {
  if (!journal || !journal->first_touch_node(i)) return;
  if (const NodeData* r = node_record(i))
    journal->entries.emplace_back(journal::NodeRecordChanged{i, *r});
}

// An inline record is journaled whole. A columnar one is journaled cell by cell, because its
// values sit in the store and a copy of the record would not hold them.
void ForkedGraph::journal_property_preimage(std::uint32_t i, std::span<const InternedKey> keys) {
  if (!journal) return;
  const NodeData* r = node_record(i);
  if (!r) return;
  if (!r->is_columnar()) {
    journal_node_preimage(i);
    return;
  }
  const ColumnStore* store = find_store(r->node_type);
  if (!store) return;
  const std::uint32_t row = r->row();
  // A key may have a slot in the key map and still no column, when its slot lies at or past the
  // column count. Writing it adds a column too, so the count and key map from before the write are
  // journaled.
  const bool adds = std::any_of(keys.begin(), keys.end(), [&](InternedKey k) {
    auto slot = store->key_map->slot_of(k);
    return !slot || *slot >= store->columns.size();
  });
  if (adds && journal->first_column_addition(r->node_type.as_u64()))
    journal->entries.emplace_back(
        journal::ColumnsAdded{r->node_type, store->columns.size(), store->key_map});
  for (InternedKey k : keys) {
    if (!journal->first_touch_cell(r->node_type, row, k.as_u64())) continue;
    ValueRef prior = store->get(row, k);
    std::optional<Value> p;
    if (prior) p = *prior;
    journal->entries.emplace_back(journal::CellSet{row, r->node_type, k, std::move(p)});
  }
}

void ForkedGraph::set_node_property(std::uint32_t i, InternedKey key, Value v) {
  journal_property_preimage(i, std::span<const InternedKey>(&key, 1));
  const NodeData* r = node_record(i);
  if (!r) return;
  if (r->is_columnar()) {
    auto it = column_stores.find(r->node_type);
    if (it != column_stores.end()) {
      // make_mut gives the fork its own copy of a store that is still shared, so the base and its
      // other readers do not see the write.
      it->second.make_mut().set_by_key(r->row(), key, v, std::nullopt);
      return;
    }
    // No store for the type: the record takes the value inline rather than dropping it.
    journal_node_preimage(i);
  }
  NodeData* w = node_record_for_change(i);
  if (!w) return;
  // A record without an inline map gets an empty one in place of whatever its properties held,
  // such as a row in a store that does not exist.
  if (!w->inline_props()) w->properties = InlineProps{};
  w->inline_props()->insert_or_assign(key, std::move(v));
}

void ForkedGraph::set_node_title(std::uint32_t i, Value t) {
  const NodeData* r = node_record(i);
  if (!r) return;
  if (r->is_columnar()) {
    auto it = column_stores.find(r->node_type);
    const std::uint32_t row = r->row();
    if (journal && journal->first_touch_cell(r->node_type, row, RollbackJournal::kTitleCell)) {
      std::optional<Value> prior;
      if (it != column_stores.end()) prior = store_title(*it->second, row);
      journal->entries.emplace_back(journal::TitleSet{row, r->node_type, std::move(prior)});
    }
    // When there is no store, or the store does not take the title, the title goes on the record
    // itself, whose prior state is journaled below.
    if (it != column_stores.end() && it->second.make_mut().set_title(row, t)) return;
  }
  journal_node_preimage(i);
  if (NodeData* w = node_record_for_change(i)) w->title = std::move(t);
}

void ForkedGraph::replace_node_properties(std::uint32_t i, std::vector<KeyValue> list) {
  std::vector<InternedKey> keys;
  for (const auto& kv : list) keys.push_back(kv.first);
  // The row's current cells are cleared too: their prior values must be journaled as well.
  if (journal)
    if (const NodeData* r = node_record(i); r && r->is_columnar())
      if (const ColumnStore* store = find_store(r->node_type))
        for (InternedKey k : store->row_keys(r->row()))
          if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  journal_property_preimage(i, keys);
  const NodeData* r = node_record(i);
  if (!r) return;
  if (r->is_columnar()) {
    auto it = column_stores.find(r->node_type);
    if (it != column_stores.end()) {
      ColumnStore& store = it->second.make_mut();
      const std::uint32_t row = r->row();
      std::vector<KeyValue> current;
      store.read_row(row, current);
      // Old cells are set to null, not removed. If a row holds a=1, b=2 and the list is b=3, c=4,
      // then a and b are cleared first and the row ends as a=null, b=3, c=4.
      for (const auto& kv : current) store.set_by_key(row, kv.first, Value::null(), std::nullopt);
      for (const auto& [k, v] : list) store.set_by_key(row, k, v, std::nullopt);
      return;
    }
    journal_node_preimage(i);
  }
  NodeData* w = node_record_for_change(i);
  if (!w) return;
  // Starting from an empty map drops old keys that the list does not name. If the list repeats a
  // key, its last value stays.
  w->properties = InlineProps{};
  for (auto& [k, v] : list) w->inline_props()->insert_or_assign(k, std::move(v));
}

void ForkedGraph::set_node_property_if_absent(std::uint32_t i, InternedKey key, Value v) {
  auto view = node_view(i);
  if (!view) return;
  if (view->store) {
    ValueRef cur = view->store->get(view->row, key);
    // A null cell counts as absent, since a replacement clears cells by writing null. For an
    // inline record the presence of the key is enough to keep the old entry.
    if (cur && !cur->is_null()) return;
  } else if (const InlineProps* p = view->record->inline_props(); p && p->contains(key)) {
    return;
  }
  set_node_property(i, key, std::move(v));
}

void ForkedGraph::apply_overlay(MemoryGraph& target) {
  // Overlay indices were counted from the base's bound, so the target must have the same one. With
  // a bound of 10 and 2 appended nodes, entries 10 and 11 are moved out first, which leaves just
  // the changed base records for the second loop.
  const std::uint32_t d = target.node_bound();
  // Appended nodes first, in order: the target's own insertion hands out d, d + 1, ... exactly
  // when the fork was admitted (see GraphSlots::fork_admissible).
  for (std::uint32_t k = 0; k < appended; ++k) {
    auto it = overlay.find(d + k);
    if (it == overlay.end())
      throw InternalError("ForkedGraph", "an appended overlay index must carry its node weight");
    NodeData record = std::move(it->second);
    overlay.erase(it);
    const std::uint32_t got = target.add_node(std::move(record));
    TOVLEX_CHECK(got == d + k, "an appended overlay node must land on index d + k");
  }
  // Changed base records replace the target's; the slot's edge links stay as they are. A record
  // whose slot is vacant in the target has nothing to replace and is dropped.
  for (auto& [i, record] : overlay)
    if (NodeData* slot = target.graph.node_weight_mut(i)) *slot = std::move(record);
  overlay.clear();
  target.column_stores = std::move(column_stores);
  column_stores = ColumnStoreMap{};
  target.journal = std::move(journal);
  // A moved-from optional still holds a value, so without the reset the fork would go on
  // journaling.
  journal.reset();
  appended = 0;
}

}  // namespace tovlex
