// Reading the property log entry by entry: the stream of node records (group key, ordinal, id,
// title, properties) that a long-running loader writes while it scans its input and reads back
// when it lays out the typed columns.
//
// An entry, little-endian: group key (u64), ordinal (u32), payload length (u32, at most 256 MiB),
// then the payload in the compact binary encoding (id, title, property list).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/value.h"

namespace tovlex::property_log {

struct PropertyLogEntry {
  std::uint64_t group_key = 0;
  std::uint32_t ordinal = 0;
  Value id;
  Value title;
  std::vector<std::pair<InternedKey, Value>> properties;
};

// Where the entries come from (the decompressed log). `read` fills up to `size` bytes and gives
// how many it filled, 0 only at the end of the stream; it retries interrupted reads itself and
// throws its other failures.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::size_t read(std::uint8_t* out, std::size_t size) = 0;
};

// The next entry, or none at the end of the log (which falls on an entry boundary). A stream
// ending inside an entry fails with "failed to fill whole buffer"; a payload over the limit with
// "property-log payload is {} bytes; limit is 268435456"; an undecodable payload with the
// decoder's error.
std::optional<PropertyLogEntry> read_entry(ByteSource& in);

}  // namespace tovlex::property_log
