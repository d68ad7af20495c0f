/*
 * Checks that property-log entries are read back from a byte stream in order, however small the
 * pieces it arrives in. append_entry builds entries from a little-endian header and an encoded
 * record, BytesSource doles the bytes out, and property_log::read_entry reassembles them. An end
 * of stream between entries gives an empty result, while an end inside an entry is an error.
 */
#include "engine/io/file/property_log_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/formats/codec/storage_payloads.h"
#include "test_support/engine_error.h"

namespace tovlex {
namespace {

using test_support::engine_error;

// Hands out its bytes at most `step` at a time, as a pipe or a decompressor would.
class BytesSource : public property_log::ByteSource {
 public:
  BytesSource(std::vector<std::uint8_t> bytes, std::size_t step) : bytes_(std::move(bytes)), step_(step) {}
  std::size_t read(std::uint8_t* out, std::size_t size) override {
    // Once everything is handed out this gives 0, which signals the end, so `step` must be at
    // least 1. Since at_ grows by n alone, it cannot pass the size and the subtraction cannot
    // wrap.
    const std::size_t n = std::min({size, step_, bytes_.size() - at_});
    // An empty vector's data() may be null, which memcpy must not be given even for 0 bytes.
    if (n > 0) std::memcpy(out, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t step_;
  std::size_t at_ = 0;
};

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  // Lowest byte first: 0x0102030405060708 is written as 08 07 06 05 04 03 02 01. `bytes` may be at
  // most 8, as shifting a 64-bit value by 64 is undefined.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void append_entry(std::vector<std::uint8_t>& out, std::uint64_t group, std::uint32_t ordinal,
                  const binary_codec::PropertyLogRecord& record) {
  const auto payload = binary_codec::encode_property_log(record);
  put_le(out, group, 8);
  put_le(out, ordinal, 4);
  // The length counts the payload alone, not the 16 header bytes before it.
  put_le(out, payload.size(), 4);
  out.insert(out.end(), payload.begin(), payload.end());
}

TEST(PropertyLogReader, ReadsEntriesInOrderAcrossShortReads) {
  std::vector<std::uint8_t> bytes;
  append_entry(bytes, 0x0102030405060708ull, 7,
               {Value::string("Q1"), Value::string("Alpha"), {{42, Value::int64(5)}}});
  append_entry(bytes, 3, 0xFFFFFFFFu, {Value::int64(2), Value::null(), {}});
  // With steps of 1 and 3 even the 16-byte header takes several reads, so a reader that trusted a
  // single read would fail.
  for (std::size_t step : {1u, 3u, 4096u}) {
    SCOPED_TRACE(step);
    BytesSource in(bytes, step);
    auto first = property_log::read_entry(in);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->group_key, 0x0102030405060708ull);
    EXPECT_EQ(first->ordinal, 7u);
    EXPECT_EQ(first->id, Value::string("Q1"));
    EXPECT_EQ(first->title, Value::string("Alpha"));
    ASSERT_EQ(first->properties.size(), 1u);
    EXPECT_EQ(first->properties[0].first, InternedKey(42));
    EXPECT_EQ(first->properties[0].second, Value::int64(5));
    auto second = property_log::read_entry(in);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->ordinal, 0xFFFFFFFFu);
    EXPECT_TRUE(second->title.is_null());
    EXPECT_FALSE(property_log::read_entry(in));
  }
}

TEST(PropertyLogReader, RefusesTruncatedOversizedAndUndecodableEntries) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    IoKind kind;
    std::string message;
  };
  // Twelve zero bytes stand for the group and ordinal, so the length field comes next. The limit
  // is inclusive: 268435456 is accepted and one more is refused.
  std::vector<std::uint8_t> over(12, 0);
  put_le(over, 268435457u, 4);
  std::vector<std::uint8_t> at_limit(12, 0);
  put_le(at_limit, 268435456u, 4);  // accepted length; the stream then ends inside the payload
  std::vector<std::uint8_t> garbage(12, 0);
  put_le(garbage, 2, 4);
  garbage.push_back(0xFF);
  garbage.push_back(0xFF);
  const std::vector<Case> cases = {
      {{1, 2, 3, 4, 5}, IoKind::UnexpectedEof, "failed to fill whole buffer"},
      {over, IoKind::InvalidData, "property-log payload is 268435457 bytes; limit is 268435456"},
      {at_limit, IoKind::UnexpectedEof, "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    BytesSource in(c.bytes, 4096);
    const EngineError e = engine_error([&] { property_log::read_entry(in); });
    EXPECT_EQ(e.io_kind(), c.kind) << c.message;
    EXPECT_EQ(e.message(), c.message);
  }
  // Both promised payload bytes are present, so the failure comes from decoding them and carries a
  // different kind from the framing errors above.
  BytesSource in(garbage, 4096);
  const EngineError e = engine_error([&] { property_log::read_entry(in); });
  EXPECT_EQ(e.io_kind(), IoKind::Other);
  EXPECT_TRUE(e.message().starts_with("postcard-v1 decode failed")) << e.message();
  BytesSource empty({}, 1);
  EXPECT_FALSE(property_log::read_entry(empty));
}

}  // namespace
}  // namespace tovlex
