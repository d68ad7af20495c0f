/*
 * Groups the nodes bound by the preceding rows into clusters and answers one row per assignment,
 * in the yielded columns. Bound nodes are first reduced to distinct ones, then turned into either
 * geographic points, when no usable property list is given, or rows of numeric properties. Nodes
 * that can't be placed are dropped on the way, so the clustering functions work on positions in a
 * shorter list, which is mapped back to node ids at the end. The query's deadline and cancel flag
 * are checked in the loops over rows, points and results and handed to the clustering functions,
 * whose empty answers are examined for an early stop.
 */
#include "engine/languages/cypher/executor/procedures/cluster_procedure.h"

#include <cmath>
#include <limits>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/algorithms/algorithm_frame.h"
#include "engine/algorithms/clustering.h"
#include "engine/algorithms/clustering_geographic.h"
#include "engine/datatypes/debug_quote.h"
#include "engine/datatypes/unicode_case.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/expression/spatial_values.h"
#include "engine/languages/cypher/executor/procedures/admin_procedure_args.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/executor/value_coercion.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

namespace ga = tovlex::graph_algorithms;

[[noreturn]] void cluster_fail(std::string message) {
  throw EngineError::cypher_execution(std::move(message));
}

// Must stay above zero, as positions are taken modulo this value. Position 0 passes the test too,
// so even a one-item loop checks the limits once, then again at 4096, 8192 and so on.
constexpr std::size_t kClusterCheckStride = 4096;

void cluster_limits_check(const CypherExecutor& exec, std::size_t position) {
  if (position % kClusterCheckStride == 0) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
}

// The pointer refers into the parameter map, so it is valid only while that map is alive and
// unchanged. Null means the key was not given.
const Value* cluster_param(const ProcedureParams& params, std::string_view key) {
  auto it = params.find(std::string(key));
  return it == params.end() ? nullptr : &it->second;
}

// A value of another type counts as not given and yields the fallback instead of an error. Large
// integers can be rounded, since a double holds integers exactly only up to 2^53.
double cluster_number(const ProcedureParams& params, std::string_view key, double fallback) {
  const Value* v = cluster_param(params, key);
  if (v == nullptr) return fallback;
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  if (v->is_float64()) return v->as_float64();
  return fallback;
}

// A count: a negative Int64 counts as 0; a Float64 is saturated into the unsigned range.
std::uint64_t cluster_count(const ProcedureParams& params, std::string_view key,
                            std::uint64_t fallback) {
  const Value* v = cluster_param(params, key);
  if (v == nullptr) return fallback;
  if (v->is_int64()) return v->as_int64() < 0 ? 0 : static_cast<std::uint64_t>(v->as_int64());
  if (v->is_float64()) {
    const double d = v->as_float64();
    // The range tests come before the cast because converting NaN or an out-of-range double to an
    // integer is undefined in C++. So -1.5 and NaN give 0, 2.9 is cut to 2, and 1e30 gives the
    // largest count.
    if (std::isnan(d) || d <= 0) return 0;
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
  }
  return fallback;
}

// Items that aren't strings are skipped. A list with no strings left gives none, just as a missing
// parameter does, and the caller then clusters by location.
std::optional<std::vector<std::string>> cluster_properties(const ProcedureParams& params) {
  const Value* v = cluster_param(params, "properties");
  if (v == nullptr) return std::nullopt;
  std::vector<std::string> names;
  for (const Value& item : executor::value_as_list(*v))
    if (item.is_string()) names.emplace_back(item.as_str());
  if (names.empty()) return std::nullopt;
  return names;
}

// The node's location under its type's spatial configuration; none without one.
std::optional<clustering_geographic::GeoPoint> cluster_node_location(const CypherExecutor& exec,
                                                                     std::uint32_t node) {
  const DirGraph& graph = exec.graph();
  std::optional<InternedKey> type_key = graph.backend.node_type_of(node);
  if (!type_key) return std::nullopt;
  const std::string* type = graph.interner.find(*type_key);
  if (type == nullptr) return std::nullopt;
  auto config = graph.spatial_configs.find(*type);
  if (config == graph.spatial_configs.end()) return std::nullopt;
  const SpatialConfig& c = config->second;
  const std::string lat = c.location ? c.location->first : std::string("latitude");
  const std::string lon = c.location ? c.location->second : std::string("longitude");
  // Stored coordinates take precedence over the geometry. Non-finite ones end the search here, so
  // the geometry is a fallback only where no point was found.
  if (std::optional<GeoPoint> p = stored_node_point(exec, node, lat, lon)) {
    // A NaN or infinite coordinate places the node nowhere.
    if (!std::isfinite(p->lat) || !std::isfinite(p->lon)) return std::nullopt;
    return clustering_geographic::GeoPoint{p->lat, p->lon};
  }
  if (!c.geometry) return std::nullopt;
  std::optional<Value> text = graph.backend.node_property(node, InternedKey::from_name(*c.geometry));
  if (!text || !text->is_string()) return std::nullopt;
  // Text that yields no geometry, or a geometry without a centroid, leaves the node unplaced; the
  // query goes on without it.
  std::variant<ShapedGeometry, std::string> parsed = parse_wkt_cached(text->as_str());
  const auto* shaped = std::get_if<ShapedGeometry>(&parsed);
  if (shaped == nullptr || !shaped->geometry) return std::nullopt;
  std::variant<GeoPoint, std::string> centre = geometry_facility()->centroid(*shaped->geometry);
  const auto* point = std::get_if<GeoPoint>(&centre);
  if (point == nullptr) return std::nullopt;
  return clustering_geographic::GeoPoint{point->lat, point->lon};
}

// A stop of the clustering run by the limits is reported with the query's own texts.
void cluster_stopped_check(const CypherExecutor& exec, const ga::SearchLimits& limits) {
  // Returning here means the empty result is genuine. Once a limit is reached this function never
  // returns: if the query's own check does not throw, the timeout error does.
  if (!ga::algorithm_limit_reached(limits)) return;
  check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
  throw ga::procedure_timeout_error();
}

}  // namespace

std::vector<ResultRow> execute_cluster_procedure(const CypherExecutor& exec,
                                                 const ProcedureParams& params,
                                                 const std::vector<YieldItem>& yield_items,
                                                 const std::vector<ResultRow>& rows) {
  // A method that isn't a string leaves this default in place, while an unknown name is refused
  // below. Lowercasing lets 'KMeans' match.
  std::string method = "dbscan";
  if (const Value* m = cluster_param(params, "method"); m != nullptr && m->is_string())
    method = to_lower_full(m->as_str());
  const double eps = cluster_number(params, "eps", 0.5);
  const std::uint64_t min_points = cluster_count(params, "min_points", 3);
  const std::uint64_t k = cluster_count(params, "k", 5);
  const std::uint64_t max_iterations = cluster_count(params, "max_iterations", 100);
  const Value* normalize_value = cluster_param(params, "normalize");
  // Only a Boolean true turns this on; a number or string counts as false. It takes effect only
  // when clustering by properties.
  const bool normalize = normalize_value != nullptr &&
                         normalize_value->tag() == ValueTag::Boolean && normalize_value->as_bool();
  const std::optional<std::vector<std::string>> properties = cluster_properties(params);

  std::vector<std::uint32_t> nodes;
  // A node bound in several rows or under several variables is clustered once, at its first
  // appearance. Without this, repeats would count as extra neighbours towards min_points.
  absl::flat_hash_set<std::uint32_t> seen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    cluster_limits_check(exec, i);
    for (const auto& binding : rows[i].nodes)
      if (seen.insert(binding.value).second) nodes.push_back(binding.value);
  }
  if (nodes.empty()) cluster_fail("cluster() requires a preceding MATCH clause that binds nodes");
  if (method != "dbscan" && method != "kmeans")
    cluster_fail(fmt::format("Unknown clustering method '{}'. Available: dbscan, kmeans", method));

  const ga::SearchLimits limits{exec.deadline, exec.cancel_flag()};
  // Runs parallel to the points or features: entry i is the node behind input i. Both must be
  // appended together, because the first member of each assigned pair is such a position and not a
  // node id.
  std::vector<std::uint32_t> kept;
  std::vector<std::pair<std::uint32_t, std::int64_t>> assigned;
  const DirGraph& graph = exec.graph();
  if (!properties) {
    std::vector<clustering_geographic::GeoPoint> points;
    {
      // The guard is scoped to this block, so it is released before the clustering itself starts.
      PinGuard pin = graph.backend.pin_reads();
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        cluster_limits_check(exec, i);
        if (std::optional<clustering_geographic::GeoPoint> p = cluster_node_location(exec, nodes[i])) {
          kept.push_back(nodes[i]);
          points.push_back(*p);
        }
      }
    }
    if (points.empty())
      cluster_fail(
          "No nodes have spatial data. Either configure spatial fields with set_spatial_config() "
          "or provide explicit 'properties' parameter.");
    if (method == "dbscan") {
      clustering::DbscanResult result = clustering_geographic::dbscan(points, min_points, limits, eps);
      // An empty result can mean either that nothing was assigned or that a limit stopped the run,
      // so the limits decide which.
      if (result.empty()) cluster_stopped_check(exec, limits);
      assigned = std::move(result);
    } else {
      std::vector<clustering::FeatureRow> features;
      features.reserve(points.size());
      // Here latitude and longitude are passed as two ordinary feature columns, whereas dbscan
      // above has a geographic variant.
      for (const auto& [lat, lon] : points) features.push_back({lat, lon});
      for (const auto& [point, id] : clustering::kmeans(features, k, max_iterations, limits))
        assigned.emplace_back(point, static_cast<std::int64_t>(id));
      // With k of 0 an empty answer is accepted without asking whether a limit was reached.
      if (assigned.empty() && k > 0) cluster_stopped_check(exec, limits);
    }
  } else {
    std::vector<InternedKey> keys;
    // Column order follows the parameter list, and a name given twice becomes two columns.
    for (const std::string& name : *properties) keys.push_back(InternedKey::from_name(name));
    std::vector<clustering::FeatureRow> features;
    // A NaN or an infinity places a node nowhere: such a node is left out as one without the
    // property, and the query is told how many were.
    std::uint64_t non_finite = 0;
    std::vector<bool> non_finite_key(keys.size(), false);
    {
      PinGuard pin = graph.backend.pin_reads();
      for (std::uint32_t node : nodes) {
        clustering::FeatureRow row;
        row.reserve(keys.size());
        // This k is a property index and hides the cluster count of the same name, which is in use
        // again after the loop.
        for (std::size_t k = 0; k < keys.size(); ++k) {
          std::optional<Value> v = graph.backend.node_property(node, keys[k]);
          // Stopping at the first unusable property leaves the row short, which the size test
          // below detects: with two keys and the second missing, the row has size 1 and the node
          // is skipped. It also means a node adds at most one to the non-finite count.
          if (!v) break;
          if (v->is_int64()) {
            row.push_back(static_cast<double>(v->as_int64()));
          } else if (v->tag() == ValueTag::UniqueId) {
            row.push_back(static_cast<double>(v->as_unique_id()));
          } else if (v->is_float64() && std::isfinite(v->as_float64())) {
            row.push_back(v->as_float64());
          } else {
            if (v->is_float64()) {
              ++non_finite;
              non_finite_key[k] = true;
            }
            break;
          }
        }
        if (row.size() != keys.size()) continue;
        kept.push_back(node);
        features.push_back(std::move(row));
      }
    }
    if (non_finite > 0) {
      std::vector<std::string> named;
      for (std::size_t k = 0; k < keys.size(); ++k)
        if (non_finite_key[k]) named.push_back(debug_quote((*properties)[k]));
      exec.add_warning(fmt::format(
          "cluster() left out {} node{} whose {} {} NaN or infinite, as it leaves out a node "
          "without the property",
          non_finite, non_finite == 1 ? "" : "s", fmt::join(named, ", "),
          non_finite == 1 ? "is" : "are"));
    }
    if (features.empty()) {
      std::vector<std::string> quoted;
      for (const std::string& name : *properties) quoted.push_back(debug_quote(name));
      cluster_fail(fmt::format("No nodes have all required numeric properties: [{}]",
                               fmt::join(quoted, ", ")));
    }
    // Scaling waits until all rows are collected, so the ranges come from the kept nodes alone.
    // For dbscan, eps then applies to the scaled values.
    if (normalize) clustering::min_max_normalize(features);
    if (method == "dbscan") {
      clustering::DbscanResult result = clustering::dbscan(features, min_points, limits, eps);
      if (result.empty()) cluster_stopped_check(exec, limits);
      assigned = std::move(result);
    } else {
      for (const auto& [point, id] : clustering::kmeans(features, k, max_iterations, limits))
        assigned.emplace_back(point, static_cast<std::int64_t>(id));
      if (assigned.empty() && k > 0) cluster_stopped_check(exec, limits);
    }
  }

  const std::optional<std::string> node_col = yield_output_name(yield_items, "node");
  const std::optional<std::string> cluster_col = yield_output_name(yield_items, "cluster");
  std::vector<ResultRow> out;
  out.reserve(assigned.size());
  for (std::size_t i = 0; i < assigned.size(); ++i) {
    cluster_limits_check(exec, i);
    ResultRow row;
    // If nodes 10, 11 and 12 were bound and 11 was dropped, kept is {10, 12}, and an assignment at
    // position 1 names node 12. A column that was not yielded is left unbound.
    if (node_col) row.bind_node(*node_col, kept[assigned[i].first]);
    if (cluster_col) row.bind_value(*cluster_col, Value::int64(assigned[i].second));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace tovlex::cypher
