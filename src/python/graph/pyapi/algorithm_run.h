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

// Raises `e`, a stop on the limits, as the algorithm methods raise it: Cancelled after Ctrl-C,
// otherwise the timeout with the time elapsed since `started` and the limit `timeout_ms`. Any
// other error is raised as it is. Called only inside the handler that caught `e`.
[[noreturn]] inline void raise_algorithm_stop(const EngineError& e,
                                              std::optional<std::uint64_t> timeout_ms,
                                              std::chrono::steady_clock::time_point started) {
  // A stop on the limits reads the same for the deadline and the flag: the flag tells them
  // apart.
  const bool stopped = e.kind() == ErrorKind::CypherTimeout || e.kind() == ErrorKind::Cancelled;
  if (!stopped) throw;  // called inside a handler: the error goes on as it was
  if (query_interrupt_flag().is_cancelled()) throw EngineError::cancelled();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  throw EngineError::cypher_timeout(e.message(), static_cast<std::uint64_t>(elapsed.count()),
                                    timeout_ms.value_or(0));
}

// Runs `fn` with the lock released; `timeout_ms` is the limit the deadline was made from.
template <typename Fn>
auto run_algorithm(std::optional<std::uint64_t> timeout_ms, Fn&& fn,
                   std::chrono::steady_clock::time_point started =
                       std::chrono::steady_clock::now()) -> decltype(fn()) {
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
    raise_algorithm_stop(e, timeout_ms, started);
  }
}

// Runs `fn`, which turns an answer into Python objects with the lock held and reads the run's
// limits as it goes, with Ctrl-C wired to the flag: the answer's rows stop on the deadline as
// the run does.
template <typename Fn>
auto convert_algorithm_answer(std::optional<std::uint64_t> timeout_ms,
                              std::chrono::steady_clock::time_point started, Fn&& fn)
    -> decltype(fn()) {
  InterruptGuard interruptible;
  try {
    return fn();
  } catch (const EngineError& e) {
    raise_algorithm_stop(e, timeout_ms, started);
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

// The UserWarning of a weighted run that took `count` relationships without a usable weight under
// `property` to weigh 1.0; nothing when there were none.
inline void warn_defaulted_weights(std::string_view algorithm,
                                   const std::optional<std::string>& property,
                                   std::uint64_t count) {
  if (count == 0 || !property) return;
  const std::string text =
      graph_algorithms::defaulted_weights_warning(algorithm, *property, count);
  if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw_pending();
}

}  // namespace tovlex::py
