#include "quillet/server/client_roots.h"

#include <fmt/format.h>

#include "engine/datatypes/debug_quote.h"
#include "engine/util/utf8.h"

namespace tovlex::quillet {
namespace {

RootResult root_error(std::string text) { return RootResult{false, std::move(text)}; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

RootResult root_uri_to_path(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  const std::string_view scheme = colon == std::string_view::npos ? uri : uri.substr(0, colon);
  if (colon == std::string_view::npos || !ascii_iequals(scheme, "file")) {
    return root_error(fmt::format("only file:// roots are supported (got {})", debug_quote(scheme)));
  }
  std::string_view rest = uri.substr(colon + 1);
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));

  std::string_view path = rest;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (!authority.empty() && !ascii_iequals(authority, "localhost")) {
      return root_error(fmt::format(
          "host {} is not this machine; only file:// URIs with an empty host or `localhost` name a "
          "local path",
          debug_quote(authority)));
    }
  }
  if (path.empty()) return root_error("no path component");

  if (path.find('%') == std::string_view::npos) {
    if (path.front() != '/') return root_error(fmt::format("path {} is not absolute", path));
    return RootResult{true, std::string(path)};
  }

  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      decoded.push_back(path[i]);
      continue;
    }
    if (path.size() - i < 3) {
      return root_error(fmt::format("truncated percent-escape in {}", debug_quote(path)));
    }
    const std::string_view pair = path.substr(i + 1, 2);
    if (!is_valid_utf8(pair)) {
      return root_error(fmt::format("invalid percent-escape in {}", debug_quote(path)));
    }
    const int hi = hex_digit(pair[0]);
    const int lo = hex_digit(pair[1]);
    if (hi < 0 || lo < 0) {
      return root_error(
          fmt::format("invalid percent-escape `%{}` in {}", pair, debug_quote(path)));
    }
    decoded.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!is_valid_utf8(decoded)) {
    return root_error(fmt::format("percent-decoded {} is not valid UTF-8", debug_quote(path)));
  }
  if (decoded.empty() || decoded.front() != '/') {
    return root_error(fmt::format("path {} is not absolute", decoded));
  }
  return RootResult{true, std::move(decoded)};
}

}  // namespace tovlex::quillet
