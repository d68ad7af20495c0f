// The agent envelope: one JSON document that carries the complete result of a statement (or
// its failure) for an agent, with coverage facts about limits, an identity block and a
// navigation directory of what can be fetched from it. Rows stay positional so that repeated
// column names and the column order survive. Presentation within a byte budget is the job of
// presentation.h; the envelope itself holds no presentation text.
#pragma once

#include <cstdint>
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

Json navigation_directory(const std::vector<std::string>& columns, const Json& json_rows,
                          std::uint64_t row_count);
Json navigation_target(std::string_view purpose, std::string_view json_pointer);
void collect_observed_value_targets(const Json& value, const std::string& json_pointer,
                                    std::uint64_t depth, Json& targets);

}  // namespace tovlex::cli::agent_response
