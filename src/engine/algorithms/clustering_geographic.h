// DBSCAN over positions on the Earth: neighbours are the points within eps metres along the
// WGS84 geodesic, measured pair by pair (memory holds the neighbour lists only).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/algorithms/clustering.h"

namespace tovlex::clustering_geographic {

// (latitude, longitude) in degrees.
using GeoPoint = std::pair<double, double>;

// Geodesic distance in metres on WGS84; NaN for coordinates the solver cannot place.
double geodesic_distance_m(const GeoPoint& a, const GeoPoint& b);

// The DBSCAN result of clustering::dbscan_core over the geodesic neighbour lists; the empty list
// when the limits stopped the run (a limit already reached at the start measures nothing).
clustering::DbscanResult dbscan(const std::vector<GeoPoint>& points, std::uint64_t min_points,
                                const graph_algorithms::SearchLimits& limits, double eps_m);

}  // namespace tovlex::clustering_geographic
