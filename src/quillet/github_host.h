// The host of the GitHub web site: "github.com" unless the setting TOVLEX_GITHUB_WEB_HOST names
// another one as host or host:port (tests point it at a server on the loopback). Read each time
// it is used. A malformed setting (empty, a scheme, a path, stray characters) is ignored, so a
// typo can never turn a remote URL or a clone address into something else.
#pragma once

#include <string>

namespace tovlex::quillet {

inline constexpr const char* kGithubWebHostSetting = "TOVLEX_GITHUB_WEB_HOST";
inline constexpr const char* kDefaultGithubWebHost = "github.com";

std::string github_web_host();

// host or host:port: letters, digits, "-" and "." in the host, digits after one ":".
bool is_valid_web_host(const std::string& text);

}  // namespace tovlex::quillet
