/*
 * Renders the steps of a JSON path and the message for a failed query parameter. The append
 * functions add to the end of the caller's string, so a path is built from the outermost step
 * inwards after its leading "$".
 */
#include "engine/param/param_path.h"

#include "engine/datatypes/format.h"
#include "engine/formats/json/json_sink.h"

namespace tovlex {

namespace {

bool is_plain_key(std::string_view key) noexcept {
  // An empty key would render as a bare "." that no reader can tell from a typo, so it takes
  // the quoted form.
  if (key.empty()) return false;
  for (const char c : key) {
    // Spelled-out ASCII ranges keep the result independent of the locale, and any byte of a
    // multi-byte UTF-8 character sends the key to the quoted form.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '_';
    if (!plain) return false;
  }
  return true;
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
  // Reached only by a value that is none of the enumerators.
  return "";
}

// A key of digits stays distinct from a position: the key "3" gives .3, while position 3 gives
// [3].
void append_path_key(std::string& out, std::string_view key) {
  if (is_plain_key(key)) {
    out.push_back('.');
    out.append(key);
  } else {
    out.push_back('[');
    append_json_string(out, key);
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
