/*
 * Carries a graph record through its life: built empty or around a loaded backend, copied when
 * shared, changed by one owner, and finally dropped. Writers enter through make_writable, which
 * replaces a shared record with a successor copy, makes the backend writable and compacts the
 * index layers, in that order. The copy shares its big members through Arcs, so the code below
 * reads through the shared pointer first and calls a _mut accessor once something has to change.
 * Removal and vacuum change node numbers that the unique indexes also store, so those indexes are
 * corrected here after the storage has been dealt with.
 */
#include "engine/graph/dir_graph/dir_graph.h"

#include <algorithm>
#include <system_error>

#include "engine/graph/dir_graph/unique_index_remap.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/forked_graph.h"
#include "engine/graph/storage/log_capture.h"
#include "engine/graph/storage/recording_graph.h"

namespace tovlex {

namespace {

// Both counters start at 1, so the 0 that the id fields have as their default initializer stays
// apart from the numbers handed out.
std::atomic<std::uint64_t> g_next_instance_id{1};
std::atomic<std::uint64_t> g_next_lineage_id{1};

// Relaxed order is enough: the atomic increment alone makes the values distinct, and no other data
// is published through the counter.
std::uint64_t next_lineage_id() noexcept {
  return g_next_lineage_id.fetch_add(1, std::memory_order_relaxed);
}

// The backend a copied record starts with. Memory and mapped graphs are shared by their Arc
// and copied on their first write; a fork is copied (its base stays shared). A capture wrapper
// belongs to the write that installed it, so a copy takes the wrapped backend alone.
GraphBackend clone_backend(const GraphBackend& b) {
  // The switch has no default branch, so compilers that check enum switches can point here when a
  // new Kind is added.
  switch (b.kind()) {
    case GraphBackend::Kind::Memory:
      return GraphBackend::memory(std::get<Arc<MemoryGraph>>(b.variant()));
    case GraphBackend::Kind::Mapped:
      return GraphBackend::mapped(std::get<Arc<MappedGraph>>(b.variant()));
    case GraphBackend::Kind::Forked:
      // A fork sits behind a unique_ptr, which cannot be shared or copied, so the ForkedGraph
      // itself is copied into a new allocation.
      return GraphBackend(GraphBackend::Variant(
          std::make_unique<ForkedGraph>(*std::get<std::unique_ptr<ForkedGraph>>(b.variant()))));
    case GraphBackend::Kind::Recording:
      // Recursion peels off nested wrappers as well: a recording around a recording around a
      // memory graph yields the bare memory graph.
      return clone_backend(b.as_recording()->inner);
    case GraphBackend::Kind::Disk:
      // Shares the mapped sections (never written after the build) and copies the overlays.
      return GraphBackend(GraphBackend::Variant(b.as_disk()->clone()));
  }
  // Reached only if kind() returns a value outside the cases above.
  throw InternalError("DirGraph", "unknown backend variant");
}

// Folds A to Z only and does not depend on the locale: "Int64" equals "INT64", while bytes outside
// ASCII must match exactly.
bool ieq_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// ---- id indexes ----

fork_safety::LockFamily& id_lookup_lock_family() {
  // Never destroyed: graphs may still be dropped by static destructors at exit.
  static auto* family = new fork_safety::LockFamily(fork_safety::Rank::StorageLookups);
  return *family;
}

// The map is copied in the body, not in an initializer, because an initializer would read the
// source before its lock is held. Only the Arcs are copied, so both sets then point at the same
// built maps. The mutex is not copied; each set has its own.
IdIndexSet::IdIndexSet(const IdIndexSet& o) {
  std::shared_lock lock(o.mu_);
  by_type_ = o.by_type_;
}

// Copies under the source's lock, releases it, and only then locks this set. The two locks are
// never held together, so two threads assigning a pair of sets to each other cannot deadlock.
IdIndexSet& IdIndexSet::operator=(const IdIndexSet& o) {
  if (this == &o) return *this;
  decltype(by_type_) copy;
  {
    std::shared_lock lock(o.mu_);
    copy = o.by_type_;
  }
  std::unique_lock lock(mu_);
  by_type_ = std::move(copy);
  return *this;
}

// Returns the Arc by value, so the caller's map stays alive after the lock is released, even if
// clear or remove_type drops the entry meanwhile.
Arc<IdIndexSet::IdMap> IdIndexSet::find(std::string_view type) const {
  std::shared_lock lock(mu_);
  auto it = by_type_.find(type);
  return it == by_type_.end() ? Arc<IdMap>() : it->second;
}

// Const because read paths fill the set through its mutable members. Callers should go on with the
// returned map, which may not be the one they passed: with a stored map built over 10 nodes,
// another one over 10 is discarded, while one over 12 replaces it. Readers holding the replaced
// map keep it through their own Arc.
Arc<IdIndexSet::IdMap> IdIndexSet::insert(std::string_view type, IdMap map) const {
  std::unique_lock lock(mu_);
  // A new entry starts with an empty Arc, so the condition below has to test fresh before it reads
  // node_count through the pointer.
  auto [it, fresh] = by_type_.try_emplace(std::string(type));
  // Two readers may build the same map at once; the first one stored wins unless it was built
  // over another node count.
  if (fresh || it->second->node_count != map.node_count) it->second = make_arc<IdMap>(std::move(map));
  return it->second;
}

void IdIndexSet::clear() {
  std::unique_lock lock(mu_);
  by_type_.clear();
}

void IdIndexSet::remove_type(std::string_view type) {
  std::unique_lock lock(mu_);
  if (auto it = by_type_.find(type); it != by_type_.end()) by_type_.erase(it);
}

void IdIndexSet::note_added_node(std::string_view type, const Value& id, std::uint32_t node) {
  std::unique_lock lock(mu_);
  auto it = by_type_.find(type);
  if (it == by_type_.end()) return;
  IdMap& map = it->second.make_mut();
  // Counted even for a null id, which adds no entry: the count is compared with the type's node
  // count to tell whether the map is current. A map over 10 nodes that takes a node without an id
  // must say 11, or it would be taken for outdated and built again.
  ++map.node_count;
  if (!id.is_null()) map.add(id, node);
}

// Uses the error_code overload, so a directory that cannot be removed does not throw out of the
// destructor and the remaining ones are still tried.
ScratchDirs::~ScratchDirs() {
  for (const auto& d : dirs) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
}

// ---- construction ----

DirGraph::DirGraph()
    : backend(GraphBackend::memory(make_arc<MemoryGraph>())),
      node_type_metadata(make_arc<NodeTypeMetadata>()),
      connection_type_metadata(make_arc<std::map<std::string, ConnectionTypeMetadata>>()),
      id_field_aliases(make_arc<FieldAliasMap>()),
      title_field_aliases(make_arc<FieldAliasMap>()),
      parent_types(make_arc<std::map<std::string, std::string>>()),
      ontology(make_arc<OntologyStore>()),
      scratch_dirs(make_arc<ScratchDirs>()),
      instance_id(g_next_instance_id.fetch_add(1, std::memory_order_relaxed)),
      lineage_id(next_lineage_id()),
      constraints(make_arc<cypher::ConstraintStores>()) {}

// Delegates to the default constructor, so the shared members are allocated and the record has
// fresh instance and lineage ids before the backend is replaced.
DirGraph::DirGraph(WithBackendTag, GraphBackend b) : DirGraph() {
  backend = std::move(b);
  // Takes back the current library and data versions set by the member defaults, which would
  // otherwise pass for versions read from the loaded graph.
  library_version.clear();
  core_data_version = 0;
}

// A destructor's body runs before the members are destroyed, so begin_destroy is called while the
// backend, indexes and stores are all still in place.
DirGraph::~DirGraph() { retired.begin_destroy(); }

DirGraph DirGraph::with_backend(GraphBackend b) { return DirGraph(WithBackendTag{}, std::move(b)); }

// A new field must also be added to this list. One that is left out still compiles if it has a
// default, and every copy then silently starts with that default instead of the source's value.
// The member retired is left out in this way, so a copy starts with a fresh mark.
DirGraph::DirGraph(const DirGraph& o)
    : backend(clone_backend(o.backend)),
      type_indices(o.type_indices),
      schema_definition(o.schema_definition),
      property_shapes(o.property_shapes),
      property_indices(o.property_indices),
      composite_indices(o.composite_indices),
      range_indices(o.range_indices),
      declared_indexes(o.declared_indexes),
      id_indices(o.id_indices),
      node_type_metadata(o.node_type_metadata),
      logged_node_type_metadata(o.logged_node_type_metadata),
      connection_type_metadata(o.connection_type_metadata),
      library_version(o.library_version),
      core_data_version(o.core_data_version),
      id_field_aliases(o.id_field_aliases),
      title_field_aliases(o.title_field_aliases),
      parent_types(o.parent_types),
      ontology(o.ontology),
      managed_labels(o.managed_labels),
      table_property_meta(o.table_property_meta),
      git_sha(o.git_sha),
      modified_by(o.modified_by),
      graph_instructions(o.graph_instructions),
      source_root(o.source_root),
      source_fingerprint(o.source_fingerprint),
      source_dialect(o.source_dialect),
      source_build_version(o.source_build_version),
      source_options(o.source_options),
      user_schema_version(o.user_schema_version),
      memory_limit(o.memory_limit),
      spill_dir(o.spill_dir),
      scratch_dirs(o.scratch_dirs),
      timeseries_configs(o.timeseries_configs),
      spatial_configs(o.spatial_configs),
      temporal_configs(o.temporal_configs),
      temporal_edge_configs(o.temporal_edge_configs),
      interner(o.interner),
      secondary_labels(o.secondary_labels),
      supertype_closure(o.supertype_closure),
      pending_constraint_violation(o.pending_constraint_violation),
      auto_vacuum_threshold(o.auto_vacuum_threshold),
      auto_vacuums_run(o.auto_vacuums_run),
      change_counter(o.change_counter),
      instance_id(o.instance_id),
      // A copy exists to be changed apart from its source (a writer's copy-on-write copy, a
      // deep copy), so from here on its contents are its own line.
      lineage_id(next_lineage_id()),
      has_pending_writes(o.has_pending_writes),
      has_labels(o.has_labels),
      ontology_bypass(o.ontology_bypass),
      schema_locked(o.schema_locked),
      // Member-wise: the registry's map stays shared until either side registers a new key, and
      // the caches' own copy constructor decides what is copied and what is shared.
      type_keys(o.type_keys),
      caches(o.caches),
      node_timeseries(o.node_timeseries),
      node_embeddings(o.node_embeddings),
      edge_embeddings(o.edge_embeddings),
      node_text_indexes(fork_text_indexes(o.node_text_indexes)),
      edge_text_indexes(fork_text_indexes(o.edge_text_indexes)),
      index_version(o.index_version),
      unique_key_sets(o.unique_key_sets),
      constraints(o.constraints),
      cdc_log(o.cdc_log),
      cdc_handoff(o.cdc_handoff),
      next_auto_ids(o.next_auto_ids),
      checkpoint_lsn(o.checkpoint_lsn),
      synced_wal_path(o.synced_wal_path),
      history(o.history) {
  // Until it writes, a copy holds the state its source holds.
  history.pin(o.history.current(o.lineage_id, o.change_counter), lineage_id, change_counter);
}

// Copying goes through clone_backend, which strips recording wrappers, so captures that must
// continue are carried over afterwards. get_mut can be used directly because the new Arc has no
// other holder yet.
Arc<DirGraph> DirGraph::successor_copy(const DirGraph& g) {
  Arc<DirGraph> copy = make_arc<DirGraph>(g);
  // A copy starts without capture, but the capture of a write-ahead log belongs to the graph's
  // owner and must go on: without it, every later write would reach the graph and never the log.
  carry_log_capture(g.backend, copy.get_mut()->backend);
  // So must the capture of a running change log: its commits publish what the wrapper saw.
  if (g.cdc_log) carry_change_capture(g.backend, copy.get_mut()->backend);
  return copy;
}

DirGraph& DirGraph::make_writable(Arc<DirGraph>& slot) {
  TOVLEX_CHECK(static_cast<bool>(slot), "make_writable on an empty graph slot");
  // Assigning to the slot gives up only the slot's hold on the old record. With one reader, the
  // old record has two holders: the reader keeps it unchanged, and the slot gets a copy of its
  // own. Pointers into the record taken before this call may therefore belong to the reader's
  // version afterwards.
  if (!slot.is_unique()) slot = successor_copy(*slot);
  DirGraph* g = slot.get_mut();
  TOVLEX_CHECK(g != nullptr, "a graph just copied is owned by its slot alone");
  // The storage's own copy-on-write step: a shared memory graph is forked rather than copied, a
  // fork whose base is no longer shared is folded back in place.
  g->backend.make_writable();
  // Runs last because merging levels needs the exclusive ownership established above.
  g->compact_index_layers();
  return *g;
}

// Draws from the same counter as the default constructor, so the ids from both sources do not
// collide.
std::uint64_t DirGraph::next_instance_id() noexcept {
  return g_next_instance_id.fetch_add(1, std::memory_order_relaxed);
}

DirGraph& DirGraph::prepare_graph_for_write(Arc<DirGraph>& slot) {
  DirGraph& g = make_writable(slot);
  // Moves the counter after the copy, so snapshots keep their number: if they hold 7, the slot's
  // graph becomes 8 and the old record still says 7.
  ++g.change_counter;
  return g;
}

void DirGraph::compact_index_layers() {
  // Id indexes are whole maps shared by copy-on-write: a writer copies a shared map before it
  // changes it, so they hold no levels to merge.
  type_indices.merge_owned_levels();
  for (auto& [k, layer] : property_indices) layer.compact();
  for (auto& [k, layer] : composite_indices) layer.compact();
  for (auto& [k, layer] : range_indices) layer.compact();
}

// ---- shared maps ----

std::map<std::string, ConnectionTypeMetadata>& DirGraph::connection_type_meta_mut() {
  // make_mut may put a new map behind the Arc, so references and iterators obtained from the
  // shared map earlier must not be used to see or make later changes. The accessors below work the
  // same way.
  return connection_type_metadata.make_mut();
}
std::map<std::string, std::string>& DirGraph::parent_types_mut() { return parent_types.make_mut(); }
FieldAliasMap& DirGraph::id_field_aliases_mut() { return id_field_aliases.make_mut(); }
FieldAliasMap& DirGraph::title_field_aliases_mut() { return title_field_aliases.make_mut(); }
NodeTypeMetadata& DirGraph::node_type_metadata_mut() { return node_type_metadata.make_mut(); }

cypher::ConstraintStores& DirGraph::constraints_mut() { return constraints.make_mut(); }

void DirGraph::merge_property_type_names(
    std::string_view type, const std::vector<std::pair<std::string, std::string>>& names) {
  // The tovlex:: qualifier is required: inside the class, the plain name would find the member of
  // that name and hide the free function.
  tovlex::merge_node_type_metadata(*this, type, names);
}

// Returns nothing when the stored name can stay. Seeing "String" after "Int64" gives "mixed",
// "int64" after "Int64" changes nothing, and once "mixed" is stored no later name narrows it
// again.
std::optional<std::string> merge_property_type_name(std::string_view stored,
                                                    std::string_view incoming) {
  // A null or unknown value says nothing about the property's type, so it must not turn a known
  // type into "mixed".
  if (incoming == "Null" || incoming == "Unknown") return std::nullopt;
  if (ieq_ascii(stored, incoming)) return std::nullopt;
  // Tested before the fallthrough to "mixed", so a placeholder gives way to the first real type:
  // "Null" followed by "Int64" becomes "Int64".
  if (stored == "Unknown" || stored == "Null") return std::string(incoming);
  if (stored == "mixed") return std::nullopt;
  return std::string("mixed");
}

// Works in two passes: a read-only check on the shared map, then the write. Edge writes mostly
// repeat known facts, and without the first pass each of them could copy a map that a snapshot
// shares.
void DirGraph::note_connection_type(std::string_view connection_type, std::string_view source_type,
                                    std::string_view target_type,
                                    std::vector<std::pair<std::string, std::string>> property_types) {
  const auto& current = *connection_type_metadata;
  if (auto it = current.find(std::string(connection_type)); it != current.end()) {
    const ConnectionTypeMetadata& info = it->second;
    // Sources and targets are separate sets, not pairs. After edges from A to B and from C to D,
    // an edge from A to D adds nothing new here.
    bool unchanged = info.source_types.contains(std::string(source_type)) &&
                     info.target_types.contains(std::string(target_type));
    for (const auto& [prop, type] : property_types) {
      if (!unchanged) break;
      auto p = info.property_types.find(prop);
      // A property still counts as unchanged when its type differs but the merge would keep the
      // stored name, for example any type against "mixed".
      unchanged = p != info.property_types.end() && !merge_property_type_name(p->second, type);
    }
    if (unchanged) return;
  }
  // Creates the entry for a connection type seen for the first time. The reference current from
  // the check above must not be used from here on, since the map behind the Arc may have been
  // replaced.
  ConnectionTypeMetadata& info = connection_type_meta_mut()[std::string(connection_type)];
  info.source_types.emplace(source_type);
  info.target_types.emplace(target_type);
  for (auto& [prop, type] : property_types) {
    // A new property stores its type name as given, even "Null". If the list names a property
    // twice, the second pair is merged into the first, so "Int64" and then "String" ends as
    // "mixed".
    auto [p, inserted] = info.property_types.try_emplace(prop, type);
    if (inserted) continue;
    if (auto merged = merge_property_type_name(p->second, type)) p->second = std::move(*merged);
  }
}

// The text is the key by which take_constraint_violation finds the structured error again, and it
// is read before the error is moved into the slot. There is one slot, so a violation still pending
// is replaced.
std::string DirGraph::record_constraint_violation(EngineError violation) {
  std::string text = violation.message();
  pending_constraint_violation.emplace(text, std::move(violation));
  return text;
}

std::optional<EngineError> DirGraph::take_constraint_violation(std::string_view message) {
  std::optional<std::pair<std::string, EngineError>> pending =
      std::exchange(pending_constraint_violation, std::nullopt);
  // The message must match exactly; text added to it on the way up loses the structured error.
  if (pending && pending->first == message) return std::move(pending->second);
  return std::nullopt;
}

// ---- planner view ----

std::vector<std::string> DirGraph::property_keys_of_type(std::string_view type) const {
  std::vector<std::string> out;
  auto it = node_type_metadata->find(std::string(type));
  if (it == node_type_metadata->end()) return out;
  for (const auto& [name, kind] : it->second) out.push_back(name);
  return out;
}

bool DirGraph::has_property_index(std::string_view type, std::string_view property) const {
  // Asks only whether an index exists under this key: one without entries counts, while keys
  // waiting in declared_indexes are not consulted.
  return property_indices.contains(std::pair<std::string_view, std::string_view>(type, property));
}

// The three counts are fixed when this is called, whereas type_node_count reads the graph each
// time it is invoked, so they can disagree if the graph changes in between.
GraphInfoSources DirGraph::graph_info_sources() const {
  GraphInfoSources s;
  s.interner = &interner;
  s.type_count = type_index_names().size();
  s.property_index_count = property_indices.size();
  s.composite_index_count = composite_indices.size();
  s.type_node_count = [this](std::string_view type) -> std::uint64_t {
    auto list = nodes_of_type(type);
    return list ? list->size() : 0;
  };
  return s;
}

NodeValueContext DirGraph::node_value_context() const {
  NodeValueContext c;
  c.interner = &interner;
  // These are raw pointers to the maps the Arcs hold now. A later id_field_aliases_mut or
  // title_field_aliases_mut may swap in a copy, so a context must not be kept across such a call.
  c.id_field_aliases = id_field_aliases.get();
  c.title_field_aliases = title_field_aliases.get();
  c.declared_properties = [this](std::string_view type) -> std::optional<std::vector<std::string>> {
    std::vector<std::string> names = property_keys_of_type(type);
    // An unregistered type and a registered type without properties both come back empty and are
    // both reported as none.
    if (names.empty()) return std::nullopt;
    return names;
  };
  c.spatial_fields = [this](std::string_view type) {
    std::vector<std::string> out;
    auto it = spatial_configs.find(std::string(type));
    if (it == spatial_configs.end()) return out;
    const SpatialConfig& sc = it->second;
    // The first two names are fixed words, added only when the config has that part; the points
    // and shapes follow under their own names. A config with a location and one point called home
    // gives location, home.
    if (sc.location) out.emplace_back("location");
    if (sc.geometry) out.emplace_back("geometry");
    for (const auto& [name, p] : sc.points) out.push_back(name);
    for (const auto& [name, p] : sc.shapes) out.push_back(name);
    return out;
  };
  c.node_labels = [this](std::uint32_t node) { return node_labels(node); };
  return c;
}

// ---- storage counts ----

std::uint64_t DirGraph::node_total() const {
  // Unwraps recording layers first, since the checks below look for the concrete storage kinds.
  const GraphBackend& in = backend.innermost();
  if (const DiskGraph* d = in.as_disk()) return d->node_count();
  // A fork stores only what it added, so a base of 100 nodes with 3 appended gives 103.
  if (const ForkedGraph* f = in.as_forked()) return f->base->graph.node_count() + f->appended;
  if (const MemoryGraph* m = in.as_memory()) return m->graph.node_count();
  if (const MappedGraph* m = in.as_mapped()) return m->graph.node_count();
  return 0;
}

std::vector<std::string> DirGraph::node_type_names() const {
  std::vector<std::string> out;
  for (const auto& [key, store] : backend.column_stores()) {
    // A store whose key the interner cannot name is skipped, as there is no name to return.
    if (const std::string* name = interner.find(key)) out.push_back(*name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Both sums walk the column stores, so a type listed in the type index without a store adds to
// neither. The results can differ: a store with 10 rows whose type lists 8 nodes adds 10 to the
// first and 8 to the second.
std::pair<std::uint64_t, std::uint64_t> DirGraph::storage_counts() const {
  std::uint64_t rows = 0;
  std::uint64_t entries = 0;
  for (const auto& [key, store] : backend.column_stores()) {
    rows += (*store)->row_count;
    if (const std::string* name = interner.find(key)) {
      if (auto list = nodes_of_type(*name)) entries += list->size();
    }
  }
  return {rows, entries};
}

void dedup_keep_first(std::vector<std::uint32_t>& nodes) {
  if (nodes.size() < 2) return;
  absl::flat_hash_set<std::uint32_t> seen;
  seen.reserve(nodes.size());
  std::size_t kept = 0;
  for (std::uint32_t n : nodes) {
    // Compacts in place: kept never runs ahead of the read position, so no unread element is
    // overwritten. For 5, 3, 5, 7, 3 the result is 5, 3, 7.
    if (seen.insert(n).second) nodes[kept++] = n;
  }
  nodes.resize(kept);
}

NodeRemovalCounts DirGraph::remove_nodes(const RemovedNodeSet& nodes) {
  NodeRemovalCounts counts =
      tovlex::remove_nodes(*this, nodes, NodeRemovalTargets{&caches, &node_timeseries});
  // A removed node's key tuples are free again; left in the unique indexes they would refuse a
  // later node with the same key.
  if (!nodes.empty() && !constraints->unique_indexes.empty()) {
    // The unique indexes map a key tuple to the node holding it, so finding a node's entries means
    // scanning the values.
    const auto held_by_removed = [&](const cypher::UniqueIndex& index) {
      return std::any_of(index.begin(), index.end(),
                         [&](const auto& entry) { return nodes.contains(entry.second); });
    };
    // Looks through the shared stores first, because constraints_mut copies them when a snapshot
    // shares them, and that is worth paying only if an entry has to go.
    const bool any = std::any_of(constraints->unique_indexes.begin(),
                                 constraints->unique_indexes.end(),
                                 [&](const auto& kv) { return held_by_removed(kv.second); });
    if (any) {
      for (auto& [key, index] : constraints_mut().unique_indexes)
        absl::erase_if(index, [&](const auto& entry) { return nodes.contains(entry.second); });
    }
  }
  return counts;
}

std::optional<std::vector<KeyValue>> DirGraph::remove_edge(std::uint32_t edge) {
  std::optional<std::vector<KeyValue>> removed = tovlex::remove_edge(*this, edge);
  // The free function leaves the relationship caches to batch callers; one relationship on its
  // own must not leave stale counts behind.
  if (removed) caches.invalidate_edge_type_caches();
  return removed;
}

// Must be applied exactly once per vacuum: the entries hold new numbers afterwards, and a second
// pass would read those as old ones and move or drop live entries.
void remap_unique_indexes(DirGraph& graph, const VacuumResult& vacuum) {
  if (!vacuum.compacted()) return;
  const cypher::ConstraintStores& stores = graph.constraint_stores();
  const bool any = std::any_of(stores.unique_indexes.begin(), stores.unique_indexes.end(),
                               [](const auto& kv) { return !kv.second.empty(); });
  if (!any) return;
  // Indexed by old node number, holding the new one. With 0, kVacatedNode, 1, an entry for node 2
  // becomes 1 and an entry for node 1 is dropped.
  const std::vector<std::uint32_t>& remap = vacuum.node_remap;
  for (auto& [key, index] : graph.constraints_mut().unique_indexes) {
    for (auto it = index.begin(); it != index.end();) {
      const std::uint32_t old = it->second;
      // The size test comes first because it guards the read of remap[old]; a node beyond the
      // table is treated as gone.
      if (old >= remap.size() || remap[old] == kVacatedNode) {
        // The post-increment moves the iterator on before its entry is erased; advancing it
        // afterwards would start from an invalid position.
        index.erase(it++);
        continue;
      }
      // Only the mapped value changes, never the key, so the entry keeps its place and the
      // iteration stays valid.
      it->second = remap[old];
      ++it;
    }
  }
}

}  // namespace tovlex
