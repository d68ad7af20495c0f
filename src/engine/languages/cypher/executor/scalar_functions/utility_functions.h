// The utility functions the utility family answers itself: rand, random, randomUUID, valid_at,
// valid_during, parse_json, from_json, score_fuse and the text_score refusal.
#pragma once

#include <optional>
#include <string_view>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/executor/scalar_functions/function_args.h"

namespace tovlex::cypher {

// The answer for a lower-cased utility name this file serves; nothing for other names.
std::optional<Value> call_utility_scalar(std::string_view name, FunctionArgs& args);

}  // namespace tovlex::cypher
