// How the algorithm methods of KnowledgeGraph run an engine computation: with the interpreter
// lock released, so other Python threads run meanwhile, and with Ctrl-C wired to the run's
// cancel flag, as a Cypher read is. A run stopped by Ctrl-C ends in KeyboardInterrupt
// ("Query interrupted"); one stopped by its deadline in CypherTimeoutError with the elapsed time
// and the limit, as the same algorithm called from Cypher does. Never read as "no answer".
//
// The computation must not touch Python objects: convert the arguments before and the answer
// after.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "engine/algorithms/algorithm_arguments.h"
#include "engine/algorithms/algorithm_frame.h"
#include "engine/algorithms/edge_weights.h"
#include "engine/selection/filter_property_lint.h"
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
// otherwise the timeout with the time elapsed since the deadline was set and its limit. Any
// other error is raised as it is. Called only inside the handler that caught `e`.
[[noreturn]] inline void raise_algorithm_stop(const EngineError& e, const Deadline& deadline) {
  // A stop on the limits reads the same for the deadline and the flag: the flag tells them
  // apart.
  const bool stopped = e.kind() == ErrorKind::CypherTimeout || e.kind() == ErrorKind::Cancelled;
  if (!stopped) throw;  // called inside a handler: the error goes on as it was
  if (query_interrupt_flag().is_cancelled()) throw EngineError::cancelled();
  throw EngineError::cypher_timeout(e.message(), deadline.elapsed_ms(), deadline.limit_ms());
}

// Runs `fn` with the lock released; `limits` are those `fn` runs under (algorithm_limits).
template <typename Fn>
auto run_algorithm(const graph_algorithms::SearchLimits& limits, Fn&& fn) -> decltype(fn()) {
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
    raise_algorithm_stop(e, limits.deadline);
  }
}

// Runs `fn`, which turns an answer into Python objects with the lock held and reads the run's
// `limits` as it goes, with Ctrl-C wired to the flag: the answer's rows stop on the deadline as
// the run does.
template <typename Fn>
auto convert_algorithm_answer(const graph_algorithms::SearchLimits& limits, Fn&& fn)
    -> decltype(fn()) {
  InterruptGuard interruptible;
  try {
    return fn();
  } catch (const EngineError& e) {
    raise_algorithm_stop(e, limits.deadline);
  }
}

// The UserWarnings of a weighted run under `property`: one for `left_out` relationships of NaN or
// infinite weight, one for `defaulted` relationships without a usable weight, taken to weigh
// 1.0; each only when its count is not 0, none without a property. `algorithm` is the name the
// warnings give the run.
inline void warn_unusable_weights(std::string_view algorithm,
                                  const std::optional<std::string>& property,
                                  std::uint64_t left_out, std::uint64_t defaulted = 0) {
  if (!property) return;
  auto warn = [](const std::string& text) {
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw_pending();
  };
  if (left_out != 0) {
    warn(graph_algorithms::left_out_weights_warning(algorithm, *property, left_out));
  }
  if (defaulted != 0) {
    warn(graph_algorithms::defaulted_weights_warning(algorithm, *property, defaulted));
  }
}

// The UserWarnings of a method's arguments the graph holds nothing of: a relationship type it
// records no relationship of, a weight property no relationship holds a number in. The checks
// are the CALL procedures' (algorithm_arguments.h); `method` names the method as called.
inline void warn_algorithm_arguments(const DirGraph& graph, std::string_view method,
                                     const std::optional<std::vector<std::string>>& connection_types,
                                     const std::optional<std::string>& weight_property = std::nullopt) {
  const std::string caller = std::string(method) + "()";
  for (const std::string& text : graph_algorithms::algorithm_argument_warnings(
           graph, caller, connection_types, weight_property)) {
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw_pending();
  }
}

// The UserWarnings of node types `types` names that the graph holds no node of, as MATCH warns
// of an unknown label; `method` and `argument` name where they were given.
inline void warn_unknown_node_types(const DirGraph& graph, std::string_view method,
                                    std::string_view argument,
                                    const std::optional<std::vector<std::string>>& types) {
  if (!types) return;
  const std::string caller = fmt::format("{}({})", method, argument);
  for (const std::string& text : unknown_node_type_warnings(graph, *types, caller)) {
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw_pending();
  }
}

}  // namespace tovlex::py
