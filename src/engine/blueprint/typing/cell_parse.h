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
#include "engine/io/csv/cell_votes.h"  // trim_cell

namespace tovlex::typing {

// An optional sign and decimal digits filling the whole text (nothing else, not trimmed); an
// overflow gives nothing.
std::optional<std::int64_t> parse_i64_text(std::string_view text) noexcept;

namespace integer {
// Trimmed; an optional sign and decimal digits (overflow refused), or a decimal number with an
// optional point and exponent whose exact value is whole and inside the signed 64-bit range
// ("2.000", "1.5e3", "0012.500e1" give 2, 1500, 125; "1.5" and "1e19" nothing).
std::optional<std::int64_t> parse_integer_cell(std::string_view text) noexcept;
}  // namespace integer

// Trimmed (empty gives nothing); "%Y-%m-%d", or that date and a time of day after a space or
// a "T" ("%H:%M", "%H:%M:%S", "%H:%M:%S" and a fraction: their date part), the latter also
// with a trailing "Z" or UTC offset (the date as written); else
// an integer, or else a float (saturated to the signed 64-bit range), of milliseconds since
// 1970-01-01T00:00:00Z, giving that instant's date. A number below 10^11 in magnitude gives
// nothing: such values are compact dates, years or seconds, and reading them as milliseconds
// would put them all in January 1970.
std::optional<Date> parse_datetime_cell(std::string_view text) noexcept;

// Trimmed (empty gives nothing); the date and time a "datetime" column keeps: an RFC 3339
// date-time with a zone, brought to UTC; a date and a time of day after a space or a "T"
// ("%H:%M", "%H:%M:%S", with or without a fraction), also with a "Z" or offset that the
// zone-aware reading refused (the time as written); a date alone, at midnight; else
// milliseconds since the epoch as for parse_datetime_cell, that instant.
std::optional<Timestamp> parse_timestamp_cell(std::string_view text) noexcept;

// Trimmed; a date and a time of day after a space or a "T" ("%H:%M", "%H:%M:%S", "%H:%M:%S"
// and a fraction), without a zone: the date and the time written; else nothing.
std::optional<Timestamp> parse_local_date_time_cell(std::string_view text) noexcept;

// Trimmed, ASCII letters folded to lower case: "true", "yes", "t", "y", "1" give true; "false",
// "no", "f", "n", "0" give false; anything else nothing.
std::optional<bool> parse_bool_cell(std::string_view text) noexcept;

}  // namespace tovlex::typing
