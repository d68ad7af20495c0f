/*
 * Writes and reads the compact binary encoding. Writer appends to a byte vector and Reader moves
 * pos_ through a borrowed view, reporting malformed data by throwing CompactError. Texts and byte
 * runs are a varint length followed by the bytes, and floats are their raw bytes. Reader::raw does
 * the bounds check for floats, texts and byte runs. A TextMending object alive on the thread
 * changes how Reader::str treats text that is not UTF-8.
 */
#include "engine/formats/codec/compact.h"
#include "engine/formats/codec/text_mending.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace tovlex::binary_codec {

// The float functions copy the machine's own bytes with memcpy, so a big-endian build would write
// them reversed and could not share data with other builds.
static_assert(std::endian::native == std::endian::little, "floats are written in native order");

std::string_view compact_error_text(CompactErrorKind kind) noexcept {
  switch (kind) {
    case CompactErrorKind::UnsupportedFeature:
      return "This feature is not supported by the compact encoding and never will be";
    case CompactErrorKind::FeaturePending:
      return "This feature is planned for the compact encoding but is not supported yet";
    case CompactErrorKind::BufferFull: return "The serialize buffer is full";
    case CompactErrorKind::LengthUnknown: return "The length of a sequence must be known";
    case CompactErrorKind::UnexpectedEnd: return "Hit the end of buffer, expected more data";
    case CompactErrorKind::BadVarint:
      return "Found a varint that didn't terminate. Is the integer type too big for this platform?";
    case CompactErrorKind::BadBool: return "Found a bool that wasn't 0 or 1";
    case CompactErrorKind::BadChar: return "Found an invalid unicode char";
    case CompactErrorKind::BadUtf8: return "Tried to parse invalid utf-8";
    case CompactErrorKind::BadOptionTag: return "Found an Option discriminant that wasn't 0 or 1";
    case CompactErrorKind::BadVariantIndex:
      return "Found an enum variant index larger than the largest 32-bit value";
    case CompactErrorKind::BadEncoding: return "The original data was not well encoded";
    case CompactErrorKind::BadChecksum: return "Bad CRC while deserializing";
    case CompactErrorKind::WriteCustom: return "Serialization error";
    case CompactErrorKind::ReadCustom: return "Deserialization error";
    case CompactErrorKind::TextFormatFailed:
      return "Formatting a value as text failed while writing";
  }
  // Reached only when `kind` holds a value that is not a named enumerator.
  return "Deserialization error";
}

// ---- BinaryCodecError --------------------------------------------------------------------

BinaryCodecError BinaryCodecError::encode(std::string message) {
  BinaryCodecError e(BinaryCodecErrorKind::Encode);
  // Only encode and decode fill codec_ and message_; the other factories fill size_, and two of
  // them limit_. Each builds text_ at once, so it is ready when the error is reported.
  e.codec_ = std::string(kCompactCodecName);
  e.message_ = std::move(message);
  e.text_ = fmt::format("{} encode failed: {}", e.codec_, e.message_);
  return e;
}

BinaryCodecError BinaryCodecError::decode(std::string message) {
  BinaryCodecError e(BinaryCodecErrorKind::Decode);
  e.codec_ = std::string(kCompactCodecName);
  e.message_ = std::move(message);
  e.text_ = fmt::format("{} decode failed: {}", e.codec_, e.message_);
  return e;
}

BinaryCodecError BinaryCodecError::payload_too_large(std::uint64_t size, std::uint64_t limit) {
  BinaryCodecError e(BinaryCodecErrorKind::PayloadTooLarge);
  e.size_ = size;
  e.limit_ = limit;
  e.text_ = fmt::format("payload is {} bytes; limit is {}", size, limit);
  return e;
}

BinaryCodecError BinaryCodecError::allocation_too_large(std::uint64_t size, std::uint64_t limit) {
  BinaryCodecError e(BinaryCodecErrorKind::AllocationTooLarge);
  e.size_ = size;
  e.limit_ = limit;
  e.text_ = fmt::format("payload allocation is {} bytes; limit is {}", size, limit);
  return e;
}

BinaryCodecError BinaryCodecError::trailing_bytes(std::uint64_t count) {
  BinaryCodecError e(BinaryCodecErrorKind::TrailingBytes);
  e.size_ = count;
  e.text_ = fmt::format("payload has {} trailing bytes", count);
  return e;
}

BinaryCodecError BinaryCodecError::unknown_codec_version(std::uint8_t tag) {
  BinaryCodecError e(BinaryCodecErrorKind::UnknownCodecVersion);
  // size_ carries the tag itself here, not a length; trailing_bytes likewise uses it for a count.
  e.size_ = tag;
  e.text_ = fmt::format("unknown binary codec version {}", static_cast<unsigned>(tag));
  return e;
}

void check_codec_tag(std::uint8_t tag) {
  // Only an exact match passes, so a lower tag is refused just as a higher one is.
  if (tag != kCompactCodecTag) throw BinaryCodecError::unknown_codec_version(tag);
}

// ---- Writer ------------------------------------------------------------------------------

void Writer::f32(float v) {
  std::uint8_t b[4];
  std::memcpy(b, &v, 4);
  out_->insert(out_->end(), b, b + 4);
}

void Writer::f64(double v) {
  std::uint8_t b[8];
  std::memcpy(b, &v, 8);
  out_->insert(out_->end(), b, b + 8);
}

void Writer::str(std::string_view s) {
  // A reader refuses a text that is not UTF-8, so none is written (BadUtf8 instead).
  if (!is_utf8(s)) throw CompactError(CompactErrorKind::BadUtf8);
  // The UTF-8 check comes before this write, so a refused text leaves the buffer as it was. The
  // length counts bytes, not characters: one two-byte character gives 2.
  put_varint(*out_, s.size());
  out_->insert(out_->end(), s.begin(), s.end());
}

void Writer::bytes(ByteView b) {
  // The layout is the same as for a text but without the UTF-8 check; nothing in the output tells
  // the two apart, so the reader must call the matching method.
  put_varint(*out_, b.size());
  out_->insert(out_->end(), b.begin(), b.end());
}

// ---- Reader ------------------------------------------------------------------------------

std::uint32_t Reader::u32() {
  // Each byte gives seven bits, lowest group first, and its top bit says that another follows:
  // 0xAC 0x02 gives 0x2C + (2 << 7) = 44 + 256 = 300.
  std::uint32_t v = 0;
  for (int i = 0; i < 5; ++i) {
    std::uint8_t b = u8();
    // Four bytes supply 28 bits, so the fifth may add only four more. The limit also rejects a set
    // continuation bit, which is why the loop cannot run out.
    if (i == 4 && b > 0x0F) throw CompactError(CompactErrorKind::BadVarint);
    v |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  throw CompactError(CompactErrorKind::BadVarint);  // unreachable: the fifth byte is checked
}

std::uint64_t Reader::u64() {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    std::uint8_t b = u8();
    // Nine bytes supply 63 bits, leaving one for the tenth, which may only be 0 or 1.
    if (i == 9 && b > 0x01) throw CompactError(CompactErrorKind::BadVarint);
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  throw CompactError(CompactErrorKind::BadVarint);
}

float Reader::f32() {
  // raw checks that all four bytes are there before the copy, and memcpy does not need them to be
  // aligned.
  auto b = raw(4);
  float v;
  std::memcpy(&v, b.data(), 4);
  return v;
}

double Reader::f64() {
  auto b = raw(8);
  double v;
  std::memcpy(&v, b.data(), 8);
  return v;
}

bool Reader::boolean() {
  std::uint8_t b = u8();
  // Other nonzero bytes are refused instead of read as true, so a reader that has lost its place
  // is more likely to notice.
  if (b > 1) throw CompactError(CompactErrorKind::BadBool);
  return b == 1;
}

bool Reader::option() {
  std::uint8_t b = u8();
  if (b > 1) throw CompactError(CompactErrorKind::BadOptionTag);
  return b == 1;
}

ByteView Reader::raw(std::uint64_t n) {
  // The comparison is made on the full 64-bit count, before the casts and the addition, so a huge
  // length cannot wrap round. On failure pos_ does not move. The returned view points into the
  // input, which must outlive it.
  if (n > remaining()) throw CompactError(CompactErrorKind::UnexpectedEnd);
  ByteView v = data_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return v;
}

ByteView Reader::bytes() { return raw(len()); }

std::string_view Reader::str() {
  ByteView b = bytes();
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  if (!is_utf8(s)) {
    // The result normally points into the input, but a mended text points into storage held by the
    // TextMending object and must not be used after that object is gone.
    if (TextMending* mending = TextMending::current()) return mending->keep(s);
    throw CompactError(CompactErrorKind::BadUtf8);
  }
  return s;
}

std::size_t Reader::list_reserve(std::uint64_t count, std::size_t elem_size) const noexcept {
  // The result is only a hint for reserving memory. A count above the bytes left, say 1000 with 10
  // remaining, reserves nothing, so a corrupt length does not cause a large allocation before any
  // element is read.
  if (count > remaining()) return 0;
  // Raising the size to at least 1 avoids a division by zero; an element larger than the whole
  // budget gives a cap of 0.
  std::size_t cap = kPreallocBudget / std::max<std::size_t>(elem_size, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, cap));
}

std::size_t Reader::map_reserve(std::uint64_t count, std::size_t entry_size) noexcept {
  // Bytes left are not considered here, so the budget alone bounds the reservation.
  std::size_t cap = kPreallocBudget / std::max<std::size_t>(entry_size, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, cap));
}

Reader::DepthGuard::DepthGuard(Reader& r, unsigned limit) : r_(r) {
  // The test comes before the increment because a constructor that throws gets no destructor call,
  // and depth_ would stay raised. With a limit of 2, depths 0 and 1 pass and a third nested guard
  // throws.
  if (r_.depth_ >= limit) throw CompactError(CompactErrorKind::ReadCustom);
  ++r_.depth_;
}

// ---- UTF-8 -------------------------------------------------------------------------------

namespace {
// The innermost TextMending alive on this thread, or null, in which case Reader::str throws on bad
// text.
thread_local TextMending* t_mending = nullptr;
}  // namespace

// The previous object is saved and put back by the destructor, so these objects must end in
// reverse order of creation and on the thread that made them, as local variables do.
TextMending::TextMending() noexcept : outer_(t_mending) { t_mending = this; }
TextMending::~TextMending() { t_mending = outer_; }
TextMending* TextMending::current() noexcept { return t_mending; }
std::string_view TextMending::keep(std::string_view bad) {
  return kept_.emplace_back(utf8_lossy(bad));
}

// An error_len of 0 means the text ended in the middle of a character; otherwise it counts the bad
// bytes, and valid_up_to is the index where they start.
std::string describe_utf8_error(const Utf8Error& e) {
  if (e.error_len == 0)
    return fmt::format("incomplete utf-8 byte sequence from index {}", e.valid_up_to);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", e.error_len,
                     e.valid_up_to);
}

}  // namespace tovlex::binary_codec
