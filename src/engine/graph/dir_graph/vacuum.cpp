#include "engine/graph/dir_graph/vacuum.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/unique_index_remap.h"
#include "engine/graph/storage/memory_graph.h"
#include "engine/graph/embeddings/hnsw_store.h"
#include "engine/graph/text_index/text_index_graph.h"

namespace tovlex {

namespace {

double ratio_of(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// The larger of two ratios; a ratio that is not a number loses to the first operand.
double larger(double a, double b) {
  const double m = std::max(a, b);
  return std::isnan(m) ? a : m;
}

FragmentationMeasure measure(const DirGraph& g) {
  const GraphInfo info = graph_info(g.backend, g.graph_info_sources());
  FragmentationMeasure m;
  m.node_tombstones = info.node_tombstones;
  m.node_ratio = ratio_of(info.node_tombstones, info.node_capacity);
  const auto [rows, entries] = g.storage_counts();
  m.column_tombstones = rows > entries ? rows - entries : 0;
  m.column_ratio = ratio_of(m.column_tombstones, rows);
  m.edge_tombstones = info.edge_tombstones;
  m.edge_ratio = ratio_of(info.edge_tombstones, info.edge_capacity);
  return m;
}

// Nodes of a list carried to their new indexes, vacated ones dropped, order kept.
std::vector<std::uint32_t> remap_list(const std::vector<std::uint32_t>& nodes,
                                      const std::vector<std::uint32_t>& remap) {
  std::vector<std::uint32_t> out;
  out.reserve(nodes.size());
  for (std::uint32_t n : nodes)
    if (n < remap.size() && remap[n] != kVacatedNode) out.push_back(remap[n]);
  return out;
}

// A layer rebuilt as one fresh level holding the remapped entries, as a rebuild from the live
// nodes would hold them: keys left without nodes go. Snapshots keep the old levels.
template <class Layer, class Level>
Layer remap_layer(const Layer& layer, const std::vector<std::uint32_t>& remap) {
  Level level;
  for (const auto& ref : layer.collect_entries()) {
    std::vector<std::uint32_t> nodes = remap_list(*ref.nodes, remap);
    if (nodes.empty()) continue;
    level.put(*ref.key, std::move(nodes));
  }
  return Layer(std::move(level));
}

void remap_indexes(DirGraph& g, const std::vector<std::uint32_t>& remap) {
  TypeIndex types;
  for (const std::string& name : g.type_indices.names()) {
    std::optional<NodeList> list = g.nodes_of_type(name);
    std::vector<std::uint32_t> nodes = list ? list->to_vec() : std::vector<std::uint32_t>{};
    types.owned.emplace(name, TypeIndexLayer(remap_list(nodes, remap)));
  }
  g.type_indices = std::move(types);

  for (auto& [key, layer] : g.property_indices)
    layer = remap_layer<IndexLayer<Value>, IndexLevel<Value>>(layer, remap);
  for (auto& [key, layer] : g.composite_indices)
    layer = remap_layer<IndexLayer<CompositeKey>, IndexLevel<CompositeKey>>(layer, remap);
  for (auto& [key, layer] : g.range_indices)
    layer = remap_layer<RangeIndexLayer, RangeIndexLevel>(layer, remap);
  // Built lazily from the type lists; the next lookup builds them over the new indexes.
  g.id_indices.clear();

  if (g.has_labels) {
    SecondaryLabelIndex labels;
    for (const auto& [label, nodes] : g.secondary_labels) {
      std::vector<std::uint32_t> kept = remap_list(nodes, remap);
      if (!kept.empty()) labels.emplace(label, std::move(kept));
    }
    g.secondary_labels = std::move(labels);
    g.has_labels = !g.secondary_labels.empty();
  }

  NodeTimeseriesMap series;
  for (auto& [node, ts] : g.node_timeseries) {
    if (node < remap.size() && remap[node] != kVacatedNode)
      series.emplace(remap[node], std::move(ts));
  }
  g.node_timeseries = std::move(series);
}

// Packs the column stores without the memory limit spilling the rebuilt columns.
void rebuild_stores_on_heap(DirGraph& g) {
  std::optional<std::uint64_t> limit = std::exchange(g.memory_limit, std::nullopt);
  try {
    g.rebuild_column_stores();
  } catch (...) {
    g.memory_limit = limit;
    throw;
  }
  g.memory_limit = limit;
}

struct VacuumTextIndexSpec {
  std::string type;
  std::string property;
  std::uint64_t auto_refresh_limit = 0;
};

std::vector<VacuumTextIndexSpec> text_index_specs_of(const TextIndexMap& map) {
  std::vector<VacuumTextIndexSpec> out;
  out.reserve(map.size());
  for (const auto& [key, index] : map)
    out.push_back({key.first, key.second, index->delta().auto_refresh_limit()});
  return out;
}

void rebuild_text_indexes_after_vacuum(DirGraph& g, const std::vector<VacuumTextIndexSpec>& nodes,
                                       const std::vector<VacuumTextIndexSpec>& edges) {
  const auto rebuild = [](const VacuumTextIndexSpec& spec, TextIndexBuildOutcome outcome,
                          std::string_view kind) {
    // Only an index with nothing left to index (its type or every text deleted) is not rebuilt.
    if (!outcome.status)
      fmt::print(stderr, "tovlex: vacuum dropped the {} text index on ('{}', '{}'): {}\n", kind,
                 spec.type, spec.property, outcome.failure);
  };
  for (const VacuumTextIndexSpec& spec : nodes)
    rebuild(spec, build_node_text_index(g, spec.type, spec.property, spec.auto_refresh_limit),
            "node");
  for (const VacuumTextIndexSpec& spec : edges)
    rebuild(spec,
            build_relationship_text_index(g, spec.type, spec.property, spec.auto_refresh_limit),
            "relationship");
}

// Whether some type's store holds rows of nodes the type no longer has.
bool stores_hold_dead_rows(const DirGraph& g) {
  for (const auto& [name, store] : node_type_names(g.backend, g.interner))
    if ((*store)->row_count > g.type_node_count(*name)) return true;
  return false;
}

// Carries the stores of one registry through a remap (old index -> new, kVacatedNode when the
// entity is gone): survivors keep their vectors under the new index, the rest lose them, and a
// vector index stays (rebuilt when a vector went).
void remap_embedding_stores(EmbeddingStoreMap& stores, const std::vector<std::uint32_t>& remap) {
  for (auto& [key, arc] : stores) {
    remap_store_keeping_index(arc.make_mut(), [&](std::uint64_t old) -> std::optional<std::uint64_t> {
      if (old >= remap.size() || remap[old] == kVacatedNode) return std::nullopt;
      return remap[old];
    });
  }
}

// Moves the live records of `slots` into a packed graph of the same kind and returns it with
// the node remap; `edge_remap` receives the relationship remap. `slots` is left empty.
template <class Slots>
std::pair<Slots, VacuumResult> compact_slots(Slots& slots, std::vector<std::uint32_t>& edge_remap) {
  const std::uint32_t node_bound = slots.node_bound();
  const std::uint32_t edge_bound = slots.edge_bound();
  NodeGraph old = std::exchange(slots.graph, NodeGraph{});
  ColumnStoreMap stores = std::move(slots.column_stores);

  NodeGraph fresh;
  fresh.reserve(old.node_count(), old.edge_count());
  VacuumResult result;
  result.node_remap.assign(node_bound, kVacatedNode);
  for (std::uint32_t i = 0; i < node_bound; ++i) {
    NodeData* record = old.node_weight_mut(i);
    if (!record) continue;
    result.node_remap[i] = fresh.add_node(std::move(*record));
    ++result.nodes_remapped;
  }
  edge_remap.assign(edge_bound, kVacatedNode);
  for (std::uint32_t e = 0; e < edge_bound; ++e) {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> ends = old.edge_endpoints(e);
    if (!ends) continue;
    TOVLEX_CHECK(ends->first < result.node_remap.size() && ends->second < result.node_remap.size(),
                 "vacuum: relationship endpoint outside the node remap");
    const std::uint32_t source = result.node_remap[ends->first];
    const std::uint32_t target = result.node_remap[ends->second];
    TOVLEX_CHECK(source != kVacatedNode && target != kVacatedNode,
                 "vacuum: relationship endpoint is a vacated node");
    edge_remap[e] = fresh.add_edge(source, target, std::move(*old.edge_weight_mut(e)));
  }
  Slots packed = Slots::from_graph(std::move(fresh));
  packed.column_stores = std::move(stores);
  return {std::move(packed), std::move(result)};
}

}  // namespace

double FragmentationMeasure::ratio() const noexcept {
  return larger(larger(node_ratio, column_ratio), edge_ratio);
}

VacuumResult DirGraph::vacuum() {
  GraphBackend& inner = backend.innermost_mut();
  if (inner.kind() == GraphBackend::Kind::Disk) return {};

  // Counted before a fork is flattened: a clean fork stays a fork.
  const GraphInfo info = graph_info(backend, graph_info_sources());
  if (info.node_count == info.node_capacity && info.edge_count == info.edge_capacity) {
    if (stores_hold_dead_rows(*this)) rebuild_stores_on_heap(*this);
    return {};
  }
  // A fork's appended nodes live in its overlay; the take below needs one plain graph.
  if (inner.kind() == GraphBackend::Kind::Forked) inner.flatten_fork();
  TOVLEX_CHECK(inner.as_memory() || inner.as_mapped(),
               "vacuum: the backend holds no in-memory graph");

  VacuumResult result;
  std::vector<std::uint32_t> edge_remap;
  if (inner.as_memory()) {
    auto [packed, remap] = compact_slots(inner.memory_mut(), edge_remap);
    inner = GraphBackend::memory(make_arc<MemoryGraph>(std::move(packed)));
    result = std::move(remap);
  } else {
    auto [packed, remap] = compact_slots(inner.mapped_mut(), edge_remap);
    inner = GraphBackend::mapped(make_arc<MappedGraph>(std::move(packed)));
    result = std::move(remap);
  }
  remap_indexes(*this, result.node_remap);
  remap_embedding_stores(node_embeddings, result.node_remap);
  remap_embedding_stores(edge_embeddings, edge_remap);
  // Text indexes are keyed by the old slots: each is built again over the packed graph once
  // the columns are in place, so a search after a vacuum (an automatic one above all, which
  // the user never asked for) still finds what it found before.
  const std::vector<VacuumTextIndexSpec> node_text = text_index_specs_of(node_text_indexes);
  const std::vector<VacuumTextIndexSpec> edge_text = text_index_specs_of(edge_text_indexes);
  if (!edge_text_indexes.empty() || !node_text_indexes.empty()) {
    edge_text_indexes.clear();
    node_text_indexes.clear();
    ++index_version;
  }
  remap_unique_indexes(*this, result);
  if (!backend.column_stores().empty()) rebuild_stores_on_heap(*this);
  rebuild_text_indexes_after_vacuum(*this, node_text, edge_text);
  // The edge caches stay: counts and connectivity by type are the same before and after.
  return result;
}

std::optional<VacuumResult> DirGraph::maybe_auto_vacuum() {
  if (!auto_vacuum_threshold) return std::nullopt;
  const FragmentationMeasure m = measure(*this);
  if (std::max({m.node_tombstones, m.column_tombstones, m.edge_tombstones}) <=
      kAutoVacuumMinTombstones)
    return std::nullopt;
  if (!(m.ratio() > *auto_vacuum_threshold)) return std::nullopt;
  ++auto_vacuums_run;
  return vacuum();
}

}  // namespace tovlex
