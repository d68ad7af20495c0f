// Full Unicode case mapping of whole texts, in the root locale.
//
// One character may map to several ("ß" upper-cases to "SS", "İ" lower-cases to "i̇"), and the
// mapping looks at context (a final sigma lower-cases to "ς"). The string functions of Cypher
// and the normalisation of procedure names both need it, so it lives below them.
#pragma once

#include <string>
#include <string_view>

namespace tovlex {

// Text that is not well-formed UTF-8 comes back unchanged.
std::string to_upper_full(std::string_view s);
std::string to_lower_full(std::string_view s);

}  // namespace tovlex
