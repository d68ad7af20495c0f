// The time-series functions of Cypher expressions: ts_at, ts_sum, ts_avg, ts_min, ts_max,
// ts_count, ts_first, ts_last, ts_delta and ts_series. The family entry is
// call_timeseries_function (dispatch.h).
//
// A channel is named as a property of a bound node variable (ts_sum(n.rainfall, '2020')); the
// argument is read as written, never evaluated. Dates are written as text with year, month or
// day precision ('2020', '2020-2', '2020-2-10'), as a year number, as a date, or as null for an
// open bound; a bound covers its whole period ('2020' is all of 2020). Non-finite values count
// as no observation.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "engine/datatypes/date_parse.h"
#include "engine/datatypes/value.h"

namespace tovlex::cypher {

// One date argument: a date with its precision, or open (none).
using TsDateBound = std::optional<ParsedDate>;

// Reads one evaluated date argument: an Int64 year, a date text, a DateTime (day precision) or
// Null (open). Anything else, a year outside the calendar or a text that does not read as a date
// throws the call's failure.
TsDateBound ts_date_argument(const Value& v);

// The half-open slice [first, last) of the ascending `keys` that the date bounds select: no
// bound, or one open bound, selects every key; one bound the keys inside its period; two bounds
// the keys from the first on or after the start to the last on or before the end of the end's
// period (an open side reaching the end of the keys). Bounds that select nothing, including an
// end period that lies wholly before the start, give an empty slice with first == last.
std::pair<std::size_t, std::size_t> ts_index_range(std::span<const Date> keys,
                                                   std::span<const TsDateBound> bounds);

}  // namespace tovlex::cypher
