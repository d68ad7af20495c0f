/*
 * Builds a node type's equality, range, composite and unique indexes by scanning its nodes and
 * grouping them by property value. Names are resolved and interned once, then each node is read
 * through node_value_for into a fresh level, which replaces the stored index only when the scan is
 * done. The equality, range and composite builders first run any pending deferred build, which
 * itself calls those builders. Unique sets are returned to the caller instead of being stored in
 * the graph.
 */
#include "engine/graph/dir_graph/index_builders.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex {

namespace {

// Keeps a resolved name beside its key, so the scan over the nodes repeats neither the alias
// lookup nor the interning.
struct ResolvedName {
  std::string name;
  InternedKey key;
};

std::vector<ResolvedName> resolve_all(DirGraph& g, std::string_view type,
                                      std::span<const std::string> properties) {
  std::vector<ResolvedName> out;
  out.reserve(properties.size());
  for (const std::string& p : properties) {
    auto [name, key] = intern_property_name(g, type, p);
    out.push_back({std::move(name), key});
  }
  return out;
}

template <class Fn>
void for_each_node_of(const DirGraph& g, std::string_view type, Fn&& fn) {
  // A type without a node list is not an error: the callback never runs and the builders produce
  // an empty index.
  std::optional<NodeList> nodes = g.nodes_of_type(type);
  if (!nodes) return;
  nodes->for_each(fn);
}

}  // namespace

// The alias is resolved before interning, so the key belongs to the resolved property and not to
// the name the caller used. The returned pair is what node_value_for expects.
std::pair<std::string, InternedKey> intern_property_name(DirGraph& g, std::string_view type,
                                                         std::string_view property) {
  std::string resolved(g.resolve_property_alias(type, property));
  const InternedKey key = g.interner.intern(resolved);
  return {std::move(resolved), key};
}

// Title and id have their own backend reads, and for them the key is ignored. The test is on the
// resolved name, so an alias that resolves to "id" also reads the node's id.
std::optional<Value> node_value_for(const DirGraph& g, std::uint32_t node,
                                    std::string_view resolved, InternedKey key) {
  if (resolved == "title") return g.backend.node_title(node);
  if (resolved == "id") return g.backend.node_id(node);
  return g.backend.node_property(node, key);
}

namespace {

// Fills a single-property level (hash or ordered) with every node of the type that holds the
// property, in type-index order.
template <class Level>
void fill_single_property_level(const DirGraph& g, std::string_view type,
                                std::string_view resolved, InternedKey key, Level& level) {
  PinGuard pin = g.backend.pin_reads();
  for_each_node_of(g, type, [&](std::uint32_t n) {
    std::optional<Value> v = node_value_for(g, n, resolved, key);
    // Only an absent value leaves the node out; a value that is present but null would still
    // become a key here, unlike in the unique index.
    if (!v) return;
    IndexEntry& e = level.find_or_insert(*v, NodeIndexList{});
    e->push_back(n);
  });
}

}  // namespace

// Returns the number of distinct values, not of nodes: three nodes holding 5, 5 and 8 give 2. An
// existing index under the same type and property is replaced.
std::uint64_t build_property_index(DirGraph& g, std::string_view type, std::string_view property) {
  // An index operation first settles what a deferred load left owed (a no-op inside that
  // build, which clears the flag before it calls the builders).
  ensure_deferred_indexes(g);
  // The index is filed under the name as requested, while its values are read under the resolved
  // one. A rebuild can therefore pass the stored name back and land on the same entry.
  TypePropKey map_key{std::string(type), std::string(property)};
  auto [resolved, key] = intern_property_name(g, type, property);
  IndexLevel<Value> level;
  fill_single_property_level(g, type, resolved, key, level);
  // The size has to be read before the level is moved into its layer.
  const std::uint64_t distinct = level.size();
  g.property_indices.insert_or_assign(std::move(map_key), IndexLayer<Value>(std::move(level)));
  return distinct;
}

std::uint64_t build_range_index(DirGraph& g, std::string_view type, std::string_view property) {
  ensure_deferred_indexes(g);
  TypePropKey map_key{std::string(type), std::string(property)};
  auto [resolved, key] = intern_property_name(g, type, property);
  RangeIndexLevel level;
  fill_single_property_level(g, type, resolved, key, level);
  const std::uint64_t distinct = level.size();
  g.range_indices.insert_or_assign(std::move(map_key), RangeIndexLayer(std::move(level)));
  return distinct;
}

std::uint64_t build_composite_index(DirGraph& g, std::string_view type,
                                    std::span<const std::string> properties) {
  ensure_deferred_indexes(g);
  std::vector<std::string> sorted(properties.begin(), properties.end());
  // Sorting makes the requests (b, a) and (a, b) share one index. The cells of each tuple follow
  // this sorted order too, so a lookup has to build its key the same way.
  std::sort(sorted.begin(), sorted.end());
  std::vector<ResolvedName> names = resolve_all(g, type, sorted);
  IndexLevel<CompositeKey> level;
  {
    PinGuard pin = g.backend.pin_reads();
    for_each_node_of(g, type, [&](std::uint32_t n) {
      CompositeKey tuple;
      tuple.reserve(names.size());
      bool all_null = true;
      for (const ResolvedName& p : names) {
        std::optional<Value> v = node_value_for(g, n, p.name, p.key);
        Value cell = v ? std::move(*v) : Value::null();
        all_null = all_null && cell.is_null();
        tuple.push_back(std::move(cell));
      }
      // A partly filled tuple is kept with nulls in the gaps: a = 1 with b missing is indexed as
      // (1, null). Only a node with none of the properties is left out.
      if (all_null) return;
      IndexEntry& e = level.find_or_insert(tuple, NodeIndexList{});
      e->push_back(n);
    });
  }
  const std::uint64_t distinct = level.size();
  g.composite_indices.insert_or_assign(TypePropsKey{std::string(type), std::move(sorted)},
                                       IndexLayer<CompositeKey>(std::move(level)));
  return distinct;
}

// Keeps the properties in the order given, unlike the composite index, so the tuples follow the
// caller's order. It neither settles deferred indexes nor changes a stored index.
UniqueBuild build_unique_index(DirGraph& g, std::string_view type,
                               std::span<const std::string> properties) {
  std::vector<ResolvedName> names = resolve_all(g, type, properties);
  UniqueBuild out;
  PinGuard pin = g.backend.pin_reads();
  for_each_node_of(g, type, [&](std::uint32_t n) {
    CompositeKey tuple;
    tuple.reserve(names.size());
    for (const ResolvedName& p : names) {
      std::optional<Value> v = node_value_for(g, n, p.name, p.key);
      // Nodes without a full tuple never take part in uniqueness.
      if (!v || v->is_null()) return;
      tuple.push_back(std::move(*v));
    }
    // The first node scanned keeps the tuple. If nodes 3, 7 and 9 share one, the set maps it to 3,
    // duplicates ends at 2 and the sample is the tuple read from 7.
    if (out.set.contains(tuple)) {
      ++out.duplicates;
      if (!out.sample) out.sample = std::move(tuple);
      return;
    }
    out.set.emplace(std::move(tuple), n);
  });
  return out;
}

// Rebuilds the indexes the type already has and adds no new kinds; a null `unique` leaves the
// unique sets out. The keys are copied out before the first build because the builders write to
// these same maps, and a pending deferred build may insert entries, which must not happen during
// iteration.
void rebuild_type_indexes(DirGraph& g, std::string_view type, UniqueIndexMap* unique) {
  std::vector<std::string> equality, range;
  std::vector<std::vector<std::string>> composite, unique_keys;
  for (const auto& [key, layer] : g.property_indices)
    if (key.first == type) equality.push_back(key.second);
  for (const auto& [key, layer] : g.range_indices)
    if (key.first == type) range.push_back(key.second);
  for (const auto& [key, layer] : g.composite_indices)
    if (key.first == type) composite.push_back(key.second);
  if (unique) {
    for (const auto& [key, set] : *unique)
      if (key.first == type) unique_keys.push_back(key.second);
  }
  for (const std::string& p : equality) build_property_index(g, type, p);
  for (const std::string& p : range) build_range_index(g, type, p);
  for (const auto& props : composite) build_composite_index(g, type, props);
  for (auto& props : unique_keys) {
    // Built before `props` is moved into the map key, since the build still reads the names.
    UniqueBuild built = build_unique_index(g, type, props);
    (*unique)[cypher::UniqueIndexKey{std::string(type), std::move(props)}] = std::move(built.set);
  }
}

void rebuild_unique_indexes(DirGraph& g, const std::set<std::string, std::less<>>& types,
                            UniqueIndexMap& unique) {
  if (types.empty() || unique.empty()) return;
  // Keys are gathered first so that the map is not written to while it is being walked.
  std::vector<cypher::UniqueIndexKey> keys;
  for (const auto& [key, set] : unique)
    if (types.contains(key.first)) keys.push_back(key);
  for (cypher::UniqueIndexKey& key : keys) {
    UniqueBuild built = build_unique_index(g, key.first, key.second);
    unique[std::move(key)] = std::move(built.set);
  }
}

// An empty result means the index may be created. Text comes back only for a name that is a
// secondary label and is not known as a node type by the type index, the metadata or the schema; a
// name that is both is accepted.
std::optional<std::string> index_label_refusal(const DirGraph& g, std::string_view label) {
  if (!g.has_labels) return std::nullopt;
  if (g.secondary_labels.find(InternedKey::from_name(label)) == g.secondary_labels.end())
    return std::nullopt;
  const std::string name(label);
  const bool node_type =
      g.type_indices.holds(label) ||
      (g.node_type_metadata && g.node_type_metadata->contains(name)) ||
      (g.schema_definition && g.schema_definition->node_schemas.contains(name));
  if (node_type) return std::nullopt;
  return fmt::format(
      "'{}' is a secondary label, not a node type: property indexes are keyed by primary type, "
      "so this index would never be consulted. MATCH (n:{}) already resolves through the "
      "secondary-label candidate index; create property indexes on the nodes' primary type "
      "instead.",
      label, label);
}

void build_deferred_indexes(DirGraph& g) {
  // Takes the declarations out of the graph before building, so the loops walk a local copy that
  // the builders cannot change and a later call does not build them again.
  DeclaredIndexes declared = std::exchange(g.declared_indexes, DeclaredIndexes{});
  for (const auto& [type, property] : declared.property_index_keys)
    build_property_index(g, type, property);
  for (const auto& [type, properties] : declared.composite_index_keys)
    build_composite_index(g, type, properties);
  for (const auto& [type, property] : declared.range_index_keys)
    build_range_index(g, type, property);
}

// Returns true only when this call ran the pending build, and costs one flag test otherwise.
bool ensure_deferred_indexes(DirGraph& g) {
  if (!g.declared_indexes.index_build_pending) return false;
  // Cleared before the build because each builder it runs calls this function again; the nested
  // call must find nothing pending, or it would start the build anew.
  g.declared_indexes.index_build_pending = false;
  build_deferred_indexes(g);
  return true;
}

}  // namespace tovlex
