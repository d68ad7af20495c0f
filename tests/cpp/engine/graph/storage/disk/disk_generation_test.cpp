/*
 * Checks the on-disk scheme in which a graph root holds numbered generation directories and a
 * CURRENT file naming the one to open. A save calls generation_dir_create, which picks the next
 * number and makes a stage directory; the caller fills the stage, and generation_publish moves it
 * into place and updates CURRENT. resolve_current_generation is the reading side. Tests plant or
 * damage files between these steps and compare messages, names and what is left on disk.
 */
#include "engine/graph/storage/disk/disk_generation.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/engine_error.h"

namespace tovlex {
namespace disk_generation_test {

namespace fs = std::filesystem;
using test_support::engine_error;

class GenerationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tovlex_gentest_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creates missing parent directories, so one call can plant a file deep inside a generation. An
  // existing file is replaced as a whole.
  void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A complete generation directory `name`.
  void make_generation(const std::string& name) {
    // A metadata.json file is enough for resolve_current_generation; a stage to be published needs
    // disk_graph_meta.json as well.
    write(fs::path(dir_) / "generations" / name / "metadata.json", "{}");
  }
  // A stage holding both completion files.
  GenerationStage complete_stage() {
    GenerationStage s = generation_dir_create(dir_);
    write(fs::path(s.stage_dir) / "metadata.json", "{}");
    write(fs::path(s.stage_dir) / "disk_graph_meta.json", "{}");
    write(fs::path(s.stage_dir) / "seg_000" / "node_slots.bin", "x");
    return s;
  }

  std::string dir_;
};

TEST_F(GenerationTest, NamesHaveTwentyDigits) {
  // Twenty digits fit the largest 64-bit number, and the zero padding makes the order of names
  // match the order of numbers.
  EXPECT_EQ(generation_name(1), "gen_00000000000000000001");
  EXPECT_EQ(generation_name(18446744073709551615ull), "gen_18446744073709551615");
  EXPECT_EQ(parse_generation_name("gen_18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(parse_generation_name("gen_00000000000000000007"), 7u);
}

TEST_F(GenerationTest, WithoutCurrentTheDirectoryIsFlat) {
  const ResolvedGraphDir r = resolve_current_generation(dir_);
  EXPECT_FALSE(r.generational);
  EXPECT_EQ(r.root, dir_);
  EXPECT_EQ(r.data_dir, dir_);
}

TEST_F(GenerationTest, CurrentSelectsACompleteGeneration) {
  make_generation("gen_00000000000000000007");
  write(fs::path(dir_) / "CURRENT", "gen_00000000000000000007\n");
  const ResolvedGraphDir r = resolve_current_generation(dir_);
  EXPECT_TRUE(r.generational);
  EXPECT_EQ(r.number, 7u);
  EXPECT_EQ(fs::path(r.data_dir), fs::path(dir_) / "generations" / "gen_00000000000000000007");
}

TEST_F(GenerationTest, MalformedCurrentIsRefusedWithItsMessage) {
  // Generation 7 is complete, so a malformed variant of its name is refused for its text alone.
  make_generation("gen_00000000000000000007");
  const std::string incomplete =
      "CURRENT selects incomplete or missing generation gen_00000000000000000008";
  struct Case {
    std::string content;
    std::string message;
  };
  // Where several rules are broken, the message shows which check comes first: "gen_../..."
  // reports a path component, so separators are caught before digits are examined. One newline is
  // stripped, so a second one or a \r stays in the name and makes it invalid. 18446744073709551616
  // has the right twenty digits and fails on range, being one above the largest 64-bit value.
  const std::vector<Case> cases = {
      {"gen_00000000000000000007", "CURRENT must end with one newline"},
      {"", "CURRENT must end with one newline"},
      {"gen_00000000000000000007\r\n", "CURRENT contains an invalid generation name"},
      {"gen_00000000000000000007\n\n", "CURRENT contains an invalid generation name"},
      {"gen_../00000000000000007\n", "CURRENT contains a path component"},
      {"gen_0000000000/000000007\n", "CURRENT contains a path component"},
      {"gen_0000000000\\000000007\n", "CURRENT contains a path component"},
      {"GEN_00000000000000000007\n", "CURRENT does not name a Tovlex generation"},
      {"gen\n", "CURRENT does not name a Tovlex generation"},
      {"\n", "CURRENT does not name a Tovlex generation"},
      {"gen_7\n", "CURRENT contains an invalid generation name"},
      {"gen_0000000000000000000a\n", "CURRENT contains an invalid generation name"},
      {"gen_000000000000000000007\n", "CURRENT contains an invalid generation name"},
      {"gen_18446744073709551616\n", "CURRENT generation number is out of range"},
      {"gen_99999999999999999999\n", "CURRENT generation number is out of range"},
      {"gen_00000000000000000008\n", incomplete},
  };
  for (const Case& c : cases) {
    write(fs::path(dir_) / "CURRENT", c.content);
    const EngineError e = engine_error([&] { resolve_current_generation(dir_); });
    EXPECT_EQ(e.message(), c.message) << "content: " << c.content;
    EXPECT_EQ(e.io_kind(), IoKind::InvalidData) << "content: " << c.content;
  }
  // A generation whose metadata.json is a directory is incomplete too.
  fs::create_directories(fs::path(dir_) / "generations" / "gen_00000000000000000008" /
                         "metadata.json");
  // The metadata path exists now, so a bare existence check would accept it; a regular file is
  // required.
  write(fs::path(dir_) / "CURRENT", "gen_00000000000000000008\n");
  EXPECT_EQ(engine_error([&] { resolve_current_generation(dir_); }).message(), incomplete);
}

TEST_F(GenerationTest, CurrentThatCannotBeReadIsNotTakenForFlat) {
  // A dangling link and a directory named CURRENT both fail instead of opening flat files.
  fs::create_symlink(fs::path(dir_) / "nowhere", fs::path(dir_) / "CURRENT");
  // fs::exists follows links and returns false for a dangling one, so a plain existence test would
  // take this root for flat.
  engine_error([&] { resolve_current_generation(dir_); });
  fs::remove(fs::path(dir_) / "CURRENT");
  fs::create_directory(fs::path(dir_) / "CURRENT");
  engine_error([&] { resolve_current_generation(dir_); });
}

TEST_F(GenerationTest, FirstPublicationWritesCurrent) {
  // Neither "fresh" nor "graph" exists yet, so creating the stage has to make the whole path.
  const std::string root = (fs::path(dir_) / "fresh" / "graph").string();
  GenerationStage s = generation_dir_create(root);
  EXPECT_EQ(s.generation_name, "gen_00000000000000000001");
  EXPECT_TRUE(fs::is_directory(s.stage_dir));
  EXPECT_TRUE(fs::is_empty(s.stage_dir));
  write(fs::path(s.stage_dir) / "metadata.json", "{}");
  write(fs::path(s.stage_dir) / "disk_graph_meta.json", "{}");
  const std::string published = generation_publish(s);
  EXPECT_EQ(fs::path(published), fs::path(root) / "generations" / "gen_00000000000000000001");
  EXPECT_EQ(read(fs::path(root) / "CURRENT"), "gen_00000000000000000001\n");
  // The stage directory is gone after publishing, as its files now live under the final name.
  EXPECT_FALSE(fs::exists(s.stage_dir));
  for (const auto& e : fs::directory_iterator(root))
    EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << e.path();
  EXPECT_EQ(resolve_current_generation(root).number, 1u);
}

TEST_F(GenerationTest, NextNumberIsAboveEveryGenerationPresent) {
  // Numbering goes by the highest directory, not by CURRENT: 3 is selected but 5 is present, so 6
  // follows. Going by CURRENT would give 4, below a generation that is already there.
  make_generation("gen_00000000000000000003");
  make_generation("gen_00000000000000000005");
  write(fs::path(dir_) / "CURRENT", "gen_00000000000000000003\n");
  // A file with a generation name is not a generation.
  write(fs::path(dir_) / "generations" / "gen_00000000000000000009", "");
  // Counting the file would have given 10.
  EXPECT_EQ(generation_dir_create(dir_).generation_name, "gen_00000000000000000006");
}

TEST_F(GenerationTest, StaleStagesAreRemovedButFilesOfThatNameStay) {
  // The directory is not empty, so its removal has to be recursive.
  write(fs::path(dir_) / "generations" / ".stage-1-2" / "half.bin", "x");
  write(fs::path(dir_) / "generations" / ".stage-file", "keep");
  const GenerationStage s = generation_dir_create(dir_);
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "generations" / ".stage-1-2"));
  EXPECT_TRUE(fs::exists(fs::path(dir_) / "generations" / ".stage-file"));
  EXPECT_TRUE(fs::is_directory(s.stage_dir));
}

TEST_F(GenerationTest, IncompleteStageIsNotPublished) {
  make_generation("gen_00000000000000000001");
  write(fs::path(dir_) / "CURRENT", "gen_00000000000000000001\n");
  GenerationStage s = generation_dir_create(dir_);
  // One of the two completion files is written; disk_graph_meta.json is left out.
  write(fs::path(s.stage_dir) / "metadata.json", "{}");
  const EngineError e = engine_error([&] { generation_publish(s); });
  EXPECT_EQ(e.message(), "generation stage is missing completion metadata");
  EXPECT_EQ(e.io_kind(), IoKind::InvalidData);
  // The refusal changes nothing on disk: CURRENT keeps its content, the final directory is absent
  // and the stage remains.
  EXPECT_EQ(read(fs::path(dir_) / "CURRENT"), "gen_00000000000000000001\n");
  EXPECT_FALSE(fs::exists(s.final_dir));
  EXPECT_TRUE(fs::exists(s.stage_dir));
}

TEST_F(GenerationTest, CounterExhaustion) {
  // The largest 64-bit number is taken and adding one would wrap to 0, so creation must fail. The
  // directory counts although no CURRENT selects it.
  make_generation("gen_18446744073709551615");
  const EngineError e = engine_error([&] { generation_dir_create(dir_); });
  EXPECT_EQ(e.message(), "generation counter exhausted");
}

TEST_F(GenerationTest, MalformedCurrentStopsNewGenerations) {
  // Creating a stage checks CURRENT too, so a malformed one is reported before any data is
  // written.
  write(fs::path(dir_) / "CURRENT", "gen_1\n");
  EXPECT_EQ(engine_error([&] { generation_dir_create(dir_); }).message(),
            "CURRENT contains an invalid generation name");
}

// A writer that ignored the lease published a newer generation while this stage was written:
// the publication is refused and CURRENT keeps naming the newer one.
TEST_F(GenerationTest, CurrentNeverMovesBackToAnOlderGeneration) {
  generation_publish(complete_stage());
  GenerationStage mine = complete_stage();  // gen 2
  make_generation("gen_00000000000000000007");
  write(fs::path(dir_) / "CURRENT", "gen_00000000000000000007\n");
  // Publishing 2 now would take readers back from 7, so CURRENT has to be looked at again here and
  // not just when the stage was created.
  const EngineError e = engine_error([&] { generation_publish(mine); });
  EXPECT_NE(e.message().find("another writer published meanwhile"), std::string::npos)
      << e.message();
  EXPECT_EQ(read(fs::path(dir_) / "CURRENT"), "gen_00000000000000000007\n");
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_NE(entry.path().filename().string().rfind(".tmp", 0), 0u) << entry.path();
  // The next save goes past it.
  generation_publish(complete_stage());
  // 7 is the highest number present, so this save becomes 8.
  EXPECT_EQ(read(fs::path(dir_) / "CURRENT"), "gen_00000000000000000008\n");
}

TEST_F(GenerationTest, SuccessivePublicationsAdvanceCurrent) {
  // complete_stage runs inside the loop, after the previous publication, so the numbers come out
  // as 1, 2 and 3.
  for (int i = 1; i <= 3; ++i) generation_publish(complete_stage());
  EXPECT_EQ(read(fs::path(dir_) / "CURRENT"), "gen_00000000000000000003\n");
  // Publishing generation 3 leaves the files of generation 2 in place and readable.
  EXPECT_EQ(read(fs::path(dir_) / "generations" / "gen_00000000000000000002" / "seg_000" /
                 "node_slots.bin"),
            "x");
}

TEST_F(GenerationTest, TruncateFileShrinksOnly) {
  const std::string path = (fs::path(dir_) / "f.bin").string();
  write(path, "0123456789");
  // Changing a file's length needs a descriptor open for writing.
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // The second argument is the current length and the third the wanted one; equal lengths change
  // nothing.
  truncate_file(fd, 10, 10);
  EXPECT_EQ(fs::file_size(path), 10u);
  // A plain ftruncate to 12 would extend the file with zero bytes, whereas a larger length is
  // ignored here.
  truncate_file(fd, 10, 12);
  EXPECT_EQ(fs::file_size(path), 10u);
  truncate_file(fd, 10, 4);
  EXPECT_EQ(fs::file_size(path), 4u);
  ::close(fd);
  sync_path(path);
  // Directories can be synced as well as files.
  sync_path(dir_);
  EXPECT_THROW(sync_path((fs::path(dir_) / "missing").string()), EngineError);
}

}  // namespace disk_generation_test
}  // namespace tovlex
