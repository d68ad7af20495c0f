// The one form of an export's write failure: what was being written, then the operating
// system's own reason ("Failed to write nodes/B.csv: Is a directory").
#pragma once

#include <string>
#include <string_view>

#include "engine/util/error.h"

namespace tovlex {

// The reason of an I/O failure without its operation and path: the system's text of an error
// made by EngineError::io ("No such file or directory", "Permission denied"), else the error's
// own message.
std::string io_failure_reason(const EngineError& e);

// "Failed to write {what}: {reason}".
std::string write_failure_text(std::string_view what, const EngineError& e);

}  // namespace tovlex
