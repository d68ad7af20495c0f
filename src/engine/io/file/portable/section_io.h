// The stored form of one portable-file section: compression, checksum, and the cursor that takes
// sections from a file one after another.
//
// Every section is stored as standard zstd frames (level 1, content size and checksum on, no
// dictionary): one frame, or for a large payload one frame per 2 MiB piece, which together are
// still one zstd stream. The head records the stored length of each section and, per section key, the
// CRC-32 (zlib polynomial) of the stored bytes, so damage is caught before a frame is
// decompressed and before any payload is trusted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "engine/formats/codec/compact.h"
#include "engine/io/file/portable/file_limits.h"

namespace tovlex::graph_file {

using binary_codec::Bytes;
using binary_codec::ByteView;

// Compresses a section payload into zstd frames at level 1 with the content checksum: one
// frame up to 2 MiB, else one per 2 MiB piece (the last shorter), compressed side by side.
// Deterministic: equal payloads give equal frames. A compressor failure is an I/O error (other).
Bytes compress_section(ByteView payload);

// Decompresses the stored bytes of a section (one or more zstd frames, read to the end).
// Refuses a malformed or incomplete frame with "invalid zstd section: {}" and a result longer
// than `limit` bytes with "decompressed section exceeds the {} byte load limit"; both are I/O
// errors of kind invalid data. The decoder never produces more than limit + 1 bytes, and a size
// declared in a frame header never drives the allocation beyond what is actually decoded.
// Two or more frames that all declare their sizes are decompressed side by side into one buffer
// of their total size; when that total is more than the stored bytes warrant on trust, each frame
// is first decoded once through a small window to confirm its size. Anything else, and any frame
// that fails, goes through the streaming decoder.
Bytes decode_section(ByteView stored, std::uint64_t limit = kMaxDecompressedSectionBytes);

// The CRC-32 (zlib polynomial) of a section's stored bytes.
std::uint32_t section_crc32(ByteView stored);

// Reads the sections of a portable file in file order, checking each against the input's bounds
// and, when the head recorded one, against its digest.
class SectionCursor {
 public:
  using DigestMap = std::map<std::string, std::uint32_t, std::less<>>;

  SectionCursor(ByteView input, std::uint64_t offset, DigestMap digests)
      : input_(input), offset_(offset), digests_(std::move(digests)) {}

  // The next `size` bytes, named by their section key. Refuses (invalid data) an end that
  // overflows or lies past the input, and bytes that do not match the recorded digest. A key
  // without a recorded digest is read unchecked. Advances past the section on success only.
  ByteView read_section(std::uint64_t size, std::string_view key);

  std::uint64_t offset() const noexcept { return offset_; }
  ByteView input() const noexcept { return input_; }
  const DigestMap& digests() const noexcept { return digests_; }

 private:
  ByteView input_;
  std::uint64_t offset_;
  DigestMap digests_;
};

}  // namespace tovlex::graph_file
