// The debug text of a Value as function failure messages show it: the variant name with its
// payload, as Int64(5), Float64(1.5), String("a"), Null. The text itself is the engine-wide
// debug text (engine/io/file/records/debug_text.h); new code calls debug_text(v) directly.
#pragma once

#include <string>

#include "engine/datatypes/value.h"
#include "engine/io/file/records/debug_text.h"

namespace tovlex::cypher {

inline std::string value_debug_text(const Value& v) { return tovlex::debug_text(v); }

}  // namespace tovlex::cypher
