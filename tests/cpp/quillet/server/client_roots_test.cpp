/*
 * Tests how the server turns the roots a client advertises into a workspace directory, from
 * parsing one URI up to the whole roots/list exchange. A fake client answers inside its peer's
 * send callback, so the fetch set off by a notification has ended when control returns to the
 * test. A fake workspace records the directories it is offered, and an observer on the shared log
 * collects the messages. Order matters: the peer needs its capabilities recorded before a
 * notification can lead to a request, and the log collector starts after that, so only the
 * messages of the step under test are compared.
 */
#include "quillet/server/client_roots.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "engine/util/temp_dir.h"
#include "quillet/server/logging.h"
#include "quillet/server/mcp_server.h"

namespace tovlex::quillet {
namespace {

TEST(RootUriToPath, AcceptsLocalFileUrisAndNamesWhatIsWrong) {
  struct Case {
    const char* uri;
    bool ok;
    // The path when ok is true, otherwise the exact error message, because RootResult carries both
    // in its text field.
    const char* text;
  };
  const Case cases[] = {
      {"FILE:///srv/a%20b#x", true, "/srv/a b"},
      {"file://LOCALHOST/srv/a?q=1", true, "/srv/a"},
      {"file:/srv/a", true, "/srv/a"},
      {"file:///%41", true, "/A"},
      {"file:///a?b#c%zz", true, "/a"},
      {"file://server/srv/a", false,
       "host \"server\" is not this machine; only file:// URIs with an empty host or `localhost` "
       "name a local path"},
      {"file:srv/a", false, "path srv/a is not absolute"},
      {"file:%41", false, "path A is not absolute"},
      {"file://", false, "no path component"},
      {"file://localhost", false, "no path component"},
      {"https://example.com/x", false, "only file:// roots are supported (got \"https\")"},
      {"no-colon", false, "only file:// roots are supported (got \"no-colon\")"},
      {"file:///a%2", false, "truncated percent-escape in \"/a%2\""},
      {"file:///a%", false, "truncated percent-escape in \"/a%\""},
      {"file:///a%zz", false, "invalid percent-escape `%zz` in \"/a%zz\""},
      {"file:///a%+1", false, "invalid percent-escape `%+1` in \"/a%+1\""},
      {"file:///a%ff", false, "percent-decoded \"/a%ff\" is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    const RootResult r = root_uri_to_path(c.uri);
    EXPECT_EQ(r.ok, c.ok) << c.uri << ": " << r.text;
    EXPECT_EQ(r.text, c.text) << c.uri;
  }
}

// Plays the workspace that the server asks for permission and hands directories to. Its fields are
// public so that a test can set the starting state and read what happened afterwards.
class FakeWorkspace : public ClientRootWorkspace {
 public:
  bool adopts_client_roots() const override { return adopt; }
  RootOrigin root_origin() const override { return origin; }
  RootResult adopt_client_root(const std::string& directory) override {
    // Recorded before the refusal check, so a refused directory shows up in the list as well.
    offered.push_back(directory);
    if (directory == refuse) return RootResult{false, "refused here"};
    origin = RootOrigin::Client;
    // The second line is there to show that the server logs just the first line of the text.
    return RootResult{true, "Activated " + directory + "\nmore"};
  }
  bool adopt = true;
  RootOrigin origin = RootOrigin::None;
  // Compared as an exact string, so it must be spelled the way the server passes the directory on.
  std::string refuse;
  std::vector<std::string> offered;
};

// A client that answers roots/list with `roots` (or never, when it is null).
struct FakeClient {
  // The callback captures this and looks up peer when it is called, by which time the assignment
  // is done. The object must therefore stay where it was built: a copy would share a callback that
  // still points at the first one.
  explicit FakeClient(std::optional<Json> roots) {
    peer = std::make_shared<Peer>([this, roots](const jsonrpc::Message& m) {
      // std::get throws if the message is not a request, so the fake takes nothing else from the
      // server.
      const auto& request = std::get<jsonrpc::Request>(m);
      requests.push_back(request.method);
      // Delivered before the send callback returns, so the answer may arrive while the server is
      // still inside its call to send.
      if (roots) peer->deliver(jsonrpc::Response{request.id, Json{{"roots", *roots}}});
      // Returned with or without an answer, so a silent client differs from an answering one just
      // by the missing response.
      return true;
    });
  }
  std::shared_ptr<Peer> peer;
  std::vector<std::string> requests;
};

// Collects log messages as text while it lives. The destructor clears the observer before the
// members go away, since the callback holds this. It does not put an earlier observer back, so two
// collectors must not overlap.
struct Logs {
  Logs() {
    log::set_observer([this](const log::Event& e) {
      std::lock_guard lock(mutex);
      // Levels other than Warn are all marked I, so an error would look like an info line here.
      lines.push_back(std::string(e.level == log::Level::Warn ? "W " : "I ") + e.message);
    });
  }
  ~Logs() { log::set_observer({}); }
  // Guards lines while messages come in. The tests read lines without it, once the call that logs
  // has returned.
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Without a value the result is {"roots": {}}, a client that has roots but does not announce
// changes; with true it is {"roots": {"listChanged": true}}.
Json caps_with_roots(std::optional<bool> list_changed) {
  Json roots = Json::object();
  if (list_changed) roots["listChanged"] = *list_changed;
  return Json{{"roots", roots}};
}

// What the server learns here has to be found again through client.peer, so later calls must use
// the same client. A failed ASSERT leaves this helper alone, not the test that called it.
void initialize(McpServer& server, FakeClient& client, Json capabilities,
                std::string_view version = "2025-06-18") {
  jsonrpc::Request r{1, "initialize",
                     Json{{"capabilities", std::move(capabilities)}, {"protocolVersion", version}},
                     {}};
  RequestContext ctx{client.peer, Json(), nullptr};
  ASSERT_TRUE(server.handle_request(r, ctx).ok());
}

// The context is built anew for each call; the peer inside it is what ties the notification to the
// earlier handshake.
void notify(McpServer& server, FakeClient& client, std::string method) {
  RequestContext ctx{client.peer, Json(), nullptr};
  server.handle_notification(jsonrpc::Notification{std::move(method), std::nullopt}, ctx);
}

// The order of the list is the test: four roots that the server must skip, one that the workspace
// refuses, one that works, and a last one that would work too but must not be tried.
TEST(ClientRoots, TheFirstUsableDirectoryIsAdopted) {
  TempDir dir("roots_");
  const std::string file = dir.child("f.txt");
  std::ofstream(file) << "x";
  const std::string sub = dir.child("sub");
  const std::string refused = dir.child("refused");
  std::filesystem::create_directory(sub);
  std::filesystem::create_directory(refused);

  auto workspace = std::make_shared<FakeWorkspace>();
  // This directory exists, so it passes the server's own checks and is turned down by the
  // workspace alone.
  workspace->refuse = refused;
  McpServerOptions options;
  options.workspace = workspace;
  McpServer server(options);
  FakeClient client(Json::array({{{"uri", "https://x/y"}},
                                 {{"uri", "file://" + file}},
                                 {{"uri", "file://" + dir.path() + "/missing"}},
                                 // A NUL would cut the path short: "sub" must not be stat'ed.
                                 {{"uri", "file://" + sub + "%00x"}},
                                 {{"name", "r"}, {"uri", "file://" + refused}},
                                 {{"uri", "file://" + sub}},
                                 {{"uri", "file://" + dir.path()}}}));
  initialize(server, client, caps_with_roots(std::nullopt));
  Logs logs;
  notify(server, client, "notifications/initialized");
  EXPECT_EQ(client.requests, std::vector<std::string>{"roots/list"});
  // Skipped roots never reach the workspace, and the search stops at the first success: the parent
  // directory, last in the list, is missing here.
  EXPECT_EQ(workspace->offered, (std::vector<std::string>{refused, sub}));
  // The whole log is compared in order. The NUL is built with std::string(1, '\0') because a plain
  // literal would end at that byte and the expected text would lose its tail.
  EXPECT_EQ(logs.lines,
            (std::vector<std::string>{
                "I client initialized",
                "W skipping client root https://x/y: only file:// roots are supported (got \"https\")",
                "W skipping client root file://" + file + ": " + file + " is not a directory",
                "W skipping client root file://" + dir.path() + "/missing: cannot resolve " +
                    dir.path() + "/missing: No such file or directory",
                "W skipping client root file://" + sub + "%00x: cannot resolve " + sub +
                    std::string(1, '\0') + "x: the path holds a NUL byte",
                "W rejected client root " + refused + ": refused here",
                "I adopted client root " + sub + " (initialized): Activated " + sub,
            }));
}

TEST(ClientRoots, WhenRootsAreAskedFor) {
  struct Case {
    const char* name;
    Json capabilities;
    std::string version;
    bool adopt;
    RootOrigin origin;
    const char* notification;
    // When true, the fake's empty list leads to one fixed warning, and the warning field of the
    // row is not looked at.
    bool asked;
    const char* warning;  // the last warning, or empty
  };
  // Must outlive the table, whose rows keep pointers from c_str().
  const std::string ignoring =
      "ignoring roots/list_changed from a client that did not advertise roots.listChanged";
  // A root adopted from the client may be replaced when the client declared listChanged, but one
  // the operator chose stays and no request is sent. The undeclared change is warned about, while
  // the switched-off, operator and newer-protocol rows stay silent.
  const Case cases[] = {
      {"roots without listChanged", caps_with_roots(std::nullopt), "2025-06-18", true,
       RootOrigin::None, "notifications/initialized", true, ""},
      {"then list_changed", caps_with_roots(std::nullopt), "2025-06-18", true, RootOrigin::Client,
       "notifications/roots/list_changed", false, ignoring.c_str()},
      {"list_changed declared", caps_with_roots(true), "2025-06-18", true, RootOrigin::Client,
       "notifications/roots/list_changed", true, ""},
      {"no roots capability", Json::object(), "2025-06-18", true, RootOrigin::None,
       "notifications/initialized", false, ""},
      {"no roots capability, list_changed", Json::object(), "2025-06-18", true, RootOrigin::None,
       "notifications/roots/list_changed", false, ignoring.c_str()},
      {"switch off", caps_with_roots(true), "2025-06-18", false, RootOrigin::None,
       "notifications/roots/list_changed", false, ""},
      {"operator chose", caps_with_roots(true), "2025-06-18", true, RootOrigin::Operator,
       "notifications/roots/list_changed", false, ""},
      {"operator chose, initialized", caps_with_roots(true), "2025-06-18", true,
       RootOrigin::Operator, "notifications/initialized", false, ""},
      {"current protocol", caps_with_roots(true), "2026-07-28", true, RootOrigin::None,
       "notifications/initialized", false, ""},
  };
  for (const Case& c : cases) {
    auto workspace = std::make_shared<FakeWorkspace>();
    workspace->adopt = c.adopt;
    workspace->origin = c.origin;
    McpServerOptions options;
    options.workspace = workspace;
    McpServer server(options);
    FakeClient client(Json::array());
    initialize(server, client, c.capabilities, c.version);
    Logs logs;
    notify(server, client, c.notification);
    EXPECT_EQ(!client.requests.empty(), c.asked) << c.name;
    std::string last;
    for (const auto& l : logs.lines) {
      // Keeps the last warning without its two-character mark; info lines are passed over.
      if (l.starts_with("W ")) last = l.substr(2);
    }
    if (c.asked) {
      EXPECT_TRUE(last.starts_with("client advertised roots but returned none")) << c.name << ": " << last;
    } else {
      EXPECT_EQ(last, c.warning) << c.name;
    }
  }
}

// Goes through four failures with one server and one workspace: no answer, no usable root, an
// error answer and a closed connection. The checks at the end therefore cover all four together.
TEST(ClientRoots, FailedFetchesAreLoggedAndChangeNothing) {
  auto workspace = std::make_shared<FakeWorkspace>();
  McpServerOptions options;
  options.workspace = workspace;
  options.roots_timeout = std::chrono::milliseconds(50);
  McpServer server(options);

  FakeClient silent(std::nullopt);
  initialize(server, silent, caps_with_roots(true));
  {
    Logs logs;
    const auto start = std::chrono::steady_clock::now();
    notify(server, silent, "notifications/roots/list_changed");
    // Far above the 50 ms timeout, so a slow machine passes while a wait that ignores the option
    // fails.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // The message gives whole seconds, so 50 ms appears as 0s.
    EXPECT_EQ(logs.lines.back(),
              "W roots/list (roots/list_changed) timed out after 0s; continuing without a "
              "client-advertised root");
  }
  FakeClient none(Json::array({{{"uri", "ftp://h/x"}}}));
  initialize(server, none, caps_with_roots(true));
  {
    Logs logs;
    notify(server, none, "notifications/roots/list_changed");
    EXPECT_EQ(logs.lines.back(),
              "W no client-advertised root could be adopted (roots/list_changed); the workspace is "
              "unchanged");
  }
  // An error answer.
  auto erring = std::make_shared<Peer>();
  // The callback holds a reference to the variable, so it reaches the peer assigned here and not
  // the one made just above, which exists to give the variable its type.
  erring = std::make_shared<Peer>([&](const jsonrpc::Message& m) {
    erring->deliver(jsonrpc::ErrorResponse{std::get<jsonrpc::Request>(m).id,
                                           jsonrpc::ErrorObject{-32601, "Method not found", {}}});
    return true;
  });
  erring->record_initialize(Json{{"capabilities", caps_with_roots(true)}, {"protocolVersion", "2025-06-18"}});
  {
    Logs logs;
    RequestContext ctx{erring, Json(), nullptr};
    // Called directly, without a notification; the first argument is the reason that appears in
    // brackets in the log.
    server.fetch_client_roots("initialized", ctx);
    EXPECT_EQ(logs.lines.back(),
              "W roots/list (initialized) failed: the client answered error -32601: Method not "
              "found; continuing without a client-advertised root");
  }
  // The input ended: the request fails at once.
  FakeClient closed(std::nullopt);
  closed.peer->close();
  {
    Logs logs;
    RequestContext ctx{closed.peer, Json(), nullptr};
    // This peer never recorded any capabilities, yet the request is tried: the decision whether to
    // ask is not made inside fetch_client_roots.
    server.fetch_client_roots("initialized", ctx);
    EXPECT_EQ(logs.lines.back(),
              "W roots/list (initialized) failed: connection closed; continuing without a "
              "client-advertised root");
  }
  EXPECT_TRUE(workspace->offered.empty());
  EXPECT_EQ(workspace->origin, RootOrigin::None);
}

}  // namespace
}  // namespace tovlex::quillet
