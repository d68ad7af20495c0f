// Multi-stream bzip2 input decoded on several threads.
//
// Large dumps come as bzip2 files made of many concatenated streams (about 900 KB each). The
// scan finds where each stream starts; each stream is then decoded on its own by a pool of
// workers, and the reader hands the decoded streams on strictly in file order, so what the
// consumer reads equals a sequential decoding of the file. A file with one stream start (or one
// in its first GiB) is decoded sequentially.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/util/compressed_input.h"

namespace tovlex::parallel_bz2 {

// The scan gives up after this many bytes when it has found fewer than two stream starts.
inline constexpr std::uint64_t kScanCutOff = 1ull << 30;
// Scan windows: 64 KiB plus the 10 bytes of a stream-start pattern, so that a pattern lying
// across two windows is seen in the second one.
inline constexpr std::size_t kPatternBytes = 10;
inline constexpr std::size_t kScanWindow = 65536 + kPatternBytes;

// Whether the 10 bytes at `p` start a bzip2 stream: "BZh", a block-size digit, then the block
// magic or the end-of-stream magic (an empty stream).
bool is_stream_start(const unsigned char* p) noexcept;

// The offsets of every stream start of the open file `fd`, in file order. The scan stops at the
// first window that would begin at or past `cut_off` while fewer than two starts were found.
// Read errors are thrown as ByteSourceError (Io) with the system's text.
std::vector<std::uint64_t> find_stream_starts(int fd, std::uint64_t cut_off = kScanCutOff);

struct Bz2Block {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// How many threads decode and how many decoded streams may wait: the streams in flight
// (threads + queue = budget) stay near 256 MiB of decoded text, taking a decoded stream to be
// 12 times its compressed size. Whatever their ratio, no stream is claimed while the decoded
// streams waiting for the reader hold 16 MiB or more.
struct DecodePlan {
  std::uint64_t workers = 0;
  std::uint64_t estimate = 0;
  std::uint64_t budget = 0;
  std::uint64_t threads = 0;
  std::uint64_t queue = 0;
};
// `parallelism` is the number of processors available to the process (0 when unknown).
DecodePlan plan_decoding(std::uint64_t file_size, std::uint64_t blocks, std::uint64_t parallelism);

// Processors this process may run on (its affinity mask), 0 when that cannot be read.
std::uint64_t available_parallelism();

// The decoder for the bzip2 file at `path` given its scan: a sequential decoder that goes on
// across concatenated streams for one start, the parallel reader for two or more, and for none
// a ByteSourceError (NoStreamHeader, "no bz2 stream header found"). Decoding errors surface
// from read() at their place in the stream.
std::unique_ptr<ByteSource> open(const std::string& path, const std::vector<std::uint64_t>& starts);

// Opens `path`, scans it and opens its decoder.
std::unique_ptr<ByteSource> open_path(const std::string& path);

// Which decoder a stream goes through: our own (libbz2 still takes randomised blocks and ranges
// too large to hold whole), or libbz2 for every stream (for comparisons).
enum class StreamDecoder { Own, Libbz2 };

// Decodes the single bzip2 stream in [block.start, block.end) of `path` whole. Failures are
// thrown as ByteSourceError.
std::vector<char> decode_block(const std::string& path, const Bz2Block& block);
// The same into `out`, which is cleared first and keeps its capacity.
void decode_block_into(const std::string& path, const Bz2Block& block, std::vector<char>& out,
                       StreamDecoder decoder = StreamDecoder::Own);

// The parallel reader with its worker count given (tests, benchmarks); open() picks it by the
// plan.
std::unique_ptr<ByteSource> open_parallel(const std::string& path, std::vector<Bz2Block> blocks,
                                          std::uint64_t threads, std::uint64_t queue,
                                          StreamDecoder decoder = StreamDecoder::Own);

}  // namespace tovlex::parallel_bz2
