#include "engine/io/ntriples/bz2_decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <sys/mman.h>

#include "engine/util/alloc.h"
#include "engine/util/compressed_input.h"

namespace tovlex::parallel_bz2 {

// A named home for the decoder's pieces, so that they do not meet the reader's in a unity build.
namespace stream_decoder {
namespace {

constexpr std::uint64_t kBlockMagic = 0x314159265359ull;
constexpr std::uint64_t kEndMagic = 0x177245385090ull;
constexpr int kMaxCodeLength = 20;
constexpr int kMaxAlphabet = 258;
constexpr int kMaxGroups = 6;
constexpr int kGroupSymbols = 50;
// Selectors beyond this many are read and checked but can never be used: a block holds at most
// 900,000 bytes plus its end-of-block symbol, which 18,001 groups of 50 already cover.
constexpr std::uint32_t kMaxSelectors = 18002;
// Symbols of up to this many bits decode with one table look-up; longer ones (rare) go through
// the canonical code ranges.
constexpr int kFastBits = 10;
// The inverse transform: rows fit in 20 bits (a block holds at most 900,000 bytes), which leaves
// the top bit of a table entry free to mark where a stretch of the walk starts.
constexpr std::uint32_t kRowMask = 0xfffff;
constexpr std::uint32_t kStretchMark = 1u << 31;
constexpr std::uint32_t kRunHeader = 1u << 31;  // before the walk
constexpr std::uint32_t kStretches = 512;
constexpr int kLanes = 32;
constexpr std::uint32_t kChunk = 1024;
constexpr std::uint32_t kMaxChunks = 900000 / kChunk + kStretches + 1;
constexpr std::uint32_t kNoChunk = ~0u;
constexpr std::uint32_t kMinStretchBlock = 16384;
// The table of the largest block (900,000 entries), in whole 2 MiB pages.
constexpr std::size_t kTableAlign = 2u << 20;
constexpr std::size_t kTableBytes = 4u << 20;
// A row no block reaches, in the table's last entry: idle lanes of the walk circle on it.
constexpr std::uint32_t kIdleRow = kRowMask;
static_assert(kTableBytes / 4 > kIdleRow && kIdleRow >= 900000);
// A run of RUNA/RUNB symbols stops doubling here; no block needs a longer run.
constexpr std::uint64_t kMaxRunWeight = 2u * 1024 * 1024;

[[noreturn]] void bad(const char* what) {
  throw ByteSourceError(ByteSourceError::Kind::Data, std::string("invalid bzip2 data: ") + what);
}

[[noreturn]] void cut_short() {
  throw ByteSourceError(ByteSourceError::Kind::Data, "unexpected end of bzip2 stream");
}

struct CrcTables {
  std::uint32_t t[8][256];
  CrcTables() {
    for (std::uint32_t b = 0; b < 256; ++b) {
      std::uint32_t c = b << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04c11db7u : c << 1;
      t[0][b] = c;
    }
    for (int k = 1; k < 8; ++k)
      for (std::uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 24];
  }
};

const CrcTables& crc_tables() {
  static const CrcTables tables;
  return tables;
}

// Bits of the input, most significant first. Past the end the reader supplies zero bits and
// keeps count, so a decoding loop never has to test the end on every symbol: every loop is
// bounded by the block's own limits, and overrun() is asked at the points where the format
// requires the bits to have been there.
class BitReader {
 public:
  BitReader(const unsigned char* p, std::size_t n) : p_(p), n_(n) {}

  // At least 57 bits in the buffer afterwards.
  void refill() noexcept {
    if (pos_ + 8 <= n_) {
      std::uint64_t v;
      std::memcpy(&v, p_ + pos_, 8);
      v = __builtin_bswap64(v);
      buf_ |= v >> count_;
      const unsigned bytes = (63 - count_) >> 3;
      pos_ += bytes;
      count_ += bytes * 8;
      return;
    }
    while (count_ <= 56) {
      const std::uint64_t b = pos_ < n_ ? p_[pos_] : 0;
      ++pos_;
      buf_ |= b << (56 - count_);
      count_ += 8;
    }
  }
  // The next k bits (1 <= k <= 32) without consuming them; needs k buffered bits.
  std::uint32_t peek(unsigned k) const noexcept { return static_cast<std::uint32_t>(buf_ >> (64 - k)); }
  void skip(unsigned k) noexcept {
    buf_ <<= k;
    count_ -= k;
  }
  std::uint32_t get(unsigned k) noexcept {
    if (count_ < k) refill();
    const std::uint32_t v = peek(k);
    skip(k);
    return v;
  }
  bool bit() noexcept { return get(1) != 0; }
  // Whether more bits were consumed than the input holds.
  bool overrun() const noexcept { return pos_ * 8 - count_ > n_ * 8; }

 private:
  const unsigned char* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  std::uint64_t buf_ = 0;
  unsigned count_ = 0;
};

// One Huffman table of a block.
struct Table {
  // fast[code prefix] = symbol << 5 | length, or 0 when the code is longer than kFastBits (or
  // no code has that prefix).
  std::uint16_t fast[1u << kFastBits];
  // Canonical ranges: the codes of length L are first[L] .. first[L] + count[L] - 1, whose
  // symbols are perm[offset[L] ...].
  std::uint32_t first[kMaxCodeLength + 1];
  std::uint32_t count[kMaxCodeLength + 1];
  std::uint32_t offset[kMaxCodeLength + 1];
  std::uint16_t perm[kMaxAlphabet];
  int max_length = 0;
  // More codes of some length than it has room for. libbz2 only trips over such a table when a
  // selector picks it, so neither do we.
  bool oversubscribed = false;

  void build(const std::uint8_t* lengths, int alpha_size) {
    std::memset(count, 0, sizeof count);
    for (int s = 0; s < alpha_size; ++s) ++count[lengths[s]];
    std::uint32_t code = 0, at = 0;
    max_length = 0;
    oversubscribed = false;
    for (int len = 1; len <= kMaxCodeLength; ++len) {
      first[len] = code;
      offset[len] = at;
      code += count[len];
      if (code > (1u << len)) {
        oversubscribed = true;
        return;
      }
      at += count[len];
      if (count[len] != 0) max_length = len;
      code <<= 1;
    }
    std::uint32_t next[kMaxCodeLength + 1];
    std::memcpy(next, offset, sizeof next);
    for (int s = 0; s < alpha_size; ++s) perm[next[lengths[s]]++] = static_cast<std::uint16_t>(s);
    std::memset(fast, 0, sizeof fast);
    for (int len = 1; len <= kFastBits; ++len) {
      for (std::uint32_t k = 0; k < count[len]; ++k) {
        const std::uint32_t c = first[len] + k;
        const std::uint16_t entry = static_cast<std::uint16_t>(perm[offset[len] + k] << 5 | len);
        const std::uint32_t lo = c << (kFastBits - len), hi = (c + 1) << (kFastBits - len);
        for (std::uint32_t i = lo; i < hi; ++i) fast[i] = entry;
      }
    }
  }

  // Needs at least kMaxCodeLength buffered bits.
  std::uint32_t decode(BitReader& in) const {
    const std::uint16_t e = fast[in.peek(kFastBits)];
    if (e != 0) {
      in.skip(e & 31u);
      return e >> 5;
    }
    const std::uint32_t bits = in.peek(kMaxCodeLength);
    for (int len = kFastBits + 1; len <= max_length; ++len) {
      const std::uint32_t c = bits >> (kMaxCodeLength - len);
      const std::uint32_t k = c - first[len];
      if (k < count[len]) {
        in.skip(static_cast<unsigned>(len));
        return perm[offset[len] + k];
      }
    }
    bad("no Huffman code matches");
  }
};

// Buffers a worker reuses from one block to the next.
struct Scratch {
  // The transform's table: next row << 8 | last-column byte. The walk's loads land anywhere in
  // its 3.6 MB, so it sits in huge pages where the system gives them (fewer TLB misses).
  struct Table32 {
    std::uint32_t* p = nullptr;
    ~Table32() { mi_release(p); }
  } table;
  std::uint32_t* forward() {
    if (!table.p) {
      table.p = static_cast<std::uint32_t*>(mi_alloc_aligned(kTableBytes, kTableAlign));
      if (!table.p) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
      ::madvise(table.p, kTableBytes, MADV_HUGEPAGE);
#endif
    }
    return table.p;
  }
  std::vector<unsigned char> chunks;     // the stretches' text, in chunks of kChunk bytes
  std::vector<unsigned char> text;      // the block after the inverse transform
  std::array<Table, kMaxGroups> tables;
  std::vector<std::uint8_t> selectors;
  std::vector<std::uint32_t> runs;      // where the runs of four start in `text`
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// The first position p >= from with text[p] == text[p+1] == text[p+2] == text[p+3], or n.
std::size_t find_four(const unsigned char* text, std::size_t from, std::size_t n) noexcept {
  std::size_t p = from;
#if defined(__SSE2__)
  // Sixteen starts at a time: the lanes where a byte equals each of the next three.
  while (p + 19 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + p));
    const __m128i e1 = _mm_cmpeq_epi8(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + p + 1)));
    const __m128i e2 = _mm_cmpeq_epi8(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + p + 2)));
    const __m128i e3 = _mm_cmpeq_epi8(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + p + 3)));
    const int m = _mm_movemask_epi8(_mm_and_si128(_mm_and_si128(e1, e2), e3));
    if (m != 0) return p + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m)));
    p += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time: byte k of y is zero where text[p+k] == text[p+k+1], so byte k of z
    // is zero where four equal bytes start (k = 0..4); the lowest flag of the zero-byte test is
    // exact.
    constexpr std::uint64_t kOnes = 0x0000000101010101ull, kHighs = 0x0000008080808080ull;
    while (p + 8 <= n) {
      std::uint64_t x;
      std::memcpy(&x, text + p, 8);
      const std::uint64_t y = x ^ (x >> 8);
      const std::uint64_t z = y | (y >> 8) | (y >> 16);
      const std::uint64_t t = (z - kOnes) & ~z & kHighs;
      if (t != 0) return p + static_cast<std::size_t>(__builtin_ctzll(t)) / 8;
      p += 5;
    }
  }
  for (; p + 3 < n; ++p)
    if (text[p] == text[p + 1] && text[p] == text[p + 2] && text[p] == text[p + 3]) return p;
  return n;
}

// Undoes the first run-length stage (four equal bytes, then a count of further copies) of
// text[0, n) and appends the result to `out`; returns the CRC of what it appended. A first pass
// over the text (still in cache from the walk) finds the runs, sizes the output and keeps the
// CRC; the second writes the output once at its exact size, never reading it back. The
// stretches between runs of four are copied whole.
std::uint32_t undo_runs(const unsigned char* text, std::size_t n, std::vector<char>& out,
                        std::vector<std::uint32_t>& runs) {
  runs.clear();
  std::uint32_t crc = 0xffffffffu;
  std::size_t size = 0;
  for (std::size_t i = 0; i < n;) {
    const std::size_t q = find_four(text, i, n);
    const std::size_t plain_end = q == n ? n : q + 4;  // q + 3 < n when found
    crc = bz2_crc_update(crc, text + i, plain_end - i);
    size += plain_end - i;
    if (q == n) break;
    // libbz2 takes the byte after a run of four as its count even at the end of the block, and
    // so fails such a block; no encoder writes one.
    if (plain_end == n) bad("run of four without its count at the end of the block");
    const unsigned char b = text[q];
    const std::uint32_t count = text[plain_end];
    for (std::uint32_t k = 0; k < count; ++k) crc = (crc << 8) ^ crc_tables().t[0][(crc >> 24) ^ b];
    size += count;
    runs.push_back(static_cast<std::uint32_t>(q));  // q < n <= 900,000
    i = plain_end + 1;
  }
  const std::size_t before = out.size();
  out.resize(before + size);
  char* w = out.data() + before;
  std::size_t i = 0;
  for (const std::uint32_t q : runs) {
    // Each q + 4 < n (checked above), so text[q + 4] is the run's count.
    const std::size_t plain_end = std::size_t{q} + 4;
    std::memcpy(w, text + i, plain_end - i);
    w += plain_end - i;
    const std::size_t count = text[plain_end];
    std::memset(w, text[q], count);
    w += count;
    i = plain_end + 1;
  }
  if (i < n) {
    std::memcpy(w, text + i, n - i);
    w += n - i;
  }
  if (w != out.data() + out.size()) bad("run-length pass disagrees with itself");
  return ~crc;
}

// A run of `n` bytes b in the last column, the first of rank `rank`: entries (rank + k) << 8 | b.
inline void fill_ranks(std::uint32_t* t, std::uint32_t n, unsigned char b, std::uint32_t rank) noexcept {
  std::uint32_t k = 0;
#if defined(__SSE2__)
  __m128i v = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(rank << 8 | b)), _mm_setr_epi32(0, 1 << 8, 2 << 8, 3 << 8));
  const __m128i step = _mm_set1_epi32(4 << 8);
  for (; k + 4 <= n; k += 4) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(t + k), v);
    v = _mm_add_epi32(v, step);
  }
#endif
  for (; k < n; ++k) t[k] = (rank + k) << 8 | b;
}

// Shifts mtf[0 .. idx) up by one place (the caller puts the moved byte in front). Most indexes
// are small, where one 16-byte blend beats a call to memmove.
inline void move_to_front(unsigned char* mtf, std::uint32_t idx) noexcept {
#if defined(__SSE2__)
  if (idx < 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mtf));
    const __m128i shifted = _mm_slli_si128(v, 1);
    const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i take = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(idx + 1)), lanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(mtf),
                     _mm_or_si128(_mm_and_si128(take, shifted), _mm_andnot_si128(take, v)));
    return;
  }
#endif
  std::memmove(mtf + 1, mtf, idx);
}

// The inverse transform walks the text backwards, from its last byte. Entry tt[row] holds the
// row's last-column byte and its rank among the equal bytes before it in that column (rank << 8);
// the row that holds the text's preceding byte is cf[byte] + rank, where cf[b] counts the bytes
// of the block below b, and a pass before the walk leaves that row in place of the rank. The chain of rows is a chain of dependent loads through a table of up to
// 3.6 MB, each load a likely cache miss.
inline std::uint32_t row_before(std::uint32_t v) noexcept {
  return (v >> 8) & kRowMask;
}

// The text as the format defines it: byte k is the last-column byte of the row k + 1 steps
// forward from the origin row. Rows form rings (one for a sound block, several for a periodic or
// damaged one); going forward k + 1 steps on the origin's ring of p rows is going backward
// p - 1 - (k mod p) steps, so the text is the ring read backwards, repeated.
void walk_one(const std::uint32_t* tt, std::uint32_t nblock, std::uint32_t origin, unsigned char* text) noexcept {
  std::uint32_t ring = 0;
  std::uint32_t row = origin;
  do {
    row = row_before(tt[row]);
    ++ring;
  } while (row != origin && ring < nblock);
  row = origin;
  for (std::uint32_t k = ring; k-- > 0;) {
    const std::uint32_t v = tt[row];
    text[k] = static_cast<unsigned char>(v);
    row = row_before(v);
  }
  for (std::uint32_t k = ring; k < nblock; ++k) text[k] = text[k - ring];
}

// walk_stretches cuts the ring into stretches at rows picked evenly over the table (marked in
// their entries) and follows many stretches at once, so that their cache misses overlap. No
// stretch knows where in the text it ends, so each writes backwards into chunks of its own and
// notes the stretch it runs into; following those links from the origin's stretch gives the
// order. Where the links do not make one ring through every stretch with the block's length (a
// periodic block, whose rows make several shorter rings, or a damaged one), it returns false and
// the caller walks the origin's ring alone. The marks (and the idle row) are left in the table.
//
// The lanes move in bursts as long as every lane has room in its chunk: within a burst a step
// tests only for a marked row. A lane with no stretch left to take walks the idle row (outside
// the block, pointing at itself) and writes into a spare chunk, so that the burst needs no test
// of which lanes are busy; once few lanes are busy the rest is walked lane by lane.
bool walk_stretches(std::uint32_t* tt, std::uint32_t nblock, std::uint32_t origin, unsigned char* text,
                    Scratch& sc) {
  if (nblock < kMinStretchBlock) return false;
  // Stretch i >= 1 starts at row i * nblock / kStretches unless that is the origin's row; the
  // rows are distinct since nblock >= kStretches.
  std::uint32_t starts[kStretches];
  std::uint16_t stretch_at[kStretches];  // the stretch that starts at the i-th evenly picked row
  std::uint32_t n_stretches = 0;
  starts[n_stretches++] = origin;
  tt[origin] |= kStretchMark;
  stretch_at[0] = 0;
  for (std::uint32_t i = 1; i < kStretches; ++i) {
    const std::uint32_t row = static_cast<std::uint32_t>(std::uint64_t{i} * nblock / kStretches);
    if (tt[row] & kStretchMark) {
      stretch_at[i] = 0;
      continue;
    }
    tt[row] |= kStretchMark;
    stretch_at[i] = static_cast<std::uint16_t>(n_stretches);
    starts[n_stretches++] = row;
  }
  // The marked row `row` is the start of this stretch.
  auto stretch_of = [&](std::uint32_t row) -> std::uint32_t {
    std::uint32_t i = static_cast<std::uint32_t>(std::uint64_t{row} * kStretches / nblock);
    for (const std::uint32_t c : {i, i + 1})
      if (c < kStretches && starts[stretch_at[c]] == row) return stretch_at[c];
    return 0;  // the origin's row, which no evenly picked row is
  };
  tt[kIdleRow] = kIdleRow << 8;
  // A stretch ends at the first marked row after its start, so the stretches never share a row:
  // together they write at most nblock bytes, in at most one part-filled chunk each; one more
  // chunk takes the idle lanes' writes.
  const std::uint32_t max_chunks = nblock / kChunk + n_stretches + 1;
  if (sc.chunks.size() < (std::size_t{max_chunks} + 1) * kChunk) sc.chunks.resize((std::size_t{max_chunks} + 1) * kChunk);
  unsigned char* pool = sc.chunks.data();
  unsigned char* const idle_end = pool + (std::size_t{max_chunks} + 1) * kChunk;
  std::uint32_t chunk_len[kMaxChunks];
  std::uint32_t chunk_next[kMaxChunks];
  std::uint32_t head[kStretches], length[kStretches], next_stretch[kStretches];
  std::uint32_t used_chunks = 0;

  std::uint32_t pos[kLanes], chunk[kLanes], stretch[kLanes];
  // Where the lane's last byte went, in its chunk (filled from the end); within a burst, the
  // lane's byte of step k goes to base[l][-1 - k].
  unsigned char* out[kLanes];
  unsigned char* base[kLanes];
  bool active[kLanes] = {};
  std::uint32_t pending = 0, running = 0;
  auto chunk_end = [&](std::uint32_t c) { return pool + (std::size_t{c} + 1) * kChunk; };
  auto close_chunk = [&](int l) {
    const auto len = static_cast<std::uint32_t>(chunk_end(chunk[l]) - out[l]);
    chunk_len[chunk[l]] = len;
    length[stretch[l]] += len;
  };
  auto open_chunk = [&](int l) {
    // Cannot run out (see max_chunks); the test keeps it so whatever the table holds.
    if (used_chunks >= max_chunks) return false;
    const std::uint32_t c = used_chunks++;
    chunk_next[c] = kNoChunk;
    chunk[l] = c;
    out[l] = chunk_end(c);
    return true;
  };
  // Lane l's chunk is full: a fresh one goes on with its stretch.
  auto next_chunk = [&](int l) {
    close_chunk(l);
    const std::uint32_t full = chunk[l];
    if (!open_chunk(l)) return false;
    chunk_next[full] = chunk[l];
    return true;
  };
  // Lane l takes the next stretch and writes its first byte, or goes idle.
  auto take = [&](int l) {
    if (pending == n_stretches) {
      active[l] = false;
      pos[l] = kIdleRow;
      out[l] = idle_end;
      return true;
    }
    const std::uint32_t s = pending++;
    if (!open_chunk(l)) return false;
    head[s] = chunk[l];
    length[s] = 0;
    stretch[l] = s;
    const std::uint32_t v = tt[starts[s]];  // marked: the stretch's own start
    *--out[l] = static_cast<unsigned char>(v);
    pos[l] = (v >> 8) & kRowMask;
    if (!active[l]) ++running;
    active[l] = true;
    return true;
  };
  // Lane l's stretch has run into the marked row pos[l].
  auto stretch_done = [&](int l) {
    close_chunk(l);
    next_stretch[stretch[l]] = stretch_of(pos[l]);
    --running;
    active[l] = false;
    return take(l);
  };
  for (int l = 0; l < kLanes; ++l)
    if (!take(l)) return false;
  while (running > kLanes / 4) {
    std::uint32_t burst = kChunk;
    for (int l = 0; l < kLanes; ++l) {
      if (!active[l]) {
        out[l] = idle_end;
        continue;
      }
      if (out[l] == chunk_end(chunk[l]) - kChunk && !next_chunk(l)) return false;
      burst = std::min(burst, static_cast<std::uint32_t>(out[l] - (chunk_end(chunk[l]) - kChunk)));
    }
    for (int l = 0; l < kLanes; ++l) base[l] = out[l];
    for (std::uint32_t k = 0; k < burst; ++k) {
#pragma GCC unroll 32
      for (int l = 0; l < kLanes; ++l) {
        const std::uint32_t v = tt[pos[l]];
        if (__builtin_expect((v & kStretchMark) != 0, 0)) {
          // The stretch ends before step k; the lane's next stretch (if any) writes its first
          // byte as step k, into a fresh chunk that has room for the rest of the burst.
          out[l] = base[l] - k;
          if (!stretch_done(l)) return false;
          base[l] = out[l] + k + 1;
          continue;
        }
        base[l][-1 - static_cast<std::ptrdiff_t>(k)] = static_cast<unsigned char>(v);
        pos[l] = v >> 8;
      }
    }
    for (int l = 0; l < kLanes; ++l) out[l] = base[l] - burst;
  }
  while (running > 0) {
    for (int l = 0; l < kLanes; ++l) {
      if (!active[l]) continue;
      const std::uint32_t v = tt[pos[l]];
      if (v & kStretchMark) {
        if (!stretch_done(l)) return false;
        continue;
      }
      if (out[l] == chunk_end(chunk[l]) - kChunk && !next_chunk(l)) return false;
      *--out[l] = static_cast<unsigned char>(v);
      pos[l] = v >> 8;
    }
  }
  // One ring from stretch 0 through every stretch, of nblock bytes in all.
  std::uint32_t s = 0, seen = 0;
  std::uint64_t total = 0;
  do {
    total += length[s];
    s = next_stretch[s];
  } while (s != 0 && ++seen < n_stretches);
  if (s != 0 || seen + 1 != n_stretches || total != nblock) return false;
  // Stretch 0 ends the text; each stretch's chunks hold its text from the end backwards.
  std::size_t at = nblock;
  s = 0;
  do {
    for (std::uint32_t c = head[s]; c != kNoChunk; c = chunk_next[c]) {
      at -= chunk_len[c];
      std::memcpy(text + at, chunk_end(c) - chunk_len[c], chunk_len[c]);
    }
    s = next_stretch[s];
  } while (s != 0);
  return true;
}

// Decodes one block whose header (magic and CRC) is read; appends its text to `out`.
// Returns false for a randomised block.
bool decode_block_body(BitReader& in, std::uint32_t max_block, std::uint32_t want_crc, std::vector<char>& out) {
  Scratch& sc = scratch();
  if (in.bit()) return false;  // randomised
  const std::uint32_t orig_ptr = in.get(24);

  // The bytes the block uses, as a 16 x 16 bitmap.
  unsigned char seq_to_byte[256];
  int in_use = 0;
  const std::uint32_t used16 = in.get(16);
  for (int i = 0; i < 16; ++i) {
    if (!(used16 & (0x8000u >> i))) continue;
    const std::uint32_t bits = in.get(16);
    for (int j = 0; j < 16; ++j)
      if (bits & (0x8000u >> j)) seq_to_byte[in_use++] = static_cast<unsigned char>(i * 16 + j);
  }
  if (in_use == 0) bad("block uses no bytes");
  const int alpha_size = in_use + 2;
  const std::uint32_t end_of_block = static_cast<std::uint32_t>(in_use + 1);

  const int groups = static_cast<int>(in.get(3));
  if (groups < 2 || groups > kMaxGroups) bad("table count out of range");
  const std::uint32_t n_selectors = in.get(15);
  if (n_selectors == 0) bad("no selectors");
  const std::uint32_t kept = std::min(n_selectors, kMaxSelectors);
  sc.selectors.resize(kept);
  {
    std::uint8_t order[kMaxGroups];
    for (int g = 0; g < groups; ++g) order[g] = static_cast<std::uint8_t>(g);
    for (std::uint32_t i = 0; i < n_selectors; ++i) {
      int j = 0;
      while (in.bit()) {
        if (++j >= groups) bad("selector out of range");
      }
      if (i < kept) {
        const std::uint8_t g = order[j];
        std::memmove(order + 1, order, static_cast<std::size_t>(j));
        order[0] = g;
        sc.selectors[i] = g;
      }
    }
  }
  if (in.overrun()) cut_short();

  std::uint8_t lengths[kMaxAlphabet];
  for (int g = 0; g < groups; ++g) {
    int len = static_cast<int>(in.get(5));
    for (int s = 0; s < alpha_size; ++s) {
      for (;;) {
        if (len < 1 || len > kMaxCodeLength) bad("code length out of range");
        if (!in.bit()) break;
        len += in.bit() ? -1 : 1;
      }
      lengths[s] = static_cast<std::uint8_t>(len);
    }
    if (in.overrun()) cut_short();
    sc.tables[g].build(lengths, alpha_size);
  }

  // Huffman symbols to move-to-front indexes to bytes. Entry i gets the byte and its rank among
  // the equal bytes before it (rank << 8 | byte); a run of RUNA/RUNB symbols, n > 1 copies of
  // one byte, leaves only its first entry, marked, and n in the next one.
  std::uint32_t* tt = sc.forward();
  std::uint32_t counts[256] = {};
  unsigned char mtf[256];
  std::memcpy(mtf, seq_to_byte, static_cast<std::size_t>(in_use));
  std::uint32_t nblock = 0;
  std::uint64_t run = 0, weight = 1;
  std::uint32_t group = 0;
  bool ended = false;
  while (!ended) {
    if (group >= kept) bad("symbols run past the last selector");
    const Table& t = sc.tables[sc.selectors[group++]];
    if (t.oversubscribed) bad("Huffman code lengths oversubscribed");
    for (int k = 0; k < kGroupSymbols; ++k) {
      // A refill leaves at least 57 bits, enough for two codes of up to 20 bits.
      if ((k & 1) == 0) in.refill();
      const std::uint32_t sym = t.decode(in);
      if (sym <= 1) {
        if (weight >= kMaxRunWeight) bad("run too long");
        run += weight << sym;
        weight <<= 1;
        continue;
      }
      if (run != 0) {
        if (run > max_block - nblock) bad("block longer than its declared size");
        const unsigned char b = mtf[0];
        const auto n = static_cast<std::uint32_t>(run);
        if (n == 1) {
          tt[nblock] = counts[b] << 8 | b;
        } else {
          tt[nblock] = kRunHeader | counts[b] << 8 | b;
          tt[nblock + 1] = n;
        }
        counts[b] += n;
        nblock += n;
        run = 0;
        weight = 1;
      }
      if (sym == end_of_block) {
        ended = true;
        break;
      }
      // sym < alpha_size, so the index is below in_use.
      const std::uint32_t idx = sym - 1;
      const unsigned char b = mtf[idx];
      move_to_front(mtf, idx);
      mtf[0] = b;
      if (nblock >= max_block) bad("block longer than its declared size");
      tt[nblock++] = counts[b]++ << 8 | b;
    }
    if (in.overrun()) cut_short();
  }
  if (orig_ptr >= nblock) bad("origin pointer out of range");

  // Inverse transform. counts sum to nblock, so every row below stays under nblock.
  if (sc.text.size() < nblock) sc.text.resize(nblock);
  std::uint32_t cf[256];
  {
    std::uint32_t sum = 0;
    for (int b = 0; b < 256; ++b) {
      cf[b] = sum;
      sum += counts[b];
    }
  }
  // The rows: each entry's rank plus cf of its byte. A run's entries are written here, whole.
  for (std::uint32_t i = 0; i < nblock;) {
    const std::uint32_t v = tt[i];
    const std::uint32_t b = v & 0xffu;
    if (v & kRunHeader) {
      const std::uint32_t n = tt[i + 1];
      fill_ranks(tt + i, n, static_cast<unsigned char>(b), ((v >> 8) & kRowMask) + cf[b]);
      i += n;
    } else {
      tt[i++] = v + (cf[b] << 8);
    }
  }
  unsigned char* text = sc.text.data();
  if (!walk_stretches(tt, nblock, orig_ptr, text, sc)) walk_one(tt, nblock, orig_ptr, text);

  if (undo_runs(text, nblock, out, sc.runs) != want_crc) bad("block CRC mismatch");
  return true;
}

}  // namespace
}  // namespace stream_decoder

namespace stream_decoder {
namespace {

std::uint32_t crc_by_tables(std::uint32_t crc, const unsigned char* p, std::size_t n) noexcept {
  const CrcTables& c = crc_tables();
  while (n >= 8) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + 4, 4);
    a = __builtin_bswap32(a) ^ crc;
    b = __builtin_bswap32(b);
    crc = c.t[7][a >> 24] ^ c.t[6][(a >> 16) & 0xff] ^ c.t[5][(a >> 8) & 0xff] ^ c.t[4][a & 0xff] ^
          c.t[3][b >> 24] ^ c.t[2][(b >> 16) & 0xff] ^ c.t[1][(b >> 8) & 0xff] ^ c.t[0][b & 0xff];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc << 8) ^ c.t[0][(crc >> 24) ^ *p++];
  return crc;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The CRC by carry-less multiplication, where the processor has it. With the text read as a
// polynomial (first bit highest), crc_update(c, D) = (c * x^8n + D * x^32) mod P, which is the
// update from 0 of D with c added into its first four bytes. Four 128-bit accumulators take every
// fourth 16-byte piece: moving a piece 512 bits on is multiplying its halves by x^576 and x^512
// mod P (32-bit constants), which keeps it congruent mod P. At the end the accumulators fold into
// one, whose 16 bytes (with the bytes left over) the tables finish.
struct FoldConstants {
  // {x^(k+64) mod P, x^k mod P} for k = 512 and k = 128.
  __m128i by512, by128;
  static std::uint64_t x_pow_mod(int k) {
    std::uint32_t r = 1;
    for (int i = 0; i < k; ++i) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
    return r;
  }
  FoldConstants()
      : by512(_mm_set_epi64x(static_cast<long long>(x_pow_mod(576)), static_cast<long long>(x_pow_mod(512)))),
        by128(_mm_set_epi64x(static_cast<long long>(x_pow_mod(192)), static_cast<long long>(x_pow_mod(128)))) {}
};

const FoldConstants& fold_constants() {
  static const FoldConstants k;
  return k;
}

// Byte 0 of a piece becomes the register's most significant byte.
inline __m128i byte_reversal() { return _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0); }

__attribute__((target("pclmul,ssse3"))) inline __m128i fold(__m128i a, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00));
}

__attribute__((target("pclmul,ssse3"))) std::uint32_t crc_by_folding(std::uint32_t crc, const unsigned char* p,
                                                                     std::size_t n) noexcept {
  const FoldConstants& k = fold_constants();
  const __m128i reverse = byte_reversal();
  auto piece = [p, reverse](std::size_t at) __attribute__((target("pclmul,ssse3"))) {
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)), reverse);
  };
  __m128i a0 = _mm_xor_si128(piece(0), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
  __m128i a1 = piece(16), a2 = piece(32), a3 = piece(48);
  std::size_t at = 64;
  for (; at + 64 <= n; at += 64) {
    a0 = _mm_xor_si128(fold(a0, k.by512), piece(at));
    a1 = _mm_xor_si128(fold(a1, k.by512), piece(at + 16));
    a2 = _mm_xor_si128(fold(a2, k.by512), piece(at + 32));
    a3 = _mm_xor_si128(fold(a3, k.by512), piece(at + 48));
  }
  __m128i a = _mm_xor_si128(fold(a0, k.by128), a1);
  a = _mm_xor_si128(fold(a, k.by128), a2);
  a = _mm_xor_si128(fold(a, k.by128), a3);
  for (; at + 16 <= n; at += 16) a = _mm_xor_si128(fold(a, k.by128), piece(at));
  unsigned char last[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(last), _mm_shuffle_epi8(a, reverse));
  return crc_by_tables(crc_by_tables(0, last, 16), p + at, n - at);
}

bool has_folding() noexcept {
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  return yes;
}
#endif

}  // namespace
}  // namespace stream_decoder

std::uint32_t bz2_crc_update(std::uint32_t crc, const unsigned char* p, std::size_t n) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  if (n >= 64 && stream_decoder::has_folding()) return stream_decoder::crc_by_folding(crc, p, n);
#endif
  return stream_decoder::crc_by_tables(crc, p, n);
}

StreamDecode decode_stream(const unsigned char* data, std::size_t size, std::vector<char>& out) {
  if (size < 4 || data[0] != 'B' || data[1] != 'Z' || data[2] != 'h' || data[3] < '1' || data[3] > '9')
    throw ByteSourceError(ByteSourceError::Kind::Data, "invalid bzip2 stream header");
  const std::uint32_t max_block = static_cast<std::uint32_t>(data[3] - '0') * 100000u;
  using stream_decoder::BitReader;
  const std::size_t start = out.size();
  BitReader in(data + 4, size - 4);
  std::uint32_t combined = 0;
  for (;;) {
    const std::uint64_t magic_hi = in.get(24);
    const std::uint64_t magic = magic_hi << 24 | in.get(24);
    const std::uint32_t crc = in.get(32);
    if (magic == stream_decoder::kEndMagic) {
      if (in.overrun()) stream_decoder::cut_short();
      if (crc != combined) stream_decoder::bad("stream CRC mismatch");
      return StreamDecode::Done;
    }
    if (in.overrun()) stream_decoder::cut_short();
    if (magic != stream_decoder::kBlockMagic) stream_decoder::bad("bad block header");
    if (!stream_decoder::decode_block_body(in, max_block, crc, out)) {
      out.resize(start);
      return StreamDecode::Randomised;
    }
    combined = (combined << 1 | combined >> 31) ^ crc;
  }
}

}  // namespace tovlex::parallel_bz2
