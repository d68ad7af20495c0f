/*
 * Changes and reads a property graph kept in index-addressed node and edge slots, and builds
 * lookup structures derived from it. Property and title writes go either to values inside the node
 * record or to the row the record names in its type's column store, and while a journal is set the
 * old value is saved before the write. Adding and removing nodes or edges also keeps lists of
 * freed slots in step with the graph's own reuse of them. Node changes clear the cached key
 * tables, while edge changes feed the record of property keys per relationship type. Per-type
 * adjacency and peer counts are built on first request and then served from a cache.
 */
#include "engine/graph/storage/memory_graph.h"

#include <algorithm>
#include <string>

#include "engine/util/error.h"

namespace tovlex {

// The clock is read only when position is a multiple of kScanClockInterval, which keeps the check
// cheap inside a loop. Position 0 is such a multiple, so a deadline that has already expired
// throws at the first item. Callers must count up by one per visited item, or the multiples may be
// skipped.
void check_scan_deadline(const Deadline& deadline, std::uint64_t position) {
  if (!deadline.is_set() || position % kScanClockInterval != 0) return;
  if (deadline.expired())
    throw EngineError::cypher_timeout(std::string(kQueryTimedOutText), deadline.elapsed_ms(),
                                      deadline.limit_ms());
}

// A mapped store answers first, even when an id column is present too. With neither source the
// result is empty, not a null value.
std::optional<Value> store_id(const ColumnStore& store, std::uint32_t row) {
  if (store.mapped) return store.mapped->get_id(row);
  if (store.id_column) return store.id_column->get(row);
  return std::nullopt;
}

std::optional<Value> store_title(const ColumnStore& store, std::uint32_t row) {
  return store.title_at(row);
}

namespace {


// A key can have a slot in the key map while the store has fewer columns than that. Such a key
// counts as having no column here, so journal_property_preimage treats a write to it as one that
// adds columns.
bool store_has_column(const ColumnStore& store, InternedKey key) {
  auto slot = store.key_map ? store.key_map->slot_of(key) : std::nullopt;
  return slot && *slot < store.columns.size();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// GraphSlots

std::uint32_t GraphSlots::node_bound() const noexcept {
  // Scans back from the last slot to the highest occupied one and returns its index plus one, so
  // the cost grows with the vacant slots at the end. Slots {A, vacant, B, vacant} give 3: the hole
  // at 1 does not lower the bound. An empty graph gives 0.
  const auto* w = graph.node_weights();
  for (std::size_t i = graph.node_slot_count(); i > 0; --i)
    if (w[i - 1].has_value()) return static_cast<std::uint32_t>(i);
  return 0;
}

std::uint32_t GraphSlots::edge_bound() const noexcept {
  const auto* w = graph.edge_weights();
  for (std::size_t i = graph.edge_slot_count(); i > 0; --i)
    if (w[i - 1].has_value()) return static_cast<std::uint32_t>(i);
  return 0;
}

bool GraphSlots::fork_admissible() const noexcept {
  // A fork's insertions would run past parked slots the graph itself hands out first on undo.
  if (!holes_tracked || graph.has_parked_nodes()) return false;
  // freed_nodes is used from the back, so the list must read bound, bound + 1 and so on from its
  // end: the next nodes then get the indices that plain appending would give. With a bound of 5,
  // {7, 6, 5} passes, {5, 6, 7} fails at once because 7 is not 5, and a hole below the bound fails
  // as well.
  const std::uint32_t bound = node_bound();
  const std::size_t m = freed_nodes.size();
  for (std::size_t k = 0; k < m; ++k)
    if (freed_nodes[m - 1 - k] != bound + k) return false;
  return freed_edges.empty() || freed_edges.back() == edge_bound();
}

// Parked slots join the end of freed_nodes in the order they were parked, so the one parked last
// is the first that add_node takes off the list.
void GraphSlots::release_parked_nodes() {
  if (!graph.has_parked_nodes()) return;
  graph.release_parked_nodes();
  if (holes_tracked) freed_nodes.insert(freed_nodes.end(), parked_nodes.begin(), parked_nodes.end());
  parked_nodes.clear();
}

// Must run before the record is changed. Only the first touch within a journal stores a copy, so a
// record written three times is restored to its state before the first write. The key tables are
// cleared even without a journal, because the coming write makes them stale.
void GraphSlots::journal_node_preimage(std::uint32_t i) {
  clear_key_tables();
  if (!journal) return;
  if (!journal->first_touch_node(i)) return;
  if (const NodeData* r = graph.node_weight(i))
    journal->entries.emplace_back(journal::NodeRecordChanged{i, *r});
}

// touched_edges also holds the edges that add_edge created under this journal. Those get no saved
// copy, since undoing them means removing the edge.
void GraphSlots::journal_edge_preimage(std::uint32_t e) {
  if (!journal) return;
  if (!journal->touched_edges.insert(e).second) return;
  if (const EdgeData* d = graph.edge_weight(e))
    journal->entries.emplace_back(journal::EdgeDataChanged{e, *d});
}

// An inline record is saved whole, while a columnar one is saved cell by cell, which avoids
// copying a row for one key. A columnar record whose type has no store is left alone here;
// inline_for_write journals it when it converts the record.
void GraphSlots::journal_property_preimage(std::uint32_t i, std::span<const InternedKey> keys) {
  if (!journal) return;
  const NodeData* r = graph.node_weight(i);
  if (!r) return;
  if (!r->is_columnar()) {
    journal_node_preimage(i);
    return;
  }
  const ColumnStore* store = find_store(r->node_type);
  if (!store) return;
  const std::uint32_t row = r->row();
  // The column count and key map are saved once per node type, before the write adds a column. If
  // a store has 3 columns and a new key is set, the entry holds 3 and the key map without that
  // key.
  if (std::any_of(keys.begin(), keys.end(),
                  [&](InternedKey k) { return !store_has_column(*store, k); }) &&
      journal->first_column_addition(r->node_type.as_u64()))
    journal->entries.emplace_back(
        journal::ColumnsAdded{r->node_type, store->columns.size(), store->key_map});
  for (InternedKey k : keys) {
    if (!journal->first_touch_cell(r->node_type, row, k.as_u64())) continue;
    ValueRef prior = store->get(row, k);
    // Stays empty when the store returns nothing for the cell, which keeps a missing cell distinct
    // from one that holds a null value.
    std::optional<Value> p;
    if (prior) p = *prior;
    journal->entries.emplace_back(journal::CellSet{row, r->node_type, k, std::move(p)});
  }
}

std::uint32_t GraphSlots::add_node(NodeData record) {
  clear_key_tables();
  const InternedKey type = record.node_type;
  // Outside a statement (an undo of one, in practice) a parked slot is taken back first.
  const bool from_parked = !journal && graph.has_parked_nodes();
  // While a journal is set a parked slot is not requested, so a node removed in the statement
  // keeps its index free for its own return.
  const std::uint32_t i = graph.add_node(std::move(record), from_parked);
  if (from_parked) {
    // The graph chooses the slot itself. These lists only mirror that choice, so the entry dropped
    // must be the one the graph has just used: the last parked or the last freed.
    if (!parked_nodes.empty()) parked_nodes.pop_back();
  } else if (holes_tracked && !freed_nodes.empty()) {
    freed_nodes.pop_back();
  }
  if (journal) {
    journal->entries.emplace_back(journal::NodeAdded{i, type});
    journal->note_added_node(i);
  }
  return i;
}

// A caller may go on writing through the pointer from edge_weight_mut after that call returns, so
// the edge's keys can't be read at that moment. The edge is kept in written_edge_ and its keys are
// noted here, just before the next edge operation that could replace or remove it.
void GraphSlots::note_written_edge() {
  if (written_edge_ == kNoIndex) return;
  if (const EdgeData* d = graph.edge_weight(written_edge_))
    relationship_keys_.note(d->connection_type, d->properties);
  written_edge_ = kNoIndex;
}

// Calls fn for the noted keys of the type and then for those of the edge still being written, so
// fn may get the same key twice. The result tells whether the type is known at all: a pending edge
// without properties still gives true. Removing an edge takes no keys out, so a key may be
// reported that no remaining edge carries.
bool GraphSlots::relationship_property_keys(InternedKey type,
                                            FunctionRef<void(InternedKey)> fn) const {
  bool any = false;
  if (const RelationshipPropertyKeys::KeySet* keys = relationship_keys_.of(type)) {
    any = true;
    for (InternedKey k : *keys) fn(k);
  }
  if (written_edge_ != kNoIndex) {
    if (const EdgeData* d = graph.edge_weight(written_edge_); d && d->connection_type == type) {
      any = true;
      for (const auto& [k, v] : d->properties) fn(k);
    }
  }
  return any;
}

// Merges the pending edge into a copy, so the member record stays as it was and the edge stays
// pending.
RelationshipPropertyKeys GraphSlots::relationship_keys() const {
  RelationshipPropertyKeys out = relationship_keys_;
  if (written_edge_ != kNoIndex)
    if (const EdgeData* d = graph.edge_weight(written_edge_))
      out.note(d->connection_type, d->properties);
  return out;
}

void GraphSlots::note_all_relationship_keys() {
  relationship_keys_ = RelationshipPropertyKeys();
  // The scan below reads every occupied edge as it now stands, the pending one included, so
  // nothing is left to note for it.
  written_edge_ = kNoIndex;
  const auto* w = graph.edge_weights();
  for (std::size_t e = 0; e < graph.edge_slot_count(); ++e)
    if (w[e].has_value()) relationship_keys_.note(w[e]->connection_type, w[e]->properties);
}

std::uint32_t GraphSlots::add_edge(std::uint32_t source, std::uint32_t target, EdgeData record) {
  note_written_edge();
  // The keys are noted before the record is moved into the graph; afterwards it could no longer be
  // relied on to hold its properties.
  relationship_keys_.note(record.connection_type, record.properties);
  const std::uint32_t e = graph.add_edge(source, target, std::move(record));
  if (holes_tracked && !freed_edges.empty()) freed_edges.pop_back();
  if (journal) {
    journal->entries.emplace_back(journal::EdgeAdded{e});
    // Marks the new edge as touched so that later writes to it under this journal save no earlier
    // state.
    journal->touched_edges.insert(e);
  }
  return e;
}

std::optional<std::uint32_t> GraphSlots::append_nodes(std::size_t count, std::size_t room,
                                                      FunctionRef<NodeData(std::size_t)> make) {
  // Bulk appending needs a graph without vacant slots, so that the new nodes take consecutive
  // indices at the end, and it writes no journal entries. When either condition fails nothing has
  // been changed, and the caller has to add the nodes one at a time.
  if (journal || graph.node_count() != graph.node_slot_count()) return std::nullopt;
  clear_key_tables();
  graph.reserve_additional(std::max(room, count), 0);
  return graph.append_nodes(count, make);
}

std::optional<std::uint32_t> GraphSlots::append_edges(
    std::size_t count, std::size_t room, FunctionRef<EdgeEnds(std::size_t)> ends,
    FunctionRef<void(std::size_t, EdgeData&)> fill) {
  // The same conditions as in append_nodes: no journal and no vacant edge slot. The check comes
  // before note_written_edge, so a refusal leaves the state untouched.
  if (journal || graph.edge_count() != graph.edge_slot_count()) return std::nullopt;
  note_written_edge();
  // The edges appended before a fill that throws stay: they are noted too.
  const std::size_t before = graph.edge_slot_count();
  // Reads the slot count again when called, so after a failure it covers just the edges that did
  // get in. With 10 slots before and a throw after 3 appends, it notes edges 10 to 12.
  auto note_appended = [&] {
    const auto* w = graph.edge_weights();
    for (std::size_t e = before; e < graph.edge_slot_count(); ++e)
      if (w[e].has_value()) relationship_keys_.note(w[e]->connection_type, w[e]->properties);
  };
  try {
    const std::uint32_t first = graph.append_edges(count, ends, fill, room);
    note_appended();
    return first;
  } catch (...) {
    note_appended();
    throw;
  }
}

// The end nodes are read before the removal because the journal entry needs them to link the edge
// again. An index without an edge returns empty and changes nothing.
std::optional<EdgeData> GraphSlots::remove_edge_slot(std::uint32_t e) {
  auto ends = graph.edge_endpoints(e);
  if (!ends) return std::nullopt;
  // Must come before the removal: if e is the pending edge, its keys would be lost with its
  // record, and written_edge_ would still name a slot that another edge may take over.
  note_written_edge();
  std::optional<EdgeData> data = graph.remove_edge(e);
  if (holes_tracked) freed_edges.push_back(e);
  if (journal) journal->entries.emplace_back(journal::EdgeRemoved{e, ends->first, ends->second, *data});
  return data;
}

void GraphSlots::detach_edges(std::uint32_t i) {
  if (!graph.contains_node(i)) return;
  // Restarts from the head of the lists each time, because removing an edge changes the links a
  // saved position would depend on. A self-loop goes with the outgoing edges and is then gone from
  // the incoming list too.
  for (;;) {
    std::uint32_t e = graph.first_edge(i, Direction::Outgoing);
    if (e == kNoIndex) e = graph.first_edge(i, Direction::Incoming);
    if (e == kNoIndex) return;
    remove_edge_slot(e);
  }
}

std::optional<NodeData> GraphSlots::remove_node_slot(std::uint32_t i) {
  clear_key_tables();
  if (!graph.contains_node(i)) return std::nullopt;
  note_written_edge();
  // Under a journal the edges are removed one by one, so each leaves its own entry ahead of the
  // node's. The incident list below is then empty, and the edges are not entered in freed_edges a
  // second time.
  if (journal) detach_edges(i);
  // Collected before the node goes, since without a journal remove_node drops these edges itself
  // and their slots could no longer be listed from the node.
  const std::vector<std::uint32_t> edges = graph.incident_edges(i);
  const bool park = journal.has_value();
  std::optional<NodeData> record = graph.remove_node(i, park);
  if (holes_tracked) {
    freed_edges.insert(freed_edges.end(), edges.begin(), edges.end());
    (park ? parked_nodes : freed_nodes).push_back(i);
  }
  if (journal) journal->entries.emplace_back(journal::NodeRemoved{i, *record});
  // The row's cells stay in the store; the row is only marked as deleted. Rows of other nodes
  // therefore keep their numbers.
  if (record->is_columnar()) {
    auto it = column_stores.find(record->node_type);
    if (it != column_stores.end()) {
      ColumnStore& store = it->second.make_mut();
      const std::uint32_t row = record->row();
      if (row < store.tombstones.size()) store.tombstones[row] = 1;
      if (journal) journal->entries.emplace_back(journal::RowTombstoned{row, record->node_type});
    }
  }
  return record;
}

// The old state is saved before the pointer is handed out, because writes made through it are not
// seen here. Asking for the same edge again keeps it pending, while asking for another first notes
// the keys of the previous one.
EdgeData* GraphSlots::edge_weight_mut(std::uint32_t e) {
  journal_edge_preimage(e);
  EdgeData* d = graph.edge_weight_mut(e);
  if (d != nullptr && e != written_edge_) {
    note_written_edge();
    written_edge_ = e;
  }
  return d;
}

// Turns a columnar record whose type has no store into one with its own property map. The record
// is journaled first, as the assignment below overwrites its row reference.
InlineProps& GraphSlots::inline_for_write(std::uint32_t i, NodeData& record) {
  if (InlineProps* p = record.inline_props()) return *p;
  journal_node_preimage(i);
  record.properties = InlineProps{};
  return *record.inline_props();
}

// The value goes to the record's own map if it has one, else to the store of its type, else to a
// map created for it. The old value is journaled before the record is looked up for writing, so a
// missing node is simply ignored.
void GraphSlots::set_node_property(std::uint32_t i, InternedKey key, Value v) {
  clear_key_tables();
  journal_property_preimage(i, std::span<const InternedKey>(&key, 1));
  NodeData* r = graph.node_weight_mut(i);
  if (!r) return;
  if (InlineProps* p = r->inline_props()) {
    p->insert_or_assign(key, std::move(v));
    return;
  }
  auto it = column_stores.find(r->node_type);
  if (it != column_stores.end()) {
    it->second.make_mut().set_by_key(r->row(), key, v, std::nullopt);
    return;
  }
  inline_for_write(i, *r).insert_or_assign(key, std::move(v));
}

void GraphSlots::set_node_title(std::uint32_t i, Value t) {
  clear_key_tables();
  NodeData* r = graph.node_weight_mut(i);
  if (!r) return;
  auto it = r->is_columnar() ? column_stores.find(r->node_type) : column_stores.end();
  if (it == column_stores.end()) {
    // The record holds the title: journal the whole record so that a failed statement gets the
    // old title back.
    journal_node_preimage(i);
    r->title = std::move(t);
    return;
  }
  const std::uint32_t row = r->row();
  // The title shares the first-touch tracking of property cells through a reserved cell key, so
  // only the title from before the first change is saved.
  if (journal && journal->first_touch_cell(r->node_type, row, RollbackJournal::kTitleCell))
    journal->entries.emplace_back(
        journal::TitleSet{row, r->node_type, store_title(*it->second, row)});
  // A store may refuse the title by returning false. It then goes into the record, which is
  // journaled as well because the entry above covers only the store.
  if (it->second.make_mut().set_title(row, t)) return;
  journal_node_preimage(i);
  r->title = std::move(t);
}

void GraphSlots::replace_node_properties(std::uint32_t i, std::vector<KeyValue> list) {
  clear_key_tables();
  std::vector<InternedKey> keys;
  keys.reserve(list.size());
  for (const auto& kv : list) keys.push_back(kv.first);
  // The row's current cells are cleared too: their prior values must be journaled as well.
  if (journal)
    if (const NodeData* r = graph.node_weight(i); r && r->is_columnar())
      if (const ColumnStore* store = find_store(r->node_type))
        for (InternedKey k : store->row_keys(r->row()))
          if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  journal_property_preimage(i, keys);
  NodeData* r = graph.node_weight_mut(i);
  if (!r) return;
  if (InlineProps* p = r->inline_props()) {
    p->clear();
    // A key that appears twice in the list ends up with its last value, here as in the store
    // branch below.
    for (auto& [k, v] : list) p->insert_or_assign(k, std::move(v));
    return;
  }
  auto it = column_stores.find(r->node_type);
  if (it == column_stores.end()) {
    // The map is newly created and empty at this point, so there is nothing to clear.
    InlineProps& p = inline_for_write(i, *r);
    for (auto& [k, v] : list) p.insert_or_assign(k, std::move(v));
    return;
  }
  ColumnStore& store = it->second.make_mut();
  const std::uint32_t row = r->row();
  std::vector<KeyValue> current;
  // The row is copied out first because the next loop writes to the cells being listed. Old keys
  // are set to null and the new values written after that, so a key in both ends with its new
  // value; the other order would wipe it.
  store.read_row(row, current);
  for (const auto& kv : current) store.set_by_key(row, kv.first, Value::null(), std::nullopt);
  for (const auto& [k, v] : list) store.set_by_key(row, k, v, std::nullopt);
}

void GraphSlots::set_node_property_if_absent(std::uint32_t i, InternedKey key, Value v) {
  clear_key_tables();
  journal_property_preimage(i, std::span<const InternedKey>(&key, 1));
  NodeData* r = graph.node_weight_mut(i);
  if (!r) return;
  if (InlineProps* p = r->inline_props()) {
    // In an inline record a key counts as present whatever its value, even null. In the store
    // branch below a cell holding null counts as absent and is filled.
    p->try_emplace(key, std::move(v));
    return;
  }
  auto it = column_stores.find(r->node_type);
  if (it == column_stores.end()) {
    inline_for_write(i, *r).try_emplace(key, std::move(v));
    return;
  }
  // Read through the shared store first, so that write access is requested only when there is
  // something to write.
  ValueRef cur = it->second->get(r->row(), key);
  if (cur && !cur->is_null()) return;
  it->second.make_mut().set_by_key(r->row(), key, v, std::nullopt);
}

std::uint64_t GraphSlots::count_edges_filtered(std::uint32_t i, const EdgeCountFilter& f,
                                               const Deadline& deadline) const {
  const int d = static_cast<int>(f.direction);
  const int peer_side = f.direction == Direction::Outgoing ? 1 : 0;
  const EdgeLinks* links = graph.edge_links();
  const auto* edges = graph.edge_weights();
  const std::size_t edge_slots = graph.edge_slot_count();
  const std::size_t node_slots = graph.node_slot_count();
  std::uint64_t count = 0;
  std::uint64_t seen = 0;
  for (std::uint32_t e = graph.first_edge(i, f.direction); e != kNoIndex && e < edge_slots;
       e = links[e].next[d]) {
    // An outgoing walk that reaches a vacant slot ends there with the count so far. For an
    // incoming walk the same finding is a broken invariant and stops with an error.
    if (!edges[e].has_value()) {
      TOVLEX_CHECK(f.direction == Direction::Outgoing,
                   "incoming adjacency list reached a vacant edge slot");
      break;
    }
    // Counts the edges visited, not those that match, so a long list with few matches still
    // reaches the clock check.
    check_scan_deadline(deadline, seen++);
    if (f.connection_type && edges[e]->connection_type != *f.connection_type) continue;
    const std::uint32_t peer = links[e].node[peer_side];
    if (f.exclude_self_loops && peer == i) continue;
    if (f.peer_node_type) {
      if (peer >= node_slots) continue;
      const NodeData* p = graph.node_weight(peer);
      if (!p || p->node_type != *f.peer_node_type) continue;
    }
    ++count;
  }
  return count;
}

// ---------------------------------------------------------------------------------------------
// key tables

namespace {

bool is_id_like(std::string_view p) { return p == "id" || p == "nid" || p == "qid"; }
bool is_title_like(std::string_view p) { return p == "name" || p == "title" || p == "label"; }

}  // namespace

// The store check comes before the cache lookup, since a cached table could date from a time when
// the type had no store. The empty result doesn't mean that no node has the property.
Arc<KeyTable> GraphSlots::typed_key_table(std::string_view type, std::string_view property) const {
  // Nodes of a type with a store keep their values there: no table, whatever the cache holds.
  if (find_store(InternedKey::from_name(type)) != nullptr) return make_arc<KeyTable>();
  KeyTableKey key{std::string(type), std::string(property)};
  return typed_key_tables_.get_or_build(key, [&] { return build_key_table(type, property); });
}

Arc<KeyTable> GraphSlots::global_key_table(std::string_view property) const {
  // A single store is enough to give up: the values in it are not in the node records, so a table
  // over all types would miss them.
  if (!column_stores.empty()) return make_arc<KeyTable>();
  return global_key_tables_.get_or_build(std::string(property),
                                         [&] { return build_key_table(std::nullopt, property); });
}

KeyTable GraphSlots::build_key_table(std::optional<std::string_view> type,
                                     std::string_view property) const {
  KeyTable table;
  std::optional<InternedKey> type_key;
  if (type) {
    type_key = InternedKey::from_name(*type);
    if (find_store(*type_key) != nullptr) return table;
  } else if (!column_stores.empty()) {
    return table;
  }
  const InternedKey key = InternedKey::from_name(property);
  const bool id_like = is_id_like(property);
  const bool title_like = is_title_like(property);
  // The texts are views into the graph's own strings, which avoids copying them for the sort. They
  // hold only while the graph is unchanged, so the finished table gets copies.
  std::vector<std::pair<std::string_view, std::uint32_t>> entries;
  const auto* weights = graph.node_weights();
  const std::size_t slots = graph.node_slot_count();
  for (std::size_t i = 0; i < slots; ++i) {
    if (!weights[i].has_value()) continue;
    const NodeData& r = *weights[i];
    if (type_key && r.node_type != *type_key) continue;
    // Only strings are indexed, and the first source that has one wins: the inline property, then
    // the title, then the id. For the property name, a node with an inline name of 5 and the title
    // Ann is filed under Ann.
    const Value* found = nullptr;
    if (const InlineProps* p = r.inline_props()) {
      auto it = p->find(key);
      if (it != p->end() && it->second.is_string()) found = &it->second;
    }
    if (found == nullptr && title_like && r.title.is_string()) found = &r.title;
    if (found == nullptr && id_like && r.id.is_string()) found = &r.id;
    if (found != nullptr) entries.emplace_back(found->as_str(), static_cast<std::uint32_t>(i));
  }
  // Stable: equal keys keep their ascending node order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  table.keys.reserve(entries.size());
  table.nodes.reserve(entries.size());
  // Keys and nodes are filled in parallel, so one position serves both. Nodes 3, 5 and 8 with the
  // texts b, a and b give keys {a, b, b} and nodes {5, 3, 8}.
  for (const auto& [text, node] : entries) {
    table.keys.emplace_back(text);
    table.nodes.push_back(node);
  }
  return table;
}

// ---------------------------------------------------------------------------------------------
// MemoryGraph

namespace {
template <class G>
G graph_from(NodeGraph g) {
  G out;
  out.graph = std::move(g);
  // Tracking starts only if no vacant slot lies below the highest occupied one, because the order
  // in which such holes were freed is unknown here. Four nodes in slots 0 to 3 have a bound of 4
  // and pass; with slot 2 vacant and the last node in slot 4, the bound is 5 and tracking stays
  // off.
  out.holes_tracked = out.graph.node_count() == out.node_bound() &&
                      out.graph.edge_count() == out.edge_bound();
  out.note_all_relationship_keys();
  return out;
}
}  // namespace

MemoryGraph MemoryGraph::from_graph(NodeGraph g) { return graph_from<MemoryGraph>(std::move(g)); }

Arc<PeerCounts> MemoryGraph::peer_counts(InternedKey type, const Deadline& deadline) {
  return peer_counts_.get_or_build(type, [&] {
    CountMap by_target, by_source;
    const auto* w = graph.edge_weights();
    const EdgeLinks* l = graph.edge_links();
    std::uint64_t occupied = 0;
    // Counts edges, not distinct neighbours: two parallel edges add 2 on each side, and a
    // self-loop adds 1 to the same node in both maps. The deadline is checked per occupied slot,
    // before the type test, so a rare type can still time out.
    for (std::size_t e = 0; e < graph.edge_slot_count(); ++e) {
      if (!w[e].has_value()) continue;
      check_scan_deadline(deadline, occupied++);
      if (w[e]->connection_type != type) continue;
      ++by_target[l[e].node[1]];
      ++by_source[l[e].node[0]];
    }
    return PeerCounts{make_arc<CountMap>(std::move(by_target)),
                      make_arc<CountMap>(std::move(by_source))};
  });
}

CountMap MemoryGraph::peer_counts_directed(InternedKey type, int direction) {
  Arc<PeerCounts> pc;
  try {
    pc = peer_counts(type);
  } catch (const EngineError&) {
    TOVLEX_CHECK(false, "peer-count build without a deadline cannot time out");
  }
  return pc->element(direction);
}

CountMap MemoryGraph::peer_counts_outgoing(InternedKey type) {
  return peer_counts_directed(type, 0);
}

// ---------------------------------------------------------------------------------------------
// MappedGraph

MappedGraph MappedGraph::from_graph(NodeGraph g) { return graph_from<MappedGraph>(std::move(g)); }

// Uses the place table when there is one, where an entry is the key's position plus one and 0
// means no edges. With nodes {2, 5} and offsets {0, 3, 4}, place is {0, 0, 1, 0, 0, 2}: node 5
// gives position 1 and the range {3, 4}, node 3 gives {0, 0}. A node past the table's end lies
// above the last key.
std::pair<std::uint32_t, std::uint32_t> AdjacencyCsr::range_of(std::uint32_t node) const {
  if (!place.empty()) {
    if (node >= place.size() || place[node] == 0) return {0, 0};
    const std::size_t k = place[node] - 1;
    return {offsets[k], offsets[k + 1]};
  }
  auto it = std::lower_bound(nodes.begin(), nodes.end(), node);
  if (it == nodes.end() || *it != node) return {0, 0};
  const std::size_t k = static_cast<std::size_t>(it - nodes.begin());
  return {offsets[k], offsets[k + 1]};
}

// Relies on nodes being in ascending order. The span points into this object's edges, so the
// caller must keep the adjacency alive while using it.
std::span<const std::uint32_t> AdjacencyCsr::slice_of(std::uint32_t node) const {
  auto it = std::lower_bound(nodes.begin(), nodes.end(), node);
  if (it == nodes.end() || *it != node) return {};
  const std::size_t k = static_cast<std::size_t>(it - nodes.begin());
  return std::span<const std::uint32_t>(edges.data() + offsets[k], offsets[k + 1] - offsets[k]);
}

namespace {

// Codes each peer's node type, in first-seen order; gives up (and keeps no codes) past 256
// types or at a peer without a record.
void set_peer_types(const NodeGraph& graph, AdjacencyCsr& csr) {
  std::vector<std::uint8_t> codes(csr.peers.size());
  std::vector<InternedKey> types;
  std::uint32_t last_peer = kNoIndex;
  std::uint8_t last_code = 0;
  for (std::size_t k = 0; k < csr.peers.size(); ++k) {
    const std::uint32_t peer = csr.peers[k];
    // Neighbouring entries often share a peer, and its code is then reused without another record
    // lookup and type search.
    if (peer != last_peer) {
      const NodeData* record = graph.node_weight(peer);
      if (record == nullptr) return;
      auto it = std::find(types.begin(), types.end(), record->node_type);
      if (it == types.end()) {
        // A code is one byte, so positions 0 to 255 are all it can hold; the next new type ends
        // the attempt.
        if (types.size() == 256) return;
        types.push_back(record->node_type);
        it = types.end() - 1;
      }
      last_peer = peer;
      last_code = static_cast<std::uint8_t>(it - types.begin());
    }
    codes[k] = last_code;
  }
  // Stored only once every peer has a code, so an early return leaves both fields as they were.
  csr.peer_type_codes = std::move(codes);
  csr.peer_types = std::move(types);
}

}  // namespace

TypeAdjacency build_type_adjacency(const NodeGraph& graph, InternedKey type) {
  // A counting sort over the node indices: one pass counts each node's edges of the type on
  // either side and gathers the edges, a pass over the nodes turns the counts into the slices'
  // starts, and a pass over the gathered edges, in increasing index order, places each one in
  // its source's and its target's slice with its other end beside it.
  TypeAdjacency adj;
  const auto* w = graph.edge_weights();
  const EdgeLinks* l = graph.edge_links();
  const std::size_t node_slots = graph.node_slot_count();
  std::vector<std::uint32_t> matched;
  std::vector<std::uint32_t> slot_of[2] = {std::vector<std::uint32_t>(node_slots, 0),
                                           std::vector<std::uint32_t>(node_slots, 0)};
  for (std::size_t e = 0; e < graph.edge_slot_count(); ++e) {
    if (!w[e].has_value() || w[e]->connection_type != type) continue;
    // Both ends index the count tables on the next lines, so they have to be in range before that.
    TOVLEX_CHECK(l[e].node[0] < node_slots && l[e].node[1] < node_slots,
                 "build_type_adjacency: edge end outside the node slots");
    matched.push_back(static_cast<std::uint32_t>(e));
    ++slot_of[0][l[e].node[0]];
    ++slot_of[1][l[e].node[1]];
  }
  for (int side = 0; side < 2; ++side) {
    AdjacencyCsr& csr = side == 0 ? adj.outgoing : adj.incoming;
    CountMap& counts = side == 0 ? adj.by_source : adj.by_target;
    std::vector<std::uint32_t>& count = slot_of[side];
    std::size_t keyed = 0;
    for (std::uint32_t c : count) keyed += c != 0;
    csr.nodes.reserve(std::max<std::size_t>(4, keyed));
    csr.offsets.reserve(keyed + 1);
    counts.reserve(keyed);
    // The leading 0 gives offsets one entry more than nodes, so slice k can be read as offsets[k]
    // to offsets[k + 1] for the last key as well.
    csr.offsets.push_back(0);
    std::uint32_t total = 0;
    for (std::size_t n = 0; n < node_slots; ++n) {
      const std::uint32_t c = count[n];
      if (c == 0) continue;
      csr.nodes.push_back(static_cast<std::uint32_t>(n));
      counts.emplace(static_cast<std::uint32_t>(n), c);
      count[n] = total;  // from here on, where the node's next edge goes
      total += c;
      csr.offsets.push_back(total);
    }
    csr.edges.resize(total);
    csr.peers.resize(total);
  }
  // With edges 0: 2 to 5, 1: 5 to 2 and 2: 2 to 5, the outgoing starts are 0 for node 2 and 2 for
  // node 5. Edge 0 goes to place 0, edge 1 to place 2 and edge 2 to place 1, giving edges {0, 2,
  // 1} and peers {5, 5, 2}.
  for (std::uint32_t e : matched) {
    const EdgeLinks& link = l[e];
    const std::uint32_t out = slot_of[0][link.node[0]]++;
    adj.outgoing.edges[out] = e;
    adj.outgoing.peers[out] = link.node[1];
    const std::uint32_t in = slot_of[1][link.node[1]]++;
    adj.incoming.edges[in] = e;
    adj.incoming.peers[in] = link.node[0];
  }
  // Whether the slices read backwards follow the nodes' own lists. A list is newest first and an
  // appended edge takes the next index, so they do unless a reused slot put an edge of the type
  // in a list ahead of an older one with a lower index: checked edge by edge, from each gathered
  // edge to the next edge of the type in the same list, with the edges of other types skipped.
  const std::size_t edge_slots = graph.edge_slot_count();
  // One bit per edge slot, so the list walk below can test an edge's type without reading its
  // record. Edge 70 is bit 6 of word 1.
  std::vector<std::uint64_t> of_type((edge_slots + 63) / 64, 0);
  for (std::uint32_t e : matched) of_type[e >> 6] |= std::uint64_t{1} << (e & 63);
  const auto is_of_type = [&](std::uint32_t e) { return (of_type[e >> 6] >> (e & 63)) & 1; };
  for (int side = 0; side < 2; ++side) {
    AdjacencyCsr& csr = side == 0 ? adj.outgoing : adj.incoming;
    const int dir = side == 0 ? static_cast<int>(Direction::Outgoing) : static_cast<int>(Direction::Incoming);
    bool ordered = true;
    // A list 7, 3, 1 passes, since each next index is lower. If slot 3 was reused after edge 7 was
    // added, the list is 3, 7, 1, and edge 3 finds 7 as its next, which settles the answer as
    // false.
    for (std::uint32_t e : matched) {
      std::uint32_t next = l[e].next[dir];
      while (next != kNoIndex && next < edge_slots && !is_of_type(next)) next = l[next].next[dir];
      if (next != kNoIndex && next < edge_slots && next > e) {
        ordered = false;
        break;
      }
    }
    csr.descending_is_list_order = ordered;
    set_peer_types(graph, csr);
    // A place table costs 4 bytes a node index up to the last key node: at most 32 bytes a key node.
    if (!csr.nodes.empty() && csr.nodes.back() / 8 < csr.nodes.size()) {
      // With 10 key nodes, a last key of 79 gets a table, as 79 / 8 is 9: 80 entries or 320 bytes.
      // A last key of 80 gives 10, which is not below 10, so lookups use the binary search.
      csr.place.assign(static_cast<std::size_t>(csr.nodes.back()) + 1, 0);
      for (std::size_t k = 0; k < csr.nodes.size(); ++k) {
        // Stored plus one because 0 already marks an index without edges of the type.
        csr.place[csr.nodes[k]] = static_cast<std::uint32_t>(k + 1);
      }
    }
  }
  return adj;
}

Arc<TypeAdjacency> MemoryGraph::type_adjacency(InternedKey type) {
  return type_adjacency_.get_or_build(type, [&] { return build_type_adjacency(graph, type); });
}

Arc<TypeAdjacency> MappedGraph::type_adjacency(InternedKey type) {
  return type_adjacency_.get_or_build(type, [&] { return build_type_adjacency(graph, type); });
}

// The sources come in ascending node order, so a limit keeps those with the lowest indices. A
// limit above their number returns them all.
std::vector<std::uint32_t> MappedGraph::type_sources(InternedKey type,
                                                     std::optional<std::size_t> limit) {
  Arc<TypeAdjacency> adj = type_adjacency(type);
  const auto& nodes = adj->outgoing.nodes;
  const std::size_t n = limit ? std::min(*limit, nodes.size()) : nodes.size();
  return std::vector<std::uint32_t>(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(n));
}

std::uint64_t MappedGraph::count_edges_filtered(std::uint32_t i, const EdgeCountFilter& f,
                                                const Deadline& deadline) {
  // The adjacency is kept per relationship type, so without a type the node's own list is walked
  // instead.
  if (!f.connection_type) return GraphSlots::count_edges_filtered(i, f, deadline);
  // This handle has to stay in scope until the loop is done, since csr and slice both point into
  // the adjacency it holds.
  Arc<TypeAdjacency> adj = type_adjacency(*f.connection_type);
  const AdjacencyCsr& csr = f.direction == Direction::Outgoing ? adj->outgoing : adj->incoming;
  std::span<const std::uint32_t> slice = csr.slice_of(i);
  const bool plain = !f.peer_node_type && !f.exclude_self_loops;
  if (plain && !deadline.is_set()) return slice.size();
  const int peer_side = f.direction == Direction::Outgoing ? 1 : 0;
  const EdgeLinks* links = graph.edge_links();
  std::uint64_t count = 0;
  std::uint64_t seen = 0;
  for (std::uint32_t e : slice) {
    check_scan_deadline(deadline, seen++);
    // Without further filters each entry counts, and the loop runs only so that the deadline is
    // still checked.
    if (plain) {
      ++count;
      continue;
    }
    if (!graph.contains_edge(e)) continue;
    const std::uint32_t peer = links[e].node[peer_side];
    if (f.exclude_self_loops && peer == i) continue;
    if (f.peer_node_type) {
      const NodeData* p = graph.node_weight(peer);
      if (!p || p->node_type != *f.peer_node_type) continue;
    }
    ++count;
  }
  return count;
}

}  // namespace tovlex
