#include "engine/io/file/disk/generation_contents.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/formats/records/file_metadata.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/file/portable/graph_assembly.h"

namespace tovlex {
namespace generation_contents_test {

namespace fs = std::filesystem;

constexpr const char* kPublishedId = "0123456789abcdef0123456789abcdef";

// A disk graph's folder with one published generation (metadata naming kPublishedId, and
// seg_000/a.bin), a stage beside it, and a folder outside the generations.
class GenerationContentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tovlex_gencontents_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    published_ = root_ / "generations" / "gen_00000000000000000001";
    stage_ = root_ / "generations" / ".stage";
    outside_ = root_ / "work";
    for (const fs::path& d : {published_ / "seg_000", stage_ / "seg_000", outside_})
      fs::create_directories(d);
    put(published_ / "metadata.json",
        std::string("{\"storage_mode\":\"disk\",\"checkpoint_id\":\"") + kPublishedId + "\"}");
    put(published_ / "seg_000" / "a.bin", "published bytes");
    put(root_ / "CURRENT", "gen_00000000000000000001\n");
    put(outside_ / "c.bin", "built bytes");
  }
  void TearDown() override { fs::remove_all(root_); }

  static void put(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  static void link(const fs::path& from, const fs::path& to) {
    ASSERT_EQ(::link(from.c_str(), to.c_str()), 0);
  }

  fs::path root_, published_, stage_, outside_;
};

TEST_F(GenerationContentsTest, ReadsWhatItWroteAndNamesWhatItCarries) {
  link(published_ / "seg_000" / "a.bin", stage_ / "seg_000" / "a.bin");
  link(outside_ / "c.bin", stage_ / "c.bin");
  put(stage_ / "b.json", "new bytes");
  const std::string contents = disk::generation_contents(stage_.string());
  // In path order; the carried file by the published generation's identity and its path there.
  const std::string carried =
      std::string("seg_000/a.bin 15 carried ") + kPublishedId + " seg_000/a.bin\n";
  EXPECT_EQ(contents.rfind("b.json 9 ", 0), 0u) << contents;
  EXPECT_NE(contents.find("\nc.bin 11 "), std::string::npos) << contents;
  EXPECT_NE(contents.find(carried), std::string::npos) << contents;
  EXPECT_EQ(contents.size() - contents.find(carried), carried.size()) << contents;

  // A file linked from anywhere but the published generation is read: its bytes name it.
  put(outside_ / "c2.bin", "built byteZ");
  fs::remove(stage_ / "c.bin");
  link(outside_ / "c2.bin", stage_ / "c.bin");
  const std::string other = disk::generation_contents(stage_.string());
  EXPECT_NE(other, contents);
  // The same bytes written anew are the same contents, wherever the file came from.
  fs::remove(stage_ / "c.bin");
  put(stage_ / "c.bin", "built bytes");
  EXPECT_EQ(disk::generation_contents(stage_.string()), contents);
}

TEST_F(GenerationContentsTest, WithoutAnIdentityToNameThemCarriedFilesAreRead) {
  put(published_ / "metadata.json", "{\"storage_mode\":\"disk\"}");
  link(published_ / "seg_000" / "a.bin", stage_ / "seg_000" / "a.bin");
  const std::string contents = disk::generation_contents(stage_.string());
  EXPECT_EQ(contents.find("carried"), std::string::npos) << contents;
  fs::remove(stage_ / "seg_000" / "a.bin");
  put(stage_ / "seg_000" / "a.bin", "published bytes");
  EXPECT_EQ(disk::generation_contents(stage_.string()), contents);
}

}  // namespace generation_contents_test
}  // namespace tovlex

namespace tovlex {
namespace generation_contents_test {

TEST_F(GenerationContentsTest, ACarriedFileAtAnotherPathThereIsNamedByThatPath) {
  // Carried under another name: the published generation is listed to find it.
  link(published_ / "seg_000" / "a.bin", stage_ / "renamed.bin");
  const std::string contents = disk::generation_contents(stage_.string());
  EXPECT_EQ(contents, std::string("renamed.bin 15 carried ") + kPublishedId + " seg_000/a.bin\n");
}

// The identity of a generation comes from what it holds; a state that has one already is not
// described again (its files are not read back).
TEST(GenerationCheckpointName, ContentsAreAskedOnlyForAStateWithoutAnIdentity) {
  int asked = 0;
  const auto described = [&asked](std::string text) {
    return [&asked, text] {
      ++asked;
      return text;
    };
  };
  Arc<DirGraph> g = make_arc<DirGraph>();
  FileMetadata first;
  graph_file::name_generation_checkpoint(*g, first, described("a.bin 1 00\n"));
  ASSERT_TRUE(first.checkpoint_id.has_value());
  EXPECT_EQ(asked, 1);
  FileMetadata again;
  graph_file::name_generation_checkpoint(*g, again, described("never read\n"));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(again.checkpoint_id, first.checkpoint_id);
  // Equal contents of another graph of the same history: the same identity; other contents:
  // another.
  for (const auto& [text, same] : {std::pair{"a.bin 1 00\n", true}, {"a.bin 1 01\n", false}}) {
    Arc<DirGraph> other = make_arc<DirGraph>();
    FileMetadata m;
    graph_file::name_generation_checkpoint(*other, m, described(text));
    EXPECT_EQ(m.checkpoint_id == first.checkpoint_id, same) << text;
  }
  EXPECT_EQ(asked, 3);
}

}  // namespace generation_contents_test
}  // namespace tovlex
