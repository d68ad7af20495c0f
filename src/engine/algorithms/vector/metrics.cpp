/*
 * Scores a query vector against stored vectors under four metrics and translates between metric
 * names and kinds. The two-vector kernels read only the shorter of the two lengths, and their sums
 * all run through one lane-wise helper. A VectorMetric settles its choice once, at construction: a
 * kernel pointer, or for cosine the norm of the query. Its score method then follows that choice
 * for each stored vector.
 */
#include "engine/algorithms/vector/metrics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include <fmt/format.h>

#include "engine/graph/schema/embedding_store.h"

namespace tovlex {

namespace {

constexpr std::size_t kLanes = 8;
// Lower bound for both factors of the Poincare divisor, so that their product is at least about
// 1e-14 and the division never meets zero.
constexpr float kPoincareFloor = 1e-7F;

// Sums f(i) over [0, n) in eight partial sums, then the remainder, so the compiler can keep the
// lanes in one vector register.
template <typename F>
float lane_sum(std::size_t n, F f) noexcept {
  std::array<float, kLanes> acc{};
  // For n = 19, whole is 16: two rounds fill the eight lanes and indices 16 to 18 are added
  // singly. Below eight elements whole is 0 and just the last loop adds anything.
  const std::size_t whole = n - n % kLanes;
  for (std::size_t i = 0; i < whole; i += kLanes) {
    for (std::size_t l = 0; l < kLanes; ++l) acc[l] += f(i + l);
  }
  float total = 0.0F;
  for (const float a : acc) total += a;
  for (std::size_t i = whole; i < n; ++i) total += f(i);
  return total;
}

float dot_kernel(std::span<const float> a, std::span<const float> b) noexcept {
  return dot_product_f32(a, b);
}

}  // namespace

std::string_view metric_name(MetricKind kind) noexcept {
  switch (kind) {
    case MetricKind::Cosine: return "cosine";
    case MetricKind::DotProduct: return "dot_product";
    case MetricKind::Euclidean: return "euclidean";
    case MetricKind::Poincare: return "poincare";
  }
  // Reached only by a value outside the four enumerators, such as a byte cast to the enum.
  return "cosine";
}

std::optional<MetricKind> metric_kind_from_name(std::string_view name) noexcept {
  if (name == "cosine") return MetricKind::Cosine;
  if (name == "dot_product") return MetricKind::DotProduct;
  if (name == "euclidean") return MetricKind::Euclidean;
  if (name == "poincare") return MetricKind::Poincare;
  return std::nullopt;
}

std::variant<MetricKind, std::string> parse_store_metric(std::string_view name) {
  if (std::optional<MetricKind> kind = metric_kind_from_name(name)) return *kind;
  return fmt::format(
      "Embedding store uses unknown metric '{}'. Expected cosine, dot_product, euclidean, or "
      "poincare.",
      name);
}

std::variant<MetricKind, std::string> store_metric_or_default(
    const EmbeddingStore& store, const std::optional<std::string>& requested) {
  // A requested name wins even when it is unknown: the caller then gets the message, not the
  // store's own metric.
  const std::optional<std::string>& name = requested ? requested : store.metric();
  if (!name) return MetricKind::Cosine;
  if (std::optional<MetricKind> kind = metric_kind_from_name(*name)) return *kind;
  return fmt::format("Unknown metric '{}'", *name);
}

float dot_product_f32(std::span<const float> a, std::span<const float> b) noexcept {
  return lane_sum(std::min(a.size(), b.size()), [&](std::size_t i) { return a[i] * b[i]; });
}

float squared_distance_f32(std::span<const float> a, std::span<const float> b) noexcept {
  return lane_sum(std::min(a.size(), b.size()), [&](std::size_t i) {
    const float d = a[i] - b[i];
    return d * d;
  });
}

float squared_norm_f32(std::span<const float> a) noexcept {
  return lane_sum(a.size(), [&](std::size_t i) { return a[i] * a[i]; });
}

float negated_euclidean(std::span<const float> a, std::span<const float> b) noexcept {
  return -std::sqrt(squared_distance_f32(a, b));
}

float negated_poincare(std::span<const float> a, std::span<const float> b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  // The comparisons are written so that a NaN side falls to the floor too.
  float alpha = 1.0F - squared_norm_f32(a.first(n));
  if (!(alpha > kPoincareFloor)) alpha = kPoincareFloor;
  float beta = 1.0F - squared_norm_f32(b.first(n));
  if (!(beta > kPoincareFloor)) beta = kPoincareFloor;
  // The return line is acosh(x) written out, negated. For a = (0, 0) and b = (0.5, 0), alpha is 1
  // and beta 0.75, x is 1 + 0.5 / 0.75 = 1.667, and the score is -log(3), about -1.099.
  float x = 1.0F + 2.0F * squared_distance_f32(a, b) / (alpha * beta);
  if (!(x > 1.0F)) x = 1.0F;
  return -std::log(x + std::sqrt(x * x - 1.0F));
}

// The query itself is not kept, only its norm under cosine, so score must be handed the same query
// again.
VectorMetric::VectorMetric(MetricKind kind, std::span<const float> query) noexcept : kind_(kind) {
  switch (kind) {
    case MetricKind::Cosine: query_norm_ = std::sqrt(squared_norm_f32(query)); break;
    case MetricKind::DotProduct: kernel_ = &dot_kernel; break;
    case MetricKind::Euclidean: kernel_ = &negated_euclidean; break;
    case MetricKind::Poincare: kernel_ = &negated_poincare; break;
  }
}

float VectorMetric::score(std::span<const float> query, std::span<const float> stored,
                          float stored_norm) const noexcept {
  // A null kernel stands for cosine, the one kind that leaves the pointer unset.
  if (kernel_ != nullptr) return kernel_(query, stored);
  const float product = stored_norm * query_norm_;
  // A zero vector on either side (or a NaN norm) has no direction: it is similar to nothing.
  if (!(product > 0.0F)) return 0.0F;
  return dot_product_f32(query, stored) / product;
}

}  // namespace tovlex
