#include "engine/formats/json/json_values.h"

#include <fmt/format.h>

#include "engine/datatypes/format.h"

namespace tovlex::json_value {

namespace {

std::uint64_t read_unsigned(JsonReader& r, std::uint64_t max, std::string_view expected) {
  int c = r.peek();
  if (c != '-' && !(c >= '0' && c <= '9')) r.fail_invalid_type(expected);
  JsonReader::Number n = r.read_number();
  switch (n.kind) {
    case JsonReader::Number::Kind::Unsigned:
      if (n.u > max) r.fail(fmt::format("invalid value: integer `{}`, expected {}", n.u, expected));
      return n.u;
    case JsonReader::Number::Kind::Negative:
      r.fail(fmt::format("invalid value: integer `{}`, expected {}", n.i, expected));
    case JsonReader::Number::Kind::Float: break;
  }
  // Let the reader describe the float the way every type error does.
  std::string text = format_float_type_error(n.f);
  r.fail(fmt::format("invalid type: floating point `{}`, expected {}", text, expected));
}

}  // namespace

std::uint8_t read_u8(JsonReader& r) {
  return static_cast<std::uint8_t>(read_unsigned(r, UINT8_MAX, "u8"));
}
std::uint32_t read_u32(JsonReader& r) {
  return static_cast<std::uint32_t>(read_unsigned(r, UINT32_MAX, "u32"));
}
std::uint64_t read_u64(JsonReader& r) { return read_unsigned(r, UINT64_MAX, "u64"); }
std::uint64_t read_count(JsonReader& r) { return read_unsigned(r, UINT64_MAX, "usize"); }

std::optional<std::uint64_t> read_optional_u64(JsonReader& r) {
  if (r.at_null()) return std::nullopt;
  return read_u64(r);
}

std::optional<double> read_optional_f64(JsonReader& r) {
  if (r.at_null()) return std::nullopt;
  int c = r.peek();
  if (c != '-' && !(c >= '0' && c <= '9')) r.fail_invalid_type("f64");
  JsonReader::Number n = r.read_number();
  switch (n.kind) {
    case JsonReader::Number::Kind::Unsigned: return static_cast<double>(n.u);
    case JsonReader::Number::Kind::Negative: return static_cast<double>(n.i);
    case JsonReader::Number::Kind::Float: return n.f;
  }
  return n.f;
}

bool read_bool(JsonReader& r) {
  int c = r.peek();
  if (c == 't' || c == 'f') {
    std::string what = r.describe_value();
    if (what == "boolean `true`") return true;
    if (what == "boolean `false`") return false;
  }
  r.fail_invalid_type("a boolean");
}

std::optional<bool> read_optional_bool(JsonReader& r) {
  if (r.at_null()) return std::nullopt;
  return read_bool(r);
}

std::string read_string(JsonReader& r) {
  if (r.peek() != '"') r.fail_invalid_type("a string");
  return r.read_string_token();
}

std::optional<std::string> read_optional_string(JsonReader& r) {
  if (r.at_null()) return std::nullopt;
  return read_string(r);
}

TextList read_vec(JsonReader& r) {
  TextList out;
  read_seq_elements(r, [&] { out.push_back(read_string(r)); });
  return out;
}

std::optional<std::pair<std::string, std::string>> read_text_entry(JsonReader& r, bool& first) {
  std::string key;
  if (!r.next_key(first, key)) return std::nullopt;
  std::string value = read_string(r);
  return std::make_pair(std::move(key), std::move(value));
}

TextMap read_text_map(JsonReader& r) {
  if (r.peek() != '{') r.fail_invalid_type("a map");
  r.open('{');
  TextMap out;
  bool first = true;
  while (auto entry = read_text_entry(r, first)) out[std::move(entry->first)] = std::move(entry->second);
  return out;
}

TypePropertyKey read_text_pair(JsonReader& r) {
  TypePropertyKey out;
  read_pair(r, [&] { out.first = read_string(r); }, [&] { out.second = read_string(r); });
  return out;
}

std::optional<TypePropertyKey> read_optional_text_pair(JsonReader& r) {
  if (r.at_null()) return std::nullopt;
  return read_text_pair(r);
}

}  // namespace tovlex::json_value
