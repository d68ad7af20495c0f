/*
 * Assembles a summary of a graph from its type index, recorded metadata, edge counters and, where
 * those fall short, the edges themselves. Connection types take one of two paths: recorded
 * metadata joined with the cached edge counts, or a full edge scan when no metadata is recorded.
 * The metadata path may need a second step that fills in missing endpoint types from connectivity
 * triples or a bounded edge sample. Ordered sets and maps carry the names through both paths,
 * which removes duplicates and keeps the output order stable.
 */
#include "engine/graph/schema/schema_overview.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/connection_summaries.h"
#include "engine/graph/schema/index_listing.h"
#include "engine/graph/schema/type_counts.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/forked_graph.h"

namespace tovlex {
namespace {

// Stamps a write leaves on edges; they describe the write, not the connection type.
bool schema_overview_provenance(std::string_view name) noexcept {
  return name == "git_sha" || name == "modified_by" || name == "updated_at";
}

std::vector<std::string> schema_overview_sorted(const std::set<std::string>& names) {
  return {names.begin(), names.end()};
}

std::vector<std::string> schema_overview_property_names(const std::set<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names)
    if (!schema_overview_provenance(n)) out.push_back(n);
  return out;
}

struct SchemaOverviewEndpoints {
  std::set<std::string> sources;
  std::set<std::string> targets;
};

// Endpoint types per connection type, from the cached connectivity triples or, without them,
// from the first edges of the storage.
std::map<std::string, SchemaOverviewEndpoints> schema_overview_endpoint_groups(const DirGraph& graph) {
  std::map<std::string, SchemaOverviewEndpoints> groups;
  // An empty cached list is treated like no cache at all and falls through to reading edges.
  if (std::optional<std::vector<TypeConnectivity>> triples = graph.type_connectivity_cached();
      triples && !triples->empty()) {
    for (auto& [type, ends] : connection_summaries_from_triples(*triples).second) {
      SchemaOverviewEndpoints& g = groups[type];
      g.sources.insert(ends.sources.begin(), ends.sources.end());
      g.targets.insert(ends.targets.begin(), ends.targets.end());
    }
    return groups;
  }
  using KeySets = std::pair<std::set<std::uint64_t>, std::set<std::uint64_t>>;
  // Types are gathered as integer keys and resolved to names after the loop, once per distinct key
  // in a set instead of once per edge.
  absl::flat_hash_map<std::uint64_t, KeySets> by_key;
  AllEdgesIter edges = graph.backend.all_edges();
  // The cap bounds the cost on large graphs. A connection type whose first edge comes after the
  // sample gets no group here, so its endpoint lists stay empty in the caller.
  for (std::uint64_t seen = 0; seen < kSchemaOverviewEndpointSample; ++seen) {
    auto edge = edges.next();
    if (!edge) break;
    const auto& [source, target, type] = *edge;
    KeySets& sets = by_key[type.value];
    if (auto st = graph.backend.node_type_of(source)) sets.first.insert(st->value);
    if (auto tt = graph.backend.node_type_of(target)) sets.second.insert(tt->value);
  }
  for (const auto& [type, sets] : by_key) {
    // The hash map has no useful order; inserting into the ordered groups map restores name order.
    SchemaOverviewEndpoints& g = groups[graph.interner.resolve(InternedKey{type})];
    for (std::uint64_t k : sets.first) g.sources.insert(graph.interner.resolve(InternedKey{k}));
    for (std::uint64_t k : sets.second) g.targets.insert(graph.interner.resolve(InternedKey{k}));
  }
  return groups;
}

std::vector<ConnectionTypeOverview> schema_overview_declared(const DirGraph& graph) {
  const Arc<EdgeTypeCounts> counts = graph.edge_type_counts();
  std::vector<ConnectionTypeOverview> out;
  bool needs_repair = false;
  for (const auto& [name, meta] : *graph.connection_type_metadata) {
    ConnectionTypeOverview o;
    o.type = name;
    o.source_types = schema_overview_sorted(meta.source_types);
    o.target_types = schema_overview_sorted(meta.target_types);
    for (const auto& [property, type] : meta.property_types)
      if (!schema_overview_provenance(property)) o.properties.push_back(property);
    auto it = counts->find(name);
    // A recorded type with no counted edges is still listed, with count 0.
    o.count = it == counts->end() ? 0 : it->second;
    // Looking up endpoints can cost a long edge read, so it is requested only when a type has
    // edges but neither endpoint list. A type with empty lists and count 0 does not trigger it;
    // one with count 5 does.
    needs_repair |= o.source_types.empty() && o.target_types.empty() && o.count > 0;
    out.push_back(std::move(o));
  }
  if (!needs_repair) return out;
  const std::map<std::string, SchemaOverviewEndpoints> groups =
      schema_overview_endpoint_groups(graph);
  for (ConnectionTypeOverview& o : out) {
    // A type with even one recorded endpoint list is left as recorded; the other list is not
    // filled in. Once the lookup has run for some type, types with count 0 are also filled if a
    // group exists for them.
    if (!o.source_types.empty() || !o.target_types.empty()) continue;
    auto it = groups.find(o.type);
    if (it == groups.end()) continue;
    o.source_types = schema_overview_sorted(it->second.sources);
    o.target_types = schema_overview_sorted(it->second.targets);
  }
  return out;
}

// What the full scan gathers for one connection type. The sets absorb the repeats that come from
// visiting many edges of the same type.
struct SchemaOverviewAccumulator {
  std::uint64_t count = 0;
  std::set<std::string> sources;
  std::set<std::string> targets;
  std::set<std::string> properties;
};

std::vector<ConnectionTypeOverview> schema_overview_scanned(const DirGraph& graph) {
  const GraphBackend& backend = graph.backend;
  std::map<std::string, SchemaOverviewAccumulator> by_name;
  EdgeIndexIter edges = backend.edge_indices();
  while (std::optional<std::uint32_t> e = edges.next()) {
    const auto ends = backend.edge_endpoints(*e);
    const EdgeData* data = backend.edge_record(*e);
    // An index without endpoints or without a record is skipped before the tally, so it neither
    // adds to a count nor creates a type entry.
    if (!ends || data == nullptr) continue;
    SchemaOverviewAccumulator& acc = by_name[graph.interner.resolve(data->connection_type)];
    ++acc.count;
    // An endpoint whose node type cannot be read adds no name, yet the edge has already been
    // counted.
    if (auto st = backend.node_type_of(ends->first))
      acc.sources.insert(graph.interner.resolve(*st));
    if (auto tt = backend.node_type_of(ends->second))
      acc.targets.insert(graph.interner.resolve(*tt));
    for (const auto& [key, value] : data->properties)
      acc.properties.insert(graph.interner.resolve(key));
  }
  std::vector<ConnectionTypeOverview> out;
  out.reserve(by_name.size());
  for (auto& [name, acc] : by_name) {
    // Write stamps are filtered here, once per distinct property name, rather than for each edge
    // during the scan.
    out.push_back({name, schema_overview_sorted(acc.sources), schema_overview_sorted(acc.targets),
                   schema_overview_property_names(acc.properties), acc.count});
  }
  return out;
}

}  // namespace

std::uint64_t live_edge_count(const DirGraph& graph) {
  // The checks run on the innermost backend, so wrappers around the storage do not matter. The
  // final return dereferences as_mapped without a test and relies on mapped being the only kind
  // left after disk, forked and memory.
  const GraphBackend& in = graph.backend.innermost();
  if (const DiskGraph* d = in.as_disk()) return d->edge_count();
  if (const ForkedGraph* f = in.as_forked()) return f->base->graph.edge_count();
  if (const MemoryGraph* m = in.as_memory()) return m->graph.edge_count();
  return in.as_mapped()->graph.edge_count();
}

std::vector<ConnectionTypeOverview> schema_overview_build(const DirGraph& graph) {
  // Pinned here as well as in schema_overview because this function can be called on its own; when
  // called from there, the two guards nest.
  const PinGuard pin = graph.backend.pin_reads();
  // Both sources hand the records over in name order (ordered maps keyed by name).
  if (!graph.connection_type_metadata->empty()) return schema_overview_declared(graph);
  return schema_overview_scanned(graph);
}

SchemaOverview schema_overview(const DirGraph& graph) {
  const PinGuard pin = graph.backend.pin_reads();
  SchemaOverview out;
  for (TypeIndexEntry& entry : type_index_entries_all(graph.type_indices)) {
    // These are the same two types that count_user_nodes subtracts, so the listed types and the
    // node total leave out the same nodes.
    if (entry.name == kSkillNodeType || entry.name == kRecipeNodeType) continue;
    NodeTypeOverview o;
    o.count = entry.nodes.size();
    auto meta = graph.node_type_metadata->find(entry.name);
    if (meta != graph.node_type_metadata->end()) o.properties = meta->second;
    // The name is moved out last because the metadata lookup above still needs it.
    o.name = std::move(entry.name);
    out.node_types.push_back(std::move(o));
  }
  // The entries arrive as two sorted runs, in-memory types and then file types, so they are not
  // sorted overall: "Paper" in memory and "Author" in the file arrive in that order and are
  // swapped here.
  std::sort(out.node_types.begin(), out.node_types.end(),
            [](const NodeTypeOverview& a, const NodeTypeOverview& b) { return a.name < b.name; });
  out.connection_types = schema_overview_build(graph);
  for (const IndexListingRow& row : index_listing_rows(graph))
    out.indexes.push_back(index_listing_summary(row));
  std::sort(out.indexes.begin(), out.indexes.end());
  out.node_count = count_user_nodes(graph);
  out.edge_count = live_edge_count(graph);
  return out;
}

std::vector<std::string> relationship_type_names(const DirGraph& graph) {
  std::set<std::string> names;
  for (const auto& [name, meta] : *graph.connection_type_metadata) names.insert(name);
  // Metadata may name types without edges, and the counts may name types without metadata; the set
  // joins both and keeps a shared name once.
  const Arc<EdgeTypeCounts> counts = graph.edge_type_counts();
  for (const auto& [name, count] : *counts) names.insert(name);
  return {names.begin(), names.end()};
}

}  // namespace tovlex
