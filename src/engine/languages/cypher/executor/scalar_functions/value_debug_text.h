// The debug text of a Value as function failure messages show it: the variant name with its
// payload, as Int64(5), Float64(1.5), String("a"), Null.
//
// A stand-in for the engine-wide debug text of values until that exists; the scalar function
// messages call only this function, so replacing its body is the whole change.
#pragma once

#include <string>

#include "engine/datatypes/value.h"

namespace tovlex::cypher {

std::string value_debug_text(const Value& v);

}  // namespace tovlex::cypher
