/*
 * Measures each unordered pair of positions once, enters close pairs in both points' neighbour
 * lists, and hands the lists to the shared DBSCAN core.
 */
#include "engine/algorithms/clustering_geographic.h"

#include <cmath>

#include <GeographicLib/Geodesic.hpp>

namespace tovlex::clustering_geographic {

namespace {
constexpr std::uint64_t kGeoPairCheckInterval = 1024;
}  // namespace

double geodesic_distance_m(const GeoPoint& a, const GeoPoint& b) {
  // The WGS84 solver is a function-local static: built once, then shared read-only.
  const GeographicLib::Geodesic& wgs84 = GeographicLib::Geodesic::WGS84();
  double metres = std::nan("");
  wgs84.Inverse(a.first, a.second, b.first, b.second, metres);
  return metres;
}

clustering::DbscanResult dbscan(const std::vector<GeoPoint>& points, std::uint64_t min_points,
                                const graph_algorithms::SearchLimits& limits, double eps_m) {
  if (graph_algorithms::algorithm_limit_reached(limits)) return {};
  clustering::NeighbourLists lists(points.size());
  std::uint64_t pairs = 0;
  for (std::size_t t = 0; t < points.size(); ++t) {
    // Starting past t keeps every list ascending without a sort: with three points all in reach,
    // list 1 receives 0 from pair (0,1), then 2 from pair (1,2).
    for (std::size_t i = t + 1; i < points.size(); ++i) {
      const double metres = geodesic_distance_m(points[t], points[i]);
      if (eps_m >= metres) {  // false for NaN
        lists[t].push_back(static_cast<std::uint32_t>(i));
        lists[i].push_back(static_cast<std::uint32_t>(t));
      }
      // The count runs on across rows, so 45 points (990 pairs) finish without a reading here,
      // while 46 (1035 pairs) get one.
      if (++pairs % kGeoPairCheckInterval == 0 &&
          graph_algorithms::algorithm_limit_reached(limits)) {
        return {};
      }
    }
  }
  return clustering::dbscan_core(lists, min_points, limits);
}

}  // namespace tovlex::clustering_geographic
