/*
 * Sends GitHub requests through libcurl and provides the URL helpers that go with them. A call to
 * `send` takes the calling thread's easy handle, resets it, attaches the process-wide share and
 * runs the transfer. While it runs, the header and body callbacks fill a response local to that
 * call, and the result comes back as a response or an error text, not as an exception for a failed
 * transfer. Threads have in common just the share handle, whose data is guarded by one mutex per
 * kind. The URL functions further down keep no state.
 */
#include "quillet/github_http.h"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>

#include "engine/util/utf8.h"

namespace tovlex::quillet {
namespace {

constexpr long kTimeoutMs = 30000;
constexpr long kMaxRedirects = 5;
// A GitHub answer is a page of JSON; anything near this size is not one, and holding it whole
// in memory would only hurt the server.
constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

// libcurl passes the kind of shared data as an index, so a thread busy with the DNS cache doesn't
// hold up one that needs a TLS session. `CURL_LOCK_DATA_LAST` is past the last kind, which keeps
// each index inside the array.
struct Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

// Never freed: easy handles of threads that end late may still point at it.
Share& shared_state() {
  // The initialiser of a function-local static runs once even when several threads arrive
  // together, so `curl_global_init` and the share set-up need no lock of their own.
  static Share* share = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* s = new Share;
    s->handle = curl_share_init();
    // The callbacks and their user pointer are set before any data is shared or any easy handle
    // can use the share; without them concurrent transfers would race on the caches.
    curl_share_setopt(s->handle, CURLSHOPT_LOCKFUNC, lock_share);
    curl_share_setopt(s->handle, CURLSHOPT_UNLOCKFUNC, unlock_share);
    curl_share_setopt(s->handle, CURLSHOPT_USERDATA, s);
    curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    return s;
  }();
  return *share;
}

// Lives in thread-local storage, so its destructor closes the easy handle when the thread ends. An
// easy handle must not be used by two threads at once, hence one for each.
struct ThreadHandle {
  CURL* easy = nullptr;
  ~ThreadHandle() {
    if (easy) curl_easy_cleanup(easy);
  }
};

CURL* thread_easy_handle() {
  thread_local ThreadHandle handle;
  if (!handle.easy) handle.easy = curl_easy_init();
  return handle.easy;
}

struct Collect {
  HttpResponse* response;
  bool too_large = false;
};

// Returning a count other than `len` makes libcurl abort the transfer with a write error. The size
// is tested before the append, so the body never grows past the limit, and `too_large` lets `send`
// tell this abort from other failures.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* c = static_cast<Collect*>(user);
  const std::size_t len = size * n;
  if (c->response->body.size() + len > kMaxBodyBytes) {
    c->too_large = true;
    return 0;
  }
  c->response->body.append(data, len);
  return len;
}

// Receives one header line per call, line ending included; the trimming takes that off. The blank
// line that closes the headers has no colon and is passed over, but its length is still returned,
// since a smaller count would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* c = static_cast<Collect*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  // A status line starts the headers of a new response (after a redirect or a 100 Continue):
  // only the final response's headers are kept.
  if (line.starts_with("HTTP/")) {
    c->response->headers.clear();
    return len;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  const std::string_view name = trim_ascii_white_space(line.substr(0, colon));
  const std::string_view value = trim_ascii_white_space(line.substr(colon + 1));
  c->response->headers.emplace_back(std::string(name), std::string(value));
  return len;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, name)) return std::string(trim_ascii_white_space(v));
  }
  return std::nullopt;
}

HttpOutcome HttpAgent::send(const HttpRequest& request) {
  // This comes before the easy handle because it runs `curl_global_init`, which has to precede the
  // first `curl_easy_init`.
  Share& share = shared_state();
  CURL* h = thread_easy_handle();
  if (!h) return HttpOutcome{std::nullopt, "could not create an HTTP handle", false};
  // Clears the options left by the thread's previous request, such as POST mode, yet keeps live
  // connections and caches for reuse.
  curl_easy_reset(h);

  HttpResponse response;
  Collect collect{&response};
  // libcurl doesn't copy the list, so it has to stay alive until the transfer is over; the
  // destructor then frees it on every return path.
  HeaderList headers;
  for (const std::string& line : request.headers) headers.list = curl_slist_append(headers.list, line.c_str());

  curl_easy_setopt(h, CURLOPT_SHARE, share.handle);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kTimeoutMs);
  // Keeps libcurl from using signals for its time-outs, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &collect);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &collect);
  if (request.post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The body isn't copied: `request` must stay unchanged until the transfer ends. The explicit
    // size lets it hold zero bytes, where libcurl would otherwise stop at the first one.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  // Starts out empty so that an error for which libcurl writes no detail can be recognised below
  // and given the general text of its code.
  char message[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message);
  const CURLcode rc = curl_easy_perform(h);
  // The handle outlives this call: let it point at nothing of ours.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    if (collect.too_large) return HttpOutcome{std::nullopt, "response body larger than 64 MiB"};
    std::string text = message[0] ? std::string(message) : std::string(curl_easy_strerror(rc));
    // These codes blame the URL or the options and not the network, so the same call would fail
    // the same way again.
    const bool never_sent = rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL ||
                            rc == CURLE_BAD_FUNCTION_ARGUMENT || rc == CURLE_NOT_BUILT_IN;
    return HttpOutcome{std::nullopt, request.url + ": " + text, !never_sent};
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return HttpOutcome{std::move(response), {}};
}

HttpAgent& shared_http_agent() {
  static HttpAgent agent;
  shared_state();
  return agent;
}

std::optional<UrlOrigin> url_origin(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart p, unsigned flags) -> std::optional<std::string> {
    // libcurl allocates the string; it is copied and then released with `curl_free`, the matching
    // deallocator.
    char* out = nullptr;
    if (curl_url_get(u.get(), p, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  UrlOrigin o{ascii_lower(*scheme), ascii_lower(*host), *port};
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  return o;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.a.b.c written as four decimal numbers.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  std::size_t digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0) return false;
      ++dots;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else {
      return false;
    }
  }
  return dots == 3 && digits > 0;
}

namespace {

// `c` as %XX.
void append_percent_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

std::string encode_url_path_and_query(std::string_view text) {
  const auto is_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    bool keep = c > 0x20 && c < 0x7f && std::string_view("#\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
    // Needs two more bytes after the "%", so "%2F" stays as it is, while "100%" becomes "100%25"
    // and "%zz" becomes "%25zz".
    if (c == '%') keep = i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]);
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      append_percent_escape(out, c);
    }
  }
  return out;
}

// Unlike `encode_url_path_and_query`, this escapes "/" and existing "%" too: "a b/c" becomes
// "a%20b%2Fc", and a second pass would turn "%20" into "%2520". Apply it once to each raw value.
std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      append_percent_escape(out, c);
    }
  }
  return out;
}

}  // namespace tovlex::quillet
