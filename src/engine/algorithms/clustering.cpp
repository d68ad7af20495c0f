#include "engine/algorithms/clustering.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/util/error.h"

namespace tovlex::clustering {

namespace {

constexpr std::uint64_t kClusterCheckInterval = 1024;
constexpr std::uint64_t kWorkPerCheck = 1 << 20;
constexpr std::int64_t kDbscanUnvisited = -2;
constexpr std::int64_t kDbscanNoise = -1;

using graph_algorithms::algorithm_limit_reached;
using graph_algorithms::SearchLimits;

double cluster_squared_distance(const double* a, const double* b, std::size_t d) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t i = 0;
  for (; i + 4 <= d; i += 4) {
    const double d0 = a[i] - b[i], d1 = a[i + 1] - b[i + 1];
    const double d2 = a[i + 2] - b[i + 2], d3 = a[i + 3] - b[i + 3];
    s0 += d0 * d0;
    s1 += d1 * d1;
    s2 += d2 * d2;
    s3 += d3 * d3;
  }
  for (; i < d; ++i) {
    const double di = a[i] - b[i];
    s0 += di * di;
  }
  return (s0 + s1) + (s2 + s3);
}

// How many rows of a pass that measures each row against all n rows run between two looks at
// the deadline and the cancel flag: about kWorkPerCheck distances.
std::size_t rows_per_check(std::size_t n) {
  const std::size_t per_check = kWorkPerCheck / std::max<std::size_t>(n, 1);
  return std::clamp<std::size_t>(per_check, 1, kClusterCheckInterval);
}

double cluster_row_distance(const FeatureRow& a, const FeatureRow& b, std::size_t d) {
  return std::sqrt(cluster_squared_distance(a.data(), b.data(), d));
}

// Index of the nearest centroid, lowest index on ties; a NaN distance is never nearer.
std::uint64_t cluster_nearest(const FeatureRow& row, const std::vector<FeatureRow>& centroids,
                              std::size_t d) {
  std::uint64_t best = 0;
  double best_distance = std::numeric_limits<double>::infinity();
  bool found = false;
  for (std::size_t c = 0; c < centroids.size(); ++c) {
    const double dist = cluster_row_distance(row, centroids[c], d);
    if (!found || dist < best_distance) {
      if (std::isnan(dist)) continue;
      best = c;
      best_distance = dist;
      found = true;
    }
  }
  return best;
}

}  // namespace

void min_max_normalize(std::vector<FeatureRow>& rows) {
  if (rows.empty()) return;
  const std::size_t width = rows.front().size();
  for (std::size_t c = 0; c < width; ++c) {
    double largest = -std::numeric_limits<double>::infinity();
    double smallest = std::numeric_limits<double>::infinity();
    for (const FeatureRow& row : rows) {
      if (c >= row.size() || std::isnan(row[c])) continue;
      largest = std::max(largest, row[c]);
      smallest = std::min(smallest, row[c]);
    }
    const double range = largest - smallest;
    for (FeatureRow& row : rows) {
      if (c >= row.size()) continue;
      row[c] = range > 0.0 ? (row[c] - smallest) / range : 0.0;
    }
  }
}

double feature_distance(const FeatureRow& a, const FeatureRow& b) {
  return cluster_row_distance(a, b, std::min(a.size(), b.size()));
}

std::optional<NeighbourLists> feature_neighbours(const std::vector<FeatureRow>& rows, double eps,
                                                 const SearchLimits& limits) {
  NeighbourLists lists(rows.size());
  // Walking t ascending and, for each, i > t ascending keeps every list ascending: the lower
  // partners arrive while their own rows are walked, the higher ones after.
  const std::size_t stride = rows_per_check(rows.size());
  for (std::size_t t = 0; t < rows.size(); ++t) {
    if (t % stride == 0 && algorithm_limit_reached(limits)) return std::nullopt;
    for (std::size_t i = t + 1; i < rows.size(); ++i) {
      if (feature_distance(rows[t], rows[i]) <= eps) {
        lists[t].push_back(static_cast<std::uint32_t>(i));
        lists[i].push_back(static_cast<std::uint32_t>(t));
      }
    }
  }
  return lists;
}

namespace {

// The DBSCAN core over any neighbour source: `count(k)` is the number of points within reach of
// k, `each(k, visit)` hands them over in ascending order. Returns the empty list when the limits
// stop it.
template <class Count, class Each>
DbscanResult dbscan_over(std::size_t n, std::uint64_t min_points, const SearchLimits& limits,
                         Count&& count, Each&& each) {
  std::vector<std::int64_t> label(n, kDbscanUnvisited);
  std::vector<std::uint8_t> queued(n, 0);
  std::vector<std::uint32_t> seeds;
  std::int64_t next_cluster = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (k % kClusterCheckInterval == 0 && algorithm_limit_reached(limits)) return {};
    if (label[k] != kDbscanUnvisited) continue;
    if (count(k) < min_points) {
      label[k] = kDbscanNoise;
      continue;
    }
    label[k] = next_cluster;
    seeds.clear();
    each(k, [&](std::uint32_t s) {
      seeds.push_back(s);
      queued[s] = 1;
    });
    for (std::size_t at = 0; at < seeds.size(); ++at) {
      if (at % kClusterCheckInterval == 0 && algorithm_limit_reached(limits)) return {};
      const std::uint32_t f = seeds[at];
      if (label[f] == kDbscanNoise) {
        label[f] = next_cluster;  // a border point: reached, not expanded
        continue;
      }
      if (label[f] != kDbscanUnvisited) continue;
      label[f] = next_cluster;
      const std::size_t reach = count(f);
      if (reach >= min_points && reach > 0) {
        each(f, [&](std::uint32_t g) {
          if ((label[g] == kDbscanUnvisited || label[g] == kDbscanNoise) && !queued[g]) {
            queued[g] = 1;
            seeds.push_back(g);
          }
        });
      }
    }
    for (const std::uint32_t s : seeds) queued[s] = 0;
    ++next_cluster;
  }
  DbscanResult result;
  result.reserve(n);
  for (std::size_t k = 0; k < n; ++k) result.emplace_back(static_cast<std::uint32_t>(k), label[k]);
  return result;
}

}  // namespace

DbscanResult dbscan(const std::vector<FeatureRow>& rows, std::uint64_t min_points,
                    const SearchLimits& limits, double eps) {
  // Neighbours are measured when they are needed rather than stored: with a wide eps the lists
  // would hold nearly every pair, memory quadratic in the rows. Every point's count comes from
  // one pass over the pairs, and a point's neighbours are measured again only when a cluster
  // takes it in as a core point, which happens once per point. The lists walked are the ones
  // stored lists would hold, in the same ascending order, so the clusters are the same.
  const std::size_t n = rows.size();
  std::vector<std::uint32_t> counts(n, 0);
  const std::size_t stride = rows_per_check(n);
  for (std::size_t t = 0; t < n; ++t) {
    if (t % stride == 0 && algorithm_limit_reached(limits)) return {};
    for (std::size_t i = t + 1; i < n; ++i) {
      if (feature_distance(rows[t], rows[i]) <= eps) {
        ++counts[t];
        ++counts[i];
      }
    }
  }
  std::uint64_t walked = 0;
  bool stopped = false;
  auto each = [&](std::size_t k, auto&& visit) {
    // A walk measures every row; long runs of expansions look at the limits in between.
    walked += n;
    if (walked >= kClusterCheckInterval * 64) {
      walked = 0;
      if (algorithm_limit_reached(limits)) stopped = true;
    }
    if (stopped) return;
    for (std::size_t i = 0; i < n; ++i) {
      if (i != k && feature_distance(rows[k], rows[i]) <= eps) visit(static_cast<std::uint32_t>(i));
    }
  };
  DbscanResult result = dbscan_over(
      n, min_points, limits, [&](std::size_t k) { return std::size_t{counts[k]}; }, each);
  if (stopped) return {};
  return result;
}

DbscanResult dbscan_core(const NeighbourLists& neighbours, std::uint64_t min_points,
                         const SearchLimits& limits) {
  return dbscan_over(
      neighbours.size(), min_points, limits,
      [&](std::size_t k) { return neighbours[k].size(); },
      [&](std::size_t k, auto&& visit) {
        for (const std::uint32_t g : neighbours[k]) visit(g);
      });
}

KmeansResult kmeans(const std::vector<FeatureRow>& rows, std::uint64_t k,
                    std::uint64_t max_iterations, const SearchLimits& limits) {
  const std::size_t n = rows.size();
  if (n == 0 || k == 0) return {};
  const std::size_t d = rows.front().size();
  for (const FeatureRow& row : rows) {
    TOVLEX_CHECK(row.size() >= d, "k-means row shorter than the first row");
  }
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(k, n));

  FeatureRow mean(d, 0.0);
  for (const FeatureRow& row : rows) {
    for (std::size_t c = 0; c < d; ++c) mean[c] += row[c];
  }
  for (double& m : mean) m /= static_cast<double>(n);
  std::vector<FeatureRow> centroids;
  {
    std::size_t first = 0;
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t r = 0; r < n; ++r) {
      const double dist = cluster_row_distance(rows[r], mean, d);
      if (dist < best) {
        best = dist;
        first = r;
      }
    }
    centroids.emplace_back(rows[first].begin(), rows[first].begin() + static_cast<std::ptrdiff_t>(d));
  }
  // The deadline and the cancel flag are read after about kWorkPerCheck coordinate
  // differences, a few milliseconds of work, whatever the sizes of n, k and d; first at once.
  std::uint64_t work = kWorkPerCheck;
  auto stopped = [&](std::uint64_t done) {
    work += done;
    if (work < kWorkPerCheck) return false;
    work = 0;
    return algorithm_limit_reached(limits);
  };
  // Farthest-first seeding: each row keeps its distance to the nearest centroid chosen so far,
  // so a new centroid costs one distance per row.
  std::vector<double> nearest(n, std::numeric_limits<double>::infinity());
  while (centroids.size() < count) {
    const FeatureRow& newest = centroids.back();
    std::size_t farthest = 0;
    double farthest_distance = -1.0;
    for (std::size_t r = 0; r < n; ++r) {
      if (stopped(d + 1)) return {};
      const double dist = cluster_row_distance(rows[r], newest, d);
      if (dist < nearest[r]) nearest[r] = dist;
      if (nearest[r] > farthest_distance) {
        farthest_distance = nearest[r];
        farthest = r;
      }
    }
    centroids.emplace_back(rows[farthest].begin(),
                           rows[farthest].begin() + static_cast<std::ptrdiff_t>(d));
  }

  std::vector<std::uint64_t> assigned(n, 0);
  for (std::uint64_t iteration = 0; iteration < max_iterations; ++iteration) {
    if (stopped(1)) return {};
    bool changed = false;
    for (std::size_t r = 0; r < n; ++r) {
      if (stopped(count * (d + 1))) return {};
      const std::uint64_t c = cluster_nearest(rows[r], centroids, d);
      if (c != assigned[r]) {
        assigned[r] = c;
        changed = true;
      }
    }
    if (!changed) break;
    std::vector<FeatureRow> sums(count, FeatureRow(d, 0.0));
    std::vector<std::uint64_t> members(count, 0);
    for (std::size_t r = 0; r < n; ++r) {
      ++members[assigned[r]];
      for (std::size_t c = 0; c < d; ++c) sums[assigned[r]][c] += rows[r][c];
    }
    for (std::size_t c = 0; c < count; ++c) {
      if (members[c] == 0) continue;  // an empty cluster keeps its centroid
      for (std::size_t j = 0; j < d; ++j) {
        centroids[c][j] = sums[c][j] / static_cast<double>(members[c]);
      }
    }
  }
  KmeansResult result;
  result.reserve(n);
  for (std::size_t r = 0; r < n; ++r) result.emplace_back(static_cast<std::uint32_t>(r), assigned[r]);
  return result;
}

}  // namespace tovlex::clustering
