/*
 * Splits UTF-8 text into lower-cased terms, one per call to next(). Each call resumes at pos_,
 * skips separators, scans one run of word characters, then hands out either a slice of text_ or a
 * rebuilt copy in lowered_. Bytes below 0x80 are classified by plain comparisons, and ICU is
 * consulted only above that. text_analyzer_tokenize drives the same loop and copies each term,
 * since a later call may overwrite lowered_.
 */
#include "engine/graph/text_index/analyzer.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace tovlex {

namespace {

bool ascii_word_byte(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool wide_word_char(UChar32 c) {
  if (c < 0) return false;  // ill-formed UTF-8
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const std::int8_t cat = u_charType(c);
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

// Appends the full lower-case mapping of `c` taken alone (root locale). Lower-casing a
// one-character string keeps the final-sigma rule, which looks at neighbours, out of play.
void append_lowered_char(std::string& out, UChar32 c) {
  // Two UTF-16 units hold any scalar value, as a surrogate pair at most.
  UChar src[2];
  std::int32_t src_len = 0;
  UBool bad = false;
  U16_APPEND(src, src_len, 2, c, bad);
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t dst_len = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || bad) {
    // Not reachable for a scalar value; keep the character rather than lose it.
    char buf[4];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(buf, static_cast<std::size_t>(n));
    return;
  }
  // The mapping can be longer than its source: U+0130 (2 bytes in UTF-8) comes back as two
  // characters, "i" and U+0307, 3 bytes in all.
  for (std::int32_t i = 0; i < dst_len;) {
    UChar32 d;
    U16_NEXT(dst, i, dst_len, d);
    char buf[4];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, d);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

bool TextTokenizer::next(std::string_view& term) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text_.data());
  const auto len = static_cast<std::int32_t>(text_.size());
  auto i = static_cast<std::int32_t>(pos_);
  // Skip separators.
  std::int32_t start = -1;
  while (i < len) {
    if (s[i] < 0x80) {
      if (ascii_word_byte(s[i])) {
        start = i;
        break;
      }
      ++i;
      continue;
    }
    const std::int32_t at = i;
    UChar32 c;
    // Moves i past the character even when it is ill-formed, so the loop always advances.
    U8_NEXT(s, i, len, c);
    if (wide_word_char(c)) {
      start = at;
      // Rewinds to the first character so that the scan below also tests it for a case change.
      i = at;
      break;
    }
  }
  if (start < 0) {
    pos_ = text_.size();
    return false;
  }
  // Scan the run, noting whether any character changes under lower-casing.
  bool changes = false;
  while (i < len) {
    if (s[i] < 0x80) {
      if (!ascii_word_byte(s[i])) break;
      if (s[i] >= 'A' && s[i] <= 'Z') changes = true;
      ++i;
      continue;
    }
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (!wide_word_char(c)) {
      // Steps back so that end excludes the separator just decoded.
      i = at;
      break;
    }
    if (u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_LOWERCASED)) changes = true;
  }
  const std::int32_t end = i;
  pos_ = static_cast<std::size_t>(end);
  if (!changes) {
    term = text_.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    return true;
  }
  lowered_.clear();
  for (std::int32_t j = start; j < end;) {
    if (s[j] < 0x80) {
      const unsigned char b = s[j++];
      lowered_.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
      continue;
    }
    UChar32 c;
    // The scan above accepted every character up to end, so c is not negative here.
    U8_NEXT(s, j, end, c);
    append_lowered_char(lowered_, c);
  }
  term = lowered_;
  return true;
}

std::vector<std::string> text_analyzer_tokenize(std::string_view text) {
  std::vector<std::string> out;
  TextTokenizer tok(text);
  std::string_view term;
  while (tok.next(term)) out.emplace_back(term);
  return out;
}

}  // namespace tovlex
