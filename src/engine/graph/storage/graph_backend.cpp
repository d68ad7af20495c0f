#include "engine/graph/storage/graph_backend.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/forked_graph.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/util/error.h"

namespace tovlex {

std::string_view storage_mode_text(StorageMode mode) noexcept {
  switch (mode) {
    case StorageMode::Memory: return "memory";
    case StorageMode::Mapped: return "mapped";
    case StorageMode::Disk: return "disk";
  }
  return "memory";
}

std::optional<StorageMode> storage_mode_from_text(std::string_view name) noexcept {
  if (name == "memory" || name == "default") return StorageMode::Memory;
  if (name == "mapped") return StorageMode::Mapped;
  if (name == "disk") return StorageMode::Disk;
  return std::nullopt;
}

namespace {

using Kind = GraphBackend::Kind;

[[noreturn]] void unreachable_fork() {
  throw InternalError("GraphBackend",
                      "internal error: entered unreachable code: flatten_fork above collapsed the "
                      "overlay");
}

// The memory-like slots of an innermost Memory or Mapped backend, else null.
const GraphSlots* slots_of(const GraphBackend& b) {
  // One walk to the innermost backend, not one per kind asked about: every node read comes here.
  const GraphBackend::Variant& v = b.innermost().variant();
  if (const auto* m = std::get_if<Arc<MemoryGraph>>(&v)) return m->get();
  if (const auto* m = std::get_if<Arc<MappedGraph>>(&v)) return m->get();
  return nullptr;
}

// The graph whose edges an innermost in-memory backend walks: its own, or a fork's base.
const NodeGraph* edge_graph_of(const GraphBackend& b) {
  if (const GraphSlots* s = slots_of(b)) return &s->graph;
  if (const ForkedGraph* f = b.as_forked()) return &f->base->graph;
  return nullptr;
}

std::optional<NodeView> view_from(const NodeData* r, const ColumnStoreMap& stores) {
  if (!r) return std::nullopt;
  if (!r->is_columnar() || stores.empty()) return NodeView{r, nullptr, 0};
  auto it = stores.find(r->node_type);
  if (it == stores.end()) return NodeView{r, nullptr, 0};
  return NodeView{r, it->second.get(), r->row()};
}

// Lets every wrapper above a live node capture it before it changes.
void capture_node_change(GraphBackend& b, std::uint32_t i) {
  GraphBackend* level = &b;
  while (RecordingGraph* rec = level->recording_mut()) {
    if (rec->inner.node_record(i) != nullptr) rec->note_node_change(i);
    level = &rec->inner;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// cursors and walks

EdgeCursor EdgeCursor::memory(const NodeGraph& g, std::uint32_t node, Direction d) {
  EdgeCursor c;
  c.dir_ = d;
  c.weights_ = g.edge_weights();
  c.links_ = g.edge_links();
  c.count_ = g.edge_slot_count();
  c.next_ = g.first_edge(node, d);
  return c;
}

EdgeCursor EdgeCursor::disk(DiskStep step) {
  EdgeCursor c;
  c.disk_ = std::move(step);
  return c;
}

std::optional<EdgeRef> EdgeCursor::vacant_slot() {
  TOVLEX_CHECK(dir_ == Direction::Outgoing, "incoming adjacency list reached a vacant edge slot");
  next_ = kNoIndex;
  return std::nullopt;
}

EdgeIndexIter EdgeIndexIter::memory(const NodeGraph& g) {
  EdgeIndexIter it;
  it.weights_ = g.edge_weights();
  it.end_ = g.edge_slot_count();
  return it;
}

EdgeIndexIter EdgeIndexIter::disk(const DiskGraph& g) {
  EdgeIndexIter it;
  it.disk_ = &g;
  it.end_ = g.next_edge_index();
  return it;
}

std::optional<std::uint32_t> EdgeIndexIter::disk_next() {
  while (pos_ < end_) {
    const auto e = static_cast<std::uint32_t>(pos_++);
    if (!disk_->edge_endpoint(e).tombstone()) return e;
  }
  return std::nullopt;
}

NodeIndexIter NodeIndexIter::memory(const NodeGraph& g) {
  NodeIndexIter it;
  it.live_ = g.node_live();
  it.end_ = g.node_slot_count();
  return it;
}

NodeIndexIter NodeIndexIter::fork(const NodeGraph& base, std::uint32_t start, std::uint32_t end) {
  NodeIndexIter it = memory(base);
  it.range_pos_ = start;
  it.range_end_ = end;
  return it;
}

NodeIndexIter NodeIndexIter::disk(const DiskGraph& g) {
  NodeIndexIter it;
  it.disk_ = &g;
  it.end_ = g.node_slot_capacity();
  return it;
}

std::optional<std::uint32_t> NodeIndexIter::disk_next() {
  while (pos_ < end_) {
    const auto i = static_cast<std::uint32_t>(pos_++);
    if (disk_->node_slot(i).live()) return i;
  }
  return std::nullopt;
}

AllEdgesIter::AllEdgesIter(const GraphBackend& b) : indices_(b.edge_indices()) {
  const GraphBackend& in = b.innermost();
  disk_ = in.as_disk();
  if (disk_ == nullptr) edges_ = edge_graph_of(in);
}

std::optional<std::tuple<std::uint32_t, std::uint32_t, InternedKey>> AllEdgesIter::next() {
  auto e = indices_.next();
  if (!e) return std::nullopt;
  if (disk_ != nullptr) {
    EdgeEndpoint ep = disk_->edge_endpoint(*e);
    return std::tuple{ep.source, ep.target, ep.connection_type};
  }
  const EdgeLinks& l = edges_->edge_links()[*e];
  return std::tuple{l.node[0], l.node[1], edges_->edge_weight(*e)->connection_type};
}

bool edge_reused_in_match(std::span<const MatchBinding> bound,
                          const std::vector<std::uint32_t>* extra_steps,
                          const MatchBinding& candidate) {
  if (candidate.kind == MatchBinding::Kind::Other) return false;
  for (std::uint32_t e : candidate.edges) {
    if (extra_steps && std::find(extra_steps->begin(), extra_steps->end(), e) != extra_steps->end())
      return true;
    for (const MatchBinding& b : bound) {
      if (b.kind == MatchBinding::Kind::Other) continue;
      if (std::find(b.edges.begin(), b.edges.end(), e) != b.edges.end()) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// construction and variant access

GraphBackend::GraphBackend() : v_(make_arc<MemoryGraph>()) {}
GraphBackend::GraphBackend(Variant v) : v_(std::move(v)) {}
GraphBackend::GraphBackend(GraphBackend&&) noexcept = default;
GraphBackend& GraphBackend::operator=(GraphBackend&&) noexcept = default;
GraphBackend::~GraphBackend() = default;

GraphBackend GraphBackend::memory(Arc<MemoryGraph> g) { return GraphBackend(Variant(std::move(g))); }
GraphBackend GraphBackend::mapped(Arc<MappedGraph> g) { return GraphBackend(Variant(std::move(g))); }
GraphBackend GraphBackend::forked(Arc<MemoryGraph> base) {
  return GraphBackend(Variant(std::make_unique<ForkedGraph>(std::move(base))));
}
GraphBackend GraphBackend::recording(GraphBackend inner) {
  return GraphBackend(Variant(std::make_unique<RecordingGraph>(std::move(inner))));
}

const GraphBackend& GraphBackend::innermost() const {
  const GraphBackend* b = this;
  while (const RecordingGraph* r = b->as_recording()) b = &r->inner;
  return *b;
}

GraphBackend& GraphBackend::innermost_mut() {
  GraphBackend* b = this;
  while (RecordingGraph* r = b->recording_mut()) b = &r->inner;
  return *b;
}

const NodeGraph* GraphBackend::memory_edge_slots() const {
  const GraphBackend& in = innermost();
  return in.as_disk() != nullptr ? nullptr : edge_graph_of(in);
}

const MemoryGraph* GraphBackend::as_memory() const {
  const auto& in = innermost();
  auto* p = std::get_if<Arc<MemoryGraph>>(&in.v_);
  return p ? p->get() : nullptr;
}
const MappedGraph* GraphBackend::as_mapped() const {
  const auto& in = innermost();
  auto* p = std::get_if<Arc<MappedGraph>>(&in.v_);
  return p ? p->get() : nullptr;
}
const ForkedGraph* GraphBackend::as_forked() const {
  const auto& in = innermost();
  auto* p = std::get_if<std::unique_ptr<ForkedGraph>>(&in.v_);
  return p ? p->get() : nullptr;
}
const DiskGraph* GraphBackend::as_disk() const {
  const auto& in = innermost();
  auto* p = std::get_if<std::unique_ptr<DiskGraph>>(&in.v_);
  return p ? p->get() : nullptr;
}
const RecordingGraph* GraphBackend::as_recording() const {
  auto* p = std::get_if<std::unique_ptr<RecordingGraph>>(&v_);
  return p ? p->get() : nullptr;
}
RecordingGraph* GraphBackend::recording_mut() {
  auto* p = std::get_if<std::unique_ptr<RecordingGraph>>(&v_);
  return p ? p->get() : nullptr;
}
ForkedGraph* GraphBackend::forked_mut() {
  auto* p = std::get_if<std::unique_ptr<ForkedGraph>>(&innermost_mut().v_);
  return p ? p->get() : nullptr;
}

namespace {

// The writer's own graph, copied first when another snapshot shares it. A copy starts without a
// journal, but the copy made here is the same graph going on under the running statement: its
// journal must go on with it, or the statement's later changes could not be undone. The shared
// original is only read.
template <class G>
G& exclusive_graph(Arc<G>& g) {
  if (G* own = g.get_mut()) return *own;
  Arc<G> copy = make_arc<G>(*g);
  G& out = *copy.get_mut();
  if (g->journal) out.journal = g->journal;
  g = std::move(copy);
  return out;
}

}  // namespace

MemoryGraph& GraphBackend::memory_mut() {
  auto* p = std::get_if<Arc<MemoryGraph>>(&innermost_mut().v_);
  TOVLEX_CHECK(p != nullptr, "memory_mut on a backend that is not a memory graph");
  return exclusive_graph(*p);
}

bool GraphBackend::keep_records_in_files(const std::shared_ptr<const SlotSpace>& space) {
  if (innermost().kind() != Kind::Mapped) return false;
  mapped_mut().graph.use_slot_space(space);
  return true;
}

void GraphBackend::release_record_pages() const noexcept {
  if (const MappedGraph* m = as_mapped()) m->graph.release_record_pages();
}

void GraphBackend::release_edge_pages(std::size_t edges_from) const noexcept {
  if (const MappedGraph* m = as_mapped()) m->graph.release_edge_pages(edges_from);
}

std::size_t GraphBackend::record_bytes_in_files() const noexcept {
  const MappedGraph* m = as_mapped();
  return m ? m->graph.record_bytes_in_files() : 0;
}

MappedGraph& GraphBackend::mapped_mut() {
  auto* p = std::get_if<Arc<MappedGraph>>(&innermost_mut().v_);
  TOVLEX_CHECK(p != nullptr, "mapped_mut on a backend that is not a mapped graph");
  return exclusive_graph(*p);
}

// ---------------------------------------------------------------------------------------------
// node reads

StorageMode GraphBackend::storage_mode() const {
  switch (innermost().kind()) {
    case Kind::Mapped: return StorageMode::Mapped;
    case Kind::Disk: return StorageMode::Disk;
    default: return StorageMode::Memory;
  }
}

const NodeData* GraphBackend::node_record(std::uint32_t i) const {
  const GraphBackend& in = innermost();
  if (const GraphSlots* s = slots_of(in)) return s->node_record(i);
  if (const ForkedGraph* f = in.as_forked()) return f->node_record(i);
  const DiskGraph* d = in.as_disk();
  auto r = d->node_record(i);
  if (!r) return nullptr;
  return &d->pin_node_record(std::move(*r));
}

std::optional<NodeData> GraphBackend::node_record_cloned(std::uint32_t i) const {
  const GraphBackend& in = innermost();
  if (const DiskGraph* d = in.as_disk()) return d->node_record(i);
  const NodeData* r = node_record(i);
  if (!r) return std::nullopt;
  return *r;
}

const NodeData& GraphBackend::node_record_expect(std::uint32_t i) const {
  const NodeData* r = node_record(i);
  if (r) return *r;
  switch (innermost().kind()) {
    case Kind::Forked: throw InternalError("GraphBackend", "Index on a missing node");
    case Kind::Disk: throw InternalError("GraphBackend", "DiskGraph: node not found");
    default: throw InternalError("GraphBackend", "bad optional access");
  }
}

std::optional<NodeView> GraphBackend::node_view(std::uint32_t i) const {
  const GraphBackend& in = innermost();
  if (const GraphSlots* s = slots_of(in)) return view_from(s->node_record(i), s->column_stores);
  if (const ForkedGraph* f = in.as_forked()) return f->node_view(i);
  const DiskGraph* d = in.as_disk();
  return view_from(node_record(i), d->column_stores());
}

void GraphBackend::for_each_node_view(std::span<const std::uint32_t> nodes,
                                      FunctionRef<void(std::size_t, const NodeView&)> fn) const {
  const GraphBackend& in = innermost();
  const GraphSlots* s = slots_of(in);
  if (s == nullptr) {
    for (std::size_t k = 0; k < nodes.size(); ++k)
      if (const std::optional<NodeView> v = node_view(nodes[k])) fn(k, *v);
    return;
  }
  const ColumnStoreMap& stores = s->column_stores;
  std::optional<InternedKey> last_type;
  const ColumnStore* last_store = nullptr;
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    const NodeData* r = s->node_record(nodes[k]);
    if (r == nullptr) continue;
    if (!r->is_columnar() || stores.empty()) {
      fn(k, NodeView{r, nullptr, 0});
      continue;
    }
    if (!last_type || *last_type != r->node_type) {
      last_type = r->node_type;
      auto it = stores.find(r->node_type);
      last_store = it == stores.end() ? nullptr : it->second.get();
    }
    fn(k, last_store == nullptr ? NodeView{r, nullptr, 0} : NodeView{r, last_store, r->row()});
  }
}

namespace {

// The disk side of node_id / node_title: only the column store answers.
std::optional<Value> disk_field(const DiskGraph& d, std::uint32_t i, bool title) {
  if (i >= d.node_slot_capacity()) return std::nullopt;
  NodeSlot slot = d.node_slot(i);
  if (!slot.live()) return std::nullopt;
  const ColumnStoreMap& stores = d.column_stores();
  auto it = stores.find(slot.node_type);
  if (it == stores.end()) return std::nullopt;
  return title ? store_title(*it->second, slot.row) : store_id(*it->second, slot.row);
}

}  // namespace

std::optional<Value> GraphBackend::node_id(std::uint32_t i) const {
  if (const DiskGraph* d = as_disk()) return disk_field(*d, i, false);
  auto v = node_view(i);
  if (!v) return std::nullopt;
  return v->id();
}

std::optional<Value> GraphBackend::node_title(std::uint32_t i) const {
  if (const DiskGraph* d = as_disk()) return disk_field(*d, i, true);
  auto v = node_view(i);
  if (!v) return std::nullopt;
  return v->title();
}

std::optional<Value> GraphBackend::node_property(std::uint32_t i, InternedKey key) const {
  if (const DiskGraph* d = as_disk()) {
    if (i >= d->node_slot_capacity()) return std::nullopt;
    NodeSlot slot = d->node_slot(i);
    if (!slot.live()) return std::nullopt;
    auto it = d->column_stores().find(slot.node_type);
    if (it == d->column_stores().end()) return std::nullopt;
    // The built-in title comes before any cell an older file left under its name.
    if (key == InternedKey::from_name("title")) return store_title(*it->second, slot.row);
    if (ValueRef r = it->second->get(slot.row, key)) return *r;
    if (key == InternedKey::from_name("id")) return store_id(*it->second, slot.row);
    return std::nullopt;
  }
  auto v = node_view(i);
  if (!v) return std::nullopt;
  return v->property(key);
}

std::optional<InternedKey> GraphBackend::node_type_of(std::uint32_t i) const {
  if (const DiskGraph* d = as_disk()) return d->node_type_of(i);
  const NodeData* r = node_record(i);
  if (!r) return std::nullopt;
  return r->node_type;
}

std::optional<std::pair<std::string, Value>> GraphBackend::node_type_and_id(
    std::uint32_t i, const StringInterner& interner) const {
  auto v = node_view(i);
  if (!v) return std::nullopt;
  return std::pair{interner.resolve(v->record->node_type), v->id()};
}

std::string GraphBackend::node_id_text(std::uint32_t i) const {
  auto v = node_view(i);
  if (!v) return {};
  return v->id().to_display_string();
}

// ---------------------------------------------------------------------------------------------
// edge reads

std::optional<std::pair<std::uint32_t, std::uint32_t>> GraphBackend::edge_endpoints(
    std::uint32_t e) const {
  const GraphBackend& in = innermost();
  if (const DiskGraph* d = in.as_disk()) {
    if (e >= d->next_edge_index()) return std::nullopt;
    EdgeEndpoint ep = d->edge_endpoint(e);
    if (ep.tombstone()) return std::nullopt;
    return std::pair{ep.source, ep.target};
  }
  return edge_graph_of(in)->edge_endpoints(e);
}

const EdgeData* GraphBackend::edge_record(std::uint32_t e) const {
  const GraphBackend& in = innermost();
  if (const DiskGraph* d = in.as_disk()) {
    if (!edge_endpoints(e)) return nullptr;
    return &d->edge_properties(e);
  }
  return edge_graph_of(in)->edge_weight(e);
}

std::uint64_t GraphBackend::edge_index_bound() const {
  const GraphBackend& in = innermost();
  if (const DiskGraph* d = in.as_disk()) return d->next_edge_index();
  return edge_graph_of(in)->edge_slot_count();
}

bool GraphBackend::relationship_property_keys(InternedKey type,
                                              FunctionRef<void(InternedKey)> fn) const {
  const GraphBackend& in = innermost();
  if (const DiskGraph* d = in.as_disk()) return d->relationship_property_keys(type, fn);
  if (const ForkedGraph* f = in.as_forked()) return f->base->relationship_property_keys(type, fn);
  const GraphSlots* slots = slots_of(in);
  return slots != nullptr && slots->relationship_property_keys(type, fn);
}

// ---------------------------------------------------------------------------------------------
// column-store registry

const Arc<ColumnStore>* GraphBackend::find_column_store(InternedKey type) const {
  const GraphBackend& in = innermost();
  const ColumnStoreMap* map;
  if (const GraphSlots* s = slots_of(in)) map = &s->column_stores;
  else if (const ForkedGraph* f = in.as_forked()) map = &f->column_stores;
  else map = &in.as_disk()->column_stores();
  if (map->empty()) return nullptr;
  auto it = map->find(type);
  return it == map->end() ? nullptr : &it->second;
}

std::vector<std::pair<InternedKey, const Arc<ColumnStore>*>> GraphBackend::column_stores() const {
  const GraphBackend& in = innermost();
  const ColumnStoreMap* map;
  if (const GraphSlots* s = slots_of(in)) map = &s->column_stores;
  else if (const ForkedGraph* f = in.as_forked()) map = &f->column_stores;
  else map = &in.as_disk()->column_stores();
  std::vector<std::pair<InternedKey, const Arc<ColumnStore>*>> out;
  out.reserve(map->size());
  for (const auto& [k, s] : *map) out.emplace_back(k, &s);
  return out;
}

namespace {
// The store map of the innermost backend, the in-memory graphs made exclusive first.
ColumnStoreMap& store_map_mut(GraphBackend& b) {
  GraphBackend& in = b.innermost_mut();
  switch (in.kind()) {
    case Kind::Memory: return b.memory_mut().column_stores;
    case Kind::Mapped: return b.mapped_mut().column_stores;
    case Kind::Forked: return b.forked_mut()->column_stores;
    default: return std::get<std::unique_ptr<DiskGraph>>(in.variant())->column_stores_mut();
  }
}
}  // namespace

Arc<ColumnStore>* GraphBackend::column_store_for_type_mut(InternedKey type) {
  ColumnStoreMap& map = store_map_mut(*this);
  auto it = map.find(type);
  return it == map.end() ? nullptr : &it->second;
}

void GraphBackend::insert_column_store(InternedKey type, Arc<ColumnStore> store) {
  store_map_mut(*this).insert_or_assign(type, std::move(store));
}

Arc<ColumnStore> GraphBackend::remove_column_store(InternedKey type) {
  ColumnStoreMap& map = store_map_mut(*this);
  auto it = map.find(type);
  if (it == map.end()) return nullptr;
  Arc<ColumnStore> out = std::move(it->second);
  map.erase(it);
  return out;
}

NodeData* GraphBackend::node_slot_mut(std::uint32_t i) {
  capture_node_change(*this, i);
  fork_if_shared();
  GraphBackend& in = innermost_mut();
  switch (in.kind()) {
    case Kind::Memory: {
      MemoryGraph& g = memory_mut();
      g.journal_node_preimage(i);
      return g.graph.node_weight_mut(i);
    }
    case Kind::Mapped: {
      MappedGraph& g = mapped_mut();
      g.clear_index_caches();
      g.journal_node_preimage(i);
      return g.graph.node_weight_mut(i);
    }
    case Kind::Forked: {
      ForkedGraph* f = forked_mut();
      f->journal_node_preimage(i);
      return f->node_record_for_change(i);
    }
    default: return std::get<std::unique_ptr<DiskGraph>>(in.variant())->materialize_node_mut(i);
  }
}

// ---------------------------------------------------------------------------------------------
// forks

void GraphBackend::fork_if_shared() {
  GraphBackend& in = innermost_mut();
  auto* p = std::get_if<Arc<MemoryGraph>>(&in.v_);
  if (p == nullptr || p->is_unique() || !(*p)->fork_admissible()) return;
  auto fork = std::make_unique<ForkedGraph>(*p);
  // A statement that was already running when another holder came to share the graph goes on
  // in the fork: it takes the journal along, as a copy would.
  if ((*p)->journal) fork->journal = (*p)->journal;
  in.v_ = std::move(fork);
}

void GraphBackend::make_writable() {
  collapse_forks();
  fork_if_shared();
  GraphBackend& in = innermost_mut();
  if (auto* m = std::get_if<Arc<MemoryGraph>>(&in.v_)) {
    exclusive_graph(*m);
  } else if (auto* g = std::get_if<Arc<MappedGraph>>(&in.v_)) {
    exclusive_graph(*g);
  }
}

void GraphBackend::collapse_forks() {
  GraphBackend& in = innermost_mut();
  auto* p = std::get_if<std::unique_ptr<ForkedGraph>>(&in.v_);
  if (!p) return;
  ForkedGraph& fork = **p;
  MemoryGraph* base = fork.base.get_mut();
  if (!base) return;
  fork.apply_overlay(*base);
  Arc<MemoryGraph> keep = std::move(fork.base);
  in.v_ = std::move(keep);
}

void GraphBackend::flatten_fork() {
  collapse_forks();
  GraphBackend& in = innermost_mut();
  auto* p = std::get_if<std::unique_ptr<ForkedGraph>>(&in.v_);
  if (!p) return;
  Arc<MemoryGraph> copy = make_arc<MemoryGraph>(*(*p)->base);
  (*p)->apply_overlay(*copy.get_mut());
  in.v_ = std::move(copy);
}

// ---------------------------------------------------------------------------------------------
// structural mutations

void GraphBackend::reserve(std::size_t nodes, std::size_t edges) noexcept {
  if (nodes == 0 && edges == 0) return;
  GraphBackend& b = innermost_mut();
  try {
    if (auto* memory = std::get_if<Arc<MemoryGraph>>(&b.v_)) {
      // A shared graph is left alone: the write that follows decides whether to fork or copy it.
      if (MemoryGraph* own = memory->get_mut()) own->graph.reserve_additional(nodes, edges);
    } else if (auto* fork = std::get_if<std::unique_ptr<ForkedGraph>>(&b.v_)) {
      // A fork takes new nodes into its overlay; an edge flattens it first, so edges get nothing.
      if (nodes > 0) (*fork)->overlay.reserve((*fork)->overlay.size() + nodes);
    }
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
}

void GraphBackend::prefetch_edge_endpoint(std::uint32_t node) const noexcept {
  const GraphBackend& b = innermost();
  if (const auto* memory = std::get_if<Arc<MemoryGraph>>(&b.v_); memory && *memory)
    (*memory)->graph.prefetch_node(node);
}

std::uint32_t GraphBackend::add_node(NodeData record) {
  fork_if_shared();
  switch (kind()) {
    case Kind::Memory: return memory_mut().add_node(std::move(record));
    case Kind::Mapped: return mapped_mut().add_node(std::move(record));
    case Kind::Forked: return forked_mut()->add_node(std::move(record));
    case Kind::Disk: return std::get<std::unique_ptr<DiskGraph>>(v_)->add_node(std::move(record));
    case Kind::Recording: {
      RecordingGraph& w = *recording_mut();
      const bool was_inline = !record.is_columnar();
      const std::uint32_t i = w.inner.add_node(std::move(record));
      if (was_inline) w.node_identity(i, true);
      w.remove_capture_entry(kCaptureNode, i);
      w.records.emplace_back(capture::NodeCreated{i, false, std::nullopt});
      return i;
    }
  }
  unreachable_fork();
}

std::uint32_t GraphBackend::add_edge(std::uint32_t source, std::uint32_t target,
                                     EdgeData record) {
  flatten_fork();
  switch (kind()) {
    case Kind::Memory: return memory_mut().add_edge(source, target, std::move(record));
    case Kind::Mapped: return mapped_mut().add_edge(source, target, std::move(record));
    case Kind::Disk:
      return std::get<std::unique_ptr<DiskGraph>>(v_)->add_edge(source, target, std::move(record));
    case Kind::Recording: {
      RecordingGraph& w = *recording_mut();
      w.note_edge_endpoints(source, target, record.connection_type);
      const std::uint32_t e = w.inner.add_edge(source, target, std::move(record));
      w.remove_capture_entry(kCaptureEdge, e);
      w.records.emplace_back(capture::EdgeCreated{e, false, std::nullopt});
      return e;
    }
    default: unreachable_fork();
  }
}

std::optional<std::uint32_t> GraphBackend::append_nodes(std::size_t count, std::size_t room,
                                                        FunctionRef<NodeData(std::size_t)> make) {
  if (count == 0) return std::nullopt;
  fork_if_shared();
  if (kind() != Kind::Memory) return std::nullopt;
  return memory_mut().append_nodes(count, room, make);
}

std::optional<std::uint32_t> GraphBackend::append_edges(
    std::size_t count, std::size_t room, FunctionRef<EdgeEnds(std::size_t)> ends,
    FunctionRef<void(std::size_t, EdgeData&)> fill) {
  if (count == 0) return std::nullopt;
  flatten_fork();
  if (kind() == Kind::Mapped) {
    MappedGraph& g = mapped_mut();
    g.clear_type_adjacency();
    return g.GraphSlots::append_edges(count, room, ends, fill);
  }
  if (kind() != Kind::Memory) return std::nullopt;
  return memory_mut().append_edges(count, room, ends, fill);
}

std::optional<NodeData> GraphBackend::remove_node(std::uint32_t i) {
  flatten_fork();
  switch (kind()) {
    case Kind::Memory: return memory_mut().remove_node(i);
    case Kind::Mapped: return mapped_mut().remove_node(i);
    case Kind::Disk: return std::get<std::unique_ptr<DiskGraph>>(v_)->remove_node(i);
    case Kind::Recording: {
      RecordingGraph& w = *recording_mut();
      w.node_identity(i, false);
      if (w.durable) {
        std::vector<std::uint32_t> edges;
        for (Direction d : {Direction::Outgoing, Direction::Incoming}) {
          EdgeCursor c = w.inner.edges_directed(i, d);
          while (auto ref = c.next()) edges.push_back(ref->edge);
        }
        std::sort(edges.begin(), edges.end());
        edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
        for (std::uint32_t e : edges) w.note_edge(e);
      }
      auto type = w.inner.node_type_of(i);
      auto id = w.inner.node_id(i);
      std::optional<BeforeImage> image = w.node_before_image(i);
      if (!image) image = w.captured_image(kCaptureNode, i);
      std::optional<NodeData> removed = w.inner.remove_node(i);
      if (removed && type && id) {
        if (image) w.set_capture_entry(kCaptureNode, i, w.records.size());
        w.records.emplace_back(capture::NodeRemoved{std::move(*id), *type, std::move(image)});
      }
      return removed;
    }
    default: unreachable_fork();
  }
}

std::optional<EdgeData> GraphBackend::remove_edge(std::uint32_t e) {
  flatten_fork();
  switch (kind()) {
    case Kind::Memory: return memory_mut().remove_edge(e);
    case Kind::Mapped: return mapped_mut().remove_edge(e);
    case Kind::Disk: return std::get<std::unique_ptr<DiskGraph>>(v_)->remove_edge(e);
    case Kind::Recording: {
      RecordingGraph& w = *recording_mut();
      w.note_edge(e);
      std::optional<capture::EdgeRemoved> identity;
      if (auto ends = w.inner.edge_endpoints(e)) {
        const EdgeData* d = w.inner.edge_record(e);
        auto st = w.inner.node_type_of(ends->first);
        auto tt = w.inner.node_type_of(ends->second);
        auto sid = w.inner.node_id(ends->first);
        auto tid = w.inner.node_id(ends->second);
        if (d && st && tt && sid && tid)
          identity = capture::EdgeRemoved{std::move(*sid), std::move(*tid), d->connection_type,
                                          *st, *tt, std::nullopt};
      }
      std::optional<BeforeImage> image = w.edge_before_image(e);
      if (!image) image = w.captured_image(kCaptureEdge, e);
      std::optional<EdgeData> removed = w.inner.remove_edge(e);
      if (removed && identity) {
        if (image) w.set_capture_entry(kCaptureEdge, e, w.records.size());
        identity->before = std::move(image);
        w.records.emplace_back(std::move(*identity));
      }
      return removed;
    }
    default: unreachable_fork();
  }
}

EdgeData* GraphBackend::edge_weight_mut(std::uint32_t e) {
  flatten_fork();
  switch (kind()) {
    case Kind::Memory: return memory_mut().edge_weight_mut(e);
    case Kind::Mapped: return mapped_mut().edge_weight_mut(e);
    case Kind::Disk: return std::get<std::unique_ptr<DiskGraph>>(v_)->edge_data_mut(e);
    case Kind::Recording: {
      RecordingGraph& w = *recording_mut();
      if (w.inner.edge_endpoints(e)) {
        w.note_edge(e);
        std::optional<BeforeImage> image = w.edge_before_image(e);
        if (image) w.set_capture_entry(kCaptureEdge, e, w.records.size());
        w.records.emplace_back(capture::EdgeCreated{e, true, std::move(image)});
      }
      return w.inner.edge_weight_mut(e);
    }
    default: unreachable_fork();
  }
}

// ---------------------------------------------------------------------------------------------
// property and title writes

namespace {

// The column store that holds a live disk node's fields, made this graph's own, and the node's
// row in it; null for a vacant node or one whose type has no store. A disk node's properties,
// id and title live in the stores only, so every write goes straight there.
ColumnStore* disk_store_for_write(GraphBackend& in, std::uint32_t i, std::uint32_t& row) {
  DiskGraph& d = *std::get<std::unique_ptr<DiskGraph>>(in.variant());
  std::optional<NodeData> record = d.node_record(i);
  if (!record || !record->is_columnar()) return nullptr;
  auto it = d.column_stores_mut().find(record->node_type);
  if (it == d.column_stores_mut().end()) return nullptr;
  row = record->row();
  return &it->second.make_mut();
}

}  // namespace

void GraphBackend::set_node_property(std::uint32_t i, InternedKey key, Value v) {
  capture_node_change(*this, i);
  fork_if_shared();
  GraphBackend& in = innermost_mut();
  switch (in.kind()) {
    case Kind::Memory: memory_mut().set_node_property(i, key, std::move(v)); return;
    case Kind::Mapped: mapped_mut().set_node_property(i, key, std::move(v)); return;
    case Kind::Forked: forked_mut()->set_node_property(i, key, std::move(v)); return;
    default: {
      std::uint32_t row = 0;
      if (ColumnStore* store = disk_store_for_write(in, i, row))
        store->set_by_key(row, key, v, std::nullopt);
    }
  }
}

void GraphBackend::set_node_title(std::uint32_t i, Value t) {
  capture_node_change(*this, i);
  fork_if_shared();
  GraphBackend& in = innermost_mut();
  switch (in.kind()) {
    case Kind::Memory: memory_mut().set_node_title(i, std::move(t)); return;
    case Kind::Mapped: mapped_mut().set_node_title(i, std::move(t)); return;
    case Kind::Forked: forked_mut()->set_node_title(i, std::move(t)); return;
    default: {
      std::uint32_t row = 0;
      if (ColumnStore* store = disk_store_for_write(in, i, row)) store->set_title(row, t);
    }
  }
}

void GraphBackend::replace_node_properties(std::uint32_t i, std::vector<KeyValue> list) {
  capture_node_change(*this, i);
  fork_if_shared();
  GraphBackend& in = innermost_mut();
  switch (in.kind()) {
    case Kind::Memory: memory_mut().replace_node_properties(i, std::move(list)); return;
    case Kind::Mapped: mapped_mut().replace_node_properties(i, std::move(list)); return;
    case Kind::Forked: forked_mut()->replace_node_properties(i, std::move(list)); return;
    default: {
      std::uint32_t row = 0;
      ColumnStore* store = disk_store_for_write(in, i, row);
      if (store == nullptr) return;
      std::vector<KeyValue> current;
      store->read_row(row, current);
      for (const auto& kv : current) store->set_by_key(row, kv.first, Value::null(), std::nullopt);
      for (const auto& [k, v] : list) store->set_by_key(row, k, v, std::nullopt);
    }
  }
}

void GraphBackend::set_node_property_if_absent(std::uint32_t i, InternedKey key, Value v) {
  capture_node_change(*this, i);
  fork_if_shared();
  GraphBackend& in = innermost_mut();
  switch (in.kind()) {
    case Kind::Memory: memory_mut().set_node_property_if_absent(i, key, std::move(v)); return;
    case Kind::Mapped: mapped_mut().set_node_property_if_absent(i, key, std::move(v)); return;
    case Kind::Forked: forked_mut()->set_node_property_if_absent(i, key, std::move(v)); return;
    default: {
      if (std::optional<Value> cur = node_property(i, key); cur && !cur->is_null()) return;
      std::uint32_t row = 0;
      if (ColumnStore* store = disk_store_for_write(in, i, row))
        store->set_by_key(row, key, v, std::nullopt);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// iteration

EdgeCursor GraphBackend::edges_directed(std::uint32_t i, Direction d) const {
  // Called once per node by full walks: one variant switch, no repeated wrapper walks.
  const GraphBackend& in = innermost();
  switch (in.kind()) {
    case Kind::Memory: return EdgeCursor::memory(std::get<Arc<MemoryGraph>>(in.v_)->graph, i, d);
    case Kind::Mapped: return EdgeCursor::memory(std::get<Arc<MappedGraph>>(in.v_)->graph, i, d);
    case Kind::Forked:
      return EdgeCursor::memory(std::get<std::unique_ptr<ForkedGraph>>(in.v_)->base->graph, i, d);
    default:
      return EdgeCursor::disk(std::get<std::unique_ptr<DiskGraph>>(in.v_)->edge_iter(i, d));
  }
}

EdgeIndexIter GraphBackend::edge_indices() const {
  const GraphBackend& in = innermost();
  if (const DiskGraph* d = in.as_disk()) return EdgeIndexIter::disk(*d);
  return EdgeIndexIter::memory(*edge_graph_of(in));
}

NodeIndexIter GraphBackend::node_indices() const {
  const GraphBackend& in = innermost();
  if (const GraphSlots* s = slots_of(in)) return NodeIndexIter::memory(s->graph);
  if (const ForkedGraph* f = in.as_forked()) {
    const std::uint32_t bound = f->base_node_bound();
    return NodeIndexIter::fork(f->base->graph, bound, bound + f->appended);
  }
  return NodeIndexIter::disk(*in.as_disk());
}

std::uint64_t GraphBackend::count_edges_filtered(std::uint32_t i, const EdgeCountFilter& filter,
                                                 const Deadline& deadline) const {
  const GraphBackend& in = innermost();
  switch (in.kind()) {
    case Kind::Memory: return in.as_memory()->count_edges_filtered(i, filter, deadline);
    case Kind::Forked:
      return in.as_forked()->base->count_edges_filtered(i, filter, deadline);
    case Kind::Mapped:
      // The type adjacency is a cache behind its own lock; filling it does not change the graph.
      return std::get<Arc<MappedGraph>>(in.v_).get()->count_edges_filtered(i, filter, deadline);
    default: return in.as_disk()->edges_of_node_filtered(i, filter, deadline);
  }
}

std::pair<bool, std::uint64_t> GraphBackend::disk_mode_info() const {
  if (const DiskGraph* d = as_disk()) return d->mode_info();
  return {false, 0};
}

PinGuard GraphBackend::pin_reads() const {
  if (const DiskGraph* d = as_disk()) return PinGuard(d->pin_guard());
  return PinGuard();
}

ScratchReads::ScratchReads(const GraphBackend& backend) {
  if (const DiskGraph* d = backend.as_disk()) disk_ = std::make_unique<DiskScratchScope>(*d);
}

ScratchReads::~ScratchReads() = default;

void ScratchReads::drop() noexcept {
  if (disk_) disk_->drop();
}

}  // namespace tovlex
