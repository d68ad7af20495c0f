// Stage timing of the disk graph loads: with TOVLEX_LOAD_TIMING present in the environment (any
// value, the empty string included) every stage writes "[TIMING] stage=<label> dur_ms=<ms>" to
// standard error when it ends; without it nothing is measured or written. The variable is looked
// up again at the start of every stage.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace tovlex::load_timing {

inline std::optional<std::chrono::steady_clock::time_point> start() {
  if (std::getenv("TOVLEX_LOAD_TIMING") == nullptr) return std::nullopt;
  return std::chrono::steady_clock::now();
}

inline void report(std::string_view label,
                   const std::optional<std::chrono::steady_clock::time_point>& began) {
  if (!began) return;
  const auto now = std::chrono::steady_clock::now();
  const double ms =
      now < *began ? 0.0 : std::chrono::duration<double>(now - *began).count() * 1000.0;
  std::fprintf(stderr, "[TIMING] stage=%.*s dur_ms=%.1f\n", static_cast<int>(label.size()),
               label.data(), ms);
}

}  // namespace tovlex::load_timing
