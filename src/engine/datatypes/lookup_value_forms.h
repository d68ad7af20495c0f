// The key forms an equality lookup probes for one query value.
//
// Indexes store a value exactly as it was written, and keys of different variants differ
// (Int64 5 and Float64 5.0 are two keys). A query asks for equality in the looser sense of
// conditions, so a lookup probes every stored form that the condition would call equal: the
// numeric twins of an integer, the midnight twin of a date, and the one-element list text of a
// string. Scans use the same rules (value_compare.h), so an index never changes an answer.
#pragma once

#include <optional>
#include <vector>

#include "engine/datatypes/value.h"

namespace tovlex {

// Integers and floats are served while their magnitude stays below this (beyond it a float no
// longer holds every integer, so twins would not be exact).
inline constexpr double kExactIntegerBound = 9007199254740992.0;  // 2^53

// None when no equality index can serve the value's kind or magnitude; an empty list when
// nothing can be equal to it (Null, NaN); else the forms to probe, the value itself first.
std::optional<std::vector<Value>> lookup_value_forms(const Value& v);

}  // namespace tovlex
