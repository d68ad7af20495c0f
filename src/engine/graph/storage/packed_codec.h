// The packed column codec: one typed column as a self-contained byte payload, and back.
//
// A column record is: name length (u16), name, encoding-name length (u16), encoding name,
// payload length (u64), payload; all little-endian. Payloads by encoding (n rows):
//   "int64"    n x 8-byte values, then n null flags
//   "int64d"   n zigzag LEB128 deltas (value[i] - value[i-1], wrapping, value[-1] = 0), then
//              n null flags; chosen only when smaller than 8 bytes per row
//   "float64"  n x 8-byte doubles, then n null flags
//   "uniqueid" n x 4-byte unsigned, then n null flags
//   "bool"     n value bytes, then n null flags            (also read under "boolean")
//   "date"     n x 4-byte signed day numbers, then n flags  (also read under "datetime")
//   "string"   n + 1 offsets (u64), then offsets[n] UTF-8 bytes, then n null flags
//   anything else, "mixed" included: a compact-encoded list of Values
// A null flag is one byte: 0 = value present.
//
// Decoding is built for graphs larger than memory: with a spill directory, every part of at
// least kSpillThreshold bytes is written to its own file there ("column_{k}.{ext}", k from a
// process-wide counter) and memory-mapped, so the column's bytes live in the page cache. Smaller
// parts, or every part without a spill directory, are copied to the heap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/graph/storage/mmap_vec.h"
#include "engine/graph/storage/typed_column.h"
#include "engine/formats/codec/compact.h"
#include "engine/util/error.h"

namespace tovlex {

// An I/O error of the same kind whose text is "{context} '{path}': {underlying text}".
EngineError annotate_io_error(std::string_view context, std::string_view path,
                              const EngineError& error);

namespace packed_codec {

// Parts of at least this many bytes are spilled when a spill directory is given.
inline constexpr std::uint64_t kSpillThreshold = 262144;

using SpillDir = std::optional<std::string>;

// Appends one complete column record to `out`. With `allow_delta`, an Int64 column is written
// as "int64d" when that is strictly smaller. A column name over 65,535 bytes is refused.
void write_column(binary_codec::Bytes& out, std::string_view name, const TypedColumn& column,
                  bool allow_delta);

// Reads a column payload of `rows` rows written under `encoding`. Every encoding must hold
// exactly `rows` rows, the mixed value list included.
TypedColumn read_column(std::string_view encoding, binary_codec::ByteView payload,
                        std::uint32_t rows, const SpillDir& spill_dir, std::string_view name);

// One part of exactly `count` elements, on the heap or spilled and mapped.
MmapOrVec<std::uint8_t> load_bytes_part(binary_codec::ByteView bytes, std::uint64_t count,
                                        const SpillDir& spill_dir, std::string_view name,
                                        std::string_view ext);
MmapOrVec<std::int64_t> load_i64_part(binary_codec::ByteView bytes, std::uint64_t count,
                                      const SpillDir& spill_dir, std::string_view name);
MmapOrVec<std::uint64_t> load_u64_part(binary_codec::ByteView bytes, std::uint64_t count,
                                       const SpillDir& spill_dir, std::string_view name);
// A byte buffer of any length, on the heap or spilled and mapped.
MmapBytes spill_column(binary_codec::ByteView bytes, const SpillDir& spill_dir,
                       std::string_view ext);

// The "int64d" value encoding alone (no null flags).
void encode_int64_deltas(std::span<const std::int64_t> values, binary_codec::Bytes& out);

}  // namespace packed_codec
}  // namespace tovlex
