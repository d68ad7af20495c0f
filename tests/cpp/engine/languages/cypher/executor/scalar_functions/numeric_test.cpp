/*
 * Runs tables of calls to the numeric and conversion functions through the function dispatcher,
 * with ready values in place of parsed expressions. Each row gives a name, the arguments and
 * either the value or the error message expected. Failing arguments placed in a row show which
 * arguments a function evaluates. Results are compared for equality, without a tolerance.
 */
#include <cmath>
#include <limits>

#include "fake_function_args.h"
#include "test_support/cypher_testing_namespace.h"

namespace tovlex::cypher::testing {
namespace numeric_test {

// The one int64 whose magnitude does not fit: its absolute value would be 2^63, one above the
// maximum.
constexpr std::int64_t kMinI64 = std::numeric_limits<std::int64_t>::min();
// Rows expecting this need Value's equality to accept NaN against NaN, which the built-in == on
// doubles does not.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One-argument functions ignore what follows, so a failing extra argument changes nothing. pow
// evaluates both before testing for null, so {N(), boom()} fails. The degrees and radians rows
// repeat the multiplication by the conversion factor so that both sides round alike.
TEST(ScalarNumeric, ResultsAndNulls) {
  run_table({
      // abs keeps the integer kind; UniqueId reads as its number
      {"abs", {I(-5)}, ok(I(5))},
      {"abs", {F(-5.0)}, ok(F(5.0))},
      {"abs", {Value::unique_id(7)}, ok(I(7))},
      {"abs", {I(kMinI64)}, err("Integer overflow in abs()")},
      {"abs", {S("-5")}, ok(N())},
      {"abs", {}, err("abs() requires at least one argument")},
      {"abs", {I(-2), boom()}, ok(I(2))},
      // ceil and floor always answer floats
      {"ceil", {I(3)}, ok(F(3.0))},
      {"ceiling", {F(2.1)}, ok(F(3.0))},
      {"floor", {F(-2.1)}, ok(F(-3.0))},
      {"floor", {S("3")}, ok(N())},
      // undefined inputs give Null, not NaN
      {"sqrt", {I(-1)}, ok(N())},
      {"sqrt", {F(kNaN)}, ok(N())},
      {"sqrt", {I(9)}, ok(F(3.0))},
      {"log", {I(0)}, ok(N())},
      {"ln", {F(std::exp(2.0))}, ok(F(2.0))},
      {"log10", {I(-3)}, ok(N())},
      {"log10", {I(1000)}, ok(F(3.0))},
      {"exp", {I(0)}, ok(F(1.0))},
      // ... while trigonometric results outside the domain stay NaN
      {"asin", {I(2)}, ok(F(kNaN))},
      {"acos", {I(1)}, ok(F(0.0))},
      {"cot", {I(0)}, ok(F(kInf))},
      {"sin", {N()}, ok(N())},
      {"haversin", {F(0.0)}, ok(F(0.0))},
      {"degrees", {F(M_PI)}, ok(F(M_PI * 57.29577951308232))},
      {"radians", {I(180)}, ok(F(180 * 0.017453292519943295))},
      {"sign", {F(-0.5)}, ok(I(-1))},
      {"sign", {I(7)}, ok(I(1))},
      {"sign", {F(kNaN)}, ok(I(0))},
      {"sign", {B(true)}, ok(N())},
      {"pi", {I(1), boom()}, ok(F(3.141592653589793))},
      // two-argument functions evaluate both, then look
      {"pow", {I(2), I(10)}, ok(F(1024.0))},
      {"power", {I(2), N()}, ok(N())},
      {"pow", {N(), boom()}, err("boom")},
      {"pow", {I(2)}, err("pow() requires 2 arguments: base, exponent")},
      {"power", {I(2), I(3), I(4)}, err("pow() requires 2 arguments: base, exponent")},
      {"atan2", {I(1), I(1)}, ok(F(std::atan2(1.0, 1.0)))},
      {"atan2", {I(1)}, err("atan2() requires 2 arguments: atan2(y, x)")},
      {"atan2", {S("1"), I(1)}, ok(N())},
  });
}

TEST(ScalarNumeric, Round) {
  run_table({
      {"round", {F(2.5)}, ok(F(3.0))},
      {"round", {F(-2.5)}, ok(F(-3.0))},
      {"round", {I(7)}, ok(F(7.0))},
      {"round", {F(3.14159), I(2)}, ok(F(3.14))},
      {"round", {F(1234.5), I(-2)}, ok(F(1200.0))},
      {"round", {F(1.5), N()}, ok(F(2.0))},
      {"round", {F(1.25), F(1.9)}, ok(F(1.3))},   // a float precision is truncated
      {"round", {F(1.25), F(kNaN)}, ok(F(1.0))},  // NaN precision is 0
      {"round", {F(1.5), S("2")}, ok(F(2.0))},
      // the precision is never evaluated when x is not a number
      {"round", {S("x"), boom()}, ok(N())},
      {"round", {F(1.2345), I(2), boom()}, ok(F(1.23))},
      // extreme precisions
      {"round", {F(-12.5), I(-400)}, ok(F(-0.0))},
      {"round", {F(1e-320), I(400)}, ok(F(1e-320))},
      {"round", {F(1.5e300), I(20)}, ok(F(1.5e300))},  // x * 10^p overflows: x unchanged
      {"round", {F(kInf), I(2)}, ok(F(kInf))},
      {"round", {}, err("round() requires at least one argument")},
  });
}

// Text must be a number from end to end: toInteger takes an optional sign and digits, so "4.2" is
// null although the float 4.9 truncates to 4. The float 2^63 is one past the largest integer and
// gives null, while -2^63 just fits. toFloat accepts "5." and "-.5" but needs a digit somewhere,
// and turns "1e400" into infinity. Booleans convert to integers but not to floats.
TEST(ScalarNumeric, Conversions) {
  run_table({
      {"toInteger", {S("42")}, ok(I(42))},
      {"tointeger", {S("-7")}, ok(I(-7))},
      {"toint", {S("+7")}, ok(I(7))},
      {"toInteger", {S("4.2")}, ok(N())},
      {"toInteger", {S(" 5")}, ok(N())},
      {"toInteger", {S("")}, ok(N())},
      {"toInteger", {S("+")}, ok(N())},
      {"toInteger", {S("99999999999999999999")}, ok(N())},
      {"toInteger", {S("-9223372036854775808")}, ok(I(kMinI64))},
      {"toInteger", {F(4.9)}, ok(I(4))},
      {"toInteger", {F(-4.9)}, ok(I(-4))},
      {"toInteger", {F(9223372036854775808.0)}, ok(N())},
      {"toInteger", {F(-9223372036854775808.0)}, ok(I(kMinI64))},
      {"toInteger", {F(kNaN)}, ok(N())},
      {"toInteger", {B(true)}, ok(I(1))},
      {"toInteger", {B(false)}, ok(I(0))},
      {"toInteger", {Value::unique_id(4000000000u)}, ok(I(4000000000))},
      {"toInteger", {L({I(1)})}, ok(N())},
      {"toFloat", {S("1e3")}, ok(F(1000.0))},
      {"toFloat", {S("-.5")}, ok(F(-0.5))},
      {"toFloat", {S("5.")}, ok(F(5.0))},
      {"toFloat", {S("1E-2")}, ok(F(0.01))},
      {"toFloat", {S("-Infinity")}, ok(F(-kInf))},
      {"toFloat", {S("NaN")}, ok(F(kNaN))},
      {"toFloat", {S("1e400")}, ok(F(kInf))},
      {"toFloat", {S(" 1")}, ok(N())},
      {"toFloat", {S("1e")}, ok(N())},
      {"toFloat", {S(".")}, ok(N())},
      {"toFloat", {S("0x10")}, ok(N())},
      {"toFloat", {B(true)}, ok(N())},
      {"toFloat", {I(2)}, ok(F(2.0))},
      {"toFloat", {}, err("tofloat() requires at least one argument")},
  });
}

}  // namespace
}  // namespace tovlex::cypher::testing
