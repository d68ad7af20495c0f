/*
 * Picks the host of the GitHub web site from an environment setting and falls back to the built-in
 * default when the setting is absent or fails the syntax check.
 */
#include "quillet/github_host.h"

#include "engine/util/env.h"

namespace tovlex::quillet {

bool is_valid_web_host(const std::string& text) {
  const std::size_t colon = text.find(':');
  const std::string host = text.substr(0, colon);
  if (host.empty() || host.front() == '-' || host.front() == '.') return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  if (colon == std::string::npos) return true;
  // The port is everything after the first colon, so "a:80:81" fails at its second colon and "a:"
  // at the empty port.
  const std::string port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string github_web_host() {
  if (auto v = env_nonempty(kGithubWebHostSetting); v && is_valid_web_host(*v)) return *v;
  return kDefaultGithubWebHost;
}

}  // namespace tovlex::quillet
