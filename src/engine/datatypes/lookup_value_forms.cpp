/*
 * Switches on the query value's tag and gathers the keys to probe. An empty list settles that
 * nothing matches, while nullopt says that an index cannot answer, so the two must not be swapped.
 * Numeric twins run in every direction: 5 as UniqueId, Int64 or Float64 yields the same three
 * forms, in different orders.
 */
#include "engine/datatypes/lookup_value_forms.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "engine/datatypes/value_compare.h"

namespace tovlex {

namespace {

// Must equal kExactIntegerBound. The limit itself is refused, since 2^53 + 1 rounds to the same
// double as 2^53.
constexpr std::int64_t kExactIntegerLimit = std::int64_t{1} << 53;

// Without the range check the cast would wrap: 4294967296 would probe UniqueId 0.
void push_unique_id_twin(std::vector<Value>& out, std::int64_t x) {
  if (x >= 0 && x <= std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
    out.push_back(Value::unique_id(static_cast<std::uint32_t>(x)));
  }
}

}  // namespace

std::optional<std::vector<Value>> lookup_value_forms(const Value& v) {
  std::vector<Value> out;
  switch (v.tag()) {
    case ValueTag::Null:
      return out;
    case ValueTag::UniqueId: {
      const std::uint32_t u = v.as_unique_id();
      out.push_back(v);
      out.push_back(Value::int64(u));
      out.push_back(Value::float64(static_cast<double>(u)));
      return out;
    }
    case ValueTag::Int64: {
      const std::int64_t x = v.as_int64();
      if (x <= -kExactIntegerLimit || x >= kExactIntegerLimit) return std::nullopt;
      out.push_back(v);
      out.push_back(Value::float64(static_cast<double>(x)));
      push_unique_id_twin(out, x);
      return out;
    }
    case ValueTag::Float64: {
      const double f = v.as_float64();
      // Must precede the isfinite test, which would turn NaN into nullopt.
      if (std::isnan(f)) return out;
      if (!std::isfinite(f) || std::fabs(f) >= kExactIntegerBound) return std::nullopt;
      out.push_back(v);
      // 5.0 gains integer twins, 5.5 stays alone; the bound above keeps the cast in range.
      if (f == std::trunc(f)) {
        const auto x = static_cast<std::int64_t>(f);
        out.push_back(Value::int64(x));
        push_unique_id_twin(out, x);
      }
      return out;
    }
    case ValueTag::String: {
      const std::string_view s = v.as_str();
      out.push_back(v);
      std::string wrapped;
      wrapped.reserve(s.size() + 4);
      // For a, this probes ["a"].
      wrapped.append("[\"").append(s).append("\"]");
      out.push_back(Value::string(wrapped));
      if (std::optional<std::string_view> inner = list_text_inner(s)) {
        out.push_back(Value::string(*inner));
      }
      return out;
    }
    case ValueTag::Boolean:
      out.push_back(v);
      return out;
    case ValueTag::DateTime:
      out.push_back(v);
      out.push_back(Value::timestamp(v.as_date(), 0, 0));
      return out;
    case ValueTag::Timestamp: {
      const Timestamp& t = v.as_timestamp();
      out.push_back(v);
      if (t.seconds == 0 && t.nanos == 0) out.push_back(Value::date_time(t.date));
      return out;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace tovlex
