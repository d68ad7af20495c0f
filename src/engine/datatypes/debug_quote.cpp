#include "engine/datatypes/debug_quote.h"

#include <cstdint>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "engine/util/utf8.h"

namespace tovlex {

namespace {

// Characters the debug text shows as \u{hex}: controls, format characters, surrogates, private
// use, unassigned code points, line, paragraph and space separators (the ordinary space
// excepted), and combining marks that extend a grapheme, which would otherwise fuse with the
// quote or the character before them.
bool needs_unicode_escape(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return c != U' ';
    default:
      return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

}  // namespace

void append_debug_quote(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
      s.remove_prefix(1);
      continue;
    }
    switch (c) {
      case '\t': out += "\\t"; s.remove_prefix(1); continue;
      case '\r': out += "\\r"; s.remove_prefix(1); continue;
      case '\n': out += "\\n"; s.remove_prefix(1); continue;
      case '\0': out += "\\0"; s.remove_prefix(1); continue;
      default: break;
    }
    char32_t cp = 0;
    // Surrogates encoded as three bytes are accepted here: they print escaped rather than as
    // bytes.
    const std::size_t n = utf8_decode_allowing_surrogates(s, cp);
    if (n == 0) {
      // Not UTF-8: the byte itself, so that the text still shows exactly what is stored.
      out += fmt::format("\\x{:02x}", c);
      s.remove_prefix(1);
      continue;
    }
    if (needs_unicode_escape(cp)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  out.push_back('"');
}

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_debug_quote(out, s);
  return out;
}

}  // namespace tovlex
