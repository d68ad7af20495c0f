/*
 * Writes small edge property files holding bytes that are not UTF-8, then checks that opening them
 * finds the affected records and that reading gives repaired text. The fixture's store() encodes
 * the records into one heap, damages the marked texts in place, writes the heap and offset files
 * and opens the pair with EdgeTextCheck::Look. The tests compare the `mended` list with what
 * read() returns for single records, one of which does not decode exactly.
 */
#include "engine/graph/storage/disk/edge_text_mending.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/datatypes/prop_map.h"
#include "engine/util/error.h"

namespace tovlex {
namespace edge_text_mending_test {

namespace fs = std::filesystem;

const InternedKey kNote = InternedKey::from_name("note");
const InternedKey kWhen = InternedKey::from_name("when");

// "@@" in a text stands for the bytes FF FE, which are not UTF-8 (a save never writes them).
Value text(std::string_view s) { return Value::string(s); }

class EdgeTextMendingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tovlex_edgetext_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes one record per list and opens the pair looking for texts to mend.
  // With `trailing`, the last record has a byte past its end (it does not decode exactly).
  std::shared_ptr<const PersistedEdgeProps> store(const std::vector<EdgeProperties>& records,
                                                  bool trailing = false) {
    std::vector<std::uint8_t> heap;
    // Record i spans heap bytes offsets[i] to offsets[i + 1], so n records need n + 1 offsets, the
    // first being 0.
    std::vector<std::uint64_t> offsets{0};
    for (const EdgeProperties& r : records) {
      disk_encode_property_list(r, heap);
      offsets.push_back(heap.size());
    }
    // The end offset moves with the extra byte; otherwise the byte would lie outside the last
    // record and that record would still decode exactly.
    if (trailing) {
      heap.push_back(0);
      offsets.back() = heap.size();
    }
    // Swapping after encoding keeps the encoded lengths valid, as two bytes replace two: "Jos@@"
    // stays five bytes long. The bound is written i + 1 < size so that an empty heap does not wrap
    // around.
    for (std::size_t i = 0; i + 1 < heap.size(); ++i)
      if (heap[i] == '@' && heap[i + 1] == '@') heap[i] = 0xFF, heap[i + 1] = 0xFE;
    write("edge_prop_heap.bin", heap.data(), heap.size());
    write("edge_prop_offsets.bin", offsets.data(), offsets.size() * sizeof(std::uint64_t));
    return open_edge_property_files(dir_, EdgeTextCheck::Look);
  }

  void write(const char* name, const void* data, std::size_t n) {
    std::ofstream((fs::path(dir_) / name).string(), std::ios::binary | std::ios::trunc)
        .write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
  }

  std::string dir_;
};

TEST_F(EdgeTextMendingTest, TextsThatAreNotUtf8AreFoundAtAnyDepthAndReadMended) {
  const Value when = Value::date_time(Date{18000});
  const std::vector<EdgeProperties> records = {
      {{kNote, text("plain")}, {kWhen, Value::int64(4)}},                          // 0: clean
      {{kNote, text("Jos@@")}},                                                    // 1
      {{kNote, Value::list({text("a"), text("R@@")})}},                           // 2: in a list
      {{kNote, Value::map(std::vector<PropEntry>{{"who", text("Z@@")}})}},        // 3: in a map
      {{kNote, Value::map(std::vector<PropEntry>{{"k@@", Value::int64(1)}})}},    // 4: a map key
      {{kWhen, when}, {kNote, text("clean")}},                                    // 5: decoded
      {{kWhen, when}, {kNote, text("bad@@")}},                                    // 6: decoded
      {},                                                                          // 7: none
  };
  auto props = store(records);
  ASSERT_NE(props, nullptr);
  std::vector<std::uint32_t> edges;
  // In record 4 the bad text is a key inside the map, yet the entry names the property that holds
  // the map.
  for (const MendedEdgeText& m : props->mended) {
    EXPECT_EQ(m.key, kNote) << m.edge;
    edges.push_back(m.edge);
  }
  EXPECT_EQ(edges, (std::vector<std::uint32_t>{1, 2, 3, 4, 6}));
  for (std::uint32_t e = 0; e < records.size(); ++e)
    EXPECT_EQ(props->holds_mended_text(e), std::count(edges.begin(), edges.end(), e) == 1) << e;

  // Each bad byte becomes its own U+FFFD, three bytes in UTF-8, so the five stored bytes read back
  // as nine.
  EXPECT_EQ(props->read(1)[0].second, text("Jos\xEF\xBF\xBD\xEF\xBF\xBD"));
  EXPECT_EQ(props->read(2)[0].second,
            Value::list({text("a"), text("R\xEF\xBF\xBD\xEF\xBF\xBD")}));
  EXPECT_EQ(props->read(6)[1].second, text("bad\xEF\xBF\xBD\xEF\xBF\xBD"));
  EXPECT_EQ(props->read(0)[0].second, text("plain"));
  // Opened without the look, every read is ready to mend.
  auto unlooked = open_edge_property_files(dir_);
  EXPECT_TRUE(unlooked->mended.empty());
  EXPECT_EQ(unlooked->read(6)[1].second, text("bad\xEF\xBF\xBD\xEF\xBF\xBD"));
}

TEST_F(EdgeTextMendingTest, ADamagedRecordIsLeftForTheReadThatRefusesIt) {
  // Both records hold bad text, but the trailing byte is in record 1, so the look lists edge 0
  // alone and opening still succeeds.
  auto props = store({{{kNote, text("Jos@@")}}, {{kNote, text("R@@")}}}, true);
  ASSERT_NE(props, nullptr);
  ASSERT_EQ(props->mended.size(), 1u);
  EXPECT_EQ(props->mended[0].edge, 0u);
  EXPECT_THROW(props->read(1), EngineError);
}

}  // namespace edge_text_mending_test
}  // namespace tovlex
