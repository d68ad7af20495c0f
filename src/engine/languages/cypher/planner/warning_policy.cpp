/*
 * Keeps one process-wide policy and one flag per thread, and prints a warning only where both
 * allow it. A policy name is turned into an enum value once, when it is set. The print path reads
 * the flag and then the policy on each call, so a change counts from the next warning on.
 */
#include "engine/languages/cypher/planner/warning_policy.h"

#include <atomic>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

std::atomic<unsigned char> g_policy{static_cast<unsigned char>(QueryWarningPolicy::Stderr)};
thread_local bool t_suppressed = false;

}  // namespace

void set_query_warning_policy(std::string_view policy) {
  QueryWarningPolicy p;
  if (policy == "stderr") {
    p = QueryWarningPolicy::Stderr;
  } else if (policy == "silent") {
    p = QueryWarningPolicy::Silent;
  } else if (policy == "pywarn") {
    p = QueryWarningPolicy::Pywarn;
  } else {
    throw EngineError::invalid_argument(fmt::format(
        "set_query_warning_policy expects 'stderr', 'silent' or 'pywarn'. Got '{}'. 'stderr' "
        "prints `warning: ...` (the default), 'silent' prints nothing, 'pywarn' raises a "
        "UserWarning through the warnings module. ResultView.warnings carries the warnings "
        "under every policy.",
        policy));
  }
  // Relaxed order is enough, as the value stands alone and no other data is published through it.
  g_policy.store(static_cast<unsigned char>(p), std::memory_order_relaxed);
}

QueryWarningPolicy query_warning_policy() noexcept {
  return static_cast<QueryWarningPolicy>(g_policy.load(std::memory_order_relaxed));
}

std::string_view query_warning_policy_name() noexcept {
  switch (query_warning_policy()) {
    case QueryWarningPolicy::Silent: return "silent";
    case QueryWarningPolicy::Pywarn: return "pywarn";
    case QueryWarningPolicy::Stderr: break;
  }
  return "stderr";
}

void set_thread_warnings_suppressed(bool suppressed) noexcept { t_suppressed = suppressed; }
bool thread_warnings_suppressed() noexcept { return t_suppressed; }

// Saving the old flag lets scopes nest: inside an outer scope, an inner one saves true and puts
// true back, so printing stays off.
ScopedWarningSuppression::ScopedWarningSuppression() noexcept : previous_(t_suppressed) {
  t_suppressed = true;
}
ScopedWarningSuppression::~ScopedWarningSuppression() { t_suppressed = previous_; }

bool query_warnings_print() noexcept {
  return !t_suppressed && query_warning_policy() == QueryWarningPolicy::Stderr;
}

void print_query_warning(std::string_view text) {
  if (!query_warnings_print()) return;
  std::string line = fmt::format("warning: {}\n", text);
  // Written by length in one call, so a zero byte in the text does not cut the line short.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tovlex::cypher
