// Phases of independent items on the query pool, one region for all of them.
//
// The batched HNSW build alternates short phases (a batch's searches, then the links back into
// the lists they chose) hundreds of times. A pool region per phase costs a hand-over and a wake-up
// of every worker each time, and runs on one more thread than the pool is wide (the caller), so
// the slowest thread of a crowded machine holds every phase up. Here as many tasks as the pool is
// wide run one loop each: a task takes the open phase's next item, and the task that finishes a
// phase's last item runs the step between phases (on its own, as every item of the phase is done
// and none of the next one is handed out yet) and opens the next phase. A task that finds no item
// left waits for the next phase, so the waits last no longer than the items still running. No
// task waits for a task that has not started, so the phases end on any number of threads, one
// included (the tasks that start late find the work done).
#pragma once

#include <cstddef>
#include <optional>

#include "engine/util/function_ref.h"

namespace tovlex {

// Runs `open()` to get the first phase's item count, then `item(i)` for every item i of the open
// phase, then `open()` again for the next phase, until `open()` gives nullopt. A count of 0 opens
// the next phase at once. `open` is never called while an item runs, and an item sees what every
// earlier `open` and item wrote. The first exception of an item or of `open` ends the run (the
// items not yet started are left out) and is rethrown here.
void hnsw_run_phases(FunctionRef<std::optional<std::size_t>()> open,
                     FunctionRef<void(std::size_t)> item);

}  // namespace tovlex
