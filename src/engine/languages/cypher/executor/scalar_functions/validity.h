// Validity intervals of entities and the period helpers shared with the time-series functions.
//
// A node or connection type may name two date properties that bound when an entity is valid
// (TemporalConfig). The fluent API selects entities by a TemporalContext: valid today, at one
// date, during a range, or all of them. A bound that is missing, Null or not a date (a
// Timestamp or a String included) leaves that side of the interval open; bounds are inclusive.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/datatypes/date_parse.h"
#include "engine/datatypes/value.h"

namespace tovlex::cypher {

struct TemporalConfig {
  std::string valid_from;
  std::string valid_to;
  bool operator==(const TemporalConfig&) const = default;
};

// How the fluent API filters by validity, in this order of alternatives.
struct TemporalToday {};
struct TemporalAt {
  Date date;
};
struct TemporalDuring {
  Date start;
  Date end;
};
struct TemporalAll {};
using TemporalContext = std::variant<TemporalToday, TemporalAt, TemporalDuring, TemporalAll>;

// Nothing when `text` is "year", "month" or "day"; else the message that says so.
std::optional<std::string> check_timeseries_resolution(std::string_view text);

// The last day of the period a date of that precision stands for: December 31 of the year, the
// last day of the month, or the date itself. A period that would end past the calendar gives
// the date unchanged.
Date period_end_date(Date date, DatePrecision precision) noexcept;

// Today's date on the engine's one UTC clock, the date datetime() answers.
Date current_utc_date();

namespace validity_detail {
inline bool is_date_after(const Value* v, Date d) noexcept {
  return v != nullptr && v->is_date_time() && v->as_date() > d;
}
inline bool is_date_before(const Value* v, Date d) noexcept {
  return v != nullptr && v->is_date_time() && v->as_date() < d;
}
}  // namespace validity_detail

// `property(name)` reads one property of the entity: a pointer to its value, or nullptr when it
// has none (the built-in id and title answer too).
template <class PropertyReader>
bool valid_at_filter(const PropertyReader& property, const TemporalConfig& config, Date date) {
  if (validity_detail::is_date_after(property(config.valid_from), date)) return false;
  return !validity_detail::is_date_before(property(config.valid_to), date);
}

template <class PropertyReader>
bool valid_during_filter(const PropertyReader& property, const TemporalConfig& config, Date start,
                         Date end) {
  if (validity_detail::is_date_after(property(config.valid_from), end)) return false;
  return !validity_detail::is_date_before(property(config.valid_to), start);
}

template <class PropertyReader>
bool select_temporal(const PropertyReader& property, const TemporalConfig& config,
                     const TemporalContext& context) {
  if (std::holds_alternative<TemporalAll>(context)) return true;
  if (const auto* at = std::get_if<TemporalAt>(&context)) {
    return valid_at_filter(property, config, at->date);
  }
  if (const auto* during = std::get_if<TemporalDuring>(&context)) {
    return valid_during_filter(property, config, during->start, during->end);
  }
  return valid_at_filter(property, config, current_utc_date());
}

}  // namespace tovlex::cypher
