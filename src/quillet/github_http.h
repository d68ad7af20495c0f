// The process-wide HTTP client of the GitHub tools, over libcurl (which stays inside the .cpp).
//
// One share handle (DNS cache, TLS sessions, connections) serves every thread; each thread keeps
// its own easy handle. Every request has an overall and a connect time-out of 30 s, follows at
// most 5 redirects (http and https only), checks TLS against the system CA bundle, and reads the
// status, the headers and the body of the final response whatever its status. libcurl drops a
// custom Authorization header on a redirect to another scheme, host or port, so a token is
// never forwarded off the host it was meant for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovlex::quillet {

struct HttpRequest {
  bool post = false;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"; "Name:" removes a header libcurl adds
  std::string body;                  // POST only
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response, in order

  // The first header of that name (letter case ignored), its value trimmed of blanks.
  std::optional<std::string> header(std::string_view name) const;
};

// A response (of any status), or the client's description of why none came.
struct HttpOutcome {
  std::optional<HttpResponse> response;
  std::string error;
  // False when the request never left (a URL libcurl cannot use, a refusal of our own): trying
  // again cannot help.
  bool sent = true;
};

class HttpAgent {
 public:
  HttpOutcome send(const HttpRequest& request);
};

// Built on first use, safe when several threads get there together; lives until the process ends.
HttpAgent& shared_http_agent();

// The parts of an absolute http(s) URL that decide where it goes: scheme and host lower-cased,
// the port filled in from the scheme when absent. None for anything else.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const UrlOrigin&) const = default;
};
std::optional<UrlOrigin> url_origin(const std::string& url);

// `text` (a path with an optional query) with every byte that a URL cannot carry as written
// percent-encoded: blanks, controls, "#", "\"", "<", ">", "\\", "^", "`", "{", "|", "}", bytes
// beyond ASCII, and a "%" not followed by two hex digits. Existing escapes and the separators
// "/", "?", "&", "=", "+" stay.
std::string encode_url_path_and_query(std::string_view text);

// localhost, 127.0.0.0/8 or ::1.
bool is_loopback_host(std::string_view host);

// Percent-encodes everything except the unreserved characters A-Z a-z 0-9 - . _ ~, so the text
// stays one path segment or one query value.
std::string percent_encode(std::string_view text);

}  // namespace tovlex::quillet
