// The one home of float and date layouts.
//
// Every text form the engine writes for a 64-bit float or a calendar date goes through one of
// the functions below; messages, exporters, JSON writers and debug printers call them and never
// format numbers or dates themselves. Each float layout is named after the output it serves.
// Floats are converted with std::to_chars (shortest round trip, or exact rounding for a fixed
// number of digits), never with printf, so the text does not depend on the C locale.
//
// Dates are signed 32-bit day numbers counted from 1970-01-01 (day 0) in the proleptic
// Gregorian calendar. A time of day is seconds since midnight plus nanoseconds; a nanosecond
// count of 1,000,000,000 or more marks a leap second, which shows as second 60.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovlex {

// ---- floats ---------------------------------------------------------------------------------

// Shortest round-trip digits in positional notation, never an exponent: 1 (for 1.0), 0.1,
// 1000000000000000000000 (for 1e21), 0.0000001, -0, NaN, inf, -inf. The display, CSV and
// plain-text forms of a value, WKT coordinates and most messages use it.
void append_float_shortest(std::string& out, double v);
std::string format_float_shortest(double v);

// The same rule for a 32-bit float (a vector coordinate): the fewest digits that read back to
// the 32-bit value (0.1 for 0.1f, not the digits of its 64-bit widening), NaN, inf, -inf.
void append_float32_shortest(std::string& out, float v);
std::string format_float32_shortest(float v);

// Coordinates in WKT output: the shortest positional form (10, not 10.0; 10.5).
inline void append_float_wkt(std::string& out, double v) { append_float_shortest(out, v); }

// Exactly two digits after the point, rounded from the exact binary value: 1.50, 2.00, 0.13,
// -0.00; inf and -inf for the infinities, NaN for NaN (the collection form of a value shows a
// NaN as NULL itself).
void append_float_two_decimals(std::string& out, double v);
std::string format_float_two_decimals(double v);

// The text a query's string conversions and string concatenation give a float: a finite
// integral value keeps one decimal (3.0, -0.0, 1000000000000000000000.0); any other value is the
// shortest positional form (2.5, 0.0000001, NaN, inf, -inf).
void append_float_cypher(std::string& out, double v);
std::string format_float_cypher(double v);

// A float as a JSON number in the engine's own JSON writers (query-result JSON of values,
// metadata JSON, the compact JSON of logged declarations): shortest round-trip digits;
// positional with at least one decimal when the magnitude lies in [1e-5, 1e16) (1.0, 0.5,
// 0.00001, 1000000000000000.0), zero as 0.0 or -0.0; otherwise exponent notation with an
// explicit exponent sign and no leading zeros (1e+16, 1.5e-7, 1.7976931348623157e+308).
// JSON has no NaN or infinity: those give null.
void append_float_json(std::string& out, double v);
std::string format_float_json(double v);

// A float as a type error names it ("invalid type: floating point `1.0`, expected u32"): the
// JSON form above without the exponent's plus sign (1.5, 1000.0, 1e16, 1.5e-7).
std::string format_float_type_error(double v);

// The float of debug texts (tokens, expressions, values, records): positional with at least
// one decimal when the value is zero or its magnitude lies in [1e-4, 1e16) (1.0, 0.5, -0.0,
// 0.0001); otherwise exponent notation without a plus sign or leading zeros (1e16, 1e-5,
// 1.5e-7); NaN, inf, -inf.
void append_float_debug(std::string& out, double v);
std::string format_float_debug(double v);

// Scientific notation with two decimals, as the data-frame table shows tiny values: one
// mantissa digit, '.', two digits, 'e', the exponent without plus sign or leading zeros
// (0.001234 gives 1.23e-3, -0.00005 gives -5.00e-5, 123.0 gives 1.23e2). Non-finite values
// give NaN, inf, -inf. Which values take this form is the table's business.
void append_float_frame_scientific(std::string& out, double v);
std::string format_float_frame_scientific(double v);

// ---- integers -------------------------------------------------------------------------------

// Decimal, a leading '-' for negative values, no grouping.
void append_int(std::string& out, std::int64_t v);
void append_uint(std::string& out, std::uint64_t v);

// ---- dates and times ------------------------------------------------------------------------

// The date-time pattern of timestamps: date, 'T', time of day with the 3/6/9-digit fraction.
inline constexpr std::string_view kDateTimePattern = "%Y-%m-%dT%H:%M:%S%.f";
// The same without the fraction (table and listing texts).
inline constexpr std::string_view kDateTimeSecondsPattern = "%Y-%m-%dT%H:%M:%S";
// A date alone.
inline constexpr std::string_view kDatePattern = "%Y-%m-%d";

// Year-month-day: 2024-03-01. Month and day have two digits; the year four digits
// (zero-padded) for years 0 to 9999, otherwise an explicit sign and at least four digits
// (+10000-01-01, +12345-01-01, -0001-12-31).
void append_date(std::string& out, std::int32_t days);
std::string format_date(std::int32_t days);

// HH:MM:SS, then nothing when the fraction is zero, else '.' and 3 digits when it is whole
// milliseconds, 6 when whole microseconds, else 9. A leap second (nanos >= 1,000,000,000)
// shows the second plus one (60) and the fraction less one second.
void append_time_of_day(std::string& out, std::uint32_t seconds, std::uint32_t nanos);

// Date, `separator`, time of day: 2024-01-02T03:04:05.500 (separator 'T', the form of
// "%Y-%m-%dT%H:%M:%S%.f"), or 2024-01-02 03:04:05.500 (separator ' ', the display form).
void append_date_time(std::string& out, std::int32_t days, std::uint32_t seconds,
                      std::uint32_t nanos, char separator = 'T');
std::string format_date_time(std::int32_t days, std::uint32_t seconds, std::uint32_t nanos,
                             char separator = 'T');

// A timestamp written by a strftime-like pattern. Understood: %Y (the year by the date rule),
// %m, %d, %H, %M, %S (two digits; a leap second shows 60), %.f (nothing, or '.' and 3/6/9
// digits as above) and %%. Anything else, including an unknown or trailing '%', is copied
// as written.
void append_date_time_pattern(std::string& out, std::string_view pattern, std::int32_t days,
                              std::uint32_t seconds, std::uint32_t nanos);
std::string format_date_time_pattern(std::string_view pattern, std::int32_t days,
                                     std::uint32_t seconds, std::uint32_t nanos);

// RFC 3339 in UTC with whole seconds and "Z" (2025-03-01T12:00:00Z), as lock-owner records
// carry it. `unix_seconds` counts from 1970-01-01T00:00:00Z.
std::string format_rfc3339_utc_z(std::int64_t unix_seconds);

// The current UTC time as lock files and lease owner records write it, e.g.
// 2025-03-01T12:00:00Z.
std::string lock_owner_timestamp();

// RFC 3339 in UTC with the fraction only when not zero (3/6/9 digits) and the offset written
// "+00:00" (2025-03-01T12:00:00.250+00:00), as operation reports carry it.
// `unix_nanos` counts from 1970-01-01T00:00:00Z.
std::string format_rfc3339_utc_offset(std::int64_t unix_nanos);

}  // namespace tovlex
