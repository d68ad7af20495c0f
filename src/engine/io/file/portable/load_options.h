// The options every graph load takes.
#pragma once

#include <cstdint>
#include <optional>

namespace tovlex {

// The backend a graph lives in. The numbers are stable.
enum class StorageMode : std::uint8_t {
  Memory = 0,
  Mapped = 1,
  Disk = 2,
};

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
