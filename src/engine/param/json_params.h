// Query parameters from JSON.
//
// Clients that speak JSON hand query parameters over as one JSON object. Each member becomes a
// parameter: null, booleans, integers, floats, strings, arrays and objects map to the matching
// values, and three one-member objects carry the typed values JSON lacks:
//   {"$date": "2024-02-29"}                              a DateTime
//   {"$datetime": "2024-03-15T10:30:00+02:00"}           a Timestamp in UTC
//   {"$duration": {"months": 1, "days": 2, "seconds": 3}} a Duration
// The first member that cannot be represented is reported with its JSON path (see
// param_path.h); nothing is half-converted.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <nlohmann/json_fwd.hpp>

#include "engine/datatypes/value.h"
#include "engine/param/param_path.h"

namespace tovlex {

// Parameter name to value. Names come from clients, so the map uses keyed hashing.
using ParamMap = absl::flat_hash_map<std::string, Value>;

// A failed conversion of one JSON value: the kind, and the steps from that value down to the
// offending element, innermost first (empty when the value itself is at fault).
struct ParamValueFailure {
  ParamDecodeKind kind = ParamDecodeKind::InvalidTaggedValue;
  std::vector<JsonPathSegment> context;
};

// Converts the members of a JSON object, in ascending byte order of their names. An empty
// object gives an empty map. Anything but a JSON object throws an invalid-argument EngineError.
std::variant<ParamMap, ParamDecodeError> params_from_json(const nlohmann::json& object);

// Converts one JSON value.
std::variant<Value, ParamValueFailure> json_to_param_value(const nlohmann::json& json);

// The payload of a "$duration" tag: an object with at most the integer members "months" and
// "days" (signed 32-bit) and "seconds" (signed 64-bit), missing ones 0. Anything else, a float
// such as 1.0 included, gives nothing.
std::optional<Duration> duration_from_json(const nlohmann::json& json);

}  // namespace tovlex
