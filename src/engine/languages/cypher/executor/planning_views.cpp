/*
 * Answers the questions of planning and EXPLAIN by reading metadata, indexes, caches and samples
 * of a borrowed graph. Several answers are optional, and an empty one means that nothing is known,
 * which differs from a count of zero. Work that could cost more than a better plan saves is held
 * back: relationship counts and connectivity are handed out only when already cached, distinct
 * values are counted only for small types, and sampled relationships per node are remembered per
 * thread.
 */
#include "engine/languages/cypher/executor/planning_views.h"

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "engine/graph/dir_graph/id_range.h"
#include "engine/graph/dir_graph/relationship_property_names.h"
#include "engine/graph/dir_graph/property_number_range.h"
#include "engine/languages/cypher/executor/relationship_reads.h"
#include "engine/languages/cypher/executor/sampled_filter_estimate.h"

namespace tovlex {

namespace {

// The per-type property metadata, or null for a record that has none yet.
const NodeTypeMetadata* catalogue_of(const DirGraph& g) noexcept {
  return g.node_type_metadata ? g.node_type_metadata.get() : nullptr;
}

// The pointer leads into the graph's own map, so use it before that map can change. Null covers
// both a graph without metadata and a type the metadata does not list.
const TextMap* catalogue_entry(const DirGraph& g, std::string_view type) {
  const NodeTypeMetadata* c = catalogue_of(g);
  if (c == nullptr) return nullptr;
  auto it = c->find(std::string(type));
  return it == c->end() ? nullptr : &it->second;
}

}  // namespace

// ---- planning ----

bool DirGraphPlanningView::mapped_storage() const {
  return graph_.storage_mode() == StorageMode::Mapped;
}

// A label that is not held counts as zero, not as unknown, so the result needs no optional.
std::uint64_t DirGraphPlanningView::nodes_with_secondary_label(std::string_view label) const {
  if (!graph_.has_labels) return 0;
  auto it = graph_.secondary_labels.find(InternedKey::from_name(label));
  return it == graph_.secondary_labels.end() ? 0 : it->second.size();
}

// The graph counts distinct values with a pass over the type's nodes and keeps the count only
// until its next change. Statements that write are planned once per change, so on a large type
// a write loop would pay that pass for every statement to refine a guess; the estimate then
// takes its default selectivity instead.
constexpr std::uint64_t kPlannerDistinctScanNodes = 2000;

std::optional<std::uint64_t> DirGraphPlanningView::distinct_values(std::string_view type,
                                                                   std::string_view property) const {
  // The limit itself is still counted: a type of 2000 nodes gets its exact number of distinct
  // values, one of 2001 gets no answer.
  if (graph_.type_node_count(type) > kPlannerDistinctScanNodes) return std::nullopt;
  return graph_.distinct_value_count(type, property);
}

std::optional<std::map<std::string, std::uint64_t, std::less<>>>
DirGraphPlanningView::cached_relationship_counts() const {
  // The estimates never fill a cache: counting every relationship is the planner's to avoid.
  if (!graph_.has_edge_type_counts()) return std::nullopt;
  Arc<EdgeTypeCounts> counts = graph_.edge_type_counts();
  // The copy is ordered with std::less<>, so a caller can look a type up by string_view without
  // building a string.
  std::map<std::string, std::uint64_t, std::less<>> out;
  for (const auto& [name, n] : *counts) out.emplace(name, n);
  return out;
}

std::optional<std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t>>
DirGraphPlanningView::cached_type_connectivity() const {
  std::optional<std::vector<TypeConnectivity>> rows = graph_.type_connectivity_cached();
  if (!rows) return std::nullopt;
  std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t> out;
  for (const TypeConnectivity& r : *rows) {
    // Rows with the same three names are added up: counts 3 and 4 for one triple give 7. A new
    // entry starts at 0, so the first row needs no case of its own.
    out[{r.source_type, r.connection_type, r.target_type}] += r.count;
  }
  return out;
}

// `n.p` reads the stored property, or Null where it is missing, except for the names that read a
// node's built-in fields (node_builtin_property) or a relationship's (relationship_builtin_property).
bool DirGraphPlanningView::reads_stored_property(cypher::BoundEntity holder, std::string_view property) const {
  // A holder other than Node is judged by the relationship names alone; the node checks below do
  // not apply to it.
  if (holder != cypher::BoundEntity::Node) return !cypher::relationship_builtin_name(property);
  if (property == "id" || property == "title" || is_builtin_field(property)) return false;
  // A spatial declaration answers names of its own; a type's id or title alias reads the id or
  // the title.
  if (!graph_.spatial_configs.empty()) return false;
  // No type is passed in, so an alias declared for one type rules the name out for all of them,
  // just as a single spatial declaration does above. A false answer costs the callers only
  // precision: property_number_range gives no range and property_may_hold_floats says true.
  for (const FieldAliasMap* aliases : {graph_.id_field_aliases.get(), graph_.title_field_aliases.get()}) {
    if (aliases == nullptr) continue;
    for (const auto& [type, alias] : *aliases) {
      if (alias == property) return false;
    }
  }
  return true;
}

std::optional<NumberRange> DirGraphPlanningView::property_number_range(
    cypher::BoundEntity holder, std::string_view property) const {
  // A range over stored values would say nothing about a name that reads an id, a title or another
  // built-in field, so no range is given.
  if (!reads_stored_property(holder, property)) return std::nullopt;
  const bool node = holder == cypher::BoundEntity::Node;
  return graph_.caches.property_number_range(
      graph_, node ? PropertyHolder::Node : PropertyHolder::Relationship,
      InternedKey::from_name(property));
}

bool DirGraphPlanningView::property_may_hold_floats(cypher::BoundEntity holder, std::string_view property) const {
  // True is the cautious answer here: the caller must allow for floats when the stored values do
  // not decide what the name reads.
  if (!reads_stored_property(holder, property)) return true;
  return graph_.caches.property_holds_floats(
      graph_, holder == cypher::BoundEntity::Node ? PropertyHolder::Node : PropertyHolder::Relationship,
      InternedKey::from_name(property));
}

// False for a type with no id map or no ids, so true also says that at least one id exists. A
// single key in the general part is enough to make it false.
bool DirGraphPlanningView::node_ids_are_integers(std::string_view type) const {
  const Arc<IdIndexSet::IdMap> ids = graph_.id_map_of(type);
  // The dense part holds integers of one kind (Int64 or UniqueId); the general part any other key.
  return ids && ids->general_size() == 0 && ids->dense_size() > 0 && ids->dense_tag().has_value();
}

std::optional<std::uint64_t> DirGraphPlanningView::nodes_with_id_between(
    std::string_view type, std::optional<IdBound> lower, std::optional<IdBound> upper) const {
  const Arc<IdIndexSet::IdMap> ids = graph_.id_map_of(type);
  if (!ids) return std::nullopt;
  auto bound = [](std::optional<IdBound> b) -> std::optional<IdRangeBound> {
    if (!b) return std::nullopt;
    return IdRangeBound{b->value, b->inclusive};
  };
  const std::optional<IdSlotSpan> span = dense_id_slots(*ids, bound(lower), bound(upper));
  // Bounds that cannot be turned into a span of slots leave the count unknown; returning 0 would
  // claim that no node matches.
  if (!span) return std::nullopt;
  return nodes_in_id_slots_about(*ids, *span, std::size_t{1} << 16);
}

std::optional<std::uint64_t> DirGraphPlanningView::nodes_kept_by(
    std::string_view type, std::string_view property, const cypher::PropertyMatcher& condition) const {
  return sampled_nodes_kept(graph_, type, property, condition);
}

std::optional<double> DirGraphPlanningView::relationships_per_node(std::string_view type,
                                                                   std::string_view connection_type,
                                                                   cypher::Direction direction,
                                                                   std::optional<std::string_view> far_type) const {
  // Refused before the kept answers are consulted, so a type with subtypes at either end neither
  // reads nor fills them.
  if (type_has_subtypes(type) || (far_type && type_has_subtypes(*far_type))) return std::nullopt;
  // The answers of this thread's last plannings, for the graph as it is now: a statement planned
  // again (for other parameter values, say) asks the same questions of the same graph.
  using Key = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::string, std::string, cypher::Direction,
                         std::optional<std::string>>;
  constexpr std::size_t kKeptAnswers = 256;
  // One map serves every view this thread makes, and being thread_local it needs no lock. That is
  // why the key starts with the graph's ids and version: the view asking now may stand over
  // another graph than the one that stored the answer.
  thread_local std::map<Key, std::optional<double>> answers;
  // An absent far type and an empty far type name make different keys. Once the version differs,
  // older entries no longer match and only take up room until the map is cleared.
  Key key{graph_id(), lineage_id(), graph_version(), std::string(type), std::string(connection_type), direction,
          far_type ? std::optional<std::string>(*far_type) : std::nullopt};
  // A kept empty optional is a hit as well, so a question the sampling could not answer is not
  // sampled again for the same graph state.
  if (const auto it = answers.find(key); it != answers.end()) return it->second;
  std::optional<double> out = sampled_relationships_per_node(graph_, type, connection_type, direction, far_type);
  // Eviction is all or nothing: with 256 answers held, the map is emptied and the new answer
  // becomes its only entry. Answers are returned by value, so clearing cannot disturb one given
  // out earlier.
  if (answers.size() >= kKeptAnswers) answers.clear();
  answers.emplace(std::move(key), out);
  return out;
}

// A graph without metadata and one whose metadata lists no type look the same to the planner.
bool DirGraphPlanningView::catalogue_empty() const {
  const NodeTypeMetadata* c = catalogue_of(graph_);
  return c == nullptr || c->empty();
}

// The names follow the iteration order of the metadata map; nothing here sorts them.
std::vector<std::string> DirGraphPlanningView::catalogue_type_names() const {
  std::vector<std::string> out;
  if (const NodeTypeMetadata* c = catalogue_of(graph_)) {
    out.reserve(c->size());
    for (const auto& [type, properties] : *c) out.push_back(type);
  }
  return out;
}

// A listed type without properties gives 0, while a type that is not listed gives no answer.
std::optional<std::size_t> DirGraphPlanningView::catalogue_property_count(
    std::string_view type) const {
  const TextMap* entry = catalogue_entry(graph_, type);
  if (entry == nullptr) return std::nullopt;
  return entry->size();
}

// False does not tell an unlisted type from a listed one that lacks the key;
// catalogue_property_count does.
bool DirGraphPlanningView::catalogue_has_property(std::string_view type,
                                                  std::string_view key) const {
  const TextMap* entry = catalogue_entry(graph_, type);
  return entry != nullptr && entry->contains(std::string(key));
}

std::vector<std::string> DirGraphPlanningView::catalogue_property_names(
    std::string_view type) const {
  return graph_.property_keys_of_type(type);
}

bool DirGraphPlanningView::type_index_has(std::string_view type) const {
  return graph_.type_indices.holds(type);
}

std::vector<std::string> DirGraphPlanningView::type_index_names() const {
  return graph_.type_index_names();
}

// The length of the list type_index_names returns, so the two agree for the same graph state.
std::size_t DirGraphPlanningView::node_type_count() const {
  return graph_.type_index_names().size();
}

bool DirGraphPlanningView::has_secondary_label(std::string_view label) const {
  if (graph_.secondary_labels.empty()) return false;
  const InternedKey key = InternedKey::from_name(label);
  if (!graph_.secondary_labels.contains(key)) return false;
  // The key is a hash of the name: a different name that hashes alike is not this label.
  const std::string* held = graph_.interner.find(key);
  // When the interner holds no name for the key there is nothing to compare, and the match by hash
  // stands.
  return held == nullptr || *held == label;
}

std::vector<std::string> DirGraphPlanningView::secondary_label_names() const {
  std::vector<std::string> out;
  out.reserve(graph_.secondary_labels.size());
  for (const auto& [key, nodes] : graph_.secondary_labels) {
    // A key without a held name is left out, so this list can be shorter than the map.
    if (const std::string* name = graph_.interner.find(key)) out.push_back(*name);
  }
  // Sorting makes the result independent of the map's iteration order.
  std::sort(out.begin(), out.end());
  return out;
}

bool DirGraphPlanningView::type_has_subtypes(std::string_view type) const {
  return !graph_.subtypes_of(type).empty();
}

std::optional<cypher::ConnectionEndpointTypes> DirGraphPlanningView::connection_endpoint_types(
    std::string_view connection_type) const {
  if (!graph_.connection_type_metadata) return std::nullopt;
  const auto& all = *graph_.connection_type_metadata;
  auto it = all.find(std::string(connection_type));
  // An unlisted connection type gives no answer, while a listed one without recorded ends gives
  // two empty lists; the caller can tell them apart.
  if (it == all.end()) return std::nullopt;
  cypher::ConnectionEndpointTypes out;
  out.source_types.assign(it->second.source_types.begin(), it->second.source_types.end());
  out.target_types.assign(it->second.target_types.begin(), it->second.target_types.end());
  return out;
}

std::optional<std::vector<std::string>> DirGraphPlanningView::relationship_property_names(
    std::string_view type) const {
  // The qualifier is needed: an unqualified name would find this member first, which does not take
  // a graph, and the call would not compile.
  return tovlex::relationship_property_names(graph_, type);
}

std::vector<std::string> DirGraphPlanningView::relationship_type_names() const {
  std::vector<std::string> out;
  if (!graph_.connection_type_metadata) return out;
  out.reserve(graph_.connection_type_metadata->size());
  for (const auto& [name, meta] : *graph_.connection_type_metadata) out.push_back(name);
  return out;
}

std::optional<std::uint8_t> DirGraphPlanningView::declared_property_type(
    std::string_view type, std::string_view property) const {
  // Reads the DDL constraints only. Field types of a schema definition reach the planner through
  // declared_node_schema.
  const auto& declared = graph_.constraint_stores().ddl_property_type_constraints;
  auto t = declared.find(std::string(type));
  if (t == declared.end()) return std::nullopt;
  auto p = t->second.find(std::string(property));
  if (p == t->second.end()) return std::nullopt;
  // The declared type is handed over as a plain number, so whoever reads it must use the numbering
  // of the constraint store.
  return static_cast<std::uint8_t>(p->second);
}

// Either source is enough, so true does not promise that declared_property_type finds something: a
// graph with only a schema definition gives true here and an empty answer there.
bool DirGraphPlanningView::declares_property_types() const {
  if (!graph_.constraint_stores().ddl_property_type_constraints.empty()) return true;
  return graph_.schema_definition && !graph_.schema_definition->node_schemas.empty();
}

std::optional<cypher::DeclaredNodeSchema> DirGraphPlanningView::declared_node_schema(
    std::string_view type) const {
  if (!graph_.schema_definition) return std::nullopt;
  const auto& schemas = graph_.schema_definition->node_schemas;
  auto it = schemas.find(std::string(type));
  if (it == schemas.end()) return std::nullopt;
  const NodeSchemaDefinition& d = it->second;
  cypher::DeclaredNodeSchema out;
  out.required_fields = d.required_fields;
  out.optional_fields = d.optional_fields;
  out.field_types = d.field_types;
  out.primary_key = d.primary_key;
  // A schema that leaves `unique` unset keeps the default of the result's field. The other fields
  // are copied as they are.
  if (d.unique) out.unique = *d.unique;
  return out;
}

// ---- EXPLAIN ----

std::uint64_t DirGraphExplainView::node_type_count(std::string_view type) const {
  return graph_.type_node_count(type);
}

std::uint64_t DirGraphExplainView::node_total() const { return graph_.node_total(); }

// Counts types, not nodes: three indexed types holding a million nodes give 3.
std::uint64_t DirGraphExplainView::indexed_node_type_count() const {
  return graph_.type_index_names().size();
}

std::optional<std::vector<std::string>> DirGraphExplainView::closure_probe(
    std::string_view label, const std::vector<std::string>& properties) const {
  return graph_.closure_probe_members(label, std::span<const std::string>(properties));
}

}  // namespace tovlex
