// The smallest and largest of a run of numbers, as the fluent summaries report them: a NaN is
// passed over while any other number is there, and the extremes of numbers that are all NaN are
// NaN, as Cypher's min() and max() of them answer. No number at all has no extremes.
#pragma once

#include <cmath>
#include <limits>
#include <optional>

namespace tovlex {

class NumberExtremes {
 public:
  void add(double x) {
    if (std::isnan(x)) {
      saw_nan_ = true;
      return;
    }
    if (!ordered_ || x < lo_) lo_ = x;
    if (!ordered_ || x > hi_) hi_ = x;
    ordered_ = true;
  }
  std::optional<double> min() const { return pick(lo_); }
  std::optional<double> max() const { return pick(hi_); }

 private:
  std::optional<double> pick(double value) const {
    if (ordered_) return value;
    if (saw_nan_) return std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
  }

  double lo_ = 0.0;
  double hi_ = 0.0;
  bool ordered_ = false;
  bool saw_nan_ = false;
};

}  // namespace tovlex
