// Per-call query limits against the defaults of a handle, and the range check of integers in
// JSON documents that become query parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/util/deadline.h"

namespace tovlex::query_defaults {

// The timeout a call gets when neither the call nor its handle names one: three minutes.
inline constexpr std::uint64_t kDefaultTimeoutMs = 180000;

// What a handle applies to calls that leave a limit out; each may be absent.
struct QueryDefaults {
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> max_work_units;
  std::optional<std::uint64_t> row_limit;
};

struct ResolvedLimits {
  // Absent when the effective timeout is 0 (no deadline).
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> max_work_units;
  std::optional<std::uint64_t> row_limit;
  // Set exactly when timeout_ms is.
  Deadline deadline;
};

// Each per-call value wins over the handle's default; a timeout missing from both is
// kDefaultTimeoutMs, and a timeout of 0 means no deadline. The deadline counts from now.
ResolvedLimits resolve_limits(const QueryDefaults& defaults,
                              std::optional<std::uint64_t> timeout_ms,
                              std::optional<std::uint64_t> max_work_units,
                              std::optional<std::uint64_t> row_limit);

}  // namespace tovlex::query_defaults

namespace tovlex::params {

// One integer of a JSON document that the engine cannot hold.
struct IntRangeProblem {
  std::string path;
  std::string message;
  // 3: an integer outside the signed 64-bit range.
  std::uint8_t kind = 3;
};

inline constexpr std::uint8_t kIntOutOfRange = 3;

// Appends a problem for every non-negative integer above the signed 64-bit maximum inside
// `value`, in document order (object members in byte order of their keys). `path` names
// `value`; members extend it with ".key", array elements with "[i]".
void check_json_int_range(const nlohmann::json& value, const std::string& path,
                          std::vector<IntRangeProblem>& problems);

}  // namespace tovlex::params
