/*
 * Turns a poisoned lock's message into the InternalError that a refused acquisition throws.
 */
#include "engine/util/rwlock.h"

#include <string>

#include "engine/util/error.h"

namespace tovlex::lock_detail {

void throw_poisoned(std::string_view message) {
  throw InternalError("lock", std::string(message));
}

}  // namespace tovlex::lock_detail
