// Streaming readers of a file's bytes, plain or decompressed on the fly.
//
// A loader that reads a multi-gigabyte dump never holds it whole: it pulls the decompressed
// bytes through read() into a buffer of its own. The decoders accept what the standard tools
// write, including concatenated parts: every member of a gzip file (pigz, bgzip and `cat a.gz
// b.gz` produce several), every frame of a zstd file and every stream of a bzip2 file (pbzip2
// and lbzip2 write one per block group). Nothing is silently cut: bytes after the last part
// that are neither another part nor zero padding are an error, and so is a part cut short.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

namespace tovlex {

// A failure to open or decode an input. `what()` is the plain text (an operating system error
// text, or the decoder's words), without the path: callers word it with their own context.
class ByteSourceError : public std::runtime_error {
 public:
  enum class Kind { Io, Data, NoStreamHeader };
  ByteSourceError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// A sequential source of bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills up to `n` bytes of `out` and returns how many; 0 only at the end of the data.
  // Interrupted system calls are retried. Failures throw ByteSourceError.
  virtual std::size_t read(char* out, std::size_t n) = 0;
};

enum class Compression { None, Gzip, Zstd, Bzip2 };

// Opens the regular file at `path` for reading and returns its descriptor (blocking mode), as
// the open_regular_input of durable_file.h does (a FIFO, a device or a socket in its place is
// refused without waiting), throwing ByteSourceError (Io) with its reason.
int open_regular_input(const std::string& path);

// The regular file at `path` for reading forward, opened by open_regular_input.
std::unique_ptr<ByteSource> open_file_source(const std::string& path);

// A decoder over `raw`. For Bzip2 the first bytes are read at once: input that does not begin
// with a bzip2 stream header throws ByteSourceError (NoStreamHeader, "no bz2 stream header
// found"). Other decoding failures surface from read().
std::unique_ptr<ByteSource> decompressing_source(Compression compression,
                                                 std::unique_ptr<ByteSource> raw);

}  // namespace tovlex
