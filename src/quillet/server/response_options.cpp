/*
 * Rewrites a tool definition for listing in three steps: the input schema gains the options
 * property, the description gains a note naming it, and a declared output schema is widened to
 * admit previews. The property name is worked out once from the original input schema and used in
 * both the schema and the note, so the two agree.
 */
#include "quillet/server/response_options.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/util/error.h"
#include "quillet/response_budget.h"

namespace tovlex::quillet {

// If the tool already has "_response" and "_response_", the result is "_response__". A schema
// without an object of properties cannot clash and gets the plain name.
std::string response_option_key(const Json& input_schema) {
  std::string key = "_response";
  if (!input_schema.is_object()) return key;
  const auto props = input_schema.find("properties");
  if (props == input_schema.end() || !props->is_object()) return key;
  while (props->contains(key)) key.push_back('_');
  return key;
}

Json decorate_listed_tool(const Json& definition) {
  Json out = definition;
  const auto schema_it = definition.find("inputSchema");
  const Json input_schema = schema_it == definition.end() ? Json::object() : *schema_it;
  const std::string key = response_option_key(input_schema);

  Json& schema = out["inputSchema"];
  if (!schema.is_object()) schema = Json::object();
  Json& props = schema["properties"];
  if (props.is_null()) props = Json::object();
  // A missing or null member has become an empty object by now, so only a real value of another
  // type, such as an array, fails here.
  TOVLEX_CHECK(props.is_object(), "a tool's input schema has a \"properties\" member that is not an object");
  props[key] = response_budget::response_schema();

  const auto desc = definition.find("description");
  const std::string old = desc != definition.end() && desc->is_string() ? desc->get<std::string>() : "";
  out["description"] = fmt::format(
      "{}\nResponses default to 16384 serialized bytes, except results carrying image, audio or "
      "resource content, which are returned whole. Set {}.mode=full for complete inline output "
      "or {}.max_bytes for a larger per-call budget. Previews include calls to expand retained "
      "evidence without rerunning this tool.",
      old, key, key);

  const auto output = definition.find("outputSchema");
  if (output != definition.end() && !output->is_null()) {
    Json plain = *output;
    Json replaced = Json::object();
    if (plain.is_object()) {
      // References such as "#/$defs/Item" resolve from the schema's root, so the definitions must
      // move up with it; left inside the first alternative they would no longer be found.
      const auto defs = plain.find("$defs");
      if (defs != plain.end()) {
        replaced["$defs"] = *defs;
        plain.erase(defs);
      }
    }
    const Json marker = {{"properties", {{"quillet_preview", {{"const", true}}}}},
                         {"required", Json::array({"quillet_preview"})},
                         {"type", "object"}};
    // The tool's own schema stays one alternative, and an object whose `quillet_preview` is true
    // satisfies the other.
    replaced["anyOf"] = Json::array({std::move(plain), marker});
    // Both alternatives are objects, so this says nothing new; but MCP clients refuse a tool
    // list whose output schema does not declare the root type "object" (the official SDK fails
    // the whole tools/list), which would make every tool of the server unusable to them.
    replaced["type"] = "object";
    out["outputSchema"] = std::move(replaced);
  }
  return out;
}

}  // namespace tovlex::quillet
