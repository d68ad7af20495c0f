// The limits of the statement being planned: its deadline and cancel flag, read while planning as
// the executor reads them while running, so that a statement whose planning is long stops with
// the timeout or the cancel its run would report.
#pragma once

#include <cstdint>

#include "engine/util/deadline.h"

namespace tovlex::cypher {

struct PlanningLimits {
  Deadline deadline;
  const CancelFlag* cancel = nullptr;

  // Throws the cancel (when the flag is set) or the timeout (when the deadline has passed).
  void check() const {
    if (cancel != nullptr || deadline.is_set()) tovlex::check(deadline, cancel);
  }
  // check() at every kPlanningCheckInterval-th position of a loop (position 0 included).
  void check_at(std::uint64_t position) const {
    if (position % kPlanningCheckInterval == 0) check();
  }

  // Planning steps are far costlier than the rows of an executor loop: a few clauses apart.
  static constexpr std::uint64_t kPlanningCheckInterval = 16;
};

// A limits object that never stops anything.
inline const PlanningLimits& no_planning_limits() {
  static const PlanningLimits none;
  return none;
}

}  // namespace tovlex::cypher
