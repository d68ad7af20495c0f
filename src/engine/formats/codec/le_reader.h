// A bounds-checked cursor over a byte range holding little-endian fixed-width integers, as the
// packed column sections lay them out. A read past the end fails like a short file.
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/formats/codec/compact.h"
#include "engine/util/error.h"

namespace tovlex {

class LeReader {
 public:
  using ByteView = binary_codec::ByteView;

  explicit LeReader(ByteView s) : s_(s) {}

  std::size_t pos() const noexcept { return pos_; }
  std::size_t size() const noexcept { return s_.size(); }
  ByteView take(std::uint64_t n) {
    if (n > s_.size() - pos_)
      throw EngineError::file_io("failed to fill whole buffer", IoKind::UnexpectedEof);
    ByteView out = s_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }
  void skip(std::uint64_t n) { take(n); }
  std::uint16_t u16() {
    ByteView b = take(2);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  }
  std::uint32_t u32() {
    std::uint32_t v;
    std::memcpy(&v, take(4).data(), 4);
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t v;
    std::memcpy(&v, take(8).data(), 8);
    return v;
  }

 private:
  ByteView s_;
  std::size_t pos_ = 0;
};

}  // namespace tovlex
