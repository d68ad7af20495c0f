// The type word a message gives a stored or supplied value: "INTEGER", "FLOAT", "STRING",
// "LIST", ...; empty for Null.
#pragma once

#include <string_view>

#include "engine/datatypes/value.h"

namespace tovlex {

std::string_view value_type_display(const Value& value) noexcept;

}  // namespace tovlex
