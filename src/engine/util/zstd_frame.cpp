#include "engine/util/zstd_frame.h"

#include <memory>
#include <new>

#include <zstd.h>
#include <zstd_errors.h>

namespace tovlex {

namespace {

// A failure of zstd to allocate is the process's memory running short, not bad data.
[[noreturn]] void frame_failure(std::size_t code) {
  if (ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation) throw std::bad_alloc();
  throw ZstdFrameError(ZSTD_getErrorName(code));
}

}  // namespace

std::vector<std::uint8_t> zstd_compress_frame(std::span<const std::uint8_t> bytes, int level) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
  const std::size_t n =
      ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), level);
  if (ZSTD_isError(n)) frame_failure(n);
  out.resize(n);
  return out;
}

std::vector<std::uint8_t> zstd_decompress_all(std::span<const std::uint8_t> stored,
                                              std::uint64_t limit) {
  struct Free {
    void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
  };
  std::unique_ptr<ZSTD_DCtx, Free> ctx(ZSTD_createDCtx());
  if (!ctx) throw std::bad_alloc();
  std::vector<std::uint8_t> out;
  std::uint8_t buf[1 << 16];
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  std::size_t last = 0;
  for (;;) {
    ZSTD_outBuffer ob{buf, sizeof buf, 0};
    last = ZSTD_decompressStream(ctx.get(), &ob, &in);
    if (ZSTD_isError(last)) frame_failure(last);
    if (out.size() + ob.pos > limit) throw ZstdFrameError("decompressed data exceeds the limit");
    out.insert(out.end(), buf, buf + ob.pos);
    // All input read and the output not filled: everything decodable has come out.
    if (in.pos == in.size && ob.pos < sizeof buf) break;
  }
  // A frame cut short leaves the decoder waiting for more input.
  if (last != 0) throw ZstdFrameError("Src size is incorrect");
  return out;
}

}  // namespace tovlex
