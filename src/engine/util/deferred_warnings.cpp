/*
 * A thread-local vector serves as the queue, so these functions take no lock.
 */
#include "engine/util/deferred_warnings.h"

#include <utility>

namespace tovlex {

namespace {

thread_local std::vector<std::string> t_deferred_warnings;

}  // namespace

void defer_warning(std::string text) {
  // Evicting before the push keeps the cap: a 65th warning drops the first.
  if (t_deferred_warnings.size() >= kDeferredWarningLimit)
    t_deferred_warnings.erase(t_deferred_warnings.begin());
  t_deferred_warnings.push_back(std::move(text));
}

bool has_deferred_warnings() noexcept { return !t_deferred_warnings.empty(); }

std::vector<std::string> take_deferred_warnings() {
  std::vector<std::string> out;
  // Trading with an empty vector empties the queue without copying strings.
  out.swap(t_deferred_warnings);
  return out;
}

}  // namespace tovlex
