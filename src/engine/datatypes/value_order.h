// Comparators over Value for containers and sorts.
//
// The orders themselves are Value::cmp (storage order) and compare_values_for_order (query
// order), declared in value.h; this header adds the rank tables and less-than functors.
#pragma once

#include <compare>
#include <cstdint>

#include "engine/datatypes/value.h"

namespace tovlex {

// Position of a variant in the storage order (Null 0 ... Timestamp 15).
std::uint8_t storage_rank(ValueTag tag) noexcept;
// Class of a variant in the query order (Map 0 ... Null 12); DateTime and Timestamp share one,
// as do the three number variants.
std::uint8_t query_class(ValueTag tag) noexcept;

// For ordered maps and sorted vectors keyed by Value (range index levels).
struct ValueStorageLess {
  bool operator()(const Value& a, const Value& b) const noexcept { return a.cmp(b) < 0; }
};

// For ORDER BY style sorts (ascending; callers reverse for descending).
struct ValueQueryLess {
  bool operator()(const Value& a, const Value& b) const noexcept {
    return compare_values_for_order(a, b) < 0;
  }
};

}  // namespace tovlex
