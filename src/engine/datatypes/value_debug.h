// The debug text of a value: the variant name with its payload, as messages that name a value
// show it (Int64(7), Float64(2.5), String("abc"), Null).
#pragma once

#include <string>

#include "engine/datatypes/value.h"

namespace tovlex {

std::string value_debug_text(const Value& v);

}  // namespace tovlex
