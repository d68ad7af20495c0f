/*
 * Compares sort-key lists and uses that comparison to reduce a row stream to its first rows in
 * order. The flags built from the sort items drive both the full comparison and the sign of the
 * numeric score that the heap tries first. The limited sort reads its whole input before it
 * returns, so errors from the source or from a key arise during that call, and the returned stream
 * only hands out rows already held.
 */
#include "engine/languages/cypher/executor/sort_keys.h"

#include <cstring>
#include <memory>

#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

// NaN needs a fixed place because the built-in operators call it neither less, greater nor equal,
// which would break the strict weak ordering that sorting and the heap rely on. Zero and negative
// zero compare equal.
std::weak_ordering compare_floats(double x, double y) noexcept {
  const bool xn = std::isnan(x), yn = std::isnan(y);
  if (xn || yn) {
    if (xn && yn) return std::weak_ordering::equivalent;
    return xn ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  if (x < y) return std::weak_ordering::less;
  if (x > y) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// The ascending comparison of two non-null keys.
std::weak_ordering compare_ascending(const Value& x, const Value& y) noexcept {
  if (x.tag() == y.tag()) {
    switch (x.tag()) {
      case ValueTag::Int64: return x.as_int64() <=> y.as_int64();
      case ValueTag::Float64: return compare_floats(x.as_float64(), y.as_float64());
      case ValueTag::String: {
        // Byte-wise; std::string_view::compare works on char, which may be signed.
        std::string_view a = x.as_str(), b = y.as_str();
        const std::size_t n = std::min(a.size(), b.size());
        // An empty view may hold a null data pointer, which memcmp must not be given even for zero
        // bytes.
        if (n > 0) {
          const int c = std::memcmp(a.data(), b.data(), n);
          if (c != 0) return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
        }
        // With a common prefix the shorter string comes first, so "ab" sorts before "abc".
        return a.size() <=> b.size();
      }
      default: break;
    }
  }
  return compare_values_for_order(x, y);
}

}  // namespace

std::vector<SortFlag> sort_flags(const std::vector<OrderItem>& items) {
  std::vector<SortFlag> flags;
  flags.reserve(items.size());
  for (const OrderItem& item : items) flags.push_back(resolve_sort_flag(item.ascending, item.nulls));
  return flags;
}

std::vector<SortFlag> sort_flags(const std::vector<FusedSortKey>& keys) {
  std::vector<SortFlag> flags;
  flags.reserve(keys.size());
  for (const FusedSortKey& key : keys) flags.push_back(SortFlag{key.ascending, key.nulls_last});
  return flags;
}

std::weak_ordering compare_order_keys(std::span<const Value> a, std::span<const Value> b,
                                      std::span<const SortFlag> flags) noexcept {
  static const Value kNull;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    // With nulls last, [1] against [1, 5] ties on the first key, then the missing second key
    // counts as Null and sorts after 5.
    const Value& x = i < a.size() ? a[i] : kNull;
    const Value& y = i < b.size() ? b[i] : kNull;
    const bool xn = x.is_null(), yn = y.is_null();
    if (xn && yn) continue;
    // Returned before the direction is applied, so a descending key does not move its nulls.
    if (xn) return flags[i].nulls_last ? std::weak_ordering::greater : std::weak_ordering::less;
    if (yn) return flags[i].nulls_last ? std::weak_ordering::less : std::weak_ordering::greater;
    const std::weak_ordering c = compare_ascending(x, y);
    // Comparing 0 with the result swaps less and greater: descending 7 against 3 gives greater,
    // then less, so 7 comes first.
    if (c != 0) return flags[i].ascending ? c : 0 <=> c;
  }
  return std::weak_ordering::equivalent;
}

// Large integers may round to the same double, as 2^53 and 2^53 + 1 do; the heap then sees equal
// scores and falls back to the exact keys. NaN likewise sends it to the full comparison, which
// places nulls and strings.
double primary_score(std::span<const Value> keys, double sign) noexcept {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (keys.empty()) return kNaN;
  const Value& k = keys.front();
  switch (k.tag()) {
    case ValueTag::UniqueId: return static_cast<double>(k.as_unique_id()) * sign;
    case ValueTag::Int64: return static_cast<double>(k.as_int64()) * sign;
    case ValueTag::Float64: return k.as_float64() * sign;
    default: return kNaN;
  }
}

RowStream order_by_limit_stream(RowStream input, const std::vector<OrderItem>& items,
                                std::uint64_t limit, const SortKeyEvaluation& eval) {
  RowStream out;
  out.columns = input.columns;
  auto kept = std::make_shared<std::vector<ResultRow>>();

  if (limit == 0) {
    // Nothing is kept, but a failure of the source must still surface.
    while (input.next()) {
    }
  } else {
    std::vector<Expression> keys;
    keys.reserve(items.size());
    for (const OrderItem& item : items) keys.push_back(eval.fold(item.expression));
    TopKHeap<ResultRow> heap(limit, sort_flags(items));

    std::vector<Value> values;
    std::uint64_t seq = 0;
    // For ascending LIMIT 2 over 3, 1, 2, the heap fills with 3 and 1, then 2 replaces 3 at the
    // root, giving 1, 2.
    while (std::optional<ResultRow> row = input.next()) {
      values.clear();
      values.reserve(keys.size());
      // A key that cannot be computed fails the statement, as the same expression in RETURN.
      for (const Expression& key : keys) values.push_back(eval.evaluate(key, *row));
      // Moved into the heap only when kept; otherwise cleared and reused for the next row.
      heap.push(std::move(values), seq++, std::move(*row));
    }
    for (auto& entry : std::move(heap).into_sorted()) kept->push_back(std::move(entry.payload));
  }

  out.next = [kept, pos = std::size_t{0}]() mutable -> std::optional<ResultRow> {
    if (pos >= kept->size()) return std::nullopt;
    // Each row is moved out, so it can be delivered only once.
    return std::move((*kept)[pos++]);
  };
  return out;
}

}  // namespace tovlex::cypher
