// Readers of single text cells: integers, booleans, dates and date-times written in tables
// (CSV columns, data-frame object columns, declared blueprint columns).
//
// None of them fails: text that is not what the reader expects gives nothing, and the caller
// decides whether that is a missing cell or an error to report.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/datatypes/text_numbers.h"
#include "engine/datatypes/value.h"

namespace tovlex::typing {

// Leading and trailing white space removed (ASCII and the Unicode spaces tables use).
std::string_view trim_cell(std::string_view text) noexcept;

namespace integer {
// Trimmed; an optional sign and decimal digits (overflow refused), or a whole-valued decimal
// number inside the signed 64-bit range.
std::optional<std::int64_t> parse_integer_cell(std::string_view text) noexcept;
}  // namespace integer

// Trimmed (empty gives nothing); "%Y-%m-%d", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S" (their
// date part); else an integer, or else a float (saturated to the signed 64-bit range), of
// milliseconds since 1970-01-01T00:00:00Z, giving that instant's date.
std::optional<Date> parse_datetime_cell(std::string_view text) noexcept;

// Trimmed, ASCII letters folded to lower case: "true", "yes", "t", "y", "1" give true; "false",
// "no", "f", "n", "0" give false; anything else nothing.
std::optional<bool> parse_bool_cell(std::string_view text) noexcept;

}  // namespace tovlex::typing
