/*
 * Formats durations and counts for the loader's log lines, writes those lines to standard error
 * and reads the debug switch; the functions share no state.
 */
#include "engine/io/ntriples/load_records.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace tovlex::ntriples {

bool build_debug_enabled() { return std::getenv("TOVLEX_BUILD_DEBUG") != nullptr; }

std::string format_elapsed(double seconds) {
  if (seconds < 60.0) return fmt::format("{:.1f}s", seconds);
  // Whole seconds, saturating; not-a-number counts as 0.
  const double max = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  // Converting a NaN or an out-of-range double to an integer is undefined, so both are handled
  // before the cast. NaN gets this far because it fails the comparison with 60.
  const std::uint64_t s = std::isnan(seconds) ? 0
                          : seconds >= max    ? std::numeric_limits<std::uint64_t>::max()
                                              : static_cast<std::uint64_t>(seconds);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  // For example, 97389 seconds is 27 hours with 189 left over, giving "27h03m09s".
  return fmt::format("{}h{:02}m{:02}s", s / 3600, (s % 3600) / 60, s % 60);
}

std::string compact_count(std::uint64_t n) {
  if (n < 1000) return std::to_string(n);
  if (n < 1000000) return fmt::format("{:.1f}K", static_cast<double>(n) / 1000.0);
  return fmt::format("{:.1f}M", static_cast<double>(n) / 1000000.0);
}

void log_line(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  // Built whole and written with one call, so lines from several threads do not mix.
  std::string line = fmt::format("[{}] {}\n", stamp, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tovlex::ntriples
