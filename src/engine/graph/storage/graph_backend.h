// GraphBackend: the one value that stores a graph object's nodes, edges and column stores.
//
// A closed set of variants, in this order: Memory (a shared MemoryGraph, copied on write),
// Forked (an overlay over a shared MemoryGraph), Mapped (a shared MappedGraph whose columns live
// in mapped files), Disk (a DiskGraph) and Recording (a capture wrapper around another backend).
// Every operation dispatches on the variant; reads first walk down through Recording wrappers and
// answer as the innermost backend does, writes let each wrapper capture before they change
// anything.
//
// Views and edge references borrow the backend: they stay valid while it is not changed. On a
// disk graph they also need the pin guard of pin_reads() to be alive, since disk records are
// materialised copies the disk graph keeps only for pinned readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/value.h"
#include "engine/graph/storage/edge_iter.h"
#include "engine/graph/storage/memory_graph.h"
#include "engine/graph/storage/neighbor_cursor.h"
#include "engine/graph/storage/node_record.h"
#include "engine/graph/storage/node_view.h"
#include "engine/util/arc.h"
#include "engine/util/deadline.h"

namespace tovlex {

class ForkedGraph;
class DiskGraph;
class RecordingGraph;

enum class StorageMode : std::uint8_t { Memory, Mapped, Disk };
// "memory", "mapped", "disk".
std::string_view storage_mode_text(StorageMode mode) noexcept;
// The mode a name stands for: "memory" (or "default"), "mapped", "disk"; none for any other.
std::optional<StorageMode> storage_mode_from_text(std::string_view name) noexcept;
// The refusal of a name that stands for no mode ("{}" is the name).
inline constexpr std::string_view kUnknownStorageModeText =
    "Unknown storage mode '{}'. Expected 'memory', 'mapped', or 'disk'.";

// Every live edge as (source, target, connection type), ascending by edge index.
class AllEdgesIter {
 public:
  AllEdgesIter(const class GraphBackend& b);
  std::optional<std::tuple<std::uint32_t, std::uint32_t, InternedKey>> next();

 private:
  // The backend under any wrappers is looked up once: a walk holds the graph still.
  const DiskGraph* disk_ = nullptr;
  const NodeGraph* edges_ = nullptr;
  EdgeIndexIter indices_;
};

// Keeps disk records alive for a reader; empty for the in-memory variants.
class PinGuard {
 public:
  PinGuard() = default;
  explicit PinGuard(std::shared_ptr<void> token) : token_(std::move(token)) {}
  bool active() const noexcept { return token_ != nullptr; }

 private:
  std::shared_ptr<void> token_;
};

class DiskScratchScope;

// Reads of a caller that keeps nothing it read past the points it names (see DiskScratchScope):
// on a disk graph the records this thread reads under it are freed by drop() and at its end;
// on the in-memory variants it does nothing. Opened and closed on one thread.
class ScratchReads {
 public:
  explicit ScratchReads(const class GraphBackend& backend);
  ~ScratchReads();
  ScratchReads(const ScratchReads&) = delete;
  ScratchReads& operator=(const ScratchReads&) = delete;

  // Frees what the thread read under the scope so far; the caller holds nothing it read.
  void drop() noexcept;

 private:
  std::unique_ptr<DiskScratchScope> disk_;
};

class GraphBackend {
 public:
  using Variant = std::variant<Arc<MemoryGraph>, std::unique_ptr<ForkedGraph>, Arc<MappedGraph>,
                               std::unique_ptr<DiskGraph>, std::unique_ptr<RecordingGraph>>;
  enum class Kind : std::uint8_t { Memory, Forked, Mapped, Disk, Recording };

  // An empty memory graph.
  GraphBackend();
  explicit GraphBackend(Variant v);
  GraphBackend(GraphBackend&&) noexcept;
  GraphBackend& operator=(GraphBackend&&) noexcept;
  ~GraphBackend();

  static GraphBackend memory(Arc<MemoryGraph> g);
  static GraphBackend mapped(Arc<MappedGraph> g);
  static GraphBackend forked(Arc<MemoryGraph> base);
  // Moves `inner` into a new Recording wrapper.
  static GraphBackend recording(GraphBackend inner);

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  Variant& variant() noexcept { return v_; }
  const Variant& variant() const noexcept { return v_; }
  // The backend under every Recording wrapper.
  const GraphBackend& innermost() const;
  GraphBackend& innermost_mut();

  // The innermost graph of one variant, else null.
  const MemoryGraph* as_memory() const;
  const MappedGraph* as_mapped() const;
  const ForkedGraph* as_forked() const;
  const DiskGraph* as_disk() const;
  // The slots all_edges() walks when the innermost graph keeps its edges in memory (its own, or
  // a fork's base), else null: lets a reader split the walk into index ranges.
  const NodeGraph* memory_edge_slots() const;
  // This level's wrapper, else null.
  const RecordingGraph* as_recording() const;
  RecordingGraph* recording_mut();
  ForkedGraph* forked_mut();

  // ---- node reads ----
  StorageMode storage_mode() const;
  const NodeData* node_record(std::uint32_t i) const;
  std::optional<NodeData> node_record_cloned(std::uint32_t i) const;
  const NodeData& node_record_expect(std::uint32_t i) const;
  std::optional<NodeView> node_view(std::uint32_t i) const;
  // Calls fn(k, view) for each nodes[k] that resolves, in order: the views node_view gives, with
  // the walk down to the graph and the column store of a run of one type found once.
  void for_each_node_view(std::span<const std::uint32_t> nodes,
                          FunctionRef<void(std::size_t, const NodeView&)> fn) const;
  std::optional<Value> node_id(std::uint32_t i) const;
  std::optional<Value> node_title(std::uint32_t i) const;
  std::optional<Value> node_property(std::uint32_t i, InternedKey key) const;
  std::optional<InternedKey> node_type_of(std::uint32_t i) const;
  // (type name, id) of a live node; an unknown type key is a broken invariant.
  std::optional<std::pair<std::string, Value>> node_type_and_id(
      std::uint32_t i, const StringInterner& interner) const;
  // Display text of the id; empty for a missing node.
  std::string node_id_text(std::uint32_t i) const;

  // ---- edge reads ----
  std::optional<std::pair<std::uint32_t, std::uint32_t>> edge_endpoints(std::uint32_t e) const;
  const EdgeData* edge_record(std::uint32_t e) const;
  // Bound of edge index walks: the edge slot count, or a disk graph's next edge index.
  std::uint64_t edge_index_bound() const;
  // Calls fn with each property key some relationship of `type` was given by a write or held
  // when the graph was loaded (relationship_property_keys.h), a key possibly more than once;
  // false, calling nothing, when the graph never held a relationship of the type.
  bool relationship_property_keys(InternedKey type, FunctionRef<void(InternedKey)> fn) const;

  // ---- column-store registry ----
  const Arc<ColumnStore>* find_column_store(InternedKey type) const;
  const Arc<ColumnStore>* column_store_for_type(InternedKey type) const {
    return find_column_store(type);
  }
  // The registered stores in the map's (unspecified) order.
  std::vector<std::pair<InternedKey, const Arc<ColumnStore>*>> column_stores() const;
  Arc<ColumnStore>* column_store_for_type_mut(InternedKey type);
  void insert_column_store(InternedKey type, Arc<ColumnStore> store);
  Arc<ColumnStore> remove_column_store(InternedKey type);
  // Mutable access to one node record: capture and journal first, then the record (none for a
  // missing node).
  NodeData* node_slot_mut(std::uint32_t i);

  // ---- structural mutations ----
  // A hint that about `nodes` nodes and `edges` edges are about to be added: a memory graph held
  // alone (or a fork's overlay) makes room for them at once, so a bulk load does not regrow its
  // arrays row by row. It never copies or forks a shared graph, never fails (a reservation that
  // cannot be had is dropped and the writes grow the arrays as usual) and changes no result.
  // Other backends ignore it.
  void reserve(std::size_t nodes, std::size_t edges) noexcept;
  std::uint32_t add_node(NodeData record);
  std::uint32_t add_edge(std::uint32_t source, std::uint32_t target, EdgeData record);
  // Adds `count` nodes, node k holding make(k), as add_node would one after the other, in one
  // pass, with room made for `room` new nodes in all first (a load's later nodes). Only an
  // in-memory graph with no statement journal and no vacant node slot takes them so; any other
  // returns nothing and is left as it was (apart from a shared graph being forked, as add_node
  // would). Returns the first new node's index: the k-th has that index + k.
  std::optional<std::uint32_t> append_nodes(std::size_t count, std::size_t room,
                                            FunctionRef<NodeData(std::size_t)> make);
  // Adds `count` edges, edge k joining ends(k) with the payload fill(k, record) sets in a
  // default-constructed record, as add_edge would one after the other, in one pass, with room
  // made for `room` new edges in all (a load appending in steps). Only an in-memory graph with
  // no statement journal and no vacant edge slot takes them so; any other returns nothing and is
  // left as it was (apart from a shared graph being made its own, as add_edge would). Returns
  // the first new edge's index: the k-th has that index + k.
  std::optional<std::uint32_t> append_edges(std::size_t count, std::size_t room,
                                            FunctionRef<EdgeEnds(std::size_t)> ends,
                                            FunctionRef<void(std::size_t, EdgeData&)> fill);
  // A hint that an edge at `node` is about to be added: an in-memory graph starts loading the
  // node's links. Changes nothing; other backends ignore it.
  void prefetch_edge_endpoint(std::uint32_t node) const noexcept;
  std::optional<NodeData> remove_node(std::uint32_t i);
  std::optional<EdgeData> remove_edge(std::uint32_t e);
  // The record of a live edge, for writing. The caller writes it before it changes the graph
  // again: the storage notes the record's property keys then.
  EdgeData* edge_weight_mut(std::uint32_t e);

  // ---- property and title writes ----
  void set_node_property(std::uint32_t i, InternedKey key, Value v);
  void set_node_title(std::uint32_t i, Value t);
  // The batch writers, on the exclusively held graph.
  void replace_node_properties(std::uint32_t i, std::vector<KeyValue> list);
  void set_node_property_if_absent(std::uint32_t i, InternedKey key, Value v);

  // ---- copy on write and forks ----
  // The storage step of copy on write, run before a graph object is written: a fork whose base
  // nobody else holds any more is folded back in place, then a memory graph another snapshot
  // still shares is forked (constant time) when its vacant slots admit a fork and copied
  // otherwise, and a shared mapped graph is copied. Forked and disk backends are left as they
  // are. Looks through capture wrappers.
  void make_writable();
  // Node writes on a memory graph another snapshot shares go into a fork over it instead of a
  // copy of it, whenever the graph admits a fork. The running statement's journal goes along.
  // Nothing happens to a graph held alone, or to any other variant.
  void fork_if_shared();
  // Folds a fork whose base nobody else holds back into a memory graph, in place.
  void collapse_forks();
  // After this the backend (below any wrappers) is not a fork.
  void flatten_fork();
  // A mapped graph keeps the large blocks of its slot arrays in nameless files in `space` from
  // now on (see slot_allocator.h); false, and nothing changes, on any other backend.
  bool keep_records_in_files(const std::shared_ptr<const SlotSpace>& space);
  // Hands the pages of the slot arrays kept in files back to the page cache (all of them, or
  // the edge arrays from slot `edges_from` on); nothing read changes.
  void release_record_pages() const noexcept;
  void release_edge_pages(std::size_t edges_from) const noexcept;
  // Bytes of the slot arrays kept in files (0 for every backend but a mapped graph's).
  std::size_t record_bytes_in_files() const noexcept;
  // The fork's view of the graph as a plain memory graph (a full copy of the base with the
  // overlay applied); the fork itself is left as it is. On any other backend a copy of the
  // innermost memory graph; a broken invariant for mapped and disk graphs.
  MemoryGraph materialize_for_save() const;

  // ---- copies (backend_copy.cpp) ----
  // A backend that no later write of either side can reach through the other. A memory graph
  // that admits a fork is forked (constant time); others are copied slot by slot, sharing the
  // column stores until they are written. A wrapper is copied with its switches and nothing it
  // has captured.
  GraphBackend deep_clone() const;

  // ---- capture wrapper ----
  // Drops a top-level wrapper that is not durable, with everything it captured.
  void unwrap_recording();

  // ---- iteration ----
  EdgeCursor edges_directed(std::uint32_t i, Direction d) const;
  EdgeCursor edges(std::uint32_t i) const { return edges_directed(i, Direction::Outgoing); }
  AllEdgesIter all_edges() const { return AllEdgesIter(*this); }
  EdgeIndexIter edge_indices() const;
  NodeIndexIter node_indices() const;
  std::uint64_t count_edges_filtered(std::uint32_t i, const EdgeCountFilter& filter,
                                     const Deadline& deadline = Deadline::none()) const;

  // ---- adjacency for the graph algorithms (backend_adjacency.cpp) ----
  // The peers of `i` in one direction, one per edge, newest edge first on the in-memory graphs;
  // nothing for a vacant or out-of-range node.
  NeighborCursor neighbors_directed(std::uint32_t i, Direction d) const;
  // The outgoing peers, then the incoming ones; an in-memory self-loop is reported once.
  NeighborCursor neighbors_undirected(std::uint32_t i) const;
  // (peer, edge index) of `i`'s edges in one direction, of one connection type when given.
  NeighborEdgeIter neighbor_edges(std::uint32_t i, Direction d,
                                  std::optional<InternedKey> type = std::nullopt) const;
  // The live nodes, ascending, that `set` holds.
  NodeSetIter nodes_in_set(const absl::flat_hash_set<std::uint32_t>& set) const;
  // True when the backend under any wrappers is a fork.
  bool is_forked() const;
  // The node-and-edge container of a memory or mapped graph; a broken invariant on a fork or a
  // disk graph, which callers test for first.
  const NodeGraph& as_stable_digraph() const;

  // (out-edge entries are file-mapped, edge-property overlay entries) of a disk graph.
  std::pair<bool, std::uint64_t> disk_mode_info() const;
  PinGuard pin_reads() const;

  // The exclusively owned memory-like graph of the innermost backend, copied first when shared
  // (the running statement's journal goes along with the copy). Writers that change only nodes
  // call fork_if_shared first, so that a shared graph is forked rather than copied.
  MemoryGraph& memory_mut();
  MappedGraph& mapped_mut();

 private:
  Variant v_;
};

// One bound element of a partial match, as the relationship-uniqueness test sees it.
struct MatchBinding {
  // A single relationship binding (one edge) or a path binding (its steps' edges).
  enum class Kind : std::uint8_t { Relationship, Path, Other } kind = Kind::Other;
  std::vector<std::uint32_t> edges;
};
// True when an edge of the candidate already appears in the extra path steps or in a bound
// relationship or path of the match.
bool edge_reused_in_match(std::span<const MatchBinding> bound,
                          const std::vector<std::uint32_t>* extra_steps,
                          const MatchBinding& candidate);

}  // namespace tovlex
