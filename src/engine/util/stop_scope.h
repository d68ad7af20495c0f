// Ctrl-C for work that runs without a statement's limits: exports, the text projection and its
// diff, vector index builds. The caller names a cancel flag for the time the work runs on its
// thread (StopScope); the work's loops call stop_point() every few rows, which fails with
// EngineError::cancelled() once the flag is set, so the work ends within milliseconds and the
// caller can say that nothing was written. Without a scope stop_point() does nothing. Only the
// thread that holds the scope reads the flag; a loop it hands to pool workers either checks
// between its waves or takes the flag along in a WorkerStopPoint.
#pragma once

#include "engine/util/deadline.h"

namespace tovlex {

class StopScope {
 public:
  explicit StopScope(const CancelFlag& flag);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  const CancelFlag* previous_;
};

// Throws EngineError::cancelled() when the innermost scope's flag of this thread is set.
void stop_point();

// The innermost scope's flag of this thread, or none: for work that hands its loop to pool
// workers, which read it themselves.
const CancelFlag* current_stop_flag();

// The stop point of the thread that makes it, for the chunks that thread hands to pool workers:
// calling it on any thread throws EngineError::cancelled() once that scope's flag is set (a
// region then skips the chunks not started and rethrows the stop on its caller).
class WorkerStopPoint {
 public:
  WorkerStopPoint() : flag_(current_stop_flag()) {}
  void operator()() const;

 private:
  const CancelFlag* flag_;
};

}  // namespace tovlex
