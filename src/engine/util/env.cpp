#include "engine/util/env.h"

#include <cstdlib>
#include <limits>

#include <utf8proc.h>

namespace tovlex {

namespace {

// The White_Space property of Unicode.
bool is_unicode_space(std::int32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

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
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto len = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t pos = 0;
  utf8proc_ssize_t first = -1;  // start of the first non-space character
  utf8proc_ssize_t end = 0;     // end of the last non-space character
  while (pos < len) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p + pos, len - pos, &c);
    if (n <= 0) return std::nullopt;
    if (!is_unicode_space(c)) {
      if (first < 0) first = pos;
      end = pos + n;
    }
    pos += n;
  }
  if (first < 0) return std::string_view();
  return text.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first));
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
