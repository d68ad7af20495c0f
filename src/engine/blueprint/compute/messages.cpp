/*
 * Turns error numbers into text, finds columns by exact header name for the steps, and checks the
 * leading characters of date-like text.
 */
#include "engine/blueprint/compute/messages.h"

#include <cstring>

#include <fmt/format.h>

#include "engine/util/utf8.h"

namespace tovlex::compute {

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

std::optional<std::size_t> name_eq(std::span<const std::string> headers, std::string_view name) {
  for (std::size_t i = 0; i < headers.size(); ++i)
    if (headers[i] == name) return i;
  return std::nullopt;
}

std::optional<std::size_t> iso_position(std::span<const std::string> headers) {
  return name_eq(headers, "iso");
}

// With headers a, b, c and group_by c, a the result is 2, 0, so group keys follow the group_by
// order and not the table's.
std::variant<std::vector<std::size_t>, std::string> check_group_columns(
    std::span<const std::string> group_by, std::span<const std::string> headers, bool chain) {
  std::vector<std::size_t> positions;
  positions.reserve(group_by.size());
  for (const std::string& name : group_by) {
    std::optional<std::size_t> at = name_eq(headers, name);
    if (!at)
      return chain ? fmt::format(msg::kChainGroupByMissing, name)
                   : fmt::format(msg::kAggregateGroupByMissing, name);
    positions.push_back(*at);
  }
  return positions;
}

// Text shorter than `n` is checked only as far as it goes, so an empty text gives false. For
// "2024/01" the result is false with n = 4 and true with n = 5.
bool utf8_char(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  while (!text.empty() && seen < n) {
    const char c = text.front();
    if (!((c >= '0' && c <= '9') || c == '-')) return true;
    const std::size_t len = utf8_sequence_length(text);
    text.remove_prefix(len == 0 ? 1 : len);
    ++seen;
  }
  return false;
}

std::string_view err_aggregate_misc() { return "string"; }

}  // namespace tovlex::compute
