// The graph tools' argument readers and input schemas.
#include "mcp_server/tools/graph_args.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tovlex::mcp_server {
namespace {

using nlohmann::json;

// Turns a reader's outcome into one string so that refusals can be compared as plain values: the
// ArgumentError text when it throws, "(read)" when it returns. An exception of another type is not
// caught here and fails the calling test instead.
std::string refusal(const std::function<void()>& read) {
  try {
    read();
  } catch (const ArgumentError& e) {
    return e.what();
  }
  return "(read)";
}

TEST(GraphArgs, CypherRecordsRead) {
  // The braces decide the JSON shape: {{"x", 1}} becomes an object because its sole element is a
  // pair led by a string, while {"Plan"} becomes a one-element array. The record also mixes the
  // tolerant cases: a null git_sha reads as absent and the unknown key "extra" is dropped without
  // an error.
  const CypherArgs a = read_cypher_args(std::optional<json>(json{{"query", "q"},
                                             {"params", {{"x", 1}}},
                                             {"timeout_ms", 0},
                                             {"write_scope", {"Plan"}},
                                             {"git_sha", nullptr},
                                             {"modified_by", "me"},
                                             {"extra", true}}));
  EXPECT_EQ(a.query, "q");
  EXPECT_EQ(a.params, (json{{"x", 1}}));
  // Zero must survive as a present value. An absent timeout would be nullopt, which does not
  // compare equal to 0u.
  EXPECT_EQ(a.timeout_ms, 0u);
  EXPECT_EQ(a.write_scope, std::vector<std::string>{"Plan"});
  EXPECT_EQ(a.git_sha, std::nullopt);
  EXPECT_EQ(a.modified_by, "me");
  // Each entry has one defect, so the expected text can only come from that defect. The
  // write_scope pair separates a wrong container (a bare string) from a wrong element (the integer
  // inside an array).
  const std::vector<std::pair<json, std::string>> bad = {
      {json("x"), "invalid type: string \"x\", expected struct CypherArgs"},
      {json{{"timeout_ms", 1}}, "missing field `query`"},
      {json{{"query", "q"}, {"write_scope", "Plan"}}, "invalid type: string \"Plan\", expected a sequence"},
      {json{{"query", "q"}, {"write_scope", {1}}}, "invalid type: integer `1`, expected a string"},
      {json{{"query", "q"}, {"git_sha", false}}, "invalid type: boolean `false`, expected a string"},
  };
  for (const auto& [args, want] : bad) {
    EXPECT_EQ(refusal([&] { (void)read_cypher_args(std::optional<json>(args)); }), want) << args.dump();
  }
}

TEST(GraphArgs, OtherRecordsRead) {
  const OverviewArgs o = read_overview_args(std::optional<json>(json{{"connections", true}, {"cypher", {"MATCH"}}}));
  // std::get throws if the other alternative is held, so these two lines also check that a boolean
  // and a string list land in different alternatives.
  EXPECT_EQ(std::get<bool>(o.connections->value), true);
  EXPECT_EQ(std::get<std::vector<std::string>>(o.cypher->value), std::vector<std::string>{"MATCH"});
  // Missing arguments are acceptable here because no overview field is required. The load reader
  // below gets the same nullopt and refuses it, since its path is mandatory.
  EXPECT_FALSE(read_overview_args(std::nullopt).connections.has_value());
  // Neither a boolean nor a list of strings: a bare string, an object, and an array whose element
  // is a number. All three must give the same shared message.
  for (const json& v : {json("CALLS"), json::object(), json::array({1})}) {
    EXPECT_EQ(refusal([&] { (void)read_overview_args(std::optional<json>(json{{"connections", v}})); }),
              std::string(kDetailSelectionMismatch));
  }
  EXPECT_EQ(read_create_graph_args(std::optional<json>(json{{"path", "p"}, {"storage", "disk"}})).storage, StorageArg::Disk);
  // Variant names are case-sensitive: "disk" reads, "Disk" does not.
  EXPECT_EQ(refusal([&] { (void)read_create_graph_args(std::optional<json>(json{{"path", "p"}, {"storage", "Disk"}})); }),
            "unknown variant `Disk`, expected one of `memory`, `mapped`, `disk`");
  EXPECT_EQ(refusal([&] { (void)read_load_graph_args(std::nullopt); }), "missing field `path`");
  EXPECT_EQ(read_save_graph_args(std::optional<json>(json{{"force", true}})).force, true);
  // An absent discard_unsaved falls back to false, but an explicit null is refused, unlike the
  // optional Cypher fields, where null means absent.
  EXPECT_FALSE(read_reload_graph_args(std::optional<json>(json::object())).discard_unsaved);
  EXPECT_EQ(refusal([&] { (void)read_reload_graph_args(std::optional<json>(json{{"discard_unsaved", nullptr}})); }),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(read_save_graph_as_args(std::optional<json>(json{{"path", "x"}})).path, "x");
}

TEST(GraphArgs, CypherInputSchemas) {
  const auto ro = cypher_query_input_schema(false);
  const auto rw = cypher_query_input_schema(true);
  // Pointer equality, not just equal content: repeated calls with the same flag must hand out one
  // shared schema object.
  EXPECT_EQ(ro.get(), cypher_query_input_schema(false).get());
  for (const auto& s : {ro, rw}) {
    EXPECT_FALSE(s->contains("title"));
    EXPECT_EQ((*s)["required"], json::array({"query"}));
    EXPECT_EQ((*s)["$schema"], "https://json-schema.org/draft/2020-12/schema");
    EXPECT_EQ((*s)["properties"]["timeout_ms"]["format"], "uint64");
    // The null in the type list matches the reader, which accepts a null timeout_ms as absent.
    EXPECT_EQ((*s)["properties"]["timeout_ms"]["type"], json::array({"integer", "null"}));
  }
  std::vector<std::string> ro_keys, rw_keys;
  // The library's default object type keeps its keys sorted, so the expected lists are
  // alphabetical and say nothing about declaration order.
  for (const auto& [k, v] : (*ro)["properties"].items()) ro_keys.push_back(k);
  for (const auto& [k, v] : (*rw)["properties"].items()) rw_keys.push_back(k);
  EXPECT_EQ(ro_keys, (std::vector<std::string>{"params", "query", "timeout_ms"}));
  EXPECT_EQ(rw_keys, (std::vector<std::string>{"git_sha", "modified_by", "params", "query",
                                               "timeout_ms", "write_scope"}));
  const std::string scope = (*rw)["properties"]["write_scope"]["description"];
  EXPECT_TRUE(scope.starts_with("Role-scoped write whitelist (write-enabled servers only) — so an agent\ncan plan"));
  EXPECT_TRUE(scope.ends_with("omitting it leaves the pinned scope in force."));
}

TEST(GraphArgs, OtherSchemasKeepTheirTitles) {
  const json overview = graph_args_schema("OverviewArgs");
  EXPECT_EQ(overview["title"], "OverviewArgs");
  EXPECT_TRUE(overview["$defs"].contains("DetailSelection"));
  // With no mandatory field the key is left out altogether rather than written as an empty array.
  EXPECT_FALSE(overview.contains("required"));
  EXPECT_EQ(graph_args_schema("CreateGraphArgs")["$defs"]["StorageArg"]["enum"],
            json::array({"memory", "mapped", "disk"}));
  // The exact key list also proves that a record without fields gets neither "properties" nor
  // "required".
  const json rebuild = graph_args_schema("RebuildGraphArgs");
  std::vector<std::string> keys;
  for (const auto& [k, v] : rebuild.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"$schema", "description", "title", "type"}));
  const json reload = graph_args_schema("ReloadGraphArgs");
  EXPECT_FALSE(reload.contains("required"));
  // The advertised default has to agree with what the reader yields for an empty object, which is
  // false.
  EXPECT_EQ(reload["properties"]["discard_unsaved"]["default"], false);
}

}  // namespace
}  // namespace tovlex::mcp_server
