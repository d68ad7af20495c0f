#include "engine/io/export/export_failure.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tovlex {

std::string io_failure_reason(const EngineError& e) {
  // EngineError::io keeps only the path of a missing file; the reason is the system's ENOENT.
  if (e.kind() == ErrorKind::FileNotFound && e.io_kind() == IoKind::NotFound)
    return std::strerror(ENOENT);
  // Otherwise its message is "{operation} '{path}': {reason}"; the system's text never holds
  // "': ", so the last one ends the path even when the path holds it too.
  const std::string& m = e.message();
  if (e.kind() == ErrorKind::FileIo) {
    const std::size_t at = m.rfind("': ");
    if (at != std::string::npos) return m.substr(at + 3);
  }
  return m;
}

std::string write_failure_text(std::string_view what, const EngineError& e) {
  return fmt::format("Failed to write {}: {}", what, io_failure_reason(e));
}

}  // namespace tovlex
