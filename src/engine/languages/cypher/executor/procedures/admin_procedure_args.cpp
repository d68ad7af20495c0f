/*
 * Turns the arguments of a CALL into checked C++ values and shapes computed columns into a result
 * row. The readers look a key up in the parameter map and either return a typed value or throw
 * through one shared failure helper that names the procedure. The row builders match columns to
 * yield items by name and bind each value under the alias when there is one. No state is kept
 * between calls.
 */
#include "engine/languages/cypher/executor/procedures/admin_procedure_args.h"

#include <fmt/format.h>

#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

// Being noreturn, it lets the readers use the iterator right after a failed check and lets
// read_mode end without a return.
[[noreturn]] void admin_argument_fail(std::string message) {
  throw EngineError::cypher_execution(std::move(message));
}

}  // namespace

std::string read_required_string(const ProcedureParams& args, std::string_view key,
                                 std::string_view procedure) {
  auto it = args.find(std::string(key));
  if (it == args.end())
    admin_argument_fail(fmt::format("CALL {}: missing parameter '{}'", procedure, key));
  if (!it->second.is_string())
    admin_argument_fail(fmt::format("CALL {}: '{}' must be a string, got {}", procedure, key,
                                    it->second.type_name()));
  return std::string(it->second.as_str());
}

GenerationMode read_mode(const ProcedureParams& args, std::string_view procedure) {
  auto it = args.find("mode");
  if (it == args.end() || it->second.is_null()) return GenerationMode::Missing;
  if (!it->second.is_string())
    admin_argument_fail(fmt::format("CALL {}: 'mode' must be a string, got {}", procedure,
                                    it->second.type_name()));
  const std::string_view text = it->second.as_str();
  if (text == "missing") return GenerationMode::Missing;
  if (text == "changed") return GenerationMode::Changed;
  if (text == "all") return GenerationMode::All;
  admin_argument_fail(
      fmt::format("CALL {}: unknown mode '{}'; use missing, changed, or all", procedure, text));
}

std::optional<std::string> yield_output_name(const std::vector<YieldItem>& items,
                                             std::string_view column) {
  // The first match wins: for `path AS p, path AS q` the column `path` gives `p`.
  for (const YieldItem& item : items) {
    if (item.name == column) return item.alias ? *item.alias : item.name;
  }
  return std::nullopt;
}

ResultRow answer_row_per_column(const std::vector<YieldItem>& items,
                                std::vector<AnswerColumn> columns) {
  // Each column is bound at most once, so its value can be moved out of the by-value list.
  ResultRow row;
  for (auto& [column, value] : columns) {
    if (std::optional<std::string> name = yield_output_name(items, column))
      row.bind_value(std::move(*name), std::move(value));
  }
  return row;
}

ResultRow answer_row_per_item(const std::vector<YieldItem>& items,
                              const std::vector<AnswerColumn>& columns) {
  ResultRow row;
  for (const YieldItem& item : items) {
    for (const auto& [column, value] : columns) {
      if (item.name != column) continue;
      // The value is copied, not moved, because a later item may name the same column again.
      row.bind_value(item.alias ? *item.alias : item.name, value);
      break;
    }
  }
  return row;
}

}  // namespace tovlex::cypher
