/*
 * Checks exact, once-rounded summation of doubles and integers by comparing it with a slow
 * big-integer reference and with hand-computed sums. ReferenceSum keeps the full sum in fixed
 * point and rounds it on reading, so data_sets can feed generated inputs whose expected result is
 * computed, not listed. ExactFloatSum and FloatRunSum results are compared as bit patterns, and
 * NumberSum results as text that also shows whether the result is an integer, a float, null or an
 * error. Most tests repeat a sum in another order, split into merged parts or given as copies,
 * because none of these may change a single bit.
 */
#include "engine/languages/cypher/executor/aggregation/number_sum.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/util/error.h"

namespace tovlex::cypher {
namespace number_sum_test {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMaxDouble = std::numeric_limits<double>::max();
// For a floating type, min() is the smallest positive normal number, 2^-1022, and not the most
// negative value as it is for the integer constant kMin. Below it lie the subnormals, spaced
// kMinSubnormal = 2^-1074 apart.
constexpr double kMinNormal = std::numeric_limits<double>::min();
constexpr double kMinSubnormal = std::numeric_limits<double>::denorm_min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Compares doubles bit for bit (so 0.0 and -0.0 differ), printing them in hex.
::testing::AssertionResult same_bits(double got, double want) {
  // Any NaN matches any other NaN whatever its sign and payload. Everything else needs equal bits,
  // so an expected 0.0 rejects -0.0.
  if (bits(got) == bits(want) || (std::isnan(got) && std::isnan(want))) return ::testing::AssertionSuccess();
  char buf[128];
  std::snprintf(buf, sizeof buf, "got %a, want %a", got, want);
  return ::testing::AssertionFailure() << buf;
}

// The exact sum of doubles and integers as a signed fixed-point number in units of 2^-1074 (the
// smallest subnormal), every double being such a unit times an integer below 2^53 shifted left by
// at most 1971 bits; rounded to the nearest double, ties to even, when read.
class ReferenceSum {
 public:
  // x must be finite: the exponent field is read as a plain shift, with no case for infinities or
  // NaN.
  void add(double x) { add_copies(x, 1); }

  // `copies` times x, exactly.
  void add_copies(double x, std::uint64_t copies) {
    // Splits x into an integer mantissa and a shift in units of 2^-1074. For 1.0 the exponent
    // field is 1023, so the mantissa is 2^52 and the shift 1022, which makes 2^1074 units.
    const std::uint64_t b = bits(x);
    const int exponent = static_cast<int>((b >> 52) & 0x7ff);
    std::uint64_t mantissa = b & ((std::uint64_t{1} << 52) - 1);
    int shift = 0;
    // Normal numbers have an implicit leading bit that must be put back. Subnormals have none and
    // use the same scale as exponent field 1, which is why the shift is exponent - 1 and both
    // cases start at shift 0.
    if (exponent != 0) {
      mantissa |= std::uint64_t{1} << 52;
      shift = exponent - 1;
    }
    // The product is exact: a mantissa below 2^53 times a 64-bit count stays below 2^117 and fits
    // in 128 bits. Zero copies add nothing.
    add_shifted((b >> 63) != 0 ? negative_ : positive_, static_cast<unsigned __int128>(mantissa) * copies, shift);
  }

  void add_integer(__int128 x) {
    const bool negative = x < 0;
    // Negating after the cast to unsigned also works for -2^127, whose magnitude has no signed
    // 128-bit representation.
    const unsigned __int128 m = negative ? -static_cast<unsigned __int128>(x) : static_cast<unsigned __int128>(x);
    // One whole unit is 2^1074 of the smallest subnormals, so an integer enters shifted by 1074
    // bits.
    add_shifted(negative ? negative_ : positive_, m, 1074);
  }

  // Takes the difference of the two totals, finds its highest set bit and rounds there once.
  // Nothing is rounded earlier, so the order of the adds cannot show in the result. Reading leaves
  // the totals unchanged, and an exact zero comes out as 0.0, never -0.0.
  double value() const {
    // The larger total goes first in the subtraction, because minus cannot represent a negative
    // difference.
    const bool negative = less(positive_, negative_);
    const Limbs m = negative ? minus(negative_, positive_) : minus(positive_, negative_);
    int high = -1;
    for (int i = kLimbs * 64 - 1; i >= 0; --i) {
      if (bit(m, i)) {
        high = i;
        break;
      }
    }
    if (high < 0) return 0.0;
    double magnitude = 0.0;
    // With the highest bit below 53, the whole magnitude sits in the lowest limb and converts to a
    // double without rounding.
    if (high < 53) {
      magnitude = std::ldexp(static_cast<double>(m[0]), -1074);  // exact: a subnormal or just above
    } else {
      // Keeps the 53 bits from high down to shift; bits below shift only decide the rounding. For
      // 2^53 + 1 in whole units, the kept bits stand for 2^53 and the 1 is the half bit.
      const int shift = high - 52;
      std::uint64_t mantissa = 0;
      for (int i = high; i >= shift; --i) mantissa = (mantissa << 1) | (bit(m, i) ? 1 : 0);
      const bool half = bit(m, shift - 1);
      // Records whether anything is set below the half bit. This separates a true tie from a value
      // just above it, even when the deciding bit is hundreds of places lower.
      bool sticky = false;
      for (int i = shift - 2; i >= 0 && !sticky; --i) sticky = bit(m, i);
      // Rounds up when above half, or at a tie if the kept mantissa is odd. The increment may
      // reach 2^53, which still converts exactly, so a carry into the next power of two needs no
      // extra step.
      if (half && (sticky || (mantissa & 1) != 0)) ++mantissa;
      magnitude = std::ldexp(static_cast<double>(mantissa), shift - 1074);  // inf past the top
    }
    return negative ? -magnitude : magnitude;
  }

 private:
  static constexpr int kLimbs = 36;  // 2304 bits: 2098 for one double, the rest for carries
  using Limbs = std::array<std::uint64_t, kLimbs>;

  // Adds m * 2^shift to a. Limb 0 is the least significant. A shift of 1074 starts at limb 16 with
  // an offset of 50 bits, and a 128-bit m moved by such an offset can spread over three limbs.
  static void add_shifted(Limbs& a, unsigned __int128 m, int shift) {
    const int limb = shift / 64;
    const int offset = shift % 64;
    const unsigned __int128 low = m << offset;
    // Recovers the bits that the left shift pushed out of 128 bits. An offset of 0 is handled
    // apart, since shifting a 128-bit value by 128 is undefined.
    const std::uint64_t top = offset == 0 ? 0 : static_cast<std::uint64_t>(m >> (128 - offset));
    const std::uint64_t words[3] = {static_cast<std::uint64_t>(low), static_cast<std::uint64_t>(low >> 64), top};
    unsigned __int128 carry = 0;
    for (int i = limb; i < kLimbs; ++i) {
      const std::uint64_t w = i - limb < 3 ? words[i - limb] : 0;
      // Past the three words only a carry can change anything, so the loop runs on through full
      // limbs and stops once the carry is gone.
      if (w == 0 && carry == 0 && i - limb >= 3) break;
      const unsigned __int128 s = static_cast<unsigned __int128>(a[i]) + w + carry;
      a[i] = static_cast<std::uint64_t>(s);
      carry = s >> 64;
    }
  }
  static bool less(const Limbs& a, const Limbs& b) {
    // Compares from the most significant limb down; the first limb that differs decides.
    for (int i = kLimbs - 1; i >= 0; --i) {
      if (a[i] != b[i]) return a[i] < b[i];
    }
    return false;
  }
  static Limbs minus(const Limbs& a, const Limbs& b) {  // a >= b
    Limbs r{};
    std::uint64_t borrow = 0;
    for (int i = 0; i < kLimbs; ++i) {
      // When the limb of b plus the borrow exceeds the limb of a, the unsigned 128-bit difference
      // wraps and its upper half becomes nonzero. That is the borrow for the next limb.
      const unsigned __int128 s = static_cast<unsigned __int128>(a[i]) - b[i] - borrow;
      r[i] = static_cast<std::uint64_t>(s);
      borrow = (s >> 64) != 0 ? 1 : 0;
    }
    return r;
  }
  static bool bit(const Limbs& a, int i) { return ((a[i / 64] >> (i % 64)) & 1) != 0; }

  // Magnitudes of the positive and the negative values, kept apart so that adding needs no sign
  // handling. Both only grow; cancellation happens in value().
  Limbs positive_{};
  Limbs negative_{};
};

double reference_sum(const std::vector<double>& xs) {
  ReferenceSum r;
  for (const double x : xs) r.add(x);
  return r.value();
}

// Adds the values one by one in the given order, so callers test another order by permuting the
// vector.
double exact_sum(const std::vector<double>& xs) {
  ExactFloatSum s;
  for (const double x : xs) s.add(x);
  return s.value();
}

// Half the gap to the next double toward zero (the top double has none above it).
double half_ulp(double x) { return (x - std::nextafter(x, 0.0)) / 2; }

TEST(NumberSumReference, RoundsKnownSums) {
  // The reference itself, on sums whose correctly rounded value is known.
  EXPECT_TRUE(same_bits(reference_sum({0.1, 0.2, 0.3}), 0.6));
  // 2^53 + 1 lies halfway between 2^53 and 2^53 + 2 and goes to the even mantissa, 2^53. The next
  // line adds 2^-60, which breaks the tie upward.
  EXPECT_TRUE(same_bits(reference_sum({0x1p53, 1.0}), 0x1p53));
  EXPECT_TRUE(same_bits(reference_sum({0x1p53, 1.0, 0x1p-60}), 0x1p53 + 2));
  EXPECT_TRUE(same_bits(reference_sum({kMaxDouble, half_ulp(kMaxDouble)}), kInf));
  EXPECT_TRUE(same_bits(reference_sum({kMinSubnormal, kMinSubnormal}), 2 * kMinSubnormal));
  EXPECT_TRUE(same_bits(reference_sum({-1.0, 0.25}), -0.75));
}

// Shared by the tests of finite and of special values. The name only labels a failure, and want is
// compared with same_bits, so the sign of a zero matters.
struct KnownSum {
  const char* name;
  std::vector<double> values;
  double want;
};

TEST(ExactFloatSum, RoundsOnceToTheNearestDouble) {
  // The near-tie cases need every magnitude at once. The spacing of doubles at 2^1000 is 2^948, so
  // adding 2^947 makes a tie. The small values of the first such case leave 2^-959 - 2^-1010,
  // which is positive and rounds up; those of the second leave -2^-1010, which rounds down.
  const std::vector<KnownSum> cases = {
      {"tenths", {0.1, 0.2, 0.3}, 0.6},
      {"tenths reversed", {0.3, 0.2, 0.1}, 0.6},
      {"ten tenths", std::vector<double>(10, 0.1), 1.0},
      {"small between huge", {1e100, 1.0, -1e100}, 1.0},
      {"small between huge 1e16", {1e16, 1.0, -1e16}, 1.0},
      {"past the largest double on the way", {1e308, 1e308, -1e308}, 1e308},
      {"largest doubles", {kMaxDouble, kMaxDouble, -kMaxDouble}, kMaxDouble},
      {"overflowing for good", {1e308, 1e308}, kInf},
      {"negative overflow", {-kMaxDouble, -kMaxDouble}, -kInf},
      {"just below the top, rounds down", {kMaxDouble, half_ulp(kMaxDouble) / 2}, kMaxDouble},
      {"halfway to 2^1024 rounds to infinity", {kMaxDouble, half_ulp(kMaxDouble)}, kInf},
      {"halfway to 2^1024 pushed back by a tiny value", {kMaxDouble, half_ulp(kMaxDouble), -kMinSubnormal}, kMaxDouble},
      {"tie to even, down", {0x1p53, 1.0}, 0x1p53},
      {"tie to even, up", {0x1p53 + 2, 1.0}, 0x1p53 + 4},
      {"tie broken up by a tiny rest", {0x1p53, 1.0, 0x1p-60}, 0x1p53 + 2},
      {"tie broken down by a tiny rest", {0x1p53 + 2, 1.0, -0x1p-60}, 0x1p53 + 2},
      {"tie broken by a subnormal", {1.0, 0x1p-53, kMinSubnormal}, std::nextafter(1.0, 2.0)},
      {"negative tie to even", {-0x1p53, -1.0}, -0x1p53},
      {"subnormals", {kMinSubnormal, kMinSubnormal, kMinSubnormal}, 3 * kMinSubnormal},
      {"subnormals reaching the normals", {kMinNormal - kMinSubnormal, kMinSubnormal}, kMinNormal},
      {"normal minus subnormal", {kMinNormal, -kMinSubnormal}, kMinNormal - kMinSubnormal},
      {"around the scaling bound", {0x1p-958, -0x1p-959, 0x1p-1000}, 0x1p-959 + 0x1p-1000},
      {"just under the scaling bound", {std::nextafter(0x1p-958, 0.0), 0x1p-1011}, 0x1p-958},
      {"huge and tiny, cancelling", {0x1p1000, 0x1p-1000, -0x1p1000}, 0x1p-1000},
      {"huge tie broken by a tiny value", {0x1p1000, 0x1p947, 0x1p-1000}, 0x1p1000 + 0x1p948},
      {"huge tie broken down by a tiny value", {0x1p1000 + 0x1p948, 0x1p947, -0x1p-1000}, 0x1p1000 + 0x1p948},
      {"huge near-tie decided by a tiny value",
       {0x1p1000, 0x1p947, 0x1p-958, -(0x1p-958 + 0x1p-1010), 0x1p-959},
       0x1p1000 + 0x1p948},
      {"huge near-tie left below by a tiny value",
       {0x1p1000, 0x1p947, 0x1p-958, -(0x1p-958 + 0x1p-1009), 0x1p-1010},
       0x1p1000},
      {"cancelling to zero", {1.5, -1.5}, 0.0},
      {"negative zeros only", {-0.0, -0.0}, 0.0},
      {"a negative zero and a number", {-0.0, -2.5}, -2.5},
      {"cancelling subnormals", {kMinSubnormal, -kMinSubnormal}, 0.0},
      {"nothing", {}, 0.0},
  };
  for (const KnownSum& c : cases) {
    EXPECT_TRUE(same_bits(exact_sum(c.values), c.want)) << c.name;
    EXPECT_TRUE(same_bits(reference_sum(c.values), c.want)) << c.name << " (reference)";
    // Reversing the input makes large values cancel at a different moment. The reference is not
    // run again, since its integer additions give the same totals in any order.
    std::vector<double> reversed(c.values.rbegin(), c.values.rend());
    EXPECT_TRUE(same_bits(exact_sum(reversed), c.want)) << c.name << " (reversed)";
  }
}

// Infinities and NaN follow IEEE rules in every order: infinities of opposite sign give NaN, and a
// NaN stays. In the negative infinity case the two 1e308 pass the largest double together, yet the
// result must remain -inf.
TEST(ExactFloatSum, InfinitiesAndNan) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<KnownSum> cases = {
      {"one infinity", {1.0, kInf, -1e308}, kInf},
      {"negative infinity", {-kInf, 1e308, 1e308}, -kInf},
      {"the same infinity twice", {kInf, kInf}, kInf},
      {"both infinities", {kInf, 1.0, -kInf}, nan},
      {"nan", {1.0, nan, 2.0}, nan},
      {"nan and an infinity", {kInf, nan}, nan},
  };
  for (const KnownSum& c : cases) {
    std::vector<double> xs = c.values;
    // next_permutation visits every order only when it starts from the sorted one, and it needs a
    // strict weak ordering. Comparing with < would break that for NaN, so the bit patterns are
    // compared instead.
    std::sort(xs.begin(), xs.end(), [](double a, double b) { return bits(a) < bits(b); });
    do {
      EXPECT_TRUE(same_bits(exact_sum(xs), c.want)) << c.name;
    } while (std::next_permutation(xs.begin(), xs.end(), [](double a, double b) { return bits(a) < bits(b); }));
    // Specials kept in parts meet in the merge.
    ExactFloatSum first;
    ExactFloatSum second;
    // After the last permutation xs is back in sorted order, so the split is fixed. For both
    // infinities the order is 1.0, inf, -inf, which puts inf in the second part and -inf in the
    // first.
    for (std::size_t i = 0; i < xs.size(); ++i) (i % 2 == 0 ? first : second).add(xs[i]);
    first.merge(second);
    EXPECT_TRUE(same_bits(first.value(), c.want)) << c.name << " (merged)";
  }
}

// Doubles m * 2^e with random signs and mantissas, exponents drawn around the given centres
// (spread by `spread`), so that big values cancel and leave the small ones to decide.
std::vector<double> random_values(std::mt19937_64& rng, std::size_t n, const std::vector<int>& centres, int spread) {
  std::vector<double> xs;
  std::uniform_int_distribution<std::uint64_t> mantissa(0, (std::uint64_t{1} << 53) - 1);
  std::uniform_int_distribution<int> offset(-spread, spread);
  std::uniform_int_distribution<std::size_t> centre(0, centres.size() - 1);
  // An iteration can push two values, so the result may hold n + 1 of them.
  while (xs.size() < n) {
    // The clamp keeps each value exact and finite. At -1074 the mantissa counts whole smallest
    // subnormals, so ldexp does not round; at 970 a mantissa below 2^53 gives less than 2^1023.
    const int e = std::clamp(centres[centre(rng)] + offset(rng), -1074, 970);
    double x = std::ldexp(static_cast<double>(mantissa(rng)), e);
    if ((rng() & 1) != 0) x = -x;
    xs.push_back(x);
    // Now and then the negation of an earlier value, so that large parts cancel exactly.
    if (xs.size() > 1 && rng() % 4 == 0) xs.push_back(-xs[rng() % (xs.size() - 1)]);
  }
  return xs;
}

// Sums built to sit on or near a rounding boundary: a big value, half its ulp, and small rests
// of both signs, at magnitudes from the subnormals to the top of the range.
std::vector<double> tie_values(std::mt19937_64& rng, int big_exponent, int small_exponent) {
  // The top mantissa bit is always set, so big lies in [2^big_exponent, 2^(big_exponent + 1)) and
  // the size of its ulp is known. Even 1023, the largest exponent used, stays finite.
  std::uniform_int_distribution<std::uint64_t> mantissa(std::uint64_t{1} << 52, (std::uint64_t{1} << 53) - 1);
  const double big = std::ldexp(static_cast<double>(mantissa(rng)), big_exponent - 52);
  std::vector<double> xs = {big, half_ulp(big)};
  // Between zero and three rests. With none, the sum is left on the tie itself.
  const int rests = static_cast<int>(rng() % 4);
  for (int i = 0; i < rests; ++i) {
    // Each rest is 1 to 1024 units of 2^small_exponent. Keeping the unit at or above 2^-1074 makes
    // the value exact.
    const double small = std::ldexp(static_cast<double>(rng() % 1024 + 1), std::max(small_exponent, -1074));
    xs.push_back((rng() & 1) != 0 ? small : -small);
  }
  return xs;
}

// The generator is seeded anew on each call, so every test in a run gets the same sets: 24 from
// random_values and 147 from tie_values.
std::vector<std::vector<double>> data_sets() {
  std::mt19937_64 rng(20261231);
  std::vector<std::vector<double>> sets;
  const std::vector<std::vector<int>> centres = {
      {0},                               // one magnitude
      {-60, 0, 60},                      // huge and tiny doubles of everyday sizes
      {-1074, -1060, -1030},             // subnormals and the smallest normals
      {-1000, -958, -940},               // both sides of the scaling bound
      {-1074, -958, 0, 500, 960},        // everything at once (rarely overflowing)
      {900, 940, 964},                   // large sums, where no partial may overflow
  };
  for (const std::vector<int>& c : centres) {
    for (const std::size_t n : {3, 9, 40, 200}) sets.push_back(random_values(rng, n, c, 12));
  }
  for (const int big : {0, 53, 500, 963, 964, 1000, 1023}) {
    // With small = big - 60, one unit is 1/256 of the ulp of big, so the rests range from a small
    // fraction of an ulp to 4 ulps and can move the sum past neighbouring doubles. The other
    // exponents put the rests at fixed depths, down to the subnormals.
    for (const int small : {-1074, -1010, -1000, -959, -958, -100, big - 60}) {
      for (int k = 0; k < 3; ++k) sets.push_back(tie_values(rng, big, small));
    }
  }
  return sets;
}

TEST(ExactFloatSum, EveryOrderGivesTheCorrectlyRoundedSum) {
  std::mt19937_64 rng(7);
  for (const std::vector<double>& set : data_sets()) {
    // One reference value serves all the shuffles of a set, because it does not depend on order.
    const double want = reference_sum(set);
    std::vector<double> xs = set;
    for (int round = 0; round < 60; ++round) {
      std::shuffle(xs.begin(), xs.end(), rng);
      ASSERT_TRUE(same_bits(exact_sum(xs), want)) << "set of " << xs.size() << " values, order " << round;
    }
  }
}

TEST(ExactFloatSum, MergedPartsEqualOneSum) {
  std::mt19937_64 rng(11);
  for (const std::vector<double>& set : data_sets()) {
    const double want = reference_sum(set);
    for (int round = 0; round < 20; ++round) {
      const std::size_t parts = 1 + rng() % 5;
      std::vector<ExactFloatSum> sums(parts);
      // Values are dealt out at random, so a part may stay empty, and large values may be
      // separated from the ones that cancel them until the merge.
      for (const double x : set) sums[rng() % parts].add(x);
      std::shuffle(sums.begin(), sums.end(), rng);
      ExactFloatSum total;  // merging into an empty sum, and empty parts into others
      for (const ExactFloatSum& s : sums) total.merge(s);
      ASSERT_TRUE(same_bits(total.value(), want)) << "set of " << set.size() << " values in " << parts << " parts";
    }
  }
}

TEST(ExactFloatSum, AddsIntegersExactly) {
  // The shift is done in unsigned arithmetic to avoid signed overflow. The smallest value is
  // written as -kTop - 1 because 2^127 itself is not a signed 128-bit value.
  constexpr __int128 kTop = ~(static_cast<unsigned __int128>(1) << 127);  // 2^127 - 1
  constexpr __int128 kBottom = -kTop - 1;
  const __int128 p100 = static_cast<__int128>(1) << 100;
  struct Case {
    const char* name;
    std::vector<__int128> integers;
    std::vector<double> doubles;
  };
  // Converting an integer to double before adding it would spoil these sums. kMax + 0.5 - 2^63 is
  // exactly -0.5, but kMax alone becomes 2^63 as a double. At 2^54 doubles are 4 apart, so 2^54 +
  // 2 ties down to 2^54 and 2^54 + 6 ties up to 2^54 + 8.
  const std::vector<Case> cases = {
      {"2^100 + 1 less 2^100", {p100 + 1}, {-0x1p100}},
      {"largest 128-bit integer", {kTop}, {}},
      {"smallest 128-bit integer", {kBottom}, {}},
      {"both ends of the range", {kTop, kBottom}, {}},
      {"ties between 64-bit integers", {(static_cast<__int128>(1) << 53) + 1, 1}, {}},
      {"integer and a half", {kMax}, {0.5, -0x1p63}},
      {"integers cancelling a float", {-kMax, kMin}, {0x1p64, 0.25}},
      {"a wide integer and tiny floats", {kTop}, {kMinSubnormal, -1.5}},
      {"integer ties to even, down", {(static_cast<__int128>(1) << 54) + 2}, {}},
      {"integer ties to even, up", {(static_cast<__int128>(1) << 54) + 6}, {}},
      {"an integer tie broken by a tiny float", {(static_cast<__int128>(1) << 54) + 2}, {1e-300}},
      {"an integer tie past 64 bits", {(static_cast<__int128>(1) << 64) + 2048}, {}},
      {"past 64 bits, just over the tie", {(static_cast<__int128>(1) << 64) + 2049}, {}},
      {"zero", {0}, {}},
  };
  for (const Case& c : cases) {
    ExactFloatSum s;
    ReferenceSum r;
    for (const __int128 i : c.integers) {
      s.add_integer(i);
      r.add_integer(i);
    }
    for (const double x : c.doubles) {
      s.add(x);
      r.add(x);
    }
    EXPECT_TRUE(same_bits(s.value(), r.value())) << c.name;
  }
  // Repeats the first case against a known answer, so it does not rest on the reference alone.
  ExactFloatSum s;
  s.add_integer(p100 + 1);
  s.add(-0x1p100);
  EXPECT_TRUE(same_bits(s.value(), 1.0));
}

// A row standing for n copies of one value adds what the n rows one by one would: the same bits
// as adding the value n times, and, for counts too many to repeat, as the exact product.
TEST(ExactFloatSum, CopiesAddWhatTheRowsOneByOneWould) {
  std::mt19937_64 rng(31);
  // The last two counts are not powers of two, so their product with a mantissa generally does not
  // fit one double. 2^40 + 7 has 41 bits and a mantissa up to 53, giving as many as 94 bits.
  const std::uint64_t many[] = {std::uint64_t{1} << 20, (std::uint64_t{1} << 40) + 7, (std::uint64_t{1} << 62) + 12345};
  for (const std::vector<double>& set : data_sets()) {
    ExactFloatSum few;
    ExactFloatSum repeated;
    ExactFloatSum lots;
    ReferenceSum want_lots;
    for (const double x : set) {
      // few and repeated must see the same n for each value, while lots has only the reference to
      // compare with, as its counts are too large to loop over.
      const std::uint64_t n = rng() % 5;  // 0 copies too
      few.add_copies(x, n);
      for (std::uint64_t k = 0; k < n; ++k) repeated.add(x);
      const std::uint64_t m = many[rng() % 3];
      lots.add_copies(x, m);
      want_lots.add_copies(x, m);
    }
    ASSERT_TRUE(same_bits(few.value(), repeated.value())) << "set of " << set.size() << " values";
    // The largest sets near the top of the range overflow a double once multiplied so often.
    ASSERT_TRUE(same_bits(lots.value(), want_lots.value())) << "set of " << set.size() << " values";
  }
}

TEST(ExactFloatSum, CopiesOfSpecialValuesAndOfNothing) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<std::pair<double, std::uint64_t>> values;
    double want;
  };
  // Zero copies must leave no trace even of an infinity or a NaN, which a plain multiplication by
  // zero would turn into NaN. 2^52 copies of 2^-1074 make exactly 2^-1022, the smallest normal
  // double.
  const std::vector<Case> cases = {
      {"no copies of anything", {{inf, 0}, {std::nan(""), 0}, {1.5, 0}}, 0.0},
      {"copies of an infinity", {{inf, 3}, {1.0, 2}}, inf},
      {"copies of both infinities", {{inf, 2}, {-inf, 5}}, std::nan("")},
      {"copies of a NaN", {{std::nan(""), 4}}, std::nan("")},
      {"copies of negative zero", {{-0.0, 9}}, 0.0},
      {"the smallest subnormal, many times", {{0x1p-1074, std::uint64_t{1} << 52}}, 0x1p-1022},
      {"the largest double, twice less once", {{0x1.fffffffffffffp1023, 2}, {-0x1.fffffffffffffp1023, 1}},
       0x1.fffffffffffffp1023},
  };
  for (const Case& c : cases) {
    ExactFloatSum s;
    for (const auto& [x, n] : c.values) s.add_copies(x, n);
    EXPECT_TRUE(same_bits(s.value(), c.want)) << c.name;
  }
}

// ---- NumberSum ----------------------------------------------------------------------------------

struct Number {
  // Selects which of the two fields below holds the value; the other stays zero.
  bool integer;
  std::int64_t i;
  double d;
};
Number I(std::int64_t i) { return {true, i, 0.0}; }
Number D(double d) { return {false, 0, d}; }

NumberSum numbers_of(const std::vector<Number>& xs) {
  NumberSum s;
  // Each value must be accepted by add. EXPECT is used because the fatal ASSERT form does not
  // compile in a function that returns a value.
  for (const Number& x : xs) EXPECT_TRUE(s.add(x.integer ? Value::int64(x.i) : Value::float64(x.d)));
  return s;
}

// The kind is part of the text, so an integer 0 and a float 0.0 do not compare equal. Hex output
// shows every bit of a double, so a difference in the last place or in the sign of a zero is
// visible too.
std::string text(const Value& v) {
  if (v.is_null()) return "null";
  if (v.is_int64()) return "int " + std::to_string(v.as_int64());
  if (v.is_float64()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "float %a", v.as_float64());
    return buf;
  }
  return "other";
}

std::string sum_text(const NumberSum& s) {
  // Reading an integer sum that does not fit in 64 bits throws. Returning the message lets a case
  // expect the overflow in the same string field as an ordinary sum.
  try {
    return text(s.sum());
  } catch (const EngineError& e) {
    return e.message();
  }
}

std::string float_text(double d) { return text(Value::float64(d)); }

TEST(NumberSum, SumAndMeanKinds) {
  const std::string overflow(kSumOverflowText);
  struct Case {
    const char* name;
    std::vector<Number> values;
    std::string sum;
    std::string mean;
  };
  // Only the final integer total has to fit in 64 bits: kMax + 1 - 1 is valid, while kMax + 1 is
  // an error. The mean is still defined after an overflow, as it divides the exact total rounded
  // to a double. kMax + kMax + 2050 is 2^64 + 2048, a tie that rounds to 2^64 before the division
  // by 3.
  const std::vector<Case> cases = {
      {"nothing", {}, "int 0", "null"},
      {"integers", {I(1), I(2), I(4)}, "int 7", float_text(7.0 / 3)},
      {"a 64-bit overflow on the way only", {I(kMax), I(1), I(-1)}, "int " + std::to_string(kMax), float_text(0x1p63 / 3)},
      {"below the range and back", {I(kMin), I(-1), I(1), I(kMax), I(1)}, "int 0", float_text(0.0)},
      {"overflowing at the end", {I(kMax), I(1)}, overflow, float_text(0x1p62)},
      {"below the range at the end", {I(kMin), I(-1)}, overflow, float_text(-0x1p62)},
      {"mean of integers past 2^53", {I((std::int64_t{1} << 53) + 1), I(1)}, "int 9007199254740994", float_text(0x1p52 + 1)},
      // The exact integer sum is rounded once to a double (ties to even), then divided.
      {"mean rounding a tie to even, down", {I((std::int64_t{1} << 54) + 2)}, "int 18014398509481986", float_text(0x1p54)},
      {"mean rounding a tie to even, up", {I((std::int64_t{1} << 54) + 6)}, "int 18014398509481990", float_text(0x1p54 + 8)},
      {"mean of a sum past 64 bits at a tie", {I(kMax), I(kMax), I(2050)}, overflow, float_text(0x1p64 / 3)},
      {"mean of a sum past 64 bits over a tie", {I(kMax), I(kMax), I(2051)}, overflow, float_text((0x1p64 + 4096) / 3)},
      {"mean of big integers summed exactly", {I(kMax), I(kMax), I(-kMax), I(-kMax), I(3)}, "int 3", float_text(0.6)},
      {"integers and floats", {I(1), D(2.5)}, float_text(3.5), float_text(1.75)},
      {"integers past 2^53 and floats", {I((std::int64_t{1} << 53) + 1), D(0.5), D(0.5)}, float_text(0x1p53 + 2), float_text((0x1p53 + 2) / 3)},
      {"integers overflowing 64 bits with a float", {I(kMax), I(kMax), D(0.5)}, float_text(0x1p64), float_text(0x1p64 / 3)},
      {"a float cancelling integers", {I(kMax), D(-0x1p63), I(1)}, float_text(0.0), float_text(0.0)},
      {"floats only", {D(0.1), D(0.2), D(0.3)}, float_text(0.6), float_text(0.6 / 3)},
      {"negative zeros", {D(-0.0), D(-0.0)}, float_text(0.0), float_text(0.0)},
      {"an integer zero and a negative zero", {I(0), D(-0.0)}, float_text(0.0), float_text(0.0)},
  };
  for (const Case& c : cases) {
    const NumberSum s = numbers_of(c.values);
    EXPECT_EQ(s.count(), c.values.size()) << c.name;
    EXPECT_EQ(sum_text(s), c.sum) << c.name;
    if (!c.mean.empty()) {
      EXPECT_EQ(text(s.mean()), c.mean) << c.name;
    }
  }
}

TEST(NumberSum, CopiesCountAndSumAsTheRowsOneByOne) {
  struct Case {
    const char* name;
    std::vector<std::pair<Value, std::uint64_t>> values;
    std::string sum;
    std::string mean;
    std::uint64_t count;
  };
  const std::string overflow(kSumOverflowText);
  // Zero copies of a float must not turn an integer sum into a float one. Four copies of kMax and
  // three of -kMax leave kMax, although the total passes 64 bits on the way. Strings and booleans
  // add neither to the sum nor to the count.
  const std::vector<Case> cases = {
      {"no copies keep the integer kind", {{Value::int64(2), 3}, {Value::float64(0.5), 0}}, "int 6", float_text(2.0), 3},
      {"no copies at all", {{Value::float64(0.5), 0}}, "int 0", "null", 0},
      {"integers past 64 bits and back", {{Value::int64(kMax), 4}, {Value::int64(-kMax), 3}}, "int " + std::to_string(kMax),
       float_text(0x1p63 / 7), 7},
      {"integers that stay past 64 bits", {{Value::int64(kMax), 2}}, overflow, float_text(0x1p63), 2},
      {"floats and integers", {{Value::float64(0.1), 3}, {Value::int64(1), 2}}, float_text(2.3), float_text(2.3 / 5), 5},
      {"node ids are integers", {{Value::unique_id(5), 2}}, "int 10", float_text(5.0), 2},
      {"other values are not numbers", {{Value::string("3"), 2}, {Value::boolean(true), 2}, {Value::int64(1), 1}}, "int 1",
       float_text(1.0), 1},
  };
  for (const Case& c : cases) {
    NumberSum s;
    for (const auto& [v, n] : c.values) s.add_copies(v, n);
    EXPECT_EQ(s.count(), c.count) << c.name;
    EXPECT_EQ(sum_text(s), c.sum) << c.name;
    EXPECT_EQ(text(s.mean()), c.mean) << c.name;
  }
}

// An integer total of many values (a chunk of a column) added to a sum that already holds
// some keeps both.
TEST(NumberSum, AWideTotalAddsToWhatCameBefore) {
  NumberSum s;
  s.add_integer(5);
  // The second argument is how many values the total 10 stands for; it affects the count and not
  // the sum.
  s.add_integers(10, 2);
  s.add_integer(1);
  EXPECT_EQ(sum_text(s), "int 16");
  // The running total goes to kMax + 2^64 and back, so the accumulator must be wider than 64 bits.
  // value() is compared as an optional holding kMax.
  ExactIntSum i;
  i.add(kMax);
  i.add_wide(__int128{1} << 64);
  i.add_wide(-(__int128{1} << 64));
  EXPECT_EQ(i.value(), std::optional<std::int64_t>(kMax));
}

TEST(NumberSum, NodeIdsAreIntegersAndOtherValuesAreNot) {
  NumberSum s;
  EXPECT_TRUE(s.add(Value::unique_id(5)));
  EXPECT_TRUE(s.add(Value::int64(2)));
  EXPECT_FALSE(s.add(Value::boolean(true)));
  EXPECT_FALSE(s.add(Value::string("3")));
  EXPECT_FALSE(s.add(Value::null()));
  // Refused values, null among them, are not counted, so the mean divides 7 by 2.
  EXPECT_EQ(s.count(), 2u);
  EXPECT_EQ(text(s.sum()), "int 7");
  EXPECT_EQ(text(s.mean()), float_text(3.5));
}

TEST(NumberSum, MergedPartsGiveTheSameSumAndKind) {
  const std::string overflow(kSumOverflowText);
  struct Case {
    const char* name;
    std::vector<std::vector<Number>> parts;
    std::string sum;
    std::string mean;
  };
  // Parts may overflow on their own: kMax + kMax is out of range until -kMax is merged in. One
  // float in any part makes the whole result a float. In the last case 1e16 + 1.0 would lose the
  // 1.0 in plain doubles, yet the total is 2 and the mean over four values 0.5.
  const std::vector<Case> cases = {
      {"empty parts", {{}, {}}, "int 0", "null"},
      {"integer parts", {{I(kMax)}, {I(kMax)}, {I(-kMax)}}, "int " + std::to_string(kMax), float_text(0x1p63 / 3)},
      {"an overflowing part brought back", {{I(kMax), I(kMax)}, {I(-kMax)}}, "int " + std::to_string(kMax), ""},
      {"an overflowing total", {{I(kMax)}, {I(1)}}, overflow, ""},
      {"integers and a float part", {{I(1)}, {}, {D(0.5)}}, float_text(1.5), float_text(0.75)},
      {"huge and tiny in different parts", {{D(1e16)}, {D(1.0)}, {D(-1e16)}, {I(1)}}, float_text(2.0), float_text(0.5)},
  };
  for (const Case& c : cases) {
    NumberSum whole;
    std::uint64_t n = 0;
    for (const std::vector<Number>& part : c.parts) {
      whole.merge(numbers_of(part));
      n += part.size();
    }
    EXPECT_EQ(whole.count(), n) << c.name;
    EXPECT_EQ(sum_text(whole), c.sum) << c.name;
    // An empty expected mean means that the case does not check it.
    if (!c.mean.empty()) {
      EXPECT_EQ(text(whole.mean()), c.mean) << c.name;
    }
  }
  // Integers counted in bulk, as a typed column loop hands them over.
  NumberSum bulk;
  // The total 3 * kMax exceeds 64 bits, so it is computed as a 128-bit value. Two more additions
  // of -kMax bring it back to kMax, over five values.
  bulk.add_integers(static_cast<__int128>(kMax) * 3, 3);
  bulk.add_integer(-kMax);
  bulk.add_integer(-kMax);
  EXPECT_EQ(bulk.count(), 5u);
  EXPECT_EQ(text(bulk.sum()), "int " + std::to_string(kMax));
  EXPECT_EQ(text(bulk.mean()), float_text(0x1p63 / 5));
}

// A sum of many floats (past the count where they go into a run sum) is the exact sum of
// them all, rounded once, with integers among them, copied, and merged with another such sum.
TEST(NumberSum, ManyFloatsSumExactly) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> values;
  };
  std::vector<Case> cases = {
      {"tenths", std::vector<double>(200, 0.1)},
      {"huge values cancelling around small ones", {}},
      {"an infinity late", std::vector<double>(100, 1.5)},
      {"a NaN late", std::vector<double>(100, 2.5)},
      {"negative zeros only", std::vector<double>(150, -0.0)},
      {"subnormals", std::vector<double>(130, std::numeric_limits<double>::denorm_min())},
  };
  // Builds 75 values of 1e300 alternating with 75 of 1.0, then 75 of -1e300, for an exact sum of
  // 75. These lines address cases by index, so changing the order of the list above means changing
  // them too.
  for (int i = 0; i < 150; ++i) cases[1].values.push_back(i % 2 == 0 ? 1e300 : 1.0);
  for (int i = 0; i < 75; ++i) cases[1].values.push_back(-1e300);
  cases[2].values.push_back(inf);
  cases[3].values.push_back(nan);
  for (const Case& c : cases) {
    // The expected value comes from an ExactFloatSum fed one value at a time, which the earlier
    // tests compare with the reference. It also accepts the infinity and the NaN, which the
    // reference does not.
    ExactFloatSum want;
    NumberSum got;
    for (const double x : c.values) {
      want.add(x);
      EXPECT_TRUE(got.add(Value::float64(x)));
    }
    EXPECT_EQ(got.count(), c.values.size()) << c.name;
    EXPECT_EQ(text(got.sum()), float_text(want.value())) << c.name;
    EXPECT_EQ(text(got.mean()), float_text(want.mean(static_cast<double>(c.values.size())))) << c.name;
    // A copy must carry everything collected so far, and it is then merged into a second copy, so
    // each value counts twice.
    const NumberSum copy = got;
    EXPECT_EQ(text(copy.sum()), text(got.sum())) << c.name;
    NumberSum twice = got;
    twice.merge(copy);
    ExactFloatSum both = want;
    both.merge(want);
    EXPECT_EQ(text(twice.sum()), float_text(both.value())) << c.name;
  }
  // Integers beside many floats are summed exactly with them.
  NumberSum mixed;
  for (int i = 0; i < 100; ++i) mixed.add(Value::float64(0.5));
  mixed.add(Value::int64(kMax));
  mixed.add(Value::int64(-kMax));
  EXPECT_EQ(text(mixed.sum()), float_text(50.0));
}

// A run sum (the cells of a column added in a row) read into an exact sum gives the correctly
// rounded sum, alone, beside values added one by one, and in several runs merged.
TEST(FloatRunSum, ReadsOutTheCorrectlyRoundedSum) {
  std::mt19937_64 rng(29);
  for (const std::vector<double>& set : data_sets()) {
    const double want = reference_sum(set);
    FloatRunSum run;
    for (const double x : set) run.add(x);
    // A run is read by adding it to an ExactFloatSum, which does the rounding.
    ExactFloatSum one;
    one.add_run(run);
    ASSERT_TRUE(same_bits(one.value(), want)) << "set of " << set.size() << " values";
    for (int round = 0; round < 10; ++round) {
      std::vector<FloatRunSum> runs(1 + rng() % 4);
      ExactFloatSum total;
      for (const double x : set) {
        // One index more than there are runs: the extra one sends the value straight to the total,
        // so direct additions and runs mix. A run that receives no value is still added and must
        // change nothing.
        const std::size_t k = rng() % (runs.size() + 1);
        if (k == runs.size()) {
          total.add(x);
        } else {
          runs[k].add(x);
        }
      }
      for (const FloatRunSum& r : runs) total.add_run(r);
      ASSERT_TRUE(same_bits(total.value(), want)) << "set of " << set.size() << " values in runs";
    }
  }
}

TEST(FloatRunSum, SpecialValuesAndTheEndsOfTheRange) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double big = std::numeric_limits<double>::max();
  const double tiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    const char* name;
    std::vector<double> values;
  };
  const std::vector<Case> cases = {
      {"largest doubles that overflow", {big, big}},
      {"largest doubles that come back", {big, big, -big}},
      {"subnormals", {tiny, tiny, 3 * tiny, -tiny}},
      {"subnormals beside a large value", {1e300, tiny, -1e300}},
      {"an infinity", {1.0, inf}},
      {"both infinities", {inf, -inf, 1.0}},
      {"a NaN", {nan, 1.0}},
      {"zeros of both signs", {0.0, -0.0, -0.0}},
      {"only negative zeros", {-0.0, -0.0}},
      {"cancelling to nothing", {0.1, 0.2, -0.1, -0.2}},
  };
  for (const Case& c : cases) {
    // Single additions give the expected value here, since the list contains infinities and NaN.
    // The two largest doubles must overflow to infinity at the end, but come back when a third one
    // cancels, so a run may not settle on infinity early.
    ExactFloatSum want;
    for (const double x : c.values) want.add(x);
    FloatRunSum run;
    for (const double x : c.values) run.add(x);
    ExactFloatSum got;
    got.add_run(run);
    EXPECT_TRUE(same_bits(got.value(), want.value())) << c.name << ": " << got.value() << " against " << want.value();
  }
}

}  // namespace number_sum_test
}  // namespace tovlex::cypher
