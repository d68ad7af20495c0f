#include "engine/languages/cypher/executor/value_coercion.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "engine/util/error.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher::executor {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// What a float text holds, after its syntax was checked.
struct FloatSyntax {
  enum class Kind : std::uint8_t { Number, Infinity, NaN } kind = Kind::Number;
  bool negative = false;
  // The unsigned decimal text (no sign), ready for std::from_chars.
  std::string_view digits;
  // Rough power of ten of the number's leading digit; decides between infinity and zero when
  // the value does not fit the type.
  std::int64_t magnitude = 0;
};

// Optional sign, then digits with an optional fraction (at least one digit in all) and an
// optional exponent with at least one digit; or a sign and one of inf, infinity and nan.
std::optional<FloatSyntax> check_float_syntax(std::string_view s) noexcept {
  FloatSyntax out;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    out.negative = s[i] == '-';
    ++i;
  }
  const std::string_view body = s.substr(i);
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    out.kind = FloatSyntax::Kind::Infinity;
    return out;
  }
  if (ascii_iequals(body, "nan")) {
    out.kind = FloatSyntax::Kind::NaN;
    return out;
  }
  out.digits = body;

  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  // Position of the first non-zero mantissa digit relative to the point: digits before the
  // point count up from 1, zeros after it count down.
  std::optional<std::int64_t> lead;
  std::int64_t leading_frac_zeros = 0;
  while (i < s.size() && is_digit(s[i])) {
    if (!lead && s[i] != '0') lead = 0;
    if (lead) ++*lead;
    ++int_digits;
    ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) {
      if (!lead) {
        if (s[i] != '0') {
          lead = -leading_frac_zeros;
        } else {
          ++leading_frac_zeros;
        }
      }
      ++frac_digits;
      ++i;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) {
      // Saturate: any exponent this large is out of range for every float type.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
      ++exp_digits;
      ++i;
    }
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;
  out.magnitude = lead.value_or(0) + exponent;
  return out;
}

template <class F>
std::optional<F> read_float_text(std::string_view text) noexcept {
  const std::optional<FloatSyntax> syntax = check_float_syntax(text);
  if (!syntax) return std::nullopt;
  F value = 0;
  switch (syntax->kind) {
    case FloatSyntax::Kind::Infinity: value = std::numeric_limits<F>::infinity(); break;
    case FloatSyntax::Kind::NaN: return std::numeric_limits<F>::quiet_NaN();
    case FloatSyntax::Kind::Number: {
      const char* first = syntax->digits.data();
      const char* last = first + syntax->digits.size();
      const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
      if (ec == std::errc::result_out_of_range) {
        // Beyond the type's range: too large reads as infinity, too small as zero.
        value = syntax->magnitude > 0 ? std::numeric_limits<F>::infinity() : F(0);
      } else if (ec != std::errc() || end != last) {
        return std::nullopt;
      }
      break;
    }
  }
  return syntax->negative ? -value : value;
}

// An optional sign followed only by ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> read_int64_text(std::string_view s) noexcept {
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) i = 1;
  if (i == s.size()) return std::nullopt;
  for (std::size_t j = i; j < s.size(); ++j) {
    if (!is_digit(s[j])) return std::nullopt;
  }
  // from_chars takes a leading '-' but not '+'.
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  const char* last = s.data() + s.size();
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || end != last) return std::nullopt;
  return v;
}

// The text between matching quotes with each backslash escape reduced to the character it
// guards; a backslash right before the closing quote has nothing to guard and stays.
std::string unescape_quoted(std::string_view inner) {
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size()) {
      out.push_back(inner[i + 1]);
      ++i;
    } else {
      out.push_back(inner[i]);
    }
  }
  return out;
}

bool is_quote(char c) noexcept { return c == '\'' || c == '"'; }

constexpr std::string_view kVectorShapeMessage =
    "vector_score(): query vector must be a list like [1.0, 2.0, ...]";

}  // namespace

std::optional<double> read_float64_text(std::string_view text) noexcept {
  return read_float_text<double>(text);
}

std::optional<float> read_float32_text(std::string_view text) noexcept {
  return read_float_text<float>(text);
}

ValueList value_as_list(const Value& v) {
  if (v.is_list()) return v.as_list();
  if (!v.is_string()) return {};
  const std::string_view t = trim_unicode_white_space(v.as_str());
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return {};
  if (t == "[]") return {};
  const std::vector<std::string_view> pieces = split_top_level(t.substr(1, t.size() - 2));
  ValueList out;
  out.reserve(pieces.size());
  for (std::string_view piece : pieces) out.push_back(parse_list_element(piece));
  return out;
}

std::vector<std::string_view> split_top_level(std::string_view text) {
  std::vector<std::string_view> pieces;
  bool in_quote = false;
  char opening = 0;
  std::int64_t depth = 0;  // unbalanced closers may drive it below zero; nothing checks that
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_quote(c)) {
      if (!in_quote) {
        in_quote = true;
        opening = c;
      } else if (c == opening && (i == 0 || text[i - 1] != '\\')) {
        in_quote = false;
      }
      continue;
    }
    if (in_quote) continue;
    switch (c) {
      case '(': case '[': case '{': ++depth; break;
      case ')': case ']': case '}': --depth; break;
      case ',':
        if (depth == 0) {
          pieces.push_back(text.substr(start, i - start));
          start = i + 1;
        }
        break;
      default: break;
    }
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

Value parse_list_element(std::string_view text) {
  const std::string_view t = trim_unicode_white_space(text);
  if (t.empty()) return Value::null();
  if (const auto i = read_int64_text(t)) return Value::int64(*i);
  if (const auto f = read_float64_text(t)) return Value::float64(*f);
  if (t == "true") return Value::boolean(true);
  if (t == "false") return Value::boolean(false);
  if (t == "null") return Value::null();
  if (t.size() >= 2 && is_quote(t.front()) && t.back() == t.front()) {
    return Value::string(unescape_quoted(t.substr(1, t.size() - 2)));
  }
  return Value::string(t);
}

std::vector<float> parse_vector_literal(std::string_view text) {
  const std::string_view t = trim_unicode_white_space(text);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') {
    throw EngineError::cypher_execution(std::string(kVectorShapeMessage));
  }
  if (t == "[]") return {};
  const std::string_view inner = t.substr(1, t.size() - 2);
  std::vector<float> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = inner.find(',', start);
    const std::string_view piece =
        trim_unicode_white_space(inner.substr(start, comma == std::string_view::npos ? inner.npos
                                                                            : comma - start));
    const std::optional<float> f = read_float32_text(piece);
    if (!f) {
      throw EngineError::cypher_execution("vector_score(): cannot parse '" + std::string(piece) +
                                          "' as a number");
    }
    out.push_back(*f);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace tovlex::cypher::executor
