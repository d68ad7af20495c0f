/*
 * Turns the text of a bracketed list into values by recursive descent: read_list cuts the body at
 * top-level commas, read_item tells quoted, nested and bare pieces apart, and scalar_item gives
 * the bare ones a type. A nested list leads from read_item back into read_list, so the text's
 * nesting sets the recursion depth. No step reports an error: a piece that fits no typed form is
 * kept as text.
 */
#include "engine/languages/cypher/executor/scalar_functions/list_literal.h"

#include <charconv>
#include <string>
#include <system_error>

#include "engine/languages/cypher/executor/scalar_functions/unicode_text.h"
#include "engine/util/stack.h"

namespace tovlex::cypher {

namespace {

bool all_digits(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Value scalar_item(std::string_view item) {
  if (item == "null") return Value::null();
  if (item == "true") return Value::boolean(true);
  if (item == "false") return Value::boolean(false);
  std::string_view digits = item;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  // The plus sign is skipped because from_chars refuses it. An integer beyond the Int64 range
  // fails here and falls through to the float branch, so 9223372036854775808 becomes a Float64.
  if (all_digits(digits)) {
    std::int64_t v = 0;
    const char* first = item.data() + (item[0] == '+' ? 1 : 0);
    const auto [end, ec] = std::from_chars(first, item.data() + item.size(), v);
    if (ec == std::errc() && end == item.data() + item.size()) return Value::int64(v);
  }
  // The first-character test keeps words such as inf and nan as text, since from_chars would read
  // them as floats.
  if (!digits.empty() && ((digits[0] >= '0' && digits[0] <= '9') || digits[0] == '.')) {
    double d = 0;
    const char* first = item.data() + (item[0] == '+' ? 1 : 0);
    const auto [end, ec] = std::from_chars(first, item.data() + item.size(), d);
    if (ec == std::errc() && end == item.data() + item.size()) return Value::float64(d);
  }
  return Value::string(item);
}

Value read_item(std::string_view item);

ValueList read_list(std::string_view text) {
  // text is "[" ... "]"
  const std::string_view body = text.substr(1, text.size() - 2);
  ValueList out;
  std::size_t start = 0;
  char quote = 0;
  int depth = 0;
  // The index runs one past the end so that the last item, which no comma follows, is also stored.
  for (std::size_t i = 0; i <= body.size(); ++i) {
    if (i < body.size()) {
      const char c = body[i];
      if (quote != 0) {
        if (c == '\\') {
          ++i;
        } else if (c == quote) {
          quote = 0;
        }
        continue;
      }
      if (c == '\'' || c == '"') {
        quote = c;
        continue;
      }
      if (c == '[') ++depth;
      if (c == ']' && depth > 0) --depth;
      if (c != ',' || depth > 0) continue;
    }
    const std::string_view item = trim_whitespace(body.substr(start, i - start));
    if (!item.empty()) out.push_back(read_item(item));
    start = i + 1;
  }
  return out;
}

Value read_item(std::string_view item) {
  const char first = item.front();
  const char last = item.back();
  if (item.size() >= 2 && (first == '\'' || first == '"') && last == first) {
    std::string s;
    const std::string_view inner = item.substr(1, item.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
      s.push_back(inner[i]);
    }
    return Value::string(s);
  }
  if (item.size() >= 2 && first == '[' && last == ']') {
    Value out;
    // The input decides how deep this nests, so each level goes through ensure_stack.
    ensure_stack([&] { out = Value::list(read_list(item)); });
    return out;
  }
  return scalar_item(item);
}

}  // namespace

ValueList parse_list_literal(std::string_view text) { return read_list(text); }

ValueList value_as_list(const Value& v) {
  if (v.is_list()) return v.as_list();
  if (v.is_string()) {
    const std::string_view t = trim_whitespace(v.as_str());
    // The size test guards front() and back() on an empty text and assures read_list of two
    // brackets to strip.
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return read_list(t);
  }
  return {};
}

}  // namespace tovlex::cypher
