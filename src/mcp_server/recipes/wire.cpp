/*
 * Translates between JSON and the recipe records in both directions, and publishes the schemas of
 * that JSON. The decoders give either typed arguments or a reason text, which the handlers put
 * into an invalid-request envelope. The error builders produce one envelope type, the to_json
 * overloads serialise it and the success records, and recipe_tool_result wraps either as a tool
 * result. The schemas are written by hand beside the serialisers, so a field added, renamed or
 * made optional has to change in both places. The schemas are built once, on first use, and shared
 * as constants.
 */
#include "mcp_server/recipes/wire.h"

#include <cctype>

#include <fmt/format.h>

#include "quillet/response_budget.h"
#include "quillet/retained.h"

namespace tovlex::mcp_server {

namespace recipe_wire_internal {
namespace {

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", quillet::describe_found(value), expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

// The arguments object itself, or the refusal of anything else.
std::variant<const Json*, std::string> arguments_object(const std::optional<Json>& arguments,
                                                        std::string_view record,
                                                        const Json& empty) {
  // Absent and null arguments both count as an empty object. The listing accepts that and gives
  // its summaries; the run goes on to report its first missing field. The result points into
  // `arguments` or at `empty` and owns nothing, so both must outlive its use.
  if (!arguments || arguments->is_null()) return &empty;
  if (!arguments->is_object()) {
    return invalid_type(*arguments, fmt::format("struct {}", record));
  }
  return &*arguments;
}

// The format is only a hint about width, so the minimum is what rules out negative numbers for a
// validating client.
Json unsigned_schema(std::string_view format) {
  return Json{{"type", "integer"}, {"format", format}, {"minimum", 0}};
}

// ref("RecipeSummary") gives {"$ref": "#/$defs/RecipeSummary"}. The name is not checked here; a
// definition with exactly that name must be put into the same "$defs".
Json ref(std::string_view name) { return Json{{"$ref", fmt::format("#/$defs/{}", name)}}; }

// nullable("string") gives ["string", "null"], the list form of "type", which accepts either.
Json nullable(Json type) { return Json::array({std::move(type), "null"}); }

// Properties left out of `required` are the ones the serialisers may omit. Extra properties stay
// allowed unless the caller adds "additionalProperties" itself, as the schema of the run's
// arguments does.
Json object_schema(Json properties, std::vector<std::string> required) {
  Json s = {{"type", "object"}, {"properties", std::move(properties)}};
  s["required"] = std::move(required);
  return s;
}

Json string_array() { return Json{{"type", "array"}, {"items", {{"type", "string"}}}}; }

constexpr std::string_view kDraft = "https://json-schema.org/draft/2020-12/schema";

constexpr std::string_view kVariablesDescription =
    "Required even for parameter-free operations (pass `{}`). This keeps a\nmissing field "
    "distinguishable from an explicitly empty binding map.";
constexpr std::string_view kIncludeCypherDescription =
    "Include the stored parameterized Cypher and separate parameters map for\naudit. Both fields "
    "are omitted when this is false.";
constexpr std::string_view kDetailsDescription =
    "Details of the error code. Held by reference so that the envelope itself stays small; the "
    "JSON is the details record itself.";

// The records every output union reaches through the error envelope.
void add_error_defs(Json& defs) {
  // The loop casts 0 up to the count minus one, so the enumerators must be contiguous from zero. A
  // new code needs a higher count and its own case in recipe_error_code_name; without the case it
  // would be published as a second "invalid_request".
  Json codes = Json::array();
  for (int i = 0; i < kRecipeErrorCodeCount; ++i) {
    codes.push_back(recipe_error_code_name(static_cast<RecipeErrorCode>(i)));
  }
  defs["RecipeErrorCode"] = {{"type", "string"}, {"enum", codes}};
  // The description sits next to "$ref", which draft 2020-12 permits; earlier drafts such as draft
  // 7 ignore the siblings of a reference.
  Json details = ref("RecipeErrorDetails");
  details["description"] = kDetailsDescription;
  defs["RecipeErrorEnvelope"] = object_schema(
      {{"code", ref("RecipeErrorCode")},
       {"message", {{"type", "string"}}},
       {"details", details},
       {"cypher", {{"type", nullable("string")}}},
       {"parameters", {{"type", nullable("object")}, {"additionalProperties", true}}}},
      {"code", "message", "details"});
  // These have to be joined by anyOf, not oneOf. UnknownQueryDetails and QueryIdentityDetails have
  // the same shape, and since extra properties are allowed, a record with more fields also matches
  // the smaller ones. With oneOf such valid answers would be rejected.
  Json variants = Json::array();
  for (std::string_view name :
       {"InvalidRequestDetails", "UnknownRecipeDetails", "UnknownQueryDetails",
        "InvalidVariablesDetails", "QueryIdentityDetails", "StaleGraphDetails",
        "QueryFailedDetails", "ResultLimitExceededDetails"}) {
    variants.push_back(ref(name));
  }
  defs["RecipeErrorDetails"] = {{"anyOf", variants}};
  const Json str = {{"type", "string"}};
  defs["InvalidRequestDetails"] = object_schema({{"reason", str}}, {"reason"});
  defs["UnknownRecipeDetails"] = object_schema({{"recipe", str}}, {"recipe"});
  defs["UnknownQueryDetails"] = object_schema({{"recipe", str}, {"query", str}}, {"recipe", "query"});
  defs["QueryIdentityDetails"] = object_schema({{"recipe", str}, {"query", str}}, {"recipe", "query"});
  // "missing" and "unknown" are required although they are often empty: the serialiser writes them
  // as empty arrays rather than leaving them out.
  defs["InvalidVariablesDetails"] = object_schema(
      {{"recipe", str},
       {"query", str},
       {"missing", string_array()},
       {"unknown", string_array()},
       {"issues", {{"type", "array"}, {"items", ref("VariableIssueDetail")}}}},
      {"recipe", "query", "missing", "unknown", "issues"});
  defs["VariableIssueDetail"] = object_schema({{"path", str}, {"category", str}, {"message", str}},
                                              {"path", "category", "message"});
  defs["StaleGraphDetails"] = object_schema(
      {{"recipe", str},
       {"query", str},
       {"reason", str},
       {"failure_message", str},
       {"failed_at", str},
       {"consecutive_failures", unsigned_schema("uint32")},
       {"retry_limit", unsigned_schema("uint32")},
       {"recovery", str}},
      {"recipe", "query", "reason", "failure_message", "failed_at", "consecutive_failures",
       "retry_limit", "recovery"});
  defs["QueryFailedDetails"] = object_schema(
      {{"recipe", str}, {"query", str}, {"cause", ref("QueryFailureCause")}},
      {"recipe", "query", "cause"});
  // "position" is the one property here that is not required. The serialiser omits it when the
  // engine gave no line and column, and the schema would accept null as well.
  defs["QueryFailureCause"] = object_schema(
      {{"category", {{"type", "string"}, {"description", "Stable recipe-level category in snake_case."}}},
       {"tovlex_code", {{"type", "string"}, {"description", "Closest stable Tovlex taxonomy code."}}},
       {"message", str},
       {"position", {{"anyOf", Json::array({ref("QueryFailurePosition"), {{"type", "null"}}})}}}},
      {"category", "tovlex_code", "message"});
  defs["QueryFailurePosition"] = object_schema(
      {{"line", unsigned_schema("uint")}, {"column", unsigned_schema("uint")}}, {"line", "column"});
  defs["ResultLimitExceededDetails"] = object_schema(
      {{"recipe", str},
       {"query", str},
       {"limit", unsigned_schema("uint")},
       {"observed_count", unsigned_schema("uint")}},
      {"recipe", "query", "limit", "observed_count"});
}

// The root of an output union, as published: without the generator's root title.
Json output_union(std::string_view success, Json defs) {
  // The error definitions must be added before `defs` is moved into the result. They share one
  // namespace with the success records, so a success record of the same name would be overwritten.
  add_error_defs(defs);
  return Json{{"$schema", kDraft},
              {"anyOf", Json::array({ref(success), ref("RecipeErrorEnvelope")})},
              {"$defs", std::move(defs)}};
}

// Shared by the errors that can arise once a query has been found. The stored Cypher and the
// variables are attached together or not at all, depending on include_cypher, and stay out of the
// JSON when unset.
RecipeErrorEnvelope found_query_error(RecipeErrorCode code, std::string message,
                                      RecipeErrorDetails details,
                                      const RecipeRequestIdentity& identity,
                                      std::string_view cypher) {
  RecipeErrorEnvelope e{code, std::move(message), std::move(details), std::nullopt, std::nullopt};
  if (identity.include_cypher) {
    e.cypher = std::string(cypher);
    e.parameters = identity.variables;
  }
  return e;
}

Json position_json(const QueryFailurePosition& p) {
  return Json{{"line", p.line}, {"column", p.column}};
}

// The JSON carries no tag for the kind of details; a client tells them apart by the envelope's
// code. The last branch is a plain else, so a new alternative needs its own branch above it, or
// compilation fails unless it has the same four members.
Json details_json(const RecipeErrorDetails& details) {
  return std::visit(
      [](const auto& d) -> Json {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, InvalidRequestDetails>) {
          return Json{{"reason", d.reason}};
        } else if constexpr (std::is_same_v<T, UnknownRecipeDetails>) {
          return Json{{"recipe", d.recipe}};
        } else if constexpr (std::is_same_v<T, UnknownQueryDetails> ||
                             std::is_same_v<T, QueryIdentityDetails>) {
          return Json{{"recipe", d.recipe}, {"query", d.query}};
        } else if constexpr (std::is_same_v<T, InvalidVariablesDetails>) {
          Json issues = Json::array();
          for (const VariableIssueDetail& i : d.issues) {
            issues.push_back({{"path", i.path}, {"category", i.category}, {"message", i.message}});
          }
          return Json{{"recipe", d.recipe},   {"query", d.query},   {"missing", d.missing},
                      {"unknown", d.unknown}, {"issues", issues}};
        } else if constexpr (std::is_same_v<T, StaleGraphDetails>) {
          return Json{{"recipe", d.recipe},
                      {"query", d.query},
                      {"reason", d.reason},
                      {"failure_message", d.failure_message},
                      {"failed_at", d.failed_at},
                      {"consecutive_failures", d.consecutive_failures},
                      {"retry_limit", d.retry_limit},
                      {"recovery", d.recovery}};
        } else if constexpr (std::is_same_v<T, QueryFailedDetails>) {
          Json cause = {{"category", d.cause.category},
                        {"tovlex_code", d.cause.tovlex_code},
                        {"message", d.cause.message}};
          // Added only when known, so the key is absent rather than null.
          if (d.cause.position) cause["position"] = position_json(*d.cause.position);
          return Json{{"recipe", d.recipe}, {"query", d.query}, {"cause", cause}};
        } else {
          return Json{{"recipe", d.recipe},
                      {"query", d.query},
                      {"limit", d.limit},
                      {"observed_count", d.observed_count}};
        }
      },
      details);
}

Json tool_result(Json record, bool is_error) {
  // The record is dumped to text before it is moved into "structuredContent". In the opposite
  // order the text would be made from a moved-from value. Clients get the same record twice, as
  // text and as structure.
  Json out = quillet::text_tool_result_json(record.dump(), is_error);
  out["structuredContent"] = std::move(record);
  return out;
}

// Either output union as a tool result, flagged for its envelope alternative.
template <typename Output>
Json output_tool_result(const Output& output) {
  // The error flag follows from the type of the alternative alone. Both output unions use the same
  // envelope type, so one template serves them, and overload resolution picks the matching
  // to_json.
  return std::visit(
      [](const auto& record) {
        using T = std::decay_t<decltype(record)>;
        return tool_result(to_json(record), std::is_same_v<T, RecipeErrorEnvelope>);
      },
      output);
}

// The top-level name an issue path names ("$.limit" -> "limit"), or none for a nested path.
std::optional<std::string> top_level_name(std::string_view path) {
  // "$.limit" gives "limit", while "$.filter.name", "$.ids[0]" and the bare root "$" give nothing.
  // Nested problems are therefore found only in the issue list.
  if (!path.starts_with("$.")) return std::nullopt;
  const std::string_view rest = path.substr(2);
  if (rest.find_first_of(".[") != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

}  // namespace
}  // namespace recipe_wire_internal

using namespace recipe_wire_internal;

// ---- arguments ------------------------------------------------------------------------------

std::variant<ListRecipeQueriesArgs, std::string> decode_list_recipe_queries_args(
    const std::optional<Json>& arguments, const std::optional<std::string>& repeated_key) {
  static const Json kEmpty = Json::object();
  auto object = arguments_object(arguments, "ListRecipeQueriesArgs", kEmpty);
  if (auto* failure = std::get_if<std::string>(&object)) return std::move(*failure);
  ListRecipeQueriesArgs args;
  // Keys are checked in the object's iteration order and the first problem ends the decoding, so
  // one reason is reported even when several arguments are wrong.
  for (const auto& [key, value] : std::get<const Json*>(object)->items()) {
    if (key != "recipe") return fmt::format("unknown field `{}`, expected `recipe`", key);
    // An empty repeated_key equals no key, so the test does nothing when no repetition was found
    // or no raw text was at hand.
    if (repeated_key == key) return fmt::format("duplicate field `{}`", key);
    // A null recipe means the same as an omitted one: the compact listing of the whole catalogue.
    if (value.is_null()) continue;
    if (!value.is_string()) return invalid_type(value, "a string");
    args.recipe = value.get<std::string>();
  }
  return args;
}

std::variant<RunRecipeQueryArgs, std::string> decode_run_recipe_query_args(
    const std::optional<Json>& arguments, const std::optional<std::string>& repeated_key) {
  static const Json kEmpty = Json::object();
  auto object = arguments_object(arguments, "RunRecipeQueryArgs", kEmpty);
  if (auto* failure = std::get_if<std::string>(&object)) return std::move(*failure);
  RunRecipeQueryArgs args;
  // Presence is tracked apart from the values. An empty string for "recipe" thus counts as given
  // and fails later as an unknown recipe, not as a missing field.
  bool has_recipe = false;
  bool has_query = false;
  bool has_variables = false;
  for (const auto& [key, value] : std::get<const Json*>(object)->items()) {
    const bool declared =
        key == "recipe" || key == "query" || key == "variables" || key == "include_cypher";
    // Unknown names are refused before the duplicate and type checks, so a misspelt key is
    // reported as such whatever its value is.
    if (!declared) {
      return fmt::format(
          "unknown field `{}`, expected one of `recipe`, `query`, `variables`, `include_cypher`", key);
    }
    if (repeated_key == key) return fmt::format("duplicate field `{}`", key);
    if (key == "recipe" || key == "query") {
      if (!value.is_string()) return invalid_type(value, "a string");
      (key == "recipe" ? args.recipe : args.query) = value.get<std::string>();
      (key == "recipe" ? has_recipe : has_query) = true;
    } else if (key == "variables") {
      // Only the outer shape is tested here. The members are checked against the query's own
      // schema in run_recipe_query, once the query is known.
      if (!value.is_object()) return invalid_type(value, "a map");
      args.variables = value;
      has_variables = true;
    } else {
      // Null is refused here, unlike for the listing's "recipe": this field may be left out, but
      // when present it must be true or false.
      if (!value.is_boolean()) return invalid_type(value, "a boolean");
      args.include_cypher = value.get<bool>();
    }
  }
  // Checked in a fixed order after the loop, so an empty object is always answered with the
  // missing "recipe". An argument of the wrong type is reported before any missing one.
  if (!has_recipe) return missing_field("recipe");
  if (!has_query) return missing_field("query");
  if (!has_variables) return missing_field("variables");
  return args;
}

// ---- errors ---------------------------------------------------------------------------------

std::string_view recipe_error_code_name(RecipeErrorCode code) noexcept {
  // These strings are sent in answers and also published as the enum of the output schemas through
  // add_error_defs, so changing one changes the contract in both places. The return after the
  // switch covers values outside the enumeration.
  switch (code) {
    case RecipeErrorCode::InvalidRequest: return "invalid_request";
    case RecipeErrorCode::UnknownRecipe: return "unknown_recipe";
    case RecipeErrorCode::UnknownQuery: return "unknown_query";
    case RecipeErrorCode::InvalidVariables: return "invalid_variables";
    case RecipeErrorCode::NoActiveGraph: return "no_active_graph";
    case RecipeErrorCode::StaleGraph: return "stale_graph";
    case RecipeErrorCode::QueryFailed: return "query_failed";
    case RecipeErrorCode::ResultLimitExceeded: return "result_limit_exceeded";
  }
  return "invalid_request";
}

RecipeErrorEnvelope invalid_request_error(std::string reason) {
  return {RecipeErrorCode::InvalidRequest, "Recipe tool request is invalid.",
          InvalidRequestDetails{std::move(reason)}, std::nullopt, std::nullopt};
}

RecipeErrorEnvelope unknown_recipe_error(std::string recipe) {
  // The message is formatted first because the name is moved into the details on the next
  // statement.
  std::string message = fmt::format("Unknown recipe {}.", recipe);
  return {RecipeErrorCode::UnknownRecipe, std::move(message), UnknownRecipeDetails{std::move(recipe)},
          std::nullopt, std::nullopt};
}

RecipeErrorEnvelope unknown_query_error(std::string recipe, std::string query) {
  // The format arguments are query, then recipe, the reverse of the parameter order. The text also
  // has to be built before both names are moved into the details.
  std::string message = fmt::format("Unknown query {} in recipe {}.", query, recipe);
  return {RecipeErrorCode::UnknownQuery, std::move(message),
          UnknownQueryDetails{std::move(recipe), std::move(query)}, std::nullopt, std::nullopt};
}

RecipeErrorEnvelope invalid_variables_error(const RecipeRequestIdentity& identity,
                                            std::string_view cypher,
                                            const std::vector<recipes::ParamError>& issues) {
  InvalidVariablesDetails details{identity.recipe, identity.query, {}, {}, {}};
  // Each issue goes into "issues"; top-level missing and unknown names are listed a second time
  // for quick use. A missing "$.limit" gives an issue with that path and also "limit" in
  // `missing`, while an issue of another kind at the same path appears only in the issue list.
  for (const recipes::ParamError& issue : issues) {
    details.issues.push_back(
        {issue.path, std::string(recipes::param_error_kind_name(issue.kind)), issue.message});
    if (issue.kind != recipes::ParamErrorKind::Missing &&
        issue.kind != recipes::ParamErrorKind::Unknown) {
      continue;
    }
    if (auto name = top_level_name(issue.path)) {
      (issue.kind == recipes::ParamErrorKind::Missing ? details.missing : details.unknown)
          .push_back(std::move(*name));
    }
  }
  return found_query_error(RecipeErrorCode::InvalidVariables,
                           "Recipe query variables do not match the declared schema.",
                           std::move(details), identity, cypher);
}

RecipeErrorEnvelope no_active_graph_error(const RecipeRequestIdentity& identity,
                                          std::string_view cypher) {
  return found_query_error(RecipeErrorCode::NoActiveGraph,
                           "No active graph is available for the recipe query.",
                           QueryIdentityDetails{identity.recipe, identity.query}, identity, cypher);
}

RecipeErrorEnvelope stale_graph_error(const RecipeRequestIdentity& identity, std::string_view cypher,
                                      const StaleGraphFailure& failure) {
  // The members are given by position, and most of them are strings, so reordering the struct
  // could compile and still swap values. The retry limit and the recovery text are constants, not
  // part of the failure.
  StaleGraphDetails details{identity.recipe,
                            identity.query,
                            failure.hot ? "hot_fail" : "rebuild_failed",
                            failure.message,
                            failure.failed_at,
                            failure.consecutive_failures,
                            kStaleGraphRetryLimit,
                            std::string(kStaleGraphRecovery)};
  return found_query_error(RecipeErrorCode::StaleGraph,
                           "Workspace graph rebuild failed; no stale recipe data was returned.",
                           std::move(details), identity, cypher);
}

RecipeErrorEnvelope query_failed_error(const RecipeRequestIdentity& identity, std::string_view cypher,
                                       QueryFailureCause cause) {
  return found_query_error(RecipeErrorCode::QueryFailed, "Recipe query execution failed.",
                           QueryFailedDetails{identity.recipe, identity.query, std::move(cause)},
                           identity, cypher);
}

RecipeErrorEnvelope result_limit_exceeded_error(const RecipeRequestIdentity& identity,
                                                std::string_view cypher, std::uint64_t rows,
                                                std::uint64_t limit) {
  // The parameters come as rows, then limit, but the details take limit, then rows. Both are
  // integers, so a mix-up would compile. With 201 rows and a limit of 200 the message says 201
  // rows exceed the 200-row limit, and the details hold limit 200 and observed_count 201.
  return found_query_error(
      RecipeErrorCode::ResultLimitExceeded,
      fmt::format("Recipe query returned {} rows, exceeding the {}-row MCP payload limit.", rows, limit),
      ResultLimitExceededDetails{identity.recipe, identity.query, limit, rows}, identity, cypher);
}

// "InvalidArgument" becomes "invalid_argument". Each capital starts a new word, so a run of
// capitals is split letter by letter: "IOError" would give "i_o_error".
std::string snake_case_code(std::string_view code) {
  std::string out;
  for (std::size_t i = 0; i < code.size(); ++i) {
    // std::isupper and std::tolower need a value that fits unsigned char; a negative char would be
    // undefined behaviour.
    const unsigned char c = static_cast<unsigned char>(code[i]);
    if (std::isupper(c) != 0) {
      if (i > 0) out += '_';
      out += static_cast<char>(std::tolower(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

QueryFailureCause query_failure_cause(const EngineError& error) {
  QueryFailureCause cause;
  cause.tovlex_code = std::string(error.code());
  // The category follows from the engine code by default, and only the two special cases below
  // replace it. `tovlex_code` keeps the engine's code even then.
  cause.category = snake_case_code(cause.tovlex_code);
  cause.message = error.display();
  if (error.kind() == ErrorKind::CypherExecution) {
    // Two failures of rev_diff tell the agent something a generic execution error would not.
    const std::string& m = error.message();
    // The match is on the exact wording, including the UTF-8 bytes of the dash. If the engine's
    // message is reworded, nothing fails here: the category just falls back to the generic one.
    if (m.starts_with("CALL rev_diff: this graph has no `revs` property \xe2\x80\x94 it is not a "
                      "multi-rev graph.")) {
      cause.category = "multi_revision_graph_required";
    } else if (m.starts_with("CALL rev_diff: revision ") &&
               m.find(" is not present in this graph.") != std::string::npos) {
      cause.category = "unknown_revision";
    }
  }
  // A position is reported for syntax and execution errors only, and only when both line and
  // column are known; half a position is dropped.
  if ((error.kind() == ErrorKind::CypherSyntax || error.kind() == ErrorKind::CypherExecution) &&
      error.line() && error.column()) {
    cause.position = QueryFailurePosition{*error.line(), *error.column()};
  }
  return cause;
}

QueryFailureCause not_read_only_cause() {
  // The category is written out by hand but equals what snake_case_code makes of
  // "InvalidArgument", so it agrees with the categories derived from engine errors.
  return {"invalid_argument", "InvalidArgument", std::string(kNotReadOnlyRecipeText), std::nullopt};
}

// ---- JSON -----------------------------------------------------------------------------------

Json to_json(const ListRecipeQueriesSuccess& success) {
  Json recipes = Json::array();
  for (const RecipeSummary& r : success.recipes) {
    Json entry = {{"name", r.name}, {"description", r.description}, {"query_count", r.query_count}};
    // "queries" is written whenever the optional is set. A named recipe without queries therefore
    // gives an empty array, while a compact summary has no such key.
    if (r.queries) {
      Json queries = Json::array();
      for (const RecipeQuerySummary& q : *r.queries) {
        queries.push_back({{"name", q.name}, {"description", q.description}, {"parameters", q.parameters}});
      }
      entry["queries"] = std::move(queries);
    }
    recipes.push_back(std::move(entry));
  }
  return Json{{"recipes", std::move(recipes)}};
}

Json to_json(const RunRecipeQuerySuccess& success) {
  Json result = {{"columns", success.result.columns},
                 {"rows", success.result.rows},
                 {"row_count", success.result.row_count}};
  // The optional parts, here and below, are left out when unset instead of being written as null.
  // The output schema does not require them.
  if (success.result.diagnostics) result["diagnostics"] = *success.result.diagnostics;
  Json out = {{"recipe", success.recipe}, {"query", success.query}, {"result", std::move(result)}};
  if (success.cypher) out["cypher"] = *success.cypher;
  if (success.parameters) out["parameters"] = *success.parameters;
  return out;
}

Json to_json(const RecipeErrorEnvelope& envelope) {
  // The code is written by name, not by number, so the order of the enumerators never reaches a
  // client.
  Json out = {{"code", recipe_error_code_name(envelope.code)},
              {"message", envelope.message},
              {"details", details_json(envelope.details)}};
  if (envelope.cypher) out["cypher"] = *envelope.cypher;
  if (envelope.parameters) out["parameters"] = *envelope.parameters;
  return out;
}

Json recipe_tool_result(const ListRecipeQueriesOutput& output) { return output_tool_result(output); }

Json recipe_tool_result(const RunRecipeQueryOutput& output) { return output_tool_result(output); }

// ---- schemas --------------------------------------------------------------------------------

std::shared_ptr<const Json> list_recipe_queries_input_schema() {
  // Initialised once, also when first called from several threads. Callers share the one constant
  // object, so a tool that needs a changed schema has to copy it first.
  static const auto schema = std::make_shared<const Json>(Json{
      {"$schema", kDraft},
      {"title", "ListRecipeQueriesArgs"},
      {"type", "object"},
      {"properties",
       {{"recipe",
         {{"type", nullable("string")},
          {"description", "Optional recipe name. Omit for compact catalog summaries."}}}}},
      {"additionalProperties", false}});
  return schema;
}

std::shared_ptr<const Json> run_recipe_query_input_schema() {
  static const auto schema = [] {
    // include_cypher is left out of the required list and given a default of false. "variables" is
    // required even for queries without parameters, in step with the decoder's refusal.
    Json s = object_schema(
        {{"recipe", {{"type", "string"}}},
         {"query", {{"type", "string"}}},
         {"variables",
          {{"type", "object"}, {"additionalProperties", true}, {"description", kVariablesDescription}}},
         {"include_cypher",
          {{"type", "boolean"}, {"default", false}, {"description", kIncludeCypherDescription}}}},
        {"recipe", "query", "variables"});
    s["$schema"] = kDraft;
    s["title"] = "RunRecipeQueryArgs";
    // Closes the outer object only, matching the decoder's refusal of unknown fields. "variables"
    // stays open, since its allowed keys depend on the chosen query.
    s["additionalProperties"] = false;
    return std::make_shared<const Json>(std::move(s));
  }();
  return schema;
}

std::shared_ptr<const Json> list_recipe_queries_output_schema() {
  static const auto schema = [] {
    const Json str = {{"type", "string"}};
    Json defs = Json::object();
    defs["ListRecipeQueriesSuccess"] = object_schema(
        {{"recipes", {{"type", "array"}, {"items", ref("RecipeSummary")}}}}, {"recipes"});
    // "queries" is not required because compact summaries omit it.
    defs["RecipeSummary"] = object_schema(
        {{"name", str},
         {"description", str},
         {"query_count", unsigned_schema("uint")},
         {"queries", {{"type", nullable("array")}, {"items", ref("RecipeQuerySummary")}}}},
        {"name", "description", "query_count"});
    // The empty schema for "parameters" accepts any value: what stands there is itself a JSON
    // Schema that differs from query to query.
    defs["RecipeQuerySummary"] = object_schema(
        {{"name", str}, {"description", str}, {"parameters", Json::object()}},
        {"name", "description", "parameters"});
    return std::make_shared<const Json>(output_union("ListRecipeQueriesSuccess", std::move(defs)));
  }();
  return schema;
}

std::shared_ptr<const Json> run_recipe_query_output_schema() {
  static const auto schema = [] {
    const Json str = {{"type", "string"}};
    Json defs = Json::object();
    defs["RunRecipeQuerySuccess"] = object_schema(
        {{"recipe", str},
         {"query", str},
         {"result", ref("RecipeQueryResult")},
         {"cypher", {{"type", nullable("string")}}},
         {"parameters", {{"type", nullable("object")}, {"additionalProperties", true}}}},
        {"recipe", "query", "result"});
    // A row is an array of cells, and items set to true lets a cell hold any JSON value, since the
    // column types depend on the query. "diagnostics" is likewise unconstrained, and it is
    // optional.
    defs["RecipeQueryResult"] = object_schema(
        {{"diagnostics", Json::object()},
         {"columns", string_array()},
         {"rows", {{"type", "array"}, {"items", {{"type", "array"}, {"items", true}}}}},
         {"row_count", unsigned_schema("uint")}},
        {"columns", "rows", "row_count"});
    return std::make_shared<const Json>(output_union("RunRecipeQuerySuccess", std::move(defs)));
  }();
  return schema;
}

}  // namespace tovlex::mcp_server
