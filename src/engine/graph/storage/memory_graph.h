// The in-memory graphs behind the Memory and Mapped backends.
//
// Both hold a StableGraph of node and edge records, the freed-slot stacks, the node-type to
// column-store map, the key tables of string values and, while a write statement runs, its
// rollback journal. They differ only in their other derived caches: a MemoryGraph caches
// per-connection-type peer counts, a MappedGraph (whose column stores keep their cells in mapped
// files) caches a per-type adjacency and a type index table. GraphSlots holds what they share and
// does the slot and property work; the two graphs add their caches and clear them where a change
// makes them stale.
//
// freed_nodes / freed_edges mirror the container's free lists while holes_tracked is true: each
// vacated slot is pushed in the order the container vacates it and each insertion pops one, so
// the top is always the index the next insertion gets. The fork logic reads them. Node slots
// vacated while a statement journal is open are parked (StableGraph's parked node slots) and
// mirrored in parked_nodes until the statement ends: the statement's own insertions skip them,
// the undo of a failed statement takes them back first, and release_parked_nodes moves them onto
// freed_nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/value.h"
#include "engine/graph/storage/column_store.h"
#include "engine/graph/storage/derived_cache.h"
#include "engine/graph/storage/graph_serial.h"
#include "engine/graph/storage/key_tables.h"
#include "engine/graph/storage/node_record.h"
#include "engine/graph/storage/relationship_property_keys.h"
#include "engine/graph/storage/rollback_journal.h"
#include "engine/graph/storage/stable_graph.h"
#include "engine/util/arc.h"
#include "engine/util/deadline.h"
#include "engine/util/function_ref.h"

namespace tovlex {

using NodeGraph = StableGraph<NodeData, EdgeData>;
using ColumnStoreMap = absl::flat_hash_map<InternedKey, Arc<ColumnStore>, InternedKeyHash>;
using CountMap = absl::flat_hash_map<std::uint32_t, std::uint64_t>;

// The deadline rule of long edge scans: the clock is read before the first item and then once
// every kScanClockInterval items.
inline constexpr std::uint64_t kScanClockInterval = 1u << 20;
// Throws "Query timed out" when `position` is a clock position and the deadline has passed.
void check_scan_deadline(const Deadline& deadline, std::uint64_t position);

// The id and title a column store holds for a row: the id mapped part first, then the heap id
// column; the title heap title column first, and the mapped title only when there is no heap
// title column.
std::optional<Value> store_id(const ColumnStore& store, std::uint32_t row);
std::optional<Value> store_title(const ColumnStore& store, std::uint32_t row);

// Per connection type: element 0 counts edges by target, element 1 by source.
struct PeerCounts {
  Arc<CountMap> by_target;
  Arc<CountMap> by_source;
  const CountMap& element(int i) const { return i == 0 ? *by_target : *by_source; }
};

// Compressed sparse rows over the key nodes of one connection type.
struct AdjacencyCsr {
  std::vector<std::uint32_t> nodes;    // distinct key nodes, ascending
  std::vector<std::uint32_t> offsets;  // nodes.size() + 1 entries
  std::vector<std::uint32_t> edges;    // per node, ascending edge indices
  std::vector<std::uint32_t> peers;    // the other end of each of `edges`, beside it
  // The node type of each of `peers`, beside it, as a code into `peer_types`: a walk that tests
  // the far end's label reads it here, in the order it reads the peers, instead of each peer's
  // record. Empty when the peers have more types than a byte numbers.
  std::vector<std::uint8_t> peer_type_codes;
  std::vector<InternedKey> peer_types;
  // Per node index below nodes.back() + 1: its place in `nodes` + 1, 0 when it has no edges;
  // kept only where the key nodes are not sparse among the node indices (else range_of
  // searches `nodes`).
  std::vector<std::uint32_t> place;
  // Whether each node's slice read backwards is exactly the type's part of the node's own list in
  // that direction, in the list's order (false once a reused slot broke the newest-first order).
  bool descending_is_list_order = false;

  // The edge indices of `node`; empty when it has none.
  std::span<const std::uint32_t> slice_of(std::uint32_t node) const;
  // The position of `node`'s slice in `edges` and `peers`: [first, second); empty when it has none.
  std::pair<std::uint32_t, std::uint32_t> range_of(std::uint32_t node) const;
  // The node type of the peer at position `k` of `peers`; none when the table keeps no types.
  std::optional<InternedKey> peer_type(std::uint32_t k) const {
    if (peer_type_codes.empty()) return std::nullopt;
    return peer_types[peer_type_codes[k]];
  }
};

struct TypeAdjacency {
  AdjacencyCsr outgoing;  // over the sources
  AdjacencyCsr incoming;  // over the targets
  CountMap by_target;
  CountMap by_source;
};

// The adjacency of the live relationships of `type` in `graph`.
TypeAdjacency build_type_adjacency(const NodeGraph& graph, InternedKey type);

struct EdgeCountFilter {
  Direction direction = Direction::Outgoing;
  std::optional<InternedKey> connection_type;
  std::optional<InternedKey> peer_node_type;
  bool exclude_self_loops = false;
};

// GraphSlots also keeps the key tables of string property values (key_tables.h): one cache of
// tables of one node type's property, one of tables of a property over all nodes. A table is
// derived from the node records alone, so every change of a record (add, remove, property,
// title, or a record handed out for writing) empties both caches. A table is never built over
// nodes whose type keeps its values in a column store: such lookups answer with an empty table,
// tested against the current store map on every lookup, so a store added or dropped later can
// never be answered from an older table.
class GraphSlots {
 public:
  using KeyTableKey = std::pair<std::string, std::string>;

  NodeGraph graph;
  std::vector<std::uint32_t> freed_nodes;
  std::vector<std::uint32_t> freed_edges;
  std::vector<std::uint32_t> parked_nodes;
  bool holes_tracked = true;
  ColumnStoreMap column_stores;
  std::optional<RollbackJournal> journal;

  GraphSlots() = default;
  // A full copy: slots, stacks, flag, store map (stores shared) and the relationship property
  // keys; never the journal.
  GraphSlots(const GraphSlots& o)
      : graph(o.graph),
        freed_nodes(o.freed_nodes),
        freed_edges(o.freed_edges),
        parked_nodes(o.parked_nodes),
        holes_tracked(o.holes_tracked),
        column_stores(o.column_stores),
        relationship_keys_(o.relationship_keys_),
        written_edge_(o.written_edge_) {}
  GraphSlots(GraphSlots&&) noexcept = default;
  GraphSlots& operator=(const GraphSlots&) = delete;

  // 1 + the highest index holding a record (0 when none); likewise for edges.
  std::uint32_t node_bound() const noexcept;
  std::uint32_t edge_bound() const noexcept;
  // Whether a fork over this graph may be made: a fork hands its k-th appended node the index
  // node bound + k, so the graph's own insertion must hand out exactly those indexes when the
  // overlay is applied. That holds when holes are tracked and the vacant node slots, read from
  // the top of the stack, are the node bound, node bound + 1, ... and nothing else; the top of
  // the edge stack must be the edge bound.
  bool fork_admissible() const noexcept;
  // Ends the parking of the node slots vacated by the statement that just ended (committed, or
  // rolled back and undone): what is still parked goes on top of the free list.
  void release_parked_nodes();

  // This graph object's number among the process's (graph_serial.h).
  std::uint64_t serial() const noexcept { return serial_.value(); }

  const NodeData* node_record(std::uint32_t i) const noexcept { return graph.node_weight(i); }
  const ColumnStore* find_store(InternedKey type) const noexcept {
    if (column_stores.empty()) return nullptr;
    auto it = column_stores.find(type);
    return it == column_stores.end() ? nullptr : it->second.get();
  }

  // ---- relationship property keys ----
  // Calls fn with each property key some relationship of `type` has been given (see
  // relationship_property_keys.h), a key possibly more than once; false, calling nothing, when
  // no relationship of the type was ever written.
  bool relationship_property_keys(InternedKey type, FunctionRef<void(InternedKey)> fn) const;
  // Every type's keys as relationship_property_keys gives them.
  RelationshipPropertyKeys relationship_keys() const;
  // Notes the keys of every live relationship afresh, for a graph whose slots were filled
  // without add_edge (a load).
  void note_all_relationship_keys();

  // ---- journal ----
  // Called before a record is handed out for writing, so it also empties the key tables.
  void journal_node_preimage(std::uint32_t i);
  void journal_edge_preimage(std::uint32_t e);
  void journal_property_preimage(std::uint32_t i, std::span<const InternedKey> keys);

  // ---- structure (callers clear the caches first) ----
  std::uint32_t add_node(NodeData record);
  std::uint32_t add_edge(std::uint32_t source, std::uint32_t target, EdgeData record);
  // Appends `count` nodes, node k holding make(k), as add_node would one by one, with room made
  // for `room` new nodes in all (at least `count`) first; returns the first one's index, or
  // nothing, having written nothing, when a statement journal is open or a node slot is vacant.
  std::optional<std::uint32_t> append_nodes(std::size_t count, std::size_t room,
                                            FunctionRef<NodeData(std::size_t)> make);
  // Appends `count` edges as add_edge would one by one, in one pass, with room for `room` new
  // edges in all (see StableGraph); returns the first one's index, or nothing, having written
  // nothing, when a statement journal is open or an edge slot is vacant.
  std::optional<std::uint32_t> append_edges(std::size_t count, std::size_t room,
                                            FunctionRef<EdgeEnds(std::size_t)> ends,
                                            FunctionRef<void(std::size_t, EdgeData&)> fill);
  std::optional<EdgeData> remove_edge_slot(std::uint32_t e);
  std::vector<std::uint32_t> incident_edge_ids(std::uint32_t i) const {
    return graph.incident_edges(i);
  }
  void detach_edges(std::uint32_t i);
  std::optional<NodeData> remove_node_slot(std::uint32_t i);
  EdgeData* edge_weight_mut(std::uint32_t e);

  // ---- properties and titles (callers clear the caches first) ----
  void set_node_property(std::uint32_t i, InternedKey key, Value v);
  void set_node_title(std::uint32_t i, Value t);
  void replace_node_properties(std::uint32_t i, std::vector<KeyValue> list);
  void set_node_property_if_absent(std::uint32_t i, InternedKey key, Value v);

  // Filtered edge count by walking the node's list; "Query timed out" past the deadline.
  std::uint64_t count_edges_filtered(std::uint32_t i, const EdgeCountFilter& f,
                                     const Deadline& deadline) const;

  // ---- key tables ----
  // The cached table of (type, property), built on a miss; empty when the type has a column
  // store. Safe from many reader threads at once.
  Arc<KeyTable> typed_key_table(std::string_view type, std::string_view property) const;
  // The cached table of a property over every node; empty while any column store exists.
  Arc<KeyTable> global_key_table(std::string_view property) const;
  // A fresh table of the string values of `property` (over the nodes of `type` when given). For
  // a node without a string in its inline map, "name", "title" and "label" fall back to the
  // node's title and "id", "nid" and "qid" to its id.
  KeyTable build_key_table(std::optional<std::string_view> type, std::string_view property) const;
  // Empties the typed cache, then the global one; a poisoned cache is left as it is.
  void clear_key_tables() {
    typed_key_tables_.clear();
    global_key_tables_.clear();
  }
  DerivedCache<KeyTableKey, KeyTable>& typed_key_cache() const { return typed_key_tables_; }
  DerivedCache<std::string, KeyTable>& global_key_cache() const { return global_key_tables_; }

 protected:
  // A columnar record whose type has no store holds no properties; a write turns it into an
  // inline record so that the value is kept rather than dropped.
  InlineProps& inline_for_write(std::uint32_t i, NodeData& record);

 private:
  mutable DerivedCache<KeyTableKey, KeyTable> typed_key_tables_;
  mutable DerivedCache<std::string, KeyTable> global_key_tables_;
  // The keys every relationship written so far was given. The record edge_weight_mut handed out
  // last (written_edge_) is noted only once another is handed out or the edges change, since it
  // is written after it was handed out; until then readers look at it too.
  RelationshipPropertyKeys relationship_keys_;
  std::uint32_t written_edge_ = kNoIndex;
  GraphSerial serial_;
  void note_written_edge();
};

class MemoryGraph : public GraphSlots {
 public:
  MemoryGraph() = default;
  MemoryGraph(const MemoryGraph&) = default;  // caches start empty, no journal
  MemoryGraph(MemoryGraph&&) noexcept = default;
  static MemoryGraph from_graph(NodeGraph g);

  // Empties the per-type relationship tables: the peer counts and the type adjacency.
  void clear_peer_counts() {
    peer_counts_.clear();
    type_adjacency_.clear();
  }

  // Structural changes that touch edges make the per-type tables stale.
  std::uint32_t add_edge(std::uint32_t s, std::uint32_t t, EdgeData e) {
    clear_peer_counts();
    return GraphSlots::add_edge(s, t, std::move(e));
  }
  std::optional<std::uint32_t> append_edges(std::size_t count, std::size_t room,
                                            FunctionRef<EdgeEnds(std::size_t)> ends,
                                            FunctionRef<void(std::size_t, EdgeData&)> fill) {
    clear_peer_counts();
    return GraphSlots::append_edges(count, room, ends, fill);
  }
  std::optional<EdgeData> remove_edge(std::uint32_t e) {
    clear_peer_counts();
    return remove_edge_slot(e);
  }
  std::optional<NodeData> remove_node(std::uint32_t i) {
    clear_peer_counts();
    return remove_node_slot(i);
  }
  EdgeData* edge_weight_mut(std::uint32_t e) {
    clear_peer_counts();
    return GraphSlots::edge_weight_mut(e);
  }

  Arc<PeerCounts> peer_counts(InternedKey type, const Deadline& deadline = Deadline::none());
  CountMap peer_counts_outgoing(InternedKey type);
  CountMap peer_counts_directed(InternedKey type, int direction);
  DerivedCache<InternedKey, PeerCounts>& peer_count_cache() { return peer_counts_; }
  // The relationships of one type by source and by target, built on first use.
  Arc<TypeAdjacency> type_adjacency(InternedKey type);
  DerivedCache<InternedKey, TypeAdjacency>& type_adjacency_cache() { return type_adjacency_; }

 private:
  DerivedCache<InternedKey, PeerCounts> peer_counts_;
  DerivedCache<InternedKey, TypeAdjacency> type_adjacency_;
};

class MappedGraph : public GraphSlots {
 public:
  using PropertyCacheKey = std::pair<std::string, std::string>;

  MappedGraph() = default;
  MappedGraph(const MappedGraph&) = default;  // caches start empty, no journal
  MappedGraph(MappedGraph&&) noexcept = default;
  static MappedGraph from_graph(NodeGraph g);

  void clear_type_adjacency() { type_adjacency_.clear(); }
  // The key tables (the property index cache first), then the type index cache.
  void clear_index_caches() {
    clear_key_tables();
    type_index_cache_.clear();
  }

  std::uint32_t add_node(NodeData r) {
    clear_index_caches();
    return GraphSlots::add_node(std::move(r));
  }
  std::optional<std::uint32_t> append_nodes(std::size_t count, std::size_t room,
                                            FunctionRef<NodeData(std::size_t)> make) {
    clear_index_caches();
    return GraphSlots::append_nodes(count, room, make);
  }
  std::uint32_t add_edge(std::uint32_t s, std::uint32_t t, EdgeData e) {
    clear_type_adjacency();
    return GraphSlots::add_edge(s, t, std::move(e));
  }
  std::optional<EdgeData> remove_edge(std::uint32_t e) {
    clear_type_adjacency();
    return remove_edge_slot(e);
  }
  std::optional<NodeData> remove_node(std::uint32_t i) {
    clear_type_adjacency();
    clear_index_caches();
    return remove_node_slot(i);
  }
  EdgeData* edge_weight_mut(std::uint32_t e) {
    clear_type_adjacency();
    return GraphSlots::edge_weight_mut(e);
  }
  void set_node_property(std::uint32_t i, InternedKey k, Value v) {
    clear_index_caches();
    GraphSlots::set_node_property(i, k, std::move(v));
  }
  void set_node_title(std::uint32_t i, Value t) {
    clear_index_caches();
    GraphSlots::set_node_title(i, std::move(t));
  }
  void replace_node_properties(std::uint32_t i, std::vector<KeyValue> list) {
    clear_index_caches();
    GraphSlots::replace_node_properties(i, std::move(list));
  }
  void set_node_property_if_absent(std::uint32_t i, InternedKey k, Value v) {
    clear_index_caches();
    GraphSlots::set_node_property_if_absent(i, k, std::move(v));
  }

  Arc<TypeAdjacency> type_adjacency(InternedKey type);
  std::vector<std::uint32_t> type_sources(InternedKey type,
                                          std::optional<std::size_t> limit = std::nullopt);
  // With a connection-type filter the count uses the cached type adjacency.
  std::uint64_t count_edges_filtered(std::uint32_t i, const EdgeCountFilter& f,
                                     const Deadline& deadline);

  DerivedCache<InternedKey, TypeAdjacency>& type_adjacency_cache() { return type_adjacency_; }
  // The property index cache is the typed key-table cache of GraphSlots.
  DerivedCache<PropertyCacheKey, KeyTable>& property_index_cache() { return typed_key_cache(); }
  DerivedCache<std::string, KeyTable>& type_index_cache() { return type_index_cache_; }

 private:
  DerivedCache<InternedKey, TypeAdjacency> type_adjacency_;
  DerivedCache<std::string, KeyTable> type_index_cache_;
};

}  // namespace tovlex
