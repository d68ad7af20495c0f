#include "engine/io/file/loaded_file_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/file/portable/portable_save.h"
#include "engine/io/file/served_writer_state.h"
#include "engine/util/temp_dir.h"

namespace tovlex::graph_file {
namespace {

Arc<DirGraph> graph_with_stamp(std::uint64_t version) {
  Arc<DirGraph> g = make_arc<DirGraph>();
  DirGraph::make_writable(g).checkpoint_lsn = version;  // stored in the file head
  return g;
}

bool refused(const KnownGraphFiles& known, const std::string& path) {
  try {
    known.check_unchanged(path);
    return false;
  } catch (const EngineError& e) {
    EXPECT_EQ(e.io_kind(), IoKind::WouldBlock);
    EXPECT_NE(e.message().find("it changed since this graph last read or wrote it"),
              std::string::npos)
        << e.message();
    return true;
  }
}

struct KnownFilesFixture : ::testing::Test {
  TempDir dir{"known_files_test_"};
  std::string path = dir.child("g.tvx");
  Arc<DirGraph> mine = graph_with_stamp(1);
  Arc<DirGraph> theirs = graph_with_stamp(2);
};

TEST_F(KnownFilesFixture, APathNeverReadNorWrittenIsTheCallersToName) {
  save_to_path(theirs, path, false);
  KnownGraphFiles known;
  EXPECT_FALSE(refused(known, path));
}

TEST_F(KnownFilesFixture, AWrittenPathIsRefusedOnceAnotherWriterChangesIt) {
  KnownGraphFiles known;
  save_to_path(mine, path, false);
  known.note_written(path);
  EXPECT_FALSE(refused(known, path));
  // The same content written again by another holder is no change.
  save_to_path(mine, path, false);
  EXPECT_FALSE(refused(known, path));
  save_to_path(theirs, path, false);
  EXPECT_TRUE(refused(known, path));
  // A path that holds nothing any more loses nothing to the write.
  std::filesystem::remove(path);
  EXPECT_FALSE(refused(known, path));
}

TEST_F(KnownFilesFixture, AReadPathComparesWithWhatItHeldBeforeTheRead) {
  save_to_path(mine, path, false);
  KnownGraphFiles known;
  known.note_read(path, loaded_file_state(path));
  save_to_path(theirs, path, false);
  EXPECT_TRUE(refused(known, path));
}

TEST_F(KnownFilesFixture, ALinkAndTheFileItNamesShareOneRecord) {
  save_to_path(mine, path, false);
  const std::string link = dir.child("link.tvx");
  std::filesystem::create_symlink("g.tvx", link);
  KnownGraphFiles known;
  known.note_written(link);
  save_to_path(theirs, path, false);
  EXPECT_TRUE(refused(known, path));
  EXPECT_TRUE(refused(known, link));
}

TEST_F(KnownFilesFixture, ACopyKnowsWhatItsSourceKnewAndThenGoesItsOwnWay) {
  save_to_path(mine, path, false);
  KnownGraphFiles source;
  source.note_written(path);
  KnownGraphFiles copy(source);
  save_to_path(theirs, path, false);
  copy.note_written(path);  // the copy wrote: it compares with that now, its source does not
  EXPECT_FALSE(refused(copy, path));
  EXPECT_TRUE(refused(source, path));
}

// The command line and the MCP server go through the same comparison: a path rewritten with
// what their last save wrote is no change.
TEST_F(KnownFilesFixture, AServedPathRewrittenWithTheSameContentStillTakesTheSave) {
  save_to_path(mine, path, false);
  ServedWriterState state;
  state.graph_path = path;
  state.fingerprint = graph_path_fingerprint(path);
  Arc<DirGraph> slot = mine;
  ASSERT_TRUE(std::holds_alternative<ServedOk>(state.save(slot)));
  save_to_path(mine, path, false);
  EXPECT_TRUE(std::holds_alternative<ServedOk>(state.save(slot)));
  save_to_path(theirs, path, false);
  EXPECT_TRUE(std::holds_alternative<ServedStale>(state.save(slot)));
}

}  // namespace
}  // namespace tovlex::graph_file
