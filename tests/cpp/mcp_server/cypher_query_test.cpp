// The read-only cypher_query tool over an in-memory graph: arguments, parameters, the read-only
// refusal, the text and envelope of a result, the staleness warning, the raw parameter check and
// the registered definition.
#include "mcp_server/tools/cypher_query.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/session/execute.h"
#include "mcp_server/preview.h"
#include "mcp_server/raw_query_routes.h"
#include "mcp_server/tools/graph_args.h"

namespace tovlex::mcp_server {
namespace {

using nlohmann::json;

// The leading blank line belongs to the footer itself, so the footer follows directly on the
// result text. That is why the CSV test below expects three newlines in a row: one ends the last
// CSV row and two come from here.
constexpr std::string_view kFooter = "\n\n— active graph: g.tvx · built 2026-01-01 (1s ago) · load 1 · clean";

// Holds a two-node graph and a tool context whose callbacks read the fixture's members at call
// time. A test therefore sets served_ or warning_ and the next call sees it, with no need to
// rebuild the context. The callbacks capture this, so copies of ctx_ must not be used after the
// fixture is gone.
class CypherQueryTool : public ::testing::Test {
 protected:
  CypherQueryTool() {
    session::ExecuteOptions options;
    // The nodes are seeded through the engine directly, because the tool under test refuses every
    // CREATE.
    session::execute_mut(graph_, "CREATE (:P {id: 1, name: 'Ann'}), (:P {id: 2, name: 'Bob'})", options);
    ctx_.refresh_before_tool = [this] { ++refreshes_; };
    // The graph is lent through a callback rather than returned. The reader gets null when nothing
    // is served; otherwise it gets a pointer to a local that is valid only until the reader
    // returns.
    ctx_.read_active_graph = [this](const std::function<void(const ActiveGraphRead*)>& read) {
      if (!served_) {
        read(nullptr);
        return;
      }
      ActiveGraphRead active{&graph_, nullptr, std::string(kFooter)};
      read(&active);
    };
    ctx_.served_file_warning = [this] { return warning_; };
  }

  // Calls the handler directly, without the server or a raw request line, so the raw parameter
  // check plays no part in the tests that use it.
  json call(const std::optional<json>& arguments) {
    return cypher_query_read_handler(ctx_, arguments).value;
  }
  // A null params leaves the key out entirely. A test that needs an explicit "params": null must
  // build the arguments itself and use call().
  json call_query(std::string query, json params = nullptr) {
    json args = {{"query", std::move(query)}};
    if (!params.is_null()) args["params"] = std::move(params);
    return call(args);
  }
  static std::string text_of(const json& result) { return result["content"][0]["text"]; }

  DirGraph graph_;
  CypherToolContext ctx_;
  // Counts runs of the refresh hook, which lets a test tell a call that was refused early from one
  // that reached the graph.
  int refreshes_ = 0;
  bool served_ = true;
  std::optional<std::string> warning_;
};

// Pins the order of work: arguments are read first, and only a readable call triggers the refresh.
// The last two numeric cases differ in wording because -1 is an integer outside the unsigned range
// (an invalid value), while 1.5 is not an integer at all (an invalid type).
TEST_F(CypherQueryTool, BadArgumentsAnswerBeforeTheRefresh) {
  const std::vector<std::pair<std::optional<json>, std::string>> cases = {
      {std::nullopt, "Invalid arguments: missing field `query`"},
      {json::object(), "Invalid arguments: missing field `query`"},
      {json{{"query", 5}}, "Invalid arguments: invalid type: integer `5`, expected a string"},
      {json{{"query", "RETURN 1"}, {"params", json::array()}},
       "Invalid arguments: invalid type: sequence, expected a map"},
      {json{{"query", "RETURN 1"}, {"timeout_ms", -1}},
       "Invalid arguments: invalid value: integer `-1`, expected u64"},
      {json{{"query", "RETURN 1"}, {"timeout_ms", 1.5}},
       "Invalid arguments: invalid type: floating point `1.5`, expected u64"},
  };
  for (const auto& [args, want] : cases) {
    const json r = call(args);
    EXPECT_TRUE(r["isError"].get<bool>());
    EXPECT_EQ(text_of(r), want);
    EXPECT_FALSE(r.contains("structuredContent"));
  }
  // Still zero after all the refused calls above; the one accepted call below raises it to exactly
  // one.
  EXPECT_EQ(refreshes_, 0);
  // Unknown keys are ignored, null means absent.
  const json ok = call(json{{"query", "RETURN 1 AS x"}, {"params", nullptr}, {"timeout_ms", nullptr},
                            {"write_scope", json::array({"P"})}});
  EXPECT_FALSE(ok["isError"].get<bool>());
  EXPECT_EQ(refreshes_, 1);
}

TEST_F(CypherQueryTool, RefusesMutationsAndRunsShow) {
  // The first refusal is compared in full and the later ones by their opening words. The closing
  // count query proves the refusals came before any write: its first 13 characters, "1 row(s):", a
  // newline, "c", a newline and "2", show just the two seeded nodes and cut off the footer.
  const json refused = call_query("CREATE (n)");
  EXPECT_TRUE(refused["isError"].get<bool>());
  EXPECT_EQ(text_of(refused), "Cypher error: " + std::string(kReadOnlyRefusalText));
  // Schema commands count as mutations too, and EXPLAIN does not make a mutation acceptable even
  // though it asks for a plan.
  for (const char* q : {"MATCH (n:P) SET n.x = 1", "CREATE INDEX FOR (n:P) ON (n.name)", "CREATE CONSTRAINT FOR (n:P) REQUIRE n.id IS UNIQUE",
                        "MATCH (n) DETACH DELETE n", "EXPLAIN CREATE (n)"}) {
    EXPECT_TRUE(text_of(call_query(q)).starts_with("Cypher error: mutation Cypher")) << q;
  }
  // Nothing was written.
  EXPECT_EQ(text_of(call_query("MATCH (n) RETURN count(n) AS c")).substr(0, 13), "1 row(s):\nc\n2");
  // SHOW reads the schema without changing it, so it must get past the refusal that stops CREATE
  // INDEX.
  const json show = call_query("SHOW INDEXES");
  EXPECT_FALSE(show["isError"].get<bool>()) << text_of(show);
}

TEST_F(CypherQueryTool, EngineErrorsTakeTheCypherPrefixOnce) {
  const json syntax = call_query("MATCH (n RETURN n");
  EXPECT_TRUE(syntax["isError"].get<bool>());
  EXPECT_TRUE(text_of(syntax).starts_with("Cypher ")) << text_of(syntax);
  EXPECT_FALSE(text_of(syntax).starts_with("Cypher error: Cypher ")) << text_of(syntax);
  const json missing = call_query("RETURN $nope AS x");
  EXPECT_TRUE(missing["isError"].get<bool>());
  EXPECT_TRUE(text_of(missing).starts_with("Cypher ")) << text_of(missing);
  // A message that already opens with "Cypher " is kept as it is, which prevents a doubled prefix.
  // The bare word "Cypher" lacks the following space, so it is prefixed like any other text.
  EXPECT_EQ(cypher_error_text("Cypher syntax error"), "Cypher syntax error");
  EXPECT_EQ(cypher_error_text("Cypher"), "Cypher error: Cypher");
  EXPECT_EQ(cypher_error_text("boom"), "Cypher error: boom");
}

// Sixteen is one row past the preview limit of 15. The text is cut, while the structured rows stay
// complete and the navigation target tells the client where the text stopped.
TEST_F(CypherQueryTool, SixteenRowsPreviewFifteen) {
  const json r = call_query("UNWIND range(1,16) AS x RETURN x");
  ASSERT_FALSE(r["isError"].get<bool>());
  const std::string text = text_of(r);
  EXPECT_TRUE(text.starts_with("16 row(s) (showing first 15):\nx\n1\n")) << text;
  EXPECT_NE(text.find("\n15\n"), std::string::npos);
  // The surrounding newlines matter: a search for a plain "16" would hit the "16 row(s)" heading.
  EXPECT_EQ(text.find("\n16\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("· load 1 · clean")) << text;
  // A reference into r, so r has to stay alive and unchanged while sc is in use.
  const json& sc = r["structuredContent"];
  EXPECT_EQ(sc["representation"],
            (json{{"text_complete", false}, {"text_kind", "row_preview"}, {"text_row_limit", 15},
                  {"text_rows", 15}}));
  EXPECT_EQ(sc["rows"].size(), 16u);
  // Index 15 is the sixteenth row, the one the text leaves out. Each row is an array with one
  // value per column, hence the one-element array.
  EXPECT_EQ(sc["rows"][15], json::array({16}));
  EXPECT_EQ(sc["navigation"]["targets"][0]["json_pointer"], "/rows");
  // The offset is the zero-based index of the first row missing from the text: rows 0 to 14 were
  // shown, so reading resumes at 15.
  EXPECT_EQ(sc["navigation"]["targets"][0]["offset"], 15);
  EXPECT_EQ(sc["identity"]["footer"], std::string(kFooter));
  EXPECT_EQ(sc["identity"]["rebuild_warning"], nullptr);
  EXPECT_EQ(sc["identity"]["steering"], json::array());
  EXPECT_EQ(sc["operation"], (json{{"mutation", false}, {"output_format", "rows"}}));
  EXPECT_EQ(sc["kind"], "cypher_result");
  EXPECT_EQ(sc["schema_version"], 1);
  EXPECT_EQ(sc["coverage"]["executed_rows"], 16);
  EXPECT_EQ(sc["coverage"]["database_population"], "unknown");
}

// CSV text has its own limit of 200 rows instead of 15. The context configures no side server
// here, so a larger result is cut inline and followed by a truncation notice.
TEST_F(CypherQueryTool, FormatCsvWithoutASideServer) {
  const json small = call_query("UNWIND range(1,3) AS x RETURN x FORMAT CSV");
  ASSERT_FALSE(small["isError"].get<bool>()) << text_of(small);
  EXPECT_TRUE(text_of(small).starts_with("x\n1\n2\n3\n\n\n— active graph")) << text_of(small);
  EXPECT_EQ(small["structuredContent"]["operation"]["output_format"], "csv");
  EXPECT_EQ(small["structuredContent"]["representation"],
            (json{{"text_complete", true}, {"text_kind", "csv"}, {"text_row_limit", 200}, {"text_rows", 3}}));

  // 201 rows is the smallest result that gets cut. As with the preview, the structured rows keep
  // all 201 and the offset, 200, points at the first one the text omits.
  const json big = call_query("UNWIND range(1,201) AS x RETURN x FORMAT CSV");
  const std::string text = text_of(big);
  EXPECT_NE(text.find("\n199\n200\n\nFORMAT CSV truncated: showing the first 200 of 201 row(s) ("),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\n201\n"), std::string::npos);
  EXPECT_EQ(big["structuredContent"]["rows"].size(), 201u);
  EXPECT_EQ(big["structuredContent"]["representation"],
            (json{{"text_complete", false}, {"text_kind", "csv"}, {"text_row_limit", 200}, {"text_rows", 200}}));
  EXPECT_EQ(big["structuredContent"]["navigation"]["targets"][0]["offset"], 200);
}

// Compares the number of rows returned with each LIMIT written as a number in the query. The
// status is a match when the total equals one of those numbers; it is not a claim that the limit
// cut anything off.
TEST_F(CypherQueryTool, LiteralLimitFacts) {
  struct Case {
    std::string query;
    json limits;
    std::string status;
  };
  // The UNION pair shows that the whole result is counted, not each arm. The first returns 2 + 3 =
  // 5 rows, which is neither 2 nor 3. In the second, range(1,0) is empty, so 2 + 0 = 2 rows match
  // the first limit. LIMIT $n gives four rows with n = 4, yet a parameter is not a literal and no
  // limit is listed.
  const std::vector<Case> cases = {
      {"UNWIND range(1,10) AS x RETURN x LIMIT 5", json::array({5}), "executed_rows_match_a_literal_limit"},
      {"UNWIND range(1,3) AS x RETURN x LIMIT 5", json::array({5}),
       "executed_rows_do_not_match_a_literal_limit"},
      {"UNWIND range(1,10) AS x RETURN x LIMIT $n", json::array(), "no_literal_limit"},
      {"UNWIND range(1,9) AS x RETURN x LIMIT 2 UNION ALL UNWIND range(1,9) AS x RETURN x LIMIT 3",
       json::array({2, 3}), "executed_rows_do_not_match_a_literal_limit"},
      {"UNWIND range(1,9) AS x RETURN x LIMIT 2 UNION ALL UNWIND range(1,0) AS x RETURN x LIMIT 3",
       json::array({2, 3}), "executed_rows_match_a_literal_limit"},
      {"RETURN 1 AS x", json::array(), "no_literal_limit"},
  };
  for (const Case& c : cases) {
    // The same n goes to every query, including those that never mention it; an unused parameter
    // is not an error.
    const json r = call_query(c.query, json{{"n", 4}});
    ASSERT_FALSE(r["isError"].get<bool>()) << c.query << ": " << text_of(r);
    EXPECT_EQ(r["structuredContent"]["coverage"]["query_literal_limits"], c.limits) << c.query;
    EXPECT_EQ(r["structuredContent"]["coverage"]["literal_limit_status"], c.status) << c.query;
  }
}

TEST_F(CypherQueryTool, EmptyResultAndParameters) {
  // No node has id 9. An empty result is still a success: the columns keep their names, the rows
  // are an empty array, and the text counts as complete with zero rows.
  const json none = call_query("MATCH (n:P {id: $id}) RETURN n.name AS name", json{{"id", 9}});
  ASSERT_FALSE(none["isError"].get<bool>());
  EXPECT_TRUE(text_of(none).starts_with("No results.\n\n— active graph")) << text_of(none);
  const json& sc = none["structuredContent"];
  EXPECT_EQ(sc["columns"], json::array({"name"}));
  EXPECT_EQ(sc["rows"], json::array());
  EXPECT_EQ(sc["representation"]["text_rows"], 0);
  EXPECT_EQ(sc["representation"]["text_complete"], true);
  EXPECT_EQ(sc["navigation"]["observed_value_targets"], json::array());

  const json ann = call_query("MATCH (n:P {id: $id}) RETURN n.name AS name", json{{"id", 1}});
  EXPECT_TRUE(text_of(ann).starts_with("1 row(s):\nname\nAnn\n")) << text_of(ann);
}

// Parameters are checked before the query runs. The second case shows it: the query needs $n and
// only d is given, yet the answer is about the bad date in d and not about a missing parameter.
// These messages also carry no "Cypher error: " prefix.
TEST_F(CypherQueryTool, UnrepresentableParametersRunNothing) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json::parse(R"({"n": 9223372036854775808})"),
       "Query parameter $.n integer is outside the signed 64-bit range"},
      {json{{"d", {{"$date", "2023-02-30"}}}},
       "Query parameter $.d is a tagged date, datetime or duration with an invalid payload"},
  };
  for (const auto& [params, want] : cases) {
    const json r = call_query("RETURN $n AS n", params);
    EXPECT_TRUE(r["isError"].get<bool>());
    EXPECT_EQ(text_of(r), want);
  }
  // The largest signed value, 2^63 - 1, must come through digit for digit, which rules out a
  // detour through floating point.
  const json max = call_query("RETURN $n AS n", json::parse(R"({"n": 9223372036854775807})"));
  EXPECT_TRUE(text_of(max).starts_with("1 row(s):\nn\n9223372036854775807\n")) << text_of(max);
}

// The warning is added to whatever the tool answers: the missing-graph error, a successful result
// and a refusal. It comes last, after the footer if there is one, with a blank line before it.
TEST_F(CypherQueryTool, NoActiveGraphAndTheStalenessWarning) {
  served_ = false;
  warning_ = "the served file changed on disk";
  const json none = call_query("RETURN 1");
  EXPECT_TRUE(none["isError"].get<bool>());
  EXPECT_EQ(text_of(none), std::string(kNoActiveGraphText) + "\n\nthe served file changed on disk");

  served_ = true;
  const json ok = call_query("RETURN 1 AS x");
  EXPECT_TRUE(text_of(ok).ends_with("clean\n\nthe served file changed on disk")) << text_of(ok);
  // Clients reading only the structured part get the warning in a field of its own.
  EXPECT_EQ(ok["structuredContent"]["identity"]["rebuild_warning"], "the served file changed on disk");
  // The footer stays the identity's own text.
  EXPECT_EQ(ok["structuredContent"]["identity"]["footer"], std::string(kFooter));
  const json bad = call_query("CREATE (n)");
  EXPECT_TRUE(text_of(bad).ends_with("are accepted.\n\nthe served file changed on disk"));
}

TEST_F(CypherQueryTool, DeadlineDefaultsAndZero) {
  // Runs a trivial query and returns the deadline noted in its diagnostics. std::get throws if the
  // call produced something other than an executed outcome, which fails the test.
  const auto run = [&](std::optional<std::uint64_t> timeout) {
    CypherReadOptions options;
    options.timeout_ms = timeout;
    auto out = execute_read_cypher(graph_, "RETURN 1 AS x", {}, options);
    return std::get<session::ExecuteOutcome>(std::move(out)).result.diagnostics->timeout_ms;
  };
  const auto by_default = run(std::nullopt);
  ASSERT_TRUE(by_default.has_value());
  // A range rather than an exact number, so the reported value may fall up to a second short of
  // the 180000 ms default.
  EXPECT_GT(*by_default, 179000u);
  EXPECT_LE(*by_default, 180000u);
  // Zero means no deadline at all, not one that expires at once, so none is reported. It must stay
  // distinct from an absent timeout, which takes the default.
  EXPECT_EQ(run(0), std::nullopt);
  EXPECT_LE(*run(5000), 5000u);
}

// Speaks to a framework server as the stdio transport would hand it requests.
class Client {
 public:
  explicit Client(quillet::McpServer& server) : server_(server), peer_(std::make_shared<quillet::Peer>()) {
    (void)call("initialize", json{{"capabilities", json::object()},
                                  {"clientInfo", {{"name", "t"}, {"version", "1"}}},
                                  {"protocolVersion", "2025-06-18"}});
  }
  quillet::Outcome call(std::string method, std::optional<json> params = std::nullopt,
                        std::optional<RawRequestLine> raw = std::nullopt) {
    quillet::jsonrpc::Request r;
    // The increment comes first, so the handshake uses id 1 and each later request gets a fresh
    // one.
    r.id = ++id_;
    r.method = std::move(method);
    r.params = std::move(params);
    // The raw line travels beside the decoded request as an extension. Leaving it out imitates a
    // caller that did not come through the transport.
    if (raw) r.extensions.insert(*raw);
    // The context points into r's extensions, so r has to live until handle_request returns.
    quillet::RequestContext ctx{peer_, json(), &r.extensions};
    return server_.handle_request(r, ctx);
  }

 private:
  quillet::McpServer& server_;
  std::shared_ptr<quillet::Peer> peer_;
  int id_ = 0;
};

TEST_F(CypherQueryTool, RegisteredToolChecksTheRawLine) {
  quillet::McpServerOptions options;
  // The hook goes into the options before the server is constructed from them.
  install_preview_hook(options);
  quillet::McpServer server(options);
  // The tool owns a copy of the context, but the copied callbacks still refer to this fixture and
  // its graph.
  register_cypher_query_tool(server, std::make_shared<CypherToolContext>(ctx_));
  Client client(server);

  const quillet::Outcome listed = client.call("tools/list", json::object());
  ASSERT_TRUE(listed.ok());
  const json& tool = listed.result()["tools"][0];
  EXPECT_EQ(tool["name"], "cypher_query");
  EXPECT_EQ(tool["annotations"], (json{{"destructiveHint", false}, {"idempotentHint", false},
                                       {"openWorldHint", false}, {"readOnlyHint", true}}));
  EXPECT_EQ(tool["inputSchema"]["required"], json::array({"query"}));
  EXPECT_FALSE(tool["inputSchema"].contains("title"));
  EXPECT_FALSE(tool["outputSchema"].contains("title"));
  EXPECT_FALSE(tool.contains("title"));

  // Stops right after "params": so that each case can append its own raw value. The three braces
  // added later close the arguments, the call's params and the request.
  const std::string head =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"cypher_query","arguments":{"query":"UNWIND range(1,16) AS x RETURN x","params":)";
  // The decoded arguments are the same and valid in every case, so a refusal can only stem from
  // the raw line or its rescanned flag.
  const json arguments = {{"query", "UNWIND range(1,16) AS x RETURN x"}, {"params", {{"n", 1}}}};
  struct Case {
    std::string raw_params;
    bool rescanned;
    std::optional<std::string> refusal;
  };
  // 1e999 and 1e400 exceed the largest double, about 1.8e308. A key with a space is shown in
  // quoted brackets, and [2] is a zero-based array index. The {"n":1} case is harmless in itself:
  // the rescanned flag alone gets it refused. The last case sits exactly on the integer limit and
  // runs.
  const std::vector<Case> cases = {
      {R"({"n":9223372036854775808})", false,
       "Query parameter $.n integer is outside the signed 64-bit range"},
      {R"({"x":1e999})", false, "Query parameter $.x number is outside the finite 64-bit float range"},
      {R"({"a b":[0,1,1e400]})", false,
       "Query parameter $[\"a b\"][2] number is outside the finite 64-bit float range"},
      {R"({"n":1})", true, std::string(kLossyDecodingText)},
      {R"({"n":9223372036854775807})", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const RawRequestLine raw{std::make_shared<const std::string>(head + c.raw_params + "}}}"),
                             c.rescanned};
    const quillet::Outcome out =
        client.call("tools/call", json{{"name", "cypher_query"}, {"arguments", arguments}}, raw);
    ASSERT_TRUE(out.ok()) << c.raw_params;
    const json& r = out.result();
    EXPECT_EQ(r["isError"].get<bool>(), c.refusal.has_value()) << c.raw_params;
    if (c.refusal) {
      EXPECT_EQ(r["content"][0]["text"], *c.refusal);
      // The preview points at the error text instead of repeating it.
      EXPECT_EQ(r["_meta"]["quillet/preview"]["errors"][0]["json_pointer"], "/content/0/text");
    } else {
      EXPECT_EQ(r["_meta"]["quillet/preview"]["summary"],
                "cypher_query retained 16 executed row(s) in original order.");
    }
  }
  // A field the raw line repeats is refused, whichever value the decoded arguments kept.
  const std::string twice =
      R"x({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"cypher_query","arguments":{"query":"RETURN 1","query":"CREATE (n)"}}})x";
  // Only the second query value survived decoding, and it is a mutation. Getting the
  // duplicate-field message rather than the read-only refusal shows that the raw line is checked
  // before the tool looks at the decoded query.
  const quillet::Outcome repeated = client.call(
      "tools/call", json{{"name", "cypher_query"}, {"arguments", {{"query", "CREATE (n)"}}}},
      RawRequestLine{std::make_shared<const std::string>(twice), false});
  ASSERT_TRUE(repeated.ok());
  EXPECT_EQ(repeated.result()["content"][0]["text"], "Invalid arguments: duplicate field `query`");
  // A call that did not come through the transport runs as it is.
  const quillet::Outcome direct =
      client.call("tools/call", json{{"name", "cypher_query"}, {"arguments", arguments}});
  ASSERT_TRUE(direct.ok());
  EXPECT_FALSE(direct.result()["isError"].get<bool>());
  // Wrapping a name that is not registered changes nothing.
  wrap_raw_query_route(server, "no_such_tool", cypher_query_param_path());
}

// The description is assembled from parts: a fixed opening, a closing sentence about CSV chosen by
// the side server's status, and a sentence on the pinned scope if there is one.
TEST(CypherQueryDescription, FollowsTheCsvStatusAndThePinnedScope) {
  const std::string inline_text = cypher_query_read_description(CsvHttpStatus::not_configured(), {});
  EXPECT_TRUE(inline_text.starts_with("Query, explore, and understand the active knowledge graph with Cypher — "));
  EXPECT_TRUE(inline_text.ends_with("ask the operator to enable extensions.csv_http_server for a fetch URL "
                                    "carrying the complete result."));
  const std::string listening =
      cypher_query_read_description(CsvHttpStatus::listening("/tmp/x", 8080), {});
  EXPECT_TRUE(listening.ends_with("written to its directory and returned as a fetch URL."));
  const std::string pinned = cypher_query_read_description(
      CsvHttpStatus::not_configured(), std::vector<std::string>{"Plan", "Task"});
  // The scope sentence is appended to the otherwise unchanged text, with the role names joined by
  // a comma and a space.
  EXPECT_TRUE(pinned.starts_with(inline_text + " This server's operator has pinned write_scope to [Plan, Task]: "));
  // An empty list is not the same as the {} passed above: {} adds no scope sentence, while a
  // pinned empty list is spelled out as permitting no writes.
  const std::string empty = cypher_query_read_description(CsvHttpStatus::not_configured(),
                                                          std::vector<std::string>{});
  EXPECT_NE(empty.find("pinned write_scope to an empty list — this server permits NO writes at all: a "
                       "write_scope you pass"),
            std::string::npos);
}

}  // namespace
}  // namespace tovlex::mcp_server
