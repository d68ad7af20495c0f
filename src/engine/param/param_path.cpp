#include "engine/param/param_path.h"

#include "engine/datatypes/format.h"

namespace tovlex {

namespace {

bool is_plain_key(std::string_view key) noexcept {
  // An empty key would render as a bare "." that no reader can tell from a typo, so it takes
  // the quoted form.
  if (key.empty()) return false;
  for (const char c : key) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '_';
    if (!plain) return false;
  }
  return true;
}

// The key as a JSON string literal: quotes, backslashes and control characters escaped,
// everything else (UTF-8 included) as is.
void append_json_string_literal(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string_view param_decode_phrase(ParamDecodeKind kind) noexcept {
  switch (kind) {
    case ParamDecodeKind::IntegerOutOfRange:
      return "integer is outside the signed 64-bit range";
    case ParamDecodeKind::FloatOutOfRange:
      return "number is outside the finite 64-bit float range";
    case ParamDecodeKind::InvalidTaggedValue:
      return "is a tagged date, datetime or duration with an invalid payload";
  }
  return "";
}

void append_path_key(std::string& out, std::string_view key) {
  if (is_plain_key(key)) {
    out.push_back('.');
    out.append(key);
  } else {
    out.push_back('[');
    append_json_string_literal(out, key);
    out.push_back(']');
  }
}

void append_path_index(std::string& out, std::uint64_t index) {
  out.push_back('[');
  append_uint(out, index);
  out.push_back(']');
}

void append_path_segment(std::string& out, const JsonPathSegment& segment) {
  if (segment.is_index()) {
    append_path_index(out, segment.position());
  } else {
    append_path_key(out, segment.key_name());
  }
}

std::string ParamDecodeError::message() const {
  std::string out = "Query parameter ";
  out += path;
  out.push_back(' ');
  out += param_decode_phrase(kind);
  return out;
}

}  // namespace tovlex
