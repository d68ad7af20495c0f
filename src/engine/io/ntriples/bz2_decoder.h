// Our own decoder of one bzip2 stream held in memory, used by the parallel reader.
//
// Each worker of the parallel reader decodes whole streams, so the decoder works from a buffer
// to a vector with no resumable state: Huffman symbols through lookup tables, the inverse
// Burrows-Wheeler transform walked backwards in many stretches, 32 at a time (independent chains
// of loads, so that their cache misses overlap), then the run-length stage and the block and
// stream CRCs. Randomised blocks are left to libbz2. The input is untrusted: every count, length, selector, run and
// pointer is checked before it is used, and a damaged or cut stream throws ByteSourceError
// (Data), never reads or writes out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovlex::parallel_bz2 {

enum class StreamDecode {
  Done,
  // The stream holds a randomised block (written only by bzip2 releases of the late 1990s);
  // `out` is left as it was and the caller decodes the stream with libbz2.
  Randomised,
};

// Decodes the bzip2 stream that begins at data[0] and appends its text to `out`. Bytes after
// the end of the stream are ignored. Failures throw ByteSourceError (Data); `out` then holds
// some prefix of the text, to be discarded by the caller.
StreamDecode decode_stream(const unsigned char* data, std::size_t size, std::vector<char>& out);

// The CRC bzip2 keeps over a block's text (CRC-32, most significant bit first), continued from
// `crc` (start with 0xffffffff and invert at the end).
std::uint32_t bz2_crc_update(std::uint32_t crc, const unsigned char* p, std::size_t n) noexcept;

}  // namespace tovlex::parallel_bz2
