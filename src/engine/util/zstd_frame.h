// One standard zstd frame in and out of memory, for the small files of a disk graph directory.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tovlex {

// The bytes as one zstd frame at `level` (no dictionary). Throws ZstdFrameError with the
// compressor's error text.
std::vector<std::uint8_t> zstd_compress_frame(std::span<const std::uint8_t> bytes, int level);

// Decompresses every frame of `stored`; more than `limit` decompressed bytes fail. Throws
// ZstdFrameError with the decompressor's error text.
std::vector<std::uint8_t> zstd_decompress_all(std::span<const std::uint8_t> stored,
                                              std::uint64_t limit);

class ZstdFrameError : public std::exception {
 public:
  explicit ZstdFrameError(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace tovlex
