/*
 * Builds the texts of limit failures, recognises them again, and holds the checks that throw them.
 * Messages and recogniser share the same tail constants, because inside the pipeline a limit
 * failure is an ordinary execution error known only by its text. The charge functions differ in
 * what they keep: the free ones compare the count they are given, while KeptItems adds up its own
 * total across threads.
 */
#include "engine/languages/cypher/executor/query_limits.h"

#include <fmt/format.h>

#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

// The parts every budget text shares, so that is_limit_error recognises exactly what the
// builders below write.
constexpr std::string_view kBudgetTail = ", exceeding the max_work_units budget of ";
// Builders paste these tails in whole and the recogniser searches for them, so a wording changed
// here stays in step on both sides, while one typed directly into a builder would not.
constexpr std::string_view kCeilingTail = ", exceeding the safety ceiling of ";
constexpr std::string_view kOverflowTail = " overflow while executing ";

// substr shortens its length to what is there, so a text shorter than the prefix simply compares
// unequal.
bool starts_with(std::string_view s, std::string_view prefix) noexcept {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string work_budget_exceeded_message(std::uint64_t count, std::string_view unit,
                                         std::string_view label, std::uint64_t limit) {
  return fmt::format(
      "Query produced {} {} while executing {}{}{}. Add a LIMIT clause or raise max_work_units.",
      count, unit, label, kBudgetTail, limit);
}

std::string work_budget_consumed_message(std::uint64_t count, std::string_view unit,
                                         std::string_view label, std::uint64_t limit) {
  return fmt::format(
      "Query consumed {} {} while executing {}{}{}. Add a LIMIT clause or raise max_work_units.",
      count, unit, label, kBudgetTail, limit);
}

std::string safety_ceiling_message(std::uint64_t count, std::string_view unit,
                                   std::string_view label) {
  // The unit is passed twice, since the sentence names it after the count and again after the
  // ceiling: "10000001 rows … safety ceiling of 10000000 rows".
  return fmt::format(
      "Query materialized {} {} while executing {}{}{} {} that applies when no max_work_units is "
      "set. Add a LIMIT clause, or set an explicit max_work_units (per query: max_work_units=…; "
      "per graph or session: set_default_max_work_units(…)) to choose your own ceiling.",
      count, unit, label, kCeilingTail, kRowSafetyCeiling, unit);
}

std::string count_overflow_message(std::string_view what, std::string_view label) {
  return fmt::format("Query {}{}{}", what, kOverflowTail, label);
}

std::string row_count_overflow_message(std::string_view label) {
  return count_overflow_message("row count", label);
}

// The count, unit and label vary, so only the opening word and one of the fixed tails are tested.
// "Query row count overflow while executing X" passes through the overflow tail.
bool is_budget_or_ceiling_message(std::string_view m) noexcept {
  if (!starts_with(m, "Query ")) return false;
  return m.find(kBudgetTail) != std::string_view::npos ||
         m.find(kCeilingTail) != std::string_view::npos ||
         m.find(kOverflowTail) != std::string_view::npos;
}

bool is_limit_error(const EngineError& e) noexcept {
  // The kind settles it for errors that are already classified; the text is compared only for the
  // others.
  if (e.kind() == ErrorKind::CypherTimeout || e.kind() == ErrorKind::Cancelled) return true;
  // Inside the pipeline the limits fail as plain execution errors carrying their text.
  const std::string_view m = e.message();
  if (m == kQueryCancelledText || starts_with(m, kQueryTimedOutText)) return true;
  return is_budget_or_ceiling_message(m);
}

std::string_view deadline_and_cancel_failure(const Deadline& deadline, const CancelFlag* cancel,
                                             Deadline::Clock::time_point now) {
  // When both hold, the deadline wins and the cancellation is not reported. A null cancel pointer
  // means there is no flag to look at.
  if (deadline.expired_at(now)) return kQueryTimedOutHintText;
  if (cancel != nullptr && cancel->is_cancelled()) return kQueryCancelledText;
  return {};
}

void check_deadline_and_cancel(const Deadline& deadline, const CancelFlag* cancel) {
  // The deadline first, as deadline_and_cancel_failure does; expired() reads the clock only
  // when there is a deadline, and a cheap one while the deadline is far.
  std::string_view failure;
  if (deadline.expired()) {
    failure = kQueryTimedOutHintText;
  } else if (cancel != nullptr && cancel->is_cancelled()) {
    failure = kQueryCancelledText;
  }
  if (!failure.empty()) throw EngineError::cypher_execution(std::string(failure));
}

// Nothing is remembered between calls, so a caller that works in portions must pass its total so
// far. With a budget of 500, 500 units pass and 501 throw.
void charge_work_units(const WorkBudget& budget, std::uint64_t units, std::string_view label) {
  if (budget.max_work_units && units > *budget.max_work_units) {
    throw EngineError::cypher_execution(
        work_budget_exceeded_message(units, kUnitWorkUnits, label, *budget.max_work_units));
  }
}

void charge_row_budget(const WorkBudget& budget, std::uint64_t counted, std::uint64_t added,
                       std::string_view label) {
  std::uint64_t total = 0;
  // Without this test a sum past 2^64-1 would wrap to a small number and slip under either limit.
  if (__builtin_add_overflow(counted, added, &total)) {
    throw EngineError::cypher_execution(row_count_overflow_message(label));
  }
  // A set budget replaces the ceiling in both directions: one of 20 million lets 15 million rows
  // through, and one of 0 refuses the first row. With a budget of 100 and 90 counted, adding 10
  // passes and adding 11 throws.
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

void KeptItems::charge(const WorkBudget& budget, std::uint64_t items, std::string_view label) {
  // fetch_add returns the value before the addition, so each thread works out the total that
  // includes its own share. If two threads add 60 and 50 under a budget of 100, the later one sees
  // 110 and throws. Relaxed order is enough, as the counter guards no other data. The items stay
  // counted even when the charge fails.
  const std::uint64_t before = total_.fetch_add(items, std::memory_order_relaxed);
  std::uint64_t total = 0;
  if (__builtin_add_overflow(before, items, &total)) {
    throw EngineError::cypher_execution(count_overflow_message(kUnitCollectionItems, label));
  }
  if (budget.max_work_units) {
    if (total > *budget.max_work_units) {
      throw EngineError::cypher_execution(work_budget_consumed_message(
          total, kUnitCollectionItems, label, *budget.max_work_units));
    }
    return;
  }
  if (total > kRowSafetyCeiling) {
    throw EngineError::cypher_execution(safety_ceiling_message(total, kUnitCollectionItems, label));
  }
}

}  // namespace tovlex::cypher
