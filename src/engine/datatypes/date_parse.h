// Readers of date and date-time texts shared by the temporal functions, the time-series
// functions and the tagged date values of JSON query parameters.
//
// Dates are signed 32-bit day numbers from 1970-01-01 on the proleptic Gregorian calendar, for
// the years -262143 to 262142.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/datatypes/civil.h"
#include "engine/datatypes/value.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

inline constexpr std::int32_t kMinDateYear = Date::kMinYear;
inline constexpr std::int32_t kMaxDateYear = Date::kMaxYear;

// How much of a date the text wrote: '2020' is a year, '2020-3' a month, '2020-3-7' a day.
enum class DatePrecision : std::uint8_t { Year, Month, Day };

struct ParsedDate {
  Date date;  // the first day of the period written
  DatePrecision precision = DatePrecision::Day;
  bool operator==(const ParsedDate&) const = default;
};

// The outcome of parse_date_string: a date, or the message that says why the text is none.
class DateParseResult {
 public:
  static DateParseResult success(ParsedDate date) { return DateParseResult(date, {}); }
  static DateParseResult failure(std::string message) {
    return DateParseResult(std::nullopt, std::move(message));
  }
  bool ok() const noexcept { return date_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  // Only on success.
  const ParsedDate& date() const {
    TOVLEX_CHECK(date_.has_value(), "date asked of a failed date parse");
    return *date_;
  }
  // Only on failure.
  const std::string& error() const noexcept { return error_; }

 private:
  DateParseResult(std::optional<ParsedDate> date, std::string error)
      : date_(date), error_(std::move(error)) {}
  std::optional<ParsedDate> date_;
  std::string error_;
};

// Reads "YYYY", "YYYY-M" or "YYYY-M-D" (surrounding white space ignored, month and day with or
// without leading zeros); a missing month or day is the first. Fails with a message naming the
// offending part.
DateParseResult parse_date_string(std::string_view text);

// Reads a date-time and brings it to UTC: an RFC 3339 date-time with "Z" or a numeric offset
// (the offset is subtracted, the date rolling over when needed); else a local
// "YYYY-MM-DDTHH:MM:SS[.fraction]" or "YYYY-MM-DDTHH:MM" taken as UTC; else, for a text with no
// "T", a date alone at midnight. Anything else gives nothing. A second of 60 is a leap second:
// the last second of the minute with `nanos` of one second or more.
std::optional<Timestamp> parse_datetime_utc(std::string_view text);

// The same for an RFC 3339 date-time alone ("YYYY-MM-DD", "T" or "t" or a blank, "HH:MM:SS", an
// optional fraction, then "Z", "z" or "+HH:MM" / "-HH:MM"), the whole text and nothing else.
std::optional<Timestamp> parse_rfc3339_utc(std::string_view text);

// Calendar helpers. days_from_civil takes any year the 64-bit arithmetic holds and a valid
// month and day; date_is_valid says whether the triple names a day inside the calendar's range.
using ::tovlex::days_from_civil;
bool date_is_valid(std::int64_t year, std::int64_t month, std::int64_t day) noexcept;

}  // namespace tovlex::cypher
