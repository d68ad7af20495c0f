/*
 * Normalises names and checks link targets by scanning the text alone, without touching the file
 * system. Slugs are decoded as UTF-8 and classified with ICU, while the link functions work byte
 * by byte and change or compare ASCII only, which leaves multi-byte characters intact.
 */
#include "okf/slug.h"

#include <algorithm>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "engine/datatypes/unicode_case.h"

namespace tovlex::okf {

namespace {

// U8_NEXT gives a negative value for ill-formed bytes, so those act as separators.
bool is_word_char(UChar32 c) {
  if (c < 0) return false;
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  }
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const std::int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

std::string slugify(std::string_view text) {
  std::string out;
  std::string run;  // the current run of word characters, upper-cased when it ends
  bool pending = false;
  auto flush = [&] {
    if (run.empty()) return;
    out += to_upper_full(run);
    run.clear();
  };
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::int32_t length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (!is_word_char(c)) {
      pending = true;
      continue;
    }
    // The "_" is written only once a further kept character arrives, so " a, b! " gives "A_B" with
    // nothing at either end. The finished run must be flushed first to stand before it.
    if (pending && (!out.empty() || !run.empty())) {
      flush();
      out += '_';
    }
    pending = false;
    run.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  flush();
  return out;
}

}  // namespace tovlex::okf

namespace tovlex::okf::links {

std::string fold_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool separator = false;
  for (char c : text) {
    if (c == ' ' || c == '-' || c == '_') {
      if (!separator) out += '-';
      separator = true;
      continue;
    }
    separator = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // Runs are already collapsed, so one removal at each end is enough. Input "--" becomes "-" and
  // then empty, which is why the second test checks for emptiness again.
  if (!out.empty() && out.front() == '-') out.erase(0, 1);
  if (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

bool is_absolute_target(std::string_view t) {
  auto ascii_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!t.empty() && t.front() == '\\') return true;
  if (t.size() >= 3 && ascii_letter(t[0]) && t[1] == ':' && (t[2] == '/' || t[2] == '\\')) {
    return true;
  }
  if (t == "~" || t.starts_with("~/")) return true;
  if (t.size() >= 5) {
    static constexpr std::string_view kFile = "file:";
    bool same = true;
    for (std::size_t i = 0; i < 5; ++i) {
      char c = t[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kFile[i]) same = false;
    }
    if (same) return true;
  }
  return false;
}

// Tracks how many folders below the root the path stands. From "a/b", "../../x" goes 2, 1, 0, 1
// and passes, while a third ".." reaches -1 and is reported.
void resolve_relative_target(std::vector<std::string>& errors, std::string_view target,
                             std::string_view folder) {
  std::string message;
  if (is_absolute_target(target)) {
    message = "`" + std::string(target) + "` is an absolute filesystem path";
  } else {
    std::int64_t depth = 0;
    if (!folder.empty() && !target.starts_with('/')) {
      std::size_t start = 0;
      while (start <= folder.size()) {
        const std::size_t end = std::min(folder.find('/', start), folder.size());
        // Empty parts, as in "a//b", add no depth.
        if (end > start) ++depth;
        start = end + 1;
      }
    }
    std::size_t start = 0;
    while (start <= target.size()) {
      // Backslashes split too, so "..\x" counts as a step up.
      std::size_t end = target.find_first_of("/\\", start);
      if (end == std::string_view::npos) end = target.size();
      const std::string_view part = target.substr(start, end - start);
      if (part == "..") {
        // Tested at each step, not at the end: from the root, "../a" would finish at depth 0 yet
        // has already left the vault.
        if (--depth < 0) {
          message = "`" + std::string(target) + "` escapes the vault root";
          break;
        }
      } else if (!part.empty() && part != ".") {
        ++depth;
      }
      start = end + 1;
    }
  }
  if (message.empty()) return;
  if (std::find(errors.begin(), errors.end(), message) != errors.end()) return;
  errors.push_back(std::move(message));
}

}  // namespace tovlex::okf::links
