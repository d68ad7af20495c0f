/*
 * Turns a refused thread start into an error number or an exception. start_pthread wraps
 * try_start_pthread and throws through detail::thread_start_failed, which the start_thread
 * template calls too, so both kinds of thread fail with the same ThreadStartError.
 */
#include "engine/util/thread_start.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tovlex {

ThreadStartError::ThreadStartError(std::string_view what, int err)
    : text_(fmt::format("out of memory: could not start a thread for {} ({}); free memory or "
                        "raise the process's address-space or thread limit and try again",
                        what, err == 0 ? std::string("no memory for it") : std::strerror(err))) {}

int try_start_pthread(pthread_t& thread, std::size_t stack_bytes, void* (*fn)(void*), void* arg,
                      bool detached) noexcept {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  // A failed init leaves no attribute object to destroy, hence the early return.
  if (rc != 0) return rc;
  // From here the first failure skips the later steps, but the attribute object is still
  // destroyed.
  if (stack_bytes != 0) rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0 && detached) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0) rc = pthread_create(&thread, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  return rc;
}

pthread_t start_pthread(std::string_view what, std::size_t stack_bytes, void* (*fn)(void*),
                        void* arg, bool detached) {
  pthread_t thread;
  const int rc = try_start_pthread(thread, stack_bytes, fn, arg, detached);
  if (rc != 0) detail::thread_start_failed(what, rc);
  return thread;
}

namespace detail {
void thread_start_failed(std::string_view what, int err) {
  throw ThreadStartError(what, err);
}
}  // namespace detail

}  // namespace tovlex
