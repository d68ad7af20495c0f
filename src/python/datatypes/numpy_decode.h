// Decoding the elements of numeric arrays straight from their raw bytes.
//
// numpy arrays reach the engine as one `tobytes` buffer instead of one Python object per
// element. The reader classifies the array's element type into a NumpyElementKind and decodes
// every element from the buffer through the tables below: one table yields Values (property
// values), the other single-precision floats (embedding vectors). Elements are read in the
// host's byte order; the readers only accept arrays whose byte order is native or irrelevant.
//
// This header does not depend on Python, so the decoders can be tested on their own.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/util/error.h"

namespace tovlex::py {

// The element kinds, in table order. There is deliberately no kind for unsigned 64-bit
// integers (no lossless Int64) or booleans (they read better through `tolist`).
enum class NumpyElementKind : std::uint8_t {
  F16 = 0,
  F32 = 1,
  F64 = 2,
  I8 = 3,
  I16 = 4,
  I32 = 5,
  I64 = 6,
  U8 = 7,
  U16 = 8,
  U32 = 9,
};
inline constexpr std::size_t kNumpyElementKindCount = 10;

inline constexpr std::array<std::size_t, kNumpyElementKindCount> kNumpyElementSize = {
    2, 4, 8, 1, 2, 4, 8, 1, 2, 4};

inline constexpr std::size_t numpy_element_size(NumpyElementKind kind) noexcept {
  return kNumpyElementSize[static_cast<std::size_t>(kind)];
}

using NumpyValueDecoder = Value (*)(std::span<const std::byte> element);
using NumpyF32Decoder = float (*)(std::span<const std::byte> element);

// IEEE 754 binary16 widened to a double. Every half value is exactly representable.
inline double half_to_double(std::uint16_t bits) noexcept {
  const std::uint64_t sign = static_cast<std::uint64_t>(bits >> 15) << 63;
  const std::uint32_t exponent = (bits >> 10) & 0x1F;
  const std::uint64_t fraction = bits & 0x3FF;
  if (exponent == 0) {
    // Zero or subnormal: fraction × 2^-24, exact in a double.
    const double magnitude = static_cast<double>(fraction) * 0x1p-24;
    return sign != 0 ? -magnitude : magnitude;
  }
  if (exponent == 31) {
    // Infinity, or NaN with the payload moved to the top of the double's fraction.
    return std::bit_cast<double>(sign | (std::uint64_t{0x7FF} << 52) | (fraction << 42));
  }
  const std::uint64_t double_exponent = exponent + 1008;  // rebias 15 -> 1023
  return std::bit_cast<double>(sign | (double_exponent << 52) | (fraction << 42));
}

namespace numpy_detail {

template <class T>
T load(std::span<const std::byte> element) {
  TOVLEX_CHECK(element.size() == sizeof(T), "numpy element has the wrong byte length");
  T out;
  std::memcpy(&out, element.data(), sizeof(T));
  return out;
}

template <class T>
Value decode_int(std::span<const std::byte> element) {
  return Value::int64(static_cast<std::int64_t>(load<T>(element)));
}

template <class T>
Value decode_float(std::span<const std::byte> element) {
  return Value::float64(static_cast<double>(load<T>(element)));
}

inline Value decode_half(std::span<const std::byte> element) {
  return Value::float64(half_to_double(load<std::uint16_t>(element)));
}

template <class T>
float decode_int_f32(std::span<const std::byte> element) {
  // 64-bit integers go through a double first, so the single-precision result is the double's
  // nearest float (this double rounding is the documented behaviour for embeddings).
  if constexpr (sizeof(T) == 8) {
    return static_cast<float>(static_cast<double>(load<T>(element)));
  } else {
    return static_cast<float>(load<T>(element));
  }
}

inline float decode_half_f32(std::span<const std::byte> element) {
  return static_cast<float>(half_to_double(load<std::uint16_t>(element)));
}

template <class T>
float decode_float_f32(std::span<const std::byte> element) {
  return static_cast<float>(load<T>(element));
}

}  // namespace numpy_detail

// Indexed by NumpyElementKind.
inline constexpr std::array<NumpyValueDecoder, kNumpyElementKindCount> kNumpyValueDecoders = {
    &numpy_detail::decode_half,
    &numpy_detail::decode_float<float>,
    &numpy_detail::decode_float<double>,
    &numpy_detail::decode_int<std::int8_t>,
    &numpy_detail::decode_int<std::int16_t>,
    &numpy_detail::decode_int<std::int32_t>,
    &numpy_detail::decode_int<std::int64_t>,
    &numpy_detail::decode_int<std::uint8_t>,
    &numpy_detail::decode_int<std::uint16_t>,
    &numpy_detail::decode_int<std::uint32_t>,
};

inline constexpr std::array<NumpyF32Decoder, kNumpyElementKindCount> kNumpyF32Decoders = {
    &numpy_detail::decode_half_f32,
    &numpy_detail::decode_float_f32<float>,
    &numpy_detail::decode_float_f32<double>,
    &numpy_detail::decode_int_f32<std::int8_t>,
    &numpy_detail::decode_int_f32<std::int16_t>,
    &numpy_detail::decode_int_f32<std::int32_t>,
    &numpy_detail::decode_int_f32<std::int64_t>,
    &numpy_detail::decode_int_f32<std::uint8_t>,
    &numpy_detail::decode_int_f32<std::uint16_t>,
    &numpy_detail::decode_int_f32<std::uint32_t>,
};

// Decodes consecutive elements of `element_size` bytes; a trailing part shorter than one
// element is ignored.
inline void decode_elements_into(std::span<const std::byte> bytes, std::size_t element_size,
                                 NumpyValueDecoder decode, ValueList& out) {
  TOVLEX_CHECK(element_size != 0, "chunk size must be non-zero");
  const std::size_t count = bytes.size() / element_size;
  out.reserve(out.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(decode(bytes.subspan(i * element_size, element_size)));
  }
}

// The elements of a one-dimensional array, as a flat list.
inline ValueList numpy_elements_to_values(std::span<const std::byte> bytes,
                                          std::size_t element_size, NumpyValueDecoder decode) {
  ValueList out;
  decode_elements_into(bytes, element_size, decode, out);
  return out;
}

// The rows of a two-dimensional array: one List value per whole row of `row_size` bytes
// (element size × columns); trailing bytes that fill no whole row are ignored.
inline std::vector<Value> ndarray_rows_to_values(std::span<const std::byte> bytes,
                                                 std::size_t row_size, std::size_t element_size,
                                                 NumpyValueDecoder decode) {
  TOVLEX_CHECK(row_size != 0, "chunk size must be non-zero");
  const std::size_t rows = bytes.size() / row_size;
  std::vector<Value> out;
  out.reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    out.push_back(
        Value::list(numpy_elements_to_values(bytes.subspan(r * row_size, row_size), element_size,
                                             decode)));
  }
  return out;
}

}  // namespace tovlex::py
