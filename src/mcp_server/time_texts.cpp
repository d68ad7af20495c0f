/*
 * Turns times and paths into short texts by arithmetic and string work alone. The forms of
 * ago_text and absolute_path that lack a `now` or `cwd` fetch it from the system and hand over to
 * the fuller form, whose result depends on its arguments only.
 */
#include "mcp_server/time_texts.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "engine/datatypes/format.h"

namespace tovlex::mcp_server {

std::string utc_timestamp(SystemTime time) {
  // floor rounds down where duration_cast would round towards zero: half a second before the epoch
  // becomes -1, not 0.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch());
  return format_rfc3339_utc_z(static_cast<std::int64_t>(seconds.count()));
}

std::string ago_text(SystemTime time) { return ago_text(time, std::chrono::system_clock::now()); }

std::string ago_text(SystemTime time, SystemTime now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - time).count();
  const std::uint64_t s = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m", s / 60);
  if (s < 86400) return fmt::format("{}h {}m", s / 3600, (s % 3600) / 60);
  return fmt::format("{}d {}h", s / 86400, (s % 86400) / 3600);
}

std::string absolute_path(std::string_view path, std::string_view cwd) {
  std::string joined;
  if (!path.empty() && path.front() == '/') {
    joined.assign(path);
  } else {
    joined.assign(cwd);
    joined.push_back('/');
    joined.append(path);
  }
  // These views point into `joined`, so it must stay unchanged until `out` has been built.
  std::vector<std::string_view> kept;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string out;
  for (const std::string_view part : kept) {
    out.push_back('/');
    out.append(part);
  }
  if (out.empty()) out = "/";
  return out;
}

std::optional<std::string> absolute_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return absolute_path(path, "/");
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    // Only ERANGE, a buffer too small for the path, is worth a retry. The size doubles from 4096
    // bytes, and the last attempt is made with 2 MiB.
    if (errno != ERANGE || buffer.size() > (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  return absolute_path(path, std::string_view(buffer.data()));
}

}  // namespace tovlex::mcp_server
