// The guards every query runs under: a deadline, a cancel flag and a work budget.
//
// The checks below are pure tests: they read the limits, compare and either pass or fail; they
// keep no running totals (each caller counts for itself and hands its count in). A failing check
// throws EngineError::cypher_execution carrying the message. Inside the pipeline that is a
// provisional classification only: the execute entry looks at the limits themselves (cancel
// flag first, then the deadline) when it turns the failure into the error the user sees
// (classify_execution_error in engine/session/classify_error.h).
//
// One number, `max_work_units`, limits three quantities: the rows a step produces, the work
// units a step scans before rows exist, and the collection items built by list functions and
// collect(). Without it, rows and collection items are still held to a fixed safety ceiling;
// work units are then unlimited.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/util/deadline.h"

namespace tovlex {
class EngineError;
}

namespace tovlex::cypher {

// The ceiling on rows (and collection items) when no max_work_units is set: this many pass,
// one more fails.
inline constexpr std::uint64_t kRowSafetyCeiling = 10'000'000;

// Unit words of the budget messages.
inline constexpr std::string_view kUnitRows = "rows";
inline constexpr std::string_view kUnitWorkUnits = "work units";
inline constexpr std::string_view kUnitCollectionItems = "collection items";

// The refusal of a run past the safety ceiling; the fields are the count, the unit, what was
// executing, the ceiling and the unit again.
inline constexpr std::string_view kQueryMaterializedText =
    "Query materialized {} {} while executing {}, exceeding the safety ceiling of {} {} that "
    "applies when no max_work_units is set. Add a LIMIT clause, or set an explicit "
    "max_work_units (per query: max_work_units=…; per graph or session: "
    "set_default_max_work_units(…)) to choose your own ceiling.";

// The budget record of one query, shared by its executor and every child executor made for it
// (CALL subquery bodies), and by the write driver of a writing statement.
struct WorkBudget {
  std::optional<std::uint64_t> max_work_units;
  // Collection items (and mutation work) charged so far, by any thread of the query.
  std::atomic<std::uint64_t> used{0};

  WorkBudget() = default;
  explicit WorkBudget(std::optional<std::uint64_t> max) : max_work_units(max) {}
};

// What the rows one step keeps hold beyond themselves (the texts and lists built for them), in
// collection items, counted by any thread of the step. Each step counts its own: the rows of
// the step before are let go as the step's rows replace them.
class KeptItems {
 public:
  // Adds `items` and fails when the step's total passes max_work_units, or the safety ceiling
  // when none is set.
  void charge(const WorkBudget& budget, std::uint64_t items, std::string_view label);

 private:
  std::atomic<std::uint64_t> total_{0};
};

// ---- budget texts -------------------------------------------------------------------------------

// "Query produced {count} {unit} while executing {label}, exceeding the max_work_units budget of
// {limit}. ..."
std::string work_budget_exceeded_message(std::uint64_t count, std::string_view unit,
                                         std::string_view label, std::uint64_t limit);
// "Query consumed {count} {unit} while executing {label}, exceeding the max_work_units budget of
// {limit}. ..." (the collection-items counter).
std::string work_budget_consumed_message(std::uint64_t count, std::string_view unit,
                                         std::string_view label, std::uint64_t limit);
// "Query materialized {count} {unit} while executing {label}, exceeding the safety ceiling of
// 10000000 {unit} that applies when no max_work_units is set. ..."
std::string safety_ceiling_message(std::uint64_t count, std::string_view unit,
                                   std::string_view label);
// "Query {what} overflow while executing {label}": a running count that no longer fits.
std::string count_overflow_message(std::string_view what, std::string_view label);
// "Query row count overflow while executing {label}"
std::string row_count_overflow_message(std::string_view label);

// ---- telling limit failures from value failures -------------------------------------------------

// True for a failure that stops the statement: a passed deadline, a set cancel flag, or an
// exhausted work budget (the budget, safety-ceiling and count-overflow texts above).
// Evaluation steps that read a failing sort key, group key, window key, EXISTS condition or graph
// function argument as null or false do so only for value failures; a limit failure goes on up
// and ends the statement, whatever the step would make of a value error.
bool is_limit_error(const EngineError& e) noexcept;
// Whether `message` is the text of the work budget, the row ceiling or a count overflow.
bool is_budget_or_ceiling_message(std::string_view message) noexcept;

// ---- checks -------------------------------------------------------------------------------------

// The deadline (strictly later than the deadline fails; equal passes) and then the cancel flag,
// as seen at `now`: the timeout text, "Query cancelled", or empty when neither holds.
std::string_view deadline_and_cancel_failure(const Deadline& deadline, const CancelFlag* cancel,
                                             Deadline::Clock::time_point now);

// Reads the monotonic clock and throws the failure above. Hot loops call it before items whose
// position is a multiple of kCheckInterval.
void check_deadline_and_cancel(const Deadline& deadline, const CancelFlag* cancel);

// Work units a step must look at before it has rows: fails when max_work_units is set and
// `units` exceeds it. Without max_work_units there is no ceiling.
void charge_work_units(const WorkBudget& budget, std::uint64_t units, std::string_view label);

// The size of a row set: `counted` rows the caller has already charged for this step plus
// `added` now. Fails above max_work_units, or above kRowSafetyCeiling without it.
void charge_row_budget(const WorkBudget& budget, std::uint64_t counted, std::uint64_t added,
                       std::string_view label);

}  // namespace tovlex::cypher
