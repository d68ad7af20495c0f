// The property log: the stream of node records (group key, ordinal, id, title, properties) that
// a long-running loader writes while it scans its input and reads back when it lays out the
// typed columns.
//
// The file is one zstd stream. Decompressed, it is the magic "TPRL", the version byte 2, then
// the entries back to back. An entry, little-endian: group key (u64), ordinal (u32), payload
// length (u32, at most 256 MiB), then the payload in the compact binary encoding (id, title,
// property list).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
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

// The head of an entry whose payload is kept undecoded.
struct RawEntryHead {
  std::uint64_t group_key = 0;
  std::uint32_t ordinal = 0;
};
// The next entry's head with its payload bytes in `payload` (replaced), with the checks of
// read_entry on the stream and the length; none at the end of the log.
std::optional<RawEntryHead> read_raw_entry(ByteSource& in, std::vector<std::uint8_t>& payload);
// Decodes a payload read by read_raw_entry, with read_entry's errors.
PropertyLogEntry decode_entry(const RawEntryHead& head, std::span<const std::uint8_t> payload);

inline constexpr std::uint8_t kLogVersion = 2;

// Checks the first bytes of a decompressed log (all of them when fewer than 5). Invalid-data
// errors: "unversioned or truncated property log; rebuild the N-Triples graph" (fewer than 5
// bytes), "unversioned property log; rebuild the N-Triples graph" (another magic), the legacy
// refusal for version 1, "unsupported property-log format version {}".
void check_header(std::span<const std::uint8_t> head);

// The decompressed entries of a log file, after its header was checked (zstd window at most
// 2^26 bytes). Opening failures are I/O errors naming the path.
std::unique_ptr<ByteSource> open_log(const std::string& path);

// Writes a log: the file is created (or truncated), the header written at once, each entry
// compressed at level 1 as it comes. `finish` ends the stream and closes the file; a writer
// dropped unfinished closes it without ending the stream. Failures are I/O errors.
class LogWriter {
 public:
  explicit LogWriter(const std::string& path);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // One entry; `payload` is the encoded id, title and property list. A payload over the limit
  // is refused with "property-log payload is {} bytes; limit is 268435456".
  void append(std::uint64_t group_key, std::uint32_t ordinal, std::span<const std::uint8_t> payload);
  void finish();
  std::uint64_t entries() const noexcept { return entries_; }

 private:
  // Bytes of entries gathered before they go to the compressor.
  static constexpr std::size_t kHandOffBytes = std::size_t{1} << 20;
  struct State;
  std::unique_ptr<State> s_;
  std::uint64_t entries_ = 0;
};

}  // namespace tovlex::property_log
