#pragma once
// The datetime C API. <datetime.h> gives every translation unit its own `PyDateTimeAPI` pointer,
// so the loader is a static function: each unit (or unity batch) that includes this header
// fills its own pointer on first use.
#include <Python.h>
#include <datetime.h>

#include "python/binding/errors.h"

namespace tovlex::py {

[[maybe_unused]] static void ensure_datetime_api() {
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw_pending();
  }
}

}  // namespace tovlex::py
