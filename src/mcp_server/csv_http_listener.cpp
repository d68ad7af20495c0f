// One of the few files that see Asio: it compiles slowly, so nothing else includes it.
#include "mcp_server/csv_http_listener.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "quillet/error.h"
#include "quillet/server/logging.h"
#include "engine/util/thread_start.h"

namespace tovlex::mcp_server {

namespace {

namespace log = quillet::log;
using asio::ip::tcp;
using quillet::Error;

constexpr std::string_view kCsvHttpTarget = "tovlex_mcp_server::csv_http";
// A request head larger than this is refused; result names are short and clients send little.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void set_cloexec(int fd) {
  // Child processes of the server (git, a self-test's server) must not keep the port open.
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

// The authority of an absolute-form request target ("http://host:port/..."), none for the
// origin form.
std::optional<std::string_view> target_authority(std::string_view target) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (target.size() >= scheme.size() && iequals(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      return target.substr(0, target.find_first_of("/?#"));
    }
  }
  return std::nullopt;
}

// The path part of a request target: the origin form as it is, an absolute form without its
// scheme and authority; the query is cut off.
std::string_view target_path(std::string_view target) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (target.size() >= scheme.size() && iequals(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      const std::size_t slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
      break;
    }
  }
  const std::size_t query = target.find('?');
  if (query != std::string_view::npos) target = target.substr(0, query);
  return target;
}

// Whether `file` is `dir` or lies below it, compared by components.
bool within(const std::filesystem::path& dir, const std::filesystem::path& file) {
  auto d = dir.begin();
  auto f = file.begin();
  for (; d != dir.end(); ++d, ++f) {
    if (f == file.end() || *d != *f) return false;
  }
  return true;
}

// The whole of a regular file, or nothing. Opened without blocking so that a FIFO in the
// directory cannot stall the server.
std::optional<std::string> read_regular_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[kReadChunk];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        out = std::move(bytes);
        break;
      }
      bytes.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// ---- request heads ------------------------------------------------------------------------

struct RequestHead {
  std::string method;
  std::string target;
  int minor = 1;  // HTTP/1.minor
  std::optional<std::string> host;
  std::optional<std::uint64_t> content_length;
  bool transfer_encoding = false;
  bool connection_close = false;
  bool connection_keep_alive = false;
};

enum class HeadError : std::uint8_t { None, Malformed, Http2Preface, Version };

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char);
}

// Where the head in `buf` ends (after its blank line), npos while it is incomplete. Empty lines
// before the request line are skipped as the protocol allows; `start` is where it begins.
std::size_t head_end(std::string_view buf, std::size_t& start) {
  start = 0;
  while (start < buf.size() && (buf[start] == '\r' || buf[start] == '\n')) ++start;
  const std::size_t crlf = buf.find("\r\n\r\n", start);
  const std::size_t lf = buf.find("\n\n", start);
  std::size_t end = std::string_view::npos;
  if (crlf != std::string_view::npos) end = crlf + 4;
  if (lf != std::string_view::npos) end = std::min(end, lf + 2);
  return end;
}

void for_each_token(std::string_view list, auto&& fn) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    fn(trim_ows(list.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

HeadError parse_head(std::string_view head, RequestHead& out) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    std::size_t nl = head.find('\n');
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    head.remove_prefix(std::min(head.size(), nl + 1));
    if (line.empty()) break;
    lines.push_back(line);
  }
  if (lines.empty()) return HeadError::Malformed;
  const std::string_view request_line = lines.front();
  const std::size_t sp1 = request_line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || request_line.find(' ', sp2 + 1) != std::string_view::npos) {
    return HeadError::Malformed;
  }
  const std::string_view method = request_line.substr(0, sp1);
  const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = request_line.substr(sp2 + 1);
  if (method == "PRI" && version == "HTTP/2.0") return HeadError::Http2Preface;
  if (!is_token(method) || target.empty()) return HeadError::Malformed;
  for (const char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return HeadError::Malformed;
  }
  if (version == "HTTP/1.1") {
    out.minor = 1;
  } else if (version == "HTTP/1.0") {
    out.minor = 0;
  } else if (version.starts_with("HTTP/") && version.size() == 8 && version[6] == '.') {
    return HeadError::Version;
  } else {
    return HeadError::Malformed;
  }
  out.method = method;
  out.target = target;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    // A continuation line (obsolete folding) or a line without a name is refused.
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return HeadError::Malformed;
    const std::string name = ascii_lower(line.substr(0, colon));
    const std::string_view value = trim_ows(line.substr(colon + 1));
    for (const char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f) return HeadError::Malformed;
    }
    if (name == "host") {
      if (out.host) return HeadError::Malformed;
      out.host = std::string(value);
    } else if (name == "content-length") {
      if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          value.size() > 18) {
        return HeadError::Malformed;
      }
      const std::uint64_t n = std::stoull(std::string(value));
      if (out.content_length && *out.content_length != n) return HeadError::Malformed;
      out.content_length = n;
    } else if (name == "transfer-encoding") {
      out.transfer_encoding = true;
    } else if (name == "connection") {
      for_each_token(value, [&](std::string_view token) {
        if (iequals(token, "close")) out.connection_close = true;
        if (iequals(token, "keep-alive")) out.connection_keep_alive = true;
      });
    }
  }
  return HeadError::None;
}

// `head_request`: the answer to HEAD has the length of its body but not the body itself.
std::string serialize(const CsvHttpResponse& response, int minor, bool keep_alive, bool head_request = false) {
  std::string out = fmt::format("HTTP/1.{} {} {}\r\n", minor, response.status, reason_phrase(response.status));
  for (const auto& [name, value] : response.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // A 204 carries no body and so no length.
  if (response.status != 204) out += fmt::format("Content-Length: {}\r\n", response.body.size());
  if (!keep_alive && minor == 1) out += "Connection: close\r\n";
  if (keep_alive && minor == 0) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  if (!head_request) out += response.body;
  return out;
}

// ---- connections --------------------------------------------------------------------------

void log_connection_end(std::string_view error) {
  log::event(log::Level::Debug, kCsvHttpTarget, "csv_http_server: connection ended", {{"error", std::string(error)}});
}

asio::awaitable<void> serve_csv_http_connection(tcp::socket socket, std::shared_ptr<const CsvHttpState> state) {
  std::string buf;
  char chunk[kReadChunk];
  for (;;) {
    std::size_t start = 0;
    std::size_t end = head_end(buf, start);
    while (end == std::string::npos || end - start > kMaxHeadBytes) {
      // Blank lines before a request are dropped as they come, so they cannot pile up.
      buf.erase(0, start);
      if (buf.size() > kMaxHeadBytes) {
        const std::string out = serialize({431, {}, {}}, 1, false);
        co_await asio::async_write(socket, asio::buffer(out), kTuple);
        log_connection_end("request head too large");
        co_return;
      }
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
      if (ec) {
        // The client closing between requests is the ordinary end of a connection.
        const bool between = buf.empty();
        if (!(between && ec == asio::error::eof)) {
          log_connection_end(ec == asio::error::eof ? "connection closed before message completed" : ec.message());
        }
        co_return;
      }
      buf.append(chunk, n);
      end = head_end(buf, start);
    }
    RequestHead head;
    const HeadError parsed = parse_head(std::string_view(buf).substr(start, end - start), head);
    buf.erase(0, end);
    if (parsed == HeadError::Http2Preface) {
      // Only HTTP/1 is served: a client that opens with the HTTP/2 preface gets no answer.
      log_connection_end("HTTP/2 connection preface received; only HTTP/1.0 and HTTP/1.1 are served");
      co_return;
    }
    if (parsed != HeadError::None) {
      const std::string out = serialize({parsed == HeadError::Version ? 505 : 400, {}, {}}, 1, false);
      co_await asio::async_write(socket, asio::buffer(out), kTuple);
      log_connection_end(parsed == HeadError::Version ? "unsupported HTTP version" : "malformed request head");
      co_return;
    }
    // A body of a known length is read past so that the next request starts where it should;
    // a chunked one is not parsed: the connection ends after the answer.
    bool keep_alive = head.minor == 1 ? !head.connection_close : head.connection_keep_alive && !head.connection_close;
    if (head.transfer_encoding) keep_alive = false;
    if (!head.transfer_encoding && head.content_length) {
      std::uint64_t left = *head.content_length;
      const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      buf.erase(0, have);
      left -= have;
      while (left > 0) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
        if (ec) {
          log_connection_end(ec.message());
          co_return;
        }
        const std::size_t used = static_cast<std::size_t>(std::min<std::uint64_t>(left, n));
        left -= used;
        if (used < n) buf.append(chunk + used, n - used);
      }
    }
    CsvHttpRequest request;
    request.method = head.method;
    request.target = head.target;
    if (head.host) request.host = *head.host;
    const std::string out = serialize(serve_csv_file(request, *state), head.minor, keep_alive, head.method == "HEAD");
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(out), kTuple);
    if (ec) {
      log_connection_end(ec.message());
      co_return;
    }
    if (!keep_alive) {
      asio::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

asio::awaitable<void> csv_http_accept_loop(tcp::acceptor acceptor, std::shared_ptr<const CsvHttpState> state) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      log::event(log::Level::Warn, kCsvHttpTarget, "csv_http_server: accept failed", {{"error", ec.message()}});
      continue;
    }
    set_cloexec(socket.native_handle());
    asio::co_spawn(acceptor.get_executor(), serve_csv_http_connection(std::move(socket), state), asio::detached);
  }
}

}  // namespace

// ---- answers ------------------------------------------------------------------------------

CsvHttpResponse csv_http_response(int status, const std::optional<std::string>& origin, std::string body) {
  CsvHttpResponse r;
  r.status = status;
  if (origin) r.headers.emplace_back("Access-Control-Allow-Origin", *origin);
  r.headers.emplace_back("Access-Control-Allow-Methods", "GET, OPTIONS");
  r.body = std::move(body);
  return r;
}

bool csv_http_host_allowed(std::string_view host, std::uint16_t port) {
  host = trim_ows(host);
  std::string_view name = host;
  std::string_view port_text;
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
  }
  if (name != "127.0.0.1" && !iequals(name, "localhost")) return false;
  // Without a port the client means the scheme's default.
  if (port_text.empty()) return colon == std::string_view::npos && port == 80;
  return port_text == std::to_string(port);
}

CsvHttpResponse serve_csv_file(const CsvHttpRequest& request, const CsvHttpState& state) {
  // No Access-Control-Allow-Origin unless the operator names an origin: a web page the user
  // visits must not read results.
  const std::optional<std::string>& origin = state.cors_origin;
  // A page that reaches this port under its own name (DNS rebinding) is refused whatever it asks;
  // so is a request that does not say which server it means, or names another in its target.
  if (!request.host) return csv_http_response(400, origin, "missing Host header");
  if (!csv_http_host_allowed(*request.host, state.port)) {
    return csv_http_response(403, origin, "forbidden");
  }
  if (const auto authority = target_authority(request.target);
      authority && !csv_http_host_allowed(*authority, state.port)) {
    return csv_http_response(400, origin, "the request target names another host");
  }
  if (request.method == "OPTIONS") return csv_http_response(204, origin, {});
  if (request.method != "GET") return csv_http_response(405, origin, "only GET is supported");
  std::string_view name = target_path(request.target);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name.empty() || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return csv_http_response(400, origin, "invalid path");
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir = fs::canonical(state.dir.empty() ? fs::path(".") : fs::path(state.dir), ec);
  if (ec) {
    log::event(log::Level::Warn, kCsvHttpTarget, "canonicalize failed", {{"error", ec.message()}, {"dir", state.dir}});
    return csv_http_response(500, origin, "server misconfigured");
  }
  const fs::path file = fs::canonical(dir / fs::path(std::string(name)), ec);
  if (ec) return csv_http_response(404, origin, "not found");
  // A link in the directory that leads elsewhere.
  if (!within(dir, file)) return csv_http_response(403, origin, "forbidden");
  std::optional<std::string> bytes = read_regular_file(file.string());
  // A file someone else put in the directory is not one of this server's results.
  if (!bytes || !state.written_here || !state.written_here(file.filename().string(), *bytes)) {
    return csv_http_response(404, origin, "not found");
  }
  CsvHttpResponse r;
  r.status = 200;
  r.headers.emplace_back("Content-Type",
                         name.ends_with(".csv") ? "text/csv; charset=utf-8" : "application/octet-stream");
  if (origin) r.headers.emplace_back("Access-Control-Allow-Origin", *origin);
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = std::move(*bytes);
  return r;
}

// ---- the listener -------------------------------------------------------------------------

struct CsvHttpListener::Impl {
  // Declared first so it goes last: the connections' sockets and frames die with it.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;
};

CsvHttpListener::CsvHttpListener(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  const std::string bind_message = fmt::format("csv_http_server: bind 127.0.0.1:{} failed", port);
  asio::error_code ec;
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    set_cloexec(impl_->acceptor.native_handle());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw Error::with_os_error(bind_message, ec.value());
  const tcp::endpoint local = impl_->acceptor.local_endpoint(ec);
  if (ec) throw Error::with_os_error("csv_http_server: bound listener has no local address", ec.value());
  impl_->port = local.port();
}

CsvHttpListener::~CsvHttpListener() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t CsvHttpListener::port() const { return impl_->port; }

void CsvHttpListener::serve_csv_http(std::shared_ptr<const CsvHttpState> state) {
  asio::co_spawn(impl_->io, csv_http_accept_loop(std::move(impl_->acceptor), std::move(state)), asio::detached);
  impl_->thread = start_thread("the CSV HTTP listener", [impl = impl_.get()] {
    pthread_setname_np(pthread_self(), "tovlex-csv-http");
    for (;;) {
      try {
        impl->io.run();
        return;
      } catch (const std::exception& e) {
        // One connection's failure must not end the others.
        log_connection_end(e.what());
      }
    }
  });
}

}  // namespace tovlex::mcp_server
