// The compact binary encoding ("postcard-v1") shared by every binary payload of the system.
//
// Wire rules: fields in declaration order with no names; unsigned integers, lengths, counts and
// enumeration variant indexes as LEB128 variable-length integers (shortest form on write,
// over-long forms accepted on read); signed integers zigzag-mapped first; floats as little-endian
// IEEE 754; booleans and option presence as one byte 0/1; texts and byte lists as length then
// bytes. A file that carries a codec tag byte uses kCompactCodecTag for this encoding.
//
// Writer appends to one growable buffer and never fails. Reader walks a borrowed byte span with
// one cursor and throws CompactError on the first malformed value. decode() wraps a reader call
// with the payload and allocation limits and the trailing-byte check, and reports failures as
// BinaryCodecError, which callers present with their own context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/util/utf8.h"

namespace tovlex::binary_codec {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kCompactCodecTag = 2;
inline constexpr std::string_view kCompactCodecName = "postcard-v1";
// Largest encoded payload of a portable-file section, a disk sidecar or the overflow adjacency.
inline constexpr std::uint64_t kSectionPayloadLimit = 2147483648ull;
// Readers never reserve more than this ahead of the data for a count read from the payload.
inline constexpr std::size_t kPreallocBudget = 1u << 20;
// Reservation cap for the entries of a property map.
inline constexpr std::size_t kPropMapPreallocCap = 64;

// ---- errors ------------------------------------------------------------------------------

enum class CompactErrorKind : std::uint8_t {
  UnsupportedFeature,
  FeaturePending,
  BufferFull,
  LengthUnknown,
  UnexpectedEnd,
  BadVarint,
  BadBool,
  BadChar,
  BadUtf8,
  BadOptionTag,
  BadVariantIndex,
  BadEncoding,
  BadChecksum,
  WriteCustom,
  ReadCustom,
  TextFormatFailed,
};

std::string_view compact_error_text(CompactErrorKind kind) noexcept;

// A malformed value in the compact encoding. The text names the kind, not the offset.
class CompactError : public std::exception {
 public:
  explicit CompactError(CompactErrorKind kind) noexcept : kind_(kind) {}
  CompactErrorKind kind() const noexcept { return kind_; }
  const char* what() const noexcept override { return compact_error_text(kind_).data(); }

 private:
  CompactErrorKind kind_;
};

enum class BinaryCodecErrorKind : std::uint8_t {
  Encode,
  Decode,
  PayloadTooLarge,
  AllocationTooLarge,
  TrailingBytes,
  UnknownCodecVersion,
};

// The failure of a payload codec.
class BinaryCodecError : public std::exception {
 public:
  static BinaryCodecError encode(std::string message);
  static BinaryCodecError decode(std::string message);
  static BinaryCodecError payload_too_large(std::uint64_t size, std::uint64_t limit);
  static BinaryCodecError allocation_too_large(std::uint64_t size, std::uint64_t limit);
  static BinaryCodecError trailing_bytes(std::uint64_t count);
  static BinaryCodecError unknown_codec_version(std::uint8_t tag);

  BinaryCodecErrorKind kind() const noexcept { return kind_; }
  // Encode/Decode: the codec name and the encoding error's text.
  const std::string& codec() const noexcept { return codec_; }
  const std::string& message() const noexcept { return message_; }
  // PayloadTooLarge/AllocationTooLarge: size and limit; TrailingBytes: size is the count;
  // UnknownCodecVersion: size is the tag.
  std::uint64_t size() const noexcept { return size_; }
  std::uint64_t limit() const noexcept { return limit_; }
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }

 private:
  explicit BinaryCodecError(BinaryCodecErrorKind kind) : kind_(kind) {}

  BinaryCodecErrorKind kind_;
  std::string codec_;
  std::string message_;
  std::uint64_t size_ = 0;
  std::uint64_t limit_ = 0;
  std::string text_;
};

// A tag byte other than kCompactCodecTag is an unknown codec version.
void check_codec_tag(std::uint8_t tag);

// ---- writing -----------------------------------------------------------------------------

inline std::uint64_t zigzag64(std::int64_t n) noexcept {
  return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
}
inline std::uint32_t zigzag32(std::int32_t n) noexcept {
  return (static_cast<std::uint32_t>(n) << 1) ^ static_cast<std::uint32_t>(n >> 31);
}
inline std::int64_t unzigzag64(std::uint64_t z) noexcept {
  return static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1));
}
inline std::int32_t unzigzag32(std::uint32_t z) noexcept {
  return static_cast<std::int32_t>((z >> 1) ^ (~(z & 1) + 1));
}

// Appends the shortest LEB128 form of v (1 to 10 bytes).
inline void put_varint(Bytes& out, std::uint64_t v) {
  std::uint8_t buf[10];
  std::size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<std::uint8_t>(v) | 0x80;
    v >>= 7;
  }
  buf[n++] = static_cast<std::uint8_t>(v);
  out.insert(out.end(), buf, buf + n);
}

// Appends a signed 64-bit integer, zigzag-mapped, as a variable-length integer.
inline void write_i64(std::int64_t v, Bytes& out) { put_varint(out, zigzag64(v)); }

class Writer {
 public:
  explicit Writer(Bytes& out) noexcept : out_(&out) {}

  Bytes& buffer() noexcept { return *out_; }
  std::size_t size() const noexcept { return out_->size(); }

  void u8(std::uint8_t v) { out_->push_back(v); }
  void u32(std::uint32_t v) { put_varint(*out_, v); }
  void u64(std::uint64_t v) { put_varint(*out_, v); }
  void i32(std::int32_t v) { put_varint(*out_, zigzag32(v)); }
  void i64(std::int64_t v) { put_varint(*out_, zigzag64(v)); }
  void f32(float v);
  void f64(double v);
  void boolean(bool v) { out_->push_back(v ? 1 : 0); }
  // A count or length.
  void len(std::uint64_t n) { put_varint(*out_, n); }
  // An enumeration variant index.
  void variant(std::uint32_t index) { put_varint(*out_, index); }
  // Option presence byte; the value follows when present.
  void none() { out_->push_back(0); }
  void some() { out_->push_back(1); }
  void str(std::string_view s);
  // A byte list: length, then the bytes.
  void bytes(ByteView b);
  // Bytes as they are, with no length.
  void raw(ByteView b) { out_->insert(out_->end(), b.begin(), b.end()); }

 private:
  Bytes* out_;
};

// ---- reading -----------------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(ByteView data) noexcept : data_(data) {}

  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return data_.size() - pos_; }
  bool at_end() const noexcept { return pos_ == data_.size(); }
  // The bytes not read yet, and a step over the first `n` of them (at most remaining()).
  ByteView unread() const noexcept { return data_.subspan(pos_); }
  void skip(std::size_t n) noexcept { pos_ += n; }

  std::uint8_t u8() {
    if (pos_ >= data_.size()) throw CompactError(CompactErrorKind::UnexpectedEnd);
    return data_[pos_++];
  }
  std::uint32_t u32();
  std::uint64_t u64();
  std::int32_t i32() { return unzigzag32(u32()); }
  std::int64_t i64() { return unzigzag64(u64()); }
  float f32();
  double f64();
  bool boolean();
  // A count or length.
  std::uint64_t len() { return u64(); }
  // An enumeration variant index.
  std::uint32_t variant() { return u32(); }
  // Option presence: false for absent, true when a value follows.
  bool option();
  // A text string, validated as UTF-8; the view borrows the payload.
  std::string_view str();
  // A byte list; the view borrows the payload.
  ByteView bytes();
  // `n` raw bytes.
  ByteView raw(std::uint64_t n);

  // How many elements of `elem_size` bytes in memory a list announcing `count` elements may
  // reserve: none when the count exceeds the unread bytes, else at most kPreallocBudget.
  std::size_t list_reserve(std::uint64_t count, std::size_t elem_size) const noexcept;
  // The same for a hash map, without the unread-bytes test.
  static std::size_t map_reserve(std::uint64_t count, std::size_t entry_size) noexcept;

  // Nesting guard for recursive readers: throws ReadCustom past `limit` levels.
  class DepthGuard {
   public:
    DepthGuard(Reader& r, unsigned limit);
    ~DepthGuard() { --r_.depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

   private:
    Reader& r_;
  };

 private:
  ByteView data_;
  std::size_t pos_ = 0;
  unsigned depth_ = 0;
};

// Reads a list: count, then each element through `read_elem(reader)`.
template <class T, class F>
std::vector<T> read_list(Reader& r, F&& read_elem) {
  std::uint64_t n = r.len();
  std::vector<T> out;
  out.reserve(r.list_reserve(n, sizeof(T)));
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(read_elem(r));
  return out;
}

// True when `s` is well-formed UTF-8.
inline bool is_utf8(std::string_view s) noexcept { return is_valid_utf8(s); }

// The first ill-formed sequence of a text: where the valid prefix ends and how many bytes the
// bad sequence spans (0 when the text ends inside a sequence).
using Utf8Error = ::tovlex::Utf8Error;
inline std::optional<Utf8Error> first_utf8_error(std::string_view s) noexcept {
  return utf8_first_error(s);
}
// "invalid utf-8 sequence of {} bytes from index {}" or
// "incomplete utf-8 byte sequence from index {}".
std::string describe_utf8_error(const Utf8Error& e);

// ---- whole payloads ----------------------------------------------------------------------

// Encodes through `write(writer)`; with a limit, a longer result is PayloadTooLarge.
template <class F>
Bytes encode(F&& write, std::uint64_t limit = UINT64_MAX) {
  Bytes out;
  Writer w(out);
  try {
    write(w);
  } catch (const CompactError& e) {
    throw BinaryCodecError::encode(e.what());
  }
  if (out.size() > limit) throw BinaryCodecError::payload_too_large(out.size(), limit);
  return out;
}

// Decodes one value through `read(reader)` and refuses trailing bytes (no limits).
template <class F>
auto decode_all(ByteView bytes, F&& read) {
  Reader r(bytes);
  try {
    auto value = read(r);
    if (!r.at_end()) throw BinaryCodecError::trailing_bytes(r.remaining());
    return value;
  } catch (const CompactError& e) {
    throw BinaryCodecError::decode(e.what());
  }
}

// Tests the payload length and the caller's allocation against their limits, then decodes.
template <class F>
auto decode(ByteView bytes, std::uint64_t payload_limit, std::uint64_t allocation_size,
            std::uint64_t allocation_limit, F&& read) {
  if (bytes.size() > payload_limit)
    throw BinaryCodecError::payload_too_large(bytes.size(), payload_limit);
  if (allocation_size > allocation_limit)
    throw BinaryCodecError::allocation_too_large(allocation_size, allocation_limit);
  return decode_all(bytes, std::forward<F>(read));
}

}  // namespace tovlex::binary_codec
