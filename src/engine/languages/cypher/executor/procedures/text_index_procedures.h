// The eight text-index procedures: db.node_text_index.{build, refresh, drop, list} and
// db.relationship_text_index.{build, refresh, drop, list}.
//
// Build, refresh and drop change the graph: the write driver runs them once per incoming row on
// the writable graph it holds exclusively. The two lists are read procedures that the CALL
// clause runs itself. Every refusal is thrown as the statement's error with its exact text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/languages/cypher/executor/procedures/call_clause.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

// Whether `lowered` names one of the six state-changing text-index procedures.
bool is_text_index_write_procedure(std::string_view lowered);

// One run of a state-changing text-index procedure: its one row (the yielded columns only).
std::vector<ResultRow> execute_text_index_procedure(DirGraph& graph, std::string_view lowered,
                                                    const ProcedureParams& args,
                                                    const std::vector<YieldItem>& yield_items);

// The rows of db.node_text_index.list or db.relationship_text_index.list.
std::vector<ResultRow> list_text_index_rows(const DirGraph& graph, std::string_view lowered,
                                            const ProcedureParams& args,
                                            const std::vector<YieldItem>& yield_items);

// ---- argument checks shared by the administrative procedures ----
// "{label}: unknown parameter '{key}'. Accepted: {…}." for the first key outside `accepted`.
void check_unknown_procedure_keys(std::string_view label, const ProcedureParams& args,
                                  const std::vector<std::string_view>& accepted);
// A required non-empty String argument.
std::string read_required_nonempty_string(const ProcedureParams& args, std::string_view key,
                                          std::string_view procedure);
// An optional String argument (Null counts as absent).
std::optional<std::string> read_optional_string(const ProcedureParams& args,
                                                std::string_view key, std::string_view procedure);
// An optional non-negative Int64 argument (Null counts as absent).
std::optional<std::uint64_t> procedure_non_negative_int_arg(const ProcedureParams& args,
                                                            std::string_view key,
                                                            std::string_view procedure);

}  // namespace tovlex::cypher
