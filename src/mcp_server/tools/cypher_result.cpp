/*
 * Builds the JSON Schema of a Cypher result envelope, a trimmed form of it for publishing, and the
 * navigation value that goes into an envelope. Small helpers return single schema fragments; the
 * full schema files the larger ones under shared definitions and points to them by reference. The
 * published form is derived from the full one once and kept for the life of the process, so an
 * edit to the full schema reaches both. Navigation is worked out separately and shares no state
 * with the schemas.
 */
#include "mcp_server/tools/cypher_result.h"

#include <nlohmann/json.hpp>

namespace tovlex::mcp_server {

namespace cypher_result_internal {
namespace {

// A nullable field gets the type array of integer and null; the minimum of 0 then binds only the
// integer, because JSON Schema applies it to numbers alone.
Json unsigned_schema(std::string_view format, bool nullable) {
  return Json{{"format", format},
              {"minimum", 0},
              {"type", nullable ? Json::array({"integer", "null"}) : Json("integer")}};
}

Json type_schema(std::string_view type) { return Json{{"type", type}}; }

Json string_list_schema() { return Json{{"items", {{"type", "string"}}}, {"type", "array"}}; }

// A field listed in properties but not in required may be absent, so a new field needs a decision
// on both lists.
Json part(Json properties, std::vector<std::string> required) {
  return Json{{"properties", std::move(properties)},
              {"required", std::move(required)},
              {"type", "object"}};
}

}  // namespace
}  // namespace cypher_result_internal

Json cypher_result_envelope_schema() {
  using namespace cypher_result_internal;
  // The keys set here must match the names in the $ref values below, or those references point at
  // nothing.
  Json defs = Json::object();
  defs["CypherCoverage"] = part(
      Json{{"database_population", type_schema("string")},
           {"engine_row_limit", unsigned_schema("uint", true)},
           {"executed_rows", unsigned_schema("uint", false)},
           {"literal_limit_status", type_schema("string")},
           {"query_literal_limits",
            Json{{"items", {{"format", "int64"}, {"type", "integer"}}}, {"type", "array"}}},
           {"rows_before_engine_limit", unsigned_schema("uint64", true)}},
      {"executed_rows", "query_literal_limits", "literal_limit_status", "database_population"});
  defs["CypherIdentity"] =
      part(Json{{"footer", type_schema("string")},
                {"rebuild_warning", Json{{"type", Json::array({"string", "null"})}}},
                {"steering", string_list_schema()}},
           {"footer", "steering"});
  defs["CypherOperation"] = part(
      Json{{"mutation", type_schema("boolean")}, {"output_format", type_schema("string")}},
      {"mutation", "output_format"});
  defs["CypherRepresentation"] =
      part(Json{{"text_complete", type_schema("boolean")},
                {"text_kind", type_schema("string")},
                {"text_row_limit", unsigned_schema("uint", true)},
                {"text_rows", unsigned_schema("uint", false)}},
           {"text_complete", "text_kind", "text_rows"});

  Json properties = Json::object();
  properties["schema_version"] =
      Json{{"format", "uint8"}, {"maximum", 255}, {"minimum", 0}, {"type", "integer"}};
  properties["kind"] = type_schema("string");
  properties["columns"] = string_list_schema();
  properties["rows"] = Json{{"items", {{"items", true}, {"type", "array"}}}, {"type", "array"}};
  // A schema of true accepts whatever JSON stands there. This field is also left out of the
  // required list, so an envelope without it still conforms.
  properties["diagnostics"] = true;
  properties["coverage"] = Json{{"$ref", "#/$defs/CypherCoverage"}};
  properties["identity"] = Json{{"$ref", "#/$defs/CypherIdentity"}};
  properties["operation"] = Json{{"$ref", "#/$defs/CypherOperation"}};
  properties["representation"] = Json{{"$ref", "#/$defs/CypherRepresentation"}};
  properties["navigation"] = true;

  return Json{{"$defs", std::move(defs)},
              {"$schema", "https://json-schema.org/draft/2020-12/schema"},
              {"description", kCypherEnvelopeDescription},
              {"properties", std::move(properties)},
              {"required", {"schema_version", "kind", "columns", "rows", "coverage", "identity",
                            "operation", "representation", "navigation"}},
              {"title", "CypherResultEnvelope"},
              {"type", "object"}};
}

std::shared_ptr<const Json> cypher_result_output_schema() {
  // A function-local static is initialised once even when several threads arrive together, and the
  // const pointee lets callers share it without a lock.
  static const std::shared_ptr<const Json> schema = [] {
    Json s = cypher_result_envelope_schema();
    s.erase("title");
    s.erase("description");
    return std::make_shared<const Json>(std::move(s));
  }();
  return schema;
}

Json build_cypher_navigation(const std::vector<std::string>& columns, const Json& rows,
                             std::uint64_t text_rows) {
  return cli::agent_response::navigation_directory(columns, rows, rows.size(), text_rows,
                                                   kCypherNavigationComposition);
}

}  // namespace tovlex::mcp_server
