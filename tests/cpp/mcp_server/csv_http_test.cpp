// The CSV side server: its settings, its answers to requests over a small fixture directory,
// the HTTP exchanges on a real loopback socket, and its start and end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/util/temp_dir.h"
#include "mcp_server/csv_http.h"
#include "mcp_server/csv_http_listener.h"
#include "quillet/error.h"
#include "quillet/server/logging.h"

namespace tovlex::mcp_server {
namespace csv_http_test {
namespace {

namespace fs = std::filesystem;
namespace log = quillet::log;

// Replaces a file that already exists, which a later test relies on to overwrite a delivered
// result. The temporary stream closes at the end of the statement, so the content is on disk for
// the next call.
void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Log events, also those of the listener's own thread.
struct Observed {
  // The observer is one setting for the whole process and holds a pointer to this object, so only
  // one Observed can be in use at a time.
  Observed() {
    log::set_observer([this](const log::Event& e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
    });
  }
  // Runs before the members are destroyed, so the observer is unset while the mutex and the list
  // still exist. Tests that start a listener declare this object first, so the listener is
  // destroyed before it.
  ~Observed() { log::set_observer({}); }
  std::string field(std::string_view message, std::string_view name) {
    std::lock_guard lock(mutex);
    for (const log::Event& e : events) {
      if (e.message != message) continue;
      for (const auto& [k, v] : e.fields) {
        if (k == name) return v;
      }
    }
    return "<none>";
  }
  std::mutex mutex;
  std::vector<log::Event> events;
};

// Folds the three possible results into one string, so a table row can state any of them: "none"
// when the side server is off, "port dir origin" for a configuration, or "error: " with the full
// error chain. `true` with base "/m" gives "0 /m/temp -", where "-" stands for no origin.
std::string parse_outcome(const std::string& value, const std::string& base) {
  try {
    const auto config = parse_csv_http_config(nlohmann::json::parse(value), base);
    if (!config) return "none";
    return std::to_string(config->port) + " " + config->dir + " " + config->cors_origin.value_or("-");
  } catch (const quillet::Error& e) {
    return "error: " + e.chain_text();
  }
}

TEST(CsvHttpConfig, ReadsTheManifestValue) {
  struct Case {
    std::string value, base, expected;
  };
  // `true` and `{}` both mean the defaults: port 0 and "temp" under the base, with no doubled
  // slash for "/m/". A relative dir is joined to the base and an absolute one is kept. A dir or
  // origin of the wrong type falls back to its default, but a bad port or an unknown key is an
  // error. The largest port is 65535; 65536 and -1 do not fit. An origin may contain a tab, but
  // not a line break or the 0x7f control character, since it is sent as a header value.
  const std::vector<Case> cases = {
      {"null", "/m", "none"},
      {"false", "/m", "none"},
      {"true", "/m", "0 /m/temp -"},
      {"true", "", "0 temp -"},
      {"true", "/m/", "0 /m/temp -"},
      {"{}", "cfg", "0 cfg/temp -"},
      {R"({"port": 8765, "dir": "out", "cors_origin": "https://a.example"})", "/m",
       "8765 /m/out https://a.example"},
      {R"({"port": 8765, "other": 1})", "/m",
       "error: extensions.csv_http_server.other is not a key this server reads \u2014 nothing was "
       "started. The keys of extensions.csv_http_server: port, dir, cors_origin"},
      {R"({"port": 65535, "dir": "/abs/dir"})", "/m", "65535 /abs/dir -"},
      {R"({"dir": 5, "cors_origin": 7})", "/m", "0 /m/temp -"},
      {R"({"dir": ""})", "", "0 . -"},
      {R"({"cors_origin": "a\tb"})", "/m", "0 /m/temp a\tb"},
      {R"({"port": 65536})", "/m", "error: csv_http_server.port must fit in u16"},
      {R"({"port": -1})", "/m", "error: csv_http_server.port must fit in u16"},
      {R"({"port": 8080.5})", "/m", "error: csv_http_server.port must fit in u16"},
      {R"({"port": "8080"})", "/m", R"(error: csv_http_server.port must be a number (got: String("8080")))"},
      {R"({"port": null})", "/m", "error: csv_http_server.port must be a number (got: Null)"},
      {R"("yes")", "/m", R"(error: extensions.csv_http_server must be a mapping or boolean (got: String("yes")))"},
      {"[1]", "/m", "error: extensions.csv_http_server must be a mapping or boolean (got: Array [Number(1)])"},
      {R"({"cors_origin": "x\r\nSet-Cookie: a=1"})", "/m",
       R"(error: csv_http_server.cors_origin is not a valid HTTP header value (got: String("x\r\nSet-Cookie: a=1")))"},
      {R"({"cors_origin": "x\u007f"})", "/m",
       R"(error: csv_http_server.cors_origin is not a valid HTTP header value (got: String("x\u{7f}")))"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_outcome(c.value, c.base), c.expected) << c.value;
}

TEST(CsvHttpConfig, AParseFailureStopsTheStart) {
  ExtensionSettings settings;
  // A setting that is absent and one that is `false` both give a null pointer, not an error.
  EXPECT_EQ(start_csv_side_server(settings, "/m"), nullptr);
  settings.csv_http_server = nlohmann::json(false);
  EXPECT_EQ(start_csv_side_server(settings, "/m"), nullptr);
  // With no side server, temporary files go to "temp" under the base directory.
  EXPECT_EQ(server_temp_dir(nullptr, "/m"), "/m/temp");
  settings.csv_http_server = nlohmann::json::parse(R"({"port": 70000})");
  try {
    start_csv_side_server(settings, "/m");
    // Reached only if no exception was thrown; without it the test would pass silently in that
    // case.
    ADD_FAILURE() << "no error";
  } catch (const quillet::Error& e) {
    // The start adds its own context in front of the parser's message, and chain_text() joins the
    // two with a colon.
    EXPECT_EQ(e.chain_text(), "extensions.csv_http_server parse failed: csv_http_server.port must fit in u16");
  }
}

TEST(CsvHttpHost, OnlyLoopbackNamesWithTheBoundPort) {
  struct Case {
    std::string host;
    std::uint16_t port;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8765", 8765, true},  {"localhost:8765", 8765, true}, {"LocalHost:8765", 8765, true},
      {" 127.0.0.1:8765 ", 8765, true}, {"127.0.0.1:8766", 8765, false}, {"127.0.0.1", 8765, false},
      {"127.0.0.1", 80, true},          {"127.0.0.1:", 80, false},      {"evil.example:8765", 8765, false},
      {"127.0.0.1.evil:8765", 8765, false}, {"[::1]:8765", 8765, false}, {"", 8765, false},
      {"localhost:08765", 8765, false},
  };
  for (const Case& c : cases) EXPECT_EQ(csv_http_host_allowed(c.host, c.port), c.allowed) << c.host;
}

// A served directory beside a file outside it.
struct Fixture {
  Fixture() : root(make_private_temp_dir("csv_http_test_")) {
    dir = root / "served";
    fs::create_directories(dir / "sub");
    put(dir / "r.csv", "a,b\n1,2\n");
    // Differs from r.csv only in case, so the fixture needs a file system that keeps the two
    // apart.
    put(dir / "R.CSV", "upper");
    // The name really contains the characters "%2F". It can be served only if the request target
    // is used without percent-decoding.
    put(dir / "a%2Fb.csv", "literal");
    put(dir / "x", "no extension");
    put(root / "secret.csv", "outside");
    // Three links for three outcomes: one resolves inside the served directory, one resolves to a
    // file outside it and one points at nothing.
    fs::create_symlink(dir / "r.csv", dir / "inside.csv");
    fs::create_symlink(root / "secret.csv", dir / "leak.csv");
    fs::create_symlink(root / "nothing", dir / "broken.csv");
    state.dir = dir.string();
    // No socket is opened for this port; it is only what the Host header and absolute targets are
    // compared with.
    state.port = 8765;
    // These tests are about names and paths: every file counts as one the server wrote.
    state.written_here = [](std::string_view, std::string_view) { return true; };
  }
  ~Fixture() {
    // The overload with an error code does not throw on a file system error, which matters inside
    // a destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root, dir;
  CsvHttpState state;
};

std::string header(const CsvHttpResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<none>";
}

TEST(CsvHttpServe, AnswersByMethodAndName) {
  Fixture f;
  struct Case {
    std::string method, target;
    int status;
    std::string body, content_type;
  };
  const std::string none = "<none>";
  // Only the lower-case ".csv" ending gets this type; "R.CSV" and the name without an extension
  // are sent as plain bytes.
  const std::string csv = "text/csv; charset=utf-8";
  const std::string bytes = "application/octet-stream";
  // Leading slashes and the query are dropped, and what is left must be a single file name.
  // Nothing is decoded: "/%2e%2e" is an ordinary name that does not exist (404), while
  // "/%2e%2e/secret.csv" is refused for its slash (400). A link is judged by its target, so
  // leak.csv gives 403 and broken.csv 404. The NUL row passes a length of 8, because without it
  // the string would end at "/r.csv" and be a valid request. OPTIONS never looks at the path.
  const std::vector<Case> cases = {
      {"GET", "/r.csv", 200, "a,b\n1,2\n", csv},
      {"GET", "///r.csv", 200, "a,b\n1,2\n", csv},
      {"GET", "/r.csv?download=1", 200, "a,b\n1,2\n", csv},
      {"GET", "http://127.0.0.1:8765/r.csv", 200, "a,b\n1,2\n", csv},
      {"GET", "http://localhost:8765/r.csv", 200, "a,b\n1,2\n", csv},
      {"GET", "http://evil.example/r.csv", 400, "the request target names another host", none},
      {"GET", "http://127.0.0.1:9999/r.csv", 400, "the request target names another host", none},
      {"GET", "/R.CSV", 200, "upper", bytes},
      {"GET", "/x", 200, "no extension", bytes},
      {"GET", "/a%2Fb.csv", 200, "literal", csv},
      {"GET", "/inside.csv", 200, "a,b\n1,2\n", csv},
      {"GET", "/leak.csv", 403, "forbidden", none},
      {"GET", "/broken.csv", 404, "not found", none},
      {"GET", "/missing.csv", 404, "not found", none},
      {"GET", "/sub", 404, "not found", none},
      {"GET", "/.", 404, "not found", none},
      {"GET", "/%2e%2e/secret.csv", 400, "invalid path", none},
      {"GET", "/%2e%2e", 404, "not found", none},
      {"GET", "/", 400, "invalid path", none},
      {"GET", "//", 400, "invalid path", none},
      {"GET", "/?x=1", 400, "invalid path", none},
      {"GET", "/..", 400, "invalid path", none},
      {"GET", "/sub/../r.csv", 400, "invalid path", none},
      {"GET", "/a/b.csv", 400, "invalid path", none},
      {"GET", "/..\\secret.csv", 400, "invalid path", none},
      {"GET", std::string("/r.csv\0x", 8), 400, "invalid path", none},
      {"OPTIONS", "/anything/at/all", 204, "", none},
      {"HEAD", "/r.csv", 405, "only GET is supported", none},
      {"POST", "/r.csv", 405, "only GET is supported", none},
  };
  for (const Case& c : cases) {
    const CsvHttpResponse r = serve_csv_file({c.method, c.target, "127.0.0.1:8765"}, f.state);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(header(r, "Content-Type"), c.content_type) << c.target;
    // The fixture sets no origin, so this header must be missing from successes and errors alike.
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), none) << c.target;
    EXPECT_EQ(header(r, "Cache-Control"), c.status == 200 ? "no-store" : none) << c.target;
    // Answers other than 200 list the allowed methods, whatever the reason for the refusal.
    EXPECT_EQ(header(r, "Access-Control-Allow-Methods"), c.status == 200 ? none : "GET, OPTIONS") << c.target;
  }
}

TEST(CsvHttpServe, HostOriginAndAVanishedDirectory) {
  Fixture f;
  // Any other name for this server is refused before anything else, OPTIONS included.
  for (const std::string method : {"GET", "OPTIONS"}) {
    const CsvHttpResponse r = serve_csv_file({method, "/r.csv", "rebound.example:8765"}, f.state);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "forbidden");
  }
  // A client that does not say which server it means is refused.
  const CsvHttpResponse hostless = serve_csv_file({"GET", "/r.csv", std::nullopt}, f.state);
  EXPECT_EQ(hostless.status, 400);
  EXPECT_EQ(hostless.body, "missing Host header");

  // The state is passed with each request, so a changed origin applies from the next call on.
  f.state.cors_origin = "https://app.example";
  const CsvHttpResponse ok = serve_csv_file({"GET", "/r.csv", "localhost:8765"}, f.state);
  // The three lines below index into the list, so a wrong count has to stop the test here.
  ASSERT_EQ(ok.headers.size(), 3u);
  EXPECT_EQ(ok.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/csv; charset=utf-8"}));
  EXPECT_EQ(ok.headers[1], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "https://app.example"}));
  EXPECT_EQ(ok.headers[2], (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
  const CsvHttpResponse missing = serve_csv_file({"GET", "/nope.csv", "localhost:8765"}, f.state);
  // Errors carry the origin too; without it a browser would hide the 404 from the page that asked.
  EXPECT_EQ(header(missing, "Access-Control-Allow-Origin"), "https://app.example");

  Observed observed;
  // Only the served directory goes; its parent stays for the fixture to remove. The directory
  // cannot be resolved any more, which is a 500 and a log event, not a 404 for the file.
  fs::remove_all(f.dir);
  const CsvHttpResponse gone = serve_csv_file({"GET", "/r.csv", "localhost:8765"}, f.state);
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, "server misconfigured");
  EXPECT_EQ(observed.field("canonicalize failed", "dir"), f.dir.string());
  // Names refused on their own form are refused before the directory is looked at.
  EXPECT_EQ(serve_csv_file({"GET", "/a/b", "localhost:8765"}, f.state).status, 400);
}

TEST(CsvHttpServe, OnlyResultsThisServerWroteAreServed) {
  Fixture f;
  // Replaces the fixture's accept-everything rule with the real check, which is the subject of
  // this test.
  f.state.written_here = is_delivered_csv_file;
  const CsvFileDelivery delivered =
      deliver_csv_file("a,b\n1,2\n", CsvHttpStatus::listening(f.dir.string(), 8765));
  ASSERT_TRUE(delivered.ok) << delivered.text;
  // The delivered text ends with the file's address, so what follows the last slash is the file
  // name.
  const std::size_t at = delivered.text.rfind('/');
  const std::string name = delivered.text.substr(at + 1);
  const CsvHttpResponse ok = serve_csv_file({"GET", "/" + name, "127.0.0.1:8765"}, f.state);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "a,b\n1,2\n");
  // Planted files, under a plain name or one shaped like a result's: their names carry no
  // hash this server made of their contents.
  put(f.dir / "tovlex-1-2.csv", "a,b\n1,2\n");
  // "r.csv" and "tovlex-1-2.csv" hold exactly the bytes of the delivered result, so the right
  // contents under another name are not enough.
  for (const std::string planted : {"r.csv", "x", "tovlex-1-2.csv"}) {
    EXPECT_EQ(serve_csv_file({"GET", "/" + planted, "127.0.0.1:8765"}, f.state).status, 404) << planted;
  }
  // A result overwritten with other contents is not served either.
  put(f.dir / name, "other contents");
  // The name is unchanged and was served a moment ago, so the contents must be checked again at
  // each request and not just the name.
  EXPECT_EQ(serve_csv_file({"GET", "/" + name, "127.0.0.1:8765"}, f.state).status, 404);
}

// ---- on a socket ---------------------------------------------------------------------------

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Five seconds is the longest a read waits, so a silent server makes a test fail instead of
  // hang.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Addresses and ports go into the structure in network byte order, hence the conversions.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and closes it; -1 means that no connection was made and there
  // is nothing to close.
  return fd;
}

// Sends `request` and reads until the server closes the connection; "<open>" is appended when
// it stays open.
std::string http_exchange(std::uint16_t port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return "<refused>";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    // Zero means the server closed its side, and a negative result is taken as the timeout,
    // meaning the connection is still open. The first read may wait five seconds; after the first
    // bytes the limit drops to half a second, which is what each keep-alive case costs.
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      out += "<open>";
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Once answers come, a short quiet spell means the server keeps the connection.
    timeval quiet{0, 500000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
  }
  ::close(fd);
  return out;
}

// The status lines of a reply stream, and whether the server closed it.
std::string status_lines(const std::string& reply) {
  std::string out;
  std::size_t pos = 0;
  while ((pos = reply.find("HTTP/1.", pos)) != std::string::npos) {
    out += reply.substr(pos, reply.find("\r\n", pos) - pos) + "|";
    // Seven is the length of "HTTP/1."; without this step the loop would find the same status line
    // forever.
    pos += 7;
  }
  if (reply.ends_with("<open>")) out += "open";
  return out;
}

TEST(CsvHttpListener, ServesHttp1ExchangesOnLoopback) {
  Fixture f;
  Observed observed;
  // No port is set, so the system picks a free one and the test reads it back from the status.
  // Parallel runs then do not collide.
  CsvHttpConfig config;
  config.dir = f.dir.string();
  const auto server = start_csv_http_listener(config);
  ASSERT_EQ(server->status.kind, CsvHttpStatus::Kind::Listening) << server->status.reason;
  const std::uint16_t port = server->status.port;
  EXPECT_NE(port, 0);
  EXPECT_EQ(observed.field("csv_http_server listening", "port"), std::to_string(port));
  EXPECT_EQ(observed.field("csv_http_server listening", "dir"), f.dir.string());
  // Built at run time because the Host header must name the port that was actually bound.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // A result as a query writes it: only such files are served.
  const CsvFileDelivery delivered = deliver_csv_file("a,b\n1,2\n", server->status);
  ASSERT_TRUE(delivered.ok) << delivered.text;
  // Keeps the slash, unlike the name taken in the test above, so `r` can be used directly as a
  // request target.
  const std::string r = delivered.text.substr(delivered.text.rfind('/'));
  const std::string closing = "Connection: close\r\n";

  struct Case {
    std::string name, request, expected;
  };
  // HTTP/1.0 closes unless asked to keep the connection, and 1.1 does the reverse. The body case
  // declares five bytes, "HTTP/", directly followed by "GET": the second request is understood
  // only if exactly those five are skipped. A chunked body is not read past, so the connection
  // ends after the answer. Errors in the head, such as two Host headers or one over 70000 bytes,
  // also end it without "Connection: close" being sent. The HTTP/2 preface gets no reply at all,
  // only a close.
  const std::vector<Case> cases = {
      {"1.0 closes", "GET " + r + " HTTP/1.0\r\n" + host + "\r\n", "HTTP/1.0 200 OK|"},
      {"1.0 keep-alive", "GET " + r + " HTTP/1.0\r\n" + host + "Connection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK|open"},
      {"1.1 keeps the connection", "GET " + r + " HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK|open"},
      {"pipelined", "GET " + r + " HTTP/1.1\r\n" + host + "\r\nGET /nope HTTP/1.1\r\n" + host + closing + "\r\n",
       "HTTP/1.1 200 OK|HTTP/1.1 404 Not Found|"},
      {"a body is read past", "POST " + r + " HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nHTTP/GET " + r + " HTTP/1.1\r\n" +
                                  host + closing + "\r\n",
       "HTTP/1.1 405 Method Not Allowed|HTTP/1.1 200 OK|"},
      {"a chunked body ends the connection",
       "POST " + r + " HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed|"},
      {"bare line ends", "GET " + r + " HTTP/1.1\n" + host.substr(0, host.size() - 2) + "\nConnection: close\n\n",
       "HTTP/1.1 200 OK|"},
      {"leading blank lines", "\r\n\r\nGET " + r + " HTTP/1.0\r\n" + host + "\r\n", "HTTP/1.0 200 OK|"},
      {"another host", "GET " + r + " HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port) + "\r\n" + closing + "\r\n",
       "HTTP/1.1 403 Forbidden|"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", ""},
      {"malformed", "GET /r.csv\r\n\r\n", "HTTP/1.1 400 Bad Request|"},
      {"two Host headers", "GET " + r + " HTTP/1.1\r\n" + host + host + "\r\n", "HTTP/1.1 400 Bad Request|"},
      {"1.0 without Host", "GET " + r + " HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request|"},
      {"1.1 without Host", "GET " + r + " HTTP/1.1\r\n" + closing + "\r\n", "HTTP/1.1 400 Bad Request|"},
      {"absolute form naming another host",
       "GET http://evil.example" + r + " HTTP/1.1\r\n" + host + closing + "\r\n", "HTTP/1.1 400 Bad Request|"},
      {"a file planted in the directory", "GET /r.csv HTTP/1.1\r\n" + host + closing + "\r\n",
       "HTTP/1.1 404 Not Found|"},
      {"other version", "GET " + r + " HTTP/3.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported|"},
      {"huge head", "GET " + r + " HTTP/1.1\r\nX-Fill: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large|"},
  };
  // Each row opens its own connection, so one that was left open or broken cannot affect the next.
  for (const Case& c : cases) EXPECT_EQ(status_lines(http_exchange(port, c.request)), c.expected) << c.name;

  const std::string reply = http_exchange(port, "GET " + r + " HTTP/1.1\r\n" + host + closing + "\r\n");
  // Pins the whole reply, including the order of the headers. The length is 8: two lines of three
  // characters plus a newline each.
  EXPECT_EQ(reply,
            "HTTP/1.1 200 OK\r\nContent-Type: text/csv; charset=utf-8\r\nCache-Control: no-store\r\n"
            "Content-Length: 8\r\nConnection: close\r\n\r\na,b\n1,2\n");
  const std::string head = http_exchange(port, "HEAD " + r + " HTTP/1.1\r\n" + host + closing + "\r\n");
  // HEAD is answered with 405, whose text "only GET is supported" has 21 characters. The length is
  // announced, but the reply must end at the blank line because a HEAD answer has no body.
  EXPECT_TRUE(head.ends_with("Content-Length: 21\r\nConnection: close\r\n\r\n")) << head;
  const std::string options = http_exchange(port, "OPTIONS /x HTTP/1.1\r\n" + host + closing + "\r\n");
  // A 204 has no body, so no Content-Length appears either.
  EXPECT_EQ(options,
            "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Methods: GET, OPTIONS\r\nConnection: close\r\n\r\n");
}

TEST(CsvHttpListener, ThePortClosesWithTheLastReference) {
  Fixture f;
  CsvHttpConfig config;
  // Neither of the two directories exists yet; starting the listener has to create both.
  config.dir = (f.root / "new" / "nested").string();
  auto server = start_csv_http_listener(config);
  ASSERT_EQ(server->status.kind, CsvHttpStatus::Kind::Listening) << server->status.reason;
  // A running server's own directory wins over the base passed as the second argument.
  EXPECT_EQ(server_temp_dir(server.get(), "/elsewhere"), config.dir);
  // Made private, parents too.
  EXPECT_EQ(fs::status(config.dir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(f.root / "new").permissions(), fs::perms::owner_all);
  // Copied out first, because the status is destroyed together with the server below.
  const std::uint16_t port = server->status.port;
  // A connection still open when the server goes does not hold it up.
  const int idle = connect_to(port);
  ASSERT_GE(idle, 0);
  // Drops the only reference. The port must already be closed when this returns, since the next
  // line connects without waiting.
  server.reset();
  EXPECT_EQ(connect_to(port), -1);
  // Ended by the server whether it had accepted it yet (an end of stream) or not (a reset).
  char c;
  // If the server had left this connection open, the five-second limit set in connect_to would end
  // the read with a different error and fail the check.
  const ssize_t n = ::recv(idle, &c, 1, 0);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << errno;
  ::close(idle);
}

TEST(CsvHttpListener, AFailedStartOnlyDisablesTheSideServer) {
  Fixture f;
  Observed observed;
  CsvHttpConfig config;
  config.dir = f.dir.string();
  const auto first = start_csv_http_listener(config);
  ASSERT_EQ(first->status.kind, CsvHttpStatus::Kind::Listening);
  // Asks for the port that `first` is still holding, so the bind has to fail; `first` must
  // therefore stay alive until then.
  config.port = first->status.port;
  const auto taken = start_csv_http_listener(config);
  // A failed start still returns an object, with the reason in its status, and throws nothing, so
  // the rest of the server can go on.
  EXPECT_EQ(taken->status.kind, CsvHttpStatus::Kind::Disabled);
  EXPECT_EQ(taken->status.directory, f.dir.string());
  // The wording and the number 98 are Linux's for an address in use, which ties this check to that
  // platform.
  EXPECT_EQ(taken->status.reason, "csv_http_server: bind 127.0.0.1:" + std::to_string(config.port) +
                                      " failed: Address already in use (os error 98)");
  EXPECT_EQ(observed.field("csv_http_server disabled: the listener did not start; FORMAT CSV falls back to inline "
                           "results and the rest of the server is unaffected",
                           "reason"),
            taken->status.reason);
  EXPECT_EQ(csv_http_report(taken.get()).status, CsvHttpReport::Status::Disabled);
  // Even a disabled side server keeps its configured directory as the place for temporary files.
  EXPECT_EQ(server_temp_dir(taken.get(), "/elsewhere"), f.dir.string());

  // A file where the directory should be; the existing directory's files stay as they are.
  config.port = 0;
  config.dir = (f.dir / "r.csv").string();
  const auto blocked = start_csv_http_listener(config);
  EXPECT_EQ(blocked->status.kind, CsvHttpStatus::Kind::Disabled);
  EXPECT_EQ(blocked->status.reason,
            "csv_http_server: failed to create directory " + config.dir + ": Not a directory (os error 20)");
  std::ifstream in(f.dir / "r.csv");
  // Reads the whole file back to show that the failed attempt neither replaced nor emptied it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a,b\n1,2\n");
}

}  // namespace
}  // namespace csv_http_test
}  // namespace tovlex::mcp_server
