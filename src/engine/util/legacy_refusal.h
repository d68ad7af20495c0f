// The one refusal every reader gives for an artifact written with the persistence encoding of
// releases before 0.14.
#pragma once

#include <string_view>

#include "engine/util/error.h"

namespace tovlex {

// An invalid-data I/O error naming `artifact` ("id_indices.bin v1", ...), with the way out: the
// last release that reads it, or a rebuild from the source data.
EngineError legacy_persistence_refusal(std::string_view artifact);

}  // namespace tovlex
