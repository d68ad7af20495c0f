/*
 * Pins down the binary form of write-ahead log records in both directions. Single records are
 * compared with fixed bytes, a frame with one record of each kind is written and read back, and
 * hand-made frames check which damage is refused. The last case covers the second reader, which
 * replaces text that is not UTF-8 and tells which records it changed, where the strict reader
 * throws. A frame is a sequence number, a record count and then the records, with each record led
 * by its variant index.
 */
#include <gtest/gtest.h>

#include "engine/graph/storage/wal_record.h"

namespace tovlex {
namespace {

using binary_codec::BinaryCodecError;
using binary_codec::BinaryCodecErrorKind;
using binary_codec::Bytes;

// Encodes the record alone, without the sequence number and count that encode_wal_frame puts in
// front, so the expected bytes below start at the variant index.
Bytes encode_one(const WalRecord& r) {
  return binary_codec::encode([&](binary_codec::Writer& w) { r.write_binary(w); });
}

WalRecord decode_one(const Bytes& b) {
  return binary_codec::decode_all(
      b, [](binary_codec::Reader& r) { return WalRecord::read_binary(r); });
}

// Two upper-case digits per byte, high half first, with single spaces between: AC then 02 gives
// "AC 02". The expected strings must use the same form, as they are compared as text.
std::string hex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t c : b) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// One end has an integer id and the other a string id, so each record that uses this identity
// covers both.
WalRelationshipIdentity rel() {
  return {"KNOWS", "Person", Value::int64(1), "Person", Value::string("b")};
}

TEST(WalRecord, FixedEncodings) {
  struct Case {
    WalRecord record;
    std::string bytes;
  };
  // Integers are variable-length with the low seven bits first: 300 is 2 * 128 + 44, so it is
  // written as 44 with the top bit set (AC), then 02. Strings and lists start with their length,
  // and an optional value is 00 when absent or 01 followed by the value. In the IndexChange row,
  // 0C is variant 12, then come "T", one property "p", the kind 1 and the flag 1.
  const Case cases[] = {
      {wal::SchemaVersion{300}, "0A AC 02"},
      {wal::ParentType{"Person", std::nullopt}, "08 06 50 65 72 73 6F 6E 00"},
      {wal::IndexChange{"T", {"p"}, IndexChangeKind::Range, true}, "0C 01 54 01 01 70 01 01"},
      {wal::IndexChange{"T", {"p", "q"}, IndexChangeKind::Composite, false},
       "0C 01 54 02 01 70 01 71 02 00"},
      {wal::NodeVectorIndex{"T", "c", {}}, "11 01 54 01 63 00 00 00 00 00 00"},
      {wal::SchemaDefinitionChange{std::nullopt}, "16 00"},
      {wal::SchemaDefinitionChange{"{}"}, "16 01 02 7B 7D"},
      {wal::NodeTypeKinds{"T", {"p"}, {"Int64"}, true}, "17 01 54 01 01 70 01 05 49 6E 74 36 34 01"},
      {wal::NodeTypeKinds{"T", {}, {}, false}, "17 01 54 00 00 00"},
      {wal::TemporalDeclaration{"T", false, {"f"}, {"t"}}, "18 01 54 00 01 01 66 01 01 74"},
      {wal::TemporalDeclaration{"R", true, {}, {}}, "18 01 52 01 00 00"},
      {wal::TextIndexDeclaration{"T", "p", false, true, 5}, "19 01 54 01 70 00 01 05"},
      {wal::TextIndexDeclaration{"R", "p", true, false, 0}, "19 01 52 01 70 01 00 00"},
  };
  for (const Case& c : cases) {
    // The fixed bytes catch a layout change made alike in writer and reader, which the round trip
    // on the next line would let pass although existing logs would no longer read.
    EXPECT_EQ(hex(encode_one(c.record)), c.bytes);
    EXPECT_EQ(decode_one(encode_one(c.record)), c.record);
  }
  // A frame without records is still valid: number 5, then a count of 0.
  EXPECT_EQ(hex(encode_wal_frame(5, {})), "05 00");
}

TEST(WalRecord, EveryVariantRoundTrips) {
  TimeSeries ts;
  ts.dates.push_back(*Date::from_days(19000));
  ts.channels["v"] = {1.5};
  const EmbeddingVector vec{{0.5f, -1.0f}, 42};
  // The order here must follow the variant order, because the index is what gets written as the
  // tag. Moving a kind would make old logs decode as something else. TextIndexDeclaration comes
  // last at 25, or 0x19.
  const std::vector<WalRecord> records{
      wal::NodeUpsert{"Person", Value::int64(1), Value::string("Ann"),
                      {{"age", Value::int64(30)}, {"nick", Value::null()}}},
      wal::NodeDelete{"Person", Value::string("x")},
      wal::EdgeUpsert{rel(), {{"since", Value::int64(2001)}}},
      wal::EdgeDelete{rel()},
      wal::NodeLabels{"Person", Value::int64(1), {"A", "B"}},
      wal::NodeState{"Person", Value::int64(1), Value::null(), {}, {"A"}, true},
      wal::EdgeGroup{rel(), {{}, {{"w", Value::float64(0.25)}}}},
      wal::TypeFieldAliases{"Person", "pid", std::nullopt},
      wal::ParentType{"Person", "Agent"},
      wal::Ontology{"{}"},
      wal::SchemaVersion{7},
      wal::SpatialConfig{"City", "{\"location\":[\"lat\",\"lon\"]}"},
      wal::IndexChange{"Person", {"age"}, IndexChangeKind::Property, true},
      wal::ConstraintChange{"c1", 0, 3, "Person", {"age"}, 2, true},
      wal::NodeTimeseries{"Sensor", Value::int64(9), ts},
      wal::TimeseriesConfig{"Sensor", "{}"},
      wal::EmbeddingStoreChange{"Doc", "text", 2, "cosine", std::nullopt,
                                {{Value::int64(1), {1.0f, 2.0f}, std::nullopt}},
                                EmbeddingStoreChangeKind::Added},
      wal::NodeVectorIndex{"Doc", "text", {"cosine", 16, 200, 50, 1000, true}},
      wal::RelationshipEmbeddingStore{"KNOWS", "note",
                                      wal::RelationshipStoreSettings{2, "l2", "m"}},
      wal::EdgeGroupEmbeddings{rel(), 2, {{"note", {vec, std::nullopt}}}},
      wal::EdgeGroupEmbeddingPatch{
          rel(), wal::Digest{1}, wal::Digest{2}, {"note"}, {"note", "x"},
          {embedding_member::Patch{0, {embedding_cell::Keep{}, embedding_cell::Set{vec},
                                       embedding_cell::Clear{}}},
           embedding_member::Full{{std::nullopt, vec}}}},
      wal::RelationshipVectorIndex{"KNOWS", "note", {std::nullopt, 8, 64, 32, 100, false}},
      wal::SchemaDefinitionChange{"{\"node_schemas\":{}}"},
      wal::NodeTypeKinds{"Person", {"age", "name"}, {"Int64", "String"}, true},
      wal::TemporalDeclaration{"KNOWS", true, {"from", "since"}, {"to", "until"}},
      wal::TextIndexDeclaration{"Person", "bio", false, true, 1000},
  };
  // A kind added to WalRecord without an entry in this list fails here, before the loop can miss
  // it.
  ASSERT_EQ(records.size(), WalRecord::kVariantCount);
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].variant_index(), i);
  const Bytes frame = encode_wal_frame(77, records);
  // Giving the frame's own size for the three size arguments keeps limits out of this case; a
  // refusal over limits is checked separately below.
  auto [lsn, back] = binary_codec::read_wal_frame(frame, frame.size(), frame.size(), frame.size());
  EXPECT_EQ(lsn, 77u);
  EXPECT_EQ(back, records);
}

TEST(WalRecord, MalformedPayloadsAreRefused) {
  // Turns the outcome into text so that each case is one comparison. Decode errors give their
  // message and other kinds their number and size, while "accepted" makes a wrongly admitted frame
  // fail visibly.
  auto decode_error = [](const Bytes& frame) -> std::string {
    try {
      binary_codec::read_wal_frame(frame, frame.size(), frame.size(), frame.size());
    } catch (const BinaryCodecError& e) {
      return e.kind() == BinaryCodecErrorKind::Decode ? e.message()
                                                      : "kind " + std::to_string(int(e.kind())) +
                                                            " size " + std::to_string(e.size());
    }
    return "accepted";
  };
  const std::string read_custom = binary_codec::compact_error_text(
      binary_codec::CompactErrorKind::ReadCustom).data();
  const std::string unexpected_end = binary_codec::compact_error_text(
      binary_codec::CompactErrorKind::UnexpectedEnd).data();
  // lsn 1, one record, then the record bytes.
  EXPECT_EQ(decode_error({1, 1, 26}), read_custom);  // variant index 26, past the last kind
  // A dropped text index that names a refresh limit.
  EXPECT_EQ(decode_error({1, 1, 0x19, 1, 'T', 1, 'p', 0, 0, 5}), read_custom);
  // A validity declaration whose lists differ in length, or a node type's with two pairs.
  EXPECT_EQ(decode_error({1, 1, 0x18, 1, 'T', 1, 1, 1, 'f', 0}), read_custom);
  // Two pairs are refused because the flag after "T" is 0, for a node type. With the flag at 1
  // they are valid, as the KNOWS declaration in the round trip shows.
  EXPECT_EQ(decode_error({1, 1, 0x18, 1, 'T', 0, 2, 1, 'a', 1, 'b', 2, 1, 'c', 1, 'd'}),
            read_custom);
  // Kind names and properties of different lengths.
  EXPECT_EQ(decode_error({1, 1, 0x17, 1, 'T', 1, 1, 'p', 0, 1}), read_custom);
  EXPECT_EQ(decode_error({1, 1, 0x0C, 1, 'T', 0, 3, 1}), read_custom);  // index kind 3
  // Follows the ConstraintChange fields: an empty name, 0, 3, the type "T", no properties, then a
  // present optional holding 8, and the closing flag.
  EXPECT_EQ(decode_error({1, 1, 0x0D, 0, 0, 3, 1, 'T', 0, 1, 8, 1}), read_custom);  // type 8
  // C0 84 3D decodes as 64 + 4 * 128 + 61 * 16384 = 1,000,000.
  Bytes many{1, 0xC0, 0x84, 0x3D};  // 1,000,000 records announced
  // The 16 filler bytes read as eight SchemaVersion records, each 0A 0A, and then the data runs
  // out. The expected error is therefore the early end, whatever count was announced.
  many.resize(20, 0x0A);
  EXPECT_EQ(decode_error(many), unexpected_end);
  // The record itself is complete, so the one extra byte is reported as trailing, with its count
  // as the size, and not as a decode error.
  Bytes trailing = encode_wal_frame(1, {wal::SchemaVersion{1}});
  trailing.push_back(0);
  EXPECT_EQ(decode_error(trailing),
            "kind " + std::to_string(int(BinaryCodecErrorKind::TrailingBytes)) + " size 1");
  // A digest cut short.
  Bytes cut = encode_wal_frame(1, {wal::EdgeGroupEmbeddingPatch{rel(), {}, {}, {}, {}, {}}});
  cut.resize(cut.size() - 20);
  EXPECT_EQ(decode_error(cut), unexpected_end);
  // Allocation over its limit.
  const Bytes ok = encode_wal_frame(1, {});
  // The frame is the valid empty one; the refusal comes from 10 being above the limit of 9.
  EXPECT_THROW(binary_codec::read_wal_frame(ok, ok.size(), 10, 9), BinaryCodecError);
}


// A frame with `bad` in place of the text "zz" in the records that hold it.
Bytes with_bad_text(Bytes frame) {
  // 0xFF occurs nowhere in valid UTF-8, and swapping a single byte leaves the length prefixes
  // right, so the text is the only thing wrong. Writing i + 1 < size() instead of subtracting from
  // size() also keeps an empty frame from wrapping around.
  for (std::size_t i = 0; i + 1 < frame.size(); ++i)
    if (frame[i] == 'z' && frame[i + 1] == 'z') frame[i] = 0xFF;
  return frame;
}

TEST(WalRecord, AFrameWithTextNotUtf8IsReadMendedAndNamesItsRecords) {
  using PL = WalPropertyList;
  const Bytes frame = with_bad_text(encode_wal_frame(
      7, {wal::NodeUpsert{"N", Value::int64(1), Value::null(), PL{{"a", Value::string("ok")}}},
          wal::NodeUpsert{"N", Value::int64(2), Value::null(), PL{{"a", Value::string("zz")}}},
          wal::SchemaVersion{3},
          wal::EdgeUpsert{rel(), PL{{"b", Value::list({Value::string("xzz")})}}}}));
  // The strict reader refuses the whole frame for one bad string, even though the other records
  // are sound.
  EXPECT_THROW(binary_codec::read_wal_frame(frame, frame.size(), frame.size(), frame.size()),
               BinaryCodecError);
  std::vector<std::uint32_t> mended;
  auto [lsn, records] = binary_codec::read_wal_frame_mending(frame, mended);
  EXPECT_EQ(lsn, 7u);
  ASSERT_EQ(records.size(), 4u);
  // Positions count from 0 and ascend. Record 3 has its bad text inside a list in an edge
  // property, so nested values have to be mended and reported too.
  EXPECT_EQ(mended, (std::vector<std::uint32_t>{1, 3}));
  // The bad byte becomes U+FFFD, which is EF BF BD in UTF-8, and the second "z" is kept.
  EXPECT_EQ(std::get<wal::NodeUpsert>(records[1].v).properties[0].second,
            Value::string("\xEF\xBF\xBDz"));
  EXPECT_EQ(std::get<wal::NodeUpsert>(records[0].v).properties[0].second, Value::string("ok"));

  // A frame wrong in another way is refused by the mending read too, and names nothing.
  Bytes other = frame;
  other.push_back(0);
  // The 9 is a marker: a read that throws must leave the caller's list as it was, not cleared or
  // half filled.
  mended = {9};
  EXPECT_THROW(binary_codec::read_wal_frame_mending(other, mended), BinaryCodecError);
  EXPECT_EQ(mended, (std::vector<std::uint32_t>{9}));
  // A frame with nothing to mend reads with no record named.
  const Bytes clean = encode_wal_frame(8, {wal::SchemaVersion{1}});
  EXPECT_EQ(binary_codec::read_wal_frame_mending(clean, mended).second.size(), 1u);
  // The 9 from above is gone, so a successful read replaces the list instead of adding to it.
  EXPECT_TRUE(mended.empty());
}

}  // namespace
}  // namespace tovlex
