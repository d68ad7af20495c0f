/*
 * Splits text into distinct tokens, shifts dates by months, fills property maps from nodes and
 * maps metric names to kinds, keeping no state between calls. The white-space split walks the text
 * with two local helpers: one tests and measures white space, the other steps over everything
 * else. Refusals come back as an empty optional or as message text for the caller to raise.
 */
#include "engine/languages/cypher/executor/scalar_functions/function_helpers.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <utf8proc.h>

#include "engine/datatypes/prop_map.h"
#include "engine/graph/storage/node_view.h"
#include "engine/languages/cypher/executor/scalar_functions/temporal_support.h"

namespace tovlex::cypher {

namespace {

// The length in bytes of the white-space code point starting at `i`, or 0.
std::size_t white_space_at(std::string_view text, std::size_t i) {
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                  static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
  // Invalid UTF-8 makes utf8proc return a negative count; such a byte then counts as token text,
  // not as a separator.
  if (n <= 0) return 0;
  // The control characters and U+0085 are listed by hand because Unicode puts them in category Cc,
  // which the three separator categories do not cover.
  const bool space = cp == 0x09 || cp == 0x0A || cp == 0x0B || cp == 0x0C || cp == 0x0D ||
                     cp == 0x85 || utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS ||
                     utf8proc_category(cp) == UTF8PROC_CATEGORY_ZL ||
                     utf8proc_category(cp) == UTF8PROC_CATEGORY_ZP;
  return space ? static_cast<std::size_t>(n) : 0;
}

// Advances past one code point (one byte for invalid UTF-8).
std::size_t code_point_len(std::string_view text, std::size_t i) {
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                  static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
  // The result is at least 1, so the scan in token_set moves forward even over broken bytes.
  return n <= 0 ? 1 : static_cast<std::size_t>(n);
}

}  // namespace

absl::flat_hash_set<std::string> token_set(std::string_view text,
                                           std::optional<std::string_view> separator) {
  absl::flat_hash_set<std::string> out;
  if (separator && !separator->empty()) {
    std::size_t start = 0;
    // With separator "," the text "a,,b" gives "a", "" and "b". Text without a match gives itself
    // as the one token, so empty text yields a single empty token.
    while (true) {
      const std::size_t at = text.find(*separator, start);
      if (at == std::string_view::npos) {
        out.emplace(text.substr(start));
        break;
      }
      out.emplace(text.substr(start, at - start));
      // The search resumes after the whole match, so matches never overlap: "aaa" split at "aa"
      // gives "" and "a".
      start = at + separator->size();
    }
    return out;
  }
  if (separator) {
    // An empty separator splits nowhere: the whole text is the one token.
    out.emplace(text);
    return out;
  }
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size()) {
      const std::size_t w = white_space_at(text, i);
      if (w == 0) break;
      i += w;
    }
    const std::size_t begin = i;
    while (i < text.size() && white_space_at(text, i) == 0) i += code_point_len(text, i);
    // After trailing white space the scan is already at the end and begin equals i, so no empty
    // token is added. The set drops repeats: " a b a " gives just "a" and "b".
    if (i > begin) out.emplace(text.substr(begin, i - begin));
  }
  return out;
}

std::string range_overflow_error() { return "range() value overflow"; }
std::string abs_overflow_error() { return "Integer overflow in abs()"; }

std::optional<Date> shift_date_by_months(Date date, std::int64_t months) noexcept {
  if (months == 0) return date;
  constexpr std::int64_t kMaxMonths = 2147483647;
  // The bound is symmetric, so -2147483648 is refused although it would fit a signed 32-bit
  // integer, while -2147483647 goes on to the calendar arithmetic.
  if (months > kMaxMonths || months < -kMaxMonths) return std::nullopt;
  return add_months_to_date(date, months);
}

ValueRef node_id_of(const NodeView& node) { return node.id_ref(); }

void add_node_property_if_absent(std::map<std::string, Value, std::less<>>& map, const NodeView& node,
                                 std::string_view name) {
  if (is_reserved_property_name(name)) return;
  // The first value under a name wins, even a null one, so callers decide precedence by the order
  // in which they fill the map.
  if (map.find(name) != map.end()) return;
  ValueRef v = node.property_by_name(name);
  // A missing property and a stored null are treated alike: neither leaves an entry.
  if (!v || v->is_null()) return;
  map.emplace(std::string(name), *v);
}

std::optional<MetricKind> metric_kind_of(std::string_view name) noexcept {
  if (name == "cosine") return MetricKind::Cosine;
  if (name == "dot_product") return MetricKind::DotProduct;
  if (name == "euclidean") return MetricKind::Euclidean;
  if (name == "poincare") return MetricKind::Poincare;
  return std::nullopt;
}

std::string unknown_stored_metric_error(std::optional<std::string_view> stored_metric) {
  return fmt::format("vector_score(): unknown stored metric '{}'", stored_metric.value_or("cosine"));
}

// Both values are taken by value and moved into the entries. A map keeps its entries sorted by
// name, so the order of the two pushes does not fix the order of the keys.
Value time_series_point(std::string_view time_name, Value time, std::string_view value_name, Value value) {
  std::vector<PropEntry> entries;
  entries.push_back({std::string(time_name), std::move(time)});
  entries.push_back({std::string(value_name), std::move(value)});
  return Value::map(PropMap::from_entries(std::move(entries)));
}

}  // namespace tovlex::cypher
