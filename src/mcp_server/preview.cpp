/*
 * Builds a short preview of a tool result for the server's post-processing step. The hook sorts
 * results into three cases: a Cypher result gets a summary with bounded guidance, a failure
 * without structured content gets a pointer to its error text, and the rest get null. Lookups go
 * through one helper that answers a null pointer for a missing key, so the builders can chain them
 * over incomplete results.
 */
#include "mcp_server/preview.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/agent_response/envelope.h"

namespace tovlex::mcp_server {

namespace preview_internal {
namespace {

using Json = nlohmann::json;

// A string cut to its first 256 characters; any other value is the empty string.
std::string bounded_text(const Json& v) {
  if (!v.is_string()) return {};
  return cli::agent_response::first_chars(v.get_ref<const std::string&>(), kPreviewTextChars);
}

// The first 8 elements of an array, each a bounded text; empty for anything but an array.
Json bounded_list(const Json* v) {
  // Made as an array from the start, so that no elements gives [] and not null.
  Json out = Json::array();
  if (v == nullptr || !v->is_array()) return out;
  for (std::size_t i = 0; i < v->size() && i < kPreviewListItems; ++i) {
    out.push_back(bounded_text((*v)[i]));
  }
  return out;
}

// The pointer leads into the given object and is valid only as long as that object lives
// unchanged.
const Json* entry(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Json copied(const Json* v) { return v == nullptr ? Json(nullptr) : *v; }

Json identity_preview(const Json* identity) {
  if (identity == nullptr) return nullptr;
  // An absent key gives null, while a present value that is not a string gives "".
  auto bounded_or_null = [&](std::string_view key) -> Json {
    const Json* v = entry(*identity, key);
    return v == nullptr ? Json(nullptr) : Json(bounded_text(*v));
  };
  return Json{{"footer", bounded_or_null("footer")},
              {"rebuild_warning", bounded_or_null("rebuild_warning")},
              {"steering", bounded_list(entry(*identity, "steering"))}};
}

Json cypher_preview(std::string_view tool, const Json& sc) {
  const Json* rows = entry(sc, "rows");
  // Rows that are absent or not an array count as 0, and the summary then says 0 executed rows.
  const std::size_t row_count = rows != nullptr && rows->is_array() ? rows->size() : 0;
  const Json* diagnostics = entry(sc, "diagnostics");
  const Json* warnings = diagnostics == nullptr ? nullptr : entry(*diagnostics, "warnings");
  const std::size_t warning_count = warnings != nullptr && warnings->is_array() ? warnings->size() : 0;
  // nlohmann turns a braced list of pairs that each start with a string into an object, which is
  // how the nested groups here become objects. Navigation and coverage are copied whole; the
  // warnings and identity texts are cut. With 11 warnings, 8 are listed and the omissions count
  // says 3.
  return Json{
      {"coverage",
       {{"navigation_json_pointer", "/navigation"},
        {"query_and_executor", copied(entry(sc, "coverage"))}}},
      {"identity", identity_preview(entry(sc, "identity"))},
      {"navigation", copied(entry(sc, "navigation"))},
      {"omissions",
       {{"complete_navigation_at", "/navigation"},
        {"complete_values_remain_at", Json::array({"/columns", "/rows", "/diagnostics"})},
        {"guidance_is_bounded", true},
        {"warnings", warning_count > kPreviewListItems ? warning_count - kPreviewListItems : 0}}},
      {"schema", {{"kind", "cypher_result"}, {"version", copied(entry(sc, "schema_version"))}}},
      {"summary", fmt::format("{} retained {} executed row(s) in original order.", tool, row_count)},
      {"warnings", bounded_list(warnings != nullptr && warnings->is_array() ? warnings : nullptr)}};
}

}  // namespace
}  // namespace preview_internal

using namespace preview_internal;

Json preview_hook(std::string_view tool, const Json& /*arguments*/, const Json& result) {
  // An empty object gets no preview, just like a value that is not an object.
  if (!result.is_object() || result.empty()) return nullptr;
  const Json* sc = entry(result, "structuredContent");
  if (sc == nullptr) {
    // isError is read only when structuredContent is absent; a result that has both is judged by
    // its kind.
    const Json* failed = entry(result, "isError");
    if (failed != nullptr && failed->is_boolean() && failed->get<bool>()) {
      return Json{{"errors", Json::array({Json{{"json_pointer", "/content/0/text"}, {"kind", "error"}}})},
                  {"summary", "The tool failed; inspect the retained error text before retrying."}};
    }
    return nullptr;
  }
  const Json* kind = entry(*sc, "kind");
  // The type test comes before get_ref, which throws on a value that is not a string.
  if (kind == nullptr || !kind->is_string() || kind->get_ref<const std::string&>() != "cypher_result") {
    return nullptr;
  }
  return cypher_preview(tool, *sc);
}

quillet::McpServerOptions& install_preview_hook(quillet::McpServerOptions& options) {
  // Replaces a post_process hook set earlier; the same options object is returned, so calls can be
  // chained.
  options.post_process = &preview_hook;
  return options;
}

}  // namespace tovlex::mcp_server
