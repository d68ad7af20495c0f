/*
 * Checks the payloads for overflow edge maps, id indexes, property log records and value lists:
 * literal bytes, round trips, and refusal of input that is too large, cut short or followed by
 * extra bytes. The whole-payload decoders report BinaryCodecError, while read_overflow_edge_map
 * works on a bare Reader and lets CompactError through.
 */
#include "engine/formats/codec/storage_payloads.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/codec/value_binary.h"
#include "test_support/engine_error.h"

namespace tovlex::binary_codec {
namespace storage_payloads_test {

using test_support::hex_bytes;

TEST(StoragePayloads, OverflowEdgesBytesAndRoundTrip) {
  const OverflowEdgeMap none;
  // Each empty map is a single zero count, and both maps are present even when empty.
  EXPECT_EQ(encode_overflow_edges(none, none), hex_bytes("00 00"));
  OverflowEdgeMap out{{1, {{2, 7}}}};
  OverflowEdgeMap in{{2, {{1, 7}}}};
  const Bytes bytes = encode_overflow_edges(out, in);
  // The outgoing map comes first: one node, id 1, one pair, (2, 7). The incoming map follows at
  // once in the same form: one node, id 2, one pair, (1, 7).
  EXPECT_EQ(bytes, hex_bytes("01 01 01 02 07 01 02 01 01 07"));
  const auto [o, i] = decode_overflow_edges(bytes, bytes.size());
  EXPECT_EQ(o, out);
  EXPECT_EQ(i, in);
}

TEST(StoragePayloads, OverflowMapFaults) {
  // Node 4 listed twice keeps the second list.
  const Bytes twice = hex_bytes("02 04 01 01 01 04 01 09 09");
  Reader r(twice);
  const OverflowEdgeMap m = read_overflow_edge_map(r);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at(4), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{9, 9}}));
  // A pair count of 2^40 in a short payload reserves nothing and ends early.
  const Bytes huge = hex_bytes("01 01 80 80 80 80 80 20 01");
  Reader h(huge);
  try {
    read_overflow_edge_map(h);
    ADD_FAILURE() << "read";
  } catch (const CompactError& e) {
    EXPECT_EQ(e.kind(), CompactErrorKind::UnexpectedEnd);
  }
  // Bytes after the second map are refused.
  const Bytes trailing = hex_bytes("00 00 00");
  try {
    decode_overflow_edges(trailing, trailing.size());
    ADD_FAILURE() << "read";
  } catch (const BinaryCodecError& e) {
    EXPECT_EQ(e.kind(), BinaryCodecErrorKind::TrailingBytes);
  }
}

TEST(StoragePayloads, GeneralIdIndex) {
  // One entry: string tag 03, length 03, the bytes of "Q42", then the id 05.
  const Bytes q42 = hex_bytes("01 03 03 51 34 32 05");
  const IdIndexMap m = decode_id_index(q42, q42.size());
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at(Value::string("Q42")), 5u);
  try {
    // The payload is still seven bytes long; the second argument alone, one above 2^31, causes the
    // refusal.
    decode_id_index(q42, 2147483649ull);
    ADD_FAILURE() << "read";
  } catch (const BinaryCodecError& e) {
    EXPECT_EQ(e.kind(), BinaryCodecErrorKind::AllocationTooLarge);
  }
}

TEST(StoragePayloads, PropertyLogRecordAndLimits) {
  PropertyLogRecord rec{Value::string("n1"), Value::string("Title"),
                        {{7, Value::int64(3)}, {9, Value::string("x")}}};
  const Bytes bytes = encode_property_log(rec);
  const PropertyLogRecord back = decode_property_log(bytes, bytes.size(), bytes.size());
  EXPECT_EQ(back.id, rec.id);
  EXPECT_EQ(back.title, rec.title);
  EXPECT_EQ(back.properties, rec.properties);
  // The size limit is tested before decoding.
  const Bytes big(kPropertyLogPayloadLimit + 1, 0);
  try {
    decode_property_log(big, big.size(), big.size());
    ADD_FAILURE() << "read";
  } catch (const BinaryCodecError& e) {
    EXPECT_EQ(e.kind(), BinaryCodecErrorKind::PayloadTooLarge);
    EXPECT_EQ(e.limit(), kPropertyLogPayloadLimit);
  }
}

TEST(StoragePayloads, ValueListRefusesTrailingBytes) {
  // The leading count of 1 ends the list after one value, so both zeros are left over, and the
  // error's size() gives their number rather than the payload's length.
  Bytes bytes = encode_value_list(std::vector<Value>{Value::int64(1)});
  bytes.push_back(0);
  bytes.push_back(0);
  try {
    decode_value_list(bytes, bytes.size(), bytes.size(), bytes.size());
    ADD_FAILURE() << "read";
  } catch (const BinaryCodecError& e) {
    EXPECT_EQ(e.kind(), BinaryCodecErrorKind::TrailingBytes);
    EXPECT_EQ(e.size(), 2u);
  }
}

}  // namespace storage_payloads_test
}  // namespace tovlex::binary_codec
