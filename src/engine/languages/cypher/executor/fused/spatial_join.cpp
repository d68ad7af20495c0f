/*
 * Joins containers to probes in two passes: the first gathers container geometries into an area
 * index, the second turns each probe into one point and asks the index which containers hold it.
 * Geometry and location records come through the executor's node spatial cache, except for
 * declared probe locations. An optional remainder predicate then filters the finished pairs.
 * Either side being empty, or no container having a geometry, ends the join early with no rows.
 */
#include "engine/languages/cypher/executor/fused/spatial_join.h"

#include <cstdint>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/expression/geometry_ops.h"
#include "engine/languages/cypher/executor/expression/spatial_values.h"
#include "engine/languages/cypher/executor/query_limits.h"

namespace tovlex::cypher {

namespace {
constexpr std::string_view kSpatialJoinLabel = "spatial join";
constexpr std::uint64_t kSpatialJoinCheckEvery = 2048;
}  // namespace

RowSet execute_spatial_join(CypherExecutor& exec, const Clause::SpatialJoin& join) {
  RowSet out;
  const DirGraph& graph = exec.graph();
  const auto containers = graph.nodes_of_type(join.container_type);
  if (!containers || containers->empty()) return out;
  const auto probes = graph.nodes_of_type(join.probe_type);
  if (!probes || probes->empty()) return out;

  NodeSpatialCache& cache = exec.node_spatial_cache();
  std::vector<geom::AreaIndex::Entry> entries;
  containers->for_each([&](std::uint32_t node) {
    auto rec = cache.get(exec, node);
    if (rec->geometry && rec->geometry->geometry) entries.push_back({rec->geometry->geometry, node});
  });
  if (entries.empty()) return out;
  const geom::AreaIndex index(std::move(entries));

  // Location probes of a type that declares its location are read straight from the node: each
  // probe is read once, so caching its record would only cost.
  const TypePropertyKey* probe_location = nullptr;
  if (join.probe_kind == ProbeKind::Location) {
    auto config = graph.spatial_configs.find(join.probe_type);
    if (config != graph.spatial_configs.end() && config->second.location) {
      // Points into the graph's own config, so it stays valid only while that entry is left
      // unchanged; null sends every probe through the cache.
      probe_location = &*config->second.location;
    }
  }

  std::vector<ResultRow> rows;
  std::vector<std::uint32_t> hits;
  std::uint64_t step = 0;
  probes->for_each([&](std::uint32_t probe) {
    // Counting starts at 1, so the first check falls on probe 2048.
    if (++step % kSpatialJoinCheckEvery == 0) {
      check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    }
    GeoPoint at;
    if (probe_location != nullptr) {
      const std::optional<GeoPoint> p =
          stored_node_point(exec, probe, probe_location->first, probe_location->second);
      if (!p) return;
      at = *p;
    } else if (auto rec = cache.get(exec, probe); join.probe_kind == ProbeKind::Location) {
      if (!rec->location) return;
      at = *rec->location;
    } else {
      if (!rec->geometry || !rec->geometry->geometry) return;
      // Probes that are not locations are tested by their centroid alone, so a polygon may
      // straddle the container's edge and still match.
      auto c = geom::geometry_centroid(*rec->geometry->geometry);
      if (!std::holds_alternative<GeoPoint>(c)) return;
      at = std::get<GeoPoint>(c);
    }
    hits.clear();
    index.containing(at.lon, at.lat, hits);
    for (const std::uint32_t container : hits) {
      // Charged before the row is built and before the remainder runs, so pairs the remainder
      // later drops count against the budget as well.
      charge_row_budget(*exec.budget, rows.size(), 1, kSpatialJoinLabel);
      ResultRow row;
      row.bind_node(join.container_var, container);
      row.bind_node(join.probe_var, probe);
      rows.push_back(std::move(row));
    }
  });
  if (join.remainder) {
    std::vector<ResultRow> kept;
    for (ResultRow& row : rows) {
      const Truth t = exec.evaluate_predicate(*join.remainder, row);
      // An unknown (null) result drops the row just as false does.
      if (t.has_value() && *t) kept.push_back(std::move(row));
    }
    rows = std::move(kept);
  }
  out.rows = std::move(rows);
  return out;
}

}  // namespace tovlex::cypher
