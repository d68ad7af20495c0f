/*
 * Decodes, validates, writes and trims UTF-8 text without locale or shared state. Single
 * characters go through decode(), which the trimming functions use to step over white space. Whole
 * texts go through utf8_first_error(), which reports a position and a length instead of a code
 * point; utf8_lossy() and describe_invalid_utf8() build their output from that report.
 */
#include "engine/util/utf8.h"
#include "engine/util/utf8_refusal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tovlex {

namespace {

// The lead byte gives the length and the smallest value that length may carry; anything below
// it is an overlong form. Leads C0, C1 and F5..F7 fall out through that bound and the U+10FFFF
// ceiling, the rest of F8..FF and stray continuation bytes through the length.
template <bool kAllowSurrogates>
std::size_t decode(std::string_view s, char32_t& out) noexcept {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the loop, so that s[i] stays inside the view for a sequence cut short.
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // C1 BF gives 0x7F, below the two-byte minimum 0x80, and F5 80 80 80 gives 0x140000, above the
  // ceiling; both are refused.
  if (cp < min || cp > 0x10FFFF) return 0;
  if (!kAllowSurrogates && cp >= 0xD800 && cp <= 0xDFFF) return 0;
  // Written only after every check has passed, which keeps `out` untouched on failure.
  out = cp;
  return len;
}

}  // namespace

std::size_t utf8_decode(std::string_view s, char32_t& out) noexcept {
  return decode<false>(s, out);
}

std::size_t utf8_decode_allowing_surrogates(std::string_view s, char32_t& out) noexcept {
  return decode<true>(s, out);
}

std::optional<Utf8Error> utf8_first_error(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Skip ASCII eight bytes at a time: most stored text is mostly ASCII.
    while (i + 8 <= n) {
      std::uint64_t w;
      // memcpy because p + i need not be aligned for a 64-bit read.
      std::memcpy(&w, p + i, 8);
      // A set top bit in one of the eight bytes means non-ASCII; the single-byte steps below then
      // walk up to it.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The second byte's range makes a bad sequence show at the byte that makes it bad.
    const Utf8Lead lead = utf8_lead(c);
    if (lead.length == 0) return Utf8Error{i, 1};
    const std::size_t len = lead.length;
    const unsigned char lo = lead.second_low, hi = lead.second_high;
    // Count the bytes that continue the sequence correctly.
    std::size_t good = 1;
    for (std::size_t k = 1; k < len && i + k < n; ++k) {
      const unsigned char b = p[i + k];
      const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      // The offending byte is not counted, since it may start a character of its own: 61 E2 82 28
      // gives valid_up_to 1 and error_len 2, and 28 is left as a plain parenthesis.
      if (b < l || b > h) return Utf8Error{i, good};
      ++good;
    }
    if (good < len) return Utf8Error{i, 0};  // cut off by the end of the input
    i += len;
  }
  return std::nullopt;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_white_space_left(std::string_view s) noexcept {
  for (;;) {
    char32_t c = 0;
    const std::size_t n = utf8_decode(s, c);
    // A length of 0 covers both the end of the text and ill-formed bytes, so the loop ends on
    // either.
    if (n == 0 || !is_unicode_white_space(c)) return s;
    s.remove_prefix(n);
  }
}

std::string_view trim_unicode_white_space_right(std::string_view s) noexcept {
  while (!s.empty()) {
    // Step back over at most three continuation bytes to the start of the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t c = 0;
    const std::size_t n = utf8_decode(s.substr(start), c);
    // The character must reach exactly to the end. For 20 80 the step back lands on the space,
    // which decodes as one byte while two remain, so the stray 80 stays as content and trimming
    // stops.
    if (n != s.size() - start || !is_unicode_white_space(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string> split_comma_list_trimmed(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = s.find(',');
    // Without another comma the count is npos and substr takes the whole rest, so the last piece
    // is handled here before the return below.
    const std::string_view piece = trim_unicode_white_space(s.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

std::string_view trim_ascii_white_space(std::string_view s) noexcept {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto bad = utf8_first_error(s);
    if (!bad) {
      out += s;
      break;
    }
    out += s.substr(0, bad->valid_up_to);
    out += "\xEF\xBF\xBD";
    // error_len is 0 for a sequence cut off by the end of the text; skipping at least one byte
    // keeps the loop moving.
    const std::size_t skip = bad->error_len > 0 ? bad->error_len : 1;
    s.remove_prefix(std::min(s.size(), bad->valid_up_to + skip));
  }
  return out;
}

std::optional<std::string> describe_invalid_utf8(std::string_view text) {
  const std::optional<Utf8Error> bad = utf8_first_error(text);
  if (!bad) return std::nullopt;
  // A cut-off sequence has no length of its own, so the bytes left in the text are counted: with
  // E2 82 after six valid bytes, 8 - 6 = 2 bytes are shown, at byte 7.
  const std::size_t shown = std::min<std::size_t>(
      bad->error_len > 0 ? bad->error_len : text.size() - bad->valid_up_to, 4);
  std::string hex;
  for (std::size_t i = 0; i < shown; ++i) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const auto b = static_cast<unsigned char>(text[bad->valid_up_to + i]);
    if (i > 0) hex += ' ';
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xF];
  }
  const char* what = shown == 1 ? "the byte" : "the bytes";
  return std::string(what) + " " + hex + " at byte " + std::to_string(bad->valid_up_to + 1);
}

}  // namespace tovlex
