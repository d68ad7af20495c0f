/*
 * Checks the preview that preview_hook derives from a tool result: JSON null for results it does
 * not handle, a fixed note for a failure without structured content, and a bounded digest for a
 * cypher_result. The well-formed results come from cypher_content, into which each test merges the
 * parts it wants present, missing or of a wrong type. The last test reaches the same hook through
 * the server options after installing it there.
 */
#include "mcp_server/preview.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tovlex::mcp_server {
namespace {

using nlohmann::json;

// Merges `extra` over the base fields by top-level key, so a test can add a part or replace a
// default, as the odd case below does with `schema_version`.
json cypher_content(json extra = json::object()) {
  json sc = {{"kind", "cypher_result"}, {"schema_version", 1}};
  sc.update(extra);
  return json{{"content", json::array()}, {"isError", false}, {"structuredContent", sc}};
}

// Among these cases isError alone does not decide: the recipe_error result has it set too, but it
// carries structured content of its own and so gets null.
TEST(PreviewHook, NullUnlessCypherResultOrFailure) {
  const std::vector<std::pair<json, bool>> cases = {
      {json(5), false},
      {json::object(), false},
      {json{{"content", json::array()}, {"isError", false}}, false},
      {json{{"content", json::array()}}, false},
      {json{{"isError", true}, {"structuredContent", {{"kind", "recipe_error"}}}}, false},
      {json{{"isError", false}, {"structuredContent", {{"kind", "other"}}}}, false},
      {json{{"structuredContent", json::object()}}, false},
      {json{{"structuredContent", 3}}, false},
      {json{{"content", json::array()}, {"isError", true}}, true},
  };
  for (const auto& [result, failure] : cases) {
    const json p = preview_hook("t", nullptr, result);
    if (!failure) {
      EXPECT_TRUE(p.is_null()) << result.dump();
      continue;
    }
    EXPECT_EQ(p, (json{{"errors", json::array({{{"json_pointer", "/content/0/text"}, {"kind", "error"}}})},
                       {"summary", "The tool failed; inspect the retained error text before retrying."}}));
  }
}

TEST(PreviewHook, CypherPreviewIsBounded) {
  json warnings = json::array();
  for (int i = 0; i < 12; ++i) warnings.push_back("w" + std::to_string(i));
  // Both special entries sit among the first eight, so that they survive the cut and show up in
  // the preview.
  warnings[1] = std::string(300, 'x');
  warnings[2] = 7;
  const json nav = {{"schema_version", 1}};
  const json coverage = {{"executed_rows", 16}};
  const json p = preview_hook(
      "cypher_query", nullptr,
      cypher_content({{"rows", json::array({json::array({1}), json::array({2})})},
                      {"diagnostics", {{"warnings", warnings}}},
                      {"coverage", coverage},
                      {"navigation", nav},
                      {"identity", {{"footer", "f"}, {"steering", json::array({"tip", 1})}}}}));
  // The count is the length of `rows`, 2 here, and not the 16 that the coverage object reports.
  EXPECT_EQ(p["summary"], "cypher_query retained 2 executed row(s) in original order.");
  EXPECT_EQ(p["schema"], (json{{"kind", "cypher_result"}, {"version", 1}}));
  EXPECT_EQ(p["coverage"], (json{{"navigation_json_pointer", "/navigation"}, {"query_and_executor", coverage}}));
  EXPECT_EQ(p["navigation"], nav);
  // Twelve warnings go in and eight stay; `omissions` below reports the other 4. The 300-character
  // entry is cut to 256, and the number 7 becomes an empty string so that later entries keep their
  // index.
  ASSERT_EQ(p["warnings"].size(), 8u);
  EXPECT_EQ(p["warnings"][1], std::string(256, 'x'));
  EXPECT_EQ(p["warnings"][2], "");
  EXPECT_EQ(p["omissions"], (json{{"complete_navigation_at", "/navigation"},
                                  {"complete_values_remain_at", {"/columns", "/rows", "/diagnostics"}},
                                  {"guidance_is_bounded", true},
                                  {"warnings", 4}}));
  EXPECT_EQ(p["identity"], (json{{"footer", "f"}, {"rebuild_warning", nullptr}, {"steering", {"tip", ""}}}));
}

TEST(PreviewHook, MissingPartsOfACypherResult) {
  const json p = preview_hook("cypher_query", nullptr, cypher_content());
  EXPECT_EQ(p["summary"], "cypher_query retained 0 executed row(s) in original order.");
  // With no identity at all the preview holds null, whereas an identity of the wrong type, as in
  // the odd case below, still gives an object with its fields emptied.
  EXPECT_EQ(p["identity"], nullptr);
  EXPECT_EQ(p["navigation"], nullptr);
  EXPECT_EQ(p["warnings"], json::array());
  EXPECT_EQ(p["omissions"]["warnings"], 0);
  EXPECT_EQ(p["coverage"]["query_and_executor"], nullptr);
  // A footer that is present but not a string becomes "", while an absent field becomes null.
  const json no_steering = preview_hook("q", nullptr, cypher_content({{"identity", {{"footer", 5}}}}));
  EXPECT_EQ(no_steering["identity"], (json{{"footer", ""}, {"rebuild_warning", nullptr}, {"steering", json::array()}}));
  const json odd = preview_hook("q", nullptr, cypher_content({{"identity", "x"}, {"schema_version", nullptr}}));
  EXPECT_EQ(odd["identity"], (json{{"footer", nullptr}, {"rebuild_warning", nullptr}, {"steering", json::array()}}));
  const json three = preview_hook("q", nullptr, cypher_content({{"diagnostics", {{"warnings", {"a", "b", "c"}}}}}));
  EXPECT_EQ(three["omissions"]["warnings"], 0);
  EXPECT_EQ(three["warnings"], (json{"a", "b", "c"}));
}

TEST(PreviewHook, InstalledOnTheServerOptions) {
  quillet::McpServerOptions options;
  EXPECT_FALSE(options.post_process);
  install_preview_hook(options);
  ASSERT_TRUE(options.post_process);
  EXPECT_EQ(options.post_process("x", nullptr, json{{"isError", true}})["summary"],
            "The tool failed; inspect the retained error text before retrying.");
}

}  // namespace
}  // namespace tovlex::mcp_server
