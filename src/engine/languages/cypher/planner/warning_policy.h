// Whether query and plan warnings are printed to standard error.
//
// Warnings always reach the result's `warnings`; printing is a convenience for interactive use
// and follows two settings. The process-wide policy ("stderr", the default, prints; "silent"
// prints nothing; "pywarn" prints nothing because the Python layer raises the result's warnings
// as UserWarnings) is set from Python. A per-thread override lets a caller that shows warnings
// its own way (the command line) suppress printing on its thread only. The settings are plain
// atomics and a thread-local, read without locks.
#pragma once

#include <string_view>

namespace tovlex::cypher {

enum class QueryWarningPolicy : unsigned char { Stderr = 0, Silent = 1, Pywarn = 2 };

// Sets the process-wide policy from its name ("stderr", "silent" or "pywarn", compared exactly).
// Any other text throws InvalidArgument and leaves the policy unchanged.
void set_query_warning_policy(std::string_view policy);
QueryWarningPolicy query_warning_policy() noexcept;
// "stderr", "silent" or "pywarn".
std::string_view query_warning_policy_name() noexcept;

// The calling thread's override: while set, nothing is printed on this thread.
void set_thread_warnings_suppressed(bool suppressed) noexcept;
bool thread_warnings_suppressed() noexcept;

// Suppresses printing on the calling thread for its lifetime, restoring the previous state.
class ScopedWarningSuppression {
 public:
  ScopedWarningSuppression() noexcept;
  ~ScopedWarningSuppression();
  ScopedWarningSuppression(const ScopedWarningSuppression&) = delete;
  ScopedWarningSuppression& operator=(const ScopedWarningSuppression&) = delete;

 private:
  bool previous_;
};

// True when the thread has no override and the process-wide policy is "stderr".
bool query_warnings_print() noexcept;

// Writes "warning: {text}\n" to standard error when query_warnings_print() says so.
void print_query_warning(std::string_view text);

}  // namespace tovlex::cypher
