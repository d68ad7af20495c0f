#include "engine/languages/cypher/executor/aggregation/number_sum.h"

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "engine/util/error.h"

namespace tovlex::cypher {

// ---- ExactIntSum ------------------------------------------------------------------------------

void ExactIntSum::add(std::int64_t x) noexcept {
  if (state_ == State::Narrow) {
    std::int64_t r = 0;
    if (!__builtin_add_overflow(narrow_, x, &r)) {
      narrow_ = r;
      return;
    }
  }
  add_wide(x);
}

void ExactIntSum::add_wide(__int128 x) noexcept {
  if (state_ == State::Overflowed) return;
  if (state_ == State::Narrow) wide_ = narrow_;
  state_ = State::Wide;
  __int128 r = 0;
  if (__builtin_add_overflow(wide_, x, &r)) {
    state_ = State::Overflowed;
    return;
  }
  wide_ = r;
}

void ExactIntSum::add_copies(std::int64_t x, std::uint64_t copies) noexcept {
  std::int64_t product = 0;
  if (copies <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
      !__builtin_mul_overflow(x, static_cast<std::int64_t>(copies), &product)) {
    add(product);
  } else {
    add_wide(static_cast<__int128>(x) * static_cast<__int128>(copies));
  }
}

void ExactIntSum::merge(const ExactIntSum& o) noexcept {
  if (o.state_ == State::Overflowed) {
    state_ = State::Overflowed;
    return;
  }
  if (o.state_ == State::Narrow) {
    add(o.narrow_);
    return;
  }
  add_wide(o.wide_);
}

std::optional<std::int64_t> ExactIntSum::value() const noexcept {
  switch (state_) {
    case State::Narrow: return narrow_;
    case State::Wide:
      if (wide_ >= std::numeric_limits<std::int64_t>::min() &&
          wide_ <= std::numeric_limits<std::int64_t>::max()) {
        return static_cast<std::int64_t>(wide_);
      }
      return std::nullopt;
    case State::Overflowed: return std::nullopt;
  }
  return std::nullopt;
}

// ---- ExactFloatSum ----------------------------------------------------------------------------

namespace {

constexpr double kTinyBelow = 0x1p-958;  // times 2^-64 still a normal double
constexpr double kScaleDown = 0x1p-64;
constexpr double kScaleUp = 0x1p64;

// Adds x to non-overlapping partials kept in increasing magnitude: each step splits the sum of
// two doubles into its rounded value and the exact rest, so the partials always add up to
// exactly what was added.
template <class Partials>
void add_partial(Partials& partials, double x) noexcept {
  std::size_t kept = 0;
  for (std::size_t j = 0; j < partials.size(); ++j) {
    double y = partials[j];
    if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
    const double hi = x + y;
    const double lo = y - (hi - x);
    if (lo != 0.0) partials[kept++] = lo;
    x = hi;
  }
  partials.resize(kept);
  partials.push_back(x);
}

// The nearest double to the exact sum of the partials, ties to even.
template <class Partials>
double round_partials(const Partials& p) noexcept {
  std::size_t n = p.size();
  if (n == 0) return 0.0;
  double hi = p[--n];
  double lo = 0.0;
  while (n > 0) {
    const double x = hi;
    const double y = p[--n];
    hi = x + y;
    lo = y - (hi - x);
    if (lo != 0.0) break;
  }
  // The rest below `lo` pushes a sum that sits halfway between two doubles to one side.
  if (n > 0 && ((lo < 0.0 && p[n - 1] < 0.0) || (lo > 0.0 && p[n - 1] > 0.0))) {
    const double y = lo * 2.0;
    const double x = hi + y;
    if (y == x - hi) hi = x;
  }
  return hi;
}

// The nearest double to `scaled` times 2^64 plus `tiny`, for a scaled sum whose rounded value `r`
// is so large that its partials cannot all be taken back unscaled. The values below 2^-958 cannot
// be scaled exactly, yet they decide a sum that sits on, or within their reach of, halfway
// between two doubles. What the scaled sum leaves over `r` is less than half the gap to the
// next double, so it is small enough to take back unscaled and add to them exactly; that rest
// against half the gap toward the neighbour it leans to picks `r`, the neighbour, or at a tie
// the even one.
template <class Partials>
double round_scaled_with_tiny(const Partials& scaled, const Partials& tiny, double r) noexcept {
  Partials over = scaled;
  add_partial(over, -r);
  Partials rest = tiny;
  for (const double x : over) add_partial(rest, x * kScaleUp);
  const double lean = round_partials(rest);  // a nonzero exact rest never rounds to zero
  if (lean == 0.0) return r * kScaleUp;
  const double neighbour = std::nextafter(r, lean > 0.0 ? std::numeric_limits<double>::infinity()
                                                        : -std::numeric_limits<double>::infinity());
  add_partial(rest, -((neighbour - r) / 2.0) * kScaleUp);
  const double past_half = round_partials(rest);
  double nearest = r;
  if (past_half == 0.0) {
    if ((std::bit_cast<std::uint64_t>(r) & 1) != 0) nearest = neighbour;
  } else if ((past_half > 0.0) == (lean > 0.0)) {
    nearest = neighbour;
  }
  return nearest * kScaleUp;
}

}  // namespace

void ExactFloatSum::add(double x) noexcept {
  if (!std::isfinite(x)) {
    special_ += x;
    has_special_ = true;
  } else if (std::fabs(x) >= kTinyBelow) {
    add_partial(scaled_, x * kScaleDown);
  } else if (x != 0.0) {
    add_partial(tiny_, x);
  }
}

void ExactFloatSum::add_run(const FloatRunSum& run) noexcept {
  if (run.has_special_) {
    special_ += run.special_;
    has_special_ = true;
  }
  FloatRunSum held = run;
  held.carry();
  // Chunk i holds bits 32i to 32i + 31 of the fixed-point number whose bit 0 is 2^-1075; after
  // the carry each is below 2^32 but the top one, which takes the sign. Each piece of 32 bits is
  // a double exactly, placed as add() would place the value it stands for.
  for (int i = 0; i < FloatRunSum::kChunks; ++i) {
    std::int64_t rest = held.chunks_[i];
    for (int part = 0; rest != 0; ++part) {
      const auto piece = static_cast<std::int64_t>(static_cast<std::uint32_t>(rest));
      const std::int64_t signed_piece = i == FloatRunSum::kChunks - 1 && part == 0 ? rest : piece;
      if (signed_piece != 0) add_piece(signed_piece, 32 * (i + part) - 1075);
      if (signed_piece == rest) break;
      rest = (rest - piece) >> 32;
    }
  }
}

void ExactFloatSum::add_piece(std::int64_t piece, int exponent) noexcept {
  const double d = static_cast<double>(piece);
  // Scaled only where the piece stays a normal double (every piece of 2^-958 and more); the
  // rest as it is, exact in units of 2^-1074.
  if (exponent >= -958) {
    add_partial(scaled_, std::ldexp(d, exponent - 64));
  } else {
    add_partial(tiny_, std::ldexp(d, exponent));
  }
}

void ExactFloatSum::add_copies(double x, std::uint64_t copies) noexcept {
  if (copies == 0 || x == 0.0) return;
  if (!std::isfinite(x)) {
    // Copies of an infinity or a NaN add up to the same.
    special_ += x;
    has_special_ = true;
    return;
  }
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const auto [mantissa, at] = finite_bits(bits, static_cast<unsigned>(bits >> 52) & 0x7FF);
  // x * copies = mantissa * copies * 2^(at - 1075), the integer below 2^116 taken 32 bits at a time.
  unsigned __int128 rest = static_cast<unsigned __int128>(mantissa) * copies;
  const bool negative = (bits >> 63) != 0;
  for (int shift = 0; rest != 0; shift += 32, rest >>= 32) {
    const auto piece = static_cast<std::int64_t>(static_cast<std::uint32_t>(rest));
    if (piece != 0) add_piece(negative ? -piece : piece, static_cast<int>(at) - 1075 + shift);
  }
}

void ExactFloatSum::add_integer(__int128 x) noexcept {
  const bool negative = x < 0;
  unsigned __int128 rest = negative ? -static_cast<unsigned __int128>(x) : static_cast<unsigned __int128>(x);
  for (int shift = 0; rest != 0; shift += 32, rest >>= 32) {
    const double piece = std::ldexp(static_cast<double>(static_cast<std::uint32_t>(rest)), shift);
    if (piece != 0.0) add(negative ? -piece : piece);
  }
}

void ExactFloatSum::merge(const ExactFloatSum& o) noexcept {
  for (const double x : o.scaled_) add_partial(scaled_, x);
  for (const double x : o.tiny_) add_partial(tiny_, x);
  if (o.has_special_) {
    special_ += o.special_;
    has_special_ = true;
  }
}

double ExactFloatSum::value() const noexcept {
  if (has_special_) return special_;
  double result = 0.0;
  const double scaled = round_partials(scaled_);
  if (tiny_.empty()) {
    // Rounding the scaled sum rounds the sum: its partials are multiples of 2^-1074 and only a
    // sum below 2^-1022 would be subnormal, where it is exact.
    result = scaled * kScaleUp;
  } else if (std::fabs(scaled) >= 0x1p900) {
    result = round_scaled_with_tiny(scaled_, tiny_, scaled);
  } else {
    Partials all = tiny_;
    for (const double x : scaled_) add_partial(all, x * kScaleUp);
    result = round_partials(all);
  }
  return result == 0.0 ? 0.0 : result;
}

double ExactFloatSum::mean(double count) const noexcept {
  if (has_special_) return special_ / count;
  const double sum = value();
  if (std::isfinite(sum)) return sum / count;
  // Past the largest double the values below 2^-958 cannot change the rounded sum.
  return round_partials(scaled_) / count * kScaleUp;
}

// ---- FloatRunSum ------------------------------------------------------------------------------

void FloatRunSum::carry() noexcept {
  for (int i = 0; i + 1 < kChunks; ++i) {
    const std::int64_t over = chunks_[i] >> 32;  // arithmetic: a borrow for a negative chunk
    chunks_[i] -= over * (std::int64_t{1} << 32);
    chunks_[i + 1] += over;
  }
  since_carry_ = 0;
}

// ---- NumberSum --------------------------------------------------------------------------------

namespace {

// The integer a number stands for in a sum: an Int64, or a node id.
std::optional<std::int64_t> integer_of(const Value& v) noexcept {
  if (v.is_int64()) return v.as_int64();
  if (v.is_unique_id()) return static_cast<std::int64_t>(v.as_unique_id());
  return std::nullopt;
}

}  // namespace

bool NumberSum::add(const Value& v) noexcept {
  if (v.is_float64()) {
    add_float(v.as_float64());
  } else if (const std::optional<std::int64_t> i = integer_of(v)) {
    add_integer(*i);
  } else {
    return false;
  }
  return true;
}

bool NumberSum::add_copies(const Value& v, std::uint64_t copies) noexcept {
  if (copies == 1) return add(v);
  const std::optional<std::int64_t> i = integer_of(v);
  if (!i && !v.is_float64()) return false;
  if (copies == 0) return true;
  if (i) {
    ints_.add_copies(*i, copies);
  } else {
    floats_.add_copies(v.as_float64(), copies);
    all_integers_ = false;
  }
  count_ += copies;
  return true;
}

NumberSum& NumberSum::operator=(const NumberSum& o) {
  if (this == &o) return *this;
  ints_ = o.ints_;
  floats_ = o.floats_;
  run_ = o.run_ ? std::make_unique<FloatRunSum>(*o.run_) : nullptr;
  count_ = o.count_;
  all_integers_ = o.all_integers_;
  return *this;
}

ExactFloatSum NumberSum::all_floats() const noexcept {
  ExactFloatSum total = floats_;
  if (run_) total.add_run(*run_);
  return total;
}

void NumberSum::merge(const NumberSum& o) noexcept {
  ints_.merge(o.ints_);
  floats_.merge(o.floats_);
  if (o.run_) floats_.add_run(*o.run_);
  count_ += o.count_;
  all_integers_ = all_integers_ && o.all_integers_;
}

double NumberSum::float_total() const noexcept {
  if (all_integers_) return static_cast<double>(ints_.wide_value());
  ExactFloatSum total = all_floats();
  total.add_integer(ints_.wide_value());
  return total.value();
}

Value NumberSum::sum() const {
  if (count_ == 0) return Value::int64(0);
  if (!all_integers_) return Value::float64(float_total());
  const std::optional<std::int64_t> exact = ints_.value();
  if (!exact) throw EngineError::cypher_execution(std::string(kSumOverflowText));
  return Value::int64(*exact);
}

Value NumberSum::mean() const {
  if (count_ == 0) return Value::null();
  const auto count = static_cast<double>(count_);
  if (all_integers_) return Value::float64(static_cast<double>(ints_.wide_value()) / count);
  ExactFloatSum total = all_floats();
  total.add_integer(ints_.wide_value());
  return Value::float64(total.mean(count));
}

}  // namespace tovlex::cypher
