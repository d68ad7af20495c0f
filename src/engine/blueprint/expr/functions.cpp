// The row-level function table of compute-step expressions.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "engine/blueprint/expr/eval.h"
#include "engine/datatypes/unicode_case.h"

namespace tovlex::expr::detail {

namespace {

// These values follow the variant's alternative order and must stay equal to those of the enum in
// eval.cpp, which has its own copy.
enum Kind : std::size_t { kNull = 0, kBool = 1, kInt = 2, kFloat = 3, kString = 4, kList = 5 };

std::size_t kind_of(const ExprValue& v) noexcept { return v.v.index(); }

[[noreturn]] void throw_type(std::string message) {
  throw EvalError::type_error(std::move(message));
}

// Both bounds are inclusive. The text is only what the error message prints as the expected count,
// so it has to be kept in step with lo and hi by hand.
void check_arity(const std::string& name, const std::vector<ExprValue>& args, std::size_t lo,
                 std::size_t hi, const char* text) {
  if (args.size() < lo || args.size() > hi) throw EvalError::wrong_args(name, text, args.size());
}

constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();

// Floats lose their fraction, so 2.9 gives 2 and -2.9 gives -2. Null, strings and lists are type
// errors; the text "12" is not parsed.
std::int64_t to_int(const ExprValue& v) {
  switch (kind_of(v)) {
    case kBool: return std::get<bool>(v.v) ? 1 : 0;
    case kInt: return std::get<std::int64_t>(v.v);
    case kFloat: {
      const double f = std::get<double>(v.v);
      if (std::isnan(f)) return 0;
      // Values outside the int64 range are clamped to its ends, because casting them would be
      // undefined behaviour. NaN was sent to 0 above for the same reason.
      if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
      if (f <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(f);  // truncates toward zero
    }
    default: throw_type("expected int, got " + std::string(kind_name(v)));
  }
}

// Null is an error here, so sqrt(null) fails, whereas null + 1 gives null.
double to_float(const ExprValue& v) {
  switch (kind_of(v)) {
    case kBool: return std::get<bool>(v.v) ? 1.0 : 0.0;
    case kInt: return static_cast<double>(std::get<std::int64_t>(v.v));
    case kFloat: return std::get<double>(v.v);
    default: throw_type("expected float, got " + std::string(kind_name(v)));
  }
}

// Counts the bytes that start a UTF-8 character by skipping continuation bytes of the form
// 10xxxxxx: "é" is two bytes and counts as one.
std::size_t char_count(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The end of the string counts as a boundary, so a ten-byte date can be cut at index 10 without
// reading past it.
bool is_char_boundary(const std::string& s, std::size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// Bytes [from, to) of a date text (1-based positions from..to-1 in the usual reading), read as
// a decimal integer with an optional sign. The text is not otherwise checked: a timestamp
// works, and ranges are the caller's affair.
std::int64_t date_field(const ExprValue& v, std::size_t from, std::size_t to) {
  const auto* s = std::get_if<std::string>(&v.v);
  if (s == nullptr) {
    throw_type("date function: expected string YYYY-MM-DD, got " + std::string(kind_name(v)));
  }
  // The length test comes first so that the slice exists. The boundary tests refuse a cut through
  // a multi-byte character.
  if (s->size() < to || !is_char_boundary(*s, from) || !is_char_boundary(*s, to)) {
    throw_type("date too short: " + *s);
  }
  std::string_view field = std::string_view(*s).substr(from, to - from);
  bool negative = false;
  // A sign takes up one byte of the fixed-width field, so a month field of "-7" reads as -7. For
  // "2024-07-15", bytes 5 to 7 are "07" and give 7.
  if (!field.empty() && (field.front() == '+' || field.front() == '-')) {
    negative = field.front() == '-';
    field.remove_prefix(1);
  }
  if (field.empty()) throw_type("invalid date field in '" + *s + "'");
  std::int64_t n = 0;
  for (char c : field) {
    if (c < '0' || c > '9') throw_type("invalid date field in '" + *s + "'");
    n = n * 10 + (c - '0');  // at most four digits
  }
  return negative ? -n : n;
}

// min and max over two or more arguments; ties keep the earlier argument.
ExprValue min_max(const std::string& name, std::vector<ExprValue>& args, bool is_min) {
  check_arity(name, args, 1, kAny, "\u22651");
  // A single argument is returned as it is, whatever its kind, so min(null) is null and no type
  // error arises.
  if (args.size() == 1) return std::move(args[0]);
  const auto incompatible = [&]() { throw_type(name + ": incompatible types"); };
  std::size_t best = 0;
  const std::size_t k0 = kind_of(args[0]);
  // Only the first argument needs this test. Each later one is checked in the loop before it can
  // become the best, so the candidate is a string or a number at every step.
  if (k0 != kInt && k0 != kFloat && k0 != kString) incompatible();
  for (std::size_t i = 1; i < args.size(); ++i) {
    const ExprValue& cand = args[best];
    const ExprValue& x = args[i];
    const std::size_t kc = kind_of(cand);
    const std::size_t kx = kind_of(x);
    // <0 when the candidate is smaller than x.
    int cmp = 0;
    if (kc == kString || kx == kString) {
      // Strings compare only with strings; one string among numbers is an error, not a conversion.
      if (kc != kString || kx != kString) incompatible();
      const int c = std::get<std::string>(cand.v).compare(std::get<std::string>(x.v));
      cmp = c < 0 ? -1 : (c > 0 ? 1 : 0);
    } else if (kx != kInt && kx != kFloat) {
      incompatible();
    } else if (kc == kInt && kx == kInt) {
      const std::int64_t a = std::get<std::int64_t>(cand.v);
      const std::int64_t b = std::get<std::int64_t>(x.v);
      cmp = a < b ? -1 : (a > b ? 1 : 0);
    } else {
      // A mixed pair is compared as doubles, but the chosen argument keeps its own kind: min(3,
      // 2.5) is the float 2.5 and max(3, 2.5) is the int 3.
      const double a = kc == kInt ? static_cast<double>(std::get<std::int64_t>(cand.v))
                                  : std::get<double>(cand.v);
      const double b = kx == kInt ? static_cast<double>(std::get<std::int64_t>(x.v))
                                  : std::get<double>(x.v);
      // Both comparisons below would be false for NaN and pass it off as a tie, so it is refused.
      if (std::isnan(a) || std::isnan(b)) throw_type(name + ": NaN");
      cmp = a < b ? -1 : (a > b ? 1 : 0);
    }
    // For min(3, 2.5, 2.5), cmp is 1 at the second argument, which becomes the best, and 0 at the
    // third, which does not replace it.
    if (is_min ? cmp > 0 : cmp < 0) best = i;
  }
  return std::move(args[best]);
}

ExprValue two_strings(const std::string& name, const std::vector<ExprValue>& args) {
  // The size is tested here because starts_with and ends_with arrive without an arity check. With
  // fewer than two arguments both pointers are null and the type error follows, with no read past
  // the end.
  const auto* a = args.size() >= 2 ? std::get_if<std::string>(&args[0].v) : nullptr;
  const auto* b = args.size() >= 2 ? std::get_if<std::string>(&args[1].v) : nullptr;
  if (a == nullptr || b == nullptr) throw_type(name + ": expected two strings");
  // An empty second string is found in any text, so contains("abc", "") is true.
  if (name == "contains") return ExprValue{a->find(*b) != std::string::npos};
  if (name == "starts_with") return ExprValue{a->starts_with(*b)};
  return ExprValue{a->ends_with(*b)};
}

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3. With 2 digits, 3.14159 is scaled to
// 314.159, rounded to 314 and divided back to 3.14. Negative digits round left of the decimal
// point, so -2 turns 1234 into 1200.
double round_half_away(double x, std::int64_t digits) {
  if (digits == 0) return std::round(x);
  const double scale = std::pow(10.0, static_cast<double>(digits));
  return std::round(x * scale) / scale;
}

}  // namespace

// Names are matched exactly, case included. Some branches move a value out of args, so the caller
// must not use the vector's contents afterwards.
ExprValue call_function(const std::string& name, std::vector<ExprValue>& args) {
  // Takes a plain function pointer, to which the capture-free lambdas below convert. The result is
  // a float even for an int argument, so ceil(2) is 2.0.
  const auto unary_float = [&](double (*fn)(double)) {
    check_arity(name, args, 1, 1, "1");
    return ExprValue{fn(to_float(args[0]))};
  };
  if (name == "abs") {
    check_arity(name, args, 1, 1, "1");
    const ExprValue& x = args[0];
    if (kind_of(x) == kInt) {
      const std::int64_t i = std::get<std::int64_t>(x.v);
      // The magnitude of the smallest int64 does not fit in an int64, so it is an error rather
      // than a wrapped value.
      if (i == std::numeric_limits<std::int64_t>::min()) throw err_integer_overflow();
      return ExprValue{i < 0 ? -i : i};
    }
    if (kind_of(x) == kFloat) return ExprValue{std::fabs(std::get<double>(x.v))};
    throw_type("abs: expected number, got " + std::string(kind_name(x)));
  }
  if (name == "exp") return unary_float([](double x) { return std::exp(x); });
  if (name == "sqrt") return unary_float([](double x) { return std::sqrt(x); });
  if (name == "ceil") return unary_float([](double x) { return std::ceil(x); });
  if (name == "floor") return unary_float([](double x) { return std::floor(x); });
  if (name == "log") {
    check_arity(name, args, 1, 2, "1 or 2");
    const double x = to_float(args[0]);
    if (args.size() == 1) return ExprValue{std::log(x)};
    // Change of base: log(8, 2) is ln 8 / ln 2, about 3. The arguments are not range-checked, so
    // log(0) yields negative infinity as an ordinary float.
    return ExprValue{std::log(x) / std::log(to_float(args[1]))};
  }
  if (name == "pow") {
    check_arity(name, args, 2, 2, "2");
    return ExprValue{std::pow(to_float(args[0]), to_float(args[1]))};
  }
  if (name == "round") {
    check_arity(name, args, 1, 2, "1 or 2");
    const double x = to_float(args[0]);
    // The digit count goes through to_int, so a float count is truncated. The result is a float
    // even with no digits: round(2.5) is 3.0.
    return ExprValue{round_half_away(x, args.size() == 2 ? to_int(args[1]) : 0)};
  }
  if (name == "min") return min_max(name, args, true);
  if (name == "max") return min_max(name, args, false);
  if (name == "int") {
    check_arity(name, args, 1, 1, "1");
    return ExprValue{to_int(args[0])};
  }
  if (name == "float") {
    check_arity(name, args, 1, 1, "1");
    return ExprValue{to_float(args[0])};
  }
  if (name == "len") {
    check_arity(name, args, 1, 1, "1");
    const ExprValue& x = args[0];
    if (const auto* s = std::get_if<std::string>(&x.v)) {
      // Strings are measured in characters, not bytes, while lists are measured in elements.
      return ExprValue{static_cast<std::int64_t>(char_count(*s))};
    }
    if (const auto* l = std::get_if<ExprList>(&x.v)) {
      return ExprValue{static_cast<std::int64_t>(l->size())};
    }
    throw_type("len: expected string or list, got " + std::string(kind_name(x)));
  }
  if (name == "lower" || name == "upper") {
    check_arity(name, args, 1, 1, "1");
    const auto* s = std::get_if<std::string>(&args[0].v);
    if (s == nullptr) {
      throw_type(name + ": expected string, got " + std::string(kind_name(args[0])));
    }
    return ExprValue{name == "lower" ? to_lower_full(*s) : to_upper_full(*s)};
  }
  if (name == "string") {
    check_arity(name, args, 1, 1, "1");
    return ExprValue{args[0].display()};
  }
  if (name == "concat") {
    std::string out;
    // Each argument is turned into text by display, whatever its kind. No arguments give an empty
    // string.
    for (const ExprValue& a : args) out += a.display();
    return ExprValue{std::move(out)};
  }
  if (name == "coalesce") {
    for (ExprValue& a : args) {
      if (kind_of(a) != kNull) return std::move(a);
    }
    // Reached when every argument is null, and also when there are none.
    return ExprValue{};
  }
  if (name == "if") {
    check_arity(name, args, 3, 3, "3");
    // The condition follows the rules of truth, so null, 0 and an empty string choose the third
    // argument.
    return std::move(truth(args[0]) ? args[1] : args[2]);
  }
  if (name == "contains") {
    check_arity(name, args, 2, 2, "2");
    return two_strings(name, args);
  }
  if (name == "starts_with" || name == "ends_with") return two_strings(name, args);
  if (name == "year") {
    check_arity(name, args, 1, 1, "1");
    return ExprValue{date_field(args[0], 0, 4)};
  }
  if (name == "month") {
    check_arity(name, args, 1, 1, "1");
    return ExprValue{date_field(args[0], 5, 7)};
  }
  if (name == "day") {
    check_arity(name, args, 1, 1, "1");
    return ExprValue{date_field(args[0], 8, 10)};
  }
  if (name == "quarter") {
    check_arity(name, args, 1, 1, "1");
    // Shifting months to start at 0 makes each block of three share a quotient: month 7 gives 6 /
    // 3 + 1 = 3 and month 12 gives 11 / 3 + 1 = 4.
    return ExprValue{(date_field(args[0], 5, 7) - 1) / 3 + 1};
  }
  // A name in the wrong case, such as "ABS", ends here as well.
  throw EvalError::unknown_function(name);
}

}  // namespace tovlex::expr::detail
