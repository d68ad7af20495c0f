#include "engine/io/file/portable/section_io.h"

#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "engine/util/error.h"
#include "engine/util/huge_pages.h"
#include "engine/util/parallel.h"

namespace tovlex::graph_file {

namespace {

// Zstd level of portable sections: save speed over size.
constexpr int kSectionLevel = 1;
// A payload is cut into frames of this many bytes (the last one shorter), so that a reader can
// decompress the frames of a large section side by side. At level 1 the match window is far
// smaller than a frame, so the cut costs next to nothing in size.
constexpr std::size_t kSectionFrameBytes = std::size_t{2} << 20;
// First output buffer when a frame does not declare its size.
constexpr std::uint64_t kInitialOutput = 64 * 1024;
// A size declared in a frame header is trusted for the first reservation only up to this
// multiple of the stored bytes; beyond it the buffer grows with what the decoder really
// produces, so a forged header costs no memory.
constexpr std::uint64_t kDeclaredReserveRatio = 16;

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
};
struct CctxFree {
  void operator()(ZSTD_CCtx* c) const noexcept { ZSTD_freeCCtx(c); }
};

// zstd could not allocate what it works in: the process is short of memory, the data is not at fault.
[[noreturn]] void zstd_out_of_memory(std::string_view what) {
  throw EngineError::file_io(std::string(what), IoKind::OutOfMemory);
}

[[noreturn]] void invalid_zstd(std::string_view reason) {
  throw EngineError::file_io(fmt::format("invalid zstd section: {}", reason), IoKind::InvalidData);
}

// Grows `out` to `want` bytes with a capacity of exactly `want`, so the buffer never holds much
// more than was asked for (section readers check the allocation against their own limits).
void grow_exact(Bytes& out, std::uint64_t want) {
  out.reserve(static_cast<std::size_t>(want));
  out.resize(static_cast<std::size_t>(want));
}

// One frame of level kSectionLevel with its content size and checksum.
Bytes compress_frame(ByteView payload) {
  std::unique_ptr<ZSTD_CCtx, CctxFree> ctx(ZSTD_createCCtx());
  if (!ctx) zstd_out_of_memory("zstd compression context could not be created (out of memory)");
  auto check = [](std::size_t r) {
    if (!ZSTD_isError(r)) return;
    if (ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation) zstd_out_of_memory(ZSTD_getErrorName(r));
    throw EngineError::file_io(ZSTD_getErrorName(r), IoKind::Other);
  };
  check(ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, kSectionLevel));
  check(ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_checksumFlag, 1));
  Bytes out(ZSTD_compressBound(payload.size()));
  std::size_t n = ZSTD_compress2(ctx.get(), out.data(), out.size(), payload.data(), payload.size());
  check(n);
  out.resize(n);
  out.shrink_to_fit();
  return out;
}

// One frame of a concatenation: where its stored bytes lie and how many bytes it declares.
struct FrameSpan {
  std::size_t stored_at = 0;
  std::size_t stored_size = 0;
  std::size_t out_at = 0;
  std::size_t out_size = 0;
};

// Whether the frame at p (at least 4 bytes) is a skippable frame, which carries no payload.
bool skippable_frame(const std::uint8_t* p) {
  std::uint32_t magic = 0;
  std::memcpy(&magic, p, 4);
  return (magic & 0xFFFFFFF0u) == ZSTD_MAGIC_SKIPPABLE_START;
}

// The frames of `stored` when it is two or more plain frames that each declare their size, the
// sizes adding up to at most `limit`; empty otherwise (one frame, a skippable frame, a damaged or
// unsized header), which leaves the section to the streaming decoder.
struct SizedFrames {
  std::vector<FrameSpan> frames;
  std::size_t total = 0;
  // The sizes add up to more than the streaming decoder would reserve on trust: every frame is
  // decoded once, its output counted and dropped, before the whole buffer is taken.
  bool confirm_first = false;
};

SizedFrames sized_frames(ByteView stored, std::uint64_t limit) {
  SizedFrames out;
  std::uint64_t total = 0;
  std::size_t at = 0;
  while (at < stored.size()) {
    const std::uint8_t* p = stored.data() + at;
    const std::size_t left = stored.size() - at;
    const std::size_t size = ZSTD_findFrameCompressedSize(p, left);
    if (ZSTD_isError(size) || size < 4 || size > left || skippable_frame(p)) return {};
    const unsigned long long declared = ZSTD_getFrameContentSize(p, left);
    if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR) return {};
    if (declared > limit - total) return {};
    out.frames.push_back(FrameSpan{at, size, static_cast<std::size_t>(total),
                                   static_cast<std::size_t>(declared)});
    total += declared;
    at += size;
  }
  if (out.frames.size() < 2) return {};
  out.total = static_cast<std::size_t>(total);
  out.confirm_first = total > kInitialOutput + kDeclaredReserveRatio * stored.size();
  return out;
}

// Whether the frame decodes to exactly the size it declares, read through a small window so
// that no buffer of the declared size is taken.
bool frame_decodes_to_its_size(ZSTD_DCtx* ctx, ByteView stored, const FrameSpan& f) {
  constexpr std::size_t kWindow = 64 * 1024;
  // The context may come from a frame that stopped half way.
  if (ZSTD_isError(ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only))) return false;
  std::unique_ptr<std::uint8_t[]> window(new std::uint8_t[kWindow]);
  ZSTD_inBuffer in{stored.data() + f.stored_at, f.stored_size, 0};
  std::size_t produced = 0;
  for (;;) {
    ZSTD_outBuffer ob{window.get(), kWindow, 0};
    const std::size_t r = ZSTD_decompressStream(ctx, &ob, &in);
    if (ZSTD_isError(r)) return false;
    produced += ob.pos;
    if (produced > f.out_size) return false;
    if (r == 0) return produced == f.out_size && in.pos == in.size;
    if (in.pos == in.size && ob.pos < ob.size) return false;
  }
}

}  // namespace

Bytes compress_section(ByteView payload) {
  if (payload.size() <= kSectionFrameBytes) return compress_frame(payload);
  // Frames are cut at fixed offsets, so equal payloads still give equal bytes.
  const std::size_t count = (payload.size() - 1) / kSectionFrameBytes + 1;
  std::vector<Bytes> frames = parallel::run_region(count, 1, [&](const parallel::Chunk& c) {
    const std::size_t from = c.index * kSectionFrameBytes;
    return compress_frame(payload.subspan(from, std::min(kSectionFrameBytes, payload.size() - from)));
  });
  std::size_t total = 0;
  for (const Bytes& f : frames) total += f.size();
  Bytes out;
  out.reserve(total);
  for (const Bytes& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

namespace {

// Decompresses the stored bytes as one stream, frame after frame.
Bytes decode_stream(ByteView stored, std::uint64_t limit) {
  Bytes out;

  std::unique_ptr<ZSTD_DCtx, DctxFree> ctx(ZSTD_createDCtx());
  if (!ctx) zstd_out_of_memory("zstd decompression context could not be created (out of memory)");

  // At most limit + 1 bytes are ever pulled from the decoder: one byte past the limit proves
  // the section too large.
  const std::uint64_t pull_cap =
      limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  std::uint64_t declared = 0;
  {
    unsigned long long cs = ZSTD_getFrameContentSize(stored.data(), stored.size());
    if (cs != ZSTD_CONTENTSIZE_UNKNOWN && cs != ZSTD_CONTENTSIZE_ERROR) declared = cs;
  }
  std::uint64_t first = kInitialOutput;
  if (declared != 0) {
    first = std::min(declared, kInitialOutput + kDeclaredReserveRatio * stored.size());
  }
  if (declared != 0 && first == declared && declared <= pull_cap) {
    // A truthful size is the whole output: its pages are made ready from the pool before the
    // decoder writes them, which otherwise faults them in one by one on this thread.
    out.reserve(static_cast<std::size_t>(declared));
    prepare_growth_for_fill(out);
    out.resize(static_cast<std::size_t>(declared));
  } else {
    grow_exact(out, std::min(first, pull_cap));
  }

  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  std::uint64_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= pull_cap) break;  // limit + 1 bytes pulled
      std::uint64_t next = std::max<std::uint64_t>(out.size() * 2, kInitialOutput);
      // A truthful declared size ends the growth exactly at the frame's size.
      if (declared > out.size() && declared < next) next = declared;
      grow_exact(out, std::min(next, pull_cap));
    }
    ZSTD_outBuffer ob{out.data() + produced, out.size() - produced, 0};
    std::size_t r = ZSTD_decompressStream(ctx.get(), &ob, &in);
    if (ZSTD_isError(r)) {
      if (ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation)
        zstd_out_of_memory(ZSTD_getErrorName(r));
      invalid_zstd(ZSTD_getErrorName(r));
    }
    produced += ob.pos;
    if (produced > limit) break;
    // Every frame decoded and flushed, and no input left.
    if (r == 0 && in.pos == in.size) break;
    // Input used up with room left in the output, yet the frame wants more: it was cut short.
    if (in.pos == in.size && ob.pos < ob.size) invalid_zstd("incomplete frame");
  }
  if (produced > limit) {
    throw EngineError::file_io(
        fmt::format("decompressed section exceeds the {} byte load limit", limit),
        IoKind::InvalidData);
  }
  out.resize(static_cast<std::size_t>(produced));
  // Doubling may leave up to half the buffer unused; give it back when that is worth a copy.
  if (out.capacity() - out.size() > out.size() / 4 && out.capacity() > (1u << 20)) {
    out.shrink_to_fit();
  }
  return out;
}

}  // namespace

Bytes decode_section(ByteView stored, std::uint64_t limit) {
  // No bytes are no frames: an empty result, which the payload reader then judges.
  if (stored.empty()) return Bytes();
  const SizedFrames sized = sized_frames(stored, limit);
  const std::vector<FrameSpan>& frames = sized.frames;
  if (frames.empty()) return decode_stream(stored, limit);

  // A frame that fails, or does not decode to the size it declares, leaves the section to the
  // streaming decoder, which then fails exactly as it does for such a frame.
  std::vector<char> good(frames.size(), 0);
  const auto all_good = [&] { return std::find(good.begin(), good.end(), 0) == good.end(); };
  if (sized.confirm_first) {
    parallel::for_each_chunk(frames.size(), 0, [&](const parallel::Chunk& c) {
      std::unique_ptr<ZSTD_DCtx, DctxFree> ctx(ZSTD_createDCtx());
      if (!ctx) return;
      for (std::size_t i = c.begin; i < c.end; ++i)
        good[i] = frame_decodes_to_its_size(ctx.get(), stored, frames[i]);
    });
    if (!all_good()) return decode_stream(stored, limit);
    std::fill(good.begin(), good.end(), 0);
  }

  Bytes out;
  out.reserve(sized.total);
  prepare_growth_for_fill(out);
  out.resize(sized.total);
  // One context per chunk of frames: a section of many small frames does not pay for one each.
  parallel::for_each_chunk(frames.size(), 0, [&](const parallel::Chunk& c) {
    std::unique_ptr<ZSTD_DCtx, DctxFree> ctx(ZSTD_createDCtx());
    if (!ctx) return;
    for (std::size_t i = c.begin; i < c.end; ++i) {
      const FrameSpan& f = frames[i];
      const std::size_t n = ZSTD_decompressDCtx(ctx.get(), out.data() + f.out_at, f.out_size,
                                                stored.data() + f.stored_at, f.stored_size);
      good[i] = !ZSTD_isError(n) && n == f.out_size;
    }
  });
  if (!all_good()) return decode_stream(stored, limit);
  return out;
}

std::uint32_t section_crc32(ByteView stored) {
  return static_cast<std::uint32_t>(
      crc32_z(0L, reinterpret_cast<const Bytef*>(stored.data()), stored.size()));
}

ByteView SectionCursor::read_section(std::uint64_t size, std::string_view key) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset_, size, &end)) {
    throw EngineError::file_io(fmt::format("{} section offset overflow", key), IoKind::InvalidData);
  }
  if (end > input_.size()) {
    throw EngineError::file_io(fmt::format("file is truncated — {} section needs {} bytes at "
                                           "offset {}",
                                           key, size, offset_),
                               IoKind::InvalidData);
  }
  ByteView bytes = input_.subspan(static_cast<std::size_t>(offset_), static_cast<std::size_t>(size));
  if (auto it = digests_.find(key); it != digests_.end()) {
    std::uint32_t computed = section_crc32(bytes);
    if (computed != it->second) {
      throw EngineError::file_io(
          fmt::format("the '{}' section of this .tvx file is corrupt — it does not match the "
                      "CRC32 digest recorded when the file was written (recorded 0x{:08x}, "
                      "computed 0x{:08x}). Restore the file from a backup or rebuild the graph "
                      "from its source.",
                      key, it->second, computed),
          IoKind::InvalidData);
    }
  }
  offset_ = end;
  return bytes;
}

}  // namespace tovlex::graph_file
