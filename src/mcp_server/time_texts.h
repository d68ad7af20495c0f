// The time and path texts of the served-graph messages: a UTC time stamp, a short age ("3m",
// "1h 5m") and a path made absolute without touching the file system. They hold no state and
// read nothing but the clock and the current directory.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tovlex::mcp_server {

using SystemTime = std::chrono::system_clock::time_point;

// "2026-12-15T17:42:56Z": UTC, whole seconds (a fraction is dropped, also before the epoch).
std::string utc_timestamp(SystemTime time);

// The whole seconds from `time` to now as "59s", "59m", "1h 1m" or "1d 1h"; a time in the future
// is "0s".
std::string ago_text(SystemTime time);
// The same against a given `now`.
std::string ago_text(SystemTime time, SystemTime now);

// `path` joined onto the current directory unless it is absolute, then normalised by its
// components alone: "." dropped, ".." removing the component before it (none at the root).
// Symbolic links are not resolved. None when the current directory cannot be read.
std::optional<std::string> absolute_path(std::string_view path);
// The same with `cwd` (an absolute path) as the current directory.
std::string absolute_path(std::string_view path, std::string_view cwd);

}  // namespace tovlex::mcp_server
