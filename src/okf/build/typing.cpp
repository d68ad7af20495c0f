/*
 * Brings single values to a declared type and applies this to whole rows. The row function looks
 * up each column's declared type and calls the coercion, which passes fitting values through,
 * converts between related kinds and hands texts to a parser. A parser that cannot read the whole
 * text gives no value; the row function then keeps the cell and adds a warning. Nothing here holds
 * state between calls, and the report is the only thing changed besides the row.
 */
#include "okf/build/typing.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "engine/blueprint/typing/cell_parse.h"
#include "engine/datatypes/date_parse.h"

namespace tovlex::okf {

namespace {

constexpr std::string_view kWhite = " \t\r\n\f\v";

std::string_view strip(std::string_view s) {
  const std::size_t a = s.find_first_not_of(kWhite);
  if (a == std::string_view::npos) return {};
  const std::size_t b = s.find_last_not_of(kWhite);
  return s.substr(a, b - a + 1);
}

// Nested lists are flattened into one line: a list of a and a list of b and c reads "a, b, c".
std::string display_text(const Value& v) {
  if (!v.is_list()) return v.to_display_string();
  std::string out;
  for (const Value& item : v.as_list()) {
    if (!out.empty()) out += ", ";
    out += item.is_list() ? display_text(item) : item.to_display_string();
  }
  return out;
}

// A decimal float (optional sign, fraction, exponent) or inf, infinity, nan in any case.
std::optional<double> parse_float_text(std::string_view text) {
  std::string_view s = strip(text);
  if (s.empty()) return std::nullopt;
  bool negative = false;
  // The sign is taken off by hand because from_chars does not accept a leading plus. A second sign
  // is refused below, as from_chars would otherwise read the minus in "+-5".
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  // from_chars would also read "nan(...)"; only the bare words count here.
  if (s.find('(') != std::string_view::npos) return std::nullopt;
  double out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  // The number must reach the end of the text, so "12px" and "0x10" are refused, and so is a value
  // out of a double's range such as "1e999".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -out : out;
}

// Exactly `n` ASCII digits at `s[at]`.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "%Y-%m-%d" then a separator, "%H:%M" and, when `with_seconds`, ":%S": the whole text, no
// fraction, no offset.
std::optional<Timestamp> local_date_time(std::string_view s, char separator, bool with_seconds) {
  // "2024-05-01T13:45:10" has 19 characters and the form without seconds 16. Checking the length
  // first keeps the fixed positions read below inside the text.
  const std::size_t size = with_seconds ? 19 : 16;
  if (s.size() != size || s[4] != '-' || s[7] != '-' || s[10] != separator || s[13] != ':') {
    return std::nullopt;
  }
  auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  auto h = digits(s, 11, 2), mi = digits(s, 14, 2);
  std::optional<int> sec = 0;
  if (with_seconds) {
    if (s[16] != ':') return std::nullopt;
    sec = digits(s, 17, 2);
  }
  if (!y || !mo || !d || !h || !mi || !sec) return std::nullopt;
  if (!cypher::date_is_valid(*y, *mo, *d) || *h > 23 || *mi > 59 || *sec > 59) return std::nullopt;
  Timestamp t;
  t.date = Date{static_cast<std::int32_t>(cypher::days_from_civil(*y, *mo, *d))};
  // Seconds since midnight: 13:45:10 gives 46800 + 2700 + 10 = 49510.
  t.seconds = static_cast<std::uint32_t>(*h * 3600 + *mi * 60 + *sec);
  return t;
}

// Readers run from the most complete form to the plainest. A bare date comes last and becomes
// midnight of that day; tried earlier, it could take a text that also carries a time.
std::optional<Timestamp> parse_datetime_text(std::string_view text) {
  const std::string_view s = strip(text);
  if (auto t = cypher::parse_rfc3339_utc(s)) return t;
  if (auto t = local_date_time(s, 'T', true)) return t;
  if (auto t = local_date_time(s, ' ', true)) return t;
  if (auto t = local_date_time(s, 'T', false)) return t;
  // A date and time in a form not read above is refused rather than cut to its date by the
  // date reader below.
  if (typing::parse_local_date_time_cell(s)) return std::nullopt;
  if (auto d = typing::parse_datetime_cell(s)) return Timestamp{*d, 0, 0};
  return std::nullopt;
}

// 2^63 as a double: the first value an Int64 cannot hold.
constexpr double kTwoTo63 = 9223372036854775808.0;

}  // namespace

std::optional<Value> coerce_declared(const Value& v, std::string_view type) {
  // Tested before the type, so an empty cell passes without a warning even under an unknown type
  // name.
  if (v.is_null()) return v;
  if (type == "string") return Value::string(display_text(v));
  if (type == "int") {
    if (v.is_unique_id()) return Value::int64(v.as_unique_id());
    if (v.is_int64()) return v;
    if (v.is_float64()) {
      const double f = v.as_float64();
      // A whole float outside the 64-bit range is not an integer this property can hold:
      // bringing it to the nearest limit would store a different number than the note wrote.
      if (std::isfinite(f) && f == std::trunc(f) && f >= -kTwoTo63 && f < kTwoTo63) {
        return Value::int64(static_cast<std::int64_t>(f));
      }
      return std::nullopt;
    }
    if (v.is_string()) {
      if (auto n = typing::integer::parse_integer_cell(v.as_str())) return Value::int64(*n);
    }
    return std::nullopt;
  }
  if (type == "float") {
    if (v.is_int64()) return Value::float64(static_cast<double>(v.as_int64()));
    if (v.is_float64()) return v;
    if (v.is_string()) {
      if (auto f = parse_float_text(v.as_str())) return Value::float64(*f);
    }
    return std::nullopt;
  }
  if (type == "bool") {
    if (v.is_boolean()) return v;
    if (v.is_string()) {
      if (auto b = typing::parse_bool_cell(v.as_str())) return Value::boolean(*b);
    }
    return std::nullopt;
  }
  if (type == "date") {
    if (v.is_date_time()) return v;
    // Keeps the day and drops the time of day; the datetime branch goes the other way by adding
    // midnight.
    if (v.is_timestamp()) return Value::date_time(v.as_timestamp().date);
    if (v.is_string()) {
      if (auto d = typing::parse_datetime_cell(v.as_str())) return Value::date_time(*d);
    }
    return std::nullopt;
  }
  if (type == "datetime") {
    if (v.is_timestamp()) return v;
    if (v.is_date_time()) return Value::timestamp(Timestamp{v.as_date(), 0, 0});
    if (v.is_string()) {
      if (auto t = parse_datetime_text(v.as_str())) return Value::timestamp(*t);
    }
    return std::nullopt;
  }
  if (type == "list") {
    if (v.is_list()) return v;
    return std::nullopt;
  }
  // An unknown type name gives no value, so a non-null cell declared with it stays as written and
  // is warned about.
  return std::nullopt;
}

void type_note_values(std::vector<Value>& values, const std::vector<std::string>& columns,
                      const std::map<std::string, std::string>& declared,
                      std::string_view node_type, std::string_view place, VaultReport& report) {
  const std::size_t n = std::min(values.size(), columns.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto it = declared.find(columns[i]);
    if (it == declared.end()) continue;
    // On failure the cell has not been touched, so the warning shows the value as it was written.
    if (std::optional<Value> typed = coerce_declared(values[i], it->second)) {
      values[i] = std::move(*typed);
    } else {
      report.warnings.push_back(fmt::format("`{}`: {}.{} is declared `{}` but holds {} — left as "
                                            "written",
                                            place, node_type, columns[i], it->second,
                                            display_text(values[i])));
    }
  }
}

}  // namespace tovlex::okf
