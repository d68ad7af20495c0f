#include "engine/util/durable_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/util/error.h"
#include "engine/util/temp_dir.h"

namespace tovlex::durable_test {

namespace fs = std::filesystem;

// The fault plan of the current test: fail the nth call (1-based) of one kind with an errno.
IoOp g_fail_op = IoOp::Write;
int g_fail_nth = 0;
int g_fail_errno = 0;
int g_seen = 0;

int fault_hook(IoOp op) {
  if (op != g_fail_op) return 0;
  return ++g_seen == g_fail_nth ? g_fail_errno : 0;
}

class DurableFile : public ::testing::Test {
 protected:
  void TearDown() override { set_io_fault_hook(nullptr); }

  void inject(IoOp op, int nth, int err) {
    g_fail_op = op;
    g_fail_nth = nth;
    g_fail_errno = err;
    g_seen = 0;
    set_io_fault_hook(&fault_hook);
  }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    return names;
  }

  TempDir dir_{"tovlex_durable_test_"};
};

TEST_F(DurableFile, WritesAndReplacesAtomically) {
  const std::string target = dir_.child("graph.tvx");
  write_file_atomic(target, "first");
  EXPECT_EQ(read_file(target), "first");
  write_file_atomic(target, std::string("sec\0nd", 6));
  EXPECT_EQ(read_file(target), std::string("sec\0nd", 6));
  write_file_atomic(target, "", {.mode = 0600, .sync = false});
  EXPECT_EQ(read_file(target), "");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"graph.tvx"});
}

// A commit that replaces only the file its check accepts: the file at the target when the write
// began, another file put there meanwhile, or none. The check is the one a graph save passes
// (the file it judged, by inode); a refused commit leaves what is there and no temporary file.
TEST_F(DurableFile, ACheckedCommitReplacesOnlyTheFileItAccepts) {
  struct Case {
    const char* name;
    bool there_at_open;  // a file at the target when the write begins
    bool replaced;       // another program puts its own file there before the commit
  };
  for (const Case c : {Case{"kept", true, false}, Case{"replaced", true, true},
                       Case{"none", false, false}, Case{"arrived", false, true}}) {
    SCOPED_TRACE(c.name);
    const std::string target = dir_.child(std::string(c.name) + ".tvx");
    if (c.there_at_open) write_file_atomic(target, "judged", {.sync = false});
    struct stat judged {};
    const bool judged_there = ::stat(target.c_str(), &judged) == 0;
    DurableWriteOptions options;
    options.sync = false;
    int calls = 0;
    options.check_displaced = [&](const struct stat* displaced) {
      ++calls;
      const bool same = displaced == nullptr ? !judged_there
                                             : judged_there && displaced->st_ino == judged.st_ino;
      if (!same) throw EngineError::file_io("another file is there", IoKind::WouldBlock);
    };
    tovlex::DurableFile file = tovlex::DurableFile::open(target, options);
    file.append("new");
    if (c.replaced) write_file_atomic(target, "another program's", {.sync = false});
    if (c.replaced) {
      EXPECT_THROW(file.commit(), EngineError);
      EXPECT_EQ(read_file(target), "another program's");
    } else {
      file.commit();
      EXPECT_EQ(read_file(target), "new");
    }
    EXPECT_GE(calls, 1);
    std::vector<std::string> left = entries();
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [](const std::string& n) { return n.find(".tmp.") != std::string::npos; }),
              0);
  }
}

TEST_F(DurableFile, StreamingWriteAcrossBufferBoundaries) {
  const std::string target = dir_.child("stream.bin");
  std::string expected;
  {
    auto f = tovlex::DurableFile::open(target);
    // The temporary sibling sits next to the target, named after it, the pid and a counter.
    const std::string temp_name = fs::path(f.temp_path()).filename();
    EXPECT_EQ(fs::path(f.temp_path()).parent_path(), fs::path(dir_.path()));
    EXPECT_EQ(temp_name.rfind("stream.bin.tmp." + std::to_string(::getpid()) + ".", 0), 0u)
        << temp_name;
    for (std::size_t size : {10u, 70000u, 3u, 200000u, 65536u, 1u}) {
      std::string chunk(size, static_cast<char>('a' + size % 26));
      f.append(chunk);
      expected += chunk;
    }
    EXPECT_EQ(f.size(), expected.size());
    EXPECT_FALSE(fs::exists(target));  // nothing visible before commit
    f.commit();
  }
  EXPECT_EQ(read_file(target), expected);
  EXPECT_EQ(entries(), std::vector<std::string>{"stream.bin"});
}

TEST_F(DurableFile, DroppedWithoutCommitLeavesNothing) {
  const std::string target = dir_.child("kept.txt");
  write_file_atomic(target, "old");
  {
    auto f = tovlex::DurableFile::open(target);
    f.append("new content that is never committed");
  }
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"kept.txt"});
}

TEST_F(DurableFile, InjectedFailureKeepsOldContentAndLeavesNoTemp) {
  struct Case {
    IoOp op;
    int nth;
    int err;
    const char* operation;
  };
  const Case cases[] = {
      {IoOp::Create, 1, EACCES, "create"},
      {IoOp::Write, 1, ENOSPC, "write"},
      {IoOp::Write, 3, EIO, "write"},  // after two chunks already went out
      {IoOp::Fsync, 1, EIO, "fsync"},
      {IoOp::Close, 1, EIO, "close"},
      {IoOp::Rename, 1, EXDEV, "rename"},
  };
  const std::string target = dir_.child("data.bin");
  const std::string big(300000, 'x');
  for (const Case& c : cases) {
    write_file_atomic(target, "old");
    inject(c.op, c.nth, c.err);
    try {
      auto f = tovlex::DurableFile::open(target);
      for (int i = 0; i < 4; ++i) f.append(big);
      f.commit();
      ADD_FAILURE() << c.operation << ": reported success";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::FileIo);
      EXPECT_EQ(e.message(), std::string(c.operation) + " '" + target + "': " + std::strerror(c.err));
    }
    set_io_fault_hook(nullptr);
    EXPECT_EQ(read_file(target), "old") << c.operation;
    EXPECT_EQ(entries(), std::vector<std::string>{"data.bin"}) << c.operation;
  }
}

// A writer that sizes and maps the new file keeps its descriptor past the rename; a failed
// rename closes it and leaves the old file.
TEST_F(DurableFile, CommitKeepOpenHandsOverTheRenamedFile) {
  const std::string target = dir_.child("mapped.bin");
  write_file_atomic(target, "old");
  const DurableWriteOptions opts{.mode = 0666, .sync = false, .read_write = true};
  {
    auto f = tovlex::DurableFile::open(target, opts);
    ASSERT_EQ(::ftruncate(f.fd(), 4), 0);
    const int fd = f.commit_keep_open();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, "new!", 4, 0), 4);
    char back[4] = {};
    EXPECT_EQ(::pread(fd, back, 4, 0), 4);
    ::close(fd);
    EXPECT_EQ(std::string(back, 4), "new!");
  }
  EXPECT_EQ(read_file(target), "new!");

  inject(IoOp::Rename, 1, EXDEV);
  auto f = tovlex::DurableFile::open(target, opts);
  EXPECT_THROW(f.commit_keep_open(), EngineError);
  set_io_fault_hook(nullptr);
  EXPECT_EQ(read_file(target), "new!");
  EXPECT_EQ(entries(), std::vector<std::string>{"mapped.bin"});
}

TEST_F(DurableFile, DirectorySyncFailureDoesNotFailTheWrite) {
  const std::string target = dir_.child("d.txt");
  inject(IoOp::DirFsync, 1, EIO);
  write_file_atomic(target, "fine");
  EXPECT_EQ(read_file(target), "fine");
}

TEST_F(DurableFile, PermissionErrorsCarryTheirKind) {
  inject(IoOp::Create, 1, EACCES);
  try {
    write_file_atomic(dir_.child("x"), "data");
    FAIL() << "reported success";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.io_kind(), IoKind::PermissionDenied);
  }
  set_io_fault_hook(nullptr);

  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  const std::string locked = dir_.child("locked");
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  const std::string target = locked + "/f.txt";
  try {
    write_file_atomic(target, "data");
    FAIL() << "write into a read-only directory succeeded";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(), "create '" + target + "': " + std::strerror(EACCES));
    EXPECT_EQ(e.io_kind(), IoKind::PermissionDenied);
  }
  fs::permissions(locked, fs::perms::owner_all);
}

TEST_F(DurableFile, MissingPathsAndBadTargets) {
  const std::string missing = dir_.child("no/such/dir/file.txt");
  try {
    write_file_atomic(missing, "data");
    FAIL() << "write into a missing directory succeeded";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::FileNotFound);
    EXPECT_EQ(e.display(), "File not found: " + missing);
  }
  try {
    read_file(dir_.child("absent"));
    FAIL() << "read of a missing file succeeded";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::FileNotFound);
  }
  // A directory is not a file to replace or to read.
  EXPECT_THROW(write_file_atomic(dir_.path() + "/", "x"), EngineError);
  EXPECT_THROW(write_file_atomic(dir_.path() + "/..", "x"), EngineError);
  EXPECT_THROW(read_file(dir_.path()), EngineError);

  inject(IoOp::Read, 1, EIO);
  write_file_atomic(dir_.child("r"), "abc");
  EXPECT_THROW(read_file(dir_.child("r")), EngineError);
}

TEST_F(DurableFile, BareFileNameWritesInTheWorkingDirectory) {
  const fs::path old = fs::current_path();
  fs::current_path(dir_.path());
  write_file_atomic("bare.txt", "here");
  fs::current_path(old);
  EXPECT_EQ(read_file(dir_.child("bare.txt")), "here");
}

int g_dir_syncs = 0;
int count_dir_syncs(IoOp op) {
  if (op == IoOp::DirFsync) ++g_dir_syncs;
  return 0;
}

// A bare name must flush the working directory: a log created by a relative name would
// otherwise lose its directory entry (and the commits in it) in a crash.
TEST_F(DurableFile, ParentDirectorySyncCoversBareNames) {
  struct Case {
    std::string path;
    int syncs;
  };
  const std::vector<Case> cases = {
      {"bare.log", 1},
      {dir_.child("in_dir.log"), 1},
      {dir_.child("missing/deeper.log"), 1},  // asked, the open fails quietly
      {"", 0},
  };
  for (const Case& c : cases) {
    g_dir_syncs = 0;
    set_io_fault_hook(&count_dir_syncs);
    fsync_parent_dir(c.path);
    set_io_fault_hook(nullptr);
    EXPECT_EQ(g_dir_syncs, c.syncs) << "'" << c.path << "'";
  }
}

TEST_F(DurableFile, RemoveFileIfExists) {
  const std::string present = dir_.child("present.txt");
  write_file_atomic(present, "x");
  remove_file_if_exists(present);
  EXPECT_FALSE(fs::exists(present));
  remove_file_if_exists(present);  // already gone: no failure
  remove_file_if_exists(dir_.child("never/was"));
  try {
    remove_file_if_exists(std::string("a\0b", 3));
    FAIL() << "a path with a NUL byte was accepted";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(), "file name contained an unexpected NUL byte");
  }
  // A directory is no file to remove: the system's refusal comes through.
  fs::create_directory(dir_.child("sub"));
  EXPECT_THROW(remove_file_if_exists(dir_.child("sub")), EngineError);
  EXPECT_TRUE(fs::exists(dir_.child("sub")));
}

// A write through a symbolic link replaces the file the link names and leaves the link; the
// temporary file goes beside that file, so the rename stays within one directory.
TEST_F(DurableFile, WritesTheFileALinkNames) {
  fs::create_directory(dir_.child("real"));
  const std::string real = dir_.child("real/graph.tvx");
  write_file_atomic(real, "old");
  struct Case {
    const char* name;
    std::string link_text;  // what the link holds
  };
  const std::vector<Case> cases = {
      {"absolute", real},
      {"relative", "real/graph.tvx"},
      {"chain", "absolute"},  // a link to the first link
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = dir_.child(c.name);
    fs::create_symlink(c.link_text, link);
    write_file_atomic(link, std::string("through ") + c.name);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(real), std::string("through ") + c.name);
  }
  // Written beside the file the link names, never beside the link.
  tovlex::DurableFile f = tovlex::DurableFile::open(dir_.child("relative"));
  EXPECT_EQ(f.written_path(), dir_.child("real/graph.tvx"));
  EXPECT_EQ(fs::path(f.temp_path()).parent_path(), fs::path(dir_.child("real")));
  f.abandon();
  // A link to nothing yet creates the file it names.
  fs::create_symlink("real/new.sql", dir_.child("dangling"));
  write_file_atomic(dir_.child("dangling"), "new");
  EXPECT_EQ(read_file(dir_.child("real/new.sql")), "new");
  EXPECT_TRUE(fs::is_symlink(dir_.child("dangling")));
  // A writer of files in a directory it owns replaces a planted link instead of following it.
  fs::create_symlink("real/graph.tvx", dir_.child("planted"));
  write_file_atomic(dir_.child("planted"), "own", {.follow_links = false});
  EXPECT_FALSE(fs::is_symlink(dir_.child("planted")));
  EXPECT_EQ(read_file(dir_.child("planted")), "own");
  EXPECT_EQ(read_file(real), "through chain");
  // A loop of links is the system's own refusal, and creates nothing.
  fs::create_symlink("loop_b", dir_.child("loop_a"));
  fs::create_symlink("loop_a", dir_.child("loop_b"));
  try {
    write_file_atomic(dir_.child("loop_a"), "x");
    FAIL() << "a loop of links was written through";
  } catch (const EngineError& e) {
    EXPECT_NE(e.message().find(std::strerror(ELOOP)), std::string::npos) << e.message();
  }
}

TEST_F(DurableFile, RefusesWhatIsNotARegularFile) {
  const std::string fifo = dir_.child("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_symlink("pipe", dir_.child("to_pipe"));
  for (const std::string& target : {fifo, dir_.child("to_pipe")}) {
    SCOPED_TRACE(target);
    try {
      write_file_atomic(target, "x");
      FAIL() << "a FIFO was replaced";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.message(), fmt::format("'{}' is not a regular file; refusing to replace it",
                                         target));
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
  }
  // Nothing was left behind: no temporary file beside either.
  std::vector<std::string> names = entries();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pipe", "to_pipe"}));
}

}  // namespace tovlex::durable_test
