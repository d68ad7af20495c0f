#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "quillet/server/builtin_tools.h"
#include "quillet/server/mcp_server.h"
#include "quillet/workspace/activation_fixture.h"
#include "quillet/workspace/boot.h"

namespace tovlex::quillet::ws_test {
namespace {

namespace fs = std::filesystem;

std::string canonical_of(const std::string& p) { return fs::canonical(p).string(); }

class RootSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(top_.child("srv/root/sub"));
    fs::create_directories(top_.child("srv/other"));
    write_text(top_.child("srv/root/sub/a.txt"), "aaaa");
    write_text(top_.child("srv/file"), "x");
    root_ = canonical_of(top_.child("srv/root"));
  }
  GitIsolation isolation_;
  TempDir top_{"quillet_roots_"};
  std::string root_;
};

TEST_F(RootSwitch, RefusalsAreTextsAndChangeNothing) {
  WorkspaceHandle plain = Workspace::open_local(top_.child("srv/root"));
  WorkspaceHandle boxed = Workspace::with_sandbox_root(Workspace::open_local(top_.child("srv/root")),
                                                       top_.child("srv"));
  WorkspaceHandle repos = Workspace::init_repos(top_.child("ws"), 30);
  const std::string sub = root_ + "/sub";
  const std::string other = canonical_of(top_.child("srv/other"));
  struct Case {
    WorkspaceHandle* ws;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {&repos, top_.child("srv"), "set_root_dir is only valid in local-workspace mode."},
      {&plain, top_.child("missing"), "Path does not exist or is not a directory: " + top_.child("missing")},
      {&plain, top_.child("srv/file"), "Path does not exist or is not a directory: " + top_.child("srv/file")},
      // Without a sandbox the configured root is the boundary.
      {&plain, top_.child("srv/other"),
       "set_root_dir: " + other + " escapes workspace.sandbox_root (" + root_ + "). The active root is unchanged."},
      {&plain, top_.child("srv/root/.."),
       "set_root_dir: " + canonical_of(top_.child("srv")) + " escapes workspace.sandbox_root (" + root_ +
           "). The active root is unchanged."},
      {&boxed, top_.path(),
       "set_root_dir: " + canonical_of(top_.path()) + " escapes workspace.sandbox_root (" +
           canonical_of(top_.child("srv")) + "). The active root is unchanged."},
  };
  for (const Case& c : cases) {
    WorkspaceHandle& ws = *c.ws;
    const auto before_root = ws->active_root();
    const auto before_repo = ws->active_repo();
    EXPECT_EQ(ws->set_root_dir(c.path, std::nullopt), c.expected);
    EXPECT_EQ(ws->active_root(), before_root) << c.path;
    EXPECT_EQ(ws->active_repo(), before_repo) << c.path;
    EXPECT_EQ(ws->root_origin(), RootOrigin::Operator);
    EXPECT_EQ(ws->read_state()->latest_request, std::nullopt) << "no activation was numbered";
  }
  // The sandbox, not the root, is the boundary when one is set.
  EXPECT_EQ(boxed->set_root_dir(top_.child("srv/other"), std::nullopt), "Cloned 'local/other' at " + other + ".");
  EXPECT_EQ(plain->adopt_client_root(sub).text,
            "the active root was chosen by the operator; client roots are fallback-only");
}

TEST_F(RootSwitch, SwitchingRebuildsWhatChangedOnly) {
  WorkspaceHandle ws = Workspace::open_local(top_.child("srv/root"));
  const std::string sub = root_ + "/sub";
  EXPECT_EQ(ws->set_root_dir(top_.child("srv/root/sub/"), std::nullopt), "Cloned 'local/sub' at " + sub + ".");
  EXPECT_EQ(ws->active_root(), sub);
  EXPECT_EQ(ws->active_repo(), "local/sub");
  EXPECT_EQ(ws->root_origin(), RootOrigin::Operator);
  const auto rebuild = [&] { return ws->repo_management(std::nullopt, false, true, false, std::nullopt); };
  // A same-size rewrite within the second.
  write_text(sub + "/a.txt", "bbbb");
  EXPECT_EQ(rebuild(), "Updated 'local/sub' at " + sub + ".");
  write_text(sub + "/.hidden", "h");
  EXPECT_EQ(rebuild(), "Activated (already up to date) 'local/sub' at " + sub +
                           ". [build skipped: HEAD matches last-built SHA]");
  // The inventory stays in the configured root's state directory.
  const auto inventory = ws->load_inventory_locked();
  EXPECT_EQ(ws->inventory_path(), root_ + "/.mcp-workspace/inventory.json");
  EXPECT_EQ(inventory.at("local/sub").access_count, 3u);
}

TEST_F(RootSwitch, AWorkspaceWithoutARootAdoptsClientRoots) {
  WorkspaceBootOptions options;
  options.is_local = true;
  options.adopt_client_roots = true;
  WorkspaceHandle ws = boot_workspace(options);
  EXPECT_EQ(ws->root_origin(), RootOrigin::None);
  EXPECT_EQ(ws->active_root(), std::nullopt);
  EXPECT_EQ(ws->base_dir(), "");

  EXPECT_EQ(ws->set_root_dir(top_.child("srv/root"), std::nullopt),
            "set_root_dir needs workspace.root or workspace.sandbox_root as a containment boundary");
  EXPECT_EQ(ws->root_origin(), RootOrigin::None);

  const RootResult adopted = ws->adopt_client_root(root_);
  EXPECT_TRUE(adopted.ok);
  EXPECT_EQ(adopted.text, "Cloned 'local/root' at " + root_ + ".");
  EXPECT_EQ(ws->root_origin(), RootOrigin::Client);
  EXPECT_EQ(ws->state_dir(), root_);
  EXPECT_TRUE(fs::is_directory(root_ + "/.mcp-workspace"));
  const auto entry = ws->load_inventory_locked().at("local/root");
  EXPECT_EQ(entry.access_count, 1u) << "touched once the state directory exists";
  EXPECT_TRUE(entry.last_built_sha.has_value());

  // A later client root replaces a client root.
  const std::string other = canonical_of(top_.child("srv/other"));
  EXPECT_EQ(ws->adopt_client_root(other).text, "Cloned 'local/other' at " + other + ".");
  EXPECT_EQ(ws->active_root(), other);
  EXPECT_EQ(ws->state_dir(), root_) << "the state directory is set once";

  // With a sandbox, client roots stay inside it too.
  options.sandbox_root = top_.child("srv/root");
  WorkspaceHandle boxed = boot_workspace(options);
  EXPECT_EQ(boxed->adopt_client_root(other).text,
            "adopt_client_root: " + other + " escapes workspace.sandbox_root (" + root_ +
                "). The active root is unchanged.");
  EXPECT_EQ(boxed->root_origin(), RootOrigin::None);
  EXPECT_EQ(boxed->active_root(), std::nullopt);
}

// The workspace behind a real server: the client's root adopted at initialization, then the
// tools answering over it.
TEST_F(RootSwitch, ThroughTheServer) {
  WorkspaceBootOptions boot;
  boot.is_local = true;
  boot.adopt_client_roots = true;
  WorkspaceHandle ws = boot_workspace(boot);
  McpServerOptions server_options;
  server_options.workspace = client_root_workspace(ws);
  McpServer server(server_options);
  register_builtin_tools(server, with_workspace({}, ws));

  std::shared_ptr<Peer> peer;
  peer = std::make_shared<Peer>([&](const jsonrpc::Message& m) {
    const auto& request = std::get<jsonrpc::Request>(m);
    peer->deliver(jsonrpc::Response{
        request.id, Json{{"roots", Json::array({{{"uri", "file://" + top_.child("srv/root/sub")}}})}}});
    return true;
  });
  int id = 0;
  const auto call = [&](const std::string& method, Json params) {
    RequestContext ctx{peer, Json(), nullptr};
    return server.handle_request(jsonrpc::Request{++id, method, std::move(params), {}}, ctx);
  };
  ASSERT_TRUE(call("initialize", Json{{"capabilities", {{"roots", Json::object()}}},
                                      {"clientInfo", {{"name", "t"}, {"version", "1"}}},
                                      {"protocolVersion", "2025-06-18"}})
                  .ok());
  RequestContext ctx{peer, Json(), nullptr};
  server.handle_notification(jsonrpc::Notification{"notifications/initialized", std::nullopt}, ctx);
  EXPECT_EQ(ws->active_root(), root_ + "/sub");
  EXPECT_EQ(ws->root_origin(), RootOrigin::Client);

  const auto tool = [&](const std::string& name, Json arguments) {
    const auto out = call("tools/call", Json{{"name", name}, {"arguments", std::move(arguments)}});
    EXPECT_TRUE(out.ok());
    return out.ok() ? out.result() : Json();
  };
  const Json listed = tool("list_source", Json::object());
  EXPECT_NE(listed["content"][0]["text"].get<std::string>().find("a.txt"), std::string::npos) << listed.dump();
  const Json bad = tool("set_root_dir", Json{{"revs", 3}});
  EXPECT_EQ(bad["isError"], true);
  EXPECT_EQ(bad["content"][0]["text"], "invalid arguments: missing field `path`");
  const Json refused = tool("set_root_dir", Json{{"path", top_.child("missing")}});
  EXPECT_EQ(refused["isError"], false);
  EXPECT_EQ(refused["content"][0]["text"],
            "set_root_dir needs workspace.root or workspace.sandbox_root as a containment boundary");
}

}  // namespace
}  // namespace tovlex::quillet::ws_test
