/*
 * Reads a regular file as a stream of bytes and, when asked, decodes gzip, zstd or bzip2 on the
 * way. The raw source is wrapped in a decoder, which pulls compressed bytes through a RawWindow
 * and hands out decoded ones until read returns 0 for the end. Compressed parts that follow one
 * another come out as one stream. Malformed or cut-off data raises a ByteSourceError, while a
 * decoder that runs out of memory raises std::bad_alloc, so callers can tell the two apart.
 */
#include "engine/util/compressed_input.h"

#include "engine/util/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

namespace tovlex {

namespace {

constexpr std::size_t kInputChunk = 1 << 18;  // compressed bytes pulled per refill

[[noreturn]] void data_error(const std::string& text) {
  throw ByteSourceError(ByteSourceError::Kind::Data, text);
}

// Owns the descriptor it is given and closes it when destroyed.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override { ::close(fd_); }

  std::size_t read(char* out, std::size_t n) override {
    for (;;) {
      const ssize_t got = ::read(fd_, out, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      // The signal came before any byte was read, so trying again loses nothing.
      if (errno == EINTR) continue;
      throw ByteSourceError(ByteSourceError::Kind::Io, std::strerror(errno));
    }
  }

 private:
  int fd_;
};

// The compressed bytes of a decoder: a window over the raw source, refilled on demand.
class RawWindow {
 public:
  // The buffer keeps this size, so fill() can't supply more than kInputChunk bytes at once; the
  // decoders ask for 4 at most.
  explicit RawWindow(std::unique_ptr<ByteSource> raw) : raw_(std::move(raw)), buf_(kInputChunk) {}

  const char* data() const noexcept { return buf_.data() + pos_; }
  std::size_t size() const noexcept { return len_ - pos_; }
  void consume(std::size_t n) noexcept { pos_ += n; }
  bool at_end() const noexcept { return eof_ && size() == 0; }

  // Makes at least `want` bytes available unless the source ends first; false at the end with
  // nothing left.
  bool fill(std::size_t want = 1) {
    if (size() >= want) return true;
    // Moves the unread tail to the front to make room behind it, so pointers taken from data()
    // before no longer hold. With 2 unread bytes and `want` 4, those 2 land at offset 0 and
    // reading goes on at offset 2.
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    // A read may bring fewer bytes than wanted without being the last; only a read of 0 marks the
    // end.
    while (!eof_ && len_ < want) {
      const std::size_t got = raw_->read(buf_.data() + len_, buf_.size() - len_);
      if (got == 0) eof_ = true;
      len_ += got;
    }
    return size() > 0;
  }

  // After the end of one part: true when another part follows (it starts with `magic`); false
  // when only zero bytes (padding) or nothing follow. Anything else is an error named `what`.
  bool next_part_follows(std::string_view magic, const char* what) {
    // At the end of the source fewer bytes than the magic may remain; they are then judged as
    // padding below.
    fill(magic.size());
    if (size() == 0) return false;
    if (size() >= magic.size() && std::memcmp(data(), magic.data(), magic.size()) == 0)
      return true;
    // From here on each byte up to the end must be zero: a magic that comes after padding is an
    // error, not another part.
    for (;;) {
      const char* p = data();
      if (std::any_of(p, p + size(), [](char c) { return c != 0; }))
        data_error(std::string("unexpected data after the last ") + what + " stream");
      consume(size());
      if (!fill()) return false;
    }
  }

 private:
  std::unique_ptr<ByteSource> raw_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
};

class GzipSource final : public ByteSource {
 public:
  explicit GzipSource(std::unique_ptr<ByteSource> raw) : in_(std::move(raw)) {
    // Null allocation hooks make zlib use its own allocator, and inflateInit2 expects the input
    // fields to be set.
    std::memset(&z_, 0, sizeof z_);
    // Adding 16 makes zlib accept only the gzip wrapper, here with the largest window.
    const int rc = inflateInit2(&z_, 16 + MAX_WBITS);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK) data_error("cannot start the gzip decoder");
  }
  ~GzipSource() override { inflateEnd(&z_); }

  std::size_t read(char* out, std::size_t n) override {
    while (!done_) {
      if (between_members_) {
        if (!in_.next_part_follows("\x1f\x8b", "gzip")) {
          done_ = true;
          break;
        }
        // Rewinds the decoder for the next member while keeping its memory.
        inflateReset(&z_);
        between_members_ = false;
      }
      if (!in_.fill()) {
        if (started_) data_error("unexpected end of gzip stream");
        done_ = true;  // an empty file holds no lines
        break;
      }
      started_ = true;
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data()));
      // zlib counts in uInt, which may be narrower than size_t, so both sizes are capped at 1 GiB;
      // the rest is left for later rounds.
      z_.avail_in = static_cast<uInt>(std::min<std::size_t>(in_.size(), 1u << 30));
      z_.next_out = reinterpret_cast<Bytef*>(out);
      z_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
      const uInt before_in = z_.avail_in;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      in_.consume(before_in - z_.avail_in);
      const std::size_t produced = static_cast<std::size_t>(
          reinterpret_cast<char*>(z_.next_out) - out);
      if (rc == Z_STREAM_END) {
        // The next member is looked for on the following pass, so output of this one is returned
        // before an error in what comes after it is raised.
        between_members_ = true;
        started_ = false;
      } else if (rc == Z_MEM_ERROR) {
        throw std::bad_alloc();
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        data_error(std::string("invalid gzip data: ") + (z_.msg ? z_.msg : zError(rc)));
      }
      // Input such as a bare header yields no output; returning 0 then would look like the end, so
      // the loop goes on.
      if (produced > 0) return produced;
    }
    return 0;
  }

 private:
  RawWindow in_;
  z_stream z_;
  bool started_ = false;
  bool between_members_ = false;
  bool done_ = false;
};

// Has no search for a next part, unlike the gzip and bzip2 decoders: bytes after a frame go
// straight to zstd as the start of another frame.
class ZstdSource final : public ByteSource {
 public:
  explicit ZstdSource(std::unique_ptr<ByteSource> raw) : in_(std::move(raw)) {
    ctx_ = ZSTD_createDStream();
    if (ctx_ == nullptr) throw std::bad_alloc();  // the only way it fails
  }
  ~ZstdSource() override { ZSTD_freeDStream(ctx_); }

  std::size_t read(char* out, std::size_t n) override {
    while (!done_) {
      if (!in_.fill()) {
        // Input may end only between frames; an empty file also passes, since no frame was begun.
        if (mid_frame_) data_error("unexpected end of zstd stream");
        done_ = true;
        break;
      }
      ZSTD_inBuffer ib{in_.data(), in_.size(), 0};
      ZSTD_outBuffer ob{out, n, 0};
      const std::size_t rc = ZSTD_decompressStream(ctx_, &ob, &ib);
      in_.consume(ib.pos);
      if (ZSTD_isError(rc)) {
        if (ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation) throw std::bad_alloc();
        data_error(std::string("invalid zstd data: ") + ZSTD_getErrorName(rc));
      }
      // 0: a frame just ended (the next call starts the next frame, if any).
      mid_frame_ = rc != 0;
      if (ob.pos > 0) return ob.pos;
    }
    return 0;
  }

 private:
  RawWindow in_;
  ZSTD_DStream* ctx_ = nullptr;
  bool mid_frame_ = false;
  bool done_ = false;
};

bool is_bzip2_header(const char* p, std::size_t n) {
  return n >= 4 && p[0] == 'B' && p[1] == 'Z' && p[2] == 'h' && p[3] >= '1' && p[3] <= '9';
}

// Checks the header on construction, so an empty file is refused here, whereas the gzip and zstd
// decoders read it as no data.
class Bzip2Source final : public ByteSource {
 public:
  explicit Bzip2Source(std::unique_ptr<ByteSource> raw) : in_(std::move(raw)) {
    // Only peeks: the four bytes stay in the window because the bzip2 library must read the header
    // itself.
    in_.fill(4);
    if (!is_bzip2_header(in_.data(), in_.size()))
      throw ByteSourceError(ByteSourceError::Kind::NoStreamHeader, "no bz2 stream header found");
    start_stream();
  }
  ~Bzip2Source() override {
    // Between streams the decoder has been ended already and must not be ended twice.
    if (live_) BZ2_bzDecompressEnd(&bz_);
  }

  std::size_t read(char* out, std::size_t n) override {
    while (!done_) {
      if (!live_) {
        if (!in_.next_part_follows("BZh", "bzip2")) {
          done_ = true;
          break;
        }
        // The magic matched only "BZh"; this also checks the level digit, so "BZh0" is refused.
        if (!in_.fill(4) || !is_bzip2_header(in_.data(), in_.size()))
          data_error("invalid bzip2 stream header");
        start_stream();
      }
      if (!in_.fill()) data_error("unexpected end of bzip2 stream");
      bz_.next_in = const_cast<char*>(in_.data());
      bz_.avail_in = static_cast<unsigned>(std::min<std::size_t>(in_.size(), 1u << 30));
      bz_.next_out = out;
      bz_.avail_out = static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30));
      const unsigned before_in = bz_.avail_in;
      const int rc = BZ2_bzDecompress(&bz_);
      in_.consume(before_in - bz_.avail_in);
      const std::size_t produced = static_cast<std::size_t>(bz_.next_out - out);
      if (rc == BZ_STREAM_END) {
        // The library has no reset, so each stream gets a decoder of its own from start_stream().
        BZ2_bzDecompressEnd(&bz_);
        live_ = false;
      } else if (rc == BZ_MEM_ERROR) {
        throw std::bad_alloc();
      } else if (rc != BZ_OK) {
        data_error(rc == BZ_DATA_ERROR_MAGIC ? "invalid bzip2 stream header"
                                             : "invalid bzip2 data (checksum or block error)");
      }
      if (produced > 0) return produced;
    }
    return 0;
  }

 private:
  void start_stream() {
    std::memset(&bz_, 0, sizeof bz_);
    const int rc = BZ2_bzDecompressInit(&bz_, 0, 0);
    if (rc == BZ_MEM_ERROR) throw std::bad_alloc();
    if (rc != BZ_OK) data_error("cannot start the bzip2 decoder");
    // Set only after a successful start, so `live_` is true exactly while `bz_` holds memory to
    // release.
    live_ = true;
  }

  RawWindow in_;
  bz_stream bz_;
  bool live_ = false;
  bool done_ = false;
};

}  // namespace

int open_regular_input(const std::string& path) {
  std::string reason;
  const int fd = open_regular_input(path, reason);
  if (fd < 0) throw ByteSourceError(ByteSourceError::Kind::Io, reason);
  return fd;
}

std::unique_ptr<ByteSource> open_file_source(const std::string& path) {
  return std::make_unique<FileSource>(open_regular_input(path));
}

// Takes over `raw`, and returns it unwrapped for no compression. Bzip2 already reads from it here
// and can raise its header error before the first read.
std::unique_ptr<ByteSource> decompressing_source(Compression compression,
                                                 std::unique_ptr<ByteSource> raw) {
  switch (compression) {
    case Compression::None:
      return raw;
    case Compression::Gzip:
      return std::make_unique<GzipSource>(std::move(raw));
    case Compression::Zstd:
      return std::make_unique<ZstdSource>(std::move(raw));
    case Compression::Bzip2:
      return std::make_unique<Bzip2Source>(std::move(raw));
  }
  return raw;
}

}  // namespace tovlex
