/*
 * Checks how a tool's listing gains a per-call response option. One function picks an argument
 * name that the input schema does not already use. The other returns a copy of the tool's JSON
 * with that argument added, a note on it appended to the description, and any output schema
 * widened to admit a preview. Expected values are compared whole, so a change in the note's
 * wording fails here too.
 */
#include "quillet/server/response_options.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quillet/response_budget.h"

namespace tovlex::quillet {
namespace {

TEST(ResponseOptionKey, AppendsUnderscoresOnClash) {
  struct Case {
    const char* schema;
    const char* key;
  };
  // One underscore is added per clash: with both "_response" and "_response_" taken, the key
  // becomes "_response__". A "properties" that is absent or not an object counts as no clash.
  const Case cases[] = {
      {R"({"type":"object","properties":{"pattern":{}}})", "_response"},
      {R"({"type":"object","properties":{"_response":{}}})", "_response_"},
      {R"({"properties":{"_response":{},"_response_":{}}})", "_response__"},
      {R"({"type":"object"})", "_response"},
      {R"({"properties":"odd"})", "_response"},
  };
  for (const Case& c : cases) EXPECT_EQ(response_option_key(Json::parse(c.schema)), c.key) << c.schema;
}

TEST(DecorateListedTool, AddsArgumentNoteAndPreviewAlternative) {
  const Json grep = {{"name", "grep"},
                     {"description", "Search."},
                     {"inputSchema",
                      {{"type", "object"},
                       {"properties", {{"pattern", {{"type", "string"}}}}},
                       {"required", {"pattern"}}}}};
  const Json listed = decorate_listed_tool(grep);
  EXPECT_EQ(listed["inputSchema"]["properties"]["_response"], response_budget::response_schema());
  // The added argument stays optional, so calls that omit it still satisfy the schema.
  EXPECT_EQ(listed["inputSchema"]["required"], Json::array({"pattern"}));
  EXPECT_EQ(listed["description"],
            "Search.\nResponses default to 16384 serialized bytes, except results carrying image, "
            "audio or resource content, which are returned whole. Set _response.mode=full for "
            "complete inline output or _response.max_bytes for a larger per-call budget. Previews "
            "include calls to expand retained evidence without rerunning this tool.");
  EXPECT_FALSE(listed.contains("outputSchema"));
  EXPECT_EQ(decorate_listed_tool(grep), listed);  // the original is untouched

  const Json clash = {{"name", "h"},
                      {"inputSchema", {{"properties", {{"_response", {{"type", "string"}}}}}}}};
  const Json clash_listed = decorate_listed_tool(clash);
  EXPECT_EQ(clash_listed["inputSchema"]["properties"]["_response"], (Json{{"type", "string"}}));
  EXPECT_TRUE(clash_listed["inputSchema"]["properties"].contains("_response_"));
  const std::string desc = clash_listed["description"];
  EXPECT_EQ(desc.rfind("\nResponses", 0), 0u);  // no description: begins with the line feed
  // The note must name the moved key, since "_response" here is the tool's own string argument.
  EXPECT_NE(desc.find("Set _response_.mode=full"), std::string::npos);
  EXPECT_NE(desc.find("or _response_.max_bytes"), std::string::npos);

  const Json bare = {{"name", "b"}, {"inputSchema", {{"type", "object"}}},
                     {"outputSchema", Json::parse(R"({"type":"object","$defs":{"X":{}},"properties":{}})")}};
  const Json bare_listed = decorate_listed_tool(bare);
  EXPECT_EQ(bare_listed["inputSchema"]["properties"],
            (Json{{"_response", response_budget::response_schema()}}));
  // "$defs" stays at the root, where references such as "#/$defs/X" resolve; the rest of the
  // schema becomes the first alternative, beside the one for previews.
  EXPECT_EQ(bare_listed["outputSchema"],
            Json::parse(R"({"$defs":{"X":{}},"anyOf":[{"properties":{},"type":"object"},)"
                        R"({"type":"object","required":["quillet_preview"],)"
                        R"("properties":{"quillet_preview":{"const":true}}}],"type":"object"})"));
}

}  // namespace
}  // namespace tovlex::quillet
