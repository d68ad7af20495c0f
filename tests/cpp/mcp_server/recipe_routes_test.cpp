// The recipe tools over an in-memory graph: the run of one query step by step, the listing, the
// handlers' decoding, the served-state wiring (stale graph, no graph) and the registration with
// its conflict checks, schemas and raw parameter check.
#include "mcp_server/recipes/routes.h"

#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/recipes/catalog.h"
#include "engine/session/execute.h"
#include "mcp_server/raw_query_routes.h"
#include "mcp_server/recipes/registration.h"
#include "quillet/error.h"

namespace tovlex::mcp_server {
namespace {

using nlohmann::json;

// Builds the JSON Schema object that declares a query's parameters. `additionalProperties` is
// false, so an undeclared variable is reported as unknown. Callers with nothing to declare pass
// `json::object()` and `json::array()`, since a bare `{}` would turn into a JSON null in either
// place.
json params_doc(json properties, json required) {
  return json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

// The `tool` key is written only when a name is given, so a query without one has no key at all
// instead of a null.
json query_doc(std::string description, std::string cypher, json parameters,
               std::optional<std::string> tool = std::nullopt) {
  json q = {{"description", std::move(description)},
            {"cypher", std::move(cypher)},
            {"parameters", std::move(parameters)}};
  if (tool) q["tool"] = *tool;
  return q;
}

// The document form of the catalogue that the tests share. Counts and enum orders asserted further
// down depend on it: `nums` has five queries, `people` has two, `top` is in both, and `upto` alone
// asks for a tool of its own.
json catalogue_doc() {
  json nums = {{"description", "Numbers."}, {"queries", json::object()}};
  // Returns as many rows as `$n` says, which lets a test choose the row count exactly, such as 200
  // against 201.
  nums["queries"]["upto"] = query_doc("Numbers from 1 to n.", "UNWIND range(1, $n) AS x RETURN x",
                                      params_doc({{"n", {{"type", "integer"}}}}, {"n"}), "upto_tool");
  // `k` is not required and has a default, so empty variables bind 2 and give the rows 1 and 2.
  // The minimum of 0 makes -1 a schema error instead of an engine error.
  nums["queries"]["firstk"] =
      query_doc("The first k numbers.", "UNWIND range(1, 10) AS x RETURN x LIMIT $k",
                params_doc({{"k", {{"type", "integer"}, {"minimum", 0}, {"default", 2}}}}, json::array()));
  // Has a required property inside a required object, so a missing name can occur both at the top
  // level (`$.x`) and below it (`$.b.c`).
  nums["queries"]["echo"] = query_doc(
      "Echo a number and an object.", "RETURN $x AS x, $b.c AS c",
      params_doc({{"x", {{"type", "number"}}},
                  {"b", {{"type", "object"}, {"properties", {{"c", {{"type", "integer"}}}}}, {"required", {"c"}}}}},
                 {"x", "b"}));
  nums["queries"]["top"] = query_doc("Top.", "RETURN 1 AS one", params_doc(json::object(), json::array()));
  // Parses and is read-only, but fails when it runs on a graph without a `revs` property. That
  // gives the tests an engine error from an otherwise valid catalogue entry.
  nums["queries"]["revs"] = query_doc("Revision diff.", "CALL rev_diff({from: 'v1', to: 'v2'}) YIELD bucket RETURN bucket",
                                      params_doc(json::object(), json::array()));
  json people = {{"description", "People."}, {"queries", json::object()}};
  // The fixture creates Bob before Ann, so the ORDER BY is what makes the expected rows Ann, then
  // Bob.
  people["queries"]["names"] = query_doc("Names in order.", "MATCH (p:P) RETURN p.name AS name ORDER BY name",
                                         params_doc(json::object(), json::array()));
  people["queries"]["top"] = query_doc("Top person.", "MATCH (p:P) RETURN p.name AS name ORDER BY name LIMIT 1",
                                       params_doc(json::object(), json::array()));
  return json{{"nums", nums}, {"people", people}};
}

// The parser returns either a catalogue or a message. ADD_FAILURE records the message without
// returning, which a function with a result needs; `std::get` then throws on the wrong alternative
// and ends the test. The catalogue is returned mutable so that tests can put in entries the parser
// would refuse.
std::shared_ptr<recipes::RecipeCatalog> parse_catalogue(const json& doc) {
  auto parsed = recipes::recipe_catalog_parse(doc);
  if (auto* message = std::get_if<std::string>(&parsed)) ADD_FAILURE() << *message;
  auto catalogue =
      std::make_shared<recipes::RecipeCatalog>(std::get<recipes::RecipeCatalog>(std::move(parsed)));
  // A recipe without queries cannot be written in a document; the graph's recipes can leave one.
  (*catalogue)["empty"] = recipes::RecipeGroup{"Nothing yet.", {}};
  return catalogue;
}

// Runs recipe queries against a real in-memory graph through a hand-made context. The callbacks
// count what a run asks for and read `served_` and `failure_` at call time, so a test changes the
// served state by setting a member between two runs.
class RecipeRoutes : public ::testing::Test {
 protected:
  // The callbacks capture `this`, so the context must not be used after the fixture is gone. The
  // two nodes are created directly through the engine, before any counter can move.
  RecipeRoutes() : catalogue_(parse_catalogue(catalogue_doc())) {
    session::ExecuteOptions options;
    session::execute_mut(graph_, "CREATE (:P {id: 1, name: 'Bob'}), (:P {id: 2, name: 'Ann'})", options);
    auto cypher = std::make_shared<CypherToolContext>();
    cypher->refresh_before_tool = [this] { ++refreshes_; };
    // Calls `read` once per request, with a null pointer when no graph is served. `active` lives
    // on this stack frame, so the pointer handed over is valid only while the callback runs.
    cypher->read_active_graph = [this](const std::function<void(const ActiveGraphRead*)>& read) {
      ++reads_;
      if (!served_) {
        read(nullptr);
        return;
      }
      ActiveGraphRead active{&graph_, nullptr, ""};
      read(&active);
    };
    ctx_.cypher = cypher;
    // Returns a copy of the current value, so setting or resetting `failure_` takes effect on the
    // next run without rebuilding the context.
    ctx_.rebuild_failure = [this] { return failure_; };
  }

  // Goes through `recipe_tool_result`, so assertions see the finished tool result with `isError`
  // and `structuredContent`, not the C++ variant behind it.
  json run(std::string recipe, std::string query, json variables, bool include_cypher = false) {
    RunRecipeQueryArgs args{std::move(recipe), std::move(query), std::move(variables), include_cypher};
    return recipe_tool_result(run_recipe_query(ctx_, *catalogue_, args));
  }

  DirGraph graph_;
  std::shared_ptr<recipes::RecipeCatalog> catalogue_;
  RecipeRunContext ctx_;
  int refreshes_ = 0;
  // Counts attempts to reach the graph, including those that find none because `served_` is false.
  int reads_ = 0;
  bool served_ = true;
  std::optional<LastRebuildFailure> failure_;
};

// A run first looks up the recipe, then the query, then checks the variables, and only after that
// refreshes and reads the graph. This test covers the two look-ups.
TEST_F(RecipeRoutes, LookUpsFailBeforeAnythingRuns) {
  const json nope = run("nope", "q", json::object(), true);
  EXPECT_TRUE(nope["isError"].get<bool>());
  EXPECT_EQ(nope["structuredContent"],
            json::parse(R"({"code":"unknown_recipe","details":{"recipe":"nope"},"message":"Unknown recipe nope."})"));
  // Names are compared with case, so `Nums` does not find `nums`. The required `n` is missing too,
  // yet the look-up error is the one reported because it comes first.
  EXPECT_EQ(run("Nums", "upto", json::object())["structuredContent"]["code"], "unknown_recipe");
  // Neither look-up failure carries the Cypher text, whatever include_cypher says.
  const json q = run("nums", "nope", json::object(), true)["structuredContent"];
  EXPECT_EQ(q, json::parse(R"({"code":"unknown_query","details":{"query":"nope","recipe":"nums"},
                               "message":"Unknown query nope in recipe nums."})"));
  // Three runs have failed by now, and none of them reached the refresh or the graph.
  EXPECT_EQ(refreshes_, 0);
  EXPECT_EQ(reads_, 0);
}

TEST_F(RecipeRoutes, DefaultsAreBoundAndReported) {
  const json plain = run("nums", "firstk", json::object());
  ASSERT_FALSE(plain["isError"].get<bool>()) << plain.dump();
  // Each row is an array in column order, so one column gives one-element arrays. The default of 2
  // cuts the ten numbers to 1 and 2.
  EXPECT_EQ(plain["structuredContent"]["result"]["rows"], json::parse("[[1],[2]]"));
  EXPECT_FALSE(plain["structuredContent"].contains("cypher"));
  EXPECT_FALSE(plain["structuredContent"].contains("parameters"));

  const json audited = run("nums", "firstk", json::object(), true)["structuredContent"];
  // The variables sent were `{}`. A successful run reports the parameters as bound, with the
  // default filled in, so the reader can repeat the query exactly.
  EXPECT_EQ(audited["parameters"], (json{{"k", 2}}));
  EXPECT_EQ(audited["cypher"], "UNWIND range(1, 10) AS x RETURN x LIMIT $k");
  EXPECT_EQ(run("nums", "firstk", json{{"k", 1}})["structuredContent"]["result"]["row_count"], 1);
  // One refresh for each of the three runs above.
  EXPECT_EQ(refreshes_, 3);
}

// Each case fails on its variables, either in the schema check or in the later conversion to
// engine values. Both kinds end in the same `invalid_variables` envelope, and neither touches the
// graph.
TEST_F(RecipeRoutes, VariablesAreValidatedThenConverted) {
  struct Case {
    std::string query;
    json variables;
    std::vector<std::string> missing;
    std::vector<std::string> unknown;
    std::vector<std::tuple<std::string, std::string, std::string>> issues;  // path, category, message
  };
  // Issues are compared in order; an empty message means the text is not checked. In the first
  // case `$.b.c` is an issue but is not in `missing`, which holds top-level names only. `1 << 63`
  // is 9223372036854775808, one more than the largest signed 64-bit integer, and it gives two
  // issues for one path: the range error and then the type error.
  const std::vector<Case> cases = {
      {"echo", json{{"b", json::object()}}, {"x"}, {},
       {{"$.x", "missing", ""}, {"$.b.c", "missing", ""}}},
      {"upto", json{{"n", 3}, {"zz", 1}}, {}, {"zz"}, {{"$.zz", "unknown", ""}}},
      {"upto", json{{"n", "3"}}, {}, {}, {{"$.n", "wrong_type", ""}}},
      {"firstk", json{{"k", -1}}, {}, {}, {{"$.k", "minimum", ""}}},
      {"upto", json{{"n", std::uint64_t{1} << 63}}, {}, {},
       {{"$.n", "integer_range", "$.n integer is outside Tovlex's exact signed 64-bit range"},
        {"$.n", "wrong_type", "$.n must have type integer"}}},
      // A float no query parameter can hold passes the schema and fails the conversion.
      {"echo", json{{"x", std::numeric_limits<double>::infinity()}, {"b", {{"c", 1}}}}, {}, {},
       {{"$.x", "wrong_type", "Query parameter $.x number is outside the finite 64-bit float range"}}},
  };
  for (const Case& c : cases) {
    const json r = run("nums", c.query, c.variables, true);
    ASSERT_TRUE(r["isError"].get<bool>()) << c.variables.dump();
    const json& e = r["structuredContent"];
    EXPECT_EQ(e["code"], "invalid_variables") << c.variables.dump();
    EXPECT_EQ(e["details"]["missing"], json(c.missing)) << c.variables.dump();
    EXPECT_EQ(e["details"]["unknown"], json(c.unknown)) << c.variables.dump();
    // Must stop the test on a mismatch, because the loop below indexes the issues by the expected
    // count, and reading past the end of a const JSON array is undefined.
    ASSERT_EQ(e["details"]["issues"].size(), c.issues.size()) << e.dump();
    for (std::size_t i = 0; i < c.issues.size(); ++i) {
      const auto& [path, category, message] = c.issues[i];
      EXPECT_EQ(e["details"]["issues"][i]["path"], path) << e.dump();
      EXPECT_EQ(e["details"]["issues"][i]["category"], category) << e.dump();
      if (!message.empty()) EXPECT_EQ(e["details"]["issues"][i]["message"], message);
    }
    EXPECT_TRUE(e.contains("cypher"));
    // A failed check echoes the variables as they were sent, rejected ones included: `{"n":"3"}`
    // comes back with the text "3".
    EXPECT_EQ(e["parameters"], c.variables);
  }
  EXPECT_EQ(refreshes_, 0);
  EXPECT_EQ(reads_, 0);
}

// The limit is inclusive: 200 rows are returned whole, and 201 are refused.
TEST_F(RecipeRoutes, TwoHundredRowsAreTheLimit) {
  const json ok = run("nums", "upto", json{{"n", 200}})["structuredContent"];
  EXPECT_EQ(ok["result"]["row_count"], 200);
  EXPECT_EQ(ok["result"]["rows"].size(), 200u);
  EXPECT_EQ(ok["result"]["columns"], json::array({"x"}));
  EXPECT_TRUE(ok["result"].contains("diagnostics"));
  const json over = run("nums", "upto", json{{"n", 201}});
  EXPECT_TRUE(over["isError"].get<bool>());
  // Comparing the whole object shows that no partial rows come with the error. A client gets
  // either the full result or none of it.
  EXPECT_EQ(over["structuredContent"],
            json::parse(R"({"code":"result_limit_exceeded","details":{"limit":200,"observed_count":201,
                            "query":"upto","recipe":"nums"},
                            "message":"Recipe query returned 201 rows, exceeding the 200-row MCP payload limit."})"));
}

// Walks one fixture through the states a run can meet after its variables are accepted: no graph,
// a failed rebuild, an engine error and a statement that writes. Each state is undone before the
// next step, so the order of the blocks matters.
TEST_F(RecipeRoutes, GraphStateAndEngineFailures) {
  served_ = false;
  EXPECT_EQ(run("people", "names", json::object())["structuredContent"]["code"], "no_active_graph");
  served_ = true;
  EXPECT_EQ(run("people", "names", json::object())["structuredContent"]["result"]["rows"],
            json::parse(R"([["Ann"],["Bob"]])"));

  // No stale rows: the failure answers although a graph is still loaded.
  failure_ = LastRebuildFailure{"build broke", SystemTime{} + std::chrono::seconds(100), 1, 3, false};
  // Remembers the count so that the check below can tell that the rebuild failure was answered
  // before the graph was opened.
  const int reads = reads_;
  const json stale = run("people", "names", json::object())["structuredContent"];
  EXPECT_EQ(stale["code"], "stale_graph");
  EXPECT_EQ(stale["details"]["reason"], "rebuild_failed");
  // The failure was set 100 seconds after the epoch, which is one minute and forty seconds,
  // written as UTC with a `Z`.
  EXPECT_EQ(stale["details"]["failed_at"], "1970-01-01T00:01:40Z");
  EXPECT_EQ(stale["details"]["consecutive_failures"], 1);
  EXPECT_EQ(reads_, reads);
  // Without this reset the runs below would all answer `stale_graph` and never reach the engine.
  failure_.reset();

  // The category is finer than the engine code: `CypherExecution` covers execution errors in
  // general, while the category tells a client that this graph is of the wrong kind for the
  // procedure.
  const json revs = run("nums", "revs", json::object())["structuredContent"];
  EXPECT_EQ(revs["code"], "query_failed") << revs.dump();
  EXPECT_EQ(revs["details"]["cause"]["category"], "multi_revision_graph_required");
  EXPECT_EQ(revs["details"]["cause"]["tovlex_code"], "CypherExecution");

  // A stored statement that writes is refused before it runs, whatever the catalogue let in.
  recipes::CatalogQuery writes = catalogue_->at("people").queries.at("names");
  // `writes` is a copy, so `names` keeps its own text. Replacing the statement after parsing gets
  // past the parser, which leaves the check at run time as the one that must refuse it.
  writes.cypher = "CREATE (:P {id: 3, name: 'Cid'})";
  (*catalogue_)["people"].queries["writes"] = writes;
  const json refused = run("people", "writes", json::object())["structuredContent"];
  EXPECT_EQ(refused["details"]["cause"],
            (json{{"category", "invalid_argument"}, {"message", "stored recipe query is not read-only"},
                  {"tovlex_code", "InvalidArgument"}}));
  // Still two people, so the refused CREATE added no node.
  EXPECT_EQ(run("people", "names", json::object())["structuredContent"]["result"]["row_count"], 2);
}

// Without a recipe name the listing gives a count per recipe; with one it gives that recipe alone,
// with its queries and their parameter schemas.
TEST_F(RecipeRoutes, ListingIsCompactOrDetailed) {
  const json compact = recipe_tool_result(list_recipe_queries(*catalogue_, {}))["structuredContent"];
  EXPECT_EQ(compact["recipes"].size(), 3u);
  // Recipes come in name order, which is why `empty` is first although it was added last. The
  // exact comparison also shows that a compact entry has no `queries` key.
  EXPECT_EQ(compact["recipes"][0], (json{{"name", "empty"}, {"description", "Nothing yet."}, {"query_count", 0}}));
  EXPECT_EQ(compact["recipes"][1]["name"], "nums");
  EXPECT_EQ(compact["recipes"][1]["query_count"], 5);

  const json empty = recipe_tool_result(list_recipe_queries(*catalogue_, {"empty"}))["structuredContent"];
  // A detailed entry for a recipe without queries has an empty array, so it can be told from a
  // compact entry, where the key is absent.
  EXPECT_EQ(empty["recipes"][0]["queries"], json::array());
  const json people = recipe_tool_result(list_recipe_queries(*catalogue_, {"people"}))["structuredContent"];
  ASSERT_EQ(people["recipes"].size(), 1u);
  EXPECT_EQ(people["recipes"][0]["query_count"], 2);
  // Queries are in name order as well, so `names` stands before `top`.
  EXPECT_EQ(people["recipes"][0]["queries"][0]["name"], "names");
  EXPECT_EQ(people["recipes"][0]["queries"][0]["parameters"], params_doc(json::object(), json::array()));
  EXPECT_EQ(recipe_tool_result(list_recipe_queries(*catalogue_, {"People"}))["structuredContent"]["code"],
            "unknown_recipe");
}

// The handlers take raw JSON arguments. The two fixed tools decode a set of known fields, while a
// per-query tool treats the whole argument object as the variables.
TEST_F(RecipeRoutes, HandlersDecodeAndPerQueryToolsTakeEveryKey) {
  // A decoding failure comes back as an ordinary tool result with `isError` set, so the caller can
  // read the reason in the same place as for other errors.
  const json missing =
      run_recipe_query_handler(ctx_, *catalogue_, json{{"recipe", "nums"}, {"query", "upto"}}).value;
  EXPECT_TRUE(missing["isError"].get<bool>());
  EXPECT_EQ(missing["structuredContent"]["code"], "invalid_request");
  EXPECT_EQ(missing["structuredContent"]["details"]["reason"], "missing field `variables`");
  // The raw line shows a repeated key that the decoded arguments lost.
  const std::string raw =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_recipe_query","arguments":{"recipe":"nums","query":"upto","query":"firstk","variables":{}}}})";
  const json twice = run_recipe_query_handler(
      ctx_, *catalogue_, json{{"recipe", "nums"}, {"query", "firstk"}, {"variables", json::object()}}, &raw).value;
  EXPECT_EQ(twice["structuredContent"]["details"]["reason"], "duplicate field `query`");
  // The decoded arguments alone would have run `firstk` with its default. The zero shows that the
  // repeated key was found first.
  EXPECT_EQ(refreshes_, 0);

  // A null recipe counts as absent, so this lists all three recipes.
  EXPECT_EQ(list_recipe_queries_handler(*catalogue_, json{{"recipe", nullptr}}).value["structuredContent"]["recipes"].size(), 3u);
  EXPECT_EQ(list_recipe_queries_handler(*catalogue_, json{{"x", 1}}).value["structuredContent"]["code"],
            "invalid_request");

  const json three = recipe_query_tool_handler(ctx_, *catalogue_, "nums", "upto", json{{"n", 3}}).value;
  EXPECT_EQ(three["structuredContent"]["result"]["row_count"], 3);
  EXPECT_FALSE(three["structuredContent"].contains("cypher"));
  // Absent arguments and an empty object are the same to a per-query tool: both mean no variables,
  // and the default of 2 applies.
  for (const std::optional<json>& none : {std::optional<json>(), std::optional<json>(json::object())}) {
    EXPECT_EQ(recipe_query_tool_handler(ctx_, *catalogue_, "nums", "firstk", none).value["structuredContent"]["result"]["row_count"], 2);
  }
  // `include_cypher` is an option of `run_recipe_query` only. Here it is one more variable name,
  // and since `firstk` does not declare it, it is refused as unknown.
  const json audit = recipe_query_tool_handler(ctx_, *catalogue_, "nums", "firstk", json{{"include_cypher", true}}).value;
  EXPECT_EQ(audit["structuredContent"]["code"], "invalid_variables");
  EXPECT_EQ(audit["structuredContent"]["details"]["unknown"], json::array({"include_cypher"}));
}

// A served workspace graph and its rebuild failures, through the context the server builds.
TEST(RecipeServedContext, StaleGraphFollowsTheServedState) {
  // Nothing has been loaded into the state yet, so the first run below must answer
  // `no_active_graph`.
  GraphState state(GraphStateSettings{kWorkspaceGraph});
  auto catalogue = parse_catalogue(catalogue_doc());
  const std::shared_ptr<const RecipeRunContext> ctx = served_recipe_context(state);
  // Returns the whole structured content, not just the code, so the same call can check rows and
  // error details. The context is built once, and each call sees the state as it is then.
  auto code_of = [&] {
    return recipe_tool_result(run_recipe_query(*ctx, *catalogue, {"nums", "top", json::object(), false}))["structuredContent"];
  };
  EXPECT_EQ(code_of()["code"], "no_active_graph");
  {
    // The inner block releases the lock before the next run. A run that takes the same mutex on
    // this thread would otherwise never get it.
    std::unique_lock lock(state.served().mu);
    ServedGraph& served = state.served().value;
    served.source_path = ServedSource::without_path();
    served.root = "/w/repo";
    served.revs = std::vector<std::string>{"HEAD"};
    served.graph = make_arc<DirGraph>();
    served.load_count = 2;
  }
  EXPECT_EQ(code_of()["result"]["rows"], json::parse("[[1]]"));
  // The reason changes when the failure count reaches the limit of 3, not when it passes it:
  // counts 1 and 2 give `rebuild_failed`, 3 and 4 give `hot_fail`.
  for (const auto& [failures, reason] : std::vector<std::pair<std::uint32_t, std::string>>{
           {1, "rebuild_failed"}, {2, "rebuild_failed"}, {3, "hot_fail"}, {4, "hot_fail"}}) {
    {
      std::unique_lock lock(state.rebuild_failure().mu);
      // The target repeats the root, revisions and load count served above, so the recorded
      // failure is about the graph being served now.
      state.rebuild_failure().value = RebuildFailureRecord{
          "build broke", RebuildTarget{"/w/repo", std::vector<std::string>{"HEAD"}, 2},
          SystemTime{} + std::chrono::seconds(100), failures};
    }
    const json stale = code_of();
    EXPECT_EQ(stale["code"], "stale_graph");
    EXPECT_EQ(stale["details"]["reason"], reason) << failures;
    EXPECT_EQ(stale["details"]["consecutive_failures"], failures);
    EXPECT_EQ(stale["details"]["retry_limit"], 3);
    EXPECT_EQ(stale["details"]["failure_message"], "build broke");
  }
}

// ---- registration ---------------------------------------------------------------------------

// Speaks to a framework server as the stdio transport would hand it requests.
quillet::Outcome call(quillet::McpServer& server, std::string method, json params,
                      std::optional<std::string> raw = std::nullopt) {
  // Ids keep rising across the tests of one process, and one peer is shared, so `initialize` and
  // the tool calls after it come from the same client.
  static int id = 0;
  static const auto peer = std::make_shared<quillet::Peer>();
  quillet::jsonrpc::Request r;
  r.id = ++id;
  r.method = std::move(method);
  r.params = std::move(params);
  // The raw line travels beside the decoded parameters as a request extension. A test can
  // therefore make the two differ and see which one a route acted on.
  if (raw) r.extensions.insert(RawRequestLine{std::make_shared<const std::string>(*raw), false});
  // Holds a pointer into `r`, so the request has to stay alive and in place until `handle_request`
  // returns.
  quillet::RequestContext ctx{peer, json(), &r.extensions};
  return server.handle_request(r, ctx);
}

// The smallest tool that can occupy a name. The conflict cases only look up its definition and
// never call it.
quillet::RegisteredTool plain_tool(std::string name) {
  return quillet::RegisteredTool{
      json{{"name", name}, {"description", "x"}, {"inputSchema", {{"type", "object"}}}},
      [](const quillet::ToolCall&, quillet::RequestContext&) {
        return quillet::ToolResult{json{{"content", json::array()}}};
      }};
}

// Turns the thrown registration error into text, with an empty string for success. Another
// exception type is not caught and fails the test.
std::string registration_error(quillet::McpServer& server, std::shared_ptr<const recipes::RecipeCatalog> catalogue,
                               const RecipeCatalogSettings& settings) {
  try {
    recipe_tools(server, GraphState(), std::move(catalogue), settings);
  } catch (const quillet::Error& e) {
    return e.what();
  }
  return "";
}

TEST(RecipeRegistration, DefinitionsSchemasAndEnums) {
  quillet::McpServer server;
  GraphState state;
  // An empty catalogue registers nothing, not even the two fixed tools, so the same server can be
  // used for the real registration next.
  EXPECT_EQ(recipe_tools(server, state, std::make_shared<recipes::RecipeCatalog>(), {}), 0u);
  EXPECT_FALSE(server.tool_definition("run_recipe_query"));

  // Two fixed tools plus `upto_tool`.
  EXPECT_EQ(recipe_tools(server, state, parse_catalogue(catalogue_doc()), {}), 3u);
  const json run = *server.tool_definition("run_recipe_query");
  const json annotations = {{"readOnlyHint", true}, {"destructiveHint", false},
                            {"idempotentHint", true}, {"openWorldHint", false}};
  EXPECT_EQ(run["annotations"], annotations);
  // Only the start is compared, because a block describing the catalogue follows the blank line
  // and changes with its contents.
  EXPECT_TRUE(run["description"].get<std::string>().starts_with(
      "Run one exact, boot-validated, read-only Cypher recipe query with strictly validated variables. "
      "Returns all rows up to the MCP payload limit or a structured error; use cypher_query for "
      "unmatched or broader questions.\n\n"));
  const json& props = run["inputSchema"]["properties"];
  // The enum lists every recipe in name order, including `empty`, which has no query to run.
  EXPECT_EQ(props["recipe"]["enum"], json::parse(R"(["empty","nums","people"])"));
  // `top` is in both recipes and is listed once.
  EXPECT_EQ(props["query"]["enum"], json::parse(R"(["echo","firstk","revs","top","upto","names"])"));
  EXPECT_EQ(props["variables"]["description"],
            "Variables for the chosen query, as named in the catalogue block in this tool's "
            "description. Required even for a parameter-free query (pass `{}`).");
  EXPECT_EQ(run["inputSchema"]["additionalProperties"], false);
  EXPECT_FALSE(run["outputSchema"].contains("title"));

  const json list = *server.tool_definition("list_recipe_queries");
  EXPECT_EQ(list["annotations"], annotations);
  EXPECT_TRUE(list["description"].get<std::string>().starts_with("List the boot-validated Cypher recipe catalog."));
  // Published unchanged, whereas the input schema of `run_recipe_query` has enums filled in from
  // the catalogue.
  EXPECT_EQ(list["inputSchema"], *list_recipe_queries_input_schema());

  const json tool = *server.tool_definition("upto_tool");
  EXPECT_EQ(tool["description"], "Numbers from 1 to n.");
  EXPECT_EQ(tool["annotations"], annotations);
  // The query's own parameter schema is the tool's input schema, so a client passes `{"n": 3}`
  // directly and not inside a `variables` object.
  EXPECT_EQ(tool["inputSchema"], params_doc({{"n", {{"type", "integer"}}}}, {"n"}));
  // A per-query tool answers with the same success and error shapes as `run_recipe_query`, so it
  // shares that output schema.
  EXPECT_EQ(tool["outputSchema"], *run_recipe_query_output_schema());

  // With per-query tools off, the query is reached through run_recipe_query only.
  quillet::McpServer off;
  RecipeCatalogSettings no_tools;
  no_tools.recipe_tools = false;
  EXPECT_EQ(recipe_tools(off, state, parse_catalogue(catalogue_doc()), no_tools), 2u);
  EXPECT_FALSE(off.tool_definition("upto_tool"));

  // Three cases in one object: `a` has its old enum replaced, `b` is a boolean schema that cannot
  // hold an enum and stays as it is, and `c` does not exist and is not created.
  json properties = {{"a", {{"type", "string"}, {"enum", {"old"}}}}, {"b", true}};
  set_property_enum(properties, "a", {"x", "y"});
  set_property_enum(properties, "b", {"x"});
  set_property_enum(properties, "c", {"x"});
  EXPECT_EQ(properties, (json{{"a", {{"type", "string"}, {"enum", {"x", "y"}}}}, {"b", true}}));
}

// Name conflicts are found before the first tool is added, so a refused catalogue leaves the
// server with the tools it had.
TEST(RecipeRegistration, ConflictsStopBeforeAnyRoute) {
  // The document parser already refuses a tool claimed twice; a merged catalogue can hold one.
  auto with_tool = [](std::string tool) {
    auto catalogue = parse_catalogue(catalogue_doc());
    (*catalogue)["people"].queries.at("names").tool = tool;
    return catalogue;
  };
  struct Case {
    std::vector<std::string> registered;
    std::shared_ptr<recipes::RecipeCatalog> catalogue;
    std::string message;
  };
  // The first placeholder is the tool name and the second its owner. The wording of the owner
  // tells the user which of the two sides can be renamed.
  const std::string owned = "recipe query people.names asks to be served as tool {}, a name already owned by {}: "
                            "rename the query's `tool:`, or drop it and reach the query through run_recipe_query";
  auto owned_by = [&](std::string tool, std::string owner) {
    // The template is a runtime string, which fmt accepts only through `fmt::runtime`; otherwise
    // it requires a format known at compile time.
    return fmt::format(fmt::runtime(owned), tool, owner);
  };
  // Conflicting fixed names are listed in sorted order, whatever order they were registered in.
  // `from_manifest` is both on the server and in `manifest_tools`, and the manifest is named as
  // the owner because that is more exact than "already registered". The last case has no
  // registered tool at all: the clash is between two queries of the catalogue.
  const std::vector<Case> cases = {
      {{"run_recipe_query"}, parse_catalogue(catalogue_doc()), "Cypher recipe routes conflict with already-registered tool(s): run_recipe_query"},
      {{"run_recipe_query", "list_recipe_queries"}, parse_catalogue(catalogue_doc()),
       "Cypher recipe routes conflict with already-registered tool(s): list_recipe_queries, run_recipe_query"},
      {{}, with_tool("list_recipe_queries"), owned_by("list_recipe_queries", "the recipe catalogue's own fixed route")},
      {{"from_manifest"}, with_tool("from_manifest"), owned_by("from_manifest", "a manifest `tools:` entry")},
      {{"graph_overview"}, with_tool("graph_overview"),
       owned_by("graph_overview", "an already-registered tool \xe2\x80\x94 a built-in or a downstream domain tool")},
      {{}, with_tool("upto_tool"), "tool name \"upto_tool\" is claimed by two queries: nums.upto and people.names"},
  };
  for (const Case& c : cases) {
    quillet::McpServer server;
    for (const std::string& name : c.registered) server.insert_tool(plain_tool(name));
    RecipeCatalogSettings settings;
    settings.manifest_tools = {"from_manifest"};
    EXPECT_EQ(registration_error(server, c.catalogue, settings), c.message);
    // A name may be present afterwards only if the case registered it beforehand. This would catch
    // a registration that added some tools and then threw.
    for (std::string_view name : {"upto_tool", "list_recipe_queries", "run_recipe_query"}) {
      const bool pre = std::find(c.registered.begin(), c.registered.end(), name) != c.registered.end();
      EXPECT_EQ(server.tool_definition(name).has_value(), pre) << c.message << " " << name;
    }
  }
}

// Sends calls through the framework server, so the registered routes themselves are tested and not
// only the handlers behind them.
TEST(RecipeRegistration, RoutesCheckTheRawLineAndAnswerEnvelopes) {
  quillet::McpServer server;
  GraphState state;
  {
    // An empty graph is enough, because the queries that run here produce their rows with UNWIND
    // and match no nodes.
    std::unique_lock lock(state.served().mu);
    state.served().value.source_path = ServedSource::without_path();
    state.served().value.graph = make_arc<DirGraph>();
  }
  recipe_tools(server, state, parse_catalogue(catalogue_doc()), {});
  (void)call(server, "initialize", json{{"capabilities", json::object()},
                                        {"clientInfo", {{"name", "t"}, {"version", "1"}}},
                                        {"protocolVersion", "2025-06-18"}});
  // Expects a successful protocol outcome even for a failed tool, since tool errors travel inside
  // the result. If the outcome is an error, a null is returned instead of reading a result that is
  // not there.
  auto tool_call = [&](std::string name, json arguments, std::optional<std::string> raw = std::nullopt) {
    const quillet::Outcome out = call(server, "tools/call", json{{"name", name}, {"arguments", arguments}}, raw);
    EXPECT_TRUE(out.ok());
    return out.ok() ? out.result() : json();
  };
  const json nope = tool_call("run_recipe_query", json{{"recipe", "nope"}, {"query", "q"}, {"variables", json::object()}});
  EXPECT_TRUE(nope["isError"].get<bool>());
  EXPECT_EQ(nope["structuredContent"],
            json::parse(R"({"code":"unknown_recipe","details":{"recipe":"nope"},"message":"Unknown recipe nope."})"));
  EXPECT_EQ(tool_call("upto_tool", json{{"n", 4}})["structuredContent"]["result"]["row_count"], 4);

  const std::string per_query =
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"upto_tool","arguments":{"n":1e999}}})";
  // The decoded `n` is 1 and would succeed; only the raw line has 1e999, far above the largest
  // double of about 1.8e308. The error therefore proves that the route checked the raw text.
  const json far = tool_call("upto_tool", json{{"n", 1}}, per_query);
  EXPECT_TRUE(far["isError"].get<bool>());
  // The raw check answers with the plain message as its text, not with the JSON of an error
  // envelope.
  EXPECT_EQ(far["content"][0]["text"], "Query parameter $.n number is outside the finite 64-bit float range");
  const std::string run_line =
      R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"run_recipe_query","arguments":{"recipe":"nums","query":"upto","variables":{"n":9223372036854775808}}}})";
  // Again only the raw line is wrong, by one: 9223372036854775807 would still fit. The path is
  // `$.n` although the value sits under `variables`, because paths start at the variables for both
  // kinds of tool.
  const json big = tool_call("run_recipe_query", json{{"recipe", "nums"}, {"query", "upto"}, {"variables", {{"n", 1}}}}, run_line);
  EXPECT_EQ(big["content"][0]["text"], "Query parameter $.n integer is outside the signed 64-bit range");
}

}  // namespace
}  // namespace tovlex::mcp_server
