#include "engine/languages/cypher/executor/query_limits.h"

#include <fmt/format.h>

#include "engine/util/error.h"

namespace tovlex::cypher {

std::string work_budget_exceeded_message(std::uint64_t count, std::string_view unit,
                                         std::string_view label, std::uint64_t limit) {
  return fmt::format(
      "Query produced {} {} while executing {}, exceeding the max_work_units budget of {}. Add a "
      "LIMIT clause or raise max_work_units.",
      count, unit, label, limit);
}

std::string work_budget_consumed_message(std::uint64_t count, std::string_view unit,
                                         std::string_view label, std::uint64_t limit) {
  return fmt::format(
      "Query consumed {} {} while executing {}, exceeding the max_work_units budget of {}. Add a "
      "LIMIT clause or raise max_work_units.",
      count, unit, label, limit);
}

std::string safety_ceiling_message(std::uint64_t count, std::string_view unit,
                                   std::string_view label) {
  return fmt::format(kQueryMaterializedText, count, unit, label, kRowSafetyCeiling, unit);
}

std::string row_count_overflow_message(std::string_view label) {
  return fmt::format("Query row count overflow while executing {}", label);
}

std::string_view deadline_and_cancel_failure(const Deadline& deadline, const CancelFlag* cancel,
                                             Deadline::Clock::time_point now) {
  if (deadline.expired_at(now)) return kQueryTimedOutHintText;
  if (cancel != nullptr && cancel->is_cancelled()) return kQueryCancelledText;
  return {};
}

void check_deadline_and_cancel(const Deadline& deadline, const CancelFlag* cancel) {
  // Only read the clock when there is a deadline to compare with.
  const auto now = deadline.is_set() ? Deadline::Clock::now() : Deadline::Clock::time_point{};
  std::string_view failure = deadline_and_cancel_failure(deadline, cancel, now);
  if (!failure.empty()) throw EngineError::cypher_execution(std::string(failure));
}

void charge_work_units(const WorkBudget& budget, std::uint64_t units, std::string_view label) {
  if (budget.max_work_units && units > *budget.max_work_units) {
    throw EngineError::cypher_execution(
        work_budget_exceeded_message(units, kUnitWorkUnits, label, *budget.max_work_units));
  }
}

void charge_row_budget(const WorkBudget& budget, std::uint64_t counted, std::uint64_t added,
                       std::string_view label) {
  std::uint64_t total = 0;
  if (__builtin_add_overflow(counted, added, &total)) {
    throw EngineError::cypher_execution(row_count_overflow_message(label));
  }
  if (budget.max_work_units) {
    if (total > *budget.max_work_units) {
      throw EngineError::cypher_execution(
          work_budget_exceeded_message(total, kUnitRows, label, *budget.max_work_units));
    }
    return;
  }
  if (total > kRowSafetyCeiling) {
    throw EngineError::cypher_execution(safety_ceiling_message(total, kUnitRows, label));
  }
}

}  // namespace tovlex::cypher
