/*
 * Turns a typed column into a length-prefixed record and rebuilds the column from such a payload.
 * Writing picks the encoding from the column's variant, appends the payload straight to the
 * caller's buffer and fills in the payload length last. Reading dispatches on the encoding name,
 * checks sizes and offsets against the row count, and passes each part to loaders that copy it to
 * the heap or write it to a spill file and map that. A save refuses text that is not UTF-8, while
 * a load mends it and notes the rows. Spill file names draw on one counter shared by the whole
 * process.
 */
#include "engine/graph/storage/packed_codec.h"

#include "engine/util/huge_pages.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "engine/formats/codec/value_binary.h"
#include "engine/formats/codec/text_mending.h"
#include "engine/graph/storage/mended_text_log.h"
#include "engine/graph/storage/spill_dirs.h"
#include "engine/util/durable_file.h"
#include "engine/util/temp_dir.h"
#include "engine/util/utf8.h"

namespace tovlex {

using binary_codec::ByteView;
using binary_codec::Bytes;

// Whatever kind comes in, a file I/O error goes out, with the original I/O kind kept where there
// is one and Other where there is none. Since the message of an I/O error is reused as it stands,
// wrapping twice chains the contexts, outermost first.
EngineError annotate_io_error(std::string_view context, std::string_view path,
                              const EngineError& error) {
  // I/O errors carry their own text as the message; other kinds are shown whole.
  const std::string& inner = error.kind() == ErrorKind::FileIo ? error.message() : error.display();
  return EngineError::file_io(fmt::format("{} '{}': {}", context, path, inner),
                              error.io_kind().value_or(IoKind::Other));
}

namespace packed_codec {
namespace {

// Relaxed increments are enough: threads need distinct numbers from it, and no other data is
// published through it.
std::atomic<std::uint64_t> g_spill_counter{0};

// Callers rely on this not returning: code after a call may assume that the check passed.
[[noreturn]] void invalid(std::string msg) {
  throw EngineError::file_io(std::move(msg), IoKind::InvalidData);
}

// Makes the spill directory and its missing parents. New directories are private (0700):
// spilled columns are graph data that only this process reads.
void create_spill_dir(const std::string& dir) {
  // The checks below throw inside this block on purpose, so that their errors also gain the
  // context and the directory's path in the handler.
  try {
    mmap_detail::check_path(dir);
    spill_dirs::create_named_dir(dir);
    struct stat st {};
    // stat follows links, so the type, owner and mode tested here are those of the directory a
    // link leads to.
    if (::stat(dir.c_str(), &st) != 0) throw EngineError::io("reading", dir, errno);
    if (!S_ISDIR(st.st_mode)) throw EngineError::io("creating directory", dir, ENOTDIR);
    // Spill files hold graph data and are mapped back in: a directory that another user owns
    // or may write to could have its files swapped under us.
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      throw EngineError::file_io(
          "the directory must belong to the current user and be writable by no one else",
          IoKind::PermissionDenied);
  } catch (const EngineError& e) {
    throw annotate_io_error("creating the spill directory", dir, e);
  }
}

// Writes the bytes to a new spill file and returns its path.
std::string write_spill_file(ByteView bytes, const std::string& dir, std::string_view ext) {
  // Runs for each spilled part, not once per load, so a directory that was removed or had its mode
  // changed between two columns is made again or refused at the next one.
  create_spill_dir(dir);
  // Counter 7 with extension "off" gives "<dir>/column_7.off". The counter is shared by all
  // extensions, so the parts of one column get different numbers.
  std::string path = fmt::format("{}/column_{}.{}", dir,
                                 g_spill_counter.fetch_add(1, std::memory_order_relaxed), ext);
  try {
    DurableWriteOptions opts;
    opts.mode = 0600;
    opts.follow_links = false;
    opts.sync = false;  // scratch data: the mapping is shared, readers see the bytes either way
    write_file_atomic(path,
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                      opts);
  } catch (const EngineError& e) {
    throw annotate_io_error(fmt::format("writing a {}-byte spill column", bytes.size()), path, e);
  }
  return path;
}

// The caller must already know that `bytes` holds `count` elements: the heap branch passes on only
// a pointer and the count. With 8-byte elements, 32,768 of them (262,144 bytes) are spilled and
// 32,767 stay on the heap.
template <class T>
MmapOrVec<T> load_part_ext(ByteView bytes, std::uint64_t count, const SpillDir& spill_dir,
                           std::string_view ext) {
  if (!spill_dir || bytes.size() < kSpillThreshold)
    return MmapOrVec<T>::from_raw_bytes(bytes.data(), count);
  std::string path = write_spill_file(bytes, *spill_dir, ext);
  try {
    return MmapOrVec<T>::open_existing(path, count);
  } catch (const EngineError& e) {
    throw annotate_io_error("memory-mapping the spill column", path, e);
  }
}

template <class T>
MmapOrVec<T> load_checked(ByteView bytes, std::uint64_t count, const SpillDir& spill_dir,
                          std::string_view name, std::string_view ext) {
  std::uint64_t want = count * sizeof(T);
  // The count is tested on its own because the product can wrap: 2^61 elements of 8 bytes would
  // give 0 and match an empty buffer. The length must match exactly, so a part that is too long is
  // refused like one that is too short.
  if (count > std::numeric_limits<std::uint64_t>::max() / sizeof(T) || bytes.size() != want)
    invalid(fmt::format("packed column '{}.{}' has {} bytes; expected {}", name, ext, bytes.size(),
                        want));
  return load_part_ext<T>(bytes, count, spill_dir, ext);
}

// ---- writing -----------------------------------------------------------------------------

void put_u16(Bytes& out, std::uint16_t v) {
  // Shifts put the low byte first on any host: 0x0102 is stored as 02 01.
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Overwrites eight bytes that must already exist; it never grows the buffer.
void put_u64_at(Bytes& out, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_name(Bytes& out, std::string_view s) {
  // Tested before anything is appended, since the cast to 16 bits would otherwise cut the length.
  // The column name is the first thing a record writes, so a refused name leaves the buffer as it
  // was.
  if (s.size() > 0xFFFF)
    throw EngineError::file_io(
        fmt::format("column name of {} bytes is longer than the 65535 bytes a record can hold",
                    s.size()),
        IoKind::InvalidInput);
  put_u16(out, static_cast<std::uint16_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// Copies the elements as they lie in memory, so the little-endian record format holds only on a
// little-endian host.
template <class T>
void put_array(Bytes& out, const MmapOrVec<T>& a) {
  auto b = a.as_bytes();
  const auto* p = reinterpret_cast<const std::uint8_t*>(b.data());
  out.insert(out.end(), p, p + b.size());
}

void put_span(Bytes& out, std::span<const std::uint8_t> s) {
  out.insert(out.end(), s.begin(), s.end());
}

// Header with a zero payload length; returns where the length goes.
std::size_t begin_record(Bytes& out, std::string_view name, std::string_view encoding) {
  put_name(out, name);
  put_name(out, encoding);
  // An index rather than a pointer, because the buffer may move while the payload is appended.
  std::size_t at = out.size();
  out.resize(out.size() + 8, 0);
  return at;
}

// Call it after the last payload byte and before the next record starts. The length leaves out its
// own eight bytes: with the field at 20 and the buffer ending at 60, it is 32.
void end_record(Bytes& out, std::size_t len_at) {
  put_u64_at(out, len_at, out.size() - len_at - 8);
}

// Whether `v` holds a text that is not UTF-8 (in a list or map too).
bool holds_text_not_utf8(const Value& v) {
  if (v.is_string()) return !is_valid_utf8(v.as_str());
  if (v.is_list()) {
    for (const Value& e : v.as_list())
      if (holds_text_not_utf8(e)) return true;
  } else if (v.is_map()) {
    // Keys are text too, so a map with a bad key counts even if its value is a number.
    for (const PropEntry& e : v.as_map()->entries())
      if (!is_valid_utf8(e.name) || holds_text_not_utf8(e.value)) return true;
  }
  return false;
}

// The graph keeps only UTF-8 text and a load refuses any other, so a save that met such a text
// writes nothing rather than a file that would not open.
[[noreturn]] void refuse_text_not_utf8(std::string_view name, std::optional<std::size_t> row) {
  throw EngineError::file_io(
      fmt::format("column '{}' holds a text that is not UTF-8{}, which a load would refuse, so "
                  "nothing was saved. Set that value to a UTF-8 text, then save again",
                  name, row ? fmt::format(" (row {})", *row) : std::string()),
      IoKind::InvalidInput);
}

void check_string_column_text(std::string_view name, const StringColumnData& c) {
  const auto data = c.data.as_slice();
  const std::string_view all(reinterpret_cast<const char*>(data.data()), data.size());
  bool bad_edit = false;
  // An edit is tested here even if its row is null; that only brings on the row scan, which passes
  // over null rows.
  for (const auto& [row, text] : c.edits) bad_edit = bad_edit || !is_valid_utf8(text);
  // One pass over all the stored text and the edits settles the usual case. The slower row scan is
  // there to name the row in the error.
  if (!bad_edit && is_valid_utf8(all)) return;
  const auto offsets = c.offsets.as_slice();
  const auto nulls = c.nulls.as_slice();
  for (std::size_t i = 0; i < nulls.size(); ++i) {
    if (nulls[i] != 0) continue;
    // An edit replaces the stored text of its row, so for an edited row only the edit is tested
    // and the old bytes are ignored.
    auto it = c.edits.find(static_cast<std::uint32_t>(i));
    if (it != c.edits.end()) {
      if (!is_valid_utf8(it->second)) refuse_text_not_utf8(name, i);
    } else if (i + 1 < offsets.size() && offsets[i] <= offsets[i + 1] &&
               offsets[i + 1] <= all.size() &&
               !is_valid_utf8(all.substr(offsets[i], offsets[i + 1] - offsets[i]))) {
      refuse_text_not_utf8(name, i);
    }
  }
  // Only bytes no row reaches are bad: they are not written.
}

void write_string_payload(Bytes& out, const StringColumnData& c) {
  // Without edits the three arrays already have the payload's layout and are copied as they are.
  if (c.edits.empty()) {
    put_array(out, c.offsets);
    put_span(out, c.data.as_slice());
    put_array(out, c.nulls);
    return;
  }
  // Rebuild with the edits applied; null rows come out empty.
  auto offsets = c.offsets.as_slice();
  auto data = c.data.as_slice();
  auto nulls = c.nulls.as_slice();
  std::vector<std::uint64_t> new_offsets;
  new_offsets.reserve(nulls.size() + 1);
  Bytes new_data;
  new_data.reserve(data.size());
  new_offsets.push_back(0);
  for (std::size_t i = 0; i < nulls.size(); ++i) {
    // The null flag wins over an edit: a row flagged null gets no bytes even if the edits hold a
    // text for it.
    if (nulls[i] == 0) {
      auto it = c.edits.find(static_cast<std::uint32_t>(i));
      if (it != c.edits.end()) {
        // An unedited row whose offsets are missing, reversed or past the data is written as an
        // empty text, so the copy never reads out of range.
        new_data.insert(new_data.end(), it->second.begin(), it->second.end());
      } else if (i + 1 < offsets.size() && offsets[i] <= offsets[i + 1] &&
                 offsets[i + 1] <= data.size()) {
        new_data.insert(new_data.end(), data.begin() + static_cast<std::ptrdiff_t>(offsets[i]),
                        data.begin() + static_cast<std::ptrdiff_t>(offsets[i + 1]));
      }
    }
    // Pushed for null rows too, so that row i always spans offsets i to i+1. Rows "ab", null and
    // an edit "xyz" give the offsets 0, 2, 2, 5.
    new_offsets.push_back(new_data.size());
  }
  const auto* op = reinterpret_cast<const std::uint8_t*>(new_offsets.data());
  out.insert(out.end(), op, op + new_offsets.size() * 8);
  put_span(out, new_data);
  put_span(out, nulls);
}

// ---- reading -----------------------------------------------------------------------------

std::uint64_t read_u64_le(const std::uint8_t* p) {
  // Copied byte by byte because the payload may start at any address, where a direct 64-bit load
  // could be misaligned.
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

template <class T>
FixedColumnData<T> read_fixed(ByteView p, std::uint32_t rows, const SpillDir& spill_dir,
                              std::string_view name, std::string_view encoding,
                              std::string_view ext) {
  std::uint64_t n = rows;
  // Three doubles need 27 bytes: 24 of values and 3 flags. The row count has 32 bits, so this
  // 64-bit product cannot overflow.
  std::uint64_t need = n * (sizeof(T) + 1);
  if (p.size() < need)
    invalid(fmt::format("column '{}' ({}): blob too small ({} < {})", name, encoding, p.size(),
                        need));
  std::uint64_t vbytes = n * sizeof(T);
  FixedColumnData<T> out;
  // The null flags are checked before anything is spilled.
  ByteView null_bytes = p.subspan(static_cast<std::size_t>(vbytes));
  // The test above proves only that there are enough bytes; this one refuses a payload with bytes
  // left over.
  if (null_bytes.size() != n)
    invalid(fmt::format("packed column '{}.{}' has {} bytes; expected {}", name, "null",
                        null_bytes.size(), n));
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    out.data = load_checked<std::uint8_t>(p.first(static_cast<std::size_t>(vbytes)), n, spill_dir,
                                          name, ext);
  } else {
    out.data = load_part_ext<T>(p.first(static_cast<std::size_t>(vbytes)), n, spill_dir, ext);
  }
  out.nulls = load_bytes_part(null_bytes, n, spill_dir, name, "null");
  return out;
}

FixedColumnData<std::int64_t> read_int64_delta(ByteView p, std::uint32_t rows,
                                               const SpillDir& spill_dir, std::string_view name) {
  std::uint64_t n = rows;
  // Each row takes at least one varint byte and one null byte. Testing this first also ties the
  // reserve below to the bytes really present, not to the claimed row count alone.
  if (p.size() < 2 * n)
    invalid(fmt::format("delta-varint column has {} bytes; {} rows need at least {}", p.size(), n,
                        2 * n));
  std::vector<std::int64_t> values;
  values.reserve(static_cast<std::size_t>(n));
  std::size_t pos = 0;
  // Unsigned, so that the sum wraps the way the encoder's differences do: a step from the largest
  // to the smallest int64 is stored as a delta of 1.
  std::uint64_t running = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t z = 0;
    for (int k = 0;; ++k) {
      if (pos >= p.size()) invalid("delta-varint column ends mid-value");
      std::uint8_t b = p[pos++];
      // Nine bytes carry 63 bits, so a tenth can add only the top bit and must be the last.
      if (k == 9) {
        if (b & 0x80) invalid("delta-varint column has an over-long varint");
        z |= static_cast<std::uint64_t>(b & 0x01) << 63;
        break;
      }
      // Low groups come first: AC 02 gives 44 + (2 << 7) = 300, which unzigzags to a delta of 150.
      z |= static_cast<std::uint64_t>(b & 0x7F) << (7 * k);
      if ((b & 0x80) == 0) break;
    }
    running += static_cast<std::uint64_t>(binary_codec::unzigzag64(z));
    values.push_back(static_cast<std::int64_t>(running));
  }
  // Where the flags start is known only once all the varints are read, so their exact count is
  // checked here rather than up front.
  std::size_t remaining = p.size() - pos;
  if (remaining != n)
    invalid(fmt::format("delta-varint column has {} trailing null bytes; expected {}", remaining,
                        n));
  FixedColumnData<std::int64_t> out;
  ByteView value_bytes(reinterpret_cast<const std::uint8_t*>(values.data()), values.size() * 8);
  out.data = load_i64_part(value_bytes, n, spill_dir, name);
  out.nulls = load_bytes_part(p.subspan(pos), n, spill_dir, name, "null");
  return out;
}

// A string column whose bytes are not all UTF-8, as an earlier release could save one: each
// row's text is read with U+FFFD in place of its bad bytes, and the rows so changed are listed
// in the thread's MendedTextLog. The offsets must only be in order and in range here: a cut may
// fall inside a bad sequence.
StringColumnData read_string_repairing(ByteView p, std::uint64_t n, std::uint64_t off_bytes,
                                       ByteView data, const SpillDir& spill_dir,
                                       std::string_view name) {
  // The caller has already checked that the payload holds n + 1 offsets, then the data, then n
  // flags, so the reads below need no length tests of their own.
  std::vector<std::uint32_t> repaired;
  std::vector<std::uint64_t> offsets;
  offsets.reserve(static_cast<std::size_t>(n + 1));
  Bytes text;
  // Mending can lengthen the text, as U+FFFD takes three bytes; the extra half is only a guess
  // that saves regrowth.
  text.reserve(data.size() + data.size() / 2);
  std::uint64_t prev = read_u64_le(p.data());
  if (prev != 0) invalid(fmt::format("column '{}' has invalid string offset at index {}", name, 0));
  offsets.push_back(0);
  for (std::uint64_t i = 1; i <= n; ++i) {
    const std::uint64_t o = read_u64_le(p.data() + 8 * i);
    // `prev` and `o` count bytes of the original data, while the offsets being built count bytes
    // of the mended text. The two must not be mixed.
    if (o < prev || o > data.size())
      invalid(fmt::format("column '{}' has invalid string offset at index {}", name, i));
    const std::string_view cell(reinterpret_cast<const char*>(data.data() + prev), o - prev);
    if (is_valid_utf8(cell)) {
      text.insert(text.end(), cell.begin(), cell.end());
    } else {
      const std::string fixed = utf8_lossy(cell);
      text.insert(text.end(), fixed.begin(), fixed.end());
      // The loop runs over end offsets, so the text just read belongs to row i - 1.
      repaired.push_back(static_cast<std::uint32_t>(i - 1));
    }
    // A row of "a" and one bad byte grows from 2 to 4 bytes, which moves every later offset up by
    // 2.
    offsets.push_back(text.size());
    prev = o;
  }
  StringColumnData out;
  const auto* op = reinterpret_cast<const std::uint8_t*>(offsets.data());
  out.offsets = load_u64_part(ByteView(op, offsets.size() * 8), n + 1, spill_dir, name);
  out.data = spill_column(text, spill_dir, "str");
  // The flags are found by the original data size, since the payload itself has not changed.
  out.nulls = load_bytes_part(p.subspan(static_cast<std::size_t>(off_bytes + data.size())), n,
                              spill_dir, name, "null");
  // Noted last, so a column that fails to load leaves no entry in the log.
  MendedTextLog::note(name, std::move(repaired));
  return out;
}

StringColumnData read_string(ByteView p, std::uint32_t rows, const SpillDir& spill_dir,
                             std::string_view name) {
  std::uint64_t n = rows;
  std::uint64_t off_bytes = 8 * n + 8;
  if (p.size() < off_bytes)
    invalid(fmt::format("column '{}' (string): blob too small for offsets ({} < {})", name,
                        p.size(), off_bytes));
  // The last offset doubles as the data size. Rows "hi" and "é" have the offsets 0, 2, 4 (24
  // bytes), then 4 bytes of text and 2 flags, 30 in all.
  std::uint64_t d = read_u64_le(p.data() + 8 * n);
  // Keeps d + n from wrapping round to a small sum that could match the bytes left.
  if (d > std::numeric_limits<std::uint64_t>::max() - n) invalid("string data size overflow");
  std::uint64_t rest = p.size() - off_bytes;
  if (rest != d + n)
    invalid(fmt::format("column '{}' (string): data+nulls has {} bytes; expected {}", name, rest,
                        d + n));
  ByteView data = p.subspan(static_cast<std::size_t>(off_bytes), static_cast<std::size_t>(d));
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // Checking all the text in one pass is enough for the rows as well, provided that no offset cuts
  // a character, which the loop below makes sure of.
  if (!is_valid_utf8(text))
    return read_string_repairing(p, n, off_bytes, data, spill_dir, name);
  std::uint64_t prev = read_u64_le(p.data());
  if (prev != 0) invalid(fmt::format("column '{}' has invalid string offset at index {}", name, 0));
  for (std::uint64_t i = 1; i <= n; ++i) {
    std::uint64_t o = read_u64_le(p.data() + 8 * i);
    // A byte of the form 10xxxxxx continues a character, so no row may start there: in "é" (C3 A9)
    // offset 1 is refused. The test for o == d comes first because there is no byte at d to look
    // at.
    bool ok = o >= prev && o <= d && (o == d || (data[static_cast<std::size_t>(o)] & 0xC0) != 0x80);
    if (!ok) invalid(fmt::format("column '{}' has invalid string offset at index {}", name, i));
    prev = o;
  }
  StringColumnData out;
  out.offsets = load_u64_part(p.first(static_cast<std::size_t>(off_bytes)), n + 1, spill_dir, name);
  out.data = spill_column(data, spill_dir, "str");
  out.nulls = load_bytes_part(p.subspan(static_cast<std::size_t>(off_bytes + d)), n, spill_dir,
                              name, "null");
  return out;
}

// A mixed column one value at a time with its texts mended, to learn which rows held text that
// is not UTF-8 (the fast read refused the column for it).
std::vector<Value> read_mixed_mending(ByteView p, std::uint32_t rows, std::string_view name) {
  // Must stay alive for the whole decode: its running count is what tells which rows were mended.
  binary_codec::TextMending mending;
  std::vector<std::uint32_t> repaired;
  std::vector<Value> out = binary_codec::decode(p, p.size(), p.size(), p.size(), [&](binary_codec::Reader& r) {
    const std::uint64_t n = r.len();
    std::vector<Value> values;
    values.reserve(n == rows && n <= r.remaining() ? static_cast<std::size_t>(n)
                                                   : r.list_reserve(n, sizeof(Value)));
    for (std::uint64_t i = 0; i < n; ++i) {
      // Comparing the count before and after a value catches bad text at any depth inside it and
      // lists the row once, however many of its texts were mended.
      const std::size_t before = mending.mended();
      values.push_back(binary_codec::read_value(r));
      if (mending.mended() != before) repaired.push_back(static_cast<std::uint32_t>(i));
    }
    return values;
  });
  // Reached only when the whole list decoded, so a failed second read notes nothing.
  MendedTextLog::note(name, std::move(repaired));
  return out;
}

MixedColumnData read_mixed(ByteView p, std::uint32_t rows, std::string_view name,
                           std::string_view encoding) {
  MixedColumnData out;
  try {
    // As a value list is read, except that a count equal to the row count reserves every row at
    // once (each value takes at least one byte, so the bytes present bound it): growing a list
    // of a million values by doubling moves every value several times.
    out.values = binary_codec::decode(p, p.size(), p.size(), p.size(), [rows](binary_codec::Reader& r) {
      const std::uint64_t n = r.len();
      std::vector<Value> values;
      values.reserve(n == rows && n <= r.remaining() ? static_cast<std::size_t>(n)
                                                     : r.list_reserve(n, sizeof(Value)));
      prepare_growth_for_fill(values);
      binary_codec::read_values_into(r, n, values);
      return values;
    });
  } catch (const binary_codec::BinaryCodecError& e) {
    bool mended = false;
    const std::string_view bad_text =
        binary_codec::compact_error_text(binary_codec::CompactErrorKind::BadUtf8);
    // The error is recognised by its wording, so the codec's text for bad UTF-8 must stay part of
    // the message for the mending read to be tried. Other errors are final.
    if (e.message().find(bad_text) != std::string::npos) {
      try {
        out.values = read_mixed_mending(p, rows, name);
        mended = true;
      } catch (const binary_codec::BinaryCodecError&) {
      }
    }
    // If the mending read fails too, its error is dropped and the first one is reported.
    if (!mended)
      throw EngineError::file_io(fmt::format("codec error for '{}': {}", name, e.what()),
                                 IoKind::Other);
  }
  // Every writer emits one value per row; a list of another length would shift later rows
  // onto the wrong nodes, so it is refused rather than loaded.
  if (out.values.size() != rows)
    invalid(fmt::format("column '{}' ({}): holds {} values; expected {}", name, encoding,
                        out.values.size(), rows));
  return out;
}

}  // namespace

// ---- public ------------------------------------------------------------------------------

void encode_int64_deltas(std::span<const std::int64_t> values, Bytes& out) {
  // Starting at 0 makes the first delta the value itself. The values 100, 101, 99 give the deltas
  // 100, 1, -2, zigzagged to 200, 2, 3 and stored in 4 bytes instead of 24. The subtraction is
  // unsigned so that it may wrap.
  std::uint64_t prev = 0;
  for (std::int64_t v : values) {
    std::uint64_t cur = static_cast<std::uint64_t>(v);
    binary_codec::put_varint(out, binary_codec::zigzag64(static_cast<std::int64_t>(cur - prev)));
    prev = cur;
  }
}

void write_column(Bytes& out, std::string_view name, const TypedColumn& typed, bool allow_delta) {
  const ColumnData& column = typed.data();
  // Relies on int64 being the first alternative of the variant: were the order changed, the
  // std::get below would throw.
  if (allow_delta && column.index() == 0) {
    const auto& c = std::get<FixedColumnData<std::int64_t>>(column);
    std::uint64_t m = c.data.len();
    // The upper bound keeps 8 * m from overflowing in the size comparison. An empty column, or one
    // whose flags do not match its values in number, goes out under the plain encoding.
    if (m > 0 && m == c.nulls.len() && m < (1ull << 61)) {
      // Encoded on the side, because the encoding name precedes the payload and the choice depends
      // on the finished size.
      Bytes scratch;
      encode_int64_deltas(c.data.as_slice(), scratch);
      // The null flags cost the same either way, so only the value bytes are compared. A tie stays
      // plain: a single value that needs 8 varint bytes is written as "int64".
      if (scratch.size() < 8 * m) {
        put_array(scratch, c.nulls);
        std::size_t at = begin_record(out, name, "int64d");
        out.insert(out.end(), scratch.begin(), scratch.end());
        end_record(out, at);
        return;
      }
    }
  }
  // From here on the record is begun in the caller's buffer. If a text is refused below, that
  // unfinished record stays there, so a caller that catches the error must not go on using the
  // buffer as it stands.
  std::size_t at = begin_record(out, name, typed_column_kind_name(typed_column_kind(column)));
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, StringColumnData>) {
          check_string_column_text(name, c);
          write_string_payload(out, c);
        } else if constexpr (std::is_same_v<C, MixedColumnData>) {
          try {
            binary_codec::Writer w(out);
            binary_codec::write_value_list(w, c.values);
          } catch (const binary_codec::CompactError& e) {
            if (e.kind() == binary_codec::CompactErrorKind::BadUtf8) {
              // The codec's error does not say which value was at fault, so the values are
              // searched again for the first row with bad text.
              std::optional<std::size_t> row;
              for (std::size_t i = 0; i < c.values.size() && !row; ++i)
                if (holds_text_not_utf8(c.values[i])) row = i;
              refuse_text_not_utf8(name, row);
            }
            auto codec_error = binary_codec::BinaryCodecError::encode(e.what());
            throw EngineError::file_io(fmt::format("column codec error: {}", codec_error.text()),
                                       IoKind::Other);
          }
        } else {
          // Values first, then flags: the order in which read_fixed splits the payload.
          put_array(out, c.data);
          put_array(out, c.nulls);
        }
      },
      column);
  end_record(out, at);
}

// An encoding name that matches none of the tests is read as a value list, so a wrong name shows
// up as a codec or row count error rather than as an unknown encoding. A new encoding needs its
// test before the last line.
TypedColumn read_column(std::string_view encoding, ByteView payload, std::uint32_t rows,
                        const SpillDir& spill_dir, std::string_view name) {
  if (encoding == "int64")
    return TypedColumn(read_fixed<std::int64_t>(payload, rows, spill_dir, name, encoding, "i64"));
  if (encoding == "int64d") return TypedColumn(read_int64_delta(payload, rows, spill_dir, name));
  if (encoding == "float64")
    return TypedColumn(read_fixed<double>(payload, rows, spill_dir, name, encoding, "f64"));
  if (encoding == "uniqueid")
    return TypedColumn(read_fixed<std::uint32_t>(payload, rows, spill_dir, name, encoding, "u32"));
  if (encoding == "date" || encoding == "datetime")
    return TypedColumn(read_fixed<std::int32_t>(payload, rows, spill_dir, name, encoding, "i32"));
  if (encoding == "bool" || encoding == "boolean")
    return TypedColumn(read_fixed<std::uint8_t>(payload, rows, spill_dir, name, encoding, "bool"));
  if (encoding == "string")
    return TypedColumn(read_string(payload, rows, spill_dir, name));
  return TypedColumn(read_mixed(payload, rows, name, encoding));
}

MmapOrVec<std::uint8_t> load_bytes_part(ByteView bytes, std::uint64_t count,
                                        const SpillDir& spill_dir, std::string_view name,
                                        std::string_view ext) {
  return load_checked<std::uint8_t>(bytes, count, spill_dir, name, ext);
}

MmapOrVec<std::int64_t> load_i64_part(ByteView bytes, std::uint64_t count,
                                      const SpillDir& spill_dir, std::string_view name) {
  return load_checked<std::int64_t>(bytes, count, spill_dir, name, "i64");
}

// `count` is the number of elements, not of rows: the offsets of n string rows are n + 1.
MmapOrVec<std::uint64_t> load_u64_part(ByteView bytes, std::uint64_t count,
                                       const SpillDir& spill_dir, std::string_view name) {
  return load_checked<std::uint64_t>(bytes, count, spill_dir, name, "off");
}

MmapBytes spill_column(ByteView bytes, const SpillDir& spill_dir, std::string_view ext) {
  // An empty buffer is below the threshold and so stays on the heap; no empty file is ever mapped.
  if (!spill_dir || bytes.size() < kSpillThreshold) return MmapBytes::new_heap(bytes);
  std::string path = write_spill_file(bytes, *spill_dir, ext);
  try {
    return MmapBytes::open_existing(path, bytes.size());
  } catch (const EngineError& e) {
    throw annotate_io_error("memory-mapping the spill column", path, e);
  }
}

}  // namespace packed_codec
}  // namespace tovlex
