// DirGraph: the graph object.
//
// One record owns a graph's storage backend and everything the engine keeps beside it: the
// node-type index, the equality, composite and range index layers, type metadata, secondary
// labels, schema and ontology state, configurations and counters. It is always held through an
// Arc: readers take a snapshot by copying the pointer, and a writer first obtains a graph it
// holds alone through make_writable, which copies the record when anyone else holds it. The
// copy is cheap: the big members are shared (metadata maps behind Arcs, index layers by their
// shared levels, the memory graph by its Arc) and each is copied on its first write.
//
// The record itself takes no lock: it is either owned by one writer or shared read-only.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/graph/text_index/text_index.h"
#include "engine/datatypes/hashing.h"
#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/string_interner.h"
#include "engine/datatypes/value.h"
#include "engine/graph/dir_graph/cdc_log.h"
#include "engine/graph/dir_graph/constraint_stores.h"
#include "engine/graph/dir_graph/declared_indexes.h"
#include "engine/graph/dir_graph/state_history.h"
#include "engine/graph/dir_graph/graph_caches.h"
#include "engine/graph/dir_graph/id_map.h"
#include "engine/graph/dir_graph/index_layer.h"
#include "engine/graph/dir_graph/node_payloads.h"
#include "engine/graph/dir_graph/node_removal.h"
#include "engine/graph/dir_graph/node_rows.h"
#include "engine/graph/dir_graph/node_write.h"
#include "engine/graph/dir_graph/range_index_layer.h"
#include "engine/graph/dir_graph/relationship_removal.h"
#include "engine/graph/dir_graph/type_prop_key.h"
#include "engine/graph/dir_graph/vacuum.h"
#include "engine/graph/schema/embedding_store.h"
#include "engine/graph/storage/backend_stats.h"
#include "engine/graph/storage/graph_backend.h"
#include "engine/graph/storage/type_index.h"
#include "engine/formats/records/column_records.h"
#include "engine/formats/records/ontology_records.h"
#include "engine/formats/records/schema_records.h"
#include "engine/formats/records/type_config_records.h"
#include "engine/util/alloc.h"
#include "engine/util/arc.h"
#include "engine/util/error.h"
#include "engine/util/fork_safety.h"
#include "engine/util/library_constants.h"

namespace tovlex {

namespace cypher {
struct NodePattern;
}
struct NodeScanContext;

inline constexpr std::uint32_t kCoreDataVersion = 6;

using PropertyIndexMap = absl::flat_hash_map<TypePropKey, IndexLayer<Value>, TypePropHash, TypePropEq>;
using CompositeIndexMap =
    absl::flat_hash_map<TypePropsKey, IndexLayer<CompositeKey>, TypePropHash, TypePropEq>;
using RangeIndexMap = absl::flat_hash_map<TypePropKey, RangeIndexLayer, TypePropHash, TypePropEq>;
// Node type -> the property name it uses as its id or title field.
using FieldAliasMap = absl::flat_hash_map<std::string, std::string>;
// Label key -> its nodes, strictly ascending, never empty. Ordered by key so that a node's labels
// come out in the same order in every process.
using SecondaryLabelIndex = absl::btree_map<InternedKey, std::vector<std::uint32_t>>;

// The fork family of the id lookup tables' locks (every id lookup of a read takes one).
fork_safety::LockFamily& id_lookup_lock_family();

// Per-type id lookups, built on first use from the type's nodes. Built maps are immutable and
// shared by the copies of a graph; writers that change ids clear the type (or everything).
class IdIndexSet {
 public:
  // Integer ids in a compact range are held in an array, every other id in a hash map (see
  // id_map.h); node_count is the type's node count when the map was built.
  using IdMap = tovlex::IdMap;

  IdIndexSet() = default;
  IdIndexSet(const IdIndexSet& o);
  IdIndexSet& operator=(const IdIndexSet& o);

  // The map of a type, or null.
  Arc<IdMap> find(std::string_view type) const;
  Arc<IdMap> insert(std::string_view type, IdMap map) const;
  void clear();
  void remove_type(std::string_view type);
  // A node of `type` with id `id` (Null: none) was just added to the type. A built map takes it
  // in place when this set holds it alone and is copied first when a snapshot shares it, so a
  // statement creating many nodes never rebuilds the map per node; a type whose map is not built
  // stays unbuilt. The node must already be counted in the type index.
  void note_added_node(std::string_view type, const Value& id, std::uint32_t node);
  // Extends the type's built map with the `added` nodes just appended to the type (the last ones
  // of its type index), warning on standard error (id_index_warnings.h) about ids the map held
  // already. False, changing nothing, when the type has no built map or a node cannot be read
  // as one of the type.
  static bool build_with_warnings(DirGraph& g, std::string_view type, std::uint64_t added);

 private:
  mutable std::shared_mutex mu_;
  mutable absl::flat_hash_map<std::string, Arc<IdMap>, SipStringHash, std::equal_to<>> by_type_;
  fork_safety::LockFamily::Member mu_fork_ = id_lookup_lock_family().join(mu_);
};

// Temporary directories removed when the last graph sharing the list is dropped.
struct ScratchDirs {
  ForkSafeMutex<fork_safety::Rank::GraphCaches> mu;
  std::vector<std::filesystem::path> dirs;
  ScratchDirs() = default;
  ScratchDirs(const ScratchDirs&) : ScratchDirs() {}
  ~ScratchDirs();
};

// Index statistics: unique keys, total node entries, entries per key.
struct IndexStats {
  std::uint64_t unique_values = 0;
  std::uint64_t total_entries = 0;
  double avg_entries = 0.0;
  bool operator==(const IndexStats&) const = default;
};

// The candidates of a node scan, or the message that stopped it (deadline, cancel).
struct NodeScanResult {
  std::vector<std::uint32_t> nodes;
  std::optional<std::string> failure;
  bool ok() const noexcept { return !failure.has_value(); }
};

// How far a managed label's members are from its declared closure.
struct OntologyDriftRow {
  std::string label;
  std::uint64_t extra = 0;
  bool open = false;
  std::uint64_t missing = 0;
};

class DirGraph {
 public:
  // The empty memory-mode graph with the defaults.
  DirGraph();
  // The record around a backend that a loader built; versions are left for the loader to fill.
  static DirGraph with_backend(GraphBackend backend);
  // A member-wise copy: shared members are shared, the backend's shared graph too.
  DirGraph(const DirGraph& o);
  DirGraph& operator=(const DirGraph&) = delete;
  DirGraph(DirGraph&&) = default;
  ~DirGraph();

  // Exclusive access to the graph in `slot`, copying the record first when anyone else holds it.
  // The index layers are compacted each time, so their level stacks stay short.
  static DirGraph& make_writable(Arc<DirGraph>& slot);
  // A copy of `g` that goes on as its owner's graph (a copy-on-write step, an installed
  // transaction): it keeps the capture of a write-ahead log and that of a running change log,
  // which a plain copy starts without.
  static Arc<DirGraph> successor_copy(const DirGraph& g);
  // What the bulk loaders run first: make_writable, then the write version moves (a load that
  // fails part-way keeps the rows it wrote, and caches must not take them for the old state).
  // The front ends' loads go through tovlex::prepare_graph_for_write (mutation/write_prologue.h),
  // which also runs the index build a deferred load left owed. A Cypher statement only makes the
  // graph writable: it is undone when it fails, and moves the version once, when it commits.
  static DirGraph& prepare_graph_for_write(Arc<DirGraph>& slot);
  // A fresh graph identity from the process-wide counter (a working copy that must not be
  // mistaken for its source gets one).
  static std::uint64_t next_instance_id() noexcept;
  // Merges the index levels no other copy of the graph can see any more (type lists, property,
  // composite and range indexes), so lookups stop walking stacks left by dropped snapshots.
  // Needs exclusive access to this graph; levels still shared are only read.
  void compact_index_layers();

  // ---- fields ----
  // Set when a write replaced this graph while snapshots still held it. Declared first, so that
  // it is destroyed last: from the 16th such graph dropped in a row, a graph frees all its
  // members with mimalloc handing their pages back at once (see RetiredMark).
  RetiredMark retired;
  GraphBackend backend;
  TypeIndex type_indices;
  std::optional<SchemaDefinition> schema_definition;
  // Table-property shapes of the installed schema: (type, U+001F, property) -> shape. Replaced
  // as a whole by each schema installation.
  std::map<std::string, PropertyShape> property_shapes;
  PropertyIndexMap property_indices;
  CompositeIndexMap composite_indices;
  RangeIndexMap range_indices;
  // Index keys a load declared and has not built yet (see declared_indexes.h).
  DeclaredIndexes declared_indexes;
  IdIndexSet id_indices;
  Arc<NodeTypeMetadata> node_type_metadata;
  // The node type metadata as the write-ahead log last described it (none: nothing yet); a
  // commit logs the types whose entries differ from it.
  Arc<NodeTypeMetadata> logged_node_type_metadata;
  Arc<std::map<std::string, ConnectionTypeMetadata>> connection_type_metadata;
  std::string library_version{kLibraryVersion};
  std::uint32_t core_data_version = kCoreDataVersion;
  Arc<FieldAliasMap> id_field_aliases;
  Arc<FieldAliasMap> title_field_aliases;
  // Child type -> parent type.
  Arc<std::map<std::string, std::string>> parent_types;
  Arc<OntologyStore> ontology;
  // Label name -> open flag (Closed while members are exactly what the ontology implies).
  std::map<std::string, ManagedLabelMode> managed_labels;
  // The frame layout of each table-valued property, keyed "type\x1fproperty".
  std::map<std::string, TablePropertyMeta> table_property_meta;
  std::optional<std::string> git_sha;
  std::optional<std::string> modified_by;
  // Free-text guidance for agents by channel; "" is the default channel, the one describe()
  // shows. Saved with the metadata.
  std::map<std::string, std::string> graph_instructions;
  std::optional<std::string> source_root;
  std::optional<std::uint64_t> source_fingerprint;
  std::optional<std::string> source_dialect;
  std::optional<std::string> source_build_version;
  std::optional<std::string> source_options;
  std::uint32_t user_schema_version = 0;
  std::optional<std::uint64_t> memory_limit;
  std::optional<std::filesystem::path> spill_dir;
  Arc<ScratchDirs> scratch_dirs;
  std::map<std::string, TimeseriesConfig> timeseries_configs;
  std::map<std::string, SpatialConfig> spatial_configs;
  std::map<std::string, TemporalConfig> temporal_configs;
  // Connection type -> its validity column pairs (validFrom, validTo), in declaration order.
  std::map<std::string, std::vector<TemporalConfig>> temporal_edge_configs;
  StringInterner interner;
  SecondaryLabelIndex secondary_labels;
  // Ontology class key -> its supertype keys, nearest first. Derived, never saved.
  absl::flat_hash_map<InternedKey, std::vector<InternedKey>, InternedKeyHash> supertype_closure;
  std::optional<std::pair<std::string, EngineError>> pending_constraint_violation;
  std::optional<double> auto_vacuum_threshold = kDefaultAutoVacuumThreshold;
  std::uint64_t auto_vacuums_run = 0;
  std::uint64_t change_counter = 0;
  std::uint64_t instance_id = 0;
  // The identity of this record's line of contents. Copies keep instance_id and change_counter,
  // so two copies that each change once would look alike by those two alone; every record, copy
  // or not, therefore draws its own value from a process-wide counter (not the instance counter,
  // whose values stay consecutive per graph object). Anything cached against a graph's state is
  // keyed by it as well.
  std::uint64_t lineage_id = 0;
  bool has_pending_writes = false;
  bool has_labels = false;
  bool ontology_bypass = false;
  // Set by lock_schema, cleared by unlock_schema: while set, statements must stay within the
  // node types and properties the graph already knows.
  bool schema_locked = false;
  // Property keys ever registered per node type; a new column store starts with their columns.
  // Copies share it and copy it on their first new key.
  TypeKeyRegistry type_keys;
  // Edge counts, type connectivity and distinct-value counts (see GraphCaches for what a copy
  // keeps of them).
  GraphCaches caches;
  // Node index -> its time series, ordered so it saves as it is.
  NodeTimeseriesMap node_timeseries;
  // Embedding stores of nodes (entities are node indexes) and of relationships (relationship
  // indexes), keyed by (type, text column + "_emb"). A copy shares every store; a writer makes
  // the one it changes its own (see embedding_registry.h).
  EmbeddingStoreMap node_embeddings;
  EmbeddingStoreMap edge_embeddings;
  // BM25 text indexes of node types and of relationship types, keyed by (type, property as
  // given). Every copy has indexes of its own that share their postings until one changes them
  // (text_index.h).
  TextIndexMap node_text_indexes;
  TextIndexMap edge_text_indexes;
  // Moved by every text-index build and by every drop that removed one.
  std::uint64_t index_version = 0;
  // Per-type name sets, read by sorted_string_list_map.
  TypeNameSets unique_key_sets;
  // Declared constraints with their unique indexes; shared by copies, copied on first write
  // (constraints_mut).
  Arc<cypher::ConstraintStores> constraints;
  // The change log while change capture is on (shared by the snapshots of this graph), and the
  // position at which the last log ended (set by disabling capture, saved and loaded).
  cdc::CdcLogHandle cdc_log;
  std::optional<CdcHandoff> cdc_handoff;
  // Per node type, the lowest automatically assigned node id still free; each saturates at
  // 4294967295. A type owns its counter: ids written into one type never move another's. Saved
  // and loaded with the graph; a type without an entry starts from the ids it holds. Ids are
  // handed out by take_automatic_id only.
  std::map<std::string, std::uint32_t, std::less<>> next_auto_ids;
  // The last log sequence number this state contains (saved as the file's checkpoint stamp;
  // 0 for a graph never saved durably), and the write-ahead log a durable save synced just
  // before it: the save recognises its own log by it.
  std::uint64_t checkpoint_lsn = 0;
  std::optional<std::string> synced_wal_path;
  // Which state of the graph's history this record holds (see state_history.h): a copy starts
  // at its source's state, a save writes the identity of the state it saved.
  StateHistory history;

  // ---- automatic ids ----
  // The id for a new node of `type` created without one: the lowest id at or above the type's
  // counter and the node bound that lies above every id the type holds (its UniqueIds and the
  // integers equal to them). The type's counter moves past it. None, with nothing changed, when
  // the type holds the highest id there is.
  std::optional<std::uint32_t> take_automatic_id(std::string_view type);
  // A node of `type` was written with this id: a UniqueId, or an Int64 from 0 to 4294967295,
  // moves the type's counter above it. Every path that writes nodes with ids of their own calls
  // it.
  void note_written_id(std::string_view type, const Value& id);
  // The same for a number known to be such an id.
  void note_written_id(std::string_view type, std::uint32_t id);
  // The type's counter: 0 when nothing moved it yet.
  std::uint32_t next_auto_id(std::string_view type) const;
  // The highest occupied node index + 1.
  std::uint32_t node_bound() const;

  // ---- record ----
  StorageMode storage_mode() const { return backend.storage_mode(); }
  // The shared map for writing, copied first when a snapshot shares it.
  std::map<std::string, ConnectionTypeMetadata>& connection_type_meta_mut();
  std::map<std::string, std::string>& parent_types_mut();
  FieldAliasMap& id_field_aliases_mut();
  FieldAliasMap& title_field_aliases_mut();
  NodeTypeMetadata& node_type_metadata_mut();
  const cypher::ConstraintStores& constraint_stores() const { return *constraints; }
  // The stores for writing, copied first when a snapshot shares them. A reference taken from
  // constraint_stores() before this call may name the snapshot's stores afterwards.
  cypher::ConstraintStores& constraints_mut();
  // Merges (property, value type name) pairs into the property type registry entry of a type;
  // copies nothing when every pair is already recorded with the same name.
  void merge_property_type_names(std::string_view type,
                                 const std::vector<std::pair<std::string, std::string>>& names);
  // Records what an edge write saw; copies nothing when it adds nothing.
  void note_connection_type(std::string_view connection_type, std::string_view source_type,
                            std::string_view target_type,
                            std::vector<std::pair<std::string, std::string>> property_types);
  // Stores a structured violation and returns its text, which travels up as a message.
  std::string record_constraint_violation(EngineError violation);
  // The pending violation when its text is `message`; the slot is emptied in every case.
  std::optional<EngineError> take_constraint_violation(std::string_view message);

  // ---- node rows and the node write path ----
  // Makes sure the type's registry entry holds every key; copies nothing when all are known.
  void register_type_keys(std::string_view type, std::span<const InternedKey> keys) {
    type_keys.register_type_keys(type, keys);
  }
  // The type's store, created or brought onto the heap as needed, writable and owned alone.
  ColumnStore& ensure_column_store_for_push(std::string_view type);
  // Replaces the key registry with one built from the metadata and the live nodes.
  void rebuild_type_key_registry();
  // Packs every type's rows densely in node order, all columns on the heap.
  void rebuild_column_stores();
  // Converts the graph into a disk graph in a new private scratch directory under the
  // temporary directory, removed when the last copy of the graph goes away. The refusal or
  // failure text, none on success.
  std::optional<std::string> enable_disk_mode_scratch();
  // Folds a disk graph's overflow and removed edges back into its CSR sections and renumbers
  // what the graph keeps by relationship index to match. The number of overflow edges merged;
  // 0 for other backends and when there was nothing to merge. Throws "disk mutation lease
  // failed: {}" when the graph may not write, or the build's error.
  std::uint64_t compact_disk();
  // Records property kinds for a type, copying the shared metadata only when something is new.
  void merge_node_type_metadata(std::string_view type,
                                const std::vector<std::pair<std::string, std::string>>& kinds);
  // Writes one node with columnar properties and returns its index; indexes are the caller's.
  // A refused write throws and changes nothing.
  std::uint32_t write_node(Value id, Value title, std::string_view type,
                           NodeWriteProperties properties);

  // ---- removal and vacuum ----
  // Removes the nodes (with every attached relationship) and keeps the graph's own caches and
  // time series in step.
  NodeRemovalCounts remove_nodes(const RemovedNodeSet& nodes);
  // Removes one relationship; none, with nothing changed, when the index names no live one.
  std::optional<std::vector<KeyValue>> remove_edge(std::uint32_t edge);
  // Renumbers nodes and edges densely and everything keyed by them; see vacuum.h.
  VacuumResult vacuum();
  // Runs vacuum when the graph's fragmentation passes auto_vacuum_threshold.
  std::optional<VacuumResult> maybe_auto_vacuum();

  // ---- node payloads and type metadata ----
  // None on success, else the failure message with nothing changed.
  std::optional<std::string> add_ts_channel(std::uint32_t node, std::string channel,
                                            std::vector<double> values);
  void set_node_timeseries(std::uint32_t node, TimeSeries value);
  std::optional<std::pair<std::string, Value>> node_type_name_and_id(std::uint32_t node) const;
  void set_parent_type(std::string_view child, std::optional<std::string> parent);
  void set_spatial_config(std::string_view type, SpatialConfig config);
  void set_timeseries_config(std::string_view type, TimeseriesConfig config);
  std::optional<std::string> schema_primary_key(std::string_view type) const;
  std::vector<TextList> schema_unique_properties(std::string_view type) const;
  // The per-type name lists sorted by type name.
  std::vector<std::pair<std::string, std::vector<std::string>>> sorted_string_list_map() const;

  // ---- derived caches (filled through shared references) ----
  Arc<EdgeTypeCounts> edge_type_counts() const;
  bool has_edge_type_counts() const;
  std::vector<TypeConnectivity> type_connectivity() const;
  std::optional<std::vector<TypeConnectivity>> type_connectivity_cached() const;
  bool has_type_connectivity() const;
  void set_type_connectivity(std::optional<std::vector<TypeConnectivity>> rows) const;
  // Every write that adds or removes nodes or edges calls it.
  void invalidate_edge_type_caches();
  std::optional<std::uint64_t> distinct_value_count(std::string_view type,
                                                    std::string_view property) const;

  // Whether the graph knows a connection type of this name: its connection-type metadata lists
  // it, or a live relationship has it.
  bool has_connection_type(std::string_view name) const;

  // ---- planner view ----
  // Node type names the type index holds, sorted.
  std::vector<std::string> type_index_names() const { return type_indices.names(); }
  // Property names seen per node type (from the type metadata), sorted.
  std::vector<std::string> property_keys_of_type(std::string_view type) const;
  bool has_property_index(std::string_view type, std::string_view property) const;
  // What the health report and node materialisation read from the graph object. Both borrow
  // this graph and must not outlive it.
  GraphInfoSources graph_info_sources() const;
  NodeValueContext node_value_context() const;

  // ---- type index ----
  std::optional<NodeList> nodes_of_type(std::string_view type) const {
    return tovlex::nodes_of_type(type_indices, type);
  }
  // The number of nodes the type index lists for the type; 0 for an unknown type.
  std::uint64_t type_node_count(std::string_view type) const {
    std::optional<NodeList> list = nodes_of_type(type);
    return list ? list->size() : 0;
  }
  // Every live node of the backend (a fork counts its base's nodes and its own).
  std::uint64_t node_total() const;
  // (column-store rows, type-index entries).
  std::pair<std::uint64_t, std::uint64_t> storage_counts() const;
  // Node type names that have column stores, sorted.
  std::vector<std::string> node_type_names() const;

  // ---- labels ----
  std::optional<InternedKey> primary_type_of(std::uint32_t node) const {
    return backend.node_type_of(node);
  }
  bool add_node_label(std::uint32_t node, InternedKey label);
  // (added, not added).
  std::pair<std::uint64_t, std::uint64_t> add_labels(std::span<const std::uint32_t> nodes,
                                                     InternedKey label);
  // true / false, or the refusal for a node's primary type (thrown as a Cypher execution error).
  bool remove_node_label(std::uint32_t node, InternedKey label);
  std::uint64_t dematerialize_ontology();
  // Hands the ontology and the managed-label map, as they are now, to the change recorder (a
  // durable graph logs them; nothing without a recorder). Every change of either is recorded so.
  void record_ontology_state();
  void rebuild_ontology_closure();
  // Gives the last `count` nodes of `type` (the ones just appended) the managed labels their
  // type implies. Nothing happens before a materialisation or while the ontology bypass is set.
  void label_new_nodes_with_supertypes(std::string_view type, std::uint64_t count);
  // The same for nodes of `type` a loader names itself (a load that failed part way may not
  // have listed all of its new nodes in the type index yet).
  void label_new_nodes_with_supertypes(std::string_view type,
                                       std::span<const std::uint32_t> fresh);
  // One row per managed label, in name order: its members outside the declared closure and the
  // closure's nodes without it.
  std::vector<OntologyDriftRow> ontology_drift() const;
  // The drift of one label against the current ontology's closure.
  OntologyDriftRow managed_label_drift(const std::string& label) const;

  std::vector<InternedKey> node_labels(std::uint32_t node) const;
  std::vector<InternedKey> secondary_label_keys(std::uint32_t node) const;
  std::vector<std::string> label_names(std::uint32_t node) const;
  bool node_has_label(std::uint32_t node, InternedKey label) const;
  std::vector<std::uint32_t> nodes_with_label(std::string_view label) const;
  // "id", "title" or the property itself.
  std::string_view resolve_property_alias(std::string_view type, std::string_view property) const;

  // ---- equality, composite and range lookups (none: no index serves) ----
  std::optional<std::string> indexed_property_name(std::string_view type,
                                                   std::string_view property) const;
  bool is_plain_property(std::optional<std::string_view> type, std::string_view first,
                         std::string_view second) const;
  std::optional<std::vector<std::uint32_t>> lookup_by_property(std::string_view type,
                                                               std::string_view property,
                                                               const Value& value) const;
  // The nodes the index `index` of `type` lists under a value or one of its numeric and text
  // twins, as the index holds them (no alias resolved, no field read in its place: an index on
  // `name` lists the stored `name` only); none when the type has no such index.
  std::optional<std::vector<std::uint32_t>> lookup_index_entries(std::string_view type,
                                                                 std::string_view index,
                                                                 const Value& value) const;
  std::optional<std::vector<std::uint32_t>> lookup_composite(std::string_view type,
                                                             std::span<const std::string> names,
                                                             std::span<const Value> values) const;
  std::optional<IndexStats> index_stats(std::string_view type, std::string_view property) const;
  std::optional<IndexStats> composite_index_stats(std::string_view type,
                                                  std::span<const std::string> names) const;
  std::optional<std::vector<std::uint32_t>> lookup_range_index(std::string_view type,
                                                               std::string_view property,
                                                               const RangeBound& lower,
                                                               const RangeBound& upper) const;
  // A node of `type` whose id equals `id` (numeric and text twins included): the first one added
  // when several share the id. For the callers that ask whether the id is taken, or that must
  // settle on one node.
  std::optional<std::uint32_t> lookup_by_id(std::string_view type, const Value& id) const;
  // Every node of `type` whose id equals `id`, in node order. A non-durable graph may hold
  // several; every lookup that hands nodes to a query or a load takes them all, so the answer
  // never depends on whether the id map or a read of the nodes served it.
  std::vector<std::uint32_t> lookup_all_by_id(std::string_view type, const Value& id) const;
  // The id map of `type`, built (again) when it is missing or was built over another node
  // count; empty when the type has no nodes listed.
  Arc<IdIndexSet::IdMap> id_map_of(std::string_view type) const;
  // Types to search for a pattern on a parent type: its subtypes, then itself.
  std::optional<std::vector<std::string>> expand_parent_type(
      std::string_view type, std::span<const std::string_view> equality_keys) const;
  // Every type whose parent chain reaches `type`, in the parent map's order.
  std::vector<std::string> subtypes_of(std::string_view type) const;
  // The member types a MATCH on `label` may probe through their indexes instead of scanning:
  // only for a closed managed label (its members are exactly the declared closure), and only
  // when every member type with nodes can answer every named property from an index or its id.
  // None when no properties are named, the label is not managed or open, no member has nodes,
  // or one property lacks an index on one member.
  std::optional<std::vector<std::string>> closure_probe_members(
      std::string_view label, std::span<const std::string> properties) const;
  // Names a property may be stored under in a global index.
  std::vector<std::string> property_index_names(std::string_view property,
                                                std::optional<std::string_view> type) const;

  // ---- MATCH node candidates ----
  // Candidates of one node pattern: every node that carries the pattern's labels and meets its
  // property conditions (see NodeScanContext for the conditions that need a row). The scan reads
  // MATCH patterns, so it is defined with the matcher (executor/match_clause/candidate_scan.cpp).
  NodeScanResult scan_nodes_indexed(const NodeScanContext& ctx,
                                    const cypher::NodePattern& pattern) const;

 private:
  struct WithBackendTag {};
  DirGraph(WithBackendTag, GraphBackend b);
  void capture_label_before_image(std::uint32_t node);
  void capture_labels_changed(std::uint32_t node);
  void note_manual_managed_label(std::uint32_t node, InternedKey label);
};

// Whether a stored type name changes when an incoming one is seen, and to what.
std::optional<std::string> merge_property_type_name(std::string_view stored,
                                                    std::string_view incoming);

// The supertypes of a class along its is_a chain, nearest first; a cycle ends after more names
// than there are classes.
std::vector<std::string> ontology_ancestors(const OntologyStore& ontology, std::string_view name);
bool ontology_related_to_any(const OntologyStore& ontology, std::span<const std::string> names,
                             std::string_view target);

// Removes repeated node indexes, keeping the first of each and the order.
void dedup_keep_first(std::vector<std::uint32_t>& nodes);

// The four names answered from the node record, never by an index.
bool is_builtin_field(std::string_view name) noexcept;

// Gives a captured before-image of `node` its secondary labels, when it has none yet.
void attach_node_labels(GraphBackend& storage, std::uint32_t node,
                        std::vector<std::string> labels);

}  // namespace tovlex
