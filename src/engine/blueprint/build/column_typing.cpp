#include "engine/blueprint/build/column_typing.h"

#include <charconv>
#include <system_error>

namespace tovlex::blueprint::coltype {

std::optional<std::int64_t> plain_integer(std::string_view t) noexcept {
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    if (t.empty() || t[0] == '-') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace tovlex::blueprint::coltype
