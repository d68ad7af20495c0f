/*
 * Maps unique ids and integral floats to int64 and zero-time timestamps to their date part,
 * returning other ids unchanged.
 */
#include "engine/datatypes/id_key_form.h"

#include <cmath>
#include <cstdint>

#include "engine/datatypes/lookup_value_forms.h"

namespace tovlex {

Value id_key_form(const Value& id) {
  switch (id.tag()) {
    case ValueTag::UniqueId:
      return Value::int64(id.as_unique_id());
    case ValueTag::Float64: {
      const double f = id.as_float64();
      // The magnitude is tested before the cast, which is undefined for doubles outside int64:
      // -0.0 becomes 0, 3.5 stays a float.
      if (std::isfinite(f) && std::fabs(f) < kExactIntegerBound && f == std::trunc(f))
        return Value::int64(static_cast<std::int64_t>(f));
      return id;
    }
    case ValueTag::Timestamp: {
      const Timestamp& t = id.as_timestamp();
      if (t.seconds == 0 && t.nanos == 0) return Value::date_time(t.date);
      return id;
    }
    default:
      return id;
  }
}

}  // namespace tovlex
