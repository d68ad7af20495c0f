#include "okf/recipe_skip.h"

#include <cstdint>

#include <fmt/format.h>

namespace tovlex::okf {
namespace {

// The path's last component as a plain name: trailing separators and "." steps do not count
// as components, and a final ".." (or a bare root) has no name.
std::string_view last_plain_name(std::string_view path) {
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == "." && slash != std::string_view::npos) {
      path = path.substr(0, slash);
      continue;
    }
    if (last == "." || last == "..") return {};
    return last;
  }
}

// A copy of `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto cont = [&](std::size_t k) {
    return k < bytes.size() && (static_cast<unsigned char>(bytes[k]) & 0xC0) == 0x80;
  };
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = cont(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      const unsigned char c1 = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
      const bool ok1 = (c == 0xE0)   ? (c1 >= 0xA0 && c1 <= 0xBF)
                       : (c == 0xED) ? (c1 >= 0x80 && c1 <= 0x9F)
                                     : cont(i + 1);
      len = ok1 && cont(i + 2) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      const unsigned char c1 = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
      const bool ok1 = (c == 0xF0)   ? (c1 >= 0x90 && c1 <= 0xBF)
                       : (c == 0xF4) ? (c1 >= 0x80 && c1 <= 0x8F)
                                     : cont(i + 1);
      len = ok1 && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // A broken sequence is replaced once for its valid prefix (lead byte plus following
      // continuation bytes that still fit), the way a lossy decoder does.
      std::size_t skip = 1;
      if (c >= 0xC2 && c <= 0xF4) {
        const std::size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        const unsigned char c1 = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
        const bool ok1 = (c == 0xE0)   ? (c1 >= 0xA0 && c1 <= 0xBF)
                         : (c == 0xED) ? (c1 >= 0x80 && c1 <= 0x9F)
                         : (c == 0xF0) ? (c1 >= 0x90 && c1 <= 0xBF)
                         : (c == 0xF4) ? (c1 >= 0x80 && c1 <= 0x8F)
                                       : cont(i + 1);
        if (ok1) {
          skip = 2;
          while (skip < want && cont(i + skip)) ++skip;
        }
      }
      i += skip;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace

std::string skip_recipe_file(std::string_view path, std::string_view reason) {
  return fmt::format("`.tovlex/recipes/{}` was skipped: {}", utf8_lossy(last_plain_name(path)),
                     reason);
}

}  // namespace tovlex::okf
