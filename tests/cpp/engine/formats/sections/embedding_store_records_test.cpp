/*
 * Checks the exact bytes of encoded embedding stores: a store count, then each store's names,
 * number, optional texts and entries. Entry ids are encoded separately with write_value and
 * spliced into the expected bytes, so the test does not fix their layout.
 */
#include "engine/formats/sections/embedding_store_records.h"

#include <gtest/gtest.h>

#include "engine/formats/codec/value_binary.h"

namespace tovlex {
namespace {

using binary_codec::Bytes;

TEST(EmbeddingStoreRecordsTest, StoresAndEntriesInTheirOrder) {
  std::vector<EmbeddingStoreRecord> stores(1);
  stores[0].type_name = "Doc";
  stores[0].text_column = "body";
  stores[0].number = 300;
  stores[0].entries.push_back({Value::int64(7), {1.0f, -2.0f, 0.5f}, std::nullopt});
  stores[0].entries.push_back({Value::string("k"), {}, 5});
  Bytes out;
  binary_codec::Writer w(out);
  embedding_section_encode_stores(stores, w);

  Bytes id7, idk;
  binary_codec::Writer w7(id7), wk(idk);
  binary_codec::write_value(w7, Value::int64(7));
  binary_codec::write_value(wk, Value::string("k"));
  // The number 300 takes two bytes, low seven bits first: 44 with the continuation bit is 0xAC,
  // then 2.
  Bytes expected = {1, 3, 'D', 'o', 'c', 4, 'b', 'o', 'd', 'y', 0xAC, 0x02,
                    0, 0,  // both optional texts absent
                    2};    // two entries
  expected.insert(expected.end(), id7.begin(), id7.end());
  // three floats: the count, then 12 little-endian bytes
  expected.insert(expected.end(), {3, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00,
                                   0x00, 0x3F, 0});
  expected.insert(expected.end(), idk.begin(), idk.end());
  expected.insert(expected.end(), {0, 1, 5});
  EXPECT_EQ(out, expected);

  stores[0].first_text = "m";
  stores[0].entries.clear();
  // The writer still refers to out, so clearing it restarts the output at byte 0.
  out.clear();
  embedding_section_encode_stores(stores, w);
  // The first 12 bytes are the store count (1), Doc with its length (4), body with its length (5)
  // and the number 300 (2).
  EXPECT_EQ(Bytes(out.begin() + 12, out.end()), (Bytes{1, 1, 'm', 0, 0}));
}

}  // namespace
}  // namespace tovlex
