// StableGraph: a directed multigraph whose node and edge indices never move.
//
// Indices are 32-bit; 0xFFFFFFFF means "no index" and ends every list. Removing a node or an edge
// leaves a vacant slot at its index. Vacant slots are chained into one free list per kind and
// reused last-in first-out (the most recently vacated slot is handed out first); only when the
// list is empty does an array grow at its end. Indexes, selections and statement journals hold
// these numbers, so the reuse order is part of the behaviour, not an implementation detail.
// Node slots vacated inside a write statement are parked until the statement ends (see "parked
// node slots" below), so reuse runs last-in first-out from one statement to the next.
//
// Each node carries the heads of its outgoing and incoming edge lists; each edge carries its two
// endpoints and the next edge of its source's outgoing list and of its target's incoming list.
// A new edge is linked at the head of both lists, so a walk runs from the newest edge to the
// oldest.
//
// The slots are kept as parallel arrays: the links (16 bytes per edge, 8 per node) apart from
// the payloads, and one liveness byte per node. A walk of one node's edges reads link entries and
// payloads by index into contiguous arrays (no pointer per edge); edges added for one node in a
// row sit next to each other in both. A walk over all nodes reads the liveness bytes only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/util/error.h"
#include "engine/util/huge_pages.h"
#include "engine/util/prefetch.h"
#include "engine/util/slot_allocator.h"

namespace tovlex {

inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;

// Direction of an edge walk: Outgoing peers are targets, Incoming peers are sources.
enum class Direction : std::uint8_t { Outgoing = 0, Incoming = 1 };

struct NodeLinks {
  // Vacant slot: next[0] chains the free list.
  std::uint32_t next[2] = {kNoIndex, kNoIndex};  // first outgoing, first incoming edge
};

// The two endpoints of an edge to be added.
struct EdgeEnds {
  std::uint32_t source = 0;
  std::uint32_t target = 0;
};

struct EdgeLinks {
  // Vacant slot: next[0] chains the free list and both ends are kNoIndex.
  std::uint32_t next[2] = {kNoIndex, kNoIndex};  // next outgoing of source, next incoming of target
  std::uint32_t node[2] = {kNoIndex, kNoIndex};  // source, target
};

template <class N, class E>
class StableGraph {
 public:
  template <class T>
  using Slots = std::vector<T, SlotAllocator<T>>;
  using NodeSlots = Slots<std::optional<N>>;
  using EdgeSlots = Slots<std::optional<E>>;

  StableGraph() = default;

  // Builds a graph from its slots in one pass over them, in the state that filling every slot in
  // ascending order and then emptying the vacant ones in ascending order would leave: each free
  // list hands out its highest vacant slot first, then the next lower one; each node's lists run
  // from its highest-numbered edge down, as if the live edges had been added in slot order.
  // (Doing that through add and remove costs time quadratic in the vacant edges of one node.)
  //
  // `endpoints[e]` is the (source, target) of edge slot e, read only when the slot is live. Every
  // live edge must join live nodes, and each kind must have fewer than kNoIndex slots: a breach
  // is the caller's bug (InternalError), so untrusted input has to be checked before the call.
  static StableGraph from_slots(
      std::vector<std::optional<N>> nodes, std::vector<std::optional<E>> edges,
      const std::vector<std::pair<std::uint32_t, std::uint32_t>>& endpoints) {
    NodeSlots n(std::make_move_iterator(nodes.begin()), std::make_move_iterator(nodes.end()));
    EdgeSlots e(std::make_move_iterator(edges.begin()), std::make_move_iterator(edges.end()));
    return from_slots(std::move(n), std::move(e), endpoints);
  }
  static StableGraph from_slots(
      NodeSlots nodes, EdgeSlots edges,
      const std::vector<std::pair<std::uint32_t, std::uint32_t>>& endpoints) {
    TOVLEX_CHECK(nodes.size() < kNoIndex, "StableGraph::from_slots: node indices exhausted");
    TOVLEX_CHECK(edges.size() < kNoIndex, "StableGraph::from_slots: edge indices exhausted");
    TOVLEX_CHECK(endpoints.size() == edges.size(),
                 "StableGraph::from_slots: one endpoint pair per edge slot");
    StableGraph g;
    const auto node_slots = static_cast<std::uint32_t>(nodes.size());
    g.node_live_.assign(node_slots, 0);
    g.node_links_.assign(node_slots, NodeLinks{});
    for (std::uint32_t i = 0; i < node_slots; ++i) {
      if (nodes[i].has_value()) {
        g.node_live_[i] = 1;
        ++g.node_count_;
      } else {
        g.node_links_[i].next[0] = g.free_node_;
        g.free_node_ = i;
      }
    }
    g.node_weights_ = std::move(nodes);

    const auto edge_slots = static_cast<std::uint32_t>(edges.size());
    g.edge_links_.assign(edge_slots, EdgeLinks{});
    for (std::uint32_t e = 0; e < edge_slots; ++e) {
      EdgeLinks& l = g.edge_links_[e];
      if (!edges[e].has_value()) {
        l.next[0] = g.free_edge_;
        g.free_edge_ = e;
        continue;
      }
      const auto [a, b] = endpoints[e];
      TOVLEX_CHECK(g.contains_node(a) && g.contains_node(b),
                   "StableGraph::from_slots: endpoint is not a live node");
      g.link_edge(e, a, b);
      ++g.edge_count_;
    }
    g.edge_weights_ = std::move(edges);
    return g;
  }

  std::size_t node_slot_count() const noexcept { return node_weights_.size(); }
  std::size_t edge_slot_count() const noexcept { return edge_weights_.size(); }
  std::uint64_t node_count() const noexcept { return node_count_; }
  std::uint64_t edge_count() const noexcept { return edge_count_; }

  void reserve(std::size_t nodes, std::size_t edges) {
    node_live_.reserve(nodes);
    node_weights_.reserve(nodes);
    node_links_.reserve(nodes);
    edge_weights_.reserve(edges);
    edge_links_.reserve(edges);
  }

  // Room for `nodes` more nodes and `edges` more edges, so that a bulk load appends without
  // regrowing the arrays on the way. Vacant slots are handed out before an array grows, so they
  // count towards the room. A request that fits changes nothing; one that does not grows each
  // array to at least twice its capacity, so that many small requests in a row still cost
  // amortised constant time per slot instead of one reallocation each.
  void reserve_additional(std::size_t nodes, std::size_t edges) {
    const std::size_t free_nodes = node_live_.size() - node_count_;
    const std::size_t free_edges = edge_weights_.size() - edge_count_;
    if (nodes > free_nodes) {
      const std::size_t want = node_live_.size() + (nodes - free_nodes);
      grow_to(node_live_, want);
      grow_to(node_weights_, want);
      grow_to(node_links_, want);
    }
    if (edges > free_edges) {
      const std::size_t want = edge_weights_.size() + (edges - free_edges);
      grow_to(edge_weights_, want);
      grow_to(edge_links_, want);
    }
  }

  // Where the slot arrays keep their large blocks from now on: nameless files in `space`, or
  // the heap when it is null. What the arrays hold moves to blocks of the new kind.
  void use_slot_space(const std::shared_ptr<const SlotSpace>& space) {
    rehome(node_weights_, space);
    rehome(node_links_, space);
    rehome(node_live_, space);
    rehome(edge_weights_, space);
    rehome(edge_links_, space);
  }
  // Hands the pages of the slot arrays kept in files back to the page cache (see
  // slot_allocator.h); arrays on the heap are left as they are. Nothing read changes.
  void release_record_pages() const noexcept {
    release_array(node_weights_);
    release_array(node_links_);
    release_array(node_live_);
    release_array(edge_weights_);
    release_array(edge_links_);
  }
  // The same for the edge arrays from slot `from` on.
  void release_edge_pages(std::size_t from) const noexcept {
    release_array(edge_weights_, from);
    release_array(edge_links_, from);
  }
  // Bytes of the slot arrays' blocks that are kept in files.
  std::size_t record_bytes_in_files() const noexcept {
    return file_bytes(node_weights_) + file_bytes(node_links_) + file_bytes(node_live_) +
           file_bytes(edge_weights_) + file_bytes(edge_links_);
  }

  // ---- reads ----
  bool contains_node(std::uint32_t i) const noexcept {
    return i < node_live_.size() && node_live_[i] != 0;
  }
  bool contains_edge(std::uint32_t e) const noexcept {
    return e < edge_weights_.size() && edge_weights_[e].has_value();
  }
  const N* node_weight(std::uint32_t i) const noexcept {
    return contains_node(i) ? &*node_weights_[i] : nullptr;
  }
  N* node_weight_mut(std::uint32_t i) noexcept {
    return contains_node(i) ? &*node_weights_[i] : nullptr;
  }
  const E* edge_weight(std::uint32_t e) const noexcept {
    return contains_edge(e) ? &*edge_weights_[e] : nullptr;
  }
  E* edge_weight_mut(std::uint32_t e) noexcept {
    return contains_edge(e) ? &*edge_weights_[e] : nullptr;
  }
  // (source, target) of a live edge.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> edge_endpoints(
      std::uint32_t e) const noexcept {
    if (!contains_edge(e)) return std::nullopt;
    return std::pair{edge_links_[e].node[0], edge_links_[e].node[1]};
  }
  // Head of a live node's list in direction d; kNoIndex otherwise.
  std::uint32_t first_edge(std::uint32_t i, Direction d) const noexcept {
    return contains_node(i) ? node_links_[i].next[static_cast<int>(d)] : kNoIndex;
  }

  // Raw slot arrays for cursors that step in place.
  const std::optional<N>* node_weights() const noexcept { return node_weights_.data(); }
  // One byte per node slot: nonzero when the slot holds a node.
  const std::uint8_t* node_live() const noexcept { return node_live_.data(); }
  const std::optional<E>* edge_weights() const noexcept { return edge_weights_.data(); }
  const EdgeLinks* edge_links() const noexcept { return edge_links_.data(); }
  const NodeLinks* node_links() const noexcept { return node_links_.data(); }

  // Starts loading what add_edge will touch at node i (its live flag and list heads), so a loop
  // adding edges between scattered nodes can overlap those cache misses. Changes nothing.
  void prefetch_node(std::uint32_t i) const noexcept {
    if (i < node_live_.size()) {
      prefetch_for_read(node_live_.data() + i);
      prefetch_for_read(node_links_.data() + i);
    }
  }

  // ---- parked node slots ----
  // While a write statement runs, the node slots it vacates are parked (remove_node with `park`):
  // held apart from the free list, so that a node the statement creates later never lands on the
  // slot of one it deleted (bindings and values taken before the deletion name nodes by slot).
  // add_node with `from_parked` takes the most recently parked slot before the free list: a
  // failed statement's undo re-inserts its removed nodes that way, each on its old slot.
  // Releasing puts what is still parked on top of the free list in the order it was vacated, the
  // state vacating the slots without parking would have left.
  bool has_parked_nodes() const noexcept { return parked_node_ != kNoIndex; }
  void release_parked_nodes() noexcept {
    if (parked_node_ == kNoIndex) return;
    node_links_[parked_tail_].next[0] = free_node_;
    free_node_ = parked_node_;
    parked_node_ = parked_tail_ = kNoIndex;
  }

  // ---- changes ----
  std::uint32_t add_node(N weight, bool from_parked = false) {
    std::uint32_t i;
    std::uint32_t& list = from_parked && parked_node_ != kNoIndex ? parked_node_ : free_node_;
    if (list != kNoIndex) {
      i = list;
      list = node_links_[i].next[0];
      if (parked_node_ == kNoIndex) parked_tail_ = kNoIndex;
      node_links_[i] = NodeLinks{};
      node_weights_[i].emplace(std::move(weight));
      node_live_[i] = 1;
    } else {
      TOVLEX_CHECK(node_weights_.size() < kNoIndex, "StableGraph::add_node: node indices exhausted");
      i = static_cast<std::uint32_t>(node_weights_.size());
      make_room_for_one(node_weights_);
      make_room_for_one(node_links_);
      make_room_for_one(node_live_);
      node_weights_.emplace_back(std::move(weight));
      node_links_.emplace_back();
      node_live_.push_back(1);
    }
    ++node_count_;
    return i;
  }

  // Appends `count` nodes at the end of the node arrays, node k holding make(k), and returns the
  // index of the first: the state adding them one by one would leave when no slot is vacant,
  // which is required. A failing make keeps the nodes before it.
  template <class Make>
  std::uint32_t append_nodes(std::size_t count, Make&& make) {
    TOVLEX_CHECK(free_node_ == kNoIndex && parked_node_ == kNoIndex,
                 "StableGraph::append_nodes: vacant node slots");
    TOVLEX_CHECK(count < kNoIndex - node_weights_.size(),
                 "StableGraph::add_node: node indices exhausted");
    const auto base = static_cast<std::uint32_t>(node_weights_.size());
    grow_to(node_live_, base + count);
    grow_to(node_weights_, base + count);
    grow_to(node_links_, base + count);
    for (std::size_t k = 0; k < count; ++k) {
      node_weights_.emplace_back(make(k));
      node_links_.emplace_back();
      node_live_.push_back(1);
      ++node_count_;
    }
    return base;
  }

  // Both endpoints must be live nodes.
  std::uint32_t add_edge(std::uint32_t a, std::uint32_t b, E weight) {
    TOVLEX_CHECK(contains_node(a) && contains_node(b),
                 "StableGraph::add_edge: endpoint is not a live node");
    std::uint32_t e;
    if (free_edge_ != kNoIndex) {
      e = free_edge_;
      free_edge_ = edge_links_[e].next[0];
      edge_weights_[e].emplace(std::move(weight));
    } else {
      TOVLEX_CHECK(edge_weights_.size() < kNoIndex, "StableGraph::add_edge: edge indices exhausted");
      e = static_cast<std::uint32_t>(edge_weights_.size());
      make_room_for_one(edge_weights_);
      make_room_for_one(edge_links_);
      edge_weights_.emplace_back(std::move(weight));
      edge_links_.emplace_back();
    }
    link_edge(e, a, b);
    ++edge_count_;
    return e;
  }

  // Appends `count` edges at the end of the edge arrays and returns the index of the first,
  // leaving the state that adding them one by one in order would leave. A graph with vacant edge
  // slots would hand those out first, so it must have none. `ends(k)` gives the endpoints of
  // edge k (live nodes); `fill(k, weight)` sets its payload, which starts default-constructed.
  // Each edge is complete before the next is started, so a failure keeps the ones before it.
  // Endpoints a few edges ahead are fetched early: a load's endpoints lie scattered over the
  // node arrays, and overlapping those misses is most of the gain over add_edge. The arrays get
  // room for `room` new edges (at least `count`): a load appending in steps sizes them once,
  // while only each step's own pages are prepared.
  template <class Ends, class Fill>
  std::uint32_t append_edges(std::size_t count, Ends&& ends, Fill&& fill, std::size_t room = 0) {
    TOVLEX_CHECK(free_edge_ == kNoIndex, "StableGraph::append_edges: vacant edge slots");
    room = std::max(room, count);
    TOVLEX_CHECK(room < kNoIndex - edge_weights_.size(),
                 "StableGraph::add_edge: edge indices exhausted");
    const auto base = static_cast<std::uint32_t>(edge_weights_.size());
    grow_to(edge_weights_, base + room, count);
    grow_to(edge_links_, base + room, count);
    constexpr std::size_t kAhead = 16;
    auto fetch = [&](std::size_t k) {
      const EdgeEnds next = ends(k);
      prefetch_node(next.source);
      prefetch_node(next.target);
    };
    for (std::size_t k = 0; k < count && k < kAhead; ++k) fetch(k);
    for (std::size_t k = 0; k < count; ++k) {
      if (k + kAhead < count) fetch(k + kAhead);
      const EdgeEnds at = ends(k);
      const std::uint32_t a = at.source;
      const std::uint32_t b = at.target;
      TOVLEX_CHECK(contains_node(a) && contains_node(b),
                   "StableGraph::add_edge: endpoint is not a live node");
      E& weight = edge_weights_.emplace_back(std::in_place).value();
      try {
        fill(k, weight);
      } catch (...) {
        edge_weights_.pop_back();
        throw;
      }
      edge_links_.emplace_back();
      link_edge(static_cast<std::uint32_t>(base + k), a, b);
      ++edge_count_;
    }
    return base;
  }

  std::optional<E> remove_edge(std::uint32_t e) {
    if (!contains_edge(e)) return std::nullopt;
    EdgeLinks l = edge_links_[e];
    unlink(l.node[0], Direction::Outgoing, e, l.next[0]);
    unlink(l.node[1], Direction::Incoming, e, l.next[1]);
    std::optional<E> out = std::move(edge_weights_[e]);
    edge_weights_[e].reset();
    edge_links_[e] = EdgeLinks{};
    edge_links_[e].next[0] = free_edge_;
    free_edge_ = e;
    --edge_count_;
    return out;
  }

  // The node's incident edges in the order remove_node vacates them: its outgoing list from the
  // head, then its incoming list from the head without self-loops (listed once, as outgoing).
  std::vector<std::uint32_t> incident_edges(std::uint32_t i) const {
    std::vector<std::uint32_t> out;
    if (!contains_node(i)) return out;
    for (std::uint32_t e = node_links_[i].next[0]; e != kNoIndex; e = edge_links_[e].next[0]) {
      TOVLEX_CHECK(contains_edge(e), "StableGraph: vacant edge slot inside an adjacency list");
      out.push_back(e);
    }
    for (std::uint32_t e = node_links_[i].next[1]; e != kNoIndex; e = edge_links_[e].next[1]) {
      TOVLEX_CHECK(contains_edge(e), "StableGraph: vacant edge slot inside an adjacency list");
      if (edge_links_[e].node[0] != i) out.push_back(e);
    }
    return out;
  }

  // Vacates the node's incident edges (in incident_edges order), then its slot.
  std::optional<N> remove_node(std::uint32_t i, bool park = false) {
    if (!contains_node(i)) return std::nullopt;
    for (std::uint32_t e : incident_edges(i)) remove_edge(e);
    std::optional<N> out = std::move(node_weights_[i]);
    node_weights_[i].reset();
    node_live_[i] = 0;
    node_links_[i] = NodeLinks{};
    if (park) {
      node_links_[i].next[0] = parked_node_;
      if (parked_node_ == kNoIndex) parked_tail_ = i;
      parked_node_ = i;
    } else {
      node_links_[i].next[0] = free_node_;
      free_node_ = i;
    }
    --node_count_;
    return out;
  }

 private:
  template <class T>
  static void rehome(Slots<T>& v, const std::shared_ptr<const SlotSpace>& space) {
    Slots<T> fresh{SlotAllocator<T>(space)};
    fresh.reserve(v.capacity());
    for (T& x : v) fresh.push_back(std::move(x));
    v = std::move(fresh);
  }
  template <class T>
  static void release_array(const Slots<T>& v, std::size_t from = 0) noexcept {
    if (from < v.size()) release_slot_pages(v.data() + from, (v.size() - from) * sizeof(T));
  }
  template <class T>
  static std::size_t file_bytes(const Slots<T>& v) noexcept {
    const std::size_t bytes = v.capacity() * sizeof(T);
    return slot_in_file(v.data(), bytes) ? bytes : 0;
  }

  // Takes edge e out of node n's list in direction d; e's successor there is `after`.
  void unlink(std::uint32_t n, Direction d, std::uint32_t e, std::uint32_t after) {
    const int k = static_cast<int>(d);
    std::uint32_t* link = &node_links_[n].next[k];
    while (*link != e) {
      TOVLEX_CHECK(*link != kNoIndex, "StableGraph: edge missing from its endpoint's list");
      link = &edge_links_[*link].next[k];
    }
    *link = after;
  }

  // Capacity for `want` slots (never past the index limit), doubling at the least.
  // Makes edge slot e join a to b, at the head of a's outgoing and b's incoming lists.
  void link_edge(std::uint32_t e, std::uint32_t a, std::uint32_t b) noexcept {
    EdgeLinks& l = edge_links_[e];
    l.node[0] = a;
    l.node[1] = b;
    l.next[0] = node_links_[a].next[0];
    l.next[1] = node_links_[b].next[1];
    node_links_[a].next[0] = e;
    node_links_[b].next[1] = e;
  }

  // A full array about to take one more element doubles here rather than inside the vector, so
  // that an array kept in a file takes the stepwise path of grow_capacity.
  template <class T>
  static void make_room_for_one(Slots<T>& v) {
    if (v.size() == v.capacity())
      grow_capacity(v, std::min<std::size_t>(std::max<std::size_t>(2 * v.capacity(), 1), kNoIndex));
  }

  // Capacity for `cap` elements. A vector grows by moving every element into the new block and
  // only then letting the old one go, which for an array kept in a file makes both blocks
  // resident at once: the old one read back page by page, the new one written. So an array in
  // a file moves into its new block a step at a time instead, each step's pages of both blocks
  // handed back to the page cache once moved (they keep their bytes), and the moved-from
  // elements are destroyed from the end a step at a time the same way; only a step of each
  // block is resident at any moment. Moves that may throw, and arrays on the heap, take the
  // vector's own growth.
  template <class T>
  static void grow_capacity(Slots<T>& v, std::size_t cap) {
    if (cap <= v.capacity()) return;
    if constexpr (std::is_nothrow_move_constructible_v<T>) {
      if (v.size() * sizeof(T) >= kGrowStepBytes && slot_in_file(v.data(), v.capacity() * sizeof(T))) {
        Slots<T> fresh{v.get_allocator()};
        fresh.reserve(cap);
        constexpr std::size_t step = std::max<std::size_t>(kGrowStepBytes / sizeof(T), 1);
        const std::size_t n = v.size();
        for (std::size_t at = 0; at < n; at += step) {
          const std::size_t end = std::min(n, at + step);
          for (std::size_t k = at; k < end; ++k) fresh.push_back(std::move(v[k]));
          release_slot_pages(v.data() + at, (end - at) * sizeof(T));
          release_slot_pages(fresh.data() + at, (end - at) * sizeof(T));
        }
        if constexpr (!std::is_trivially_destructible_v<T>) {
          while (!v.empty()) {
            const std::size_t keep = v.size() > step ? v.size() - step : 0;
            v.erase(v.begin() + static_cast<std::ptrdiff_t>(keep), v.end());
            release_slot_pages(v.data() + keep, std::min(step, v.capacity() - keep) * sizeof(T));
          }
        }
        v = std::move(fresh);
        return;
      }
    }
    v.reserve(cap);
  }
  // The share of an array in a file that grow_capacity moves in one step.
  static constexpr std::size_t kGrowStepBytes = std::size_t{1} << 20;

  // Capacity for `want` elements; the pages of the next `fill` elements (all the new room by
  // default) are prepared for filling.
  template <class T>
  static void grow_to(Slots<T>& v, std::size_t want, std::size_t fill = ~std::size_t{0}) {
    want = std::min<std::size_t>(want, kNoIndex);
    const bool grows = want > v.capacity();
    if (grows) grow_capacity(v, std::min<std::size_t>(std::max(want, 2 * v.capacity()), kNoIndex));
    if (fill == ~std::size_t{0}) {
      if (grows) prepare_growth_for_fill(v, want - v.size());
    } else {
      prepare_growth_for_fill(v, fill);
    }
  }

  NodeSlots node_weights_;
  Slots<NodeLinks> node_links_;
  Slots<std::uint8_t> node_live_;
  EdgeSlots edge_weights_;
  Slots<EdgeLinks> edge_links_;
  std::uint32_t free_node_ = kNoIndex;
  std::uint32_t free_edge_ = kNoIndex;
  // The parked node slots, newest first, chained like the free list; the tail is the oldest.
  std::uint32_t parked_node_ = kNoIndex;
  std::uint32_t parked_tail_ = kNoIndex;
  std::uint64_t node_count_ = 0;
  std::uint64_t edge_count_ = 0;
};

}  // namespace tovlex
