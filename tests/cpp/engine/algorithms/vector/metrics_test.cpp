// Similarity metrics: names and codes, the score of each metric on small vectors, and the
// resolution of a store's recorded metric.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/algorithms/vector/metrics.h"
#include "engine/graph/schema/embedding_store.h"

namespace tovlex {
namespace {

TEST(VectorMetricsTest, NamesAndCodesRoundTrip) {
  const std::vector<std::pair<MetricKind, std::string>> table = {
      {MetricKind::Cosine, "cosine"},
      {MetricKind::DotProduct, "dot_product"},
      {MetricKind::Euclidean, "euclidean"},
      {MetricKind::Poincare, "poincare"},
  };
  // The position in the table is the expected enum value, so the rows must stay in the order of
  // the enumerators.
  for (std::size_t code = 0; code < table.size(); ++code) {
    const auto& [kind, name] = table[code];
    EXPECT_EQ(static_cast<std::size_t>(kind), code) << name;
    EXPECT_EQ(metric_name(kind), name);
    EXPECT_EQ(metric_kind_from_name(name), kind);
  }
  // Names match only in full and in lower case: aliases, other capitals and a trailing space are
  // refused.
  for (const char* wrong : {"Cosine", "COSINE", "dot", "l2", "", "cosine "}) {
    EXPECT_EQ(metric_kind_from_name(wrong), std::nullopt) << wrong;
  }
}

TEST(VectorMetricsTest, ScoresOfEachMetric) {
  struct Case {
    MetricKind kind;
    std::vector<float> query;
    std::vector<float> stored;
    double want;
  };
  const std::vector<Case> cases = {
      {MetricKind::Cosine, {1, 0}, {3, 4}, 0.6},
      {MetricKind::Cosine, {1, 0}, {0, 2}, 0.0},
      {MetricKind::Cosine, {1, 1}, {-2, -2}, -1.0},
      // a zero vector on either side has no direction and scores 0
      {MetricKind::Cosine, {0, 0}, {3, 4}, 0.0},
      {MetricKind::Cosine, {1, 0}, {0, 0}, 0.0},
      {MetricKind::DotProduct, {1, 2}, {3, 4}, 11.0},
      {MetricKind::DotProduct, {1, -2}, {3, 4}, -5.0},
      // nearer scores higher: the distance is negated
      {MetricKind::Euclidean, {0, 0}, {3, 4}, -5.0},
      {MetricKind::Euclidean, {3, 4}, {3, 4}, 0.0},
      // arcosh(1 + 2*0.25/(1*0.75)) = arcosh(5/3) = ln 3
      {MetricKind::Poincare, {0, 0}, {0.5F, 0}, -std::log(3.0)},
      {MetricKind::Poincare, {0.5F, 0}, {0.5F, 0}, 0.0},
  };
  for (const Case& c : cases) {
    // The metric is built from the query, and score() is given the same query again.
    const VectorMetric metric(c.kind, c.query);
    // The caller supplies the stored vector's length. For {3, 4} it is 5, so the cosine with {1,
    // 0} is 3 / (1 * 5) = 0.6.
    const float stored_norm = std::sqrt(c.stored[0] * c.stored[0] + c.stored[1] * c.stored[1]);
    EXPECT_NEAR(metric.score(c.query, c.stored, stored_norm), c.want, 1e-6)
        << metric_name(c.kind) << " [" << c.query[0] << "," << c.query[1] << "] vs ["
        << c.stored[0] << "," << c.stored[1] << "]";
  }
}

TEST(VectorMetricsTest, LongVectorsSumEveryComponent) {
  // 19 components: two full groups of eight and a remainder of three.
  std::vector<float> a(19, 1.0F);
  std::vector<float> b(19, 2.0F);
  // 19 * 1 * 2 = 38. Skipping the remainder of three would give 32, and the two checks below would
  // drop to 16 and 64.
  EXPECT_FLOAT_EQ(dot_product_f32(a, b), 38.0F);
  EXPECT_FLOAT_EQ(squared_distance_f32(a, b), 19.0F);
  EXPECT_FLOAT_EQ(squared_norm_f32(b), 76.0F);
  // only the common prefix counts
  EXPECT_FLOAT_EQ(dot_product_f32(std::vector<float>{1, 1, 1}, std::vector<float>{2, 2}), 4.0F);
}

TEST(VectorMetricsTest, PoincareOutsideTheBallIsStillScored) {
  const std::vector<float> q = {2.0F, 0.0F};  // norm 2: outside the unit ball
  const std::vector<float> e = {0.0F, 0.0F};
  // In the formula used for the cases above, 1 - |q|² is -3 here, so the argument would be 1 +
  // 2*4/(-3*1) = -5/3, where arcosh has no real value. The score must still be a finite negative
  // number, because NaN could not be ranked sensibly.
  const float s = VectorMetric(MetricKind::Poincare, q).score(q, e, 0.0F);
  EXPECT_TRUE(std::isfinite(s));
  EXPECT_LT(s, 0.0F);
}

// A metric passed by the caller comes first, then the one the store records, then cosine. The
// store with an unknown metric is therefore usable as long as the caller names a valid one, and
// gives an error only when its own name is needed.
TEST(VectorMetricsTest, StoreMetricResolution) {
  const EmbeddingStore plain(2);
  const EmbeddingStore dotted(2, std::string("dot_product"));
  const EmbeddingStore odd(2, std::string("manhattan"));
  const std::optional<std::string> none;

  EXPECT_EQ(std::get<MetricKind>(store_metric_or_default(plain, none)), MetricKind::Cosine);
  EXPECT_EQ(std::get<MetricKind>(store_metric_or_default(dotted, none)), MetricKind::DotProduct);
  EXPECT_EQ(std::get<MetricKind>(store_metric_or_default(odd, std::string("euclidean"))),
            MetricKind::Euclidean);
  EXPECT_EQ(std::get<std::string>(store_metric_or_default(odd, none)),
            "Unknown metric 'manhattan'");
  // A requested name is checked as strictly as a stored one, even though this store would have
  // resolved to cosine.
  EXPECT_EQ(std::get<std::string>(store_metric_or_default(plain, std::string("Cosine"))),
            "Unknown metric 'Cosine'");

  EXPECT_EQ(std::get<MetricKind>(parse_store_metric("poincare")), MetricKind::Poincare);
  // parse_store_metric words its error differently from store_metric_or_default, so the two texts
  // are pinned separately.
  EXPECT_EQ(std::get<std::string>(parse_store_metric("l1")),
            "Embedding store uses unknown metric 'l1'. Expected cosine, dot_product, euclidean, "
            "or poincare.");
}

}  // namespace
}  // namespace tovlex
