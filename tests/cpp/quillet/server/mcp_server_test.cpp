/*
 * Drives an McpServer in process: requests go straight to handle_request, and the tests compare
 * the returned Outcome, result or error, as JSON. Client wraps one server with a Peer of its own,
 * so two Clients on one server act as two connections with separate handshakes. Tools built by
 * sized_tool answer with text of a chosen length, which places a result just under or over the
 * response budget, and a Recorder shows what reached the handler. Order matters in the tool tests:
 * a call is refused until the client has initialized or negotiates in the request's _meta.
 * Previews carry ready-made follow-up calls, which the tests send back to fetch pages or whole
 * results.
 */
#include "quillet/server/mcp_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quillet/server/logging.h"

namespace tovlex::quillet {
namespace {

using jsonrpc::Request;

Json text_tool(std::string name, Json properties = Json::object()) {
  return Json{{"description", "d"},
              {"inputSchema", {{"properties", std::move(properties)}, {"type", "object"}}},
              {"name", std::move(name)}};
}

// A tool answering a text of `n` bytes, and recording the arguments and session it saw.
struct Recorder {
  // Stays empty until the tool runs, so a test can tell a refused call from one that reached the
  // handler with arguments.
  std::optional<Json> arguments;
  std::optional<std::string> session;
};

// `n` counts only the text, not the JSON around it, so tests of the exact limit subtract that
// overhead first. The handler keeps `seen` as a raw pointer, so the Recorder must outlive the last
// call of the tool.
RegisteredTool sized_tool(std::string name, std::size_t n, Recorder* seen = nullptr,
                          Json properties = Json::object()) {
  return RegisteredTool{text_tool(std::move(name), std::move(properties)),
                        [n, seen](const ToolCall& call, RequestContext&) {
                          if (seen != nullptr) {
                            seen->arguments = call.arguments;
                            // Read inside the handler because the session is set only while a call
                            // is running; a later test checks that it is empty again afterwards.
                            seen->session = current_session();
                          }
                          return ToolResult{text_tool_result_json(std::string(n, 'x'), false)};
                        }};
}

class Client {
 public:
  // Keeps a reference, so the server must outlive the client. The new Peer gives each Client its
  // own handshake state.
  explicit Client(McpServer& server) : server_(server), peer_(std::make_shared<Peer>()) {}

  // Builds a new context for each call but passes the same peer, which is how the effect of
  // initialize carries over to later calls. Without `params` the request has none at all, which
  // differs from an empty object.
  Outcome call(std::string method, std::optional<Json> params = std::nullopt) {
    Request r;
    r.id = ++id_;
    r.method = std::move(method);
    r.params = std::move(params);
    RequestContext ctx{peer_, Json(), nullptr};
    return server_.handle_request(r, ctx);
  }
  // The default version is an older one whose results carry no resultType or caching fields, so
  // tests can compare whole results with plain JSON.
  Outcome initialize(std::string_view version = "2025-06-18", Json capabilities = Json::object()) {
    return call("initialize", Json{{"capabilities", std::move(capabilities)},
                                   {"clientInfo", {{"name", "t"}, {"version", "1"}}},
                                   {"protocolVersion", version}});
  }
  Outcome tool(std::string name, std::optional<Json> arguments = std::nullopt) {
    Json params = {{"name", std::move(name)}};
    // The key is left out rather than sent as null, so that tests can cover a call with no
    // arguments.
    if (arguments) params["arguments"] = *arguments;
    return call("tools/call", params);
  }
  std::shared_ptr<Peer> peer() { return peer_; }

 private:
  McpServer& server_;
  std::shared_ptr<Peer> peer_;
  int id_ = 0;
};

// Accepts a success too: the dumped result then shows up in the failed comparison, instead of
// error() being read from an Outcome that has none.
std::string error_text(const Outcome& out) {
  return out.ok() ? "(no error) " + out.result().dump() : out.error().message;
}

Json meta_params(Json meta) { return Json{{"_meta", std::move(meta)}}; }

// Collects log events for as long as it lives. The observer captures `this`, so the object must
// not be copied or moved while it is installed.
struct LogCapture {
  LogCapture() {
    log::set_observer([this](const log::Event& e) { events.push_back(e); });
  }
  // Removes the observer, since a later log event would otherwise write into a destroyed vector.
  ~LogCapture() { log::set_observer({}); }
  // Keeps the order of arrival and drops other levels, so a test can require an exact list of
  // warnings whatever else was logged.
  std::vector<std::string> messages(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.level == level) out.push_back(e.message);
    }
    return out;
  }
  std::vector<log::Event> events;
};

TEST(McpDispatch, MethodTableForAnOlderClient) {
  McpServer server;
  Client client(server);
  ASSERT_TRUE(client.initialize().ok());
  struct Case {
    const char* method;
    const char* answer;  // the result, or the error message after "error "
  };
  // The listing methods answer with empty lists on a bare server, while reading or subscribing to
  // a resource is refused as an unknown method.
  const Case cases[] = {
      {"ping", "{}"},
      {"completion/complete", R"({"completion":{"values":[]}})"},
      {"resources/list", R"({"resources":[]})"},
      {"resources/templates/list", R"({"resourceTemplates":[]})"},
      {"prompts/list", R"({"prompts":[]})"},
      {"logging/setLevel", "error logging/setLevel"},
      {"resources/read", "error resources/read"},
      {"resources/subscribe", "error resources/subscribe"},
      {"resources/unsubscribe", "error resources/unsubscribe"},
      {"subscriptions/listen", "error subscriptions/listen"},
      {"tasks/get", "error tasks/get"},
      {"tasks/update", "error tasks/update"},
      {"tasks/cancel", "error tasks/cancel"},
      {"foo/bar", "error foo/bar"},
  };
  for (const Case& c : cases) {
    const Outcome out = client.call(c.method);
    // Results and errors are folded into one string so that a single table can hold both kinds of
    // row.
    const std::string got = out.ok() ? out.result().dump() : "error " + out.error().message;
    EXPECT_EQ(got, c.answer) << c.method;
    if (!out.ok()) {
      // -32601 is JSON-RPC's "method not found"; the message is the bare method name and no data
      // is attached.
      EXPECT_EQ(out.error().code, -32601) << c.method;
      EXPECT_FALSE(out.error().data) << c.method;
    }
  }
}

// Two clients with different versions share one server and their calls alternate, which shows that
// the negotiated version belongs to the peer and not to the server.
TEST(McpDispatch, CurrentProtocolRequestsKeepTheResultTypeAndRefusePing) {
  McpServer server;
  Client old_client(server);
  ASSERT_TRUE(old_client.initialize("2025-06-18").ok());
  Client new_client(server);
  const Outcome init = new_client.initialize("2026-07-28");
  ASSERT_TRUE(init.ok());
  EXPECT_EQ(init.result()["protocolVersion"], "2026-07-28");

  // Compared with an exactly empty object, so an extra field such as resultType would fail here.
  EXPECT_EQ(old_client.call("ping").result(), Json::object());
  const Outcome refused = new_client.call("ping");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, -32601);
  EXPECT_EQ(refused.error().message, "ping");

  const Json old_list = old_client.call("tools/list").result();
  EXPECT_FALSE(old_list.contains("resultType"));
  EXPECT_FALSE(old_list.contains("cacheScope"));
  const Json new_list = new_client.call("tools/list").result();
  EXPECT_EQ(new_list["resultType"], "complete");
  EXPECT_EQ(new_list["cacheScope"], "public");
  EXPECT_EQ(new_list["ttlMs"], 0);
  EXPECT_FALSE(old_list.contains("ttlMs"));
  // Every listing carries both caching directives for a current client; a private scope
  // unless the listing chose one.
  for (const char* method : {"prompts/list", "resources/list", "resources/templates/list"}) {
    const Json r = new_client.call(method).result();
    EXPECT_EQ(r["ttlMs"], 0) << method;
    EXPECT_EQ(r["cacheScope"], "private") << method;
    EXPECT_FALSE(old_client.call(method).result().contains("cacheScope")) << method;
  }
  // A _meta version on the request decides over the one given at initialize.
  const Json caps = Json::object();
  // This client initialized with 2025-06-18, yet the answer has cacheScope because of the version
  // in _meta. The capabilities entry has to be there too: with the newer version alone the request
  // fails with -32602.
  const Outcome per_request = old_client.call(
      "tools/list", meta_params({{std::string(kMetaProtocolVersion), "2026-07-28"},
                                 {std::string(kMetaClientCapabilities), caps}}));
  EXPECT_EQ(per_request.result()["cacheScope"], "public");
}

// Covers the checks on a request's _meta. An older version is enough by itself for ping,
// 2026-07-28 also needs client capabilities that are an object, and server/discover needs both
// fields whatever the version.
TEST(McpDispatch, MetaChecks) {
  McpServer server;
  Client client(server);
  ASSERT_TRUE(client.initialize().ok());
  const std::string pv(kMetaProtocolVersion);
  const std::string cc(kMetaClientCapabilities);
  struct Case {
    const char* method;
    Json meta;
    std::int64_t code;  // 0: answered
    const char* message;
  };
  // Versions must match in full, so "2025-06-1" is refused although it is a prefix of a supported
  // one. The number 20250618 gets the same unsupported-version error, not a malformed-field one.
  // An empty _meta on server/discover reports both missing fields in one message.
  const Case cases[] = {
      {"ping", {{pv, "2025-06-18"}}, 0, ""},
      {"ping", {{pv, "1999-01-01"}}, -32022, "Unsupported protocol version"},
      {"ping", {{pv, "2025-06-1"}}, -32022, "Unsupported protocol version"},
      {"ping", {{pv, 20250618}}, -32022, "Unsupported protocol version"},
      {"tools/list", {{pv, "2026-07-28"}}, -32602,
       "request _meta is missing or has malformed required fields: "
       "io.modelcontextprotocol/clientCapabilities"},
      {"tools/list", {{pv, "2026-07-28"}, {cc, "not an object"}}, -32602,
       "request _meta is missing or has malformed required fields: "
       "io.modelcontextprotocol/clientCapabilities"},
      {"server/discover", Json::object(), -32602,
       "request _meta is missing or has malformed required fields: "
       "io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities"},
      {"server/discover", {{pv, "2025-06-18"}, {cc, Json::object()}}, 0, ""},
  };
  for (const Case& c : cases) {
    const Outcome out = client.call(c.method, meta_params(c.meta));
    if (c.code == 0) {
      EXPECT_TRUE(out.ok()) << c.method << " " << c.meta.dump() << ": " << error_text(out);
      continue;
    }
    ASSERT_FALSE(out.ok()) << c.method << " " << c.meta.dump();
    EXPECT_EQ(out.error().code, c.code) << c.meta.dump();
    EXPECT_EQ(out.error().message, c.message) << c.meta.dump();
    // The error data echoes the requested version exactly as sent, even when it was a number. Rows
    // with this code must contain the version key, because it is looked up in a const Json.
    if (c.code == -32022) {
      EXPECT_EQ(*out.error().data,
                (Json{{"requested", c.meta[pv]},
                      {"supported", {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                     "2026-07-28"}}}));
    }
  }
  // initialize is not checked.
  EXPECT_TRUE(client.call("initialize", Json{{"_meta", {{pv, "1999-01-01"}}},
                                             {"protocolVersion", "2025-06-18"}})
                  .ok());
}

TEST(McpDispatch, InitializeAndDiscover) {
  LogCapture logs;
  McpServerOptions options;
  options.name = "graph";
  options.instructions = "Use the tools.";
  McpServer server(options);
  Client client(server);
  // An unknown version does not fail the handshake: the server answers with 2024-11-05, the oldest
  // one it supports.
  const Outcome fallback = client.initialize("2099-01-01");
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback.result()["protocolVersion"], "2024-11-05");
  // Comparing the whole list requires exactly one warning. It is checked before the second
  // initialize, so it covers the fallback alone.
  EXPECT_EQ(logs.messages(log::Level::Warn),
            std::vector<std::string>{
                "client requested unsupported protocol version; falling back to server default"});
  // The requested version is kept even when the answer fell back.
  EXPECT_EQ(client.peer()->client_info()->protocol_version, "2099-01-01");

  const Json info = client.initialize("2025-11-25").result();
  EXPECT_EQ(info, (Json{{"capabilities", {{"tools", {{"listChanged", true}}}}},
                        {"instructions", "Use the tools."},
                        {"protocolVersion", "2025-11-25"},
                        {"serverInfo", {{"name", "graph"}, {"version", "0.4.12"}}}}));

  // The initialize answer above listed only tools; after this insert, discover lists prompts as
  // well, so capabilities follow what is registered at the time of the request. The null handler
  // is fine here because the prompt is listed but not fetched.
  server.insert_prompt(RegisteredPrompt{Json{{"name", "p"}}, nullptr});
  const Json discover =
      client
          .call("server/discover",
                meta_params({{std::string(kMetaProtocolVersion), "2025-11-25"},
                             {std::string(kMetaClientCapabilities), Json::object()}}))
          .result();
  EXPECT_EQ(discover["supportedVersions"].size(), 5u);
  EXPECT_EQ(discover["capabilities"],
            (Json{{"prompts", {{"listChanged", true}}}, {"tools", {{"listChanged", true}}}}));
  EXPECT_EQ(discover["serverInfo"]["name"], "graph");
  EXPECT_EQ(McpServer().server_info()["serverInfo"],
            (Json{{"name", "MCP Server"}, {"version", "0.4.12"}}));
}

// Keeps the order of the response, so comparing the names also checks the sorting.
std::vector<std::string> listed_names(const Json& list) {
  std::vector<std::string> names;
  for (const Json& t : list["tools"]) names.push_back(t["name"]);
  return names;
}

TEST(McpToolsList, SortsDecoratesAndAppendsTheExpansionTool) {
  McpServer server;
  Client client(server);
  // The expansion tool is listed even with no tools registered, and listing works before
  // initialize, unlike tools/call.
  EXPECT_EQ(listed_names(client.call("tools/list").result()), std::vector<std::string>{"expand_response"});

  server.insert_tool(sized_tool("beta", 1));
  server.insert_tool(sized_tool("Beta", 1));
  server.insert_tool(sized_tool("alpha", 1));
  server.insert_tool(sized_tool("hidden", 1));
  server.insert_tool(sized_tool("skill", 1));
  server.set_tool_disabled("hidden", true);
  server.set_skill_loader_name("skill");
  const Json list = client.call("tools/list").result();
  // Names sort by byte value, so "Beta" comes before "alpha". The expansion tool is added after
  // sorting; in sorted order it would stand between "beta" and "skill". The disabled tool is left
  // out.
  EXPECT_EQ(listed_names(list),
            (std::vector<std::string>{"Beta", "alpha", "beta", "skill", "expand_response"}));
  for (const Json& t : list["tools"]) {
    // The skill loader and the expansion tool do not get the `_response` property. The first is
    // exempt from the budget, and the second has a `response` argument of its own.
    const bool plain = t["name"] == "skill" || t["name"] == "expand_response";
    EXPECT_EQ(t["inputSchema"]["properties"].contains("_response"), !plain) << t["name"];
  }

  // When a registered tool already has the name, the built-in one gains underscores until its name
  // is free: one here, two after the next insert.
  server.insert_tool(sized_tool("expand_response", 1));
  EXPECT_EQ(listed_names(client.call("tools/list").result()).back(), "expand_response_");
  server.insert_tool(sized_tool("expand_response_", 1));
  EXPECT_EQ(listed_names(client.call("tools/list").result()).back(), "expand_response__");
}

TEST(McpPrompts, ListAndGet) {
  McpServer server;
  Client client(server);
  const Outcome none = client.call("prompts/get", Json{{"name", "nope"}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code, -32602);
  EXPECT_EQ(none.error().message, "prompt 'nope' not found");
  EXPECT_EQ(*none.error().data, (Json{{"available_prompts", Json::array()}}));

  const auto echo = [](std::string name) {
    return RegisteredPrompt{Json{{"name", name}}, [name](const Json& args, RequestContext&) -> Outcome {
                              // A request without arguments reaches the handler as null. The throw
                              // here becomes an error Outcome instead of escaping from
                              // handle_request.
                              if (args.is_null()) throw jsonrpc::McpError(-32602, "needs arguments");
                              return Json{{"messages", Json::array()}, {"echo", args}, {"name", name}};
                            }};
  };
  server.insert_prompt(echo("zeta"));
  server.insert_prompt(echo("Alpha"));
  EXPECT_EQ(client.call("prompts/list").result(),
            (Json{{"prompts", {{{"name", "Alpha"}}, {{"name", "zeta"}}}}}));
  // Names are case sensitive, so "alpha" does not find "Alpha". The error data lists the
  // registered names in sorted order to help the caller.
  const Outcome missing = client.call("prompts/get", Json{{"name", "alpha"}});
  EXPECT_EQ(*missing.error().data, (Json{{"available_prompts", {"Alpha", "zeta"}}}));
  EXPECT_EQ(client.call("prompts/get", Json{{"arguments", {{"a", "1"}}}, {"name", "zeta"}}).result()["echo"],
            (Json{{"a", "1"}}));
  // The handler's own error reaches the client unchanged.
  EXPECT_EQ(error_text(client.call("prompts/get", Json{{"name", "zeta"}})), "needs arguments");
}

TEST(McpToolsCall, InitializeIsRequiredForEveryTool) {
  McpServer server;
  server.insert_tool(sized_tool("ping", 4));
  Client client(server);
  // A registered, a built-in and an unknown name get the same error, so the handshake check comes
  // before the name is looked up.
  for (const char* name : {"ping", "expand_response", "nope"}) {
    const Outcome out = client.tool(name);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().code, -32600) << name;
    EXPECT_EQ(out.error().message, "initialize is required") << name;
  }
  // A client that negotiates in every request's _meta needs no initialize; its calls share one
  // session, which a call without that negotiation does not reach.
  server.insert_tool(sized_tool("big", 40000));
  // The two _meta entries that stand in for initialize on a single request. They must be sent
  // again with each call.
  const Json negotiated = {{std::string(kMetaProtocolVersion), "2026-07-28"},
                           {std::string(kMetaClientCapabilities), Json::object()}};
  const Outcome preview = client.call("tools/call", Json{{"_meta", negotiated}, {"name", "big"}});
  ASSERT_TRUE(preview.ok()) << error_text(preview);
  // The preview's text is itself a JSON document. Its `full_result` entry holds complete
  // tools/call params, so it can be sent back as it is, apart from the _meta added below.
  Json full = Json::parse(preview.result()["content"][0]["text"].get<std::string>())["response_budget"]
                  ["next"]["full_result"];
  EXPECT_EQ(preview.result()["resultType"], "complete");
  EXPECT_EQ(error_text(client.call("tools/call", full)), "initialize is required");
  full["_meta"] = negotiated;
  EXPECT_TRUE(client.call("tools/call", full).ok());
  // Negotiating through _meta leaves the peer without client info, so it does not count as an
  // initialize for later calls.
  EXPECT_FALSE(client.peer()->client_info());

  ASSERT_TRUE(client.initialize().ok());
  EXPECT_TRUE(client.tool("ping").ok());
  server.set_tool_disabled("ping", true);
  // A disabled tool and one that does not exist give the same message, so the answer does not
  // reveal that "ping" is registered.
  for (const char* name : {"ping", "nope"}) EXPECT_EQ(error_text(client.tool(name)), "Unknown tool");
}

TEST(McpToolsCall, BudgetArgumentIsRemovedReadAndChecked) {
  McpServer server;
  Recorder seen;
  server.insert_tool(sized_tool("ping", 4, &seen));
  Client client(server);
  ASSERT_TRUE(client.initialize().ok());
  struct Case {
    Json response;
    const char* error;  // empty: accepted
  };
  // The minimum of 4096 is inclusive. Full mode with max_bytes is refused even though 8192 is
  // valid alone. An array is accepted as well as an object, but null is an error and not the same
  // as leaving `_response` out.
  const Case cases[] = {
      {{{"max_bytes", 4095}}, "max_bytes must be at least 4096"},
      {{{"max_bytes", 4096}}, ""},
      {{{"mode", "full"}, {"max_bytes", 8192}}, "full mode cannot also specify max_bytes"},
      {{{"mode", "Full"}}, "unknown variant `Full`, expected `bounded` or `full`"},
      {{{"budget", 1}, {"mode", "full"}}, "unknown field `budget`, expected `mode` or `max_bytes`"},
      {{{"max_bytes", -1}}, "invalid value: integer `-1`, expected usize"},
      {{{"max_bytes", 4096.5}}, "invalid type: floating point `4096.5`, expected usize"},
      {{{"mode", {{"full", 1}}}}, "invalid type: integer `1`, expected unit"},
      {Json::array({"full"}), ""},
      {Json::object(), ""},
      {nullptr, "invalid type: null, expected struct ResponseOptions"},
  };
  for (const Case& c : cases) {
    // Cleared for each row, or the arguments of an earlier accepted call would make a refused one
    // look as if it had run.
    seen = {};
    const Outcome out = client.tool("ping", Json{{"_response", c.response}, {"message", "m"}});
    if (*c.error == '\0') {
      EXPECT_TRUE(out.ok()) << c.response.dump() << ": " << error_text(out);
      // The tool sees only its own arguments; `_response` was taken out before the call.
      EXPECT_EQ(*seen.arguments, (Json{{"message", "m"}})) << c.response.dump();
    } else {
      ASSERT_FALSE(out.ok()) << c.response.dump();
      EXPECT_EQ(out.error().code, -32602);
      EXPECT_EQ(out.error().message, c.error);
      // Refused before the tool runs.
      EXPECT_FALSE(seen.arguments) << c.response.dump();
    }
  }
}

TEST(McpToolsCall, AToolWithItsOwnResponsePropertyGetsTheNextName) {
  McpServer server;
  Recorder seen;
  // The tool declares `_response` itself, so the budget argument moves to `_response_`. The 30000
  // bytes exceed the default budget, so the result would be a preview if full mode were not
  // recognised under the new name.
  server.insert_tool(sized_tool("own", 30000, &seen, Json{{"_response", {{"type", "string"}}}}));
  Client client(server);
  ASSERT_TRUE(client.initialize().ok());
  const Outcome out = client.tool("own", Json{{"_response", "mine"}, {"_response_", {{"mode", "full"}}}});
  ASSERT_TRUE(out.ok()) << error_text(out);
  EXPECT_EQ(*seen.arguments, (Json{{"_response", "mine"}}));
  // Full mode: the whole result, unmarked.
  EXPECT_EQ(out.result(), text_tool_result_json(std::string(30000, 'x'), false));
  // Index 0 is "own", because the expansion tool is appended after the registered ones.
  const Json listed = client.call("tools/list").result()["tools"][0];
  EXPECT_TRUE(listed["inputSchema"]["properties"].contains("_response_"));
}

TEST(McpToolsCall, ResultsOverTheBudgetArePreviewedAndExpandableInTheirSessionOnly) {
  McpServer server;
  // Length of the JSON around an empty text. Each 'x' needs no escaping and adds one byte, so
  // 16384 - overhead characters serialize to exactly 16384 bytes.
  const std::size_t overhead = response_budget::serialized_len(text_tool_result_json("", false));
  server.insert_tool(sized_tool("exact", 16384 - overhead));
  server.insert_tool(sized_tool("over", 16385 - overhead));
  Recorder seen;
  server.insert_tool(sized_tool("big", 20000, &seen));
  Client a(server);
  Client b(server);
  ASSERT_TRUE(a.initialize().ok());
  ASSERT_TRUE(b.initialize().ok());

  EXPECT_EQ(a.tool("exact").result(), text_tool_result_json(std::string(16384 - overhead, 'x'), false));
  const Json over = a.tool("over").result();
  // One byte over the budget is enough to replace the result with a preview.
  EXPECT_EQ(over["structuredContent"], (Json{{"quillet_preview", true}}));

  const Json preview = a.tool("big", Json{{"n", 1}}).result();
  EXPECT_EQ(*seen.session, a.peer()->client_info()->session_key);
  EXPECT_FALSE(current_session());
  const Json envelope = Json::parse(preview["content"][0]["text"].get<std::string>())["response_budget"];
  // Ids count retained results, not calls: "exact" fitted and took none, "over" took the first, so
  // "big" gets r2. Another oversized call before this point would change the id.
  EXPECT_EQ(envelope["result_id"], "r2");
  const Json next = envelope["next"]["page"];
  EXPECT_EQ(next["name"], "expand_response");
  const Outcome page = a.call("tools/call", next);
  ASSERT_TRUE(page.ok()) << error_text(page);
  // A page must fit the same default budget as an ordinary result, whereas `full_result` below
  // returns all 20000 characters.
  EXPECT_LE(response_budget::serialized_len(page.result()), 16384u);

  const Json full_call = envelope["next"]["full_result"];
  EXPECT_EQ(a.call("tools/call", full_call).result(),
            text_tool_result_json(std::string(20000, 'x'), false));
  // The second client has its own session, so a valid call copied from the first finds nothing.
  // The message is the same as for an expired result.
  const Outcome other = b.call("tools/call", full_call);
  EXPECT_EQ(error_text(other),
            "Result unavailable in this session (expired or evicted). The original operation was "
            "not rerun.");
  // A new initialize on the same connection is a new session.
  ASSERT_TRUE(a.initialize().ok());
  EXPECT_FALSE(a.call("tools/call", full_call).ok());

  struct Case {
    Json arguments;
    const char* error;
  };
  // Sent by the client that cannot reach r2, yet each row gets its own argument error, so
  // arguments are checked before the result is looked up. A null offset is refused rather than
  // treated as absent, and `response` has the same 4096 minimum as `_response`.
  const Case cases[] = {
      {{{"path", ""}}, "missing field `result_id`"},
      {{{"offset", nullptr}, {"result_id", "r2"}}, "invalid type: null, expected usize"},
      {{{"extra", 1}, {"result_id", "r2"}},
       "unknown field `extra`, expected one of `result_id`, `path`, `offset`, `response`"},
      {{{"response", {{"max_bytes", 100}}}, {"result_id", "r2"}}, "max_bytes must be at least 4096"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(b.tool("expand_response", c.arguments)), c.error) << c.arguments.dump();
  }
}

TEST(McpToolsCall, SkillLoaderAndNonTextResultsAreNeverBudgeted) {
  McpServer server;
  server.insert_tool(sized_tool("skill", 50000));
  server.set_skill_loader_name("skill");
  const Json image = {{"content", {{{"data", std::string(50000, 'A')}, {"mimeType", "image/png"}, {"type", "image"}}}}};
  // Captures `image` by reference, so it must stay alive for as long as the tool is called.
  server.insert_tool(RegisteredTool{text_tool("image"), [&](const ToolCall&, RequestContext&) {
                                      return ToolResult{image};
                                    }});
  Client client(server);
  ASSERT_TRUE(client.initialize().ok());
  EXPECT_EQ(client.tool("skill").result(), text_tool_result_json(std::string(50000, 'x'), false));
  EXPECT_EQ(client.tool("image").result(), image);
  // Both results were far over the budget, yet nothing was stored for later expansion.
  EXPECT_EQ(server.retained().size(), 0u);
}

TEST(McpToolsCall, ToolFailures) {
  McpServer server;
  // Wraps a throwing function as a tool handler. The return after it only gives the lambda a value
  // on the path where `raise` comes back.
  const auto failing = [](std::function<void()> raise) {
    return [raise](const ToolCall&, RequestContext&) -> ToolResult {
      raise();
      return {};
    };
  };
  server.insert_tool(RegisteredTool{text_tool("decode"), failing([] {
                                      throw jsonrpc::McpError(deserialize_failure("missing field `pattern`"));
                                    })});
  server.insert_tool(RegisteredTool{text_tool("own_error"), failing([] {
                                      throw jsonrpc::McpError(-32001, "tool says no", Json{{"k", 1}});
                                    })});
  server.insert_tool(RegisteredTool{text_tool("crash"), failing([] { throw std::runtime_error("boom"); })});
  // A result without `content` is not passed on; the client gets the internal error -32603, the
  // same code as for an ordinary exception.
  server.insert_tool(RegisteredTool{text_tool("shapeless"), [](const ToolCall&, RequestContext&) {
                                      return ToolResult{Json{{"text", "no content"}}};
                                    }});
  server.insert_tool(RegisteredTool{text_tool("input"), [](const ToolCall&, RequestContext&) {
                                      return ToolResult{Json{{"inputRequests", Json::object()},
                                                             {"resultType", "input_required"}},
                                                        false};
                                    }});
  Client client(server);
  ASSERT_TRUE(client.initialize().ok());

  const Outcome decode = client.tool("decode");
  ASSERT_TRUE(decode.ok());
  // A failure to decode parameters comes back as a successful response whose tool result is
  // flagged as an error. An McpError raised by the tool itself, checked next, stays a protocol
  // error with its code and data.
  EXPECT_EQ(decode.result(),
            text_tool_result_json("failed to deserialize parameters: missing field `pattern`", true));
  const Outcome own = client.tool("own_error");
  EXPECT_EQ(own.error().code, -32001);
  EXPECT_EQ(*own.error().data, (Json{{"k", 1}}));
  EXPECT_EQ(client.tool("crash").error().code, -32603);
  EXPECT_EQ(client.tool("shapeless").error().code, -32603);
  EXPECT_EQ(error_text(client.tool("input")),
            "InputRequiredResult requires negotiated protocol version 2026-07-28 or newer");
  // The same tool is called by a client on the newer version, which shows that the refusal above
  // depended on the caller's version and not on the result.
  Client current(server);
  ASSERT_TRUE(current.initialize("2026-07-28").ok());
  EXPECT_EQ(current.tool("input").result()["resultType"], "input_required");
  EXPECT_EQ(server.retained().size(), 0u);
}

TEST(McpToolsCall, PostProcessHookFillsThePreviewMetadata) {
  McpServerOptions options;
  std::vector<Json> hook_arguments;
  // The hook writes to a local vector through a reference, so the vector must outlive the calls.
  // What it returns ends up in the result's _meta under "quillet/preview", even for a result as
  // small as this one.
  options.post_process = [&](std::string_view tool, const Json& arguments, const Json& result) {
    hook_arguments.push_back(arguments);
    return Json{{"tool", tool}, {"blocks", result["content"].size()}};
  };
  McpServer server(options);
  server.insert_tool(sized_tool("ping", 3));
  Client client(server);
  ASSERT_TRUE(client.initialize().ok());
  const Json r = client.tool("ping", Json{{"_response", Json::object()}, {"q", 1}}).result();
  EXPECT_EQ(r["_meta"]["quillet/preview"], (Json{{"blocks", 1}, {"tool", "ping"}}));
  ASSERT_TRUE(client.tool("ping").ok());
  // The hook sees arguments without `_response`, and null when the call had none.
  EXPECT_EQ(hook_arguments, (std::vector<Json>{Json{{"q", 1}}, nullptr}));
}

TEST(McpToolsCall, ARegisteredExpandResponseIsCalledAsItself) {
  McpServer server;
  Recorder seen;
  server.insert_tool(sized_tool("expand_response", 2, &seen));
  server.insert_tool(sized_tool("big", 40000));
  Client client(server);
  ASSERT_TRUE(client.initialize().ok());
  // The registered tool wins its plain name, so `x` arrives unchanged; the built-in expansion tool
  // would refuse it as an unknown field.
  EXPECT_TRUE(client.tool("expand_response", Json{{"x", 1}}).ok());
  EXPECT_EQ(*seen.arguments, (Json{{"x", 1}}));
  const Json preview = client.tool("big").result();
  const Json envelope = Json::parse(preview["content"][0]["text"].get<std::string>())["response_budget"];
  // The preview must name the renamed built-in, or the follow-up call would run the registered
  // tool instead.
  EXPECT_EQ(envelope["next"]["full_result"]["name"], "expand_response_");
  EXPECT_TRUE(client.call("tools/call", envelope["next"]["full_result"]).ok());
}

TEST(McpToolsCall, RetainedResultsExpire) {
  McpServer server;
  auto now = RetainedResultStore::Clock::now();
  // The clock reads `now` by reference, so adding to it moves the server's time without sleeping.
  // It is set before the call so that the stored result is stamped with the same clock.
  server.set_clock([&] { return now; });
  server.insert_tool(sized_tool("big", 40000));
  Client client(server);
  ASSERT_TRUE(client.initialize().ok());
  const Json preview = client.tool("big").result();
  const Json full = Json::parse(preview["content"][0]["text"].get<std::string>())["response_budget"]["next"]["full_result"];
  now += std::chrono::seconds(599);
  EXPECT_TRUE(client.call("tools/call", full).ok());
  // The result was readable at 599 seconds and is gone at exactly 600. The read one second earlier
  // did not extend its life, so its age counts from when it was stored.
  now += std::chrono::seconds(1);
  EXPECT_EQ(error_text(client.call("tools/call", full)),
            "Result unavailable in this session (expired or evicted). The original operation was "
            "not rerun.");
  // The expired entry has left the store as well, not just been refused.
  EXPECT_EQ(server.retained().size(), 0u);
}

TEST(SessionSkillRecords, IdleAndExcessRecordsGo) {
  SessionSkillRecords records(std::chrono::seconds(600));
  const auto t0 = SessionSkillRecords::Clock::now();
  // Creates 33 records one second apart. The store holds 32, so adding the last one drops the
  // oldest, s0.
  for (int i = 0; i < 33; ++i) records.mark_loaded("s" + std::to_string(i), "k", t0 + std::chrono::seconds(i));
  EXPECT_EQ(records.size(), 32u);
  EXPECT_TRUE(records.loaded("s0").empty());
  EXPECT_EQ(records.loaded("s1"), std::set<std::string>{"k"});
  // A touch keeps a record alive past the others' idle limit.
  records.touch("s1", t0 + std::chrono::seconds(500));
  // Touching an unknown session creates no record but still clears idle ones. At 1000 seconds s32,
  // last used at 32, has been idle for 968 and goes, while s1, touched at 500, has been idle for
  // 500 and stays under the limit of 600.
  records.touch("nobody", t0 + std::chrono::seconds(1000));
  EXPECT_EQ(records.size(), 1u);
  EXPECT_EQ(records.loaded("s1"), std::set<std::string>{"k"});
}

}  // namespace
}  // namespace tovlex::quillet
