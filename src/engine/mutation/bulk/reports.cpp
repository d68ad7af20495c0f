/*
 * Turns the totals of a finished relationship batch into the report handed to the caller, and
 * renders report times as text. The counts are copied first, and row problems are attached
 * afterwards by moving the same record along. The text conversion stands apart and keeps no state.
 */
#include "engine/mutation/bulk/reports.h"

#include <fmt/format.h>

#include "engine/mutation/connection_batch.h"
#include "engine/util/clock.h"

namespace tovlex {

ConnectionOperationReport ConnectionOperationReport::create(std::string operation,
                                                            const ConnectionBatchTotals& stats,
                                                            std::uint64_t skipped,
                                                            double seconds) {
  ConnectionOperationReport r;
  r.operation = std::move(operation);
  r.connections_created = stats.created;
  r.connections_updated = stats.merged;
  r.property_fields_tracked = stats.keys_tracked;
  r.connections_skipped = skipped;
  // The batch measures in seconds and the report in milliseconds, so 0.25 becomes 250.
  r.processing_time_ms = seconds * 1000.0;
  r.timestamp = utc_now();
  return r;
}

ConnectionOperationReport ConnectionOperationReport::with_errors(
    std::vector<std::string> list) && {
  if (!list.empty()) errors = std::move(list);
  return std::move(*this);
}

std::string report_timestamp_text(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(t);
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one second
  // before the epoch gives 1969-12-31 and 23:59:59.
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{ns - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  const auto frac = static_cast<std::uint64_t>(tod.subseconds().count());
  if (frac != 0) {
    // The shortest exact width wins: 500000000 ns prints ".500", 250000 ns ".000250" and 1500 ns
    // ".000001500".
    if (frac % 1000000 == 0) {
      out += fmt::format(".{:03}", frac / 1000000);
    } else if (frac % 1000 == 0) {
      out += fmt::format(".{:06}", frac / 1000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  out += "+00:00";
  return out;
}

}  // namespace tovlex
