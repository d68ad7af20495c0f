// The recipe tools' records: the strict argument decoders, the error envelopes and their JSON,
// the causes of engine errors, and the published schemas.
#include "mcp_server/recipes/wire.h"

#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tovlex::mcp_server {
namespace {

using nlohmann::json;

// Gives the decoder's reason, or an empty string when the arguments decode. `repeated` names a key
// that occurred twice in the request text; it is passed separately because a parsed JSON object
// can no longer show it.
std::string run_reason(const std::optional<json>& arguments,
                       const std::optional<std::string>& repeated = std::nullopt) {
  auto decoded = decode_run_recipe_query_args(arguments, repeated);
  if (auto* reason = std::get_if<std::string>(&decoded)) return *reason;
  return "";
}

// Pins the exact reason texts and which one wins when several apply. Missing fields are reported
// one at a time, in the order `recipe`, `query`, `variables`, so an empty object complains about
// `recipe` only.
TEST(RecipeWire, RunArgumentsDecodeStrictly) {
  struct Case {
    std::optional<json> arguments;
    std::optional<std::string> repeated;
    std::string reason;  // empty: decodes
  };
  // Absent arguments act like an empty object, but an array is refused for its type.
  // `include_cypher` may be left out, yet when present it must be a boolean. The repeated-key case
  // is otherwise complete, so the duplicate is the only thing that can refuse it.
  const std::vector<Case> cases = {
      {std::nullopt, {}, "missing field `recipe`"},
      {json::object(), {}, "missing field `recipe`"},
      {json{{"recipe", "r"}}, {}, "missing field `query`"},
      {json{{"recipe", "r"}, {"query", "q"}}, {}, "missing field `variables`"},
      {json{{"query", "q"}, {"variables", json::object()}}, {}, "missing field `recipe`"},
      {json{{"recipe", "r"}, {"query", "q"}, {"variables", json::object()}}, {}, ""},
      {json{{"recipe", "r"}, {"query", "q"}, {"variables", json::object()}, {"include_cypher", true}}, {}, ""},
      // Null is not taken as false.
      {json{{"recipe", "r"}, {"query", "q"}, {"variables", json::object()}, {"include_cypher", nullptr}},
       {},
       "invalid type: null, expected a boolean"},
      {json{{"recipe", "r"}, {"query", "q"}, {"variables", json::array()}}, {},
       "invalid type: sequence, expected a map"},
      {json{{"recipe", 5}, {"query", "q"}, {"variables", json::object()}}, {},
       "invalid type: integer `5`, expected a string"},
      // A key beside the four is refused at once, before a missing field is looked for.
      {json{{"extra", 1}, {"recipe", "r"}},
       {},
       "unknown field `extra`, expected one of `recipe`, `query`, `variables`, `include_cypher`"},
      {json{{"recipe", "r"}, {"query", "q"}, {"variables", json::object()}}, "query",
       "duplicate field `query`"},
      {json::array(), {}, "invalid type: sequence, expected struct RunRecipeQueryArgs"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_reason(c.arguments, c.repeated), c.reason)
        << (c.arguments ? c.arguments->dump() : "absent");
  }
  // The result is kept in a variable because `args` below refers into it; a reference taken from a
  // temporary would dangle.
  auto decoded = decode_run_recipe_query_args(
      json{{"recipe", "r"}, {"query", "q"}, {"variables", {{"n", 2}}}, {"include_cypher", true}});
  const auto& args = std::get<RunRecipeQueryArgs>(decoded);
  EXPECT_EQ(args.variables, (json{{"n", 2}}));
  EXPECT_TRUE(args.include_cypher);
}

// Null is accepted here because the recipe filter is optional, unlike `include_cypher` of the run
// tool, where null is a type error.
TEST(RecipeWire, ListArgumentsTakeNullAsAbsent) {
  for (const std::optional<json>& arguments :
       {std::optional<json>(), std::optional<json>(json::object()),
        std::optional<json>(json{{"recipe", nullptr}})}) {
    auto decoded = decode_list_recipe_queries_args(arguments);
    // Stops the test if decoding failed, since `std::get` on the next line would throw on the
    // wrong alternative.
    ASSERT_TRUE(std::holds_alternative<ListRecipeQueriesArgs>(decoded));
    EXPECT_FALSE(std::get<ListRecipeQueriesArgs>(decoded).recipe);
  }
  EXPECT_EQ(std::get<ListRecipeQueriesArgs>(decode_list_recipe_queries_args(json{{"recipe", "r"}})).recipe, "r");
  EXPECT_EQ(std::get<std::string>(decode_list_recipe_queries_args(json{{"recipe", 1}})),
            "invalid type: integer `1`, expected a string");
  // With a single allowed key the text says "expected `recipe`", without the "one of" that the
  // four-field decoder uses.
  EXPECT_EQ(std::get<std::string>(decode_list_recipe_queries_args(json{{"name", "r"}})),
            "unknown field `name`, expected `recipe`");
  EXPECT_EQ(std::get<std::string>(decode_list_recipe_queries_args(json{{"recipe", "r"}}, "recipe")),
            "duplicate field `recipe`");
}

// Builds each envelope directly and compares its JSON. The look-up and request errors take no
// request identity, so they have no Cypher text or parameters to show.
TEST(RecipeWire, EnvelopesCarryTheirCodeMessageAndDetails) {
  // The two identities differ only in the third field, the audit flag. Both are handed to builders
  // together with the Cypher text, and the flag alone decides whether `cypher` and `parameters`
  // reach the JSON.
  const RecipeRequestIdentity audited{"nums", "upto", true, {{"n", 3}}};
  const RecipeRequestIdentity plain{"nums", "upto", false, {{"n", 3}}};
  EXPECT_EQ(to_json(unknown_recipe_error("nope")),
            json::parse(R"({"code":"unknown_recipe","details":{"recipe":"nope"},"message":"Unknown recipe nope."})"));
  EXPECT_EQ(to_json(unknown_query_error("nums", "q")),
            json::parse(R"({"code":"unknown_query","details":{"query":"q","recipe":"nums"},
                            "message":"Unknown query q in recipe nums."})"));
  EXPECT_EQ(to_json(invalid_request_error("missing field `variables`")),
            json::parse(R"({"code":"invalid_request","details":{"reason":"missing field `variables`"},
                            "message":"Recipe tool request is invalid."})"));

  // Compared below as text and not as parsed JSON, because parsing would hide a change in key
  // order or spacing.
  const json limit = to_json(result_limit_exceeded_error(audited, "UNWIND range(1,$n) AS x RETURN x", 201, 200));
  // Compact text lists the keys in byte order.
  EXPECT_EQ(limit.dump(),
            R"({"code":"result_limit_exceeded","cypher":"UNWIND range(1,$n) AS x RETURN x",)"
            R"("details":{"limit":200,"observed_count":201,"query":"upto","recipe":"nums"},)"
            R"("message":"Recipe query returned 201 rows, exceeding the 200-row MCP payload limit.",)"
            R"("parameters":{"n":3}})");
  EXPECT_FALSE(to_json(result_limit_exceeded_error(plain, "c", 201, 200)).contains("cypher"));
  EXPECT_FALSE(to_json(no_active_graph_error(plain, "c")).contains("parameters"));
  EXPECT_EQ(to_json(no_active_graph_error(audited, "c")),
            json::parse(R"({"code":"no_active_graph","cypher":"c","details":{"query":"upto","recipe":"nums"},
                            "message":"No active graph is available for the recipe query.","parameters":{"n":3}})"));

  // The failure record has three failures and a true last field, which gives `hot_fail`. The time
  // is passed in already formatted and is copied through unchanged.
  const json stale = to_json(stale_graph_error(plain, "c", {"build broke", "2026-01-02T03:04:05Z", 3, true}));
  EXPECT_EQ(stale["message"], "Workspace graph rebuild failed; no stale recipe data was returned.");
  EXPECT_EQ(stale["details"],
            json::parse(R"({"consecutive_failures":3,"failed_at":"2026-01-02T03:04:05Z",
                            "failure_message":"build broke","query":"upto","reason":"hot_fail",
                            "recipe":"nums","retry_limit":3,
                            "recovery":"Fix the workspace build failure or trigger a new relevant filesystem event, then retry."})"));
  // One failure and a false last field give the milder reason. The placeholder time shows that the
  // builder does not parse it.
  EXPECT_EQ(to_json(stale_graph_error(plain, "c", {"x", "t", 1, false}))["details"]["reason"], "rebuild_failed");
}

// `missing` and `unknown` are short lists of top-level names, taken from paths such as `$.a`,
// while `issues` keeps every error in full and in its original order.
TEST(RecipeWire, InvalidVariablesListTopLevelNamesOnly) {
  using recipes::ParamErrorKind;
  const std::vector<recipes::ParamError> issues = {
      {"$.a", "$.a is required", ParamErrorKind::Missing},
      {"$.b.c", "$.b.c is required", ParamErrorKind::Missing},
      {"$.z", "$.z is not an allowed property", ParamErrorKind::Unknown},
      {"$.ids[2]", "$.ids[2] must have type integer", ParamErrorKind::WrongType},
      {"$.ids", "$.ids has more than 2 items", ParamErrorKind::MaxItems},
  };
  const json e = to_json(invalid_variables_error({"r", "q", false, json::object()}, "c", issues));
  EXPECT_EQ(e["message"], "Recipe query variables do not match the declared schema.");
  // `$.b.c` is also a missing error, but its path goes below the top level, so it appears only
  // among the issues.
  EXPECT_EQ(e["details"]["missing"], json::array({"a"}));
  EXPECT_EQ(e["details"]["unknown"], json::array({"z"}));
  ASSERT_EQ(e["details"]["issues"].size(), 5u);
  EXPECT_EQ(e["details"]["issues"][1],
            (json{{"path", "$.b.c"}, {"category", "missing"}, {"message", "$.b.c is required"}}));
  EXPECT_EQ(e["details"]["issues"][3]["category"], "wrong_type");
  EXPECT_EQ(e["details"]["issues"][4]["category"], "max_items");
}

// Checks how an engine error becomes the cause in a `query_failed` envelope: a category for
// clients to branch on, the engine's code name, its message and, where known, a position.
TEST(RecipeWire, CausesFollowTheEngineError) {
  struct Case {
    EngineError error;
    std::string category;
    std::string code;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> position;
  };
  // Mostly the category is the code in snake case, as with `FileIo` and `file_io`. An interner
  // collision is folded into `internal`. The three `rev_diff` errors are built by the same
  // function and differ only in their text, so the category must come from the message; "vanished"
  // matches neither known wording and stays a plain `cypher_execution`.
  const std::vector<Case> cases = {
      {EngineError::cypher_syntax("bad", 2, 7), "cypher_syntax", "CypherSyntax", std::pair<std::uint64_t, std::uint64_t>{2, 7}},
      {EngineError::cypher_syntax("bad", 2), "cypher_syntax", "CypherSyntax", std::nullopt},
      {EngineError::cypher_execution_at("boom", 1, 3), "cypher_execution", "CypherExecution",
       std::pair<std::uint64_t, std::uint64_t>{1, 3}},
      {EngineError::cypher_timeout("Query timed out", 10, 5), "cypher_timeout", "CypherTimeout", std::nullopt},
      {EngineError::cancelled(), "cancelled", "Cancelled", std::nullopt},
      {EngineError::file_io("disk"), "file_io", "FileIo", std::nullopt},
      {EngineError::load_memory_limit("x"), "load_memory_limit", "LoadMemoryLimit", std::nullopt},
      {EngineError::invalid_argument("free text"), "invalid_argument", "InvalidArgument", std::nullopt},
      {EngineError::interner_collision("a", "b", "c"), "internal", "Internal", std::nullopt},
      {EngineError::cypher_execution(
           "CALL rev_diff: this graph has no `revs` property \xe2\x80\x94 it is not a multi-rev "
           "graph. Build one with a builder."),
       "multi_revision_graph_required", "CypherExecution", std::nullopt},
      {EngineError::cypher_execution("CALL rev_diff: revision v9 is not present in this graph. Available: v1"),
       "unknown_revision", "CypherExecution", std::nullopt},
      // The rev_diff categories are for execution errors of that procedure only.
      {EngineError::cypher_execution("CALL rev_diff: revision v9 vanished"), "cypher_execution",
       "CypherExecution", std::nullopt},
  };
  for (const Case& c : cases) {
    const QueryFailureCause cause = query_failure_cause(c.error);
    EXPECT_EQ(cause.category, c.category) << c.error.display();
    EXPECT_EQ(cause.tovlex_code, c.code) << c.error.display();
    EXPECT_EQ(cause.message, c.error.display());
    // Must end the test on a mismatch, because the position is dereferenced just below.
    ASSERT_EQ(cause.position.has_value(), c.position.has_value()) << c.error.display();
    if (c.position) {
      EXPECT_EQ(cause.position->line, c.position->first);
      EXPECT_EQ(cause.position->column, c.position->second);
    }
  }
  // This cause has no engine error behind it, since the statement was refused before it ran. It
  // has no position either, and the JSON leaves that key out instead of writing a null.
  const json failed = to_json(query_failed_error({"r", "q", false, {}}, "c", not_read_only_cause()));
  EXPECT_EQ(failed["details"]["cause"],
            (json{{"category", "invalid_argument"}, {"message", "stored recipe query is not read-only"},
                  {"tovlex_code", "InvalidArgument"}}));
  EXPECT_EQ(failed["message"], "Recipe query execution failed.");
}

// `isError` follows from which alternative the output holds: an envelope sets it, a success of
// either tool does not.
TEST(RecipeWire, ToolResultsFlagOnlyEnvelopes) {
  // The optional fields are left unset, and the comparison below shows that they add no key to the
  // JSON.
  RunRecipeQuerySuccess ok{"r", "q", {std::nullopt, {"x"}, json::array({json::array({1})}), 1}, std::nullopt, std::nullopt};
  const json success = recipe_tool_result(RunRecipeQueryOutput{ok});
  EXPECT_FALSE(success["isError"].get<bool>());
  EXPECT_EQ(success["structuredContent"],
            json::parse(R"({"query":"q","recipe":"r","result":{"columns":["x"],"row_count":1,"rows":[[1]]}})"));
  // The text content is the structured content written out as JSON, so a client that reads only
  // text loses nothing.
  EXPECT_EQ(json::parse(success["content"][0]["text"].get<std::string>()), success["structuredContent"]);
  const json error = recipe_tool_result(RunRecipeQueryOutput{unknown_recipe_error("nope")});
  EXPECT_TRUE(error["isError"].get<bool>());
  EXPECT_EQ(error["content"][0]["text"],
            R"({"code":"unknown_recipe","details":{"recipe":"nope"},"message":"Unknown recipe nope."})");
  // The first entry has an empty query list and the second has none. They must stay distinct in
  // the JSON: `"queries":[]` against no key at all.
  const json listed = recipe_tool_result(ListRecipeQueriesOutput{
      ListRecipeQueriesSuccess{{{"r", "d", 0, std::vector<RecipeQuerySummary>{}}, {"s", "e", 2, std::nullopt}}}});
  EXPECT_EQ(listed["structuredContent"],
            json::parse(R"({"recipes":[{"description":"d","name":"r","queries":[],"query_count":0},
                                       {"description":"e","name":"s","query_count":2}]})"));
}

// Argument schemas are closed, matching decoders that refuse unknown keys. Result schemas are
// open, so a client that validates still accepts a result that gains a field.
TEST(RecipeWire, SchemasRefuseExtraKeysOnlyOnArguments) {
  // The returned pointer is a temporary, but the cache keeps the schema alive, so the reference
  // stays valid.
  const json& run_in = *run_recipe_query_input_schema();
  EXPECT_EQ(run_in["additionalProperties"], false);
  EXPECT_EQ(run_in["required"], json::array({"recipe", "query", "variables"}));
  EXPECT_EQ(run_in["properties"]["include_cypher"]["default"], false);
  EXPECT_EQ(run_in["$schema"], "https://json-schema.org/draft/2020-12/schema");
  const json& list_in = *list_recipe_queries_input_schema();
  EXPECT_EQ(list_in["additionalProperties"], false);
  // No `required` list and a nullable `recipe`: the schema promises just what the decoder accepts,
  // which is the name, null or nothing.
  EXPECT_FALSE(list_in.contains("required"));
  EXPECT_EQ(list_in["properties"]["recipe"]["type"], json::array({"string", "null"}));

  for (const auto& schema : {run_recipe_query_output_schema(), list_recipe_queries_output_schema()}) {
    EXPECT_FALSE(schema->contains("title"));
    EXPECT_FALSE(schema->contains("description"));
    // The first alternative is the tool's own success shape, and the second is the error envelope
    // that both tools share.
    EXPECT_EQ((*schema)["anyOf"][1], (json{{"$ref", "#/$defs/RecipeErrorEnvelope"}}));
    for (const auto& [name, def] : (*schema)["$defs"].items()) {
      EXPECT_FALSE(def.contains("additionalProperties")) << name;
      // Every reference names a definition that is there.
      // A const json's [] on a missing key reads past the map, so "properties" is asked for
      // only where it is there.
      std::vector<const json*> holders{&def};
      if (def.contains("properties")) holders.push_back(&def["properties"]);
      // A definition can refer to another through one of its own keywords or through one of its
      // properties, so both maps are scanned.
      for (const json* holder : holders) {
        if (!holder->is_object()) continue;
        for (const auto& [key, property] : holder->items()) {
          if (!property.is_object() || !property.contains("$ref")) continue;
          // The prefix `#/$defs/` is eight characters long, so `#/$defs/RecipeErrorEnvelope`
          // leaves `RecipeErrorEnvelope`.
          const std::string target = property["$ref"].get<std::string>().substr(8);
          EXPECT_TRUE((*schema)["$defs"].contains(target)) << name << "." << key;
        }
      }
    }
    EXPECT_EQ((*schema)["$defs"]["RecipeErrorCode"]["enum"],
              json::parse(R"(["invalid_request","unknown_recipe","unknown_query","invalid_variables",
                              "no_active_graph","stale_graph","query_failed","result_limit_exceeded"])"));
    // One details shape for each of the eight codes above; a new code needs an entry in both
    // places.
    EXPECT_EQ((*schema)["$defs"]["RecipeErrorDetails"]["anyOf"].size(), 8u);
    EXPECT_EQ((*schema)["$defs"]["StaleGraphDetails"]["properties"]["retry_limit"]["format"], "uint32");
  }
  EXPECT_TRUE(run_recipe_query_output_schema()->at("$defs").contains("RecipeQueryResult"));
  EXPECT_TRUE(list_recipe_queries_output_schema()->at("$defs").contains("RecipeQuerySummary"));
  // Cached: the same object on every call.
  EXPECT_EQ(run_recipe_query_output_schema().get(), run_recipe_query_output_schema().get());
  // Each capital after the first starts a new word, and the whole is put in lower case.
  EXPECT_EQ(snake_case_code("ConstraintCreationFailed"), "constraint_creation_failed");
}

}  // namespace
}  // namespace tovlex::mcp_server
