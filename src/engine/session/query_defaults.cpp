/*
 * Holds two independent helpers for preparing a call. One merges the call's limits with the
 * handle's defaults and turns the timeout into a deadline. The other walks a JSON document
 * recursively and collects the integers too large for a signed 64-bit value, reporting them to the
 * caller instead of throwing.
 */
#include "engine/session/query_defaults.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/util/error.h"

namespace tovlex::query_defaults {

// Presence decides, not the value: a row limit of 0 given by the call beats a default of 100, and
// a timeout of 0 beats a default of 5000 and leaves both the timeout and the deadline unset.
ResolvedLimits resolve_limits(const QueryDefaults& defaults,
                              std::optional<std::uint64_t> timeout_ms,
                              std::optional<std::uint64_t> max_work_units,
                              std::optional<std::uint64_t> row_limit) {
  ResolvedLimits out;
  const std::uint64_t timeout = timeout_ms ? *timeout_ms
                                : defaults.timeout_ms ? *defaults.timeout_ms
                                                      : kDefaultTimeoutMs;
  using Clock = Deadline::Clock;
  const Clock::time_point now = Clock::now();
  // Measured before the addition, because adding a larger timeout to the current time would
  // overflow the clock's signed count.
  const auto headroom =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  // A deadline the clock cannot reach is no deadline, as 0 asks.
  if (timeout != 0 && timeout < static_cast<std::uint64_t>(headroom.count())) {
    out.timeout_ms = timeout;
    out.deadline = Deadline::at(now, now + std::chrono::milliseconds(timeout));
  }
  out.max_work_units = max_work_units ? max_work_units : defaults.max_work_units;
  out.row_limit = row_limit ? row_limit : defaults.row_limit;
  return out;
}

}  // namespace tovlex::query_defaults

namespace tovlex::params {

// With path "p", the document {"a": [1, 9223372036854775808]} yields one problem at "p.a[1]".
void check_json_int_range(const nlohmann::json& value, const std::string& path,
                          std::vector<IntRangeProblem>& problems) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_unsigned:
      // 9223372036854775807 still passes. The signed number type needs no case, as it is held in
      // 64 signed bits already.
      if (value.get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        problems.push_back(IntRangeProblem{
            path, fmt::format("{} integer is outside Tovlex's exact signed 64-bit range", path),
            kIntOutOfRange});
      }
      return;
    case nlohmann::json::value_t::array: {
      std::size_t i = 0;
      for (const nlohmann::json& item : value) {
        check_json_int_range(item, fmt::format("{}[{}]", path, i), problems);
        ++i;
      }
      return;
    }
    case nlohmann::json::value_t::object: {
      // Byte order of the keys whatever order the document object keeps them in.
      std::vector<const std::string*> keys;
      for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
      std::sort(keys.begin(), keys.end(),
                [](const std::string* a, const std::string* b) { return *a < *b; });
      for (const std::string* key : keys) {
        check_json_int_range(value.at(*key), fmt::format("{}.{}", path, *key), problems);
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace tovlex::params
