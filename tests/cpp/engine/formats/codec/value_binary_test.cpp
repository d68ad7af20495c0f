/*
 * Pins how a Value is written as a tag followed by its body, and how such bytes are read back or
 * refused. Fixed byte tables cover the format itself, and round trips cover graph values, nesting
 * and special floats. Malformed, truncated and too deeply nested input must end in an error rather
 * than a partial value. The bulk reader is compared with the single-value reader, which serves as
 * its reference. Most tests go through encode_one and decode_one, so they see BinaryCodecError;
 * only the bulk comparison catches CompactError directly.
 */
#include "engine/formats/codec/value_binary.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovlex::binary_codec {
namespace value_binary_test {

Bytes hex(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// The text is appended without a length, so the caller puts the length byte into a: 0x0A for the
// ten characters of "2024-03-01".
Bytes concat(Bytes a, std::string_view text) {
  a.insert(a.end(), text.begin(), text.end());
  return a;
}

Bytes encode_one(const Value& v) {
  return encode([&](Writer& w) { write_value(w, v); });
}

Value decode_one(const Bytes& b) {
  return decode_all(b, [](Reader& r) { return read_value(r); });
}

// The result of from_civil is dereferenced unchecked, so pass only real calendar dates. Impossible
// dates are tested as text in RefusedPayloads.
Date date(int y, unsigned m, unsigned d) { return *Date::from_civil(y, m, d); }

// Copies the double in the host's byte order, which equals the little-endian wire form on a
// little-endian host.
Bytes f64_bytes(double v) {
  Bytes b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}

TEST(ValueBinary, WireBytes) {
  Bytes point = hex({0x06});
  for (auto x : f64_bytes(52.5)) point.push_back(x);
  for (auto x : f64_bytes(13.4)) point.push_back(x);
  struct Case {
    Value value;
    Bytes bytes;
  };
  // Signed numbers are zigzag varints while ids are plain ones, so int64 1 has the body 0x02 but
  // node_ref 5 has 0x05. In the duration, 1, -1 and 90 become 2, 1 and 180, the last written B4
  // 01. The map is built with "b" before "a" but written in name order, so the same entries give
  // the same bytes.
  const Case cases[] = {
      {Value::null(), hex({0x07})},
      {Value::boolean(true), hex({0x04, 0x01})},
      {Value::int64(-1), hex({0x01, 0x01})},
      {Value::int64(1), hex({0x01, 0x02})},
      {Value::unique_id(300), hex({0x00, 0xAC, 0x02})},
      {Value::node_ref(5), hex({0x08, 0x05})},
      {Value::string("hi"), hex({0x03, 0x02, 'h', 'i'})},
      {Value::date_time(date(2024, 3, 1)), concat(hex({0x05, 0x0A}), "2024-03-01")},
      {Value::duration(1, -1, 90), hex({0x09, 0x02, 0x01, 0xB4, 0x01})},
      {Value::point(52.5, 13.4), point},
      {Value::list(std::vector<Value>{}), hex({0x0D, 0x00})},
      {Value::map(PropMap::empty_shared()), hex({0x0E, 0x00})},
      {Value::list(std::vector<Value>{Value::int64(1), Value::null()}),
       hex({0x0D, 0x02, 0x01, 0x02, 0x07})},
      {Value::map(std::vector<PropEntry>{{"b", Value::boolean(false)}, {"a", Value::null()}}),
       hex({0x0E, 0x02, 0x01, 'a', 0x07, 0x01, 'b', 0x04, 0x00})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_one(c.value), c.bytes) << c.value.type_name();
    EXPECT_EQ(decode_one(c.bytes), c.value) << c.value.type_name();
  }
}

TEST(ValueBinary, DateAndTimestampTexts) {
  struct Case {
    Value value;
    std::string text;
  };
  // Years outside 0 to 9999 carry a sign, and shorter ones are padded to four digits. A fraction
  // is left out when zero and otherwise takes three, six or nine digits, whichever is the shortest
  // exact form: 1'000 ns gives .000001 and 7 ns gives .000000007. A leap second is held as second
  // 86399 with 10^9 or more nanoseconds, so 1'500'000'000 prints as :60.500.
  const Case cases[] = {
      {Value::date_time(date(2024, 3, 1)), "2024-03-01"},
      {Value::date_time(date(-1, 12, 31)), "-0001-12-31"},
      {Value::date_time(date(10000, 1, 1)), "+10000-01-01"},
      {Value::date_time(date(0, 1, 1)), "0000-01-01"},
      {Value::timestamp(date(2024, 3, 1), 9 * 3600 + 5 * 60, 0), "2024-03-01T09:05:00"},
      {Value::timestamp(date(2024, 3, 1), 9 * 3600 + 5 * 60, 250'000'000),
       "2024-03-01T09:05:00.250"},
      {Value::timestamp(date(2024, 3, 1), 9 * 3600 + 5 * 60, 1'000), "2024-03-01T09:05:00.000001"},
      {Value::timestamp(date(2024, 3, 1), 9 * 3600 + 5 * 60, 7), "2024-03-01T09:05:00.000000007"},
      {Value::timestamp(date(2016, 12, 31), 86399, 1'500'000'000), "2016-12-31T23:59:60.500"},
  };
  for (const auto& c : cases) {
    Bytes b = encode_one(c.value);
    Reader r(b);
    // Steps over the tag so that the next read starts at the text's length.
    r.variant();
    EXPECT_EQ(r.str(), c.text);
    EXPECT_EQ(decode_one(b), c.value) << c.text;
  }
}

TEST(ValueBinary, StructuredValuesRoundTrip) {
  auto props = PropMap::from_entries({{"name", Value::string("Ann")}, {"age", Value::int64(41)}});
  NodeValue a(1, {"Person", "Admin"}, props);
  NodeValue b(2, {}, PropMap::empty_shared());
  // The incarnation is set here on purpose: it is dropped by encoding, yet the decoded value must
  // still compare equal to this one.
  RelValue rel(7, 1, 2, "KNOWS", PropMap::from_entries({{"w", Value::float64(0.5)}}),
               RelationshipIncarnation{99, 3});
  PathValue path{{a, b}, {rel}};
  double nan = std::numeric_limits<double>::quiet_NaN();
  Value nested = Value::list(std::vector<Value>{
      Value::map(std::vector<PropEntry>{
          {"k", Value::list(std::vector<Value>{Value::float64(nan)})}}),
      Value::string("é"), Value::duration(-3, 0, std::numeric_limits<std::int64_t>::min())});

  for (const Value& v : {Value::node(a), Value::relationship(rel), Value::path(path), nested,
                         Value::float64(nan), Value::float64(-0.0)}) {
    Value back = decode_one(encode_one(v));
    // Value equality has to treat NaN as equal to NaN for these cases to pass, unlike == on
    // doubles. It says nothing certain about the sign of zero, which is why signbit is tested
    // separately below.
    EXPECT_EQ(back, v) << v.type_name();
  }
  // The incarnation is not part of the encoding.
  Value back = decode_one(encode_one(Value::relationship(rel)));
  EXPECT_FALSE(back.as_rel().incarnation.has_value());
  EXPECT_EQ(back.as_rel().rel_type, "KNOWS");
  // A NaN stays a NaN and -0.0 keeps its sign.
  EXPECT_TRUE(std::isnan(decode_one(encode_one(Value::float64(nan))).as_float64()));
  EXPECT_TRUE(std::signbit(decode_one(encode_one(Value::float64(-0.0))).as_float64()));
}

TEST(ValueBinary, MapEntriesOutOfOrderAreSortedLastWins) {
  // Three entries arrive as b = 1, a = null, b = 2. The reader must sort them and keep the later
  // b, leaving two. The writer emits names in order, so this path has to be fed by hand.
  Bytes b = hex({0x0E, 0x03, 0x01, 'b', 0x01, 0x02, 0x01, 'a', 0x07, 0x01, 'b', 0x01, 0x04});
  Value v = decode_one(b);
  const PropMap& m = *v.as_map();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].name, "a");
  EXPECT_EQ(m[1].name, "b");
  EXPECT_EQ(m[1].value, Value::int64(2));
}

TEST(ValueBinary, RefusedPayloads) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Date and timestamp texts carry their true lengths (0x13 is 19, 0x0B is 11), so these cases
  // fail on the content and not on missing bytes. The announced counts FF FF FF FF 7F are five
  // full seven-bit groups, or 2^35 - 1.
  const Case cases[] = {
      {"variant 16", hex({0x10})},
      {"bool 2", hex({0x04, 0x02})},
      {"month 13", concat(hex({0x0F, 0x13}), "2024-13-01T00:00:00")},
      {"hour 24", concat(hex({0x0F, 0x13}), "2024-01-01T24:00:00")},
      {"Feb 30", concat(hex({0x05, 0x0A}), "2024-02-30")},
      {"date with junk", concat(hex({0x05, 0x0B}), "2024-02-01x")},
      {"short float", hex({0x02, 0x00, 0x00})},
      {"bad utf8", hex({0x03, 0x01, 0xFF})},
      {"list cut short", hex({0x0D, 0x02, 0x07})},
      {"map name not utf8", hex({0x0E, 0x01, 0x01, 0xC3, 0x07})},
      // Counts far beyond the payload must fail on the missing bytes, not allocate first.
      {"list of 2^35 announced", hex({0x0D, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x07})},
      {"map of 2^35 announced", hex({0x0E, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x01, 'a', 0x07})},
      {"text of 2^35 bytes announced", hex({0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 'a'})},
      {"text length varint cut short", hex({0x03, 0x80, 0x80})},
      {"id varint cut short", hex({0x00, 0xFF})},
      {"varint of eleven bytes", hex({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0x01})},
  };
  for (const auto& c : cases) {
    try {
      decode_one(c.bytes);
      ADD_FAILURE() << c.name;
    } catch (const BinaryCodecError& e) {
      // Whatever the cause, a malformed payload surfaces as the one kind Decode; callers of this
      // layer do not see the finer CompactErrorKind.
      EXPECT_EQ(e.kind(), BinaryCodecErrorKind::Decode) << c.name;
      EXPECT_EQ(e.codec(), "postcard-v1");
    }
  }
  try {
    decode_one(hex({0x10}));
  } catch (const BinaryCodecError& e) {
    EXPECT_STREQ(e.what(), "postcard-v1 decode failed: Deserialization error");
  }
}

// Reading a run of values at once gives what reading them one by one gives: the same values and
// the reader at the same place, or the same error after the same values.
TEST(ValueBinary, ValueRunsReadAsOneByOne) {
  struct Outcome {
    std::vector<Value> values;
    std::size_t position = 0;
    std::optional<CompactErrorKind> error;
  };
  // The values are collected outside the try block, so those read before a failure are kept and
  // can be compared.
  const auto run = [](const Bytes& bytes, std::uint64_t n, bool at_once) {
    Outcome out;
    Reader r{ByteView(bytes)};
    try {
      if (at_once) {
        read_values_into(r, n, out.values);
      } else {
        for (std::uint64_t i = 0; i < n; ++i) out.values.push_back(read_value(r));
      }
    } catch (const CompactError& e) {
      out.error = e.kind();
    }
    // Taken after a failure as well: both ways of reading must stop at the same byte, not merely
    // report the same error.
    out.position = r.position();
    return out;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint64_t n;
  };
  // The first case holds 1, -1, id 300, null and 0. Ids are limited to 32 bits, so their fifth
  // byte may be at most 0x0F, while an integer's tenth may be at most 0x01. "Tag in two bytes"
  // uses over-long varints: 81 00 is tag 1 and 87 00 is tag 7, so a bulk reader that looks at
  // single tag bytes must still accept them.
  const Case cases[] = {
      {"integers, ids and nulls", hex({0x01, 0x02, 0x01, 0x01, 0x00, 0xAC, 0x02, 0x07, 0x01, 0x00}),
       5},
      {"fewer than the bytes hold", hex({0x01, 0x02, 0x01, 0x04}), 1},
      {"largest integer", hex({0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), 1},
      {"smallest integer", hex({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), 1},
      {"integer's tenth byte too big",
       hex({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), 1},
      {"varint of eleven bytes",
       hex({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), 1},
      {"integer cut short after one", hex({0x01, 0x04, 0x01, 0x80, 0x80}), 2},
      {"largest id", hex({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), 1},
      {"id's fifth byte too big", hex({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}), 1},
      {"id cut short", hex({0x00, 0xFF}), 1},
      {"tag in two bytes", hex({0x81, 0x00, 0x02, 0x87, 0x00}), 2},
      {"other values between", concat(hex({0x07, 0x04, 0x01, 0x03, 0x02}), "hi"), 3},
      {"a text after integers", concat(hex({0x01, 0x02, 0x03, 0x03}), "abc"), 2},
      {"more values asked than present", hex({0x07, 0x01, 0x02}), 3},
      {"empty", hex({}), 1},
      {"unknown variant", hex({0x01, 0x02, 0x10}), 2},
  };
  for (const auto& c : cases) {
    const Outcome one = run(c.bytes, c.n, false);
    const Outcome all = run(c.bytes, c.n, true);
    EXPECT_EQ(all.values, one.values) << c.name;
    EXPECT_EQ(all.position, one.position) << c.name;
    EXPECT_EQ(all.error, one.error) << c.name;
  }
  // The fixture covers both outcomes.
  EXPECT_FALSE(run(cases[0].bytes, 5, true).error);
  // These lines pick cases by index, 0 for a clean run and 4 for the oversized tenth byte, so
  // inserting rows above them in the table changes what they test.
  EXPECT_EQ(run(cases[0].bytes, 5, true).values.back(), Value::int64(0));
  EXPECT_EQ(run(cases[4].bytes, 1, true).error, CompactErrorKind::BadVarint);
}

// A payload cut anywhere is refused with a decode error: no crash, no partial value.
TEST(ValueBinary, EveryTruncationIsRefused) {
  auto props = PropMap::from_entries({{"name", Value::string("Ann")}, {"age", Value::int64(41)}});
  NodeValue a(1, {"Person"}, props);
  // The ids 300 and 70000 take two and three varint bytes, so some cuts fall inside a number and
  // not only between fields.
  NodeValue b(300, {}, PropMap::empty_shared());
  RelValue rel(70000, 1, 300, "KNOWS", props, std::nullopt);
  const Value v = Value::list(std::vector<Value>{
      Value::path(PathValue{{a, b}, {rel}}), Value::string("long enough text"),
      Value::date_time(date(2024, 2, 29)), Value::duration(1, -2, 1ll << 40), Value::float64(2.5)});
  const Bytes full = encode_one(v);
  ASSERT_EQ(decode_one(full), v);
  // The loop runs from the empty payload to one byte short of the full one. No prefix can be
  // complete, because the outer list announces five values and the last ends in eight fixed float
  // bytes.
  for (std::size_t n = 0; n < full.size(); ++n) {
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    try {
      decode_one(cut);
      ADD_FAILURE() << "a payload cut at " << n << " of " << full.size() << " decoded";
    } catch (const BinaryCodecError& e) {
      EXPECT_EQ(e.kind(), BinaryCodecErrorKind::Decode) << n;
    }
  }
}

TEST(ValueBinary, NestingIsBoundedOnBothSides) {
  // Each level is a list tag with a count of 1, and a Null closes the chain, so n levels make n +
  // 1 nested values.
  auto nested_bytes = [](unsigned levels) {
    Bytes b;
    for (unsigned i = 0; i < levels; ++i) {
      b.push_back(0x0D);
      b.push_back(0x01);
    }
    b.push_back(0x07);
    return b;
  };
  // The innermost Null is one level too: kMaxValueNesting values in a chain are fine.
  EXPECT_NO_THROW(decode_one(nested_bytes(kMaxValueNesting - 1)));
  // One list more makes kMaxValueNesting + 1 values, the first depth refused. The chain of 100000
  // below must end in the same exception instead of using up the stack.
  EXPECT_THROW(decode_one(nested_bytes(kMaxValueNesting)), BinaryCodecError);
  EXPECT_THROW(decode_one(nested_bytes(100000)), BinaryCodecError);

  Value deep = Value::null();
  // Each pass wraps the previous value in a one-element list, giving the writer the same first
  // refused depth as the reader: kMaxValueNesting lists around a Null.
  for (unsigned i = 0; i < kMaxValueNesting; ++i) deep = Value::list(std::vector<Value>{deep});
  try {
    encode_one(deep);
    FAIL();
  } catch (const BinaryCodecError& e) {
    EXPECT_EQ(e.kind(), BinaryCodecErrorKind::Encode);
  }
  // The guard unwinds: the next write on this thread works.
  EXPECT_EQ(encode_one(Value::null()), hex({0x07}));
}

TEST(ValueBinary, ValueListPayloads) {
  std::vector<Value> values{Value::int64(5), Value::string("x"), Value::null()};
  Bytes b = encode_value_list(values);
  // A value list payload starts with its count and has no list tag, unlike a Value that holds a
  // list. Here 03 is the count, then 01 0A is the integer 5, 03 01 'x' the text and 07 the null.
  EXPECT_EQ(b, hex({0x03, 0x01, 0x0A, 0x03, 0x01, 'x', 0x07}));
  EXPECT_EQ(decode_value_list(b, b.size(), b.size(), b.size()), values);

  Bytes stray = b;
  stray.push_back(0);
  stray.push_back(0);
  try {
    decode_value_list(stray, stray.size(), 0, stray.size());
    FAIL();
  } catch (const BinaryCodecError& e) {
    EXPECT_STREQ(e.what(), "payload has 2 trailing bytes");
  }
  // A count far beyond the payload fails without reserving for it.
  Bytes liar;
  // The count claims 2^40 values but only one Null follows, so reading fails at the second value.
  put_varint(liar, 1ull << 40);
  liar.push_back(0x07);
  EXPECT_THROW(decode_value_list(liar, 100, 0, 100), BinaryCodecError);
}

}  // namespace
}  // namespace tovlex::binary_codec
