/*
 * Checks how the raw bytes of NumPy elements become Values or single precision floats, and how a
 * buffer is cut into elements or rows. The decoders sit in two tables indexed by element kind, and
 * decode and decode_f32 do that lookup for the tests. bytes_of makes the input by copying typed
 * numbers from memory, so the bytes have the order of the machine that runs the test. Sizes that
 * break a decoder's or splitter's precondition must raise InternalError.
 */
#include "python/datatypes/numpy_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/util/error.h"

namespace tovlex::py {
namespace {

// Callers name T explicitly, because it fixes the element width: left to deduction, {1, 2} would
// give four-byte ints even for a two-byte kind.
template <class T>
std::vector<std::byte> bytes_of(std::initializer_list<T> values) {
  std::vector<std::byte> out(values.size() * sizeof(T));
  std::size_t i = 0;
  for (T v : values) std::memcpy(out.data() + sizeof(T) * i++, &v, sizeof(T));
  return out;
}

// The enum value is used directly as the index, so the table has to list its decoders in the order
// of the enum.
Value decode(NumpyElementKind kind, const std::vector<std::byte>& element) {
  return kNumpyValueDecoders[static_cast<std::size_t>(kind)](element);
}

float decode_f32(NumpyElementKind kind, const std::vector<std::byte>& element) {
  return kNumpyF32Decoders[static_cast<std::size_t>(kind)](element);
}

TEST(NumpyDecodeTest, HalfFloatBitPatterns) {
  struct Case {
    std::uint16_t bits;
    double expected;
  };
  // A half has 1 sign bit, 5 exponent bits and 10 fraction bits. In 0x3555 the exponent field is
  // 13, so the scale is 2^(13 - 15) = 1/4, and the fraction is 341: (1 + 341/1024) / 4 =
  // 0.333251953125. 0x03FF and 0x0400 stand on either side of the step from subnormal to normal
  // numbers.
  const Case cases[] = {
      {0x3C00, 1.0},           {0xBC00, -1.0},       {0x0001, std::ldexp(1.0, -24)},
      {0x03FF, 1023 * std::ldexp(1.0, -24)},          {0x0400, std::ldexp(1.0, -14)},
      {0x7BFF, 65504.0},       {0x3555, 0.333251953125},
      {0x7C00, INFINITY},      {0xFC00, -INFINITY},  {0x0000, 0.0},
  };
  for (const Case& c : cases) {
    Value v = decode(NumpyElementKind::F16, bytes_of<std::uint16_t>({c.bits}));
    ASSERT_TRUE(v.is_float64()) << c.bits;
    // Exact comparison is right here, because each half value in the table fits a double and a
    // float without rounding.
    EXPECT_EQ(v.as_float64(), c.expected) << std::hex << c.bits;
    EXPECT_EQ(decode_f32(NumpyElementKind::F16, bytes_of<std::uint16_t>({c.bits})),
              static_cast<float>(c.expected));
  }
  // Negative zero keeps its sign; a NaN stays a NaN.
  EXPECT_TRUE(std::signbit(decode(NumpyElementKind::F16, bytes_of<std::uint16_t>({0x8000})).as_float64()));
  // A NaN never equals itself, so it cannot be a row of the table. Both patterns have all exponent
  // bits set and a nonzero fraction; with a zero fraction, 0xFC00 is minus infinity.
  EXPECT_TRUE(std::isnan(decode(NumpyElementKind::F16, bytes_of<std::uint16_t>({0x7E00})).as_float64()));
  EXPECT_TRUE(std::isnan(decode(NumpyElementKind::F16, bytes_of<std::uint16_t>({0xFC01})).as_float64()));
}

// The same byte 0xFF must give -1 or 255 depending on the kind. All the integer kinds here widen
// to 64 bits, which is why the largest U32 value stays positive.
TEST(NumpyDecodeTest, IntegersAreSignOrZeroExtended) {
  EXPECT_EQ(decode(NumpyElementKind::I8, {std::byte{0xFF}}), Value::int64(-1));
  EXPECT_EQ(decode(NumpyElementKind::U8, {std::byte{0xFF}}), Value::int64(255));
  EXPECT_EQ(decode(NumpyElementKind::I16, bytes_of<std::int16_t>({-300})), Value::int64(-300));
  EXPECT_EQ(decode(NumpyElementKind::U16, bytes_of<std::uint16_t>({65535})), Value::int64(65535));
  EXPECT_EQ(decode(NumpyElementKind::I32, bytes_of<std::int32_t>({INT32_MIN})),
            Value::int64(INT32_MIN));
  EXPECT_EQ(decode(NumpyElementKind::U32, bytes_of<std::uint32_t>({0xFFFFFFFFu})),
            Value::int64(4294967295LL));
  EXPECT_EQ(decode(NumpyElementKind::I64, bytes_of<std::int64_t>({INT64_MIN})),
            Value::int64(INT64_MIN));
  EXPECT_EQ(decode(NumpyElementKind::F32, bytes_of<float>({0.1f})),
            Value::float64(static_cast<double>(0.1f)));
  EXPECT_EQ(decode(NumpyElementKind::F64, bytes_of<double>({0.1})), Value::float64(0.1));
}

TEST(NumpyDecodeTest, SinglePrecisionRounding) {
  // 2^53 + 1 becomes the double 2^53 first, then single precision: exactly 2^53.
  const std::int64_t big = (std::int64_t{1} << 53) + 1;
  EXPECT_EQ(decode_f32(NumpyElementKind::I64, bytes_of<std::int64_t>({big})), 0x1p53f);
  // 2^24 + 1 is not a float: rounded to nearest (even) 2^24.
  EXPECT_EQ(decode_f32(NumpyElementKind::I32, bytes_of<std::int32_t>({(1 << 24) + 1})), 0x1p24f);
  // 2^32 - 1 needs 32 significant bits and a float has 24. Floats just below 2^32 are 256 apart,
  // so the nearest one is 2^32 itself.
  EXPECT_EQ(decode_f32(NumpyElementKind::U32, bytes_of<std::uint32_t>({0xFFFFFFFFu})), 0x1p32f);
  EXPECT_EQ(decode_f32(NumpyElementKind::F64, bytes_of<double>({0.1})), 0.1f);
  EXPECT_EQ(decode_f32(NumpyElementKind::I8, {std::byte{0x80}}), -128.0f);
}

TEST(NumpyDecodeTest, WrongElementLengthIsABug) {
  EXPECT_THROW(decode(NumpyElementKind::I32, {std::byte{1}}), InternalError);
}

TEST(NumpyDecodeTest, RowsSplitIntoListsIgnoringTrailingBytes) {
  std::vector<std::byte> data = bytes_of<std::int32_t>({1, 2, 3, 4, 5, 6});
  const auto decoder = kNumpyValueDecoders[static_cast<std::size_t>(NumpyElementKind::I32)];
  const Value expected0 = Value::list({Value::int64(1), Value::int64(2), Value::int64(3)});
  const Value expected1 = Value::list({Value::int64(4), Value::int64(5), Value::int64(6)});
  // A row is 12 bytes of 4-byte elements, so the 24 data bytes make two rows of three. Each extra
  // stays below 12: even 11 bytes, which hold two whole elements, must not start a third row.
  for (std::size_t extra : {0, 1, 11}) {
    std::vector<std::byte> padded = data;
    padded.resize(data.size() + extra, std::byte{0x7F});
    std::vector<Value> rows = ndarray_rows_to_values(padded, 12, 4, decoder);
    ASSERT_EQ(rows.size(), 2u) << extra;
    EXPECT_EQ(rows[0], expected0);
    EXPECT_EQ(rows[1], expected1);
  }
  // A flat read ignores a trailing partial element the same way.
  data.push_back(std::byte{1});
  EXPECT_EQ(numpy_elements_to_values(data, 4, decoder).size(), 6u);
}

// A size of zero is refused even when there is no data to split. No element is ever decoded, so it
// does not matter which decoder is passed.
TEST(NumpyDecodeTest, ZeroChunkSizeIsABug) {
  const auto decoder = kNumpyValueDecoders[0];
  EXPECT_THROW(ndarray_rows_to_values({}, 0, 2, decoder), InternalError);
  EXPECT_THROW(numpy_elements_to_values({}, 0, decoder), InternalError);
}

}  // namespace
}  // namespace tovlex::py
