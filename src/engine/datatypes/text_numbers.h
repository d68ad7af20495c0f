// Readers of number and date-time texts as tables and text-based files write them: the float
// reader and the strftime-like pattern matcher that CSV cells, blueprint columns and RDF literals
// share.
#pragma once

#include <optional>
#include <string_view>

#include "engine/datatypes/value.h"

namespace tovlex::typing {

// A float as a table writes it: optional sign, digits with an optional fraction and exponent,
// or inf, infinity, nan in any letter case. The whole text must be the number. A magnitude past
// the double range saturates to an infinity, one below it to zero.
std::optional<double> parse_float_text(std::string_view text) noexcept;

// Matches the whole text against a strftime-like pattern and gives the date and time it
// names. Understood: %Y (1 to 4 digits, or a sign and any number of digits), %m, %d, %H, %M,
// %S (1 or 2 digits), %.f (nothing, or '.' and 1 or more digits, the first nine kept), a space
// (any run of white space, possibly empty) and literal characters. Numbers may be preceded by
// white space. Fields the pattern lacks are midnight; the date must exist and the time of day
// be valid (second 60 is a leap second: second 59 with a nanosecond count of one second more).
std::optional<Timestamp> parse_date_time_pattern(std::string_view text,
                                                 std::string_view pattern) noexcept;

}  // namespace tovlex::typing
