// A check on the raw text of a JSON request for numbers that cannot be decoded losslessly.
//
// A JSON reader turns 18446744073709551616 into a float and 1e999 into an error or an infinity,
// after which nobody can tell the client which parameter was at fault. This scanner reads the
// raw text once, without building a tree, and names the first such number by its JSON path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/param/param_path.h"

namespace tovlex {

// Maximum nesting of arrays and objects the scanner follows; deeper text is not checked.
inline constexpr int kRawJsonMaxDepth = 127;

// Finds the first number at or below `pattern` that lies outside the signed 64-bit integer
// range (integer text) or the finite 64-bit float range (any other number), and returns its
// path with kind IntegerOutOfRange or FloatOutOfRange.
//
// `pattern` lists the keys leading to the checked place; the element "[]" matches any array
// position. The returned path covers the pattern's positions ("[2]") but not its keys, then
// the full path below it: with the pattern {"arguments", "params"} a bad number at
// arguments.params.limit is reported as $.limit.
//
// When an object repeats a key, the later value replaces the earlier one, as a JSON reader
// would do, so findings under the earlier value are forgotten.
//
// Returns nothing when all numbers fit, and also when the text is not one well-formed JSON
// document (malformed, nested more than kRawJsonMaxDepth deep, or holding a key that does not
// decode): the JSON reader reports those itself.
std::optional<ParamDecodeError> find_lossy_number(std::string_view text,
                                                  const std::vector<std::string>& pattern);

// Everything find_lossy_number reports, and also a tagged value ({"$date": ...},
// {"$datetime": ...}, {"$duration": {...}}) strictly below `key_path` whose payload the query
// parameter reader refuses (kind InvalidTaggedValue). The first finding in text order wins; a
// tagged value whose payload holds an unrepresentable number is reported as that number. The
// object at `key_path` itself is the parameter map, never a tagged value. This is the check
// that query tools run on a request's raw text before its decoded parameters are used.
std::optional<ParamDecodeError> params_from_json_text(std::string_view text,
                                                      const std::vector<std::string>& key_path);

}  // namespace tovlex
