// Runs one planned read statement from its first clause to its result table: the clause
// pipeline, the caller's row limit (with its truncation warning), PROFILE lines and the notes
// (warnings, retrieval routes) the executor collected.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher::pipeline {

// What a row limit did to a result.
struct RowLimitOutcome {
  // No limit given: the other fields are unused.
  bool limited = false;
  std::uint64_t limit = 0;
  // The row count before the cut, when rows were cut off.
  std::optional<std::uint64_t> cut_from;

  static RowLimitOutcome none() { return {}; }
  static RowLimitOutcome kept(std::uint64_t limit) { return {true, limit, std::nullopt}; }
  static RowLimitOutcome cut(std::uint64_t limit, std::uint64_t total) {
    return {true, limit, total};
  }
};

// Records the outcome in the result's diagnostics (row_limit, and total_rows when rows were cut)
// and, when rows were cut, prints the truncation warning under the warning policy and appends it
// to the result's warnings.
void row_limit_warning(QueryResult& result, const RowLimitOutcome& outcome);

// The truncation warning text.
std::string row_limit_truncation_message(std::uint64_t limit, std::uint64_t total);

}  // namespace tovlex::cypher::pipeline
