// Clustering of feature rows (one list of numbers per node): min-max normalisation, DBSCAN and
// deterministic k-means, and the DBSCAN core that geographic clustering shares. The routines see
// only the rows, never the graph. A run stopped by its deadline or cancel flag returns the empty
// list and reports nothing itself; the caller tells the stop apart by testing its limits.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/algorithms/algorithm_frame.h"

namespace tovlex::clustering {

using FeatureRow = std::vector<double>;
// One entry per point: the ascending indexes of the other points within eps.
using NeighbourLists = std::vector<std::vector<std::uint32_t>>;
// (point index, cluster id), one per point in point order; -1 marks DBSCAN noise.
using DbscanResult = std::vector<std::pair<std::uint32_t, std::int64_t>>;
using KmeansResult = std::vector<std::pair<std::uint32_t, std::uint64_t>>;

// Rescales every component to [0, 1] over the rows; a constant component (or one of NaN only)
// becomes 0.0. NaN values take no part in the range.
void min_max_normalize(std::vector<FeatureRow>& rows);

// Euclidean distance over the first min(|a|, |b|) components.
double feature_distance(const FeatureRow& a, const FeatureRow& b);

// The neighbours of every row: the other rows at distance at most eps. Pairs are measured one
// by one, so memory holds the lists only, never an n-by-n matrix. None when the limits stop it.
std::optional<NeighbourLists> feature_neighbours(const std::vector<FeatureRow>& rows, double eps,
                                                 const graph_algorithms::SearchLimits& limits);

// DBSCAN over feature rows; `min_points` counts the other points in reach. Memory grows with
// the rows only (no neighbour lists are kept); time is quadratic in the rows.
DbscanResult dbscan(const std::vector<FeatureRow>& rows, std::uint64_t min_points,
                    const graph_algorithms::SearchLimits& limits, double eps);

// Clusters from neighbour lists. Cluster ids follow each cluster's first core point; a border
// point reachable from two clusters keeps the first.
DbscanResult dbscan_core(const NeighbourLists& neighbours, std::uint64_t min_points,
                         const graph_algorithms::SearchLimits& limits);

// k-means with farthest-first seeding from the row nearest the mean (no random numbers); uses
// min(k, rows) centroids. Every row must have at least the first row's number of components.
KmeansResult kmeans(const std::vector<FeatureRow>& rows, std::uint64_t k,
                    std::uint64_t max_iterations, const graph_algorithms::SearchLimits& limits);

}  // namespace tovlex::clustering
