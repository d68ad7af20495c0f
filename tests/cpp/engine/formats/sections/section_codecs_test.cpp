/*
 * Fixes the byte form of the node embedding, edge embedding and time series sections by encoding
 * records and decoding the bytes back. Expected bytes are kept as spaced hex text, which hex and
 * from_hex convert, so one string can serve both directions. Damaged payloads are checked through
 * the error they raise.
 */
#include "engine/formats/sections/section_codecs.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/util/error.h"

namespace tovlex::binary_codec {
namespace {

std::string hex(const Bytes& b) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(k[c >> 4]);
    out.push_back(k[c & 15]);
  }
  return out;
}

Bytes from_hex(std::string_view h) {
  Bytes out;
  // Each step covers two digits and one separator; a single digit left at the end is ignored.
  for (std::size_t i = 0; i + 1 < h.size(); i += 3)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(SectionCodecsTest, NodeEmbeddingsBytes) {
  EXPECT_EQ(hex(encode_embeddings({})), "00");
  EXPECT_TRUE(decode_embeddings(from_hex("00")).empty());

  NodeEmbeddingStores stores;
  NodeEmbeddingStoreRecord s;
  s.dimension = 2;
  s.data = {1.0f, 2.0f};
  s.node_to_slot = {{7, 1}, {3, 0}};
  s.slot_to_node = {3, 7};
  s.model_id = "m";
  s.source_hashes = {{3, 300}};
  stores[{"A", "t"}] = s;
  // Pairs of node_to_slot go by node index; metric absent (00), model present (01 ...).
  const std::string want =
      "01 01 41 01 74 02 02 00 00 80 3f 00 00 00 40 02 03 00 07 01 02 03 07 00 01 01 6d 01 03 ac 02";
  // After the store count and the key A, t come dimension 2, two floats, the pairs (3,0) and
  // (7,1), the slots 3 and 7, the two optional texts and one hash, where 300 is ac 02.
  EXPECT_EQ(hex(encode_embeddings(stores)), want);
  EXPECT_EQ(decode_embeddings(from_hex(want)), stores);
}

TEST(SectionCodecsTest, StoresAreWrittenInKeyOrderAndAbsentTextsAsZeroBytes) {
  NodeEmbeddingStores stores;
  stores[{"Person", "bio"}] = NodeEmbeddingStoreRecord{};
  stores[{"Article", "abstract"}] = NodeEmbeddingStoreRecord{};
  Bytes b = encode_embeddings(stores);
  std::string s(b.begin(), b.end());
  // Person was inserted first, so finding Article earlier shows that the key decides the order.
  EXPECT_LT(s.find("Article"), s.find("Person"));
  // dimension 0, empty data, empty node_to_slot, empty slot_to_node, no metric, no model, no
  // hashes.
  EXPECT_EQ(hex(Bytes(b.end() - 7, b.end())), "00 00 00 00 00 00 00");
  EXPECT_EQ(decode_embeddings(b), stores);
}

TEST(SectionCodecsTest, EdgeEmbeddingsRoundTrip) {
  EdgeEmbeddingStores stores;
  EdgeEmbeddingStoreRecord s;
  s.dimension = 1;
  s.data = {0.5f};
  s.slot_to_edge = {9};
  s.metric = "cosine";
  s.source_hashes = {{9, 1}, {2, 5}};
  stores[{"KNOWS", "note"}] = s;
  Bytes b = encode_edge_embeddings(stores);
  EXPECT_EQ(decode_edge_embeddings(b), stores);
  // Same content, same bytes.
  EXPECT_EQ(encode_edge_embeddings(decode_edge_embeddings(b)), b);
}

TEST(SectionCodecsTest, TimeSeriesBytes) {
  TimeSeriesMap series;
  TimeSeries ts;
  ts.dates = {*Date::from_civil(2024, 1, 2)};
  ts.channels["temp"] = {1.5};
  ts.channels["rain"] = {};
  series[5] = ts;
  series[2] = TimeSeries{};
  const std::string want =
      "02 02 00 00 05 01 0a 32 30 32 34 2d 30 31 2d 30 32 02 04 72 61 69 6e 00 04 74 65 6d 70 01 00 "
      "00 00 00 00 00 f8 3f";
  // Series 2 comes first with no dates and no channels. Series 5 has one date as a ten-character
  // text, then rain with no values before temp with 1.5 as eight little-endian bytes.
  EXPECT_EQ(hex(encode_timeseries(series)), want);
  EXPECT_EQ(decode_timeseries(from_hex(want)), series);
}

TEST(SectionCodecsTest, DecodeFailures) {
  // One stray byte after a complete payload.
  try {
    decode_timeseries(from_hex("00 00"));
    FAIL();
  } catch (const BinaryCodecError& e) {
    EXPECT_EQ(e.kind(), BinaryCodecErrorKind::TrailingBytes);
    // The first 00 is a complete empty map, so size reports the one byte left over.
    EXPECT_EQ(e.size(), 1u);
  }
  // A data list announcing far more floats than the payload holds fails as a short buffer.
  try {
    // The count ff ff ff ff 0f stands for 4294967295 floats, with only two bytes behind it.
    decode_embeddings(from_hex("01 01 41 01 74 02 ff ff ff ff 0f 00 00"));
    FAIL();
  } catch (const BinaryCodecError& e) {
    EXPECT_EQ(e.kind(), BinaryCodecErrorKind::Decode);
    EXPECT_EQ(e.codec(), "postcard-v1");
    EXPECT_EQ(e.message(), "Hit the end of buffer, expected more data");
  }
  // A store count far beyond the payload, and a truncated varint.
  EXPECT_THROW(decode_edge_embeddings(from_hex("ff ff ff ff ff ff ff ff ff 01")), BinaryCodecError);
  // The byte 80 announces a further varint byte that never comes.
  EXPECT_THROW(decode_timeseries(from_hex("01 80")), BinaryCodecError);
  // A date text that names no date.
  try {
    // Counts and lengths all fit here, so only turning the text abc into a date can fail.
    decode_timeseries(from_hex("01 01 01 03 61 62 63 00"));
    FAIL();
  } catch (const BinaryCodecError& e) {
    EXPECT_EQ(e.kind(), BinaryCodecErrorKind::Decode);
    EXPECT_EQ(e.message(), "Deserialization error");
  }
}

TEST(SectionCodecsTest, SharedMapReaderKeepsTheLaterValue) {
  // Two entries share key 1, first with 5 and then with 6, so one entry holding 6 remains.
  Bytes b = from_hex("02 01 05 01 06");
  Reader r(b);
  U64Map m = read_u64_map(r);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at(1), 6u);
}

}  // namespace
}  // namespace tovlex::binary_codec
