/*
 * Checks how a graph path is identified, created, opened and leased. A fingerprint captures what
 * lies at a path so that a later one can reveal a change, and checkpoint_path reduces different
 * spellings to one name. The open tests cover missing paths, existing files, write-ahead logs
 * beside them and changes of storage mode. The lease tests follow the lock and owner files through
 * acquisition, refusal, release and a handover between threads. Each test works in its own
 * TempDir, so counting directory entries is enough to show that nothing was written.
 */
#include "engine/io/file/open_graph.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/file/portable/portable_save.h"
#include "engine/io/file/writer_lease.h"
#include "engine/session/wal_log.h"
#include "engine/util/error.h"
#include "engine/util/temp_dir.h"
#include "test_support/engine_error.h"
#include "test_support/scoped_env.h"

namespace tovlex {
namespace open_graph_test {

using test_support::engine_error;
namespace fs = std::filesystem;

// Truncates an existing file in place, so it is still the same file on disk. The stream closes on
// return, which makes the text visible to the next reader.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc | std::ios::binary);
  out << text;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string save_empty_graph(const TempDir& dir, const std::string& name) {
  Arc<DirGraph> g = make_arc<DirGraph>();
  const std::string path = dir.child(name);
  graph_file::save_to_path(g, path, false);
  return path;
}

// Counts direct entries only and does not descend into subdirectories.
std::size_t entry_count(const std::string& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

// ---- path identity ----------------------------------------------------------------------------

TEST(GraphPathFingerprint, TellsTheFourShapesApart) {
  TempDir dir("open_graph_test_");
  EXPECT_TRUE(std::holds_alternative<PathMissing>(graph_path_fingerprint(dir.child("nothing"))));

  write_file(dir.child("f"), "abc");
  const GraphFingerprint file = graph_path_fingerprint(dir.child("f"));
  ASSERT_TRUE(std::holds_alternative<FileStamp>(file));
  EXPECT_EQ(std::get<FileStamp>(file).size, 3u);

  fs::create_directory(dir.child("d"));
  // A directory without CURRENT has its own shape, distinct both from a missing path and from a
  // disk graph.
  EXPECT_TRUE(std::holds_alternative<DirWithoutCurrent>(graph_path_fingerprint(dir.child("d"))));

  write_file(dir.child("d/CURRENT"), "gen-1");
  const GraphFingerprint with_current = graph_path_fingerprint(dir.child("d"));
  ASSERT_TRUE(std::holds_alternative<DirWithCurrent>(with_current));
  EXPECT_EQ(std::get<DirWithCurrent>(with_current).current_bytes, "gen-1");
}

TEST(GraphPathFingerprint, AReplacedFileDiffersEvenWithTheSameContent) {
  TempDir dir("open_graph_test_");
  write_file(dir.child("f"), "same");
  const GraphFingerprint before = graph_path_fingerprint(dir.child("f"));
  // Two fingerprints of an untouched file must be equal, or the inequality below would prove
  // nothing.
  EXPECT_EQ(before, graph_path_fingerprint(dir.child("f")));
  // Keep the old inode alive so the replacement cannot reuse its number.
  fs::rename(dir.child("f"), dir.child("old"));
  write_file(dir.child("f"), "same");
  EXPECT_NE(before, graph_path_fingerprint(dir.child("f")));
}

TEST(GraphPathFingerprint, ADirectoryComparesItsCurrentPointerBytes) {
  TempDir dir("open_graph_test_");
  fs::create_directory(dir.child("d"));
  write_file(dir.child("d/CURRENT"), "gen-1");
  const GraphFingerprint before = graph_path_fingerprint(dir.child("d"));
  {
    // Same size, rewritten in place: the bytes tell the two apart even if the clock does not.
    std::fstream f(dir.child("d/CURRENT"), std::ios::in | std::ios::out | std::ios::binary);
    // Opening with in and out does not truncate, so these five bytes overwrite "gen-1" exactly.
    // The surrounding block closes the stream before the next fingerprint reads the file.
    f << "gen-2";
  }
  EXPECT_NE(before, graph_path_fingerprint(dir.child("d")));
}

TEST(GraphPathFingerprint, ACurrentPointerOverFourKilobytesIsRefused) {
  TempDir dir("open_graph_test_");
  fs::create_directory(dir.child("d"));
  // 4096 bytes is the last accepted size, and one byte more is refused instead of being cut short.
  write_file(dir.child("d/CURRENT"), std::string(4096, 'g'));
  const GraphFingerprint full = graph_path_fingerprint(dir.child("d"));
  ASSERT_TRUE(std::holds_alternative<DirWithCurrent>(full));
  EXPECT_EQ(std::get<DirWithCurrent>(full).current_bytes.size(), 4096u);
  write_file(dir.child("d/CURRENT"), std::string(4097, 'g'));
  const EngineError e = engine_error([&] { graph_path_fingerprint(dir.child("d")); });
  EXPECT_EQ(e.io_kind(), IoKind::InvalidData);
  EXPECT_EQ(e.message(), "disk graph CURRENT pointer exceeds 4096 bytes");
}

// ---- checkpoint paths -------------------------------------------------------------------------

TEST(CheckpointPath, ResolvesTheDirectoryAndKeepsTheName) {
  TempDir dir("open_graph_test_");
  fs::create_directory(dir.child("sub"));
  fs::create_directory_symlink(dir.child("sub"), dir.child("link"));
  // Expected paths are built from the canonical directory, because the temporary directory may
  // itself be reached through a symbolic link.
  const std::string real = fs::canonical(dir.path()).string();
  const std::string cwd = fs::canonical(".").string();
  // None of the graph files needs to exist: only the directory part is resolved. A trailing slash
  // or "/." is dropped, so "dir/" names a file "dir" in the working directory.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"graph.tvx", cwd + "/graph.tvx"},
      {"dir/", cwd + "/dir"},
      {dir.child("link") + "/g.tvx", real + "/sub/g.tvx"},
      {dir.path() + "//sub/./g.tvx", real + "/sub/g.tvx"},
      {dir.child("sub") + "/g.tvx/.", real + "/sub/g.tvx"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(checkpoint_path(input), expected) << input;
  // The last component of each of these is not a usable name, even where the path as a whole would
  // resolve to a real directory.
  for (const std::string bad : {"/", ".", "", "a/.."}) {
    const EngineError e = engine_error([&] { checkpoint_path(bad); });
    EXPECT_EQ(e.message(), "checkpoint path needs a filename") << bad;
    EXPECT_EQ(e.io_kind(), IoKind::InvalidInput);
  }
  const EngineError missing = engine_error([&] { checkpoint_path(dir.child("nope/g.tvx")); });
  EXPECT_EQ(missing.io_kind(), IoKind::NotFound);
  // The explicit length carries the embedded NUL into the string; without it the constructor would
  // stop after "a".
  const EngineError nul = engine_error([&] { checkpoint_path(std::string("a\0b/g", 6)); });
  EXPECT_EQ(nul.message(), "file name contained an unexpected NUL byte");
}

// ---- create in a mode -------------------------------------------------------------------------

TEST(OpenGraphCreate, MemoryAndMappedIgnoreThePath) {
  TempDir dir("open_graph_test_");
  const std::string path = dir.child("g");
  EXPECT_EQ(create_graph_in_mode(StorageMode::Memory, path)->backend.storage_mode(),
            StorageMode::Memory);
  EXPECT_EQ(create_graph_in_mode(StorageMode::Mapped, path)->backend.storage_mode(),
            StorageMode::Mapped);
  EXPECT_EQ(create_graph_in_mode(StorageMode::Mapped, std::nullopt)->backend.storage_mode(),
            StorageMode::Mapped);
  // Both modes were handed a path, yet the directory is still empty.
  EXPECT_EQ(entry_count(dir.path()), 0u);
}

TEST(OpenGraphCreate, DiskNeedsAPathAndPublishesAFirstGeneration) {
  TempDir dir("open_graph_test_");
  const EngineError no_path =
      engine_error([] { create_graph_in_mode(StorageMode::Disk, std::nullopt); });
  EXPECT_EQ(no_path.kind(), ErrorKind::InvalidArgumentMessage);
  EXPECT_EQ(no_path.message(), "storage mode 'disk' requires a directory path");
  EXPECT_EQ(entry_count(dir.path()), 0u);

  const std::string path = dir.child("g");
  const Arc<DirGraph> g = create_graph_in_mode(StorageMode::Disk, path);
  EXPECT_EQ(g->backend.storage_mode(), StorageMode::Disk);
  // The pointer holds the bare generation name followed by a newline, and readers have to expect
  // that newline.
  EXPECT_EQ(read_file(path + "/CURRENT"), "gen_00000000000000000001\n");

  // A directory that cannot be made is refused with the creation's text.
  write_file(dir.child("plain"), "x");
  // A path below a plain file can never become a directory, so creation fails whatever the user's
  // permissions are.
  const std::string below_file = dir.child("plain") + "/g";
  const EngineError refused =
      engine_error([&] { create_graph_in_mode(StorageMode::Disk, below_file); });
  // Only the prefix is compared, since the rest comes from the underlying failure.
  EXPECT_EQ(refused.message().rfind("Failed to create disk graph at '" + below_file + "': ", 0), 0u)
      << refused.message();
}

// ---- open at a path ---------------------------------------------------------------------------

TEST(OpenGraphAtPath, MissingPathWithoutAModeIsNotFound) {
  TempDir dir("open_graph_test_");
  const std::string path = dir.child("missing.tvx");
  const EngineError e = engine_error([&] { open_graph_at_path(path, std::nullopt, false); });
  EXPECT_EQ(e.io_kind(), IoKind::NotFound);
  EXPECT_EQ(e.message(), "graph path '" + path +
                             "' does not exist and no creation storage mode was provided");
}

TEST(OpenGraphAtPath, MissingPathWithAModeCreatesAnEmptyGraphAndNoFile) {
  TempDir dir("open_graph_test_");
  for (StorageMode mode : {StorageMode::Memory, StorageMode::Mapped}) {
    const OpenedGraph opened = open_graph_at_path(dir.child("new.tvx"), mode, false);
    EXPECT_TRUE(opened.created);
    EXPECT_FALSE(opened.converted_from);
    EXPECT_EQ(opened.graph->backend.storage_mode(), mode);
    // The identity still says missing after the creation, so a later writer can tell if someone
    // else has put a file there in the meantime.
    EXPECT_TRUE(std::holds_alternative<PathMissing>(opened.identity));
  }
  EXPECT_EQ(entry_count(dir.path()), 0u);
}

TEST(OpenGraphAtPath, ACreationFailureIsInvalidInput) {
  TempDir dir("open_graph_test_");
  // The first generation is staged through a scratch directory that cannot be made here.
  write_file(dir.child("plain"), "x");
  // Points the scratch location at a plain file, so the staging directory cannot be made although
  // the target's own parent is writable.
  testing_support::ScopedEnv tmp("TOVLEX_TMPDIR", dir.child("plain"));
  const std::string path = dir.child("d");
  const EngineError e =
      engine_error([&] { open_graph_at_path(path, StorageMode::Disk, false); });
  EXPECT_EQ(e.message().rfind("Failed to publish initial disk generation at '" + path +
                                  "' during scratch: ",
                              0),
            0u)
      << e.message();
  EXPECT_EQ(e.kind(), ErrorKind::FileIo);
  // The error remains a file error, but its finer kind is InvalidInput, which lets callers tell a
  // failed creation from the NotFound of a missing path.
  EXPECT_EQ(e.io_kind(), IoKind::InvalidInput);
}

TEST(OpenGraphAtPath, AnExistingFileLoadsWithTheIdentityAfterTheLoad) {
  TempDir dir("open_graph_test_");
  const std::string path = save_empty_graph(dir, "g.tvx");
  const OpenedGraph opened = open_graph_at_path(path, std::nullopt, false);
  EXPECT_FALSE(opened.created);
  // The fingerprint taken now must match the one returned by the open, so a caller can keep the
  // latter as its baseline for detecting changes.
  EXPECT_EQ(opened.identity, graph_path_fingerprint(path));
  EXPECT_EQ(opened.graph->backend.storage_mode(), StorageMode::Memory);
}

TEST(OpenGraphAtPath, ALogSidecarRefusesOnlyOpenersThatAttachNoLog) {
  TempDir dir("open_graph_test_");
  const std::string existing = save_empty_graph(dir, "g.tvx");
  const std::string missing = dir.child("new.tvx");
  std::string one_frame = "TWAL\x09";
  // Appends one encoded frame numbered 1 to the five-byte log header. That is later than stamp 0,
  // so opening without the log would lose sight of a commit.
  for (std::uint8_t b : wal::encode_frame_bytes(1, {})) one_frame.push_back(static_cast<char>(b));

  struct Case {
    std::string log;
    std::optional<IoKind> refusal;  // none: the open goes ahead
  };
  const Case cases[] = {
      {"frames", IoKind::Other},           // unreadable: it cannot be known what it holds
      {one_frame, IoKind::InvalidData},    // a commit past the stamp 0 of both graphs
      {"TWAL\x09", std::nullopt},          // an empty log holds nothing to strand
  };
  for (const Case& c : cases) {
    // Every log is tried beside an existing graph opened without a mode and beside a missing one
    // to be created in memory, because both routes must look for a log.
    for (const auto& [path, mode] :
         {std::pair{existing, std::optional<StorageMode>{}},
          std::pair{missing, std::optional<StorageMode>{StorageMode::Memory}}}) {
      SCOPED_TRACE(path + " " + std::to_string(c.log.size()));
      // Written anew for each case, so every open starts from exactly this content.
      write_file(path + "-wal", c.log);
      if (c.refusal) {
        const EngineError e = engine_error([&] { open_graph_at_path(path, mode, false); });
        EXPECT_EQ(e.io_kind(), *c.refusal);
        EXPECT_NE(e.message().find(path + "-wal"), std::string::npos) << e.message();
      } else {
        EXPECT_NO_THROW(open_graph_at_path(path, mode, false));
      }
      // Passing true declares that the caller will attach the log itself, so even the unreadable
      // one does not stop the open.
      EXPECT_NO_THROW(open_graph_at_path(path, mode, true));
    }
  }
  // The refused creations made nothing, and no check wrote to a log.
  EXPECT_FALSE(fs::exists(missing));
}

TEST(OpenGraphInMode, ConvertsOnlyWhenTheModeDiffers) {
  TempDir dir("open_graph_test_");
  const std::string path = save_empty_graph(dir, "g.tvx");

  const OpenedGraph same = open_graph_in_mode(path, StorageMode::Memory, false);
  // When the requested mode equals the loaded one, converted_from stays empty; otherwise it names
  // the mode the graph had before.
  EXPECT_FALSE(same.converted_from);

  const OpenedGraph mapped = open_graph_in_mode(path, StorageMode::Mapped, false);
  EXPECT_EQ(mapped.converted_from, StorageMode::Memory);
  EXPECT_EQ(mapped.graph->backend.storage_mode(), StorageMode::Mapped);

  const EngineError to_disk =
      engine_error([&] { open_graph_in_mode(path, StorageMode::Disk, false); });
  // Turning a graph file into a disk graph is refused here, unlike the change from memory to
  // mapped.
  EXPECT_EQ(to_disk.io_kind(), IoKind::InvalidInput);
}

// ---- destinations -----------------------------------------------------------------------------

TEST(OpenGraphDestination, SameFileInOtherWordsOrThroughItsLockFile) {
  TempDir dir("open_graph_test_");
  fs::create_directory(dir.child("sub"));
  const std::string a = dir.child("sub/g.tvx");
  // No graph file exists at this point, so the comparison cannot depend on opening one.
  EXPECT_TRUE(same_graph_destination(a, a));
  EXPECT_TRUE(same_graph_destination(a, dir.child("sub/../sub/g.tvx")));
  EXPECT_FALSE(same_graph_destination(a, dir.child("sub/h.tvx")));

  // Two names whose lock files are one file are one destination.
  write_file(dir.child("x.tvx.lock"), "");
  // A hard link gives one file two names. The graph names differ and neither graph exists, so only
  // the shared lock file can make them equal.
  fs::create_hard_link(dir.child("x.tvx.lock"), dir.child("y.tvx.lock"));
  EXPECT_TRUE(same_graph_destination(dir.child("x.tvx"), dir.child("y.tvx")));

  // The second path ends in "..", and the error from resolving it is passed on instead of being
  // answered with false.
  const EngineError e = engine_error([&] { same_graph_destination(a, dir.child("sub/..")); });
  EXPECT_EQ(e.message(), "checkpoint path needs a filename");
}

// ---- writer lease -----------------------------------------------------------------------------

TEST(OpenGraphWriterLease, OneHolderAtATimeAndTheReleaseIsRecorded) {
  TempDir dir("open_graph_test_");
  const std::string path = dir.child("g.tvx");
  // The graph file is there before the lease, which is why the owner record can still be read
  // after the release.
  write_file(path, "a graph");
  {
    std::unique_ptr<WriterLease> first = WriterLease::acquire(path);
    EXPECT_NE(read_file(path + ".lock-owner").find("pid=" + std::to_string(::getpid())),
              std::string::npos);
    // A second attempt from the same process is refused as well, so the lease also guards against
    // two openers within one program.
    const EngineError e = engine_error([&] { WriterLease::acquire(path); });
    EXPECT_EQ(e.io_kind(), IoKind::WouldBlock);
    EXPECT_EQ(e.message(),
              path + " is open for writing by this same process (pid " +
                  std::to_string(::getpid()) +
                  "), which has not closed an earlier open() of it; only one process may write a "
                  "graph at a time. The lock is released automatically when that process exits, "
                  "even on a crash — deleting " +
                  path + ".lock does not release it.");
  }
  EXPECT_NE(read_file(path + ".lock-owner").find("released="), std::string::npos);
  // The returned lease is a temporary and is released again at the end of the statement.
  EXPECT_NO_THROW(WriterLease::acquire(path));
}

TEST(OpenGraphWriterLease, ALeaseOnAPathNeverWrittenLeavesNoFiles) {
  TempDir dir("open_graph_test_");
  const std::string path = dir.child("new.tvx");
  {
    std::unique_ptr<WriterLease> first = WriterLease::acquire(path);
    EXPECT_TRUE(std::filesystem::exists(path + ".lock"));
    EXPECT_EQ(engine_error([&] { WriterLease::acquire(path); }).io_kind(), IoKind::WouldBlock);
  }
  // With no graph at the path, the release removes both helper files, so a lease that came to
  // nothing leaves no trace.
  EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
  EXPECT_FALSE(std::filesystem::exists(path + ".lock-owner"));
  // The next holder takes a fresh lock file, and one lease at a time still holds.
  std::unique_ptr<WriterLease> again = WriterLease::acquire(path);
  EXPECT_TRUE(std::filesystem::exists(path + ".lock"));
  EXPECT_EQ(engine_error([&] { WriterLease::acquire(path); }).io_kind(), IoKind::WouldBlock);
}

TEST(OpenGraphWriterLease, ALockFileRemovedUnderAWaiterIsNotTakenForTheLease) {
  TempDir dir("open_graph_test_");
  const std::string path = dir.child("new.tvx");
  // A holder that goes while another process waits: the waiter's retry finds the lock file gone
  // and locks a fresh one, so two leases never coexist.
  std::unique_ptr<WriterLease> first = WriterLease::acquire(path);
  std::thread release([&] {
    // The delay lets the main thread find the lease taken and start waiting. 120 ms is far below
    // the five seconds it is prepared to wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    first.reset();
  });
  LeaseAttempt waited = acquire_writer_lease(path, std::chrono::seconds(5));
  // Joined before the first ASSERT, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  release.join();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<WriterLease>>(waited));
  EXPECT_TRUE(std::filesystem::exists(path + ".lock"));
  // The refusal shows that the waiter holds the lock on the file now at this path, not on the one
  // that was removed.
  EXPECT_EQ(engine_error([&] { WriterLease::acquire(path); }).io_kind(), IoKind::WouldBlock);
}

}  // namespace open_graph_test
}  // namespace tovlex
