// The agent envelope: one JSON document that carries the complete result of a statement (or
// its failure) for an agent, with coverage facts about limits, an identity block and a
// navigation directory of what can be fetched from it. Rows stay positional so that repeated
// column names and the column order survive. Presentation within a byte budget is the job of
// presentation.h; the envelope itself holds no presentation text.
//
// The MCP server's Cypher tools answer with the same record (CypherResultEnvelope below), so
// both front ends write it through one writer: every key always present, null for an absent
// optional value, keys in ascending byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/languages/cypher/executor/result_types.h"
#include "quillet/response_budget.h"

namespace tovlex::cli::agent_response {

using Json = nlohmann::json;

inline constexpr std::size_t kNavigationColumns = 24;
inline constexpr std::size_t kNavigationNameChars = 128;
inline constexpr std::size_t kObservedTargets = 16;
inline constexpr std::uint64_t kObservedDepth = 6;
// Every navigation target asks for the smallest budget an expansion accepts.
inline constexpr std::uint64_t kTargetMaxBytes = quillet::response_budget::kMinMaxBytes;

// The first `limit` characters (Unicode scalar values) of a UTF-8 text, never cut inside one;
// an ill-formed byte counts as one character.
std::string first_chars(std::string_view text, std::size_t limit);

// ---- the record ------------------------------------------------------------------------------

inline constexpr std::string_view kNoLiteralLimit = "no_literal_limit";
inline constexpr std::string_view kLiteralLimitMatched = "executed_rows_match_a_literal_limit";
inline constexpr std::string_view kLiteralLimitNotMatched =
    "executed_rows_do_not_match_a_literal_limit";

struct CypherCoverage {
  std::uint64_t executed_rows = 0;
  std::optional<std::uint64_t> engine_row_limit;
  std::optional<std::uint64_t> rows_before_engine_limit;
  std::vector<std::int64_t> query_literal_limits;
  std::string literal_limit_status{kNoLiteralLimit};
  std::string database_population = "unknown";
};

struct CypherIdentity {
  std::string footer;
  std::optional<std::string> rebuild_warning;
  std::vector<std::string> steering;
};

struct CypherOperation {
  bool mutation = false;
  std::string output_format = "rows";  // or "csv"
};

struct CypherRepresentation {
  bool text_complete = true;
  std::string text_kind;
  std::uint64_t text_rows = 0;
  std::optional<std::uint64_t> text_row_limit;
};

struct CypherResultEnvelope {
  std::uint8_t schema_version = 1;
  std::string kind = "cypher_result";
  std::vector<std::string> columns;
  // Positional rows, each cell already JSON (value_to_json).
  Json rows = Json::array();
  std::optional<cypher::QueryDiagnostics> diagnostics;
  CypherCoverage coverage;
  CypherIdentity identity;
  CypherOperation operation;
  CypherRepresentation representation;
  Json navigation;
};

Json envelope_to_json(const CypherResultEnvelope& envelope);
// The same, moving the rows out of an envelope that is done with.
Json envelope_to_json(CypherResultEnvelope&& envelope);

// The JSON form of a result's diagnostics, and of its retrieval list alone.
Json query_diagnostics_json(const cypher::QueryDiagnostics& diagnostics);
Json retrieval_routes_json(const std::vector<cypher::RetrievalRoute>& routes);

// Every row of a computed result, each value turned into JSON.
Json result_rows_json(const cypher::QueryResult& result);

// One of the three kLiteralLimit* texts: none listed, one (not negative) equals the row count,
// or none does.
std::string_view literal_limit_status(const std::vector<std::int64_t>& limits,
                                      std::uint64_t executed_rows);

// Coverage of a finished result: row count, the engine's limit facts from the diagnostics and
// the statement's literal LIMIT values with their status.
CypherCoverage result_coverage(const cypher::QueryResult& result,
                               std::vector<std::int64_t> literal_limits);

// ---- the command line's envelopes ----------------------------------------------------------

// What a statement that ran gives the envelope besides its result.
struct StatementFlags {
  bool mutated = false;
  bool csv_output = false;
};

Json success_envelope(const cypher::QueryResult& result, StatementFlags flags,
                      std::string_view query_text, std::string_view graph_path);
// `message` is the failure's text with its causes joined by ": ".
Json failure_envelope(std::string_view message, std::string_view query_text,
                      std::string_view graph_path);

inline constexpr std::string_view kCommandLineComposition =
    "Use a target's json_pointer, offset and response in the generated response expand command.";

// The navigation directory: sections, the first 24 column names (128 characters each), four
// targets (the rows target at `rows_offset`) and up to 16 targets for the values of the first
// two rows; `composition` tells the agent how to use a target.
Json navigation_directory(const std::vector<std::string>& columns, const Json& json_rows,
                          std::uint64_t row_count, std::uint64_t rows_offset = 0,
                          std::string_view composition = kCommandLineComposition);
Json navigation_target(std::string_view purpose, std::string_view json_pointer);
void collect_observed_value_targets(const Json& value, const std::string& json_pointer,
                                    std::uint64_t depth, Json& targets);

}  // namespace tovlex::cli::agent_response
