// How the algorithm methods of KnowledgeGraph run an engine computation: with the interpreter
// lock released, so other Python threads run meanwhile, and with Ctrl-C wired to the run's
// cancel flag, as a Cypher read is. A run stopped by Ctrl-C ends in KeyboardInterrupt
// ("Query interrupted"); one stopped by its deadline in CypherTimeoutError with the elapsed time
// and the limit, as the same algorithm called from Cypher does. Never read as "no answer".
//
// The computation must not touch Python objects: convert the arguments before and the answer
// after.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "engine/algorithms/algorithm_frame.h"
#include "engine/algorithms/edge_weights.h"
#include "engine/util/error.h"
#include "python/graph/pyapi/statement_calls.h"
#include "python/interrupt_guard.h"

namespace tovlex::py {

// The limits of a method's run: its deadline (None and 0 both mean none) and the query interrupt
// flag as cancel flag.
inline graph_algorithms::SearchLimits algorithm_limits(std::optional<std::uint64_t> timeout_ms) {
  graph_algorithms::SearchLimits limits;
  if (timeout_ms && *timeout_ms > 0) limits.deadline = Deadline::after_ms(*timeout_ms);
  // The flag lives as long as the process: a daemon thread may still be inside a run at exit.
  limits.cancel = &query_interrupt_flag();
  return limits;
}

// Runs `fn` with the lock released; `timeout_ms` is the limit the deadline was made from.
template <typename Fn>
auto run_algorithm(std::optional<std::uint64_t> timeout_ms, Fn&& fn) -> decltype(fn()) {
  const auto started = std::chrono::steady_clock::now();
  const CancelFlag& interrupt = query_interrupt_flag();
  InterruptGuard interruptible;
  try {
    // The answer is kept outside the released scope: the thread ends inside that scope's end
    // when the interpreter shuts down meanwhile, and nothing may be half returned then.
    std::optional<decltype(fn())> answer;
    {
      ReleasedForStatement unlocked;
      answer.emplace(fn());
    }
    return std::move(*answer);
  } catch (const EngineError& e) {
    // A stop on the limits reads the same for the deadline and the flag: the flag tells them
    // apart.
    const bool stopped =
        e.kind() == ErrorKind::CypherTimeout || e.kind() == ErrorKind::Cancelled;
    if (!stopped) throw;
    if (interrupt.is_cancelled()) throw EngineError::cancelled();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    throw EngineError::cypher_timeout(e.message(), static_cast<std::uint64_t>(elapsed.count()),
                                      timeout_ms.value_or(0));
  }
}

// The UserWarning of a run that left out `count` relationships of NaN or infinite weight; nothing
// when it left none out. `algorithm` is the name the warning gives the run.
inline void warn_left_out_weights(std::string_view algorithm,
                                  const std::optional<std::string>& property,
                                  std::uint64_t count) {
  if (count == 0 || !property) return;
  const std::string text = graph_algorithms::left_out_weights_warning(algorithm, *property, count);
  if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw_pending();
}

}  // namespace tovlex::py
