// Small pieces shared by the scalar-function families: token sets of text_jaccard, overflow
// texts of range() and abs(), month arithmetic of dates, node ids, property-map filling,
// parse_json's conversion, metric names and time-series points.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_set.h>

#include "engine/datatypes/value.h"
#include "engine/graph/storage/column_store.h"

namespace tovlex {
struct NodeView;
}

namespace tovlex::cypher {

// The distinct tokens of `text`: split at every occurrence of `separator` (empty pieces kept),
// or without one at runs of Unicode white space (no empty pieces).
absl::flat_hash_set<std::string> token_set(std::string_view text,
                                           std::optional<std::string_view> separator);

std::string range_overflow_error();
std::string abs_overflow_error();

// `months` calendar months later (earlier when negative), the day clamped to the target month's
// last day; nothing when |months| exceeds 2^31 - 1 or the result leaves the calendar.
std::optional<Date> shift_date_by_months(Date date, std::int64_t months) noexcept;

// The node's id: the record's own, else the id cell of its row in the type's column store, else
// Null. Borrowed from the record when it holds it.
ValueRef node_id_of(const NodeView& node);

// Adds `name` -> the node's value when the name is not reserved, not in `map` yet, and the node
// holds a non-null value under it (id and title aliases resolved).
void add_node_property_if_absent(std::map<std::string, Value, std::less<>>& map, const NodeView& node,
                                 std::string_view name);

enum class MetricKind : std::uint8_t { Cosine, DotProduct, Euclidean, Poincare };

// "cosine", "dot_product", "euclidean", "poincare" (exactly, lower case); anything else: none.
std::optional<MetricKind> metric_kind_of(std::string_view name) noexcept;

// The vector_score text for a store whose recorded metric (none: cosine) is not known.
std::string unknown_stored_metric_error(std::optional<std::string_view> stored_metric);

// {time_name: time, value_name: value} as a Map value.
Value time_series_point(std::string_view time_name, Value time, std::string_view value_name, Value value);

}  // namespace tovlex::cypher
