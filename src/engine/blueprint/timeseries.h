// Time keys of node time series: which columns name a row's time (one date column, or year,
// month, day, hour and minute parts), the resolution the series is kept at, the rows that are
// totals rather than points in time, and how part cells and time columns are read.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "engine/blueprint/document/node_spec.h"
#include "engine/blueprint/input/row_table.h"

namespace tovlex::blueprint::timeseries {

// The checked time key of a series.
struct TimeKeyPlan {
  bool parts = false;                     // false: one date column
  std::vector<std::string> time_columns;  // the column, or the parts' columns year first
  std::string resolution;                 // "year", "month" or "day"
};

// The part names, highest first.
inline constexpr const char* kPartNames[] = {"year", "month", "day", "hour", "minute"};

std::variant<TimeKeyPlan, std::string> check_time_key(const TimeseriesSpec& spec);

// Removes the rows of a parts key whose month or day cell is exactly 0 (trimmed): such rows
// carry totals of the period above. Hour and minute 0 are real times and stay.
void drop_zero_part_rows(RowTable& table, const TimeseriesSpec& spec);

// The cell as an unsigned 32-bit number ("+7", "0007"); 0 when missing or not such a number.
std::uint32_t part_value(const RowTable& table, std::size_t column, std::size_t row);

// The position of each time column, or the message naming the first one the table lacks.
std::variant<std::vector<std::size_t>, std::string> time_column_positions(
    const std::vector<std::string>& time_columns, const std::vector<std::string>& columns);

}  // namespace tovlex::blueprint::timeseries
