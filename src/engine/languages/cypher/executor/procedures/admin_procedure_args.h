// Argument readers and answer rows shared by the state-changing procedures that the write driver
// runs (table, text-index, embedding and change-capture families).
//
// Every refusal is thrown as the statement's error (EngineError::cypher_execution) with its exact
// text, before the procedure changes anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/languages/cypher/executor/procedures/call_clause.h"

namespace tovlex::cypher {

// The `mode` argument of the generation procedures.
enum class GenerationMode : std::uint8_t { Missing, Changed, All };

// The text of a String argument, the empty text included: "CALL {}: missing parameter '{}'" or
// "CALL {}: '{}' must be a string, got {}" (Null included).
std::string read_required_string(const ProcedureParams& args, std::string_view key,
                                 std::string_view procedure);

// `mode` read as an optional string: absent or Null gives Missing; "missing", "changed" and
// "all" (exactly) their mode; anything else "CALL {}: unknown mode '{}'; use missing, changed,
// or all".
GenerationMode read_mode(const ProcedureParams& args, std::string_view procedure);

// The output name (alias, else name) of the first yield item naming `column`; none when no
// item names it.
std::optional<std::string> yield_output_name(const std::vector<YieldItem>& items,
                                             std::string_view column);

// A computed column of an answer row.
using AnswerColumn = std::pair<std::string_view, Value>;

// One row built column by column: each column once, under the first item that names it;
// columns no item names are left out.
ResultRow answer_row_per_column(const std::vector<YieldItem>& items,
                                std::vector<AnswerColumn> columns);

// One row built item by item: every item whose column was computed adds it under its own output
// name (a column named twice appears twice).
ResultRow answer_row_per_item(const std::vector<YieldItem>& items,
                              const std::vector<AnswerColumn>& columns);

}  // namespace tovlex::cypher
