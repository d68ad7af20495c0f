/*
 * Keeps one cancel-flag pointer per thread; each scope saves the pointer it replaces and its
 * destructor puts it back, so scopes must end in reverse order on the thread that made them.
 */
#include "engine/util/stop_scope.h"

#include "engine/util/error.h"

namespace tovlex {

namespace {
thread_local const CancelFlag* t_stop_flag = nullptr;
}  // namespace

StopScope::StopScope(const CancelFlag& flag) : previous_(t_stop_flag) { t_stop_flag = &flag; }

StopScope::~StopScope() { t_stop_flag = previous_; }

void stop_point() {
  if (t_stop_flag != nullptr && t_stop_flag->is_cancelled()) throw EngineError::cancelled();
}

const CancelFlag* current_stop_flag() { return t_stop_flag; }

void WorkerStopPoint::operator()() const {
  if (flag_ != nullptr && flag_->is_cancelled()) throw EngineError::cancelled();
}

}  // namespace tovlex
