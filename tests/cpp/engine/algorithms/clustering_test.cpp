// Feature clustering (normalisation, DBSCAN, k-means) and geodesic DBSCAN on small point sets
// with known answers.
#include "engine/algorithms/clustering.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "engine/algorithms/clustering_geographic.h"

namespace tovlex::clustering {
namespace clustering_test {

const graph_algorithms::SearchLimits kFree{};

template <typename T>
std::vector<T> labels_of(const std::vector<std::pair<std::uint32_t, T>>& pairs) {
  std::vector<T> out;
  for (const auto& p : pairs) out.push_back(p.second);
  return out;
}

TEST(Clustering, MinMaxNormalize) {
  std::vector<FeatureRow> rows = {{7.0, 2.0}, {7.0, 3.0}, {7.0, 4.0}};
  min_max_normalize(rows);
  EXPECT_EQ(rows, (std::vector<FeatureRow>{{0.0, 0.0}, {0.0, 0.5}, {0.0, 1.0}}));
  std::vector<FeatureRow> with_nan = {{NAN}, {1.0}, {3.0}};
  min_max_normalize(with_nan);
  EXPECT_EQ(with_nan[1][0], 0.0);
  EXPECT_EQ(with_nan[2][0], 1.0);
  std::vector<FeatureRow> none;
  min_max_normalize(none);
  EXPECT_TRUE(none.empty());
}

TEST(Clustering, KmeansCases) {
  struct Case {
    const char* what;
    std::vector<FeatureRow> rows;
    std::uint64_t k;
    std::uint64_t iterations;
    std::vector<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"two pairs", {{0}, {1}, {10}, {11}}, 2, 100, {0, 0, 1, 1}},
      // Seeds: 5 (nearest the mean), then 0 (farthest from 5), then 9.
      {"k above the rows", {{0}, {5}, {9}}, 10, 100, {1, 0, 2}},
      {"k one", {{0}, {5}, {9}}, 1, 100, {0, 0, 0}},
      {"no iterations", {{0}, {1}, {10}, {11}}, 2, 0, {0, 0, 0, 0}},
      {"two dimensions", {{0, 0}, {0, 1}, {10, 10}, {10, 11}, {0, 0.5}}, 2, 100, {0, 0, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(labels_of(kmeans(c.rows, c.k, c.iterations, kFree)), c.expected) << c.what;
  }
  EXPECT_TRUE(kmeans({}, 2, 100, kFree).empty());
  EXPECT_TRUE(kmeans({{1.0}}, 0, 100, kFree).empty());
}

TEST(Clustering, DbscanCases) {
  struct Case {
    const char* what;
    std::vector<FeatureRow> rows;
    std::uint64_t min_points;
    double eps;
    std::vector<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"three close points, min 3", {{0}, {0.1}, {0.2}}, 3, 0.5, {-1, -1, -1}},
      {"three close points, min 2", {{0}, {0.1}, {0.2}}, 2, 0.5, {0, 0, 0}},
      {"a point at exactly eps is a neighbour", {{0}, {1}}, 1, 1.0, {0, 0}},
      // 0 is noise on its own (one neighbour); 1 is a core point and claims it as a border.
      {"noise becomes a border point", {{0}, {1}, {2}, {2.5}}, 2, 1.0, {0, 0, 0, 0}},
      {"two clusters and noise", {{0}, {0.1}, {5}, {5.1}, {20}}, 1, 0.5, {0, 0, 1, 1, -1}},
      // 0 (two neighbours) is noise until core point 1 claims it as a border; 3, in reach of 0
      // alone, stays noise because a border point is not expanded.
      {"border points are not expanded", {{-1}, {0}, {1}, {-2}, {0.5}}, 3, 1.0, {0, 0, 0, -1, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(labels_of(dbscan(c.rows, c.min_points, kFree, c.eps)), c.expected) << c.what;
  }
}

TEST(Clustering, DbscanWithoutStoredListsMatchesTheStoredListsCore) {
  // Feature DBSCAN measures neighbours as it needs them; it must find the clusters that the core
  // finds from stored neighbour lists, border points and cluster numbering included.
  std::uint64_t x = 88172645463325252ULL;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<double>(x % 10000) / 1000.0;
  };
  std::vector<FeatureRow> rows;
  for (int i = 0; i < 300; ++i) {
    // Dense blobs, a sparse scatter, a few duplicates and a NaN.
    const double centre = static_cast<double>(i % 4) * 4.0;
    rows.push_back(i % 5 == 0 ? FeatureRow{next() * 2, next() * 2}
                              : FeatureRow{centre + next() / 8, centre + next() / 8});
  }
  rows.push_back(rows[7]);
  rows.push_back({NAN, 1.0});
  struct Case {
    double eps;
    std::uint64_t min_points;
  };
  for (const Case& c : {Case{0.3, 3}, Case{0.6, 5}, Case{1.5, 10}, Case{100.0, 3},
                        Case{0.0, 1}, Case{0.4, 0}}) {
    SCOPED_TRACE(::testing::Message() << "eps " << c.eps << ", min_points " << c.min_points);
    const std::optional<NeighbourLists> lists = feature_neighbours(rows, c.eps, kFree);
    ASSERT_TRUE(lists.has_value());
    EXPECT_EQ(dbscan(rows, c.min_points, kFree, c.eps), dbscan_core(*lists, c.min_points, kFree));
  }
}

TEST(Clustering, StoppedRunsReturnTheEmptyList) {
  CancelFlag cancel;
  cancel.cancel();
  const graph_algorithms::SearchLimits stopped{Deadline::none(), &cancel};
  const std::vector<FeatureRow> rows = {{0}, {1}, {10}, {11}};
  EXPECT_TRUE(dbscan(rows, 1, stopped, 2.0).empty());
  EXPECT_TRUE(kmeans(rows, 2, 100, stopped).empty());
  EXPECT_TRUE(clustering_geographic::dbscan({{0, 0}, {0, 0}}, 1, stopped, 10.0).empty());
}

TEST(GeographicClustering, DistancesAndClusters) {
  using clustering_geographic::geodesic_distance_m;
  // Across the antimeridian the short way: 0.2 degrees of longitude on the equator.
  const double across = geodesic_distance_m({0.0, 179.9}, {0.0, -179.9});
  EXPECT_NEAR(across, 22'264.0, 5.0);

  // Two points about 40 m apart (0.00036 degrees of latitude).
  const std::vector<clustering_geographic::GeoPoint> pair = {{50.0, 10.0}, {50.00036, 10.0}};
  ASSERT_NEAR(geodesic_distance_m(pair[0], pair[1]), 40.0, 0.5);
  EXPECT_EQ(labels_of(clustering_geographic::dbscan(pair, 1, kFree, 50.0)),
            (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(labels_of(clustering_geographic::dbscan(pair, 2, kFree, 50.0)),
            (std::vector<std::int64_t>{-1, -1}));
  EXPECT_EQ(labels_of(clustering_geographic::dbscan(pair, 1, kFree, 0.5)),
            (std::vector<std::int64_t>{-1, -1}));
  EXPECT_EQ(labels_of(clustering_geographic::dbscan({{1.0, 2.0}}, 0, kFree, 0.5)),
            (std::vector<std::int64_t>{0}));
  EXPECT_EQ(labels_of(clustering_geographic::dbscan({{1.0, 2.0}}, 1, kFree, 0.5)),
            (std::vector<std::int64_t>{-1}));
  // A position the solver cannot place never makes a neighbour pair.
  EXPECT_EQ(labels_of(clustering_geographic::dbscan({{NAN, 0.0}, {0.0, 0.0}}, 1, kFree, 1e9)),
            (std::vector<std::int64_t>{-1, -1}));
}

}  // namespace clustering_test
}  // namespace tovlex::clustering
