// A fake GitHub for the client tests: a plain-HTTP server on 127.0.0.1 (a free port) that
// answers every request with its handler's canned response and records what it received. One
// connection at a time, closed after each answer; it stops after 200 requests so a runaway loop
// in the client cannot spin for ever. The environment guard points the GitHub endpoints at it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quillet/github_client.h"
#include "test_support/scoped_env.h"

namespace tovlex::test_support {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::map<std::string, std::string> params;   // the query, percent-decoded
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.contains(name); }
};

struct FakeResponse {
  int status = 200;
  std::string body = "{}";
  std::vector<std::pair<std::string, std::string>> headers;
};

inline std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

class FakeGithub {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;

  explicit FakeGithub(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeGithub() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  FakeGithub(const FakeGithub&) = delete;
  FakeGithub& operator=(const FakeGithub&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<FakeRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    int served = 0;
    while (!stop_ && served < 200) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++served;
      handle(c);
      ::close(c);
    }
  }

  static bool read_more(int c, std::string& buf) {
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char tmp[4096];
    const ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  void handle(int c) {
    std::string buf;
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(c, buf)) return;
    }
    FakeRequest r;
    std::size_t line_end = buf.find("\r\n");
    const std::string first = buf.substr(0, line_end);
    const std::size_t sp1 = first.find(' ');
    const std::size_t sp2 = first.find(' ', sp1 + 1);
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end + 2;
    while (pos < end) {
      const std::size_t e = buf.find("\r\n", pos);
      const std::string h = buf.substr(pos, e - pos);
      const std::size_t colon = h.find(':');
      std::string name = h.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = colon == std::string::npos ? "" : h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
      pos = e + 2;
    }
    const std::size_t length =
        r.headers.contains("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    std::string rest = buf.substr(end + 4);
    while (rest.size() < length) {
      if (!read_more(c, rest)) break;
    }
    r.body = rest.substr(0, length);
    const std::size_t q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) {
      std::string query = r.target.substr(q + 1);
      std::size_t start = 0;
      while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string::npos) amp = query.size();
        const std::string piece = query.substr(start, amp - start);
        const std::size_t eq = piece.find('=');
        if (!piece.empty()) {
          r.params[percent_decode(piece.substr(0, eq))] =
              eq == std::string::npos ? "" : percent_decode(piece.substr(eq + 1));
        }
        start = amp + 1;
      }
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(r);
    }
    const FakeResponse resp = handler_(r);
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " X\r\n";
    for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += resp.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
      const ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<FakeRequest> requests_;
};

// Sets environment variables (none: unset) for a test and puts the old values back after it.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      vars_.push_back(std::make_unique<testing_support::ScopedEnv>(name, value));
    }
  }
  ~ScopedEnv() {
    while (!vars_.empty()) vars_.pop_back();
  }

 private:
  std::vector<std::unique_ptr<testing_support::ScopedEnv>> vars_;
};

inline constexpr const char* kFakeToken = "tok-SECRET-4711";

// A fake GitHub whose answers a test sets, with the endpoints and a token pointed at it and the
// retry sleeps recorded instead of slept.
class FakeGithubTest : public ::testing::Test {
 protected:
  FakeGithubTest()
      : server_([this](const FakeRequest& r) { return respond(r); }),
        env_({{quillet::kGithubApiBaseSetting, server_.base()}, {"GITHUB_TOKEN", kFakeToken}, {"GH_TOKEN", std::nullopt}}) {
    quillet::set_retry_sleep([this](std::chrono::milliseconds d) { sleeps_.push_back(d.count()); });
  }
  ~FakeGithubTest() override { quillet::set_retry_sleep({}); }

  FakeResponse respond(const FakeRequest& r) {
    std::lock_guard lock(mutex_);
    if (handler_) return handler_(r);
    if (queue_.empty()) return FakeResponse{};
    FakeResponse next = queue_.front();
    if (queue_.size() > 1) queue_.erase(queue_.begin());
    return next;
  }
  // Answers in turn; the last one repeats.
  void answer(std::vector<FakeResponse> responses) {
    std::lock_guard lock(mutex_);
    queue_ = std::move(responses);
  }
  void handle(std::function<FakeResponse(const FakeRequest&)> h) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(h);
  }

  // The server's thread uses the members above it, so it is built after and stopped before them.
  std::mutex mutex_;
  std::vector<FakeResponse> queue_;
  std::function<FakeResponse(const FakeRequest&)> handler_;
  std::vector<long> sleeps_;
  FakeGithub server_;
  ScopedEnv env_;
};


}  // namespace tovlex::test_support
