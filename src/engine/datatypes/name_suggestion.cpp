#include "engine/datatypes/name_suggestion.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "engine/datatypes/unicode_case.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {
namespace {

// The characters of a UTF-8 text after the full lower-case mapping of the whole text, where one
// character may become several ("İ" gives "i" and a combining dot), so that names differing only
// in letter case are at distance 0 whatever their script. Bytes that are not UTF-8 count as one
// character each.
std::vector<char32_t> lowered_chars(std::string_view s, bool fold_case = true) {
  const std::string lowered = fold_case ? to_lower_full(s) : std::string(s);
  std::string_view rest = lowered;
  std::vector<char32_t> out;
  out.reserve(rest.size());
  while (!rest.empty()) {
    char32_t cp = 0;
    const std::size_t n = utf8_decode(rest, cp);
    if (n == 0) {
      out.push_back(0xFFFD);
      rest.remove_prefix(1);
      continue;
    }
    out.push_back(cp);
    rest.remove_prefix(n);
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::size_t osa_distance(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  const std::size_t m = b.size();
  std::vector<std::size_t> prev2(m + 1), prev(m + 1), cur(m + 1);
  for (std::size_t j = 0; j <= m; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        cur[j] = std::min(cur[j], prev2[j - 2] + 1);
      }
    }
    std::swap(prev2, prev);
    std::swap(prev, cur);
  }
  return prev[m];
}

}  // namespace

std::string suggest_closest_name(std::string_view name, const std::vector<std::string>& candidates,
                                 bool fold_case) {
  const std::size_t limit = std::max<std::size_t>(char_count(name), 3) / 3;
  const std::vector<char32_t> lowered = lowered_chars(name, fold_case);
  const std::string* best = nullptr;
  std::size_t best_distance = 0;
  for (const auto& c : candidates) {
    if (c == name) continue;
    const std::size_t d = osa_distance(lowered, lowered_chars(c, fold_case));
    if (d <= limit && (best == nullptr || d < best_distance)) {
      best = &c;
      best_distance = d;
    }
  }
  return best ? fmt::format(" Did you mean '{}'?", *best) : std::string();
}

}  // namespace tovlex::cypher
