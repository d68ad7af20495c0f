// The module functions that turn stored graph data into Python handles (load, open, from_bytes,
// open_session, estimate_load_memory) and the pieces they share with the save methods.
#pragma once

#include <string_view>

#include "engine/util/error.h"

namespace tovlex::py {

// The typed error for a failure of a load operation, by its I/O kind: invalid input becomes an
// argument error, not-found a file error naming `path`, permission denied an I/O error, a memory
// ceiling refusal stays one, and anything else is a format error of `path` (empty for bytes).
EngineError io_error_to_pyerr(const EngineError& error, std::string_view path);

}  // namespace tovlex::py
