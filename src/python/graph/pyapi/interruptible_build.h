// A vector index build with Ctrl-C: the build runs with the interpreter lock released and the
// query interrupt flag as its stop flag, which the build's loop reads before every vector it
// links. A stopped build keeps nothing and ends in KeyboardInterrupt saying so.
#pragma once

#include <optional>
#include <utility>

#include "engine/util/error.h"
#include "engine/util/stop_scope.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/interrupt_guard.h"

namespace tovlex::py {

inline constexpr const char* kIndexBuildInterrupted =
    "vector index build interrupted: no index was built, the vectors and any earlier index are "
    "as they were";

template <class Fn>
auto run_interruptible_build(Fn&& fn) -> decltype(fn()) {
  InterruptGuard interruptible;
  StopScope scope(query_interrupt_flag());
  try {
    std::optional<decltype(fn())> built;
    {
      AllowThreads unlocked;
      built.emplace(fn());
    }
    return std::move(*built);
  } catch (const EngineError& e) {
    if (e.kind() != ErrorKind::Cancelled) throw;
    throw_error(PyExc_KeyboardInterrupt, kIndexBuildInterrupted);
  }
}

}  // namespace tovlex::py
