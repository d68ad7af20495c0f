/*
 * Builds the refusal as a returned error value and throws nothing itself, so the caller decides
 * how to raise it.
 */
#include "engine/util/legacy_refusal.h"

#include <fmt/format.h>

namespace tovlex {

EngineError legacy_persistence_refusal(std::string_view artifact) {
  // The name is copied into the message, so `artifact` need only live through this call.
  return EngineError::file_io(
      fmt::format("{} uses the persistence encoding of tovlex releases before 0.14 and is not "
                  "supported: this build reads only the current compact persistence encoding. "
                  "Open the artifact with tovlex 0.13.4 and re-save or re-export it, then retry; "
                  "or rebuild it from the data it was first built from.",
                  artifact),
      IoKind::InvalidData);
}

}  // namespace tovlex
