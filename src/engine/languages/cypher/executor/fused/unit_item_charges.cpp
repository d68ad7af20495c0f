#include "engine/languages/cypher/executor/fused/unit_item_charges.h"

#include <atomic>

#include "engine/languages/cypher/executor/aggregation/aggregate_functions.h"
#include "engine/languages/cypher/executor/query_limits.h"

namespace tovlex::cypher {

void charge_unit_items(WorkBudget& budget, std::uint64_t count, std::string_view label) {
  if (count == 0) return;
  const std::uint64_t limit = budget.max_work_units.value_or(kRowSafetyCeiling);
  std::uint64_t current = budget.used.load(std::memory_order_relaxed);
  std::uint64_t total = 0;
  while (!__builtin_add_overflow(current, count, &total) && total <= limit) {
    if (budget.used.compare_exchange_weak(current, total, std::memory_order_relaxed)) return;
  }
  // Some item of the block passes the limit (or the counter): one at a time from here, so the
  // failure is that of the first item past it.
  for (std::uint64_t i = 0; i < count; ++i) charge_collection_budget(budget, 1, label);
}

}  // namespace tovlex::cypher
