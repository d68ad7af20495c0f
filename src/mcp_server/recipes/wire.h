// The records the recipe tools exchange with a client: the two argument records with their
// strict decoders, the success records, the error envelope with its eight codes, and the JSON
// Schemas the tool definitions publish for them.
//
// Every record becomes a JSON object whose keys stand in byte order (the JSON value keeps them
// sorted); a field that is absent is left out, never written as null. The schemas are written
// out by hand in the shape a draft 2020-12 generator gives these records, and built once per
// process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/recipes/param_schema.h"
#include "engine/util/error.h"

namespace tovlex::mcp_server {

using Json = nlohmann::json;

// ---- arguments ------------------------------------------------------------------------------

struct ListRecipeQueriesArgs {
  std::optional<std::string> recipe;  // null counts as absent
};

struct RunRecipeQueryArgs {
  std::string recipe;
  std::string query;
  Json variables = Json::object();
  bool include_cypher = false;
};

// The decoders read the keys of `arguments` in byte order and refuse, with the message the
// client sees as `reason`: a key the record does not declare, a key the request repeats
// (`repeated_key`: the first key the raw request line repeats in the arguments object, since the
// decoded object kept only one of them), a value of the wrong JSON type, and then the missing
// required fields ("missing field `recipe`", `query`, `variables`, in that order). Absent
// arguments decode as an empty object.
std::variant<ListRecipeQueriesArgs, std::string> decode_list_recipe_queries_args(
    const std::optional<Json>& arguments, const std::optional<std::string>& repeated_key = {});
std::variant<RunRecipeQueryArgs, std::string> decode_run_recipe_query_args(
    const std::optional<Json>& arguments, const std::optional<std::string>& repeated_key = {});

// ---- success records ------------------------------------------------------------------------

struct RecipeQuerySummary {
  std::string name;
  std::string description;
  Json parameters = Json::object();
};

struct RecipeSummary {
  std::string name;
  std::string description;
  std::uint64_t query_count = 0;
  std::optional<std::vector<RecipeQuerySummary>> queries;  // only in the listing of one recipe
};

struct ListRecipeQueriesSuccess {
  std::vector<RecipeSummary> recipes;
};

struct RecipeQueryResult {
  std::optional<Json> diagnostics;
  std::vector<std::string> columns;
  Json rows = Json::array();  // an array of positional rows
  std::uint64_t row_count = 0;
};

struct RunRecipeQuerySuccess {
  std::string recipe;
  std::string query;
  RecipeQueryResult result;
  std::optional<std::string> cypher;
  std::optional<Json> parameters;
};

// ---- errors ---------------------------------------------------------------------------------

enum class RecipeErrorCode : std::uint8_t {
  InvalidRequest,
  UnknownRecipe,
  UnknownQuery,
  InvalidVariables,
  NoActiveGraph,
  StaleGraph,
  QueryFailed,
  ResultLimitExceeded,
};

inline constexpr int kRecipeErrorCodeCount = 8;

// "invalid_request", "unknown_recipe", ...
std::string_view recipe_error_code_name(RecipeErrorCode code) noexcept;

struct InvalidRequestDetails {
  std::string reason;
};
struct UnknownRecipeDetails {
  std::string recipe;
};
struct UnknownQueryDetails {
  std::string recipe;
  std::string query;
};
struct QueryIdentityDetails {
  std::string recipe;
  std::string query;
};
struct VariableIssueDetail {
  std::string path;
  std::string category;
  std::string message;
};
struct InvalidVariablesDetails {
  std::string recipe;
  std::string query;
  std::vector<std::string> missing;
  std::vector<std::string> unknown;
  std::vector<VariableIssueDetail> issues;
};
struct StaleGraphDetails {
  std::string recipe;
  std::string query;
  std::string reason;
  std::string failure_message;
  std::string failed_at;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t retry_limit = 0;
  std::string recovery;
};
struct QueryFailurePosition {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
};
struct QueryFailureCause {
  std::string category;
  std::string tovlex_code;
  std::string message;
  std::optional<QueryFailurePosition> position;
};
struct QueryFailedDetails {
  std::string recipe;
  std::string query;
  QueryFailureCause cause;
};
struct ResultLimitExceededDetails {
  std::string recipe;
  std::string query;
  std::uint64_t limit = 0;
  std::uint64_t observed_count = 0;
};

// One alternative per code, in the order of the codes.
using RecipeErrorDetails =
    std::variant<InvalidRequestDetails, UnknownRecipeDetails, UnknownQueryDetails,
                 InvalidVariablesDetails, QueryIdentityDetails, StaleGraphDetails,
                 QueryFailedDetails, ResultLimitExceededDetails>;

struct RecipeErrorEnvelope {
  RecipeErrorCode code = RecipeErrorCode::InvalidRequest;
  std::string message;
  RecipeErrorDetails details;
  std::optional<std::string> cypher;
  std::optional<Json> parameters;
};

using ListRecipeQueriesOutput = std::variant<ListRecipeQueriesSuccess, RecipeErrorEnvelope>;
using RunRecipeQueryOutput = std::variant<RunRecipeQuerySuccess, RecipeErrorEnvelope>;

// Who asked for what: the names, the audit flag and the variables as bound (defaults filled).
struct RecipeRequestIdentity {
  std::string recipe;
  std::string query;
  bool include_cypher = false;
  Json variables = Json::object();
};

// The failed workspace rebuild a stale_graph answer reports.
struct StaleGraphFailure {
  std::string message;
  std::string failed_at;  // "%Y-%m-%dT%H:%M:%SZ"
  std::uint32_t consecutive_failures = 0;
  bool hot = false;  // the rebuild has failed often enough to wait for the next change
};

inline constexpr std::uint32_t kStaleGraphRetryLimit = 3;
inline constexpr std::string_view kStaleGraphRecovery =
    "Fix the workspace build failure or trigger a new relevant filesystem event, then retry.";
inline constexpr std::string_view kNotReadOnlyRecipeText = "stored recipe query is not read-only";

// One constructor per code. The five codes that follow a found query copy the stored Cypher
// and the bound variables into the envelope when the identity asks for them.
RecipeErrorEnvelope invalid_request_error(std::string reason);
RecipeErrorEnvelope unknown_recipe_error(std::string recipe);
RecipeErrorEnvelope unknown_query_error(std::string recipe, std::string query);
RecipeErrorEnvelope invalid_variables_error(const RecipeRequestIdentity& identity,
                                            std::string_view cypher,
                                            const std::vector<recipes::ParamError>& issues);
RecipeErrorEnvelope no_active_graph_error(const RecipeRequestIdentity& identity,
                                          std::string_view cypher);
RecipeErrorEnvelope stale_graph_error(const RecipeRequestIdentity& identity, std::string_view cypher,
                                      const StaleGraphFailure& failure);
RecipeErrorEnvelope query_failed_error(const RecipeRequestIdentity& identity, std::string_view cypher,
                                       QueryFailureCause cause);
RecipeErrorEnvelope result_limit_exceeded_error(const RecipeRequestIdentity& identity,
                                                std::string_view cypher, std::uint64_t rows,
                                                std::uint64_t limit);

// The cause of an engine error: its stable code, that code in snake_case (two rev_diff
// messages get categories of their own), its display text, and its line and column when a
// Cypher syntax or execution error carries both.
QueryFailureCause query_failure_cause(const EngineError& error);
// The refusal of a stored query that would change the graph.
QueryFailureCause not_read_only_cause();

// "CypherSyntax" -> "cypher_syntax", "FileIo" -> "file_io".
std::string snake_case_code(std::string_view code);

// ---- JSON -----------------------------------------------------------------------------------

Json to_json(const ListRecipeQueriesSuccess& success);
Json to_json(const RunRecipeQuerySuccess& success);
Json to_json(const RecipeErrorEnvelope& envelope);

// A tool result: the record's compact JSON as the one text block and the record as structured
// content; error-flagged exactly for an envelope.
Json recipe_tool_result(const ListRecipeQueriesOutput& output);
Json recipe_tool_result(const RunRecipeQueryOutput& output);

// ---- schemas (built once per process) -------------------------------------------------------

std::shared_ptr<const Json> list_recipe_queries_input_schema();
std::shared_ptr<const Json> run_recipe_query_input_schema();
// The output schemas as tools publish them: "$schema", "anyOf" and "$defs", no root title.
std::shared_ptr<const Json> list_recipe_queries_output_schema();
std::shared_ptr<const Json> run_recipe_query_output_schema();

}  // namespace tovlex::mcp_server
