// The options every graph load takes.
#pragma once

#include <cstdint>
#include <optional>

// StorageMode (memory 0, mapped 1, disk 2) is the backend's own enum: a load settles which of
// them the loaded graph continues in, so both sides must name the very same type.
#include "engine/graph/storage/graph_backend.h"

namespace tovlex {

struct LoadOptions {
  // Memory ceiling of the load in bytes; nothing means no ceiling.
  std::optional<std::uint64_t> max_load_bytes;
  // Record the file's declared indexes instead of building them during the load.
  bool defer_index_rebuild = false;
  // The backend the loaded graph continues in; nothing means the mode the file recorded.
  std::optional<StorageMode> storage;

  bool operator==(const LoadOptions&) const = default;
};

}  // namespace tovlex
