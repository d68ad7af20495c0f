#include "engine/util/env.h"

#include <cstdlib>
#include <limits>

#include "engine/util/utf8.h"

namespace tovlex {

std::optional<std::string> env_string(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool env_flag(const char* name) { return std::getenv(name) != nullptr; }

std::optional<std::string_view> trim_unicode_space(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  return trim_unicode_white_space(text);
}

std::optional<std::uint64_t> parse_env_unsigned(std::string_view text) {
  auto trimmed = trim_unicode_space(text);
  if (!trimmed) return std::nullopt;
  std::string_view s = *trimmed;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> env_unsigned(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return parse_env_unsigned(v);
}

}  // namespace tovlex
