// The HTTP side of the CSV side server: a small read-only HTTP/1.0 and 1.1 file server on the
// IPv4 loopback address that serves the files of one directory. Request paths are taken as
// they arrive (no percent-decoding, no normalisation), so a name either is a plain file name in
// the directory or is refused.
//
// The listener runs its accept loop and connections on a thread of its own; they end when the
// listener object goes away. Asio stays inside csv_http_listener.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovlex::mcp_server {

// What every connection of a running side server shares; never changed once built.
struct CsvHttpState {
  std::string dir;                         // as configured, not canonicalised
  std::optional<std::string> cors_origin;  // sent as Access-Control-Allow-Origin when set
  std::uint16_t port = 0;                  // the port actually bound
  // Whether a file of the directory (its name and contents) is a result this server wrote; only
  // those are served, whatever else is put there. Unset: nothing is served.
  std::function<bool(std::string_view name, std::string_view bytes)> written_here;
};

// One request as far as the answer depends on it.
struct CsvHttpRequest {
  std::string_view method;
  std::string_view target;               // the request target as it arrived
  std::optional<std::string_view> host;  // the Host header, when sent
};

struct CsvHttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;
};

// A plain answer (every answer but a served file): the CORS headers and `body` as bytes.
CsvHttpResponse csv_http_response(int status, const std::optional<std::string>& origin,
                                  std::string body);

// Whether a Host header names this server: "127.0.0.1" or "localhost" with the bound port. A
// page served from another name that resolves to 127.0.0.1 (DNS rebinding) sends its own name.
bool csv_http_host_allowed(std::string_view host, std::uint16_t port);

// The answer to one request. A request without a Host header, or whose absolute-form target
// names another authority, is refused (400); a Host naming another server is refused (403).
CsvHttpResponse serve_csv_file(const CsvHttpRequest& request, const CsvHttpState& state);

// A listening socket on 127.0.0.1.
class CsvHttpListener {
 public:
  // Binds 127.0.0.1:`port` (0: the system chooses). Throws quillet::Error
  // "csv_http_server: bind {addr} failed" or "csv_http_server: bound listener has no local
  // address", each over the system's error.
  explicit CsvHttpListener(std::uint16_t port);
  ~CsvHttpListener();
  CsvHttpListener(const CsvHttpListener&) = delete;
  CsvHttpListener& operator=(const CsvHttpListener&) = delete;

  std::uint16_t port() const;

  // Starts the accept loop, serving every connection with `state`, and returns at once. Called
  // once. The loop and its connections end, and the port closes, when the listener goes away.
  void serve_csv_http(std::shared_ptr<const CsvHttpState> state);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovlex::mcp_server
