// The registration step after the built-in tools: manifest Cypher tools with their declared
// defaults, the domain-tool hook, and the manifest's overrides of registered tools (fixed recipe
// routes, unknown targets, name conflicts, swaps and hiding).
#include "mcp_server/tool_registration.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/session/execute.h"
#include "mcp_server/raw_stdio.h"
#include "mcp_server/tools/manifest_cypher.h"
#include "quillet/server/logging.h"

namespace tovlex::mcp_server {
namespace tool_registration_test {

using nlohmann::json;

// The result must already hold a content array whose first item has a text: a const json cannot
// add a missing key on lookup, as a mutable one would.
std::string text_of(const json& result) { return result["content"][0]["text"]; }

TEST(SchemaPropertyDefaults, TakesEveryDeclaredDefaultInKeyOrder) {
  struct Case {
    json schema;
    std::vector<std::pair<std::string, json>> want;
  };
  // The first three give an empty list: no properties at all, properties that are an array, and
  // properties whose members are a bare number or a schema without a default. The last is written
  // as z, k, m and must come back as k, m, z.
  const std::vector<Case> cases = {
      {json::object(), {}},
      {json{{"properties", json::array()}}, {}},
      {json{{"properties", json{{"a", 1}, {"b", json{{"type", "integer"}}}}}}, {}},
      // Every JSON kind is a default, null included; members come back in key order.
      {json{{"properties", json{{"z", json{{"default", nullptr}}},
                                {"k", json{{"type", "integer"}, {"default", 2}}},
                                {"m", json{{"default", json{{"x", json::array({1, "y"})}}}}}}}},
       {{"k", 2}, {"m", json{{"x", json::array({1, "y"})}}}, {"z", nullptr}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(schema_property_defaults(c.schema), c.want) << c.schema.dump();
  }
}

// The two leading line feeds belong to the footer. The envelope is expected to carry it with them,
// exactly as the active graph supplied it.
constexpr std::string_view kFooter = "\n\n— active graph: g.tvx · built 2026-01-01 (1s ago) · load 1 · clean";

// Runs a Cypher tool handler over a small graph, with the context's callbacks bound to this
// fixture's members. A test can so count refreshes, take the graph away or set a warning between
// two calls without building a new context.
class DeclaredCypherCall : public ::testing::Test {
 protected:
  DeclaredCypherCall() {
    session::ExecuteOptions options;
    session::execute_mut(graph_, "CREATE (:P {id: 1}), (:P {id: 2}), (:P {id: 3})", options);
    auto ctx = std::make_shared<CypherToolContext>();
    // This callback and the two below capture the fixture itself, so the context must not be used
    // after the fixture is gone.
    ctx->refresh_before_tool = [this] { ++refreshes_; };
    // The graph is lent to the callback rather than returned. A null pointer tells the reader that
    // no graph is served, and the reader is called exactly once either way.
    ctx->read_active_graph = [this](const std::function<void(const ActiveGraphRead*)>& read) {
      if (!served_) {
        read(nullptr);
        return;
      }
      // Lives only until the callback returns, so a reader must copy what it wants to keep.
      ActiveGraphRead active{&graph_, nullptr, std::string(kFooter)};
      read(&active);
    };
    ctx->served_file_warning = [this] { return warning_; };
    ctx_ = ctx;
  }

  // Each call makes a new handler around the same context, so `refreshes_` adds up over all calls
  // of one test. No raw request line is attached here; the check that needs one is in the
  // registration tests.
  json call(std::string query, std::vector<std::pair<std::string, json>> defaults,
            std::optional<json> arguments) {
    const CypherToolHandler handler{std::move(query), std::move(defaults), ctx_};
    quillet::RequestContext rc;
    return handler(quillet::ToolCall{"t", std::move(arguments)}, rc).value;
  }

  DirGraph graph_;
  std::shared_ptr<const CypherToolContext> ctx_;
  int refreshes_ = 0;
  bool served_ = true;
  std::optional<std::string> warning_;
};

TEST_F(DeclaredCypherCall, DefaultsFillOnlyWhatTheCallerLeftOut) {
  // `$k` decides how many rows come back, while `$v` and `$w` are returned as columns, so a row
  // shows directly which value was used for each.
  const std::string query = "MATCH (p:P) WHERE p.id <= $k RETURN p.id AS id, $v AS v, $w AS w ORDER BY id";
  const std::vector<std::pair<std::string, json>> defaults = {{"k", 2}, {"v", "d"}, {"w", nullptr}};
  struct Case {
    std::optional<json> arguments;
    json rows;
  };
  // Missing arguments and an empty object must act alike: the default k = 2 lets ids 1 and 2
  // through. A passed k = 1 leaves one row, while v and w still come from their defaults.
  const std::vector<Case> cases = {
      {std::nullopt, json::array({json::array({1, "d", nullptr}), json::array({2, "d", nullptr})})},
      {json::object(), json::array({json::array({1, "d", nullptr}), json::array({2, "d", nullptr})})},
      {json{{"k", 1}}, json::array({json::array({1, "d", nullptr})})},
      // A passed null stays null; an undeclared member passes through.
      {json{{"k", 1}, {"v", nullptr}, {"w", 7}}, json::array({json::array({1, nullptr, 7})})},
  };
  for (const Case& c : cases) {
    const json r = call(query, defaults, c.arguments);
    ASSERT_FALSE(r["isError"].get<bool>()) << text_of(r);
    EXPECT_EQ(r["structuredContent"]["rows"], c.rows);
    EXPECT_EQ(r["structuredContent"]["kind"], "cypher_result");
    EXPECT_EQ(r["structuredContent"]["identity"]["footer"], kFooter);
  }
  // One refresh for each of the four cases above.
  EXPECT_EQ(refreshes_, 4);
}

TEST_F(DeclaredCypherCall, FailuresAreErrorResultsWithOneText) {
  // A parameter that cannot be taken exactly ends the call before the refresh.
  json r = call("RETURN $d AS d", {}, json{{"d", json{{"$date", "not a date"}}}});
  EXPECT_TRUE(r["isError"].get<bool>());
  EXPECT_EQ(text_of(r), "Query parameter $.d is a tagged date, datetime or duration with an invalid payload");
  EXPECT_FALSE(r.contains("structuredContent"));
  // The count is still zero here, which shows that the parameter was refused before the refresh
  // callback ran.
  EXPECT_EQ(refreshes_, 0);

  // This failure comes from executing the query, hence the "Cypher execution error" prefix. The
  // mutation below is turned down under the shorter "Cypher error" prefix.
  r = call("RETURN $missing AS m", {}, std::nullopt);
  EXPECT_TRUE(r["isError"].get<bool>());
  EXPECT_EQ(text_of(r), "Cypher execution error: Missing parameter: $missing");

  r = call("CREATE (:P {id: 9})", {}, std::nullopt);
  EXPECT_TRUE(r["isError"].get<bool>());
  EXPECT_TRUE(text_of(r).starts_with("Cypher error: mutation Cypher")) << text_of(r);

  served_ = false;
  r = call("RETURN 1 AS x", {}, std::nullopt);
  EXPECT_TRUE(r["isError"].get<bool>());
  EXPECT_EQ(text_of(r), kNoActiveGraphText);
  // Three of the four calls refreshed: the missing parameter, the mutation and the call without a
  // graph. Only the invalid date ended earlier.
  EXPECT_EQ(refreshes_, 3);
}

TEST_F(DeclaredCypherCall, TheStalenessWarningJoinsTextAndEnvelope) {
  warning_ = "the file changed";
  json r = call("RETURN 1 AS x", {}, std::nullopt);
  EXPECT_TRUE(text_of(r).ends_with("\n\nthe file changed"));
  EXPECT_EQ(r["structuredContent"]["identity"]["rebuild_warning"], "the file changed");
  // A failed query carries the warning too: its text is the error, a blank line, then the warning.
  r = call("RETURN $nope AS x", {}, std::nullopt);
  EXPECT_TRUE(r["isError"].get<bool>());
  EXPECT_EQ(text_of(r), "Cypher execution error: Missing parameter: $nope\n\nthe file changed");
}

// ---- registration ---------------------------------------------------------------------------

quillet::RegisteredTool plain_route(const std::string& name, const std::string& answer) {
  // The answer is captured by the handler, apart from the name in the definition. After a rename
  // it still tells which tool the handler came from.
  return quillet::RegisteredTool{
      json{{"name", name}, {"description", name + " tool"}, {"inputSchema", json{{"type", "object"}}}},
      [answer](const quillet::ToolCall&, quillet::RequestContext&) {
        return quillet::ToolResult{json{{"answer", answer}}};
      }};
}

// With only a target given, the override asks for no change, but the target must still exist. An
// absent rename or description means that the route keeps its own.
quillet::BundledToolOverride bundled(std::string target, std::optional<std::string> rename = std::nullopt,
                                     bool hidden = false, std::optional<std::string> description = std::nullopt) {
  quillet::BundledToolOverride o;
  o.bundled = std::move(target);
  o.rename = std::move(rename);
  o.hidden = hidden;
  o.description = std::move(description);
  return o;
}

// Puts four plain routes on a server and runs the registration step over them. Each route answers
// with its own first name and is described as that name plus " tool", so after any override a row
// of `table()` shows where its handler and its description came from.
class ToolRegistration : public ::testing::Test {
 protected:
  ToolRegistration() {
    for (const char* name : {"graph_overview", "grep", "read_source", "cypher_query"}) {
      server_.insert_tool(plain_route(name, name));
    }
    // The observer is set for the logging module, not for this server, and it captures the
    // fixture. The destructor has to take it out again, or a later log event would write into a
    // destroyed object.
    quillet::log::set_observer([this](const quillet::log::Event& e) { events_.push_back(e); });
  }
  ~ToolRegistration() override { quillet::log::set_observer({}); }

  void run(std::vector<quillet::ToolEntry> tools,
           std::function<void(quillet::McpServer&)> domain_tools = {}) {
    // The manifest is a member, so the pointer passed on stays valid for the whole test. The
    // server is a member as well: a second run in one test starts from the routes that the first
    // one left.
    manifest_.tools = std::move(tools);
    register_overrides_and_recipes(server_, state_, &manifest_, nullptr,
                                   std::make_shared<const recipes::RecipeCatalog>(),
                                   RecipeCatalogSettings{}, domain_tools);
  }
  // Turns a refusal into its full text, context first and cause last. A run that succeeds gives
  // "no failure", so a test that expected an error shows a plain text mismatch. Exceptions of
  // other types pass through.
  std::string failure(std::vector<quillet::ToolEntry> tools) {
    try {
      run(std::move(tools));
    } catch (const quillet::Error& e) {
      return e.chain_text();
    }
    return "no failure";
  }

  // name -> (answer of its handler, description, listed)
  std::map<std::string, std::tuple<std::string, std::string, bool>> table() {
    std::map<std::string, std::tuple<std::string, std::string, bool>> out;
    // Two views are joined here: the tools/list answer tells what a client sees, and `tool_route`
    // finds a route even when it is hidden. A hidden tool therefore has a row ending in false,
    // while a name without a route has no row.
    const auto listed = server_.handle_request(list_request(), ctx_);
    std::set<std::string> visible;
    EXPECT_TRUE(listed.ok());
    for (const json& t : listed.result()["tools"]) visible.insert(t["name"].get<std::string>());
    // Only these six names are looked up. A route under another name, such as `top_k`, does not
    // show in the table and needs its own check.
    for (const char* name : {"graph_overview", "grep", "read_source", "cypher_query", "g2", "source"}) {
      const auto route = server_.tool_route(name);
      if (!route) continue;
      quillet::ToolCall call{name, std::nullopt};
      out[name] = {route->handler(call, ctx_).value["answer"].get<std::string>(),
                   route->definition["description"].get<std::string>(), visible.contains(name)};
      // A rename has to reach the definition too, not just the key under which the route is found.
      EXPECT_EQ(route->definition["name"], name);
    }
    return out;
  }
  static quillet::jsonrpc::Request list_request() {
    quillet::jsonrpc::Request r;
    r.id = 1;
    r.method = "tools/list";
    return r;
  }
  // The whole message must match; the other data of the event is not compared.
  bool logged(std::string_view message) const {
    for (const auto& e : events_) {
      if (e.message == message) return true;
    }
    return false;
  }

  quillet::McpServer server_;
  // This state never gets a graph, so a Cypher tool registered over it that passes its parameter
  // checks ends in `kNoActiveGraphText`.
  GraphState state_{GraphStateSettings{kNoWorkspaceGraph, false, true, "desk", {}}};
  quillet::Manifest manifest_;
  quillet::RequestContext ctx_;
  std::vector<quillet::log::Event> events_;
};

TEST_F(ToolRegistration, ManifestCypherToolsGetTheirSchemasAndTheRawCheck) {
  quillet::CypherToolEntry with_params{"top_k", "UNWIND range(1, $k) AS x RETURN x", "The first k.",
                                       json{{"type", "object"},
                                            {"properties", json{{"k", json{{"type", "integer"}, {"default", 2}}}}}}};
  // Not an object: the empty object schema. Named like a registered tool: replaces it.
  quillet::CypherToolEntry bare{"grep", "RETURN 1 AS x", std::nullopt, json::array()};
  run({with_params, bare});

  const auto top = server_.tool_route("top_k");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->definition["description"], "The first k.");
  EXPECT_EQ(top->definition["inputSchema"], *with_params.parameters);
  EXPECT_EQ(top->definition["outputSchema"], *cypher_result_output_schema());
  EXPECT_FALSE(top->definition.contains("annotations"));
  const auto grep = server_.tool_route("grep");
  ASSERT_TRUE(grep);
  // An absent description leaves the key out. It also shows that the earlier `grep` route was
  // replaced whole, since that one was described as "grep tool".
  EXPECT_FALSE(grep->definition.contains("description"));
  EXPECT_EQ(grep->definition["inputSchema"], json({{"type", "object"}, {"properties", json::object()}}));
  EXPECT_TRUE(logged("manifest cypher tools registered"));

  // The whole arguments object is checked on the raw line before the query could run.
  quillet::jsonrpc::Extensions extensions;
  // The parsed arguments passed below say k = 0 while this raw line says 1e999, so the range error
  // can only come from reading the raw text.
  extensions.insert(RawRequestLine{std::make_shared<const std::string>(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"top_k","arguments":{"k":1e999}}})")});
  // Holds a plain pointer to the local `extensions`, which has to outlive the handler call.
  quillet::RequestContext raw_ctx{nullptr, json(), &extensions};
  json r = top->handler(quillet::ToolCall{"top_k", json{{"k", 0}}}, raw_ctx).value;
  // No graph is served here either, yet the number is what gets reported: the raw check comes
  // before the graph is read.
  EXPECT_EQ(text_of(r), "Query parameter $.k number is outside the finite 64-bit float range");
  // No graph is served (a workspace before its first activation).
  r = top->handler(quillet::ToolCall{"top_k", std::nullopt}, ctx_).value;
  EXPECT_TRUE(r["isError"].get<bool>());
  EXPECT_EQ(text_of(r), kNoActiveGraphText);
}

TEST_F(ToolRegistration, WithoutCypherEntriesNothingIsLoggedAndNoOverrideIsANoOp) {
  // A Python entry is not a Cypher one, so it must not trigger the Cypher log message, and the
  // existing routes keep their handlers.
  run({quillet::PythonToolEntry{"py", "tool.py", "f", std::nullopt, std::nullopt}});
  EXPECT_FALSE(logged("manifest cypher tools registered"));
  EXPECT_FALSE(logged("Cypher recipe routes registered"));
  EXPECT_EQ(std::get<0>(table()["grep"]), "grep");
}

TEST_F(ToolRegistration, DomainToolFailuresAreWrapped) {
  bool called = false;
  // The hook is handed the server being set up, so the route it inserts is found there once the
  // run is over.
  run({}, [&](quillet::McpServer& server) {
    called = true;
    server.insert_tool(plain_route("domain", "d"));
  });
  EXPECT_TRUE(called);
  EXPECT_TRUE(server_.tool_route("domain"));
  try {
    run({}, [](quillet::McpServer&) { throw quillet::Error("bad tool"); });
    // Reached only when the run returns normally; without it a swallowed error would let the test
    // pass.
    ADD_FAILURE() << "no failure";
  } catch (const quillet::Error& e) {
    EXPECT_EQ(e.chain_text(), "downstream domain-tool registration failed: bad tool");
  }
}

TEST_F(ToolRegistration, OverridesDescribeSwapAndHide) {
  // Has to come before the run: the swap below must move this hiding from `read_source` to `grep`
  // along with the handler.
  server_.set_tool_disabled("read_source", true);
  run({bundled("graph_overview", std::nullopt, false, "A new overview text."),
       // A swap, the hidden one keeping its hiding under its new name.
       bundled("grep", "read_source"), bundled("read_source", "grep"),
       // hidden: false does not show a hidden route; hidden with a rename hides the new name.
       bundled("cypher_query", "g2", true)});
  const auto t = table();
  EXPECT_EQ(t.at("graph_overview"), std::make_tuple("graph_overview", "A new overview text.", true));
  // The handler and description of `grep` now stand under `read_source`, and the row is listed
  // although that name was hidden before the run.
  EXPECT_EQ(t.at("read_source"), std::make_tuple("grep", "grep tool", true));
  EXPECT_EQ(t.at("grep"), std::make_tuple("read_source", "read_source tool", false));
  EXPECT_EQ(t.at("g2"), std::make_tuple("cypher_query", "cypher_query tool", false));
  EXPECT_FALSE(t.contains("cypher_query"));
}

TEST_F(ToolRegistration, AHiddenRouteStaysHiddenAndItsOldNameIsNotInherited) {
  server_.set_tool_disabled("grep", true);
  // grep (hidden) moves away and read_source takes its name: the hiding goes with grep.
  run({bundled("grep", "source", false), bundled("read_source", "grep")});
  const auto t = table();
  // The override passes hidden = false, yet the row ends in false: that value does not lift a
  // hiding set earlier.
  EXPECT_EQ(t.at("source"), std::make_tuple("grep", "grep tool", false));
  EXPECT_EQ(t.at("grep"), std::make_tuple("read_source", "read_source tool", true));
}

TEST_F(ToolRegistration, RefusedOverridesChangeNothing) {
  const std::string prefix = "manifest bundled-tool override failed: ";
  struct Case {
    std::vector<quillet::ToolEntry> tools;
    std::string want;
  };
  // A conflict message names its two routes in an order of its own: in the last case the manifest
  // has `grep` first, but the text says `cypher_query` and `grep`. Renaming only `grep` to
  // `read_source` is refused, while the full swap in the test above is accepted.
  const std::vector<Case> cases = {
      {{bundled("list_recipe_queries", std::nullopt, true)},
       "fixed Cypher recipe route list_recipe_queries cannot be hidden or renamed"},
      {{bundled("run_recipe_query", "run_it")}, "fixed Cypher recipe route run_recipe_query cannot be hidden or renamed"},
      {{bundled("grep", "list_recipe_queries")},
       "manifest bundled-tool route grep cannot be renamed onto fixed Cypher recipe route list_recipe_queries"},
      // The fixed-route check comes before the target check, whatever the order in the manifest.
      {{bundled("nope"), bundled("run_recipe_query", std::nullopt, true)},
       "fixed Cypher recipe route run_recipe_query cannot be hidden or renamed"},
      {{bundled("graph_overview", std::nullopt, false, "x"), bundled("nope")},
       "manifest bundled-tool override targets unknown route nope"},
      {{bundled("grep", "read_source")}, "manifest bundled-tool rename read_source conflicts between routes grep and read_source"},
      {{bundled("grep", "x"), bundled("cypher_query", "x")},
       "manifest bundled-tool rename x conflicts between routes cypher_query and grep"},
  };
  // The cases share one server with no reset between them, so a refusal that left something behind
  // would also disturb the cases after it.
  for (const Case& c : cases) {
    EXPECT_EQ(failure(c.tools), prefix + c.want);
    const auto t = table();
    EXPECT_EQ(t.size(), 4U);
    // Matters most for the case that pairs a valid description "x" with the unknown target `nope`:
    // the valid override must not have been applied before the other was refused.
    EXPECT_EQ(t.at("graph_overview"), std::make_tuple("graph_overview", "graph_overview tool", true));
    EXPECT_EQ(t.at("grep"), std::make_tuple("grep", "grep tool", true));
  }
  // A description alone on a fixed route passes the fixed-route check (here the route itself is
  // not registered, so the target check refuses it).
  EXPECT_EQ(failure({bundled("run_recipe_query", std::nullopt, false, "Runs.")}),
            prefix + "manifest bundled-tool override targets unknown route run_recipe_query");
}

TEST_F(ToolRegistration, AFixedRouteMayGetANewDescription) {
  // Inserted by hand to give the override a target. The name counts as a fixed recipe route, so
  // hiding or renaming it would be refused, but a new description is allowed.
  server_.insert_tool(plain_route("run_recipe_query", "run"));
  run({bundled("run_recipe_query", std::nullopt, false, "Runs a recipe."),
       bundled("grep", "grep", false)});  // a rename onto its own name changes nothing
  EXPECT_EQ(server_.tool_route("run_recipe_query")->definition["description"], "Runs a recipe.");
  EXPECT_EQ(std::get<0>(table()["grep"]), "grep");
}

TEST_F(ToolRegistration, RepoManagementOutsideAGithubWorkspaceOnlyWarns) {
  // Unlike other names without a route, this one does not refuse the manifest: the override is
  // skipped with a log message and the one for `grep` still takes effect.
  run({bundled("repo_management", std::nullopt, true), bundled("grep", std::nullopt, false, "Search.")});
  EXPECT_TRUE(logged("manifest bundled-tool override targets `repo_management`, which is not registered in "
                     "this mode (github workspaces only) — override ignored"));
  EXPECT_EQ(std::get<1>(table()["grep"]), "Search.");
}

TEST(FollowToolRenames, RescanEntriesMoveWithTheirTools) {
  quillet::Manifest manifest;
  // `top_k` and `grep` trade names, so the renames must be applied in one step. Done one after
  // another, the entry of `top_k` would move to `grep` and then straight back.
  manifest.tools = {bundled("cypher_query", "q"), bundled("top_k", "grep"), bundled("grep", "top_k"),
                    bundled("read_source", "source"), bundled("graph_overview", "graph_overview")};
  RawRescanTable table = {{"cypher_query", {"params", "arguments", "params"}},
                          {"top_k", {"params", "arguments"}},
                          {"run_recipe_query", {"params", "arguments", "variables"}}};
  follow_tool_renames(table, &manifest);
  // `grep` had no entry to give, so `top_k` ends up without one. The rename of `read_source` adds
  // nothing for the same reason, and the recipe entry, which no override names, stays put.
  const RawRescanTable want = {{"q", {"params", "arguments", "params"}},
                               {"grep", {"params", "arguments"}},
                               {"run_recipe_query", {"params", "arguments", "variables"}}};
  EXPECT_EQ(table, want);
  // Without a manifest there are no renames to follow, and the table stays as it is.
  follow_tool_renames(table, nullptr);
  EXPECT_EQ(table, want);
}

}  // namespace tool_registration_test
}  // namespace tovlex::mcp_server
