/*
 * Reads JSON text in one forward pass without building a tree: callers ask for the next key,
 * element, string or number and the reader moves pos_ over it. The JsonReader methods share pos_,
 * the nesting count budget_ and key_end_, and a failure throws JsonReadError with the line and
 * column worked out at that moment. The free functions at the end read records, variants, maps,
 * sequences and pairs through those methods and leave the contained values to callbacks. A
 * callback must consume exactly one value, since the loops then expect a comma or the closing
 * bracket.
 */
#include "engine/formats/json/json_reader.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "engine/datatypes/format.h"
#include "engine/formats/codec/compact.h"
#include "engine/util/utf8.h"

namespace tovlex {

// text_ is formatted from the member message_, because the parameter has been moved from. Members
// are initialised in declaration order, so message_ must be declared before text_.
JsonReadError::JsonReadError(std::string message, std::uint32_t line, std::uint32_t column)
    : message_(std::move(message)),
      line_(line),
      column_(column),
      text_(fmt::format("{} at line {} column {}", message_, line, column)) {}

namespace {

bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A string as type errors quote it: double quotes, with escapes for the quote, the backslash
// and control characters.
std::string quote_for_message(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string json_message_quote(std::string_view s) { return quote_for_message(s); }

// ---- position and errors ------------------------------------------------------------------------

int JsonReader::peek() {
  while (pos_ < in_.size() && is_ws(in_[pos_])) ++pos_;
  // The cast keeps byte 0xFF at 255, so it cannot be mistaken for the -1 that marks the end of
  // input.
  return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1;
}

void JsonReader::fail_pos(std::string message, std::size_t end) const {
  if (end > in_.size()) end = in_.size();
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (in_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  throw JsonReadError(std::move(message), line, static_cast<std::uint32_t>(end - line_start));
}

void JsonReader::fail(std::string message) const { fail_pos(std::move(message), pos_); }

// Points just past the last key next_key read. Call it before reading the value, whose own keys
// would replace key_end_.
void JsonReader::fail_after_key(std::string message) const {
  fail_pos(std::move(message), key_end_);
}

void JsonReader::fail_at_offset(std::size_t end, std::string message) const {
  fail_pos(std::move(message), end);
}

// Reports the character at pos_, which has not been consumed yet; at the end of input fail_pos
// pulls the offset back to the size.
void JsonReader::fail_at_next(std::string message) const {
  fail_pos(std::move(message), pos_ + 1);
}

void JsonReader::fail_invalid_length(std::size_t n, std::string_view expected) const {
  fail(fmt::format("invalid length {}, expected {}", n, expected));
}

// Scalars are consumed, so a malformed one is reported as a syntax error and a type error points
// after it. An opening bracket is only looked at, so that error points before it.
std::string JsonReader::describe_value() {
  int c = peek();
  switch (c) {
    case -1: fail("EOF while parsing a value");
    case 'n': expect_literal("null"); return "null";
    case 't': expect_literal("true"); return "boolean `true`";
    case 'f': expect_literal("false"); return "boolean `false`";
    case '"': return "string " + quote_for_message(read_string_token());
    case '[': return "sequence";
    case '{': return "map";
    default: break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n = read_number();
    switch (n.kind) {
      case Number::Kind::Unsigned: return fmt::format("integer `{}`", n.u);
      case Number::Kind::Negative: return fmt::format("integer `{}`", n.i);
      case Number::Kind::Float: return fmt::format("floating point `{}`", format_float_type_error(n.f));
    }
  }
  fail_at_next("expected value");
}

void JsonReader::fail_invalid_type(std::string_view expected) {
  std::string what = describe_value();
  fail(fmt::format("invalid type: {}, expected {}", what, expected));
}

// ---- scalars ------------------------------------------------------------------------------------

void JsonReader::expect_literal(std::string_view word) {
  // Only the word itself is compared: in nullx the x is left for the next read to refuse.
  for (char want : word) {
    if (pos_ >= in_.size()) fail("EOF while parsing a value");
    if (in_[pos_] != want) fail_at_next("expected ident");
    ++pos_;
  }
}

bool JsonReader::at_null() {
  if (peek() != 'n') return false;
  expect_literal("null");
  return true;
}

std::string JsonReader::read_string_token() {
  // Skipped without a test, so the caller must have seen the quote with peek first.
  ++pos_;  // the opening quote
  std::string out;
  for (;;) {
    std::size_t run = pos_;
    while (pos_ < in_.size()) {
      auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ > run) {
      std::string_view piece = in_.substr(run, pos_ - run);
      // A run stops only at ASCII bytes, so a multi-byte character is never split between two
      // checks.
      if (auto bad = binary_codec::first_utf8_error(piece)) {
        pos_ = run + bad->valid_up_to + 1;
        fail("invalid unicode code point");
      }
      out.append(piece);
    }
    if (pos_ >= in_.size()) fail("EOF while parsing a string");
    char c = in_[pos_++];
    if (c == '"') return out;
    if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (pos_ >= in_.size()) fail("EOF while parsing a string");
    char e = in_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&]() -> std::uint32_t {
          std::uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            if (pos_ >= in_.size()) fail("EOF while parsing a string");
            char h = in_[pos_++];
            v <<= 4;
            if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
            else fail("invalid escape");
          }
          return v;
        };
        std::uint32_t cp = hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= in_.size() || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') {
            if (pos_ >= in_.size()) fail("EOF while parsing a string");
            fail("unexpected end of hex escape");
          }
          pos_ += 2;
          std::uint32_t lo = hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
          // The two halves carry ten bits each: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200
          // = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: fail("invalid escape");
    }
  }
}

JsonReader::Number JsonReader::read_number() {
  std::size_t start = pos_;
  bool negative = false;
  if (in_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  auto digit_at = [&](std::size_t i) { return i < in_.size() && in_[i] >= '0' && in_[i] <= '9'; };
  if (pos_ >= in_.size()) fail("EOF while parsing a value");
  if (!digit_at(pos_)) fail_at_next("invalid number");
  // A leading zero must stand alone before the point or exponent: 0 and 0.5 pass, 01 is refused.
  if (in_[pos_] == '0') {
    ++pos_;
    if (digit_at(pos_)) fail_at_next("invalid number");
  } else {
    while (digit_at(pos_)) ++pos_;
  }
  bool is_float = false;
  if (pos_ < in_.size() && in_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= in_.size()) fail("EOF while parsing a value");
    if (!digit_at(pos_)) fail_at_next("invalid number");
    while (digit_at(pos_)) ++pos_;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (pos_ >= in_.size()) fail("EOF while parsing a value");
    if (!digit_at(pos_)) fail_at_next("invalid number");
    while (digit_at(pos_)) ++pos_;
  }
  std::string_view text = in_.substr(start, pos_ - start);
  Number n{};
  // The spelling decides the kind: 1 is Unsigned, 1.0 and 1e0 are Float. An integer too large for
  // 64 bits fails this conversion and goes on to the float path, so 18446744073709551616 reads as
  // about 1.8e19.
  if (!is_float) {
    std::string_view digits = negative ? text.substr(1) : text;
    std::uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (ec == std::errc() && p == digits.data() + digits.size()) {
      if (!negative) {
        n.kind = Number::Kind::Unsigned;
        n.u = u;
        return n;
      }
      // "-0" and negatives beyond the signed range read as floats, as the writer never makes
      // them.
      if (u != 0 && u <= (std::uint64_t{1} << 63)) {
        n.kind = Number::Kind::Negative;
        // 2^63 has no positive int64_t to negate, so the lowest value is named directly.
        n.i = u == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(u);
        return n;
      }
    }
  }
  double f = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow has no value.
    bool huge = false;
    auto epos = text.find_first_of("eE");
    if (epos == std::string_view::npos || text.find('-', epos) == std::string_view::npos)
      huge = true;
    if (huge) fail("number out of range");
    f = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || std::isinf(f)) {
    fail("number out of range");
  }
  n.kind = Number::Kind::Float;
  n.f = f;
  return n;
}

// ---- containers ---------------------------------------------------------------------------------

void JsonReader::open(char bracket) {
  (void)bracket;
  // The level that would bring the budget to zero is refused: a budget of 3 admits two nested
  // brackets. The count is put back because this bracket is not entered. Entered levels are given
  // back through close_level when their closing bracket is read.
  if (--budget_ == 0) {
    ++budget_;
    fail_at_next("recursion limit exceeded");
  }
  ++pos_;
}

// Start with first set to true and read one value after each true result. On true the colon has
// been consumed and pos_ stands before the value; on false the closing brace has been consumed,
// its level is closed and key is left as it was.
bool JsonReader::next_key(bool& first, std::string& key) {
  int c = peek();
  if (first) {
    first = false;
    if (c == '}') {
      ++pos_;
      close_level();
      return false;
    }
  } else {
    if (c == '}') {
      ++pos_;
      close_level();
      return false;
    }
    if (c == -1) fail("EOF while parsing an object");
    if (c != ',') fail_at_next("expected `,` or `}`");
    ++pos_;
    c = peek();
    if (c == '}') fail_at_next("trailing comma");
  }
  if (c == -1) fail("EOF while parsing an object");
  if (c != '"') fail_at_next("key must be a string");
  key = read_string_token();
  key_end_ = pos_;
  c = peek();
  if (c == -1) fail("EOF while parsing an object");
  if (c != ':') fail_at_next("expected `:`");
  ++pos_;
  return true;
}

// The closing bracket is tested first, so it ends an empty list as well as a full one. True means
// only that an element is due: in [,1] the comma is left for the value's reader to refuse.
bool JsonReader::next_element(bool& first) {
  int c = peek();
  if (c == ']') {
    ++pos_;
    close_level();
    return false;
  }
  if (first) {
    first = false;
  } else {
    if (c == -1) fail("EOF while parsing a list");
    if (c != ',') fail_at_next("expected `,` or `]`");
    ++pos_;
    c = peek();
    if (c == ']') fail_at_next("trailing comma");
  }
  if (c == -1) fail("EOF while parsing a list");
  return true;
}

// Skipped input gets the same syntax checks as input that is kept, and the recursion is bounded by
// the budget that open counts down.
void JsonReader::skip_value() {
  int c = peek();
  switch (c) {
    case -1: fail("EOF while parsing a value");
    case 'n': expect_literal("null"); return;
    case 't': expect_literal("true"); return;
    case 'f': expect_literal("false"); return;
    case '"': read_string_token(); return;
    case '[': {
      open('[');
      bool first = true;
      while (next_element(first)) skip_value();
      return;
    }
    case '{': {
      open('{');
      bool first = true;
      std::string key;
      while (next_key(first, key)) skip_value();
      return;
    }
    default: break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    read_number();
    return;
  }
  fail_at_next("expected value");
}

// Reads {"tag": and stops before the value. The caller reads that one value and then calls
// close_tagged_object, which gives the level back.
std::string JsonReader::open_tagged_object() {
  open('{');
  int c = peek();
  if (c == -1) fail("EOF while parsing a value");
  if (c == '}') fail_at_next("expected value");
  if (c != '"') fail_at_next("key must be a string");
  std::string tag = read_string_token();
  c = peek();
  if (c == -1) fail("EOF while parsing an object");
  if (c != ':') fail_at_next("expected `:`");
  ++pos_;
  return tag;
}

// Only the closing brace is accepted here, so a second key is refused at its comma.
void JsonReader::close_tagged_object() {
  int c = peek();
  if (c == -1) fail("EOF while parsing an object");
  if (c != '}') fail_at_next("expected value");
  ++pos_;
  close_level();
}

void JsonReader::finish() {
  if (peek() != -1) fail_at_next("trailing characters");
}

// ---- records, variants, maps and sequences ------------------------------------------------------

void read_record_object(JsonReader& r, std::span<const RecordField> fields,
                        const std::function<void(std::size_t)>& read_field,
                        const std::function<void(std::string key)>& unknown) {
  r.open('{');
  std::vector<bool> seen(fields.size(), false);
  bool first = true;
  std::string key;
  while (r.next_key(first, key)) {
    std::size_t i = 0;
    while (i < fields.size() && fields[i].name != key &&
           (fields[i].alias.empty() || fields[i].alias != key))
      ++i;
    if (i == fields.size()) {
      unknown(std::move(key));
      continue;
    }
    // seen goes by field index, so a name and its alias in one object count as a repeat. The test
    // runs before the value is read, while key_end_ still marks this key.
    if (seen[i]) r.fail_after_key(fmt::format("duplicate field `{}`", fields[i].name));
    seen[i] = true;
    read_field(i);
  }
  // Absent fields that are not Required get no callback, so the caller must have set their
  // starting values. If several Required ones are missing, the first in field order is reported.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].rule == FieldRule::Required)
      r.fail(fmt::format("missing field `{}`", fields[i].name));
  }
}

void read_record(JsonReader& r, std::string_view name, std::span<const RecordField> fields,
                 const std::function<void(std::size_t)>& read_field, ExtraElements extra) {
  int c = r.peek();
  if (c == '{') {
    read_record_object(r, fields, read_field, [&](const std::string&) { r.skip_value(); });
    return;
  }
  if (c == '[') {
    r.open('[');
    bool first = true;
    std::size_t i = 0;
    // In the array form elements belong to fields by position, so reordering fields changes which
    // input is accepted.
    for (; i < fields.size(); ++i) {
      if (!r.next_element(first)) {
        // Only Default fields may be absent here, which is stricter than the object form. With two
        // elements for three fields, the last not Default, the message says "invalid length 2".
        for (std::size_t j = i; j < fields.size(); ++j) {
          if (fields[j].rule != FieldRule::Default)
            r.fail_invalid_length(j, fmt::format("struct {} with {} elements", name, fields.size()));
        }
        return;
      }
      read_field(i);
    }
    if (!r.next_element(first)) return;
    if (extra == ExtraElements::Trailing) r.fail_at_next("trailing characters");
    // The surplus is read to the end so that the message can give the full length: five elements
    // for three fields count 4, then 5.
    std::size_t n = fields.size();
    do {
      r.skip_value();
      ++n;
    } while (r.next_element(first));
    r.fail(fmt::format("invalid length {}, expected {} elements in sequence", n, fields.size()));
  }
  r.fail_invalid_type(fmt::format("struct {}", name));
}

// The wording follows the number of names: `a`, then `a` or `b`, then one of `a`, `b`, `c`.
std::string unknown_variant_message(std::string_view given,
                                    std::span<const std::string_view> names) {
  std::string expected;
  if (names.empty()) {
    expected = "there are no variants";
  } else if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", given, expected);
}

// Accepts "name" and {"name": null} alike and returns the index into names, so callers depend on
// the order of that list. An unknown name is reported before its value is looked at.
std::size_t read_unit_variant(JsonReader& r, std::span<const std::string_view> names) {
  auto lookup = [&](const std::string& s) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) return i;
    r.fail(unknown_variant_message(s, names));
  };
  int c = r.peek();
  if (c == '"') return lookup(r.read_string_token());
  if (c != '{') r.fail_invalid_type("variant identifier");
  std::size_t index = lookup(r.open_tagged_object());
  // The variant carries no data: its value must be null.
  if (!r.at_null()) r.fail_invalid_type("unit");
  r.close_tagged_object();
  return index;
}

// Repeated keys are passed on in input order, leaving their meaning to the callback. Moving key
// out is fine, as next_key assigns a new string before the next use.
void read_map_entries(JsonReader& r, const std::function<void(std::string key)>& read_value) {
  if (r.peek() != '{') r.fail_invalid_type("a map");
  r.open('{');
  bool first = true;
  std::string key;
  while (r.next_key(first, key)) read_value(std::move(key));
}

void read_seq_elements(JsonReader& r, const std::function<void()>& read_element) {
  if (r.peek() != '[') r.fail_invalid_type("a sequence");
  r.open('[');
  bool first = true;
  while (r.next_element(first)) read_element();
}

// Both elements are required and a third is refused: [1] fails with "invalid length 1, expected a
// tuple of size 2".
void read_pair(JsonReader& r, const std::function<void()>& first_value,
               const std::function<void()>& second_value) {
  static constexpr std::string_view kTuple = "a tuple of size 2";
  if (r.peek() != '[') r.fail_invalid_type(kTuple);
  r.open('[');
  bool first = true;
  if (!r.next_element(first)) r.fail_invalid_length(0, kTuple);
  first_value();
  if (!r.next_element(first)) r.fail_invalid_length(1, kTuple);
  second_value();
  if (r.next_element(first)) r.fail_at_next("trailing characters");
}

}  // namespace tovlex
