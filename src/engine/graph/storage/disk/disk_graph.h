// DiskGraph: the disk-backed graph behind the Disk backend variant.
//
// Nodes are 16-byte slots (type, row in the type's column store, flags) and their fields live in
// the column stores; edges are endpoint records plus compressed-sparse-row adjacency written when
// the graph was built. The section files are mapped and never written after the build: every
// later change lives in in-memory overlays beside them (appended slots, slot overrides, appended
// endpoints, overflow adjacency lists, a removed-edge set and an edge-property overlay). Copies
// share the mapped sections and copy the overlays, so a copy and its source never see each
// other's writes.
//
// Records handed out by reference (node records, edge property lists) are materialised copies
// kept in a pinned-record queue; they stay valid while the pin scope open when they were pinned
// (GraphBackend::pin_reads) lives.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>

#include "engine/graph/storage/disk/disk_entry_types.h"
#include "engine/graph/storage/disk/disk_lease.h"
#include "engine/graph/storage/disk/generation_hold.h"
#include "engine/graph/storage/disk/disk_property_registry.h"
#include "engine/graph/storage/edge_iter.h"
#include "engine/graph/storage/memory_graph.h"
#include "engine/graph/storage/mmap_vec.h"
#include "engine/graph/storage/node_record.h"
#include "engine/util/deadline.h"
#include "engine/util/fork_safety.h"
#include "engine/util/function_ref.h"

namespace tovlex {

struct NodeSlot {
  InternedKey node_type;
  std::uint32_t row = 0;
  std::uint32_t flags = 0;  // bit 0: live
  bool live() const noexcept { return (flags & 1u) != 0; }
};
static_assert(sizeof(NodeSlot) == 16);

// A removed edge reads as source and target 0xFFFFFFFF, connection type 0.
struct EdgeEndpoint {
  std::uint32_t source = kNoIndex;
  std::uint32_t target = kNoIndex;
  InternedKey connection_type;
  bool tombstone() const noexcept { return source == kNoIndex; }
};
static_assert(sizeof(EdgeEndpoint) == 16);

// One adjacency entry: the peer and the edge; an edge of 0xFFFFFFFF marks a vacant entry.
struct AdjacencyEntry {
  std::uint32_t peer = 0;
  std::uint32_t edge = kNoIndex;
};
static_assert(sizeof(AdjacencyEntry) == 8);

// Section file names of a data directory.
inline constexpr const char* kDiskNodeSlotsFile = "node_slots.bin";
inline constexpr const char* kDiskOutOffsetsFile = "out_offsets.bin";
inline constexpr const char* kDiskInOffsetsFile = "in_offsets.bin";
inline constexpr const char* kDiskOutEdgesFile = "out_edges.bin";
inline constexpr const char* kDiskInEdgesFile = "in_edges.bin";
inline constexpr const char* kDiskEdgeEndpointsFile = "edge_endpoints.bin";
inline constexpr const char* kDiskEdgePropOffsetsFile = "edge_prop_offsets.bin";
inline constexpr const char* kDiskEdgePropHeapFile = "edge_prop_heap.bin";

// The live node slots of one node type, as an open found them: how many, and one past the
// highest row of the type's column store they name.
struct DiskSlotTypeCount {
  InternedKey type;
  std::uint64_t live = 0;
  std::uint64_t row_bound = 0;
};

// The adjacency of opened sections is read point by point at first: its mappings start without
// read-ahead, so that a scattered read maps and reads only its own page rather than a window
// around it. Once walks and counts have read `rows_until_normal` node rows the mappings get the
// kernel's normal read-ahead back, since a walk over a large share of the graph reads its files
// nearly in order.
class DiskRandomReads {
 public:
  DiskRandomReads(std::vector<std::span<const std::byte>> regions, std::uint64_t rows_until_normal);
  DiskRandomReads(const DiskRandomReads&) = delete;
  DiskRandomReads& operator=(const DiskRandomReads&) = delete;
  // One node row read by a walk or a count.
  void note_row() const noexcept {
    if (normal_.load(std::memory_order_relaxed)) return;
    if (rows_.fetch_add(1, std::memory_order_relaxed) + 1 >= rows_until_normal_) restore();
  }
  bool normal() const noexcept { return normal_.load(std::memory_order_relaxed); }

 private:
  void restore() const noexcept;
  std::vector<std::span<const std::byte>> regions_;  // page-aligned
  std::uint64_t rows_until_normal_ = 0;
  mutable std::atomic<std::uint64_t> rows_{0};
  mutable std::atomic<bool> normal_{false};
};

// The six mapped CSR sections. Read-only once built; shared by every copy of a graph.
struct DiskSections {
  MmapOrVec<NodeSlot> node_slots;
  MmapOrVec<std::uint64_t> out_offsets;
  MmapOrVec<AdjacencyEntry> out_edges;
  MmapOrVec<std::uint64_t> in_offsets;
  MmapOrVec<AdjacencyEntry> in_edges;
  MmapOrVec<EdgeEndpoint> endpoints;
  // Connection-type inverted index, derived from the out direction after every build: the
  // distinct types of live out-edges (ascending), offsets into `conn_sources` (types + 1), and
  // per type the nodes with at least one such out-edge (ascending, each once). Overflow edges
  // are not in it.
  MmapOrVec<std::uint64_t> conn_types;
  MmapOrVec<std::uint64_t> conn_offsets;
  MmapOrVec<std::uint32_t> conn_sources;
  // Peer-count histogram, derived from the endpoints after every build: the distinct types of
  // live edges (ascending), offsets in pairs (types + 1), and per type (target node, number of
  // live edges of the type into it) pairs ascending by node, flattened.
  MmapOrVec<std::uint64_t> peer_types;
  MmapOrVec<std::uint64_t> peer_offsets;
  MmapOrVec<std::uint32_t> peer_entries;
  // One answer for all of them, when the opened sections give it: the connection type of every
  // adjacency entry (no removed relationship and a single type in the connection-type index),
  // and the type of every node slot (all live, one type). Walks and counts then read neither
  // the endpoint records nor the node slots. Never set on sections built in this process.
  std::optional<InternedKey> sole_edge_type;
  std::optional<InternedKey> sole_node_type;
  // The live slots per node type, found by the open (slot_types_known) from a read of the node
  // slot file; the load checks its column stores and saved indexes against it. Empty otherwise.
  std::vector<DiskSlotTypeCount> slot_types;
  bool slot_types_known = false;
  // Set by the open when the adjacency sections are mapped.
  std::unique_ptr<DiskRandomReads> random_reads;
  // The type byte of every adjacency entry: the saved file's, or made once typed walks have
  // passed over enough entries through the records.
  std::unique_ptr<DiskEntryTypesSlot> entry_types = std::make_unique<DiskEntryTypesSlot>();
};

inline constexpr const char* kDiskPeerTypesFile = "peer_count_types.bin";
inline constexpr const char* kDiskPeerOffsetsFile = "peer_count_offsets.bin";
inline constexpr const char* kDiskPeerEntriesFile = "peer_count_entries.bin";

// Section file names of the connection-type index; each file is exactly its data.
inline constexpr const char* kDiskConnTypesFile = "conn_type_index_types.bin";
inline constexpr const char* kDiskConnOffsetsFile = "conn_type_index_offsets.bin";
inline constexpr const char* kDiskConnSourcesFile = "conn_type_index_sources.bin";

// A relationship property whose stored text is not UTF-8 (an earlier release could save such
// bytes): the relationship and the property's key.
struct MendedEdgeText {
  std::uint32_t edge = 0;
  InternedKey key;
};

// The persisted relationship properties: "edge_prop_offsets.bin" (records + 1 u64 offsets into
// the heap) and "edge_prop_heap.bin" (the records back to back). Read-only once written.
struct PersistedEdgeProps {
  MmapOrVec<std::uint64_t> offsets;
  MmapOrVec<std::uint8_t> heap;
  std::string offsets_path;
  std::string heap_path;
  // The texts found at open that are not UTF-8, by ascending edge (edge_text_mending.h).
  std::vector<MendedEdgeText> mended;
  // Whether `mended` names every record with such a text (the open looked, or this build wrote
  // the files); else every read is ready to mend.
  bool mended_known = false;
  // Records covered: offsets length - 1 (0 when there are none).
  std::uint64_t records() const noexcept { return offsets.len() == 0 ? 0 : offsets.len() - 1; }
  // The properties of edge `e`; empty when it has none. A text that is not UTF-8 reads with
  // U+FFFD in place of its bad bytes. A record that is out of range of the heap, or does not
  // decode exactly, is refused with a file-format error naming the heap file.
  EdgeProperties read(std::uint32_t e) const;
  // Whether edge `e`'s record is among `mended` (its stored bytes are not to be copied on).
  bool holds_mended_text(std::uint32_t e) const noexcept;
};

// One relationship's property record: a varint count, then (varint key, value) pairs.
void disk_encode_property_list(const EdgeProperties& props, std::vector<std::uint8_t>& out);
// Decodes exactly one record filling `bytes`; throws CompactError-derived errors on a damaged
// record (callers name the file).
EdgeProperties disk_decode_property_list(std::span<const std::uint8_t> bytes);

// Writes the edge-property pair of `dir` in increasing edge order, then opens it.
class EdgePropertyStoreWriter {
 public:
  explicit EdgePropertyStoreWriter(std::string dir);
  // Properties of edge `e` (strictly increasing); an empty list writes nothing.
  void append(std::uint32_t e, const EdgeProperties& props);
  // Pads to `edge_count` and writes both files; none when no edge had properties.
  std::shared_ptr<const PersistedEdgeProps> finish(std::uint32_t edge_count);

 private:
  std::string dir_;
  std::vector<std::uint64_t> offsets_;
  std::vector<std::uint8_t> heap_;
};

// How an open learns which saved relationship texts are not UTF-8.
enum class EdgeTextCheck : std::uint8_t {
  MendEachRead,  // not looked for: every read is ready to mend
  Look,          // looked for once, noted in `mended`
  Written,       // this build just wrote the files, from texts that are all UTF-8
};

// Maps a written pair; none when the offsets file is empty. A pair whose offsets are not
// ascending, do not start at 0 or do not end at the heap size is refused naming the file.
std::shared_ptr<const PersistedEdgeProps> open_edge_property_files(
    const std::string& dir, EdgeTextCheck check = EdgeTextCheck::MendEachRead);

// The fork family of the pin locks: every read of a disk graph takes them, so a fork waits
// until no thread is inside one.
fork_safety::LockFamily& disk_pin_lock_family();

// The epochs of open pin scopes and the records pinned for them.
struct DiskPinState {
  DiskPinState() = default;
  DiskPinState(const DiskPinState&) = delete;
  DiskPinState& operator=(const DiskPinState&) = delete;

  std::mutex scopes_mu;
  std::multiset<std::uint64_t> open_scopes;
  std::atomic<std::uint64_t> epoch{1};
  std::mutex nodes_mu;
  std::deque<std::pair<std::uint64_t, std::unique_ptr<NodeData>>> nodes;
  std::mutex edges_mu;
  std::deque<std::pair<std::uint64_t, std::unique_ptr<EdgeData>>> edges;
  // In the order the locks nest: the record locks are taken under the scope lock.
  fork_safety::LockFamily::Member scopes_fork = disk_pin_lock_family().join(scopes_mu);
  fork_safety::LockFamily::Member nodes_fork = disk_pin_lock_family().join(nodes_mu);
  fork_safety::LockFamily::Member edges_fork = disk_pin_lock_family().join(edges_mu);

  // Drops every pinned record (callers hold scopes_mu).
  void release_all();
  // Drops the records no open scope can reference any more (callers hold scopes_mu).
  void release_before(std::uint64_t smallest_open);
  std::size_t pinned_count();
};

// The records one thread reads under a scratch pin scope of one graph (DiskScratchScope).
struct DiskScratchFrame {
  const DiskPinState* state = nullptr;
  DiskScratchFrame* outer = nullptr;  // the thread's scratch scope opened before this one
  std::deque<NodeData> nodes;
  std::deque<EdgeData> edges;
};

// The calling thread's innermost open scratch frame of the graph whose pins are `state`; null
// when the thread has none open.
DiskScratchFrame* thread_scratch_frame(const DiskPinState* state) noexcept;

// A pin scope for a reader that keeps nothing it reads past the points it names: an existence
// test or a count, which answers a truth value or a number however many records it looked at.
// A record is otherwise kept as long as the oldest pin scope open when it was read, so a test
// run for each row of a long scan would keep every record it read until the scan ends. The
// records the opening thread reads while this is its innermost scratch scope of the graph belong
// to the scope instead: they are freed by drop() and when it closes, whatever scopes around it
// stay open. It is also an ordinary pin scope: records other threads read for it (a parallel
// region inside) are kept while it is open. Opened and closed on one thread, innermost first.
class DiskScratchScope {
 public:
  explicit DiskScratchScope(const DiskGraph& graph);
  ~DiskScratchScope();
  DiskScratchScope(const DiskScratchScope&) = delete;
  DiskScratchScope& operator=(const DiskScratchScope&) = delete;

  // Frees the records the thread read under this scope so far. The caller holds no view,
  // record or reference it read under the scope.
  void drop() noexcept;
  // The records the scope holds now (for tests).
  std::size_t held() const noexcept { return frame_.nodes.size() + frame_.edges.size(); }

 private:
  std::shared_ptr<void> pin_;
  DiskScratchFrame frame_;
};

class DiskGraph;
struct SegmentSummary;
struct EdgePropertyStoreMeta;

// Turns a disk graph's pending edges into CSR sections.
class DiskGraphBuilder {
 public:
  // Builds the sections over every edge of the graph: the edges it already has keep their
  // indices (removed ones stay vacant) and the pending records take the indices they were
  // given. Node ranges list their entries grouped by ascending connection-type key (ties by
  // edge index). Nothing happens when there are no pending edges. The build takes the writer
  // lease and writes into "_csr_output_{stamp}" under the graph's working directory, then
  // renames the files into that directory, so mappings of the files they replace stay intact
  // and a copy never writes into its source's files; hand-made graphs build heap arrays. A failure throws and leaves the graph with its
  // sections and its pending edges as they were.
  static void build_csr(DiskGraph& g);
  // Orders every node's range of both adjacency arrays of `s` (built, nothing vacant) by
  // connection-type key, ties by edge index.
  static void sort_ranges_by_type(DiskSections& s);
  // Builds the connection-type index of `s` from its grouped out direction into `dir` (heap
  // arrays when empty). With `report`, prints the type and entry counts to standard error.
  static void build_conn_type_index(DiskSections& s, const std::string& dir, bool report);
  // Builds the peer-count histogram of `s` from its endpoint records into `dir` (heap arrays
  // when empty); nothing, and no files, when there are no records.
  static void build_peer_counts(DiskSections& s, const std::string& dir, bool report);
  // The same histogram over the endpoint records `eps` (vacant ones skipped), into the peer
  // arrays of `s`.
  static void build_peer_counts_over(std::span<const EdgeEndpoint> eps, DiskSections& s,
                                     const std::string& dir, bool report);
};

class DiskGraph {
 public:
  DiskGraph(const DiskGraph&) = delete;
  DiskGraph& operator=(const DiskGraph&) = delete;
  ~DiskGraph();

  // ---- building ----
  // Converts an in-memory graph: writes the sections and the edge-property files into
  // `dir`/"seg_000" and maps them. Node indices are kept; live edges are numbered densely in the
  // order of their memory index. Nodes whose properties are not columnar take their own index
  // as row (callers make every node columnar first).
  static std::unique_ptr<DiskGraph> bootstrap_csr(const GraphSlots& g, const std::string& dir);
  // A new, empty graph in `dir` prepared for a bulk load: "seg_000" with empty node-slot and
  // offsets files, and "_pending_edges.bin" for the pending records (held in memory instead
  // when that file cannot be made). Throws the file system's error.
  static std::unique_ptr<DiskGraph> open_pending_edges(const std::string& dir);
  // Appends a pending edge and gives its index (the next edge index); its properties go to the
  // property overlay. The edge is walked once DiskGraphBuilder::build_csr has run; a change made
  // through add_edge or remove_edge builds first. Throws the pending section's I/O error with
  // nothing changed.
  std::uint32_t try_add_pending_edge(std::uint32_t source, std::uint32_t target, EdgeData record);
  std::uint64_t pending_edge_count() const { return pending_list_.len(); }
  // Keeps the pending records of a bulk load in the file `path` (created or truncated, mapped)
  // rather than on the heap; nothing when records already wait. Throws the file system's error
  // with the records kept where they were.
  void map_pending_edges(const std::string& path);
  // The same counts as the table the query steps look nodes up in, read from the histogram
  // once and kept (shared) until the histogram changes; empty when the type has no built live
  // edge. Safe from several readers at once.
  std::shared_ptr<const CountMap> peer_count_table(InternedKey type) const;
  // The nodes with a built out-edge of `type` (ascending), from the connection-type index.
  std::span<const std::uint32_t> sources_of_type(InternedKey type) const;
  // Target node -> built live edges of `type` into it, from the peer-count histogram; none
  // when the type has no built live edge.
  std::optional<absl::flat_hash_map<std::uint32_t, std::uint32_t>> peer_counts_of_type(
      InternedKey type) const;
  // A graph over hand-made sections and an optional property pair (tests, loaders).
  static std::unique_ptr<DiskGraph> from_sections(
      DiskSections sections, std::shared_ptr<const PersistedEdgeProps> props);
  // A graph over saved sections whose live relationship count and vacancy were recorded with
  // them: the live node slots are counted, while a node's offsets, adjacency entries and endpoint
  // records are checked when read (a damaged one is refused then, naming its section).
  static std::unique_ptr<DiskGraph> from_saved_sections(
      DiskSections sections, std::shared_ptr<const PersistedEdgeProps> props,
      std::uint64_t edge_count, bool has_tombstones);
  // An independent graph over the same sections: the overlays are copied (after the pending
  // writes are applied to this graph's view in the copy), the column stores shared until written.
  std::unique_ptr<DiskGraph> clone() const;

  // ---- nodes ----
  // Node-slot array plus appended slots.
  std::uint64_t node_slot_capacity() const;
  // One past the highest live node slot: read from the top of the slots down, so it costs the
  // vacant slots at the top (none while nodes are only added), never a walk of every node.
  std::uint32_t node_bound() const;
  NodeSlot node_slot(std::uint32_t i) const;
  void set_node_slot(std::uint32_t i, NodeSlot slot);
  std::uint64_t node_count() const;
  std::optional<NodeData> node_record(std::uint32_t i) const;
  // The slot of node `i` when node_record(i) would be just the columnar row the slot names (with
  // the id and title of its type's store): a live node without a record of its own in the node
  // overlay. None otherwise; such a node is read through node_record. Lets a scan read a node's
  // columns without materialising and pinning its record.
  std::optional<NodeSlot> plain_node_slot(std::uint32_t i) const;
  // Keeps a materialised record alive for the readers pinned now; a stable reference.
  const NodeData& pin_node_record(NodeData record) const;
  const EdgeData& pin_edge_properties(EdgeData record) const;
  NodeData* materialize_node_mut(std::uint32_t i);
  const ColumnStoreMap& column_stores() const;
  ColumnStoreMap& column_stores_mut();

  // ---- edges ----
  std::uint64_t edge_count() const;
  // Edge walks and existence checks are bounded by this high-water mark, never by the live
  // edge count.
  std::uint32_t next_edge_index() const;
  EdgeEndpoint edge_endpoint(std::uint32_t e) const;
  // The saved relationship texts that the open found not UTF-8 and reads mended.
  std::span<const MendedEdgeText> mended_edge_texts() const noexcept {
    return persisted_props_ ? std::span<const MendedEdgeText>(persisted_props_->mended)
                            : std::span<const MendedEdgeText>();
  }
  // The connection type of edge `e` when it is live, none otherwise; `in_sections` for an edge
  // met in the mapped adjacency, whose type the sections may answer without its record.
  std::optional<InternedKey> live_edge_type(std::uint32_t e, bool in_sections) const;
  // The node type of a live node, none for a vacant or unknown slot.
  std::optional<InternedKey> node_type_of(std::uint32_t i) const;
  // Refusals of a mapped adjacency entry or endpoint record that names an edge or a node the
  // sections do not hold, or of a node's offsets outside its adjacency (a damaged file), raised
  // when it is read.
  [[noreturn, gnu::cold, gnu::noinline]] void refuse_entry(bool outgoing, std::uint64_t at,
                                                           AdjacencyEntry a) const;
  [[noreturn, gnu::cold, gnu::noinline]] void refuse_endpoint(std::uint32_t e,
                                                              EdgeEndpoint ep) const;
  [[noreturn, gnu::cold, gnu::noinline]] void refuse_offsets(bool outgoing, std::uint32_t node,
                                                             std::uint64_t from,
                                                             std::uint64_t to) const;
  // Whether `e` names a live edge.
  bool edge_live(std::uint32_t e) const;
  // Whether `e`, a relationship the built sections hold, was removed since they were built.
  bool removed_since_built(std::uint32_t e) const {
    return !removed_edges_.empty() && removed_edges_.contains(e);
  }
  // The edge's record, pinned like a node record.
  const EdgeData& edge_properties(std::uint32_t e) const;
  // The edge's properties, owned (overlay first, then the persisted record).
  EdgeProperties edge_property_list(std::uint32_t e) const;
  // The property keys relationships of `type` were given (see GraphBackend), each to fn, the
  // records handed out for writing included; false when the graph never held one of the type.
  bool relationship_property_keys(InternedKey type, FunctionRef<void(InternedKey)> fn) const;
  // Every type's keys as relationship_property_keys gives them.
  RelationshipPropertyKeys relationship_keys() const;
  // Whether the edge's properties may hold a node reference. Pending and overlay lists are
  // looked at as they are; a persisted record is screened over its encoded bytes, and counts
  // when it holds one or when the screen cannot vouch for it (damaged bytes, trailing bytes,
  // dates), so that reading it in full reports what is wrong.
  bool edge_may_hold_node_ref(std::uint32_t e) const;
  // False when no edge can: no persisted record, pending list or overlay entry exists.
  bool any_edge_may_hold_node_ref() const {
    return !pending_edges_.empty() || !prop_overlay_.empty() ||
           (persisted_props_ && persisted_props_->records() > 0);
  }
  // Whether some node's record lives in the overlay; without one every live node is the
  // columnar row its slot names.
  bool has_node_overlay() const { return !node_overlay_.empty(); }
  EdgeCursor::DiskStep edge_iter(std::uint32_t i, Direction d) const;
  EdgeCursor::DiskStep edge_iter_typed(std::uint32_t i, Direction d,
                                       std::optional<InternedKey> type) const;
  std::uint64_t edges_of_node_filtered(std::uint32_t i, const EdgeCountFilter& f,
                                       const Deadline& deadline) const;
  // The peers of the node's live edges: out (CSR, overflow), then in (CSR, overflow).
  std::vector<std::uint32_t> neighbors(std::uint32_t i) const;
  // Hands every live outgoing edge of `node` of connection type `type` (CSR entries, then
  // overflow) to fn(edge, peer) until it returns false; false when it stopped the scan.
  bool for_each_edge_of_type(std::uint32_t node, InternedKey type,
                             FunctionRef<bool(std::uint32_t, std::uint32_t)> fn) const;
  // Whole-graph counts over every live edge, chunked over the query pool and merged:
  // (source type, connection type, target type) -> edges between live nodes, and
  // (connection type, target node) -> edges. Removed edges are counted by neither.
  struct TypeTriple {
    InternedKey source_type;
    InternedKey connection_type;
    InternedKey target_type;
    bool operator==(const TypeTriple&) const = default;
    template <class H>
    friend H AbslHashValue(H h, const TypeTriple& t) {
      return H::combine(std::move(h), t.source_type.value, t.connection_type.value,
                        t.target_type.value);
    }
  };
  absl::flat_hash_map<TypeTriple, std::uint64_t> count_type_triples() const;
  absl::flat_hash_map<std::pair<std::uint64_t, std::uint32_t>, std::uint64_t> count_type_targets()
      const;

  // ---- changes ----
  std::uint32_t add_node(NodeData record);
  std::uint32_t add_edge(std::uint32_t source, std::uint32_t target, EdgeData record);
  std::optional<NodeData> remove_node(std::uint32_t i);
  std::optional<EdgeData> remove_edge(std::uint32_t e);
  EdgeData* edge_data_mut(std::uint32_t e);
  void apply_pending_writes();

  // ---- compaction ----
  // Folds every edge into freshly built CSR sections: live edges are renumbered densely in the
  // order of their old indices, their properties move along (into the overlay), and the node
  // slots (overrides and appended ones included) go into the new slot section at their own
  // indices; node ranges are grouped by connection type as in a build. Nothing happens, and none is returned, when there are no overflow entries; else
  // (overflow entries merged, old edge index -> new index or 0xFFFFFFFF for a dropped edge).
  // The new sections go into a fresh directory under the working directory (heap arrays for
  // hand-made sections), so files other copies still map are never rewritten. A failure throws
  // and leaves the graph as it was. Not inside a write statement.
  std::optional<std::pair<std::uint64_t, std::vector<std::uint32_t>>> compact();

  // ---- loading ----
  // Opens the saved graph whose files `dir` holds (a flat directory or one generation): the
  // metadata record, the CSR sections (flat, or the segment directories), the relationship
  // properties, the overflow adjacency and the segment manifest, each a timed stage (see
  // disk_load_timing.h). Compressed sections are decompressed into a private directory under
  // "<dir>/_zst_cache", returned beside the graph for the caller to remove with it. The counts
  // of the record must match the files: a section cut short or missing, or one that disagrees
  // with the record, is refused. Column stores are left empty. Throws I/O errors; nothing is
  // written besides the decompressed copies.
  static std::pair<std::unique_ptr<DiskGraph>, std::string> load_snapshot(const std::string& dir);

  // Reads the relationship files of a graph load_snapshot opened, once: every live record joins
  // two node slots and names a relationship type `known_type` accepts; offsets lie inside their
  // array and never decrease; every adjacency entry is vacant or names a node slot and a record;
  // the outgoing entries (overflow lists included) hold exactly the live records, each under its
  // source and naming its target, and the incoming ones likewise from the target. The first
  // fault is refused with a file-format error naming the file at fault. `known_type` is called
  // from several threads at once.
  void check_saved_relationships(FunctionRef<bool(InternedKey)> known_type) const;

  // Asks the kernel to read the mapped CSR offset arrays ahead (advisory; failures ignored).
  void prefetch_hot_regions() const;

  // ---- saving ----
  // Writes the whole graph as the base segment of `target_dir` (a private stage): "seg_000"
  // with the sections, the relationship-property pair and the carried index bundles, then the
  // overflow file (only when edges wait in the overflow lists), "seg_manifest.json" and, last,
  // "disk_graph_meta.json" (edge_properties_format 3 with `relationship_embeddings`). Afterwards
  // the sealed bound is the node count. Throws the
  // file system's error; nothing of the graph's own files is written. A section built in the
  // graph's working directory that the graph still maps as it is moves into the target instead
  // of being copied (the mapping stays on the moved file).
  void write_full_segment(const std::string& target_dir, bool relationship_embeddings);
  // Writes the type bytes of the segment just written to `seg` beside its sections, or shares
  // those of `shared_from` (a published segment directory whose records and adjacency files the
  // segment holds as they are; empty when none) when that file fits them.
  void write_entry_types(const std::string& seg, std::uint64_t slots, std::uint64_t endpoints,
                         std::uint64_t out_entries, std::uint64_t in_entries,
                         const std::string& shared_from, const std::string& published) const;
  // Whether a save into `root` can seal: the graph's state is that of the generation of `root`
  // it was last opened from or saved as (its published mark), plus only new nodes (slots above
  // the mark's), new relationships (records above the mark's, with properties of their own)
  // and the column and index data written beside the sections.
  bool can_seal_into(const std::string& root) const;
  // The segment files of a generation written into `target_dir` (a stage of the graph's own
  // directory): when can_seal_into holds, the segments of the marked generation are shared by
  // hard links and the new nodes and relationships go into one new segment seg_NNN (none when
  // nothing was added), so the bytes written follow what changed; otherwise write_full_segment.
  // Once the generation is published (mark_published) the next save seals on top of it.
  void seal_to_new_segment(const std::string& target_dir, bool relationship_embeddings);
  // After the generation the last seal_to_new_segment wrote was published as `generation`: the
  // graph's state is that generation's from here on, so the next save into the same directory
  // seals what is added from now. `hold` keeps the generation from being swept meanwhile.
  void mark_published(const std::string& generation, std::shared_ptr<GenerationHold> hold);
  // Whether the graph's node slots and relationships are exactly the marked generation's: none
  // added, changed or removed since, and none waiting to be built or written.
  bool holds_published_exactly() const;
  // The generation the published mark names ("" without one).
  std::string published_generation() const {
    return published_ ? published_->generation : std::string();
  }
  // The generation this graph last published itself, whatever road published it (a save, a
  // bulk load that builds in place, a conversion): the directory and the generation's name,
  // which its CURRENT pointer then holds, and the directory's own identity. Generation numbers
  // are never reused in a directory, so while the path names that same directory and its
  // CURRENT still names the generation, it holds exactly what this graph left there (another
  // directory put in its place may well have reached the same number).
  struct OwnPublication {
    std::string root;
    std::string generation_name;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
  };
  const std::optional<OwnPublication>& own_publication() const noexcept { return own_publication_; }
  void note_own_publication(std::string root, std::string generation_name);
  // The one summary of a base segment: node range 0..node count, every connection type of the
  // built and the overflow edges, the row count of every node type's column store.
  std::vector<SegmentSummary> summarize_base_segment() const;
  bool has_overflow_edges() const { return !overflow_out_.empty() || !overflow_in_.empty(); }
  // Whether the peer-count histogram counts every live relationship and no other: nothing
  // added, removed or waiting since the last build, or no relationship change since
  // rebuild_peer_counts recounted the live ones.
  bool sections_current() const {
    if (pending_list_.len() != 0) return false;
    if (peer_counts_stamp_ && *peer_counts_stamp_ == edge_changes_) return true;
    return built_sections_exact();
  }
  // Whether the built sections (the histogram and the connection-type index) hold every live
  // relationship and no other: nothing added, removed or waiting since the last build. A
  // recount of the histogram leaves the connection-type index as it was built.
  bool built_sections_exact() const {
    return pending_list_.len() == 0 && !saved_histogram_inexact_ && !has_overflow_edges() &&
           appended_endpoints_.empty() && removed_edges_.empty() && pending_edges_.empty();
  }
  // Recounts the peer-count histogram from the live relationships (built, appended, not
  // removed), below the next edge index; nothing when the graph never had one. With `report`,
  // prints the builder's progress line. The graph keeps its histogram when this throws.
  void rebuild_peer_counts(bool report);
  std::uint32_t sealed_nodes_bound() const { return sealed_nodes_bound_; }
  // After a generation was published into `root` with `lease`: `root` becomes the graph's
  // directory and the lease its writer lease; the next change makes its working directory under
  // `root` (the old one stays while its files may be mapped).
  void adopt_published_dir(const std::string& root, std::shared_ptr<DiskWriterLease> lease);

  // (out-edge entries file-mapped, edge-property overlay entries).
  std::pair<bool, std::uint64_t> mode_info() const;
  // A reader registration that keeps pinned records alive while it lives.
  std::shared_ptr<void> pin_guard() const;
  std::size_t pinned_record_count() const { return pins_->pinned_count(); }
  const DiskPinState* pin_state() const noexcept { return pins_.get(); }

  // ---- statements ----
  // A write statement's undo: begin folds pending writes back and starts noting what the
  // statement changes; commit drops the notes; rollback puts the graph back exactly as it was
  // at begin. Costs what the statement changes, not the size of the overlays.
  void begin_statement();
  void commit_statement();
  void rollback_statement();
  bool in_statement() const { return undo_.has_value(); }

  // ---- writing ownership ----
  // The gate every change passes first: takes the writer lease on the graph directory (through
  // the registry the graph's copies share) and creates the graph's working directory once. A
  // graph whose registry ended its ownership is first detached into a private copy directory.
  // Throws the lease's or the file system's error.
  void ensure_working_dir();
  // The lease part of that gate alone, for an owner that takes the directory before its first
  // change (an open for writing). False for a graph with no directory of its own.
  bool hold_writer_lease();
  // Moves the graph onto a private copy directory of its own, with a fresh registry, no lease
  // and no working directory: its later changes never touch the directory it came from. The
  // files it maps stay alive through the directories it keeps.
  void detach_into_copy_dir();
  const std::string& graph_dir() const { return graph_dir_; }
  const std::shared_ptr<DiskWriterRegistry>& registry() const { return registry_; }
  // Enters a call into the registry's set of active operations (a number drawn from its
  // counter); release_operation takes it out again. The copies sharing the registry share it.
  struct OperationHandle {
    std::shared_ptr<DiskWriterRegistry> registry;
    std::uint64_t number = 0;
  };
  OperationHandle register_operation();
  static void release_operation(OperationHandle handle);
  std::size_t active_operation_count() const;
  const std::shared_ptr<DiskWriterLease>& lease() const { return lease_; }
  const std::shared_ptr<DiskWorkingDir>& working_dir() const { return working_dir_; }
  // Whether the graph keeps a working directory, its own or an earlier owner's it still maps.
  bool holds_working_dirs() const { return working_dir_ || !retained_working_.empty(); }
  // The shared lock on the published generation whose files the graph maps (none for a graph
  // not opened from one); the copies share it. Releasing it lets a later sweep remove that
  // generation, for every copy at once.
  void hold_generation(std::shared_ptr<GenerationHold> hold) { generation_hold_ = std::move(hold); }
  const std::shared_ptr<GenerationHold>& generation_hold() const { return generation_hold_; }
  void release_generation_hold() const {
    if (generation_hold_) generation_hold_->release();
    if (published_ && published_->hold) published_->hold->release();
  }

  // The data directory the sections were written to ("" for hand-made sections).
  const std::string& data_dir() const { return data_dir_; }
  const DiskSections& sections() const { return *sections_; }

  // ---- property indexes ----
  const DiskPropertyIndexes& property_indexes() const { return property_indexes_; }
  DiskPropertyIndexes& property_indexes_mut() { return property_indexes_; }
  // Moves whenever a node is added, removed or may have been written (its record or its
  // type's column store handed out for writing); 0 while no node changed since the graph was
  // made. Indexes built from the nodes compare it to tell whether they still describe them.
  std::uint64_t node_change_stamp() const noexcept { return node_changes_; }

 private:
  friend class DiskGraphBuilder;
  DiskGraph();
  // Builds the pending edges into sections first, if there are any.
  void build_pending();

  struct EdgePropEntry {
    bool deleted = false;
    EdgeProperties props;
  };

  struct DiskUndo {
    std::uint64_t node_count = 0;
    std::uint64_t edge_count = 0;
    std::uint32_t next_edge_idx = 0;
    std::size_t appended_slots = 0;
    std::size_t appended_endpoints = 0;
    std::uint64_t prop_overlay_lists = 0;
    std::vector<std::uint32_t> free_node_slots;
    // Node slots the statement vacated, in that order: kept off free_node_slots_ until the commit,
    // so that a node the statement creates never takes the slot of one it deleted.
    std::vector<std::uint32_t> parked_node_slots;
    ColumnStoreMap stores;
    // Prior states, in the order the changes were made.
    std::vector<std::pair<std::uint32_t, std::optional<NodeSlot>>> slots;
    std::vector<std::uint32_t> removed;
    std::vector<std::pair<std::uint32_t, std::optional<EdgePropEntry>>> props;
    std::vector<std::pair<bool, std::uint32_t>> overflow;  // (outgoing, node) of each push
  };

  void note_prop(std::uint32_t e);
  void set_edge_props(std::uint32_t e, EdgeProperties props);
  std::uint64_t endpoint_count() const { return mapped_edges_ + appended_endpoints_.size(); }
  void release_pins_now();

  std::shared_ptr<const DiskSections> sections_;
  // A histogram recounted after the sections were built (only its peer arrays are filled);
  // it replaces the sections' own until the next build.
  std::shared_ptr<const DiskSections> peer_sections_;
  const DiskSections& peer_histogram() const {
    return peer_sections_ ? *peer_sections_ : *sections_;
  }
  std::uint64_t mapped_nodes_ = 0;  // B
  std::uint64_t mapped_edges_ = 0;  // E
  absl::flat_hash_map<std::uint32_t, NodeSlot> slot_overrides_;
  std::vector<NodeSlot> appended_slots_;
  std::vector<std::uint32_t> free_node_slots_;
  std::shared_ptr<DiskPinState> pins_;
  ColumnStoreMap stores_;
  std::vector<EdgeEndpoint> appended_endpoints_;
  absl::flat_hash_set<std::uint32_t> removed_edges_;
  std::shared_ptr<const PersistedEdgeProps> persisted_props_;
  absl::flat_hash_map<std::uint32_t, EdgePropEntry> prop_overlay_;
  std::uint64_t prop_overlay_lists_ = 0;  // overlay entries that hold a list
  absl::flat_hash_map<std::uint32_t, EdgeData> pending_edges_;
  // The keys the relationships were given: noted as a record is added or its properties are
  // set, read from the saved record at an open (or from the saved relationships of a graph
  // saved without it).
  RelationshipPropertyKeys relationship_keys_;
  // Whether the keys of the records in pending_edges_ are in relationship_keys_ too: true from a
  // statement's commit until a record is handed out for writing again.
  bool pending_keys_noted_ = true;
  // The same from every live saved relationship.
  void note_saved_relationship_keys();
  // Notes the keys of the records handed out for writing (which are written by now).
  void note_pending_relationship_keys();
  // Bulk-loaded edges not yet built: record p is edge pending_base_ + p.
  MmapOrVec<EdgeEndpoint> pending_list_;
  std::uint32_t pending_base_ = 0;
  absl::flat_hash_map<std::uint32_t, NodeData> node_overlay_;
  // Node-keyed so that a walk's pointer to a list survives other nodes' lists being added.
  absl::node_hash_map<std::uint32_t, std::vector<AdjacencyEntry>> overflow_out_;
  absl::node_hash_map<std::uint32_t, std::vector<AdjacencyEntry>> overflow_in_;
  std::string data_dir_;
  std::string graph_dir_;
  std::shared_ptr<DiskWriterRegistry> registry_;
  std::shared_ptr<DiskWriterLease> lease_;
  std::shared_ptr<DiskWorkingDir> working_dir_;
  // Working directories of earlier owners whose files may still be mapped.
  std::vector<std::shared_ptr<DiskWorkingDir>> retained_working_;
  std::shared_ptr<DiskCopyDir> copy_dir_;
  std::shared_ptr<GenerationHold> generation_hold_;
  std::uint64_t node_count_ = 0;
  std::uint64_t edge_count_ = 0;
  std::uint32_t next_edge_idx_ = 0;
  std::optional<DiskUndo> undo_;
  // The sections hold vacant adjacency entries or vacant edges.
  bool has_tombstones_ = false;
  // A saved graph with removed relationships was opened: its histogram is the sum of what its
  // segments counted when they were written, which may include relationships removed since.
  // Cleared when the histogram is built or counted again.
  bool saved_histogram_inexact_ = false;
  std::uint64_t node_changes_ = 0;
  // Moves with every relationship added, removed or undone.
  std::uint64_t edge_changes_ = 0;
  std::optional<std::uint64_t> peer_counts_stamp_;
  // The tables peer_count_table read, with the histogram sections they were read from.
  struct PeerTables {
    ForkSafeMutex<fork_safety::Rank::GraphCaches> lock;
    std::shared_ptr<const DiskSections> from;
    absl::flat_hash_map<std::uint64_t, std::shared_ptr<const CountMap>> by_type;
  };
  std::unique_ptr<PeerTables> peer_tables_ = std::make_unique<PeerTables>();
  DiskPropertyIndexes property_indexes_;
  std::uint32_t sealed_nodes_bound_ = 0;
  // A published generation whose files hold exactly the graph's node slots below `node_slots`
  // and relationship records below `endpoints` (their adjacency, properties and vacancies
  // included): the one the graph was opened from, or the last one its save wrote. A save into
  // the same directory seals on top of it while nothing below the mark has changed since.
  struct PublishedMark {
    std::string generation;
    std::uint64_t node_slots = 0;
    std::uint64_t endpoints = 0;
    // Every segment there gives each of its nodes a row (a later segment lines up after it).
    bool rows_complete = false;
    // Relationships there wait in "overflow_edges.bin.zst", outside the segments (a seal, which
    // does not carry that file, cannot build on it).
    bool overflow = false;
    std::shared_ptr<GenerationHold> hold;
  };
  std::optional<PublishedMark> published_;
  std::optional<OwnPublication> own_publication_;
  // What the generation being written holds, until mark_published names it.
  std::optional<PublishedMark> staged_;
  // A node slot or a relationship below the mark changed (or a relationship was removed) since.
  bool changed_since_published_ = false;
  void note_change_below_mark() noexcept {
    if (published_) changed_since_published_ = true;
  }
  // The seal proper (see seal_to_new_segment).
  void write_sealed_segment(const std::string& target_dir, bool relationship_embeddings);
  // Closes a segment write: the segment manifest of `summaries` and the meta record.
  // The adjacency lengths recorded are those of the sections unless `adjacency_lens` gives
  // them (out offsets, out entries, in offsets, in entries).
  void write_manifest_and_meta(const std::string& target_dir,
                               const std::vector<SegmentSummary>& summaries,
                               std::uint64_t node_slots_len, std::uint64_t endpoints_len,
                               bool tombstones, EdgePropertyStoreMeta edge_properties,
                               bool relationship_embeddings,
                               const std::array<std::uint64_t, 4>* adjacency_lens = nullptr);
  // The relationship-property pair of every live relationship below the next index, into `seg`.
  void write_edge_property_store(const std::string& seg) const;
  // Copies (or links) the property-index bundles of the graph's directories into `seg`.
  void carry_index_bundles(const std::string& seg, const std::string& published) const;
};

}  // namespace tovlex
