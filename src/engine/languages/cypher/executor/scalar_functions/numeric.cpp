// Numeric functions: abs, ceil, floor, round, sqrt, sign, log, log10, exp, pow, pi, the
// trigonometric functions, degrees, radians, haversin, toInteger and toFloat.
//
// A value that is not a number (Null included) gives Null; the only refusals are the argument
// counts and abs() of the smallest Int64.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "engine/languages/cypher/executor/scalar_functions/dispatch.h"
#include "engine/languages/cypher/executor/scalar_functions/function_support.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {

namespace {

enum class Fn {
  Abs, Ceil, Floor, Round, Sqrt, Sign, Log, Log10, Exp, Pow, Pi, Sin, Cos, Tan, Asin, Acos,
  Atan, Atan2, Cot, Haversin, Degrees, Radians, ToInteger, ToFloat,
};

// By length first, then by the bytes of the names of that length.
std::optional<Fn> lookup(std::string_view n) noexcept {
  // Names are compared exactly, in lower case. Some functions have two spellings that share one
  // Fn: ln and log, pow and power, ceil and ceiling, toint and tointeger.
  switch (n.size()) {
    case 2:
      if (n == "ln") return Fn::Log;
      if (n == "pi") return Fn::Pi;
      break;
    case 3:
      if (n == "abs") return Fn::Abs;
      if (n == "log") return Fn::Log;
      if (n == "exp") return Fn::Exp;
      if (n == "pow") return Fn::Pow;
      if (n == "sin") return Fn::Sin;
      if (n == "cos") return Fn::Cos;
      if (n == "tan") return Fn::Tan;
      if (n == "cot") return Fn::Cot;
      break;
    case 4:
      if (n == "ceil") return Fn::Ceil;
      if (n == "sqrt") return Fn::Sqrt;
      if (n == "sign") return Fn::Sign;
      if (n == "asin") return Fn::Asin;
      if (n == "acos") return Fn::Acos;
      if (n == "atan") return Fn::Atan;
      break;
    case 5:
      if (n == "floor") return Fn::Floor;
      if (n == "round") return Fn::Round;
      if (n == "log10") return Fn::Log10;
      if (n == "power") return Fn::Pow;
      if (n == "atan2") return Fn::Atan2;
      if (n == "toint") return Fn::ToInteger;
      break;
    case 7:
      if (n == "ceiling") return Fn::Ceil;
      if (n == "degrees") return Fn::Degrees;
      if (n == "radians") return Fn::Radians;
      if (n == "tofloat") return Fn::ToFloat;
      break;
    case 8:
      if (n == "haversin") return Fn::Haversin;
      break;
    case 9:
      if (n == "tointeger") return Fn::ToInteger;
      break;
    default:
      break;
  }
  return std::nullopt;
}

// A double holds 2^63 exactly but not the largest Int64, 2^63 - 1. That is why to_integer refuses
// d >= kTwoTo63 at the top, yet accepts exactly -2^63 at the bottom.
constexpr double kTwoTo63 = 9223372036854775808.0;

// An optional sign and ASCII digits, nothing else, within the Int64 range.
std::optional<std::int64_t> parse_integer_text(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  const bool plus = s[0] == '+';
  std::string_view digits = s.substr(s[0] == '+' || s[0] == '-' ? 1 : 0);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  // from_chars takes a minus sign but no plus, so only the plus is stepped over. Keeping the minus
  // in the parsed text lets the smallest Int64 through; parsing its digits alone would overflow.
  const char* first = s.data() + (plus ? 1 : 0);
  const auto [end, ec] = std::from_chars(first, s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A decimal float text: optional sign, digits with an optional fraction or a fraction alone,
// an optional exponent; or inf, infinity or nan in any letter case with an optional sign.
std::optional<double> parse_float_text(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  // The sign is taken off here and put back on the result, so the checks below see an unsigned
  // body.
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (ascii_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // The whole shape is checked by hand before from_chars runs, because from_chars alone would stop
  // at the first bad character and accept the prefix. The lambda advances i over a run of digits
  // and returns its length.
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    return i - start;
  };
  const std::size_t int_digits = digits();
  std::size_t frac_digits = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    frac_digits = digits();
  }
  // One side of the point may be empty but not both: "5." and ".5" pass, "." and "e5" do not.
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  bool negative_exponent = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      negative_exponent = body[i] == '-';
      ++i;
    }
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    if (digits() == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;

  double v = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small zero, as decimal-to-binary rounding would.
    v = negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  // Negating at the end also keeps the sign of zero: "-0" gives negative zero.
  return negative ? -v : v;
}

// Floats are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. A text must be a whole integer:
// "2.9" gives Null and is not read as a float first.
Value to_integer(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: return Value::int64(v.as_unique_id());
    case ValueTag::Int64: return v;
    case ValueTag::Boolean: return Value::int64(v.as_bool() ? 1 : 0);
    case ValueTag::Float64: {
      const double d = v.as_float64();
      // Casting a NaN, an infinity or a value outside the Int64 range to an integer is undefined
      // behaviour in C++, so these leave before the cast.
      if (!std::isfinite(d) || d < -kTwoTo63 || d >= kTwoTo63) return Value::null();
      return Value::int64(static_cast<std::int64_t>(std::trunc(d)));
    }
    case ValueTag::String: {
      const auto i = parse_integer_text(v.as_str());
      return i ? Value::int64(*i) : Value::null();
    }
    default: return Value::null();
  }
}

// A Boolean gives Null here, although to_integer turns it into 1 or 0. Texts are not trimmed, so "
// 1.5" gives Null.
Value to_float(const Value& v) {
  switch (v.tag()) {
    // A node id is an integer, as in the arithmetic operators.
    case ValueTag::UniqueId: return Value::int64(v.as_unique_id());
    case ValueTag::Int64: return Value::float64(static_cast<double>(v.as_int64()));
    case ValueTag::Float64: return v;
    case ValueTag::String: {
      const auto d = parse_float_text(v.as_str());
      return d ? Value::float64(*d) : Value::null();
    }
    default: return Value::null();
  }
}

// The limits lie just beyond the range where round_to does real work, so clamping does not change
// its answer. A NaN passes through because both comparisons are false; round_fn deals with it
// before calling.
double clamp_precision(double p) noexcept { return p < -309 ? -309 : (p > 324 ? 324 : p); }

// Half away from zero at `p` decimal places; negative places round to tens, hundreds, ...
double round_to(double x, std::int64_t p) noexcept {
  // At 324 places or more the rounding step is finer than a double can resolve, so x is already
  // its own answer.
  if (!std::isfinite(x) || p >= 324) return x;
  // The step would be at least 10^309, more than a double can hold and over twice any finite x, so
  // the result is zero with the sign of x.
  if (p < -308) return std::copysign(0.0, x);
  if (p < 0) {
    // Dividing first brings the wanted place to the units: 1250 at -2 places is 12.5, rounds to 13
    // and comes back as 1300.
    const double d = std::pow(10.0, static_cast<double>(-p));
    return std::round(x / d) * d;
  }
  // The scale is split into two factors because 10^p overflows a double above p = 308. For p =
  // 310, d is 10^308 and e is 100; up to 308, e is 1. For instance, 0.125 at 2 places becomes
  // 12.5, then 13, then 0.13.
  const double d = std::pow(10.0, static_cast<double>(std::min<std::int64_t>(p, 308)));
  const double e = std::pow(10.0, static_cast<double>(std::max<std::int64_t>(p - 308, 0)));
  const double y = x * d * e;
  // An x whose scaled value overflows is returned unrounded, as with 1e300 at 20 places, where a
  // double that large has no decimals to round.
  if (!std::isfinite(y)) return x;
  return std::round(y) / e / d;
}

Value round_fn(FunctionArgs& args) {
  require_leading_argument(args, "round");
  const auto x = numeric_argument(args.eval(0));
  // When the first argument is not a number, the precision argument is not evaluated.
  if (!x) return Value::null();
  if (args.size() == 1) return Value::float64(std::round(*x));
  const Value pv = args.eval(1);
  // A precision that is neither Int64 nor Float64, Null included, counts as 0 places.
  std::int64_t p = 0;
  if (pv.is_int64()) {
    // Clamping has to come before round_to, which negates p: negating the smallest Int64 would
    // overflow.
    p = std::clamp<std::int64_t>(pv.as_int64(), -309, 324);
  } else if (pv.is_float64()) {
    const double f = pv.as_float64();
    // The clamp also keeps the cast in range for infinities and huge floats. A fractional
    // precision is cut toward zero, so 1.9 means one place.
    p = std::isnan(f) ? 0 : static_cast<std::int64_t>(std::trunc(clamp_precision(f)));
  }
  return Value::float64(round_to(*x, p));
}

// The functions of one leading numeric argument with a Float64 result: Null for a value that
// is not a number and for the inputs `f` leaves undefined (it answers nothing).
template <class F>
Value unary(FunctionArgs& args, std::string_view name, F f) {
  require_leading_argument(args, name);
  const auto x = numeric_argument(args.eval(0));
  if (!x) return Value::null();
  const std::optional<double> r = f(*x);
  return r ? Value::float64(*r) : Value::null();
}

// Two numeric arguments, both evaluated before either is looked at.
template <class F>
Value binary(FunctionArgs& args, std::string_view count_message, F f) {
  // The count is checked before either evaluation. Since both arguments are then evaluated, a
  // failure in the second surfaces even when the first is not a number.
  require_argument_count(args, 2, 2, count_message);
  const Value a = args.eval(0);
  const Value b = args.eval(1);
  const auto x = numeric_argument(a);
  const auto y = numeric_argument(b);
  if (!x || !y) return Value::null();
  return Value::float64(f(*x, *y));
}

// The numeric kind is kept: an Int64 gives an Int64 and a Float64 a Float64, unlike the functions
// built on unary, which answer in Float64.
Value abs_fn(FunctionArgs& args) {
  require_leading_argument(args, "abs");
  const Value v = args.eval(0);
  switch (v.tag()) {
    case ValueTag::Int64: {
      const std::int64_t i = v.as_int64();
      // The magnitude of the smallest Int64 is one more than the largest Int64, so negating it
      // would overflow.
      if (i == std::numeric_limits<std::int64_t>::min()) {
        function_failure("Integer overflow in abs()");
      }
      return Value::int64(i < 0 ? -i : i);
    }
    case ValueTag::Float64: return Value::float64(std::fabs(v.as_float64()));
    // A node id is an integer, as in the arithmetic operators.
    case ValueTag::UniqueId: return Value::int64(v.as_unique_id());
    default: return Value::null();
  }
}

using Opt = std::optional<double>;

}  // namespace

// An empty optional means that the name is not of this family. A function that answers Null
// returns an optional that holds Null, so callers must keep the two apart.
std::optional<Value> call_numeric_function(std::string_view name, FunctionArgs& args) {
  const auto fn = lookup(name);
  if (!fn) return std::nullopt;
  switch (*fn) {
    case Fn::Abs: return abs_fn(args);
    case Fn::Ceil: return unary(args, name, [](double x) -> Opt { return std::ceil(x); });
    case Fn::Floor: return unary(args, name, [](double x) -> Opt { return std::floor(x); });
    case Fn::Round: return round_fn(args);
    case Fn::Sqrt:
      return unary(args, name, [](double x) -> Opt {
        // NaN and negative inputs give Null rather than a NaN result; negative zero passes, since
        // it is not less than 0.
        if (std::isnan(x) || x < 0) return std::nullopt;
        return std::sqrt(x);
      });
    // The result is an Int64, so this case does not go through unary. A NaN fails both comparisons
    // and gives 0.
    case Fn::Sign: {
      require_leading_argument(args, name);
      const auto x = numeric_argument(args.eval(0));
      if (!x) return Value::null();
      return Value::int64(*x > 0 ? 1 : (*x < 0 ? -1 : 0));
    }
    case Fn::Log:
      return unary(args, name, [](double x) -> Opt {
        // Zero is refused along with the negatives, so log(0) gives Null and not minus infinity.
        if (std::isnan(x) || x <= 0) return std::nullopt;
        return std::log(x);
      });
    case Fn::Log10:
      return unary(args, name, [](double x) -> Opt {
        if (std::isnan(x) || x <= 0) return std::nullopt;
        return std::log10(x);
      });
    case Fn::Exp: return unary(args, name, [](double x) -> Opt { return std::exp(x); });
    case Fn::Pow:
      // Nothing is filtered here, so std::pow's own results stand: a negative base with a
      // fractional exponent gives a NaN Float64, not Null. Integer arguments also give a Float64.
      return binary(args, "pow() requires 2 arguments: base, exponent",
                    [](double x, double y) { return std::pow(x, y); });
    case Fn::Pi: return Value::float64(3.141592653589793);
    case Fn::Sin: return unary(args, name, [](double x) -> Opt { return std::sin(x); });
    case Fn::Cos: return unary(args, name, [](double x) -> Opt { return std::cos(x); });
    case Fn::Tan: return unary(args, name, [](double x) -> Opt { return std::tan(x); });
    // An input outside -1 to 1 gives NaN from the library, not Null; the same holds for acos.
    case Fn::Asin: return unary(args, name, [](double x) -> Opt { return std::asin(x); });
    case Fn::Acos: return unary(args, name, [](double x) -> Opt { return std::acos(x); });
    case Fn::Atan: return unary(args, name, [](double x) -> Opt { return std::atan(x); });
    case Fn::Atan2:
      return binary(args, "atan2() requires 2 arguments: atan2(y, x)",
                    [](double y, double x) { return std::atan2(y, x); });
    // At x = 0 the tangent is zero and the floating-point division gives an infinity.
    case Fn::Cot: return unary(args, name, [](double x) -> Opt { return 1.0 / std::tan(x); });
    case Fn::Haversin:
      return unary(args, name, [](double x) -> Opt { return (1.0 - std::cos(x)) * 0.5; });
    case Fn::Degrees:
      // The factor is 180 / pi; the one for radians below is its inverse.
      return unary(args, name, [](double x) -> Opt { return x * 57.29577951308232; });
    case Fn::Radians:
      return unary(args, name, [](double x) -> Opt { return x * 0.017453292519943295; });
    case Fn::ToInteger:
      require_leading_argument(args, name);
      return to_integer(args.eval(0));
    case Fn::ToFloat:
      require_leading_argument(args, name);
      return to_float(args.eval(0));
  }
  return std::nullopt;
}

}  // namespace tovlex::cypher
