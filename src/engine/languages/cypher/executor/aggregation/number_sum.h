// The sums behind sum() and avg(): integers kept exactly in 128 bits, floats kept exactly as a
// few non-overlapping doubles and rounded once, at the end. Either way the result is the same in
// whatever order the rows come, so a plan may walk a pattern from either end, split a scan into
// chunks or merge groups without changing an answer.
#pragma once

#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "engine/datatypes/value.h"

namespace tovlex::cypher {

inline constexpr std::string_view kSumOverflowText =
    "Integer overflow in sum: result is outside the 64-bit integer range";

// The finite double whose bits are `bits` as mantissa * 2^(at - 1075), at >= 1: a subnormal's bits
// start where the smallest normal's do (`biased` is the exponent field, below 0x7FF).
struct FiniteBits {
  std::uint64_t mantissa;
  unsigned at;
};
inline FiniteBits finite_bits(std::uint64_t bits, unsigned biased) noexcept {
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0) return {fraction, 1};
  return {fraction | (std::uint64_t{1} << 52), biased};
}

// An exact sum of Int64 values: 64-bit while it fits, then 128-bit, then overflowed for good.
// A sum that leaves the 64-bit range on the way and comes back into it is exact.
class ExactIntSum {
 public:
  void add(std::int64_t x) noexcept;
  void add_wide(__int128 x) noexcept;
  // Adds `copies` times x, as that many add(x) would (64-bit while the product fits there).
  void add_copies(std::int64_t x, std::uint64_t copies) noexcept;
  // Adds another sum (partial sums of one aggregate computed apart).
  void merge(const ExactIntSum& o) noexcept;
  // The sum when it fits in 64 bits.
  std::optional<std::int64_t> value() const noexcept;
  // The sum in 128 bits (a sum of fewer than 2^64 values always fits).
  __int128 wide_value() const noexcept { return state_ == State::Narrow ? __int128{narrow_} : wide_; }
  bool overflowed() const noexcept { return state_ == State::Overflowed; }

 private:
  enum class State : std::uint8_t { Narrow, Wide, Overflowed };
  State state_ = State::Narrow;
  std::int64_t narrow_ = 0;
  __int128 wide_ = 0;
};

// The exact sum of doubles, rounded to the nearest double (ties to even) only when read. Finite
// values are kept as non-overlapping partial sums in increasing magnitude; those of at least
// 2^-958 times 2^-64, so that no partial can overflow before the end, the smaller ones as they are.
// Infinities and NaN are summed apart: one NaN, or both infinities, give NaN. A sum that is
// exactly zero reads as 0.0, as adding from 0.0 gives.
class FloatRunSum;

class ExactFloatSum {
 public:
  void add(double x) noexcept;
  // Adds what a run sum took, exactly.
  void add_run(const FloatRunSum& run) noexcept;
  // Adds an integer exactly (in pieces of 32 bits).
  void add_integer(__int128 x) noexcept;
  // Adds `copies` times `x` exactly, as that many add(x) would (copies below 2^63).
  void add_copies(double x, std::uint64_t copies) noexcept;
  void merge(const ExactFloatSum& o) noexcept;
  double value() const noexcept;
  // The sum divided by `count` (above zero), finite whenever the values were: a sum past the
  // largest double is divided while still scaled, so a mean never overflows on the way.
  double mean(double count) const noexcept;

 private:
  using Partials = absl::InlinedVector<double, 3>;
  // Adds `piece` (an integer below 2^32 in magnitude) times 2^exponent, placed as add() would
  // place the value it stands for.
  void add_piece(std::int64_t piece, int exponent) noexcept;
  Partials scaled_;
  Partials tiny_;
  double special_ = 0.0;
  bool has_special_ = false;
};

// The exact sum of many doubles added in a row (the cells of a column): each finite value goes,
// unrounded, into the 32-bit chunks of a fixed-point number its bits fall in, which costs a few
// integer additions where a partial sum costs a loop; read out through ExactFloatSum::add_run.
class FloatRunSum {
 public:
  void add(double x) noexcept {
    add_cells(1, [x](std::size_t, double& v) {
      v = x;
      return true;
    });
  }
  // Adds the values `cell(i, x)` sets for i in [0, n), skipping those it answers false for (nulls);
  // the number added. Values whose bits fall in the same chunks as the one before are summed in
  // registers, so that a column of one magnitude costs no memory traffic per value.
  template <class Cell>
  std::uint64_t add_cells(std::size_t n, Cell&& cell) noexcept {
    __int128 held_sum = 0;    // what the values since the last flush add up to, from chunk `held`
    unsigned held = kChunks;  // none yet
    std::uint64_t added = 0;
    std::uint64_t pending = 0;
    auto flush = [&]() {
      if (held != kChunks) {
        // Three unsigned pieces of 32 bits and a signed top: the two's complement of the sum.
        for (unsigned k = 0; k < 3; ++k) {
          chunks_[held + k] += static_cast<std::int64_t>(static_cast<std::uint32_t>(held_sum >> (32 * k)));
        }
        chunks_[held + 3] += static_cast<std::int64_t>(held_sum >> 96);
        since_carry_ += pending;
        if (since_carry_ >= kCarryEvery) carry();
      }
      held_sum = 0;
      pending = 0;
    };
    for (std::size_t i = 0; i < n; ++i) {
      double x = 0.0;
      if (!cell(i, x)) continue;
      ++added;
      std::uint64_t bits = 0;
      std::memcpy(&bits, &x, sizeof bits);
      const unsigned biased = static_cast<unsigned>(bits >> 52) & 0x7FF;
      if (biased == 0x7FF) [[unlikely]] {
        special_ += x;
        has_special_ = true;
        continue;
      }
      const auto [mantissa, at] = finite_bits(bits, biased);
      // The value is mantissa * 2^(at - 1075): bit `at` of the fixed-point number and up.
      if ((at >> 5) != held || pending == kRegisterValues) [[unlikely]] {
        flush();
        held = at >> 5;
      }
      const __int128 v = static_cast<__int128>(static_cast<unsigned __int128>(mantissa) << (at & 31));
      held_sum += (bits >> 63) != 0 ? -v : v;
      ++pending;
    }
    flush();
    return added;
  }

 private:
  friend class ExactFloatSum;
  // Values summed in registers before they go to the chunks (each below 2^85, so these stay far
  // inside 127 bits).
  static constexpr std::uint64_t kRegisterValues = std::uint64_t{1} << 20;
  static constexpr int kChunks = 67;  // chunk 63 takes the largest exponents, up to three above it
  // Each addition moves a chunk by less than 2^32: this many leave room in 63 bits.
  static constexpr std::uint64_t kCarryEvery = std::uint64_t{1} << 30;
  // Moves what each chunk holds past its 32 bits into the next one.
  void carry() noexcept;
  std::int64_t chunks_[kChunks] = {};
  std::uint64_t since_carry_ = 0;
  double special_ = 0.0;
  bool has_special_ = false;
};

// The numbers one sum() or avg() has taken: Int64 and UniqueId values into an exact integer sum,
// Float64 values into an exact float sum, and how many came.
class NumberSum {
 public:
  NumberSum() = default;
  NumberSum(const NumberSum& o) : NumberSum() { *this = o; }
  NumberSum& operator=(const NumberSum& o);
  NumberSum(NumberSum&&) noexcept = default;
  NumberSum& operator=(NumberSum&&) noexcept = default;

  // Folds `v` in when it is a number (a Boolean is not); false when it is not.
  bool add(const Value& v) noexcept;
  void add_integer(std::int64_t x) noexcept {
    ints_.add(x);
    ++count_;
  }
  // `n` integers that add up to `total`.
  void add_integers(__int128 total, std::uint64_t n) noexcept {
    ints_.add_wide(total);
    count_ += n;
  }
  // `n` floats taken by `run`.
  void add_float_run(const FloatRunSum& run, std::uint64_t n) noexcept {
    if (n == 0) return;
    floats_.add_run(run);
    all_integers_ = false;
    count_ += n;
  }
  void add_float(double x) noexcept {
    if (run_) {
      run_->add(x);
    } else {
      floats_.add(x);
      // Without the memory for a run the partials go on.
      if (count_ + 1 == kRunAfter) run_.reset(new (std::nothrow) FloatRunSum());
    }
    all_integers_ = false;
    ++count_;
  }
  // Folds `v` in as `copies` rows of it would (a row standing for its copies); false when it
  // is not a number. No copies change nothing.
  bool add_copies(const Value& v, std::uint64_t copies) noexcept;
  // Folds in the numbers another part of the same aggregate took.
  void merge(const NumberSum& o) noexcept;

  std::uint64_t count() const noexcept { return count_; }
  // sum(): Int64 0 without a number; Int64 while every number was an integer (failing with
  // kSumOverflowText outside the 64-bit range); else Float64 of the exact sum, rounded once.
  Value sum() const;
  // avg(): Null without a number; else Float64 of the rounded sum divided by the count (divided
  // while scaled where the sum would pass the largest double).
  Value mean() const;
  // The exact sum of every number taken, rounded once to a double (0.0 without a number), where
  // sum() would fail outside the 64-bit integer range.
  double total() const noexcept { return float_total(); }

 private:
  double float_total() const noexcept;
  // Every float taken, exactly: the partial sums and the run.
  ExactFloatSum all_floats() const noexcept;
  // After this many numbers the floats go into a run sum, a few integer additions each where
  // a partial sum costs a loop; a sum of fewer numbers keeps only its few partials.
  static constexpr std::uint64_t kRunAfter = 64;
  ExactIntSum ints_;
  ExactFloatSum floats_;
  std::unique_ptr<FloatRunSum> run_;
  std::uint64_t count_ = 0;
  bool all_integers_ = true;
};

}  // namespace tovlex::cypher
