// A client of an in-process framework server for the tests: one initialized session whose
// requests go straight to the server's request handler.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillet/server/mcp_server.h"

namespace tovlex::test_support {

using quillet::Json;
using quillet::McpServer;
using quillet::Outcome;
using quillet::Peer;
using quillet::RequestContext;
namespace jsonrpc = quillet::jsonrpc;

// Calls tools of a server after initializing one client session.
class ToolClient {
 public:
  explicit ToolClient(McpServer& server) : server_(server), peer_(std::make_shared<Peer>()) {
    call("initialize", Json{{"capabilities", Json::object()},
                            {"clientInfo", {{"name", "t"}, {"version", "1"}}},
                            {"protocolVersion", "2025-06-18"}});
  }
  Outcome call(std::string method, Json params) {
    jsonrpc::Request r;
    r.id = ++id_;
    r.method = std::move(method);
    r.params = std::move(params);
    RequestContext ctx{peer_, Json(), nullptr};
    return server_.handle_request(r, ctx);
  }
  // The result of a tools/call that answered with a result.
  Json tool(const std::string& name, std::optional<Json> arguments = std::nullopt) {
    Json params = {{"name", name}};
    if (arguments) params["arguments"] = *arguments;
    const Outcome out = call("tools/call", params);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message);
    return out.ok() ? out.result() : Json();
  }
  std::vector<std::string> tool_names() {
    std::vector<std::string> names;
    const Outcome listed = call("tools/list", Json::object());
    for (const Json& t : listed.result()["tools"]) names.push_back(t["name"]);
    return names;
  }

 private:
  McpServer& server_;
  std::shared_ptr<Peer> peer_;
  int id_ = 0;
};

}  // namespace tovlex::test_support
