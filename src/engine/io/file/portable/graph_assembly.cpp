/*
 * Turns a decoded topology and its file metadata into a graph, and a graph back into the metadata
 * that a save writes. On load, assemble_graph comes first, because apply_file_metadata compares
 * the stored connectivity with the relationships already in the backend. That step registers
 * unique constraints with empty indexes, which rebuild_unique_constraint_indexes fills once the
 * nodes are in place. On save, declared_file_metadata copies the graph's declarations without the
 * checkpoint names; state_to_save adds those, and name_generation_checkpoint calls it and makes up
 * an id when there is none. required_property_pairs stands apart and reads only the schema.
 */
#include "engine/io/file/portable/graph_assembly.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include "engine/graph/dir_graph/cdc_capture.h"
#include "engine/graph/dir_graph/index_builders.h"
#include "engine/graph/schema/constraint_registry.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/forked_graph.h"
#include "engine/io/file/portable/portable_format.h"

namespace tovlex::graph_file {

namespace {

// The number of live relationships of the backend, seen through any capture wrapper.
std::uint64_t backend_edge_count(const GraphBackend& backend) {
  const GraphBackend& in = backend.innermost();
  // The first form that matches answers. A forked graph answers with the count of its base.
  if (const MemoryGraph* m = in.as_memory()) return m->graph.edge_count();
  if (const MappedGraph* m = in.as_mapped()) return m->graph.edge_count();
  if (const ForkedGraph* f = in.as_forked()) return f->base->graph.edge_count();
  if (const DiskGraph* d = in.as_disk()) return d->edge_count();
  // A backend of no known form counts as having no relationships, so connectivity_is_stale keeps
  // its stored list.
  return 0;
}

template <class Map>
FieldAliasMap to_alias_map(const Map& m) {
  FieldAliasMap out;
  out.reserve(m.size());
  // emplace keeps the first value if a key comes twice.
  for (const auto& [k, v] : m) out.emplace(k, v);
  return out;
}

// The way back for a save: TextMap is ordered by key, so the aliases reach the file in the same
// order whatever the order of the alias map.
TextMap to_text_map(const FieldAliasMap& m) { return TextMap(m.begin(), m.end()); }

std::vector<TypeConnectivity> to_connectivity(std::vector<ConnectivityTriple> triples) {
  std::vector<TypeConnectivity> out;
  out.reserve(triples.size());
  for (auto& t : triples)
    out.push_back(TypeConnectivity{std::move(t.src), std::move(t.conn), std::move(t.tgt), t.count});
  return out;
}

// A stored list whose counts are all 0 over a graph that has relationships was written before
// the counts were known; it would tell the planner every pattern is empty.
bool connectivity_is_stale(const std::vector<ConnectivityTriple>& triples, const DirGraph& g) {
  // The empty test is needed because all_of is true for an empty list. An empty stored list is
  // therefore not stale and is installed as it stands.
  if (triples.empty() || backend_edge_count(g.backend) == 0) return false;
  return std::all_of(triples.begin(), triples.end(),
                     [](const ConnectivityTriple& t) { return t.count == 0; });
}

// One triple per (source type, connection type, target type) of the connection metadata, each
// with the connection type's total count (0 when the counts do not name it).
std::vector<TypeConnectivity> derive_connectivity_rows(
    const std::map<std::string, ConnectionTypeMetadata>& connections,
    const std::map<std::string, std::uint64_t>& counts) {
  std::vector<TypeConnectivity> rows;
  for (const auto& [conn, info] : connections) {
    auto c = counts.find(conn);
    const std::uint64_t count = c == counts.end() ? 0 : c->second;
    // Sources and targets are fully crossed, and each row carries the type's whole count, not a
    // share. With sources {A, B}, target {C} and a count of 5, the rows are A to C with 5 and B to
    // C with 5, so they can add up to more than the type has. A type with no sources or no targets
    // gives no row.
    for (const std::string& src : info.source_types)
      for (const std::string& tgt : info.target_types)
        rows.push_back(TypeConnectivity{src, conn, tgt, count});
  }
  return rows;
}

}  // namespace

DirGraph assemble_graph(DecodedTopology topology) {
  DirGraph g = DirGraph::with_backend(
      GraphBackend::memory(make_arc<MemoryGraph>(std::move(topology.backend))));
  // The interner moves in along with the backend it was decoded with, replacing whatever interner
  // the new graph started with.
  g.interner = std::move(topology.interner);
  return g;
}

// Takes the metadata by value and moves most of it into the graph, so a member moved out earlier
// must be read back from g, as the derivation at the end does with the connection types.
// derive_connectivity governs only that derivation; a usable stored list is installed either way.
void apply_file_metadata(FileMetadata m, DirGraph& g, bool derive_connectivity) {
  g.schema_definition = std::move(m.schema_definition);
  g.property_shapes = std::move(m.property_shapes);
  g.node_type_metadata = make_arc<NodeTypeMetadata>(std::move(m.node_type_metadata));
  g.connection_type_metadata =
      make_arc<std::map<std::string, ConnectionTypeMetadata>>(std::move(m.connection_type_metadata));
  g.id_field_aliases = make_arc<FieldAliasMap>(to_alias_map(m.id_field_aliases));
  g.title_field_aliases = make_arc<FieldAliasMap>(to_alias_map(m.title_field_aliases));
  g.auto_vacuum_threshold = m.auto_vacuum_threshold;
  g.parent_types = make_arc<std::map<std::string, std::string>>(
      std::map<std::string, std::string>(m.parent_types.begin(), m.parent_types.end()));
  g.ontology = make_arc<OntologyStore>(std::move(m.ontology));
  g.managed_labels = std::move(m.managed_labels);
  g.table_property_meta = std::move(m.table_property_meta);
  // Must follow the installation of the ontology above, since the closure is rebuilt from the
  // graph and not read from the metadata.
  g.rebuild_ontology_closure();

  g.graph_instructions = std::move(m.graph_instructions);
  g.source_root = std::move(m.source_root);
  g.source_fingerprint = m.source_fingerprint;
  g.source_dialect = std::move(m.source_dialect);
  g.source_build_version = std::move(m.source_build_version);
  g.source_options = std::move(m.source_options);
  g.user_schema_version = m.user_schema_version;
  g.checkpoint_lsn = m.checkpoint_lsn;
  // An id that is absent or does not parse leaves the history untouched, and the parent is then
  // ignored as well. A parent that does not parse is passed on as no parent.
  if (std::optional<StateId> id = m.checkpoint_id ? StateId::parse(*m.checkpoint_id) : std::nullopt) {
    g.history.read_from(*id, m.checkpoint_parent ? StateId::parse(*m.checkpoint_parent) : std::nullopt,
                        g.lineage_id, g.change_counter);
  }
  g.cdc_handoff = m.cdc_handoff;
  // Cleared first, because emplace would not overwrite a counter the graph already held for a
  // type.
  g.next_auto_ids.clear();
  for (auto& [type, next] : m.next_auto_ids) g.next_auto_ids.emplace(type, next);
  g.spatial_configs = std::move(m.spatial_configs);
  g.timeseries_configs = std::move(m.timeseries_configs);
  g.temporal_configs = std::move(m.temporal_node_configs);
  g.temporal_edge_configs = std::move(m.temporal_edge_configs);
  {
    // The declarations are installed as saved; the unique indexes behind them are rebuilt from
    // the nodes once those are loaded (rebuild_unique_constraint_indexes).
    cypher::ConstraintStores stores;
    for (TypePropertyListKey& key : m.unique_constraint_keys) {
      cypher::UniqueIndexKey k{std::move(key.first), std::move(key.second)};
      // A repeated key keeps its first place in the list, so the list and the map end up with the
      // same keys, each once.
      if (stores.unique_indexes.contains(k)) continue;
      // Creates the empty index while k is still whole; the next line moves k away.
      stores.unique_indexes[k];
      stores.unique_index_keys.push_back(std::move(k));
    }
    for (const TypePropertyListKey& key : m.ddl_unique_constraints)
      stores.ddl_unique_constraints.insert(cypher::UniqueIndexKey{key.first, key.second});
    stores.ddl_not_null_constraints = std::move(m.ddl_not_null_constraints);
    stores.constraint_names = std::move(m.constraint_names);
    stores.ddl_property_type_constraints = std::move(m.ddl_property_type_constraints);
    stores.rel_ddl_not_null_constraints = std::move(m.rel_ddl_not_null_constraints);
    stores.rel_ddl_property_type_constraints = std::move(m.rel_ddl_property_type_constraints);
    g.constraints = make_arc<cypher::ConstraintStores>(std::move(stores));
  }
  g.library_version = std::move(m.library_version);
  g.core_data_version = 6;

  // The relationship counts are not installed as a cache of their own: the graph counts its
  // relationships on first use. They only feed the connectivity derivation below.
  std::optional<std::vector<ConnectivityTriple>> triples = std::move(m.type_connectivity);
  // A stale list is dropped, so control falls through to the derivation. For example, a stored
  // A-KNOWS-B with count 0 over a graph with 5 relationships becomes A-KNOWS-B with 5 if the
  // counts say KNOWS has 5.
  if (triples && connectivity_is_stale(*triples, g)) triples.reset();
  if (triples) {
    g.set_type_connectivity(to_connectivity(std::move(*triples)));
    return;
  }
  // Without the saved counts nothing is derived: rows made from the metadata alone would all be 0,
  // the very state that connectivity_is_stale rejects.
  if (!derive_connectivity || g.connection_type_metadata->empty() || !m.edge_type_counts) return;
  std::vector<TypeConnectivity> rows =
      derive_connectivity_rows(*g.connection_type_metadata, *m.edge_type_counts);
  // When no rows come out, nothing is set, so an empty list is not mistaken for known
  // connectivity.
  if (!rows.empty()) g.set_type_connectivity(std::move(rows));
}

// Leaves the graph as it is and copies from it. checkpoint_id and checkpoint_parent stay unset
// here; state_to_save fills them.
FileMetadata declared_file_metadata(const DirGraph& g) {
  FileMetadata m;
  m.library_version = g.library_version;
  m.schema_definition = g.schema_definition;
  m.property_shapes = g.property_shapes;
  // Only the keys of the index are saved, not its contents.
  for (const auto& [key, layer] : g.property_indices) m.property_index_keys.push_back(key);
  for (const auto& [key, layer] : g.composite_indices) m.composite_index_keys.push_back(key);
  for (const auto& [key, layer] : g.range_indices) m.range_index_keys.push_back(key);
  // Declarations a deferred load has not built yet are still declarations: a save before the
  // first write must not drop them.
  if (g.declared_indexes.index_build_pending) {
    const DeclaredIndexes& owed = g.declared_indexes;
    m.property_index_keys.insert(m.property_index_keys.end(), owed.property_index_keys.begin(),
                                 owed.property_index_keys.end());
    m.composite_index_keys.insert(m.composite_index_keys.end(),
                                  owed.composite_index_keys.begin(),
                                  owed.composite_index_keys.end());
    m.range_index_keys.insert(m.range_index_keys.end(), owed.range_index_keys.begin(),
                              owed.range_index_keys.end());
  }
  // Registry maps are hash maps: sort before anything reaches the file.
  auto sort_unique = [](auto& keys) {
    // std::unique drops only neighbouring equals, so the sort must come first. It also merges a
    // key that is both built and still owed into one.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  };
  sort_unique(m.property_index_keys);
  sort_unique(m.composite_index_keys);
  sort_unique(m.range_index_keys);
  m.node_type_metadata = *g.node_type_metadata;
  m.connection_type_metadata = *g.connection_type_metadata;
  m.id_field_aliases = to_text_map(*g.id_field_aliases);
  m.title_field_aliases = to_text_map(*g.title_field_aliases);
  m.auto_vacuum_threshold = g.auto_vacuum_threshold;
  m.parent_types = TextMap(g.parent_types->begin(), g.parent_types->end());
  m.ontology = *g.ontology;
  m.managed_labels = g.managed_labels;
  m.table_property_meta = g.table_property_meta;
  m.graph_instructions = g.graph_instructions;
  m.source_root = g.source_root;
  m.source_fingerprint = g.source_fingerprint;
  m.source_dialect = g.source_dialect;
  m.source_build_version = g.source_build_version;
  m.source_options = g.source_options;
  m.user_schema_version = g.user_schema_version;
  m.checkpoint_lsn = g.checkpoint_lsn;
  m.cdc_handoff = cdc::cdc_handoff_for_save(g);
  m.next_auto_ids.insert(g.next_auto_ids.begin(), g.next_auto_ids.end());
  m.spatial_configs = g.spatial_configs;
  m.timeseries_configs = g.timeseries_configs;
  m.temporal_node_configs = g.temporal_configs;
  m.temporal_edge_configs = g.temporal_edge_configs;
  {
    const cypher::ConstraintStores& stores = g.constraint_stores();
    // Creation order, each installed index once; the map holds any the list lacks.
    for (const cypher::UniqueIndexKey& key : stores.unique_index_keys) {
      // A key still in the list whose index has gone is left out of the file.
      if (!stores.unique_indexes.contains(key)) continue;
      const TypePropertyListKey k{key.first, key.second};
      if (std::find(m.unique_constraint_keys.begin(), m.unique_constraint_keys.end(), k) ==
          m.unique_constraint_keys.end())
        m.unique_constraint_keys.push_back(k);
    }
    // Picks up installed indexes missing from the creation list. With the list [A, B, A] and
    // indexes for A and C, the first loop saves A alone and this one appends C, giving [A, C].
    for (const auto& [key, index] : stores.unique_indexes) {
      const TypePropertyListKey k{key.first, key.second};
      if (std::find(m.unique_constraint_keys.begin(), m.unique_constraint_keys.end(), k) ==
          m.unique_constraint_keys.end())
        m.unique_constraint_keys.push_back(k);
    }
    for (const cypher::UniqueIndexKey& key : stores.ddl_unique_constraints)
      m.ddl_unique_constraints.insert(TypePropertyListKey{key.first, key.second});
    m.ddl_not_null_constraints = stores.ddl_not_null_constraints;
    // Names whose constraints have gone are not carried on.
    m.constraint_names = named_constraints_installed(g);
    m.ddl_property_type_constraints = stores.ddl_property_type_constraints;
    m.rel_ddl_not_null_constraints = stores.rel_ddl_not_null_constraints;
    m.rel_ddl_property_type_constraints = stores.rel_ddl_property_type_constraints;
  }

  // The counts are optional in the file. A load that finds neither them nor a usable connectivity
  // list leaves the connectivity unset.
  if (g.has_edge_type_counts()) {
    std::map<std::string, std::uint64_t> counts;
    for (const auto& [name, n] : *g.edge_type_counts()) counts.emplace(name, n);
    m.edge_type_counts = std::move(counts);
  }
  // Only connectivity the graph already holds is saved.
  if (auto rows = g.type_connectivity_cached()) {
    std::vector<ConnectivityTriple> triples;
    triples.reserve(rows->size());
    for (auto& r : *rows)
      triples.push_back(ConnectivityTriple{std::move(r.source_type), std::move(r.connection_type),
                                           std::move(r.target_type), r.count});
    // Ordered by source, connection and target so that the file does not depend on the order of
    // the cached rows. The count takes no part in the comparison.
    std::stable_sort(triples.begin(), triples.end(),
                     [](const ConnectivityTriple& a, const ConnectivityTriple& b) {
                       return std::tie(a.src, a.conn, a.tgt) < std::tie(b.src, b.conn, b.tgt);
                     });
    m.type_connectivity = std::move(triples);
  }
  return m;
}

std::shared_ptr<const StateNode> state_to_save(const DirGraph& g, FileMetadata& m) {
  // Naming the state pins it to the record: whoever holds this record knows it as its own.
  std::shared_ptr<const StateNode> state = g.history.current(g.lineage_id, g.change_counter);
  const std::optional<CheckpointName> known = state->checkpoint();
  // A state that is itself a checkpoint is saved with that checkpoint's own parent; otherwise the
  // last checkpoint before it becomes the parent.
  const std::optional<StateId> parent = known ? known->parent : state->checkpoint_before();
  // Both fields are reset before they are set, so a name already in the record cannot outlive a
  // state that has none.
  m.checkpoint_id.reset();
  if (known) m.checkpoint_id = known->id.hex();
  m.checkpoint_parent.reset();
  if (parent) m.checkpoint_parent = parent->hex();
  return state;
}

void name_generation_checkpoint(const DirGraph& g, FileMetadata& m,
                                const std::function<std::string()>& contents) {
  const std::shared_ptr<const StateNode> state = state_to_save(g, m);
  // A state that already has a name keeps it, and contents() is not called.
  if (m.checkpoint_id) return;
  // The id is still unset at this point, so the text it is made from cannot include it. The parent
  // is already set and does take part.
  std::string described = m.write_pretty_json();
  described += '\n';
  described += contents();
  m.checkpoint_id = checkpoint_id_of_head(described);
  const std::optional<StateId> parent =
      m.checkpoint_parent ? StateId::parse(*m.checkpoint_parent) : std::nullopt;
  // Names the state with the id just put in the record, so that a later state_to_save on the same
  // state can find it.
  if (const std::optional<StateId> id = StateId::parse(*m.checkpoint_id))
    state->name_checkpoint(CheckpointName{*id, parent});
}

void rebuild_unique_constraint_indexes(DirGraph& g) {
  if (g.constraint_stores().unique_index_keys.empty()) return;
  // A copy, so that the loops do not depend on a reference into the store while constraints_mut()
  // is called and the indexes are replaced.
  const std::vector<cypher::UniqueIndexKey> keys = g.constraint_stores().unique_index_keys;
  std::vector<cypher::UniqueIndex> built;
  built.reserve(keys.size());
  // All indexes are built before the first is installed, so a build that throws leaves the present
  // ones in place. built[i] belongs to keys[i].
  for (const cypher::UniqueIndexKey& key : keys)
    built.push_back(build_unique_index(g, key.first, key.second).set);
  cypher::ConstraintStores& stores = g.constraints_mut();
  for (std::size_t i = 0; i < keys.size(); ++i) stores.unique_indexes[keys[i]] = std::move(built[i]);
}

std::vector<std::pair<std::string, std::string>> required_property_pairs(const DirGraph& g) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!g.schema_definition) return pairs;
  for (const auto& [type, schema] : g.schema_definition->node_schemas) {
    for (const std::string& field : schema.required_fields) pairs.emplace_back(type, field);
    // The primary key counts as required even when the schema does not list it. For a type T with
    // required field name and primary key code, the result is (T, code), (T, name).
    if (schema.primary_key &&
        std::find(schema.required_fields.begin(), schema.required_fields.end(),
                  *schema.primary_key) == schema.required_fields.end())
      pairs.emplace_back(type, *schema.primary_key);
  }
  std::stable_sort(pairs.begin(), pairs.end());
  // Removes a field that required_fields names twice; the sort above has put such equals side by
  // side.
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

}  // namespace tovlex::graph_file
