/*
 * Keeps a property graph in immutable, usually memory-mapped arrays and lays later changes over
 * them in memory. Reads try the newest layer first: unfolded record edits, then overrides,
 * appended entries and removal marks, then the sections. Structural writes fold the unfolded edits
 * back first through apply_pending_writes, and between begin_statement and commit or rollback they
 * leave undo notes. References handed to readers stay valid through pin scopes, which free records
 * by epoch. The last part decides which directory this graph may write to and under which lease.
 */
#include "engine/graph/storage/disk/disk_graph.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "engine/graph/storage/disk/disk_section_pieces.h"
#include "engine/graph/storage/overflow_store.h"
#include "engine/formats/codec/value_walk.h"
#include "engine/util/error.h"
#include "engine/util/parallel.h"

namespace tovlex {

namespace {

// A counter masked with this is zero at 0, 1,048,576, 2,097,152 and so on, so a long count looks
// at the clock once per 2^20 entries tested, the first one included.
constexpr std::uint64_t kDiskCountDeadlineMask = (1u << 20) - 1;
// Edges per chunk of the whole-graph counts.
constexpr std::size_t kDiskCountChunk = std::size_t{1} << 20;

}  // namespace

// ---------------------------------------------------------------------------------------------
// point reads of opened sections

DiskRandomReads::DiskRandomReads(std::vector<std::span<const std::byte>> regions,
                                 std::uint64_t rows_until_normal)
    : regions_(std::move(regions)), rows_until_normal_(rows_until_normal) {
  // Advisory: a mapping the kernel will not advise is read as before.
  for (const std::span<const std::byte> r : regions_)
    (void)::madvise(const_cast<std::byte*>(r.data()), r.size(), MADV_RANDOM);
}

// The exchange lets one caller through, however many threads arrive together, so the advice is
// given back once. Relaxed order is enough because the flag guards no other data: regions_ is set
// in the constructor and only read here.
void DiskRandomReads::restore() const noexcept {
  if (normal_.exchange(true, std::memory_order_relaxed)) return;
  for (const std::span<const std::byte> r : regions_)
    (void)::madvise(const_cast<std::byte*>(r.data()), r.size(), MADV_NORMAL);
}

// ---------------------------------------------------------------------------------------------
// pinned records

void DiskPinState::release_all() {
  {
    // The node lock is dropped before the edge lock is taken, so the two are not held together.
    // Callers that decide by the open scopes hold scopes_mu around this call; the order is
    // scopes_mu first, then one of the record locks.
    std::lock_guard lock(nodes_mu);
    nodes.clear();
  }
  std::lock_guard lock(edges_mu);
  edges.clear();
}

// Opening a scope takes epoch E and leaves the counter at E + 1, so records pinned inside it carry
// a tag of E + 1 or more. With 7 as the smallest open scope, tags up to 7 belong to no open scope
// and go, while 8 stays. Tags are read before the queue lock is taken, so two threads may queue
// slightly out of order; stopping at the first larger tag then frees a record later, not earlier.
void DiskPinState::release_before(std::uint64_t smallest_open) {
  {
    std::lock_guard lock(nodes_mu);
    while (!nodes.empty() && nodes.front().first <= smallest_open) nodes.pop_front();
  }
  std::lock_guard lock(edges_mu);
  while (!edges.empty() && edges.front().first <= smallest_open) edges.pop_front();
}

// The queues are counted one after the other under separate locks, so with other threads pinning
// the sum is not a snapshot of one moment. Records placed in a thread's scratch frame are not
// included.
std::size_t DiskPinState::pinned_count() {
  std::size_t n = 0;
  {
    std::lock_guard lock(nodes_mu);
    n += nodes.size();
  }
  std::lock_guard lock(edges_mu);
  return n + edges.size();
}

namespace {

// Closes one pin scope when the last holder of its token lets go.
struct DiskPinScope {
  // Keeps the pin state, and with it the mutex locked in the destructor, alive even if the graph
  // is dropped before the token. Members are destroyed after the destructor body, so the lock is
  // released before the state can go.
  std::shared_ptr<DiskPinState> state;
  std::uint64_t epoch = 0;
  ~DiskPinScope() {
    std::lock_guard lock(state->scopes_mu);
    auto it = state->open_scopes.find(epoch);
    // Only closing the oldest scope can move the release limit. With scopes 3, 5 and 9 open,
    // closing 5 frees nothing, since 3 may still use records of later tags; closing 3 then lets go
    // of tags up to the next smallest scope.
    const bool was_smallest = it == state->open_scopes.begin();
    // The epoch is missing from the set if inserting it failed in pin_guard; the scope still
    // unwinds through here, so the end iterator must not be erased.
    if (it != state->open_scopes.end()) state->open_scopes.erase(it);
    if (state->open_scopes.empty()) {
      state->release_all();
    } else if (was_smallest) {
      state->release_before(*state->open_scopes.begin());
    }
  }
};

}  // namespace

fork_safety::LockFamily& disk_pin_lock_family() {
  // Never destroyed: graphs may still be dropped by static destructors at exit.
  static auto* family = new fork_safety::LockFamily(fork_safety::Rank::StoragePins);
  return *family;
}

// Returns a token whose last copy closes the scope. The scope object is made before the lock is
// taken, so when an insert throws the lock is released first and the scope's destructor can take
// it again without blocking on itself.
std::shared_ptr<void> DiskGraph::pin_guard() const {
  auto scope = std::make_shared<DiskPinScope>();
  scope->state = pins_;
  std::lock_guard lock(pins_->scopes_mu);
  // With no scope open, whatever is still pinned was read outside a scope. Its references end
  // here, so a caller that needs a record beyond the next pin_guard must hold a token while
  // reading it.
  if (pins_->open_scopes.empty()) pins_->release_all();
  scope->epoch = pins_->epoch.fetch_add(1);
  pins_->open_scopes.insert(scope->epoch);
  return scope;
}

// The record goes into the calling thread's scratch frame when it has one for this graph's pin
// state, without a tag or a lock. Otherwise it is boxed on the heap, so that its address stays the
// same while the queue grows and shrinks, and is tagged for release_before.
const NodeData& DiskGraph::pin_node_record(NodeData record) const {
  if (DiskScratchFrame* scratch = thread_scratch_frame(pins_.get())) {
    return scratch->nodes.emplace_back(std::move(record));
  }
  auto box = std::make_unique<NodeData>(std::move(record));
  const NodeData* out = box.get();
  // The tag is the counter's present value, which is above the epoch of every scope opened so far.
  // That is what keeps the record through release_before until those scopes have closed.
  const std::uint64_t tag = pins_->epoch.load();
  std::lock_guard lock(pins_->nodes_mu);
  pins_->nodes.emplace_back(tag, std::move(box));
  return *out;
}

const EdgeData& DiskGraph::pin_edge_properties(EdgeData record) const {
  if (DiskScratchFrame* scratch = thread_scratch_frame(pins_.get())) {
    return scratch->edges.emplace_back(std::move(record));
  }
  auto box = std::make_unique<EdgeData>(std::move(record));
  const EdgeData* out = box.get();
  const std::uint64_t tag = pins_->epoch.load();
  std::lock_guard lock(pins_->edges_mu);
  pins_->edges.emplace_back(tag, std::move(box));
  return *out;
}

// Records still referenced by an open scope must outlive it: they are dropped only when no
// scope is open (the scope rules free the rest as the scopes close).
void DiskGraph::release_pins_now() {
  std::lock_guard lock(pins_->scopes_mu);
  if (pins_->open_scopes.empty()) pins_->release_all();
}

// ---------------------------------------------------------------------------------------------
// construction and copies

DiskGraph::DiskGraph()
    : pins_(std::make_shared<DiskPinState>()), registry_(std::make_shared<DiskWriterRegistry>()) {}
DiskGraph::~DiskGraph() = default;

// Remembers the directory by device and inode besides its path, since a path can come to name
// another directory. If stat fails the two numbers keep their defaults and the path and generation
// name are recorded all the same.
void DiskGraph::note_own_publication(std::string root, std::string generation_name) {
  OwnPublication own{std::move(root), std::move(generation_name)};
  struct stat st {};
  if (::stat(own.root.c_str(), &st) == 0) {
    own.device = static_cast<std::uint64_t>(st.st_dev);
    own.inode = static_cast<std::uint64_t>(st.st_ino);
  }
  own_publication_ = std::move(own);
}

// The handle carries the registry itself, not just the number. detach_into_copy_dir may give this
// graph another registry while the operation runs, and the release must still reach the one in
// which it was counted.
DiskGraph::OperationHandle DiskGraph::register_operation() {
  std::lock_guard lock(registry_->mu);
  const std::uint64_t number = registry_->next_operation++;
  registry_->active_operations.insert(number);
  return {registry_, number};
}

void DiskGraph::release_operation(OperationHandle handle) {
  // An empty handle is accepted and does nothing. The handle is a by-value parameter, so it
  // outlives the lock below and the mutex cannot be destroyed while it is held.
  if (!handle.registry) return;
  std::lock_guard lock(handle.registry->mu);
  handle.registry->active_operations.erase(handle.number);
}

// Copies made by clone share the registry, so the number covers the operations of those copies
// too, until one of them detaches into a directory of its own.
std::size_t DiskGraph::active_operation_count() const {
  std::lock_guard lock(registry_->mu);
  return registry_->active_operations.size();
}

namespace {

// The common exit for damaged data: it throws a file-format error under the section's path, or
// under the label when the section has no file behind it. It does not return, which the callers
// rely on when they read on after a failed test.
[[noreturn]] void disk_section_damaged(const std::string& path, const char* label,
                                       const std::string& what) {
  throw EngineError::file_format(
      path.empty() ? std::string(label) : path,
      fmt::format("damaged disk graph {} section: {}", label, what));
}

// The section checks run in chunks of this many bytes on the pool, a piece at a time (see
// SectionPieces: opening a large graph reads every page once but leaves none of them in the
// process's resident set).
constexpr std::size_t kDiskCheckChunkBytes = std::size_t{16} << 20;
// A chunk of 16 MiB is thus worked through in 16 pieces of 1 MiB. For 8-byte items that is
// 2,097,152 items per chunk and 131,072 per piece.
constexpr std::size_t kDiskCheckPieceBytes = std::size_t{1} << 20;

// What one chunk's check found. The flag and the count cover the items seen before a fault, so
// they mean something only when fault is empty; callers throw on a fault before using them.
struct DiskChunkVerdict {
  std::optional<std::string> fault;  // the chunk's first damaged item
  bool vacant = false;
  std::uint64_t live = 0;
};

// Runs `check(items, first, count, verdict)` over the section's items in chunks (and, for a
// mapped section, pieces read from its file) and returns the chunks' verdicts in order; a check
// stops at its chunk's first fault.
template <class T, class Check>
std::vector<DiskChunkVerdict> disk_check_chunks(const MmapOrVec<T>& section, Check&& check) {
  const SectionPieces<T> pieces(section);
  // The lower bound of one keeps the loop moving for an item type larger than a chunk or a piece,
  // where the division would give zero and the position would not advance.
  const std::size_t per_chunk = std::max<std::size_t>(1, kDiskCheckChunkBytes / sizeof(T));
  const std::size_t per_piece = std::max<std::size_t>(1, kDiskCheckPieceBytes / sizeof(T));
  return parallel::run_region(section.len(), per_chunk, [&](const parallel::Chunk& c) {
    DiskChunkVerdict v;
    // One buffer serves the chunk's pieces in turn, so the pointer a check receives holds only
    // until the next piece is fetched. Checks therefore copy what they keep.
    std::vector<T> buffer;
    for (std::size_t at = c.begin; at < c.end && !v.fault; at += per_piece) {
      const std::size_t n = std::min(per_piece, c.end - at);
      // The check receives the piece's position in the whole section, not in the chunk, so its
      // fault texts name the item's real index.
      check(pieces.piece(at, n, buffer), at, n, v);
    }
    return v;
  });
}

// The first fault of the verdicts (chunk order is item order), with the other findings summed.
DiskChunkVerdict disk_merge_verdicts(std::vector<DiskChunkVerdict> parts) {
  DiskChunkVerdict out;
  for (DiskChunkVerdict& p : parts) {
    // Parts arrive in section order, so keeping the first fault reports the lowest damaged item,
    // whichever thread finished first. The same damaged file gives the same message on each open.
    if (!out.fault && p.fault) out.fault = std::move(p.fault);
    out.vacant = out.vacant || p.vacant;
    out.live += p.live;
  }
  return out;
}

// Every offset inside its adjacency array and never decreasing, and no more rows than node
// slots: a walk never reads past the end of a mapping.
// No more offset rows than node slots (plus the closing one).
void disk_check_offset_count(const DiskSections& s, bool outgoing) {
  // With 3 node slots up to 4 offsets are accepted. Fewer are accepted too: a node beyond the last
  // row has no relationships in the sections, which edge_iter_typed and edges_of_node_filtered
  // test before they read a row.
  const MmapOrVec<std::uint64_t>& offsets = outgoing ? s.out_offsets : s.in_offsets;
  if (!offsets.empty() && offsets.len() > s.node_slots.len() + 1)
    disk_section_damaged(offsets.path(), outgoing ? "out offsets" : "in offsets",
                         fmt::format("{} offsets for {} node slots", offsets.len(),
                                     s.node_slots.len()));
}

void disk_check_offsets(const DiskSections& s, bool outgoing) {
  const MmapOrVec<std::uint64_t>& offsets = outgoing ? s.out_offsets : s.in_offsets;
  const MmapOrVec<AdjacencyEntry>& entries = outgoing ? s.out_edges : s.in_edges;
  const char* off_label = outgoing ? "out offsets" : "in offsets";
  const std::span<const std::uint64_t> offs = offsets.as_slice();
  // The row count is tested before the values, as it costs nothing to read and needs no pass over
  // the pages.
  disk_check_offset_count(s, outgoing);
  const std::uint64_t entry_count = entries.len();
  const DiskChunkVerdict found = disk_merge_verdicts(disk_check_chunks(
      offsets, [&](const std::uint64_t* piece, std::size_t first, std::size_t n,
                   DiskChunkVerdict& v) {
        // Seeded with the last offset before this piece, so a decrease across a boundary is found
        // as well. For offsets 0, 5, 3 with a piece beginning at index 2, before is 5 and the 3 is
        // refused.
        std::uint64_t before = first > 0 ? offs[first - 1] : 0;
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint64_t o = piece[i];
          if (o > entry_count || o < before) {
            v.fault = fmt::format("offset {} is {} (adjacency holds {} entries)", first + i, o,
                                  entry_count);
            return;
          }
          before = o;
        }
      }));
  if (found.fault) disk_section_damaged(offsets.path(), off_label, *found.fault);
}

// The offsets, then every entry naming a vacant marker or an edge and a node the graph has.
bool disk_check_direction(const DiskSections& s, bool outgoing) {
  disk_check_offsets(s, outgoing);
  const MmapOrVec<AdjacencyEntry>& entries = outgoing ? s.out_edges : s.in_edges;
  const char* adj_label = outgoing ? "out edges" : "in edges";
  const std::uint64_t edge_bound = s.endpoints.len();
  const std::uint64_t node_bound = s.node_slots.len();
  const DiskChunkVerdict found = disk_merge_verdicts(disk_check_chunks(
      entries, [&](const AdjacencyEntry* piece, std::size_t first, std::size_t n,
                   DiskChunkVerdict& v) {
        for (std::size_t i = 0; i < n; ++i) {
          const AdjacencyEntry a = piece[i];
          if (a.edge == kNoIndex) {
            // A vacant entry is legal and its peer is not looked at. The flag is passed up because
            // edges_of_node_filtered may take the length of a row as its count only when no entry
            // is vacant.
            v.vacant = true;
            continue;
          }
          if (a.edge >= edge_bound || a.peer >= node_bound) {
            v.fault = fmt::format("entry {} names edge {} and node {}", first + i, a.edge, a.peer);
            return;
          }
        }
      }));
  if (found.fault) disk_section_damaged(entries.path(), adj_label, *found.fault);
  return found.vacant;
}

// The findings of a full check, from which from_sections sets its counters instead of trusting
// numbers saved elsewhere.
struct DiskSectionCheck {
  bool vacant = false;  // vacant entries or vacant edges: counts must walk entries
  std::uint64_t live_nodes = 0;
  std::uint64_t live_edges = 0;
};

std::uint64_t disk_live_slots(const DiskSections& s) {
  std::uint64_t live = 0;
  for (const NodeSlot& slot : s.node_slots.as_slice())
    if (slot.live()) ++live;
  return live;
}

// The node slots are summarised in chunks of this many bytes on the pool.
constexpr std::size_t kDiskSlotChunkBytes = std::size_t{4} << 20;

// The live slots of one chunk of node slots, per type in order of first appearance.
struct DiskSlotTally {
  bool vacant = false;
  std::vector<DiskSlotTypeCount> types;
  // Positions rather than pointers, because the vector may move its elements when a new type is
  // added.
  absl::flat_hash_map<std::uint64_t, std::size_t> at;  // type -> position in `types`

  // try_emplace offers the present size as position, which is right exactly when the type is new
  // and is appended next. The reference returned holds until another new type is added.
  DiskSlotTypeCount& entry(InternedKey type) {
    auto [it, fresh] = at.try_emplace(type.as_u64(), types.size());
    if (fresh) types.push_back(DiskSlotTypeCount{type, 0, 0});
    return types[it->second];
  }
  // The caller keeps last between pieces, so a run of one type costs no lookup at a piece
  // boundary. The vector grows only inside entry, whose result replaces last at once, so the
  // pointer does not go stale.
  void add(const NodeSlot* slots, std::size_t n, DiskSlotTypeCount*& last) {
    for (std::size_t i = 0; i < n; ++i) {
      const NodeSlot& slot = slots[i];
      if (!slot.live()) {
        vacant = true;
        continue;
      }
      // Nodes of one type usually follow each other: the last type's entry is kept at hand.
      if (last == nullptr || !(last->type == slot.node_type)) last = &entry(slot.node_type);
      ++last->live;
      // The row bound is the highest live row plus one: rows 0, 4 and 2 give 5, the size a per-row
      // table needs. Widening before the addition keeps the largest 32-bit row from wrapping to
      // zero.
      last->row_bound = std::max<std::uint64_t>(last->row_bound, std::uint64_t{slot.row} + 1);
    }
  }
};

// The live slots per type, and the type they all share when every slot is live and of one type.
// A mapped section is read from its file in pieces rather than through its mapping, so that the
// open leaves none of its pages in the process's resident set (walks that need a node's type
// read its slot later).
std::pair<std::vector<DiskSlotTypeCount>, std::optional<InternedKey>> disk_slot_summary(
    const DiskSections& s) {
  const SectionPieces<NodeSlot> pieces(s.node_slots);
  constexpr std::size_t per_chunk = kDiskSlotChunkBytes / sizeof(NodeSlot);
  constexpr std::size_t per_piece = kDiskCheckPieceBytes / sizeof(NodeSlot);
  std::vector<DiskSlotTally> parts =
      parallel::run_region(s.node_slots.len(), per_chunk, [&](const parallel::Chunk& c) {
        DiskSlotTally t;
        DiskSlotTypeCount* last = nullptr;
        std::vector<NodeSlot> buffer;
        for (std::size_t at = c.begin; at < c.end; at += per_piece) {
          const std::size_t n = std::min(per_piece, c.end - at);
          t.add(pieces.piece(at, n, buffer), n, last);
        }
        return t;
      });
  // The chunks are merged in section order, so the types come out in order of first appearance
  // over the whole section, independent of which thread ran first. Counts add up and row bounds
  // take the maximum.
  DiskSlotTally all;
  for (DiskSlotTally& part : parts) {
    all.vacant = all.vacant || part.vacant;
    for (const DiskSlotTypeCount& c : part.types) {
      DiskSlotTypeCount& into = all.entry(c.type);
      into.live += c.live;
      into.row_bound = std::max(into.row_bound, c.row_bound);
    }
  }
  std::optional<InternedKey> sole;
  // One vacant slot is enough to leave this unset. The value promises that a section slot is live
  // as well as of this type, and node_type_of answers from it without reading the slot.
  if (!all.vacant && all.types.size() == 1) sole = all.types.front().type;
  return {std::move(all.types), sole};
}

// The page-aligned span of a mapped section; empty for a heap section.
template <class T>
std::span<const std::byte> disk_mapped_pages(const MmapOrVec<T>& section) {
  if (!section.is_mapped() || section.empty()) return {};
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(section.as_slice().data());
  // madvise wants an address on a page boundary, so the start is rounded down and the length grows
  // by the same amount. With pages of 4096 bytes, a section at 0x5010 yields 0x5000 and 16 extra
  // bytes. The mask relies on the page size being a power of two.
  const std::uintptr_t aligned = start & ~(page - 1);
  const std::size_t len = static_cast<std::size_t>(section.len() * sizeof(T) + (start - aligned));
  return {reinterpret_cast<const std::byte*>(aligned), len};
}

DiskSectionCheck disk_check_sections(const DiskSections& s) {
  DiskSectionCheck out;
  out.vacant = disk_check_direction(s, true);
  // The call stands left of the || on purpose. Written the other way round, a vacant entry among
  // the outgoing edges would skip the check of the incoming ones.
  out.vacant = disk_check_direction(s, false) || out.vacant;
  const std::uint64_t node_bound = s.node_slots.len();
  const DiskChunkVerdict edges = disk_merge_verdicts(disk_check_chunks(
      s.endpoints, [&](const EdgeEndpoint* piece, std::size_t first, std::size_t n,
                       DiskChunkVerdict& v) {
        for (std::size_t i = 0; i < n; ++i) {
          const EdgeEndpoint ep = piece[i];
          if (ep.tombstone()) {
            // A tombstoned endpoint names no nodes worth testing and is not counted as live. It
            // sets the same flag as a vacant adjacency entry, so row lengths are not used as
            // counts.
            v.vacant = true;
            continue;
          }
          if (ep.source >= node_bound || ep.target >= node_bound) {
            v.fault = fmt::format("edge {} joins nodes {} and {} of {}", first + i, ep.source,
                                  ep.target, node_bound);
            return;
          }
          ++v.live;
        }
      }));
  if (edges.fault) disk_section_damaged(s.endpoints.path(), "edge endpoints", *edges.fault);
  out.vacant = out.vacant || edges.vacant;
  out.live_edges = edges.live;
  // The node slots are read through the mapping: the rest of the open walks them again.
  out.live_nodes = disk_live_slots(s);
  return out;
}

}  // namespace

std::unique_ptr<DiskGraph> DiskGraph::from_sections(
    DiskSections sections, std::shared_ptr<const PersistedEdgeProps> props) {
  // The complete check comes first and throws on damage, so no graph object exists over arrays
  // that could lead a walk outside them. Its cost grows with nodes and relationships, unlike
  // from_saved_sections.
  const DiskSectionCheck checked = disk_check_sections(sections);
  std::unique_ptr<DiskGraph> g(new DiskGraph());
  g->has_tombstones_ = checked.vacant;
  auto s = std::make_shared<DiskSections>(std::move(sections));
  g->mapped_nodes_ = s->node_slots.len();
  g->mapped_edges_ = s->endpoints.len();
  g->node_count_ = checked.live_nodes;
  g->edge_count_ = checked.live_edges;
  // New relationships are numbered on from the sections. add_edge depends on this value being
  // equal to the number of endpoint records, vacant ones included, so it comes from the array's
  // length and not from the live count.
  g->next_edge_idx_ = static_cast<std::uint32_t>(g->mapped_edges_);
  g->sections_ = std::move(s);
  g->persisted_props_ = std::move(props);
  return g;
}

std::unique_ptr<DiskGraph> DiskGraph::from_saved_sections(
    DiskSections sections, std::shared_ptr<const PersistedEdgeProps> props,
    std::uint64_t edge_count, bool has_tombstones) {
  // Nothing here reads the adjacency: each node's offsets are checked when its relationships are
  // walked, and adjacency entries and endpoint records when they are read, so the open does not
  // grow with the relationships.
  for (const bool outgoing : {true, false}) disk_check_offset_count(sections, outgoing);
  std::unique_ptr<DiskGraph> g(new DiskGraph());
  g->has_tombstones_ = has_tombstones;
  // The caller's edge count and tombstone flag are taken as given here. The flag decides whether
  // row lengths may serve as counts and whether a sole connection type is looked for.
  g->saved_histogram_inexact_ = has_tombstones;
  auto s = std::make_shared<DiskSections>(std::move(sections));
  g->mapped_nodes_ = s->node_slots.len();
  g->mapped_edges_ = s->endpoints.len();
  // The first relationship record is read while the slots are counted: on a cold open each
  // waits for the disk.
  std::optional<EdgeEndpoint> first_record;
  auto [summary, ignored] = parallel::join(
      [&] { return disk_slot_summary(*s); },
      [&] {
        // A first record is of use only if the sections could be of one type throughout: no
        // tombstones, a single entry in the type index and at least one relationship. It is
        // written by this branch alone and read after both branches have joined.
        if (!has_tombstones && s->conn_types.len() == 1 && s->endpoints.len() > 0)
          first_record = s->endpoints.get(0);
      });
  auto& [slot_types, sole_node_type] = summary;
  std::uint64_t live = 0;
  for (const DiskSlotTypeCount& c : slot_types) live += c.live;
  g->node_count_ = live;
  s->slot_types = std::move(slot_types);
  s->slot_types_known = true;
  s->sole_node_type = sole_node_type;
  {
    std::vector<std::span<const std::byte>> regions;
    // The adjacency is read a node row at a time; the endpoint records are also read in order
    // by whole-graph counts and keep their read-ahead.
    for (std::span<const std::byte> r :
         {disk_mapped_pages(s->out_offsets), disk_mapped_pages(s->out_edges),
          disk_mapped_pages(s->in_offsets), disk_mapped_pages(s->in_edges)})
      if (!r.empty()) regions.push_back(r);
    // The limit on random-read advice grows with the graph: 1,000,000 node slots give 31,250 rows,
    // while 64,000 slots would give 2,000 and so take the floor of 4096. Heap sections yield no
    // region, and without a region no advice object is made.
    if (!regions.empty())
      s->random_reads = std::make_unique<DiskRandomReads>(
          std::move(regions), std::max<std::uint64_t>(4096, s->node_slots.len() / 32));
  }
  s->sole_edge_type.reset();
  // The connection-type index is a derived file: its one type is trusted for every entry only
  // when the first relationship record names that type too, so a garbled index falls back to
  // reading each record.
  if (first_record && !first_record->tombstone() &&
      first_record->connection_type.as_u64() == s->conn_types.get(0))
    s->sole_edge_type = first_record->connection_type;
  g->edge_count_ = edge_count;
  g->next_edge_idx_ = static_cast<std::uint32_t>(g->mapped_edges_);
  g->sections_ = std::move(s);
  g->persisted_props_ = std::move(props);
  return g;
}

// This and the two functions after it turn a damaged value met while reading into an error that
// names the section's file and the item. They serve graphs opened by from_saved_sections, whose
// adjacency and endpoint values are tested at the moment of use.
void DiskGraph::refuse_entry(bool outgoing, std::uint64_t at, AdjacencyEntry a) const {
  const MmapOrVec<AdjacencyEntry>& entries = outgoing ? sections_->out_edges : sections_->in_edges;
  disk_section_damaged(entries.path(), outgoing ? "out edges" : "in edges",
                       fmt::format("entry {} names edge {} and node {}", at, a.edge, a.peer));
}

void DiskGraph::refuse_offsets(bool outgoing, std::uint32_t node, std::uint64_t from,
                               std::uint64_t to) const {
  const MmapOrVec<std::uint64_t>& offsets =
      outgoing ? sections_->out_offsets : sections_->in_offsets;
  const MmapOrVec<AdjacencyEntry>& entries = outgoing ? sections_->out_edges : sections_->in_edges;
  disk_section_damaged(offsets.path(), outgoing ? "out offsets" : "in offsets",
                       fmt::format("node {} spans entries {}..{} of {}", node, from, to,
                                   entries.len()));
}

void DiskGraph::refuse_endpoint(std::uint32_t e, EdgeEndpoint ep) const {
  disk_section_damaged(sections_->endpoints.path(), "edge endpoints",
                       fmt::format("edge {} joins nodes {} and {} of {}", e, ep.source, ep.target,
                                   mapped_nodes_));
}

// The sections and the saved property lists are shared, as nothing writes to them; the overlays,
// overrides and appended entries are copied, so later changes on one side stay there. The pin
// state is not taken over: the copy begins with its own, and records pinned by the source remain
// tied to the source's scopes.
std::unique_ptr<DiskGraph> DiskGraph::clone() const {
  std::unique_ptr<DiskGraph> g(new DiskGraph());
  g->sections_ = sections_;
  g->mapped_nodes_ = mapped_nodes_;
  g->mapped_edges_ = mapped_edges_;
  g->slot_overrides_ = slot_overrides_;
  g->appended_slots_ = appended_slots_;
  g->free_node_slots_ = free_node_slots_;
  g->stores_ = stores_;
  g->appended_endpoints_ = appended_endpoints_;
  g->removed_edges_ = removed_edges_;
  g->persisted_props_ = persisted_props_;
  g->prop_overlay_ = prop_overlay_;
  g->prop_overlay_lists_ = prop_overlay_lists_;
  // Taken through the method and not from the field, so that keys standing only in unfolded edge
  // records are in the copy's set too.
  g->relationship_keys_ = relationship_keys();
  g->overflow_out_ = overflow_out_;
  g->overflow_in_ = overflow_in_;
  g->data_dir_ = data_dir_;
  // Copies of one graph share its registry and its lease on its directory, which stays held
  // while either lives; each makes its own working directory when it first changes, and keeps
  // the source's alive.
  g->graph_dir_ = graph_dir_;
  g->registry_ = registry_;
  g->lease_ = lease_;
  g->retained_working_ = retained_working_;
  if (working_dir_) g->retained_working_.push_back(working_dir_);
  g->copy_dir_ = copy_dir_;
  g->generation_hold_ = generation_hold_;
  g->node_count_ = node_count_;
  g->edge_count_ = edge_count_;
  g->next_edge_idx_ = next_edge_idx_;
  g->pending_list_ = pending_list_;  // lands on the heap: the copy never writes the file
  g->pending_base_ = pending_base_;
  g->has_tombstones_ = has_tombstones_;
  g->saved_histogram_inexact_ = saved_histogram_inexact_;
  g->node_changes_ = node_changes_;
  g->edge_changes_ = edge_changes_;
  g->peer_sections_ = peer_sections_;
  g->peer_counts_stamp_ = peer_counts_stamp_;
  // The opened indexes are immutable: the copy shares them and keeps its own cache from here.
  g->property_indexes_ = property_indexes_;
  g->sealed_nodes_bound_ = sealed_nodes_bound_;
  g->published_ = published_;
  g->changed_since_published_ = changed_since_published_;
  // A statement that goes on in the copy takes its undo notes along.
  g->undo_ = undo_;
  // Writes not yet folded back are part of this graph's state: the copy holds them too.
  g->pending_edges_ = pending_edges_;
  g->node_overlay_ = node_overlay_;
  // Comes last because folding needs the state assigned above: slots, stores, saved property lists
  // and undo notes. After it the copy has no unfolded records, while the source keeps its own.
  g->apply_pending_writes();
  return g;
}

// ---------------------------------------------------------------------------------------------
// nodes

std::uint64_t DiskGraph::node_slot_capacity() const {
  return mapped_nodes_ + appended_slots_.size();
}

// Searches backwards for the last live slot and returns one past it: with slots 0, 1 and 4 live
// out of 6 the answer is 5. The cost is the run of vacant slots at the end, and a graph without
// live nodes gives 0.
std::uint32_t DiskGraph::node_bound() const {
  for (std::uint64_t i = node_slot_capacity(); i > 0; --i)
    if (node_slot(static_cast<std::uint32_t>(i - 1)).live()) return static_cast<std::uint32_t>(i);
  return 0;
}

// Indexes from mapped_nodes_ on belong to the appended slots; below that an override hides the
// section's slot. An index past both yields a default slot, the same value remove_node writes for
// a removed node, so callers may test live() without a bounds check.
NodeSlot DiskGraph::node_slot(std::uint32_t i) const {
  if (i >= mapped_nodes_) {
    const std::uint64_t k = i - mapped_nodes_;
    return k < appended_slots_.size() ? appended_slots_[k] : NodeSlot{};
  }
  if (!slot_overrides_.empty()) {
    auto it = slot_overrides_.find(i);
    if (it != slot_overrides_.end()) return it->second;
  }
  return sections_->node_slots.get(i);
}

void DiskGraph::set_node_slot(std::uint32_t i, NodeSlot slot) {
  ++node_changes_;
  // The last publication covers the slots below its mark. Rewriting one of them with the same
  // type, row and flags is no change and leaves the mark's flag alone; slots added since then are
  // not considered here.
  if (published_ && i < published_->node_slots) {
    const NodeSlot now = node_slot(i);
    if (now.node_type != slot.node_type || now.row != slot.row || now.flags != slot.flags)
      changed_since_published_ = true;
  }
  // Notes what stood here before the write. An empty prior means a section slot without an
  // override, which rollback restores by erasing the override. Each write adds a note: a row going
  // 3, 5, 7 leaves notes 3 and 5, and undoing them backwards ends at 3.
  if (undo_) {
    std::optional<NodeSlot> prior;
    if (i >= mapped_nodes_) {
      prior = node_slot(i);
    } else if (auto it = slot_overrides_.find(i); it != slot_overrides_.end()) {
      prior = it->second;
    }
    undo_->slots.emplace_back(i, prior);
  }
  if (i >= mapped_nodes_) {
    const std::uint64_t k = i - mapped_nodes_;
    TOVLEX_CHECK(k < appended_slots_.size(), "DiskGraph slot write past the appended slots");
    appended_slots_[k] = slot;
    return;
  }
  slot_overrides_.insert_or_assign(i, slot);
}

std::uint64_t DiskGraph::node_count() const { return node_count_; }

// Liveness is tested before the overlay, so an edited record cannot outlive its node. Without an
// edit the record is a type and a row, with id and title fetched from the type's store; a missing
// store or value gives null instead of an error.
std::optional<NodeData> DiskGraph::node_record(std::uint32_t i) const {
  if (i >= node_slot_capacity()) return std::nullopt;
  const NodeSlot slot = node_slot(i);
  if (!slot.live()) return std::nullopt;
  if (!node_overlay_.empty()) {
    auto it = node_overlay_.find(i);
    if (it != node_overlay_.end()) return it->second;
  }
  NodeData record = NodeData::columnar(slot.node_type, slot.row);
  auto it = stores_.find(slot.node_type);
  if (it != stores_.end()) {
    record.id = store_id(*it->second, slot.row).value_or(Value::null());
    record.title = store_title(*it->second, slot.row).value_or(Value::null());
  }
  return record;
}

// Answers only when the slot tells the whole story, so a caller may go straight to the column
// store by type and row. A node with a record in the overlay yields nothing although it is live,
// and has to be read through node_record.
std::optional<NodeSlot> DiskGraph::plain_node_slot(std::uint32_t i) const {
  if (i >= node_slot_capacity()) return std::nullopt;
  const NodeSlot slot = node_slot(i);
  if (!slot.live()) return std::nullopt;
  if (!node_overlay_.empty() && node_overlay_.contains(i)) return std::nullopt;
  return slot;
}

// Gives a record to be edited in place, copied into the overlay on first use. The change counter
// moves before the caller writes, since the write itself is not seen here. The pointer ends at the
// next apply_pending_writes, which empties the overlay into slots and stores.
NodeData* DiskGraph::materialize_node_mut(std::uint32_t i) {
  ++node_changes_;
  auto it = node_overlay_.find(i);
  if (it != node_overlay_.end()) return &it->second;
  std::optional<NodeData> record = node_record(i);
  if (!record) return nullptr;
  return &node_overlay_.emplace(i, std::move(*record)).first->second;
}

const ColumnStoreMap& DiskGraph::column_stores() const { return stores_; }
// The caller can write through the reference unnoticed, so handing it out already counts as a
// change.
ColumnStoreMap& DiskGraph::column_stores_mut() {
  ++node_changes_;
  return stores_;
}

namespace {

// Puts an inline record's fields into a new row of its type's store (created when missing).
std::uint32_t disk_push_store_row(ColumnStoreMap& stores, const NodeData& record) {
  auto it = stores.find(record.node_type);
  if (it == stores.end()) it = stores.emplace(record.node_type, make_arc<ColumnStore>()).first;
  ColumnStore& store = it->second.make_mut();
  std::vector<KeyValue> pairs;
  if (const InlineProps* p = record.inline_props()) {
    pairs.reserve(p->size());
    for (const auto& [k, v] : *p) pairs.emplace_back(k, v);
  }
  // The pairs are put in key order, so the row handed to the store does not depend on the order in
  // which the record held its properties.
  std::sort(pairs.begin(), pairs.end(),
            [](const KeyValue& a, const KeyValue& b) { return a.first < b.first; });
  // Id, title and properties are separate columns of one row, so the three pushes belong together.
  // Leaving one out would shift the ids or titles of the rows that follow.
  store.push_id(record.id);
  store.push_title(record.title);
  return store.push_row(pairs);
}

}  // namespace

std::uint32_t DiskGraph::add_node(NodeData record) {
  apply_pending_writes();
  ++node_changes_;
  // Disk nodes keep their fields in the column stores only: an inline record's properties,
  // id and title go into a new row of its type's store.
  const std::uint32_t row =
      record.is_columnar() ? record.row() : disk_push_store_row(stores_, record);
  // A columnar record is taken at its word: its row must already be in the store of its type. The
  // flag value 1 marks the slot live.
  const NodeSlot slot{record.node_type, row, 1u};
  std::uint32_t i;
  // Freed slots are reused, the latest first, and that write goes through set_node_slot to be
  // noted for undo. An appended slot needs no note, because rollback cuts the list back to its
  // length at the start of the statement.
  if (!free_node_slots_.empty()) {
    i = free_node_slots_.back();
    free_node_slots_.pop_back();
    set_node_slot(i, slot);
  } else {
    TOVLEX_CHECK(node_slot_capacity() < kNoIndex, "DiskGraph node index space exhausted");
    i = static_cast<std::uint32_t>(node_slot_capacity());
    appended_slots_.push_back(slot);
  }
  ++node_count_;
  return i;
}

// Returns the record as it was before the removal, or nothing for a node that is not live. Folding
// first means the slot and the store hold the latest state when they are changed below.
std::optional<NodeData> DiskGraph::remove_node(std::uint32_t i) {
  apply_pending_writes();
  std::optional<NodeData> record = node_record(i);
  if (!record) return std::nullopt;
  // The node's relationships go with it; a self-loop is listed on both sides but removed once.
  std::vector<std::uint32_t> edges;
  for (Direction d : {Direction::Outgoing, Direction::Incoming}) {
    EdgeCursor::DiskStep step = edge_iter(i, d);
    while (std::optional<EdgeRef> ref = step()) edges.push_back(ref->edge);
  }
  // The relationships are gathered completely before the first is removed, as removal changes what
  // the walks read. Outgoing 7, 3 and incoming 7, 9 become 3, 7, 9, with the self-loop 7 once.
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  for (std::uint32_t e : edges) remove_edge(e);
  const NodeSlot slot = node_slot(i);
  auto it = stores_.find(slot.node_type);
  if (it != stores_.end()) {
    ColumnStore& store = it->second.make_mut();
    if (slot.row < store.tombstones.size()) store.tombstones[slot.row] = 1;
  }
  // Inside a statement the freed number is parked in the undo state and joins the free list at
  // commit. Until then add_node cannot hand it out, so one statement does not put a new node where
  // it removed another.
  set_node_slot(i, NodeSlot{});
  (undo_ ? undo_->parked_node_slots : free_node_slots_).push_back(i);
  node_overlay_.erase(i);
  --node_count_;
  return record;
}

// ---------------------------------------------------------------------------------------------
// edges

std::uint64_t DiskGraph::edge_count() const { return edge_count_; }
std::uint32_t DiskGraph::next_edge_index() const { return next_edge_idx_; }

// Removal leaves the stored record untouched, so the removed set is asked first and answers with a
// blank endpoint. Section records are bounds-checked here on each read; appended ones are found at
// e - mapped_edges_, and a number past both gives a blank one too.
EdgeEndpoint DiskGraph::edge_endpoint(std::uint32_t e) const {
  if (!removed_edges_.empty() && removed_edges_.contains(e)) return EdgeEndpoint{};
  if (e < mapped_edges_) {
    const EdgeEndpoint ep = sections_->endpoints.get(e);
    if (!ep.tombstone() && (ep.source >= mapped_nodes_ || ep.target >= mapped_nodes_))
        [[unlikely]]
      refuse_endpoint(e, ep);
    return ep;
  }
  const std::uint64_t k = e - mapped_edges_;
  if (k < appended_endpoints_.size()) return appended_endpoints_[k];
  return EdgeEndpoint{};
}

std::optional<InternedKey> DiskGraph::live_edge_type(std::uint32_t e, bool in_sections) const {
  // With a sole type known, the section's entry is live unless removed since, so the type is given
  // without touching the endpoint record. Overflow entries carry numbers from mapped_edges_ on and
  // need the record read.
  if (in_sections && sections_->sole_edge_type && e < mapped_edges_) {
    if (!removed_edges_.empty() && removed_edges_.contains(e)) return std::nullopt;
    return *sections_->sole_edge_type;
  }
  // The endpoint record read once: it tells both whether the edge is live and its type.
  if (e == kNoIndex || e >= endpoint_count()) return std::nullopt;
  const EdgeEndpoint ep = edge_endpoint(e);
  if (ep.tombstone()) return std::nullopt;
  return ep.connection_type;
}

// The short cut holds for section slots without an override, as an override may have removed the
// node or changed its type. Appended slots and overridden ones go through node_slot.
std::optional<InternedKey> DiskGraph::node_type_of(std::uint32_t i) const {
  if (i < mapped_nodes_ && sections_->sole_node_type &&
      (slot_overrides_.empty() || !slot_overrides_.contains(i)))
    return *sections_->sole_node_type;
  if (i >= node_slot_capacity()) return std::nullopt;
  const NodeSlot slot = node_slot(i);
  if (!slot.live()) return std::nullopt;
  return slot.node_type;
}

bool DiskGraph::edge_live(std::uint32_t e) const {
  return e != kNoIndex && e < endpoint_count() && !edge_endpoint(e).tombstone();
}

// The newest list wins: an unfolded record, then the overlay, then the saved file. An overlay
// entry marked deleted answers with an empty list, so the saved one does not show through.
// Relationships numbered past the saved records have no list unless a layer above holds one.
EdgeProperties DiskGraph::edge_property_list(std::uint32_t e) const {
  if (!pending_edges_.empty()) {
    auto it = pending_edges_.find(e);
    if (it != pending_edges_.end()) return it->second.properties;
  }
  if (!prop_overlay_.empty()) {
    auto it = prop_overlay_.find(e);
    if (it != prop_overlay_.end()) return it->second.deleted ? EdgeProperties{} : it->second.props;
  }
  if (persisted_props_ && e < persisted_props_->records()) return persisted_props_->read(e);
  return {};
}

// Follows the same order of layers as edge_property_list but scans the saved bytes without
// decoding them into values. False is an assurance; true may also mean that the bytes could not be
// followed, so callers have to look at the list itself.
bool DiskGraph::edge_may_hold_node_ref(std::uint32_t e) const {
  auto list_holds = [](const EdgeProperties& props) {
    for (const KeyValue& kv : props)
      if (value_contains_node_ref(kv.second)) return true;
    return false;
  };
  if (!pending_edges_.empty()) {
    auto it = pending_edges_.find(e);
    if (it != pending_edges_.end()) return list_holds(it->second.properties);
  }
  if (!prop_overlay_.empty()) {
    auto it = prop_overlay_.find(e);
    if (it != prop_overlay_.end()) return !it->second.deleted && list_holds(it->second.props);
  }
  if (!persisted_props_ || e >= persisted_props_->records()) return false;
  const std::uint64_t start = persisted_props_->offsets.get(e);
  const std::uint64_t end = persisted_props_->offsets.get(static_cast<std::uint64_t>(e) + 1);
  if (start > end || end > persisted_props_->heap.len()) return true;
  if (start == end) return false;
  binary_codec::WalkCursor cursor{persisted_props_->heap.as_slice().data() + start,
                                  static_cast<std::size_t>(end - start)};
  const std::optional<std::uint64_t> count = binary_codec::read_varint_u64(cursor);
  if (!count) return true;
  for (std::uint64_t i = 0; i < *count; ++i) {
    if (!binary_codec::read_varint_u64(cursor)) return true;
    if (binary_codec::walk_value(cursor, 0) != binary_codec::WalkResult::Clean) return true;
  }
  // The count and then a key and a value per property must use up the record exactly. Bytes left
  // over mean it was not understood, which counts as a possible reference.
  return cursor.left != 0;
}

// Builds and pins a fresh record on each call, so repeated calls for one relationship add up until
// the pin scopes release them.
const EdgeData& DiskGraph::edge_properties(std::uint32_t e) const {
  const EdgeEndpoint ep = edge_endpoint(e);
  return pin_edge_properties(EdgeData(ep.connection_type, edge_property_list(e)));
}

namespace {

// The state of one walk over a node's edges in one direction: the CSR slice, then the
// overflow list.
struct DiskEdgeWalk {
  const DiskGraph* g = nullptr;
  const AdjacencyEntry* slice = nullptr;
  std::uint64_t pos = 0;
  std::uint64_t end = 0;
  const std::vector<AdjacencyEntry>* overflow = nullptr;
  std::size_t opos = 0;
  std::uint32_t node = 0;
  bool outgoing = true;
  std::optional<InternedKey> type;
  // Bounds of the mapped sections' entries.
  std::uint64_t node_bound = 0;
  std::uint64_t edge_bound = 0;
  // The sections' type byte per entry when made, and the byte of `type` in it (-1 when the
  // sections hold no relationship of the type).
  const std::uint8_t* codes = nullptr;
  const DiskEntryTypes* code_types = nullptr;
  // Compared with type bytes of 0 to 255, so -1 matches none and the walk passes the whole slice
  // without reading an entry. Overflow entries are still tested by their records.
  int want = -1;
  // Without the bytes: where a typed walk counts the entries of other types it read the records
  // of (the bytes are made once enough are counted), and how many this walk passed.
  const DiskEntryTypesSlot* slot = nullptr;
  const DiskSections* sections = nullptr;
  std::uint64_t passed = 0;

  std::optional<EdgeRef> next() {
    for (;;) {
      AdjacencyEntry a;
      bool in_sections = false;
      if (pos < end) {
        // With type bytes at hand, entries of other types are skipped by one byte and neither the
        // adjacency entry nor the endpoint record is read. A byte that names no type falls through
        // to the general reading below.
        if (codes != nullptr) {
          const std::uint8_t c = codes[pos];
          if (c == DiskEntryTypes::kVacant) {
            ++pos;
            continue;
          }
          // A byte past the types (kCheck, or one no type has) is read the general way.
          if (c < code_types->types.size()) {
            if (type && c != want) {
              ++pos;
              continue;
            }
            a = slice[pos++];
            // Saved bytes were made from the arrays as written: an entry damaged since is
            // refused as on the general road.
            if (a.edge >= edge_bound || a.peer >= node_bound) [[unlikely]]
              g->refuse_entry(outgoing, pos - 1, a);
            if (g->removed_since_built(a.edge)) continue;
            const InternedKey t = code_types->types[c];
            if (outgoing) return EdgeRef{a.edge, node, a.peer, t, nullptr};
            return EdgeRef{a.edge, a.peer, node, t, nullptr};
          }
        }
        a = slice[pos++];
        // Section entries may come from a file that was not checked at opening, so both numbers
        // are tested before they index anything. pos has already moved on, hence pos - 1 in the
        // message. Overflow entries were written by add_edge and go without this test.
        if (a.edge != kNoIndex && (a.edge >= edge_bound || a.peer >= node_bound)) [[unlikely]]
          g->refuse_entry(outgoing, pos - 1, a);
        in_sections = true;
      } else if (overflow != nullptr && opos < overflow->size()) {
        a = (*overflow)[opos++];
      } else {
        // The tally is handed over once, at the end of the walk; clearing slot keeps a further
        // call after the end from reporting it again. A walk dropped halfway reports nothing.
        if (slot != nullptr) {
          slot->note_passed(*sections, node_bound, edge_bound, passed);
          slot = nullptr;
        }
        return std::nullopt;
      }
      if (a.edge == kNoIndex) continue;
      const std::optional<InternedKey> t = g->live_edge_type(a.edge, in_sections);
      if (!t) continue;
      if (type && *t != *type) {
        passed += in_sections ? 1 : 0;
        continue;
      }
      if (outgoing) return EdgeRef{a.edge, node, a.peer, *t, nullptr};
      return EdgeRef{a.edge, a.peer, node, *t, nullptr};
    }
  }
};

}  // namespace

EdgeCursor::DiskStep DiskGraph::edge_iter(std::uint32_t i, Direction d) const {
  return edge_iter_typed(i, d, std::nullopt);
}

EdgeCursor::DiskStep DiskGraph::edge_iter_typed(std::uint32_t i, Direction d,
                                                std::optional<InternedKey> type) const {
  DiskEdgeWalk w;
  w.g = this;
  w.node = i;
  w.type = type;
  w.outgoing = d == Direction::Outgoing;
  w.node_bound = mapped_nodes_;
  w.edge_bound = mapped_edges_;
  const MmapOrVec<std::uint64_t>& offsets =
      w.outgoing ? sections_->out_offsets : sections_->in_offsets;
  const MmapOrVec<AdjacencyEntry>& entries =
      w.outgoing ? sections_->out_edges : sections_->in_edges;
  // A node without a row in the sections, such as one added since, has only overflow entries. With
  // 4 offsets the rows are 0 to 2, and node 3 fails 4 < 4. Widening first keeps the largest index
  // from wrapping round to row 0.
  if (static_cast<std::uint64_t>(i) + 1 < offsets.len()) {
    if (sections_->random_reads) sections_->random_reads->note_row();
    w.pos = offsets.get(i);
    w.end = offsets.get(static_cast<std::uint64_t>(i) + 1);
    // Offsets of a graph from from_saved_sections have not been compared with the adjacency
    // before, so the row is tested here, before the slice pointer is used.
    if (w.pos > w.end || w.end > entries.len()) [[unlikely]]
      refuse_offsets(w.outgoing, i, w.pos, w.end);
    if (w.end > w.pos) {
      w.slice = entries.as_slice().data();
      if (!sections_->sole_edge_type) {
        // Typed walks make the sections' type bytes once they have passed over enough entries
        // of other types through the records; any walk reads them once kept.
        const DiskEntryTypes* codes = sections_->entry_types->kept();
        if (codes == nullptr && type) {
          w.slot = sections_->entry_types.get();
          w.sections = sections_.get();
        }
        if (codes != nullptr) {
          const std::span<const std::uint8_t> bytes = w.outgoing ? codes->out : codes->in;
          // The bytes are used only when there is one for each entry of this direction; otherwise
          // the walk reads the records.
          if (bytes.size() == entries.len()) {
            w.codes = bytes.data();
            w.code_types = codes;
            if (type) {
              const std::optional<std::uint8_t> c = codes->code_of(*type);
              w.want = c ? int{*c} : -1;
            }
          }
        }
      }
    }
  }
  const auto& overflow = w.outgoing ? overflow_out_ : overflow_in_;
  if (!overflow.empty()) {
    auto it = overflow.find(i);
    if (it != overflow.end()) w.overflow = &it->second;
  }
  // The walk is copied into the step, but it points into this graph's sections and overflow lists
  // without owning them. The graph must outlive the step, and relationships must not be added
  // while it is in use.
  return [w]() mutable { return w.next(); };
}

std::uint64_t DiskGraph::edges_of_node_filtered(std::uint32_t i, const EdgeCountFilter& f,
                                                const Deadline& deadline) const {
  const bool outgoing = f.direction == Direction::Outgoing;
  const MmapOrVec<std::uint64_t>& offsets =
      outgoing ? sections_->out_offsets : sections_->in_offsets;
  const MmapOrVec<AdjacencyEntry>& entries = outgoing ? sections_->out_edges : sections_->in_edges;
  std::uint64_t pos = 0, end = 0;
  if (static_cast<std::uint64_t>(i) + 1 < offsets.len()) {
    if (sections_->random_reads) sections_->random_reads->note_row();
    pos = offsets.get(i);
    end = offsets.get(static_cast<std::uint64_t>(i) + 1);
    if (pos > end || end > entries.len()) [[unlikely]]
      refuse_offsets(outgoing, i, pos, end);
  }
  const auto& overflow_map = outgoing ? overflow_out_ : overflow_in_;
  const std::vector<AdjacencyEntry>* overflow = nullptr;
  if (!overflow_map.empty()) {
    auto it = overflow_map.find(i);
    if (it != overflow_map.end()) overflow = &it->second;
  }
  // Nothing removed and nothing to test: the slice and the overflow list are all live edges.
  if (!f.connection_type && !f.peer_node_type && !f.exclude_self_loops &&
      removed_edges_.empty() && !has_tombstones_) {
    // A row of entries 10 to 14 with 2 overflow entries gives 6 without reading an adjacency
    // entry. One removed relationship anywhere in the graph, or vacant entries in the sections,
    // rules this road out.
    return (end - pos) + (overflow ? overflow->size() : 0);
  }
  const AdjacencyEntry* slice = end > pos ? entries.as_slice().data() : nullptr;
  std::uint64_t count = 0;
  std::uint64_t seen = 0;
  // What the sections say about every entry of the slice: all of one connection type (so every
  // entry is a live relationship unless removed since) and all peers of one node type.
  const std::optional<InternedKey>& sole_edge = sections_->sole_edge_type;
  const std::optional<InternedKey>& sole_node = sections_->sole_node_type;
  // An override may give a section node another type or mark it removed, so a single one anywhere
  // withdraws the promise about the peers.
  const bool peers_known = sole_node && slot_overrides_.empty();
  const bool type_none = f.connection_type && sole_edge && *sole_edge != *f.connection_type;
  const bool peer_none = f.peer_node_type && peers_known && *sole_node != *f.peer_node_type;
  const bool type_all = sole_edge && (!f.connection_type || *sole_edge == *f.connection_type);
  const bool peer_all = !f.peer_node_type || (peers_known && *sole_node == *f.peer_node_type);
  if (type_none || peer_none) {
    // Nothing in the slice can match, so it is passed over whole. The overflow list is still
    // counted below, because relationships added since may have a different type or lead to nodes
    // of a different type.
    pos = end;
  } else if (type_all && peer_all) {
    if (removed_edges_.empty() && !f.exclude_self_loops) {
      // Both tests hold for the whole slice, so its length is the count. After removals, or when
      // self-loops are excluded, the entries have to be read, though still without endpoint
      // records or node slots.
      count = end - pos;
    } else {
      for (std::uint64_t p = pos; p < end; ++p) {
        const AdjacencyEntry a = slice[p];
        if (a.edge != kNoIndex && (a.edge >= mapped_edges_ || a.peer >= mapped_nodes_))
            [[unlikely]]
          refuse_entry(outgoing, p, a);
        if (a.edge == kNoIndex || removed_edges_.contains(a.edge)) continue;
        if (f.exclude_self_loops && a.peer == i) continue;
        ++count;
      }
    }
    pos = end;
  }
  // The general test for one entry, cheapest condition first: liveness, self-loop, connection
  // type, and last the peer's slot. It serves what the short cuts above left of the slice, then
  // the overflow list; seen runs through both, so the deadline is checked at an even pace.
  auto take = [&](const AdjacencyEntry& a) {
    if ((seen & kDiskCountDeadlineMask) == 0) check_scan_deadline(deadline, 0);
    ++seen;
    if (!edge_live(a.edge)) return;
    if (f.exclude_self_loops && a.peer == i) return;
    if (f.connection_type && edge_endpoint(a.edge).connection_type != *f.connection_type) return;
    if (f.peer_node_type) {
      const NodeSlot s = node_slot(a.peer);
      if (!s.live() || s.node_type != *f.peer_node_type) return;
    }
    ++count;
  };
  for (std::uint64_t p = pos; p < end; ++p) {
    const AdjacencyEntry a = slice[p];
    if (a.edge != kNoIndex && (a.edge >= mapped_edges_ || a.peer >= mapped_nodes_)) [[unlikely]]
      refuse_entry(outgoing, p, a);
    take(a);
  }
  if (overflow)
    for (const AdjacencyEntry& a : *overflow) take(a);
  return count;
}

// Outgoing neighbours come first, then incoming ones, with repeats kept: two parallel
// relationships list a neighbour twice, and a self-loop lists the node itself once per direction.
std::vector<std::uint32_t> DiskGraph::neighbors(std::uint32_t i) const {
  std::vector<std::uint32_t> out;
  for (Direction d : {Direction::Outgoing, Direction::Incoming}) {
    EdgeCursor::DiskStep step = edge_iter(i, d);
    while (std::optional<EdgeRef> ref = step())
      out.push_back(d == Direction::Outgoing ? ref->target : ref->source);
  }
  return out;
}

// Follows outgoing relationships. False means that fn asked to stop; a node without matching
// relationships gives true.
bool DiskGraph::for_each_edge_of_type(std::uint32_t node, InternedKey type,
                                      FunctionRef<bool(std::uint32_t, std::uint32_t)> fn) const {
  EdgeCursor::DiskStep step = edge_iter_typed(node, Direction::Outgoing, type);
  while (std::optional<EdgeRef> ref = step())
    if (!fn(ref->edge, ref->target)) return false;
  return true;
}

absl::flat_hash_map<DiskGraph::TypeTriple, std::uint64_t> DiskGraph::count_type_triples() const {
  using Map = absl::flat_hash_map<TypeTriple, std::uint64_t>;
  const std::uint64_t slots = node_slot_capacity();
  std::vector<Map> parts = parallel::run_region(
      next_edge_idx_, kDiskCountChunk, [&](const parallel::Chunk& c) {
        // Each chunk of relationship numbers fills a map of its own, so the threads share nothing
        // they write; the maps are added up afterwards. The key spaces overlap, which is why the
        // merge sums instead of inserting.
        Map m;
        for (std::size_t e = c.begin; e < c.end; ++e) {
          const EdgeEndpoint ep = edge_endpoint(static_cast<std::uint32_t>(e));
          // Endpoints past the node slots are skipped rather than reported, and so are
          // relationships with a node that is no longer live, since such a node has no type to
          // count under.
          if (ep.tombstone() || ep.source >= slots || ep.target >= slots) continue;
          const NodeSlot s = node_slot(ep.source);
          const NodeSlot t = node_slot(ep.target);
          if (!s.live() || !t.live()) continue;
          ++m[TypeTriple{s.node_type, ep.connection_type, t.node_type}];
        }
        return m;
      });
  Map out;
  for (Map& part : parts)
    for (const auto& [k, v] : part) out[k] += v;
  return out;
}

absl::flat_hash_map<std::pair<std::uint64_t, std::uint32_t>, std::uint64_t>
DiskGraph::count_type_targets() const {
  using Map = absl::flat_hash_map<std::pair<std::uint64_t, std::uint32_t>, std::uint64_t>;
  std::vector<Map> parts = parallel::run_region(
      next_edge_idx_, kDiskCountChunk, [&](const parallel::Chunk& c) {
        Map m;
        for (std::size_t e = c.begin; e < c.end; ++e) {
          const EdgeEndpoint ep = edge_endpoint(static_cast<std::uint32_t>(e));
          if (ep.tombstone()) continue;
          // Counts by connection type and target number from the endpoint record alone. Node slots
          // are not looked at, which saves two reads per relationship compared with
          // count_type_triples.
          ++m[{ep.connection_type.value, ep.target}];
        }
        return m;
      });
  Map out;
  for (Map& part : parts)
    for (const auto& [k, v] : part) out[k] += v;
  return out;
}

// ---------------------------------------------------------------------------------------------
// edge changes

std::uint32_t DiskGraph::add_edge(std::uint32_t source, std::uint32_t target, EdgeData record) {
  build_pending();
  apply_pending_writes();
  TOVLEX_CHECK(next_edge_idx_ < kNoIndex, "DiskGraph edge index space exhausted");
  const std::uint32_t e = next_edge_idx_++;
  // The new record is appended below, and edge_endpoint finds it by its number less mapped_edges_.
  // If the counter and the list fell out of step, a number would lead to another relationship's
  // record.
  TOVLEX_CHECK(e == endpoint_count(), "DiskGraph edge numbering out of step");
  // The keys are noted while the record still holds its properties: the next step moves them into
  // the overlay.
  relationship_keys_.note(record.connection_type, record.properties);
  if (!record.properties.empty()) set_edge_props(e, std::move(record.properties));
  appended_endpoints_.push_back(EdgeEndpoint{source, target, record.connection_type});
  overflow_out_[source].push_back(AdjacencyEntry{target, e});
  overflow_in_[target].push_back(AdjacencyEntry{source, e});
  ++edge_changes_;
  // Two short notes are enough, since an overflow list grows only at its end: rollback pops one
  // entry per note, in reverse. The flag tells the outgoing list from the incoming one.
  if (undo_) {
    undo_->overflow.emplace_back(true, source);
    undo_->overflow.emplace_back(false, target);
  }
  ++edge_count_;
  return e;
}

std::optional<EdgeData> DiskGraph::remove_edge(std::uint32_t e) {
  build_pending();
  if (!edge_live(e)) return std::nullopt;
  // Endpoint and properties are read before the removal is marked, because from then on
  // edge_endpoint answers with a blank record. Adjacency entries are not touched: walks and counts
  // skip them by the removed set.
  const EdgeEndpoint ep = edge_endpoint(e);
  EdgeData data(ep.connection_type, edge_property_list(e));
  if (removed_edges_.insert(e).second && undo_) undo_->removed.push_back(e);
  ++edge_changes_;
  note_change_below_mark();
  pending_edges_.erase(e);
  if (auto it = prop_overlay_.find(e); it != prop_overlay_.end()) {
    // The note must come before the overlay entry is erased, as it copies the entry.
    // prop_overlay_lists_ counts the entries that hold a list, so a deleted marker does not lower
    // it.
    note_prop(e);
    if (!it->second.deleted) --prop_overlay_lists_;
    prop_overlay_.erase(it);
  }
  --edge_count_;
  return data;
}

// Gives a record to be edited in place, made from the current type and properties on first use.
// Readers see the edits at once through edge_property_list; they reach the overlay, and its undo
// notes, when apply_pending_writes folds them. A relationship that is not live gives null.
EdgeData* DiskGraph::edge_data_mut(std::uint32_t e) {
  if (e >= next_edge_idx_ || !edge_live(e)) return nullptr;
  // The caller may add keys through the pointer, also to a record noted earlier, so the noted
  // state ends here even when the record already exists.
  pending_keys_noted_ = false;
  auto it = pending_edges_.find(e);
  if (it != pending_edges_.end()) return &it->second;
  EdgeData data(edge_endpoint(e).connection_type, edge_property_list(e));
  return &pending_edges_.emplace(e, std::move(data)).first->second;
}

// The result tells whether the type is known at all, which can be true without a single key. fn
// may receive a key more than once, from the noted set and again from unfolded records.
bool DiskGraph::relationship_property_keys(InternedKey type,
                                           FunctionRef<void(InternedKey)> fn) const {
  bool any = false;
  if (const RelationshipPropertyKeys::KeySet* keys = relationship_keys_.of(type)) {
    any = true;
    for (InternedKey k : *keys) fn(k);
  }
  if (pending_keys_noted_) return any;
  for (const auto& [e, data] : pending_edges_) {
    if (data.connection_type != type) continue;
    any = true;
    for (const auto& [k, v] : data.properties) fn(k);
  }
  return any;
}

RelationshipPropertyKeys DiskGraph::relationship_keys() const {
  RelationshipPropertyKeys out = relationship_keys_;
  if (!pending_keys_noted_)
    for (const auto& [e, data] : pending_edges_) out.note(data.connection_type, data.properties);
  return out;
}

void DiskGraph::note_pending_relationship_keys() {
  if (pending_keys_noted_) return;
  for (const auto& [e, data] : pending_edges_) relationship_keys_.note(data.connection_type, data.properties);
  pending_keys_noted_ = true;
}

// Rebuilds the key sets from the relationships themselves. It reads the property list of each live
// one, so the cost grows with the whole graph.
void DiskGraph::note_saved_relationship_keys() {
  for (std::uint32_t e = 0; e < next_edge_idx_; ++e)
    if (edge_live(e)) relationship_keys_.note(edge_endpoint(e).connection_type, edge_property_list(e));
}

// Must run before the overlay entry changes. An empty note means there was no entry, which
// rollback answers by erasing; that differs from a deleted marker, which is an entry and is put
// back as one.
void DiskGraph::note_prop(std::uint32_t e) {
  if (!undo_) return;
  auto it = prop_overlay_.find(e);
  undo_->props.emplace_back(
      e, it == prop_overlay_.end() ? std::nullopt : std::optional<EdgePropEntry>(it->second));
}

void DiskGraph::set_edge_props(std::uint32_t e, EdgeProperties props) {
  note_prop(e);
  if (published_ && e < published_->endpoints) changed_since_published_ = true;
  auto it = prop_overlay_.find(e);
  // The old entry leaves the count here and a new list joins it below, so replacing one list by
  // another keeps the number level.
  if (it != prop_overlay_.end() && !it->second.deleted) --prop_overlay_lists_;
  if (!props.empty()) {
    prop_overlay_.insert_or_assign(e, EdgePropEntry{false, std::move(props)});
    ++prop_overlay_lists_;
    return;
  }
  // Emptying a list that exists in the saved file needs a marker, or the saved one would show
  // again. With 100 saved records, clearing relationship 5 stores a marker, while clearing 140
  // just drops its overlay entry.
  if (persisted_props_ && e < persisted_props_->records()) {
    prop_overlay_.insert_or_assign(e, EdgePropEntry{true, {}});
  } else if (it != prop_overlay_.end()) {
    prop_overlay_.erase(it);
  }
}

void DiskGraph::apply_pending_writes() {
  if (!pending_edges_.empty()) {
    // The records are taken out of the member before they are folded, so reads made during the
    // loop see the overlay and not the unfolded copy. Relationships removed in the meantime are
    // passed over.
    auto pending = std::move(pending_edges_);
    pending_edges_.clear();
    for (auto& [e, data] : pending) {
      if (!edge_live(e)) continue;
      relationship_keys_.note(data.connection_type, data.properties);
      set_edge_props(e, std::move(data.properties));
    }
  }
  if (!node_overlay_.empty()) {
    auto overlay = std::move(node_overlay_);
    node_overlay_.clear();
    for (auto& [i, record] : overlay) {
      NodeSlot slot = node_slot(i);
      if (!slot.live()) continue;
      // A record still tied to a store row needs its slot updated and perhaps its title written.
      // The title is compared first, so an unchanged one does not make a private copy of a shared
      // store, and a null title leaves the stored one in place.
      if (record.is_columnar()) {
        slot.node_type = record.node_type;
        slot.row = record.row();
        auto it = stores_.find(slot.node_type);
        if (it != stores_.end()) {
          // The record's title may have been changed in place.
          const std::optional<Value> stored = store_title(*it->second, slot.row);
          if (stored && !(*stored == record.title) && !record.title.is_null())
            it->second.make_mut().set_title(slot.row, record.title);
        }
      } else {
        slot.node_type = record.node_type;
        slot.row = disk_push_store_row(stores_, record);
      }
      set_node_slot(i, slot);
    }
  }
  // Runs even when nothing was pending, so a write also lets go of records pinned outside a scope.
  // References obtained without a pin_guard token therefore end at the next write.
  release_pins_now();
}

// ---------------------------------------------------------------------------------------------
// statements

void DiskGraph::begin_statement() {
  // Earlier edits are folded before the undo state exists. They then belong to the state rollback
  // returns to, and rollback may clear the unfolded records without losing writes from before the
  // statement.
  build_pending();
  apply_pending_writes();
  DiskUndo u;
  u.node_count = node_count_;
  u.edge_count = edge_count_;
  u.next_edge_idx = next_edge_idx_;
  // Lengths are enough for the appended lists: a statement adds at the end, and changes to older
  // appended slots are noted one by one in set_node_slot.
  u.appended_slots = appended_slots_.size();
  u.appended_endpoints = appended_endpoints_.size();
  u.prop_overlay_lists = prop_overlay_lists_;
  u.free_node_slots = free_node_slots_;
  // The stores are shared until written: the statement's first write to a store copies it.
  u.stores = stores_;
  // Set last, so the folding above leaves no notes in this statement's undo state.
  undo_ = std::move(u);
}

void DiskGraph::commit_statement() {
  // The statement has written the records it was handed: their keys are noted now, so that
  // readers need not look through them until the next write.
  note_pending_relationship_keys();
  if (undo_) {
    // The numbers of nodes removed by the statement become free for reuse now that the removal
    // stands.
    const std::vector<std::uint32_t>& parked = undo_->parked_node_slots;
    free_node_slots_.insert(free_node_slots_.end(), parked.begin(), parked.end());
  }
  undo_.reset();
}

void DiskGraph::rollback_statement() {
  if (!undo_) return;
  // The undo state is taken out of the member first, so nothing done while restoring can add notes
  // to it.
  DiskUndo u = std::move(*undo_);
  undo_.reset();
  pending_edges_.clear();
  node_overlay_.clear();
  // Notes are replayed from the newest to the oldest. Where one relationship was changed several
  // times the oldest note is applied last, and that is the state before the statement.
  for (auto it = u.props.rbegin(); it != u.props.rend(); ++it) {
    if (it->second) prop_overlay_.insert_or_assign(it->first, std::move(*it->second));
    else prop_overlay_.erase(it->first);
  }
  for (std::uint32_t e : u.removed) removed_edges_.erase(e);
  for (auto it = u.overflow.rbegin(); it != u.overflow.rend(); ++it) {
    auto& map = it->first ? overflow_out_ : overflow_in_;
    auto found = map.find(it->second);
    // Each note stands for one appended entry, so an absent or empty list means that notes and
    // lists disagree. Popping on regardless would take away a relationship from before the
    // statement.
    TOVLEX_CHECK(found != map.end() && !found->second.empty(),
                 "DiskGraph undo of an overflow entry that is not there");
    found->second.pop_back();
    if (found->second.empty()) map.erase(found);
  }
  // Slots are put back before the appended list is shortened below, so notes on slots added by
  // this statement still find their place and then vanish with it.
  for (auto it = u.slots.rbegin(); it != u.slots.rend(); ++it) {
    const std::uint32_t i = it->first;
    if (i >= mapped_nodes_) {
      const std::uint64_t k = i - mapped_nodes_;
      if (k < appended_slots_.size() && it->second) appended_slots_[k] = *it->second;
    } else if (it->second) {
      slot_overrides_.insert_or_assign(i, *it->second);
    } else {
      slot_overrides_.erase(i);
    }
  }
  appended_slots_.resize(u.appended_slots);
  appended_endpoints_.resize(u.appended_endpoints);
  node_count_ = u.node_count;
  edge_count_ = u.edge_count;
  next_edge_idx_ = u.next_edge_idx;
  prop_overlay_lists_ = u.prop_overlay_lists;
  free_node_slots_ = std::move(u.free_node_slots);
  // The stores come back by taking the shared copies kept at the start, which also undoes new
  // rows, titles and row tombstones.
  stores_ = std::move(u.stores);
  // The change counters go forward instead of returning to their old values, so a value seen
  // during the statement does not come to stand for a different state afterwards.
  ++node_changes_;
  ++edge_changes_;
  release_pins_now();
}

// ---------------------------------------------------------------------------------------------
// writing ownership

void DiskGraph::detach_into_copy_dir() {
  // The new directory is made before a member changes, so a failure leaves the graph as it was. It
  // is built from the former copy directory, if there was one.
  auto dir = std::make_shared<DiskCopyDir>(copy_dir_);
  published_.reset();
  graph_dir_ = dir->path;
  // The working directory moves to the retained list instead of being dropped, so it lives on with
  // this graph while a new one is made under the new directory.
  if (working_dir_) retained_working_.push_back(std::move(working_dir_));
  working_dir_.reset();
  lease_.reset();
  // A fresh registry goes with the new directory, since the former one has ended. Operations
  // registered earlier still release into the old one through their handles.
  registry_ = std::make_shared<DiskWriterRegistry>();
  copy_dir_ = std::move(dir);
}

// Returns false for a graph without a directory, which then changes in memory without a lease.
// Otherwise it returns true with an active lease of this process or throws; an inactive lease is
// replaced by a newly acquired one.
bool DiskGraph::hold_writer_lease() {
  bool ended;
  {
    std::lock_guard lock(registry_->mu);
    // The flag is copied out and the lock released before detaching, because detaching replaces
    // registry_ and may destroy the mutex that would still be held.
    ended = registry_->ended;
  }
  if (ended) detach_into_copy_dir();
  if (graph_dir_.empty()) return false;  // hand-made sections: nothing on disk to own
  bool active = false;
  if (lease_) {
    std::lock_guard lock(lease_->mu);
    active = lease_->active;
    // A child forked from the writer holds a copy of the lease, not the ownership.
    if (active && !lease_->owner.here())
      throw EngineError::file_io(forked_child_refusal(lease_->owner.pid()),
                                 IoKind::PermissionDenied);
  }
  if (!active) lease_ = DiskWriterRegistry::acquire(registry_, graph_dir_);
  return true;
}

void DiskGraph::ensure_working_dir() {
  // The lease comes before the directory is touched, so no folder is made under a root that
  // another writer owns. Calling again with a working directory in place only renews this check.
  if (!hold_writer_lease()) return;
  if (working_dir_) return;
  auto wd = std::make_shared<DiskWorkingDir>();
  const std::filesystem::path root = std::filesystem::path(graph_dir_) /
      fmt::format(".working-{}-{}", ::getpid(), disk_next_working_number());
  std::error_code ec;
  std::filesystem::create_directories(root / "seg_000", ec);
  if (ec) throw EngineError::io("create directory", (root / "seg_000").string(), ec.value());
  wd->root = root.string();
  wd->seg = (root / "seg_000").string();
  // Assigned after both folders exist, so a failed creation leaves the member empty and the next
  // call tries again under a new number.
  working_dir_ = std::move(wd);
}

// The first value tells whether the outgoing adjacency is mapped from a file. The second counts
// overlay entries with deleted markers included, so it can exceed prop_overlay_lists_.
std::pair<bool, std::uint64_t> DiskGraph::mode_info() const {
  return {sections_->out_edges.is_mapped(), prop_overlay_.size()};
}

}  // namespace tovlex
