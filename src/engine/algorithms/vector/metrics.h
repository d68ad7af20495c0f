// Similarity metrics between a query vector and stored embedding vectors.
//
// Every score points the same way: higher means more similar. The metrics that are naturally
// distances (euclidean, poincare) are therefore negated, so the best possible score there is 0.
// All arithmetic is in single precision, as the stored vectors are.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tovlex {

class EmbeddingStore;

// The codes are part of saved and reported forms: keep their order.
enum class MetricKind : std::uint8_t { Cosine = 0, DotProduct = 1, Euclidean = 2, Poincare = 3 };

// "cosine", "dot_product", "euclidean", "poincare".
std::string_view metric_name(MetricKind kind) noexcept;
// The kind of an exact, case-sensitive name; nothing for any other spelling.
std::optional<MetricKind> metric_kind_from_name(std::string_view name) noexcept;

// A metric name (requested, or recorded by a store) as a kind, or the message "Embedding store
// uses unknown metric '{}'. Expected cosine, dot_product, euclidean, or poincare.".
std::variant<MetricKind, std::string> parse_store_metric(std::string_view name);

// The requested name when given, else the store's recorded metric, else cosine; an unknown
// name gives the message "Unknown metric '{}'".
std::variant<MetricKind, std::string> store_metric_or_default(
    const EmbeddingStore& store, const std::optional<std::string>& requested);

// The scoring record of one search: built once from the metric and the query, then applied to
// every stored vector.
class VectorMetric {
 public:
  using Kernel = float (*)(std::span<const float> query, std::span<const float> stored) noexcept;

  // Cosine keeps the query's norm so that each score costs one dot product against the
  // store's cached norms; the other metrics keep their kernel.
  VectorMetric(MetricKind kind, std::span<const float> query) noexcept;

  MetricKind kind() const noexcept { return kind_; }
  bool use_kernel() const noexcept { return kernel_ != nullptr; }
  float query_norm() const noexcept { return query_norm_; }

  // The similarity of `stored` (whose cached norm is `stored_norm`, read only by cosine) to
  // `query`, over the first min(len query, len stored) components.
  float score(std::span<const float> query, std::span<const float> stored,
              float stored_norm) const noexcept;

 private:
  MetricKind kind_;
  float query_norm_ = 0.0F;
  Kernel kernel_ = nullptr;
};

// The kernels, over the first min(len a, len b) components.
float dot_product_f32(std::span<const float> a, std::span<const float> b) noexcept;
float squared_distance_f32(std::span<const float> a, std::span<const float> b) noexcept;
float squared_norm_f32(std::span<const float> a) noexcept;
// -sqrt of the squared distance.
float negated_euclidean(std::span<const float> a, std::span<const float> b) noexcept;
// Negated hyperbolic distance in the unit ball; points on or outside the sphere count as just
// inside it.
float negated_poincare(std::span<const float> a, std::span<const float> b) noexcept;

}  // namespace tovlex
