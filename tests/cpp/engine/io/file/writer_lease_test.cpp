/*
 * Tests the writer lease of a graph path. A flock on the file with the suffix .lock decides who
 * holds it, while the text record with the suffix .lock-owner only tells who that is. The first
 * tests check parsing, describing and naming on plain strings; the later ones acquire leases in a
 * temporary directory beside locks, records, links and leftovers prepared beforehand. An attempt
 * ends in one of three ways: a lease, LeaseBusy with the holder, or LeaseFailed.
 */
#include "engine/io/file/writer_lease.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "engine/util/temp_dir.h"

namespace tovlex {
namespace {

std::string slurp_lease_file(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so a check that some text is absent
  // says little unless another check shows the file is there.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put_lease_file(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the next line of a test runs.
  std::ofstream(path, std::ios::trunc) << text;
}

// Holds the lock file's flock through an open file of its own, as another holder would.
struct ForeignLockHolder {
  int fd;
  explicit ForeignLockHolder(const std::string& lock_path)
      : fd(::open(lock_path.c_str(), O_RDWR | O_CREAT, 0644)) {
    // A flock belongs to the open file, not to the process, so acquire_writer_lease conflicts with
    // it even from the same process. LOCK_NB turns an unexpected holder into a failure instead of
    // a hang.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  // Closing the only descriptor of this open file drops the lock; no explicit unlock is needed.
  ~ForeignLockHolder() { ::close(fd); }
};

TEST(WriterLeaseOwnerRecord, ParsesTheHolder) {
  struct Case {
    std::string text;
    WriterLeaseHolder holder;
  };
  // The rows mark the edges of the format. Keys are case-sensitive, a carriage return and blanks
  // around a value are dropped, and a last line without a newline counts. An empty since stays an
  // empty string, whereas an empty label becomes none. 4294967296 is 2^32, one more than a 32-bit
  // pid can hold, so it gives no pid rather than a wrapped 0.
  const Case cases[] = {
      {"pid=12\nsince=2025-03-01T12:00:00Z\n", {12, "2025-03-01T12:00:00Z", std::nullopt}},
      {"pid=12\r\nlabel= svc \r\n", {12, std::nullopt, "svc"}},
      {"pid=+7\nsince=\n", {7, "", std::nullopt}},
      // Later lines win; released and unknown keys are ignored; an empty label is none.
      {"pid=1\npid=2\nreleased=x\nlabel=\nnoise\n", {2, std::nullopt, std::nullopt}},
      {"pid=abc\nlabel=x\n", {std::nullopt, std::nullopt, "x"}},
      {"pid=4294967296\n", {}},
      {"PID=3\n", {}},
      {"pid=5", {5, std::nullopt, std::nullopt}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_lease_owner_record(c.text), c.holder) << c.text;
}

TEST(WriterLeaseOwnerRecord, DescribesTheHolder) {
  struct Case {
    WriterLeaseHolder holder;
    std::string text;
  };
  // The pid decides the wording: without one the label and time are not used at all, and this
  // process's own pid wins over the label.
  const Case cases[] = {
      {{12, "T", "svc"}, "\"svc\" (pid 12, since T)"},
      {{12, std::nullopt, "svc"}, "\"svc\" (pid 12)"},
      {{12, "T", std::nullopt}, "pid 12 (since T)"},
      {{12, std::nullopt, std::nullopt}, "pid 12"},
      {{std::nullopt, "T", "svc"}, "another process"},
      {{static_cast<std::uint32_t>(::getpid()), "T", "svc"},
       "this same process (pid " + std::to_string(::getpid()) +
           "), which has not closed an earlier open() of it"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_lease_holder(c.holder), c.text);
}

TEST(WriterLeaseOwnerRecord, SanitisesLabelsAndNamesTempPrefixes) {
  // The literal is split because a hex escape takes all the hex digits that follow, and d is one.
  EXPECT_EQ(sanitize_lease_label("a\nb\tc\x7f" "d"), "a b c d");
  // The bytes c2 85 are one control character in UTF-8 and become one space; with the blanks on
  // both sides that makes three, as inner blanks are not merged. The no-break space, c2 a0, is not
  // a control character and stays.
  EXPECT_EQ(sanitize_lease_label("  \x01mcp \xc2\x85 x\xc2\xa0y\n"), "mcp   x\xc2\xa0y");
  EXPECT_EQ(sanitize_lease_label("\n\n"), "");
  EXPECT_EQ(save_temp_file_prefix("dir/g.tvx"), "g.tvx.tmp.");
  EXPECT_EQ(save_temp_file_prefix("g.tvx"), "g.tvx.tmp.");
  // A slash at the end is ignored, so a directory gets the prefix of its own name. Paths without a
  // usable last name, as in the next two lines, fall back to graph.tvx.
  EXPECT_EQ(save_temp_file_prefix("dir/graphdir/"), "graphdir.tmp.");
  EXPECT_EQ(save_temp_file_prefix("dir/.."), "graph.tvx.tmp.");
  EXPECT_EQ(save_temp_file_prefix("/"), "graph.tvx.tmp.");
}

TEST(WriterLeaseAcquire, WritesTheOwnerRecordWithTheSanitisedLabel) {
  TempDir dir("writer_lease_test_");
  const std::string path = dir.child("g.tvx");
  // The record names pid 1, but nobody holds the flock, so the lease must be granted. None of the
  // old lines may survive, above all the released one, which would make the new holder look gone.
  put_lease_file(path + ".lock-owner", "pid=1\nsince=old\nlabel=stale\nreleased=old\n");
  LeaseAttempt attempt = acquire_writer_lease(path, std::chrono::seconds(0), "mcp\nserver ");
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<WriterLease>>(attempt));
  const WriterLeaseHolder holder = parse_lease_owner_record(slurp_lease_file(path + ".lock-owner"));
  EXPECT_EQ(holder.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(holder.label, "mcp server");
  ASSERT_TRUE(holder.since.has_value());
  // A time such as 2025-03-01T12:00:00Z has 20 characters.
  EXPECT_EQ(holder.since->size(), 20u);
  EXPECT_EQ(holder.since->back(), 'Z');
  EXPECT_EQ(slurp_lease_file(path + ".lock-owner").find("released"), std::string::npos);
}

TEST(WriterLeaseAcquire, BusyNamesTheHolderOfTheRecord) {
  TempDir dir("writer_lease_test_");
  const std::string path = dir.child("g.tvx");
  ForeignLockHolder other(path + ".lock");
  put_lease_file(path + ".lock-owner", "pid=999999\nsince=2025-03-01T12:00:00Z\nlabel=svc\n");
  LeaseAttempt attempt = acquire_writer_lease(path, std::chrono::seconds(0));
  ASSERT_TRUE(std::holds_alternative<LeaseBusy>(attempt));
  const LeaseBusy& busy = std::get<LeaseBusy>(attempt);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(busy.holder, (WriterLeaseHolder{999999, "2025-03-01T12:00:00Z", "svc"}));
  EXPECT_EQ(busy.error.io_kind(), IoKind::WouldBlock);
  EXPECT_EQ(busy.error.message(),
            path + " is open for writing by \"svc\" (pid 999999, since 2025-03-01T12:00:00Z); "
                   "only one process may write a graph at a time. The lock is released "
                   "automatically when that process exits, even on a crash — deleting " +
                path + ".lock does not release it.");
  // The refused caller writes nothing.
  EXPECT_EQ(slurp_lease_file(path + ".lock-owner"),
            "pid=999999\nsince=2025-03-01T12:00:00Z\nlabel=svc\n");
}

TEST(WriterLeaseAcquire, ARecordWithoutPidLeavesTheHolderUnnamedAfterRereading) {
  TempDir dir("writer_lease_test_");
  const std::string path = dir.child("g.tvx");
  ForeignLockHolder other(path + ".lock");
  put_lease_file(path + ".lock-owner", "since=x\nlabel=svc\n");
  const auto start = std::chrono::steady_clock::now();
  LeaseAttempt attempt = acquire_writer_lease(path, std::chrono::seconds(0));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(std::holds_alternative<LeaseBusy>(attempt));
  // Without a pid the since and label of the record are dropped too, so the holder equals an empty
  // one.
  EXPECT_EQ(std::get<LeaseBusy>(attempt).holder, WriterLeaseHolder{});
  EXPECT_NE(std::get<LeaseBusy>(attempt).error.message().find("by another process;"),
            std::string::npos);
  // Nine pauses between ten reads.
  EXPECT_GE(waited, std::chrono::milliseconds(180));
}

TEST(WriterLeaseAcquire, WaitsForAReleaseWithinTheTimeout) {
  TempDir dir("writer_lease_test_");
  const std::string path = dir.child("g.tvx");
  // Held by pointer so that the thread can release the lock in the middle of the test.
  auto holder = std::make_unique<ForeignLockHolder>(path + ".lock");
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    holder.reset();
  });
  // The 30 seconds are only a ceiling: the lock comes free after about 120 ms, and the attempt has
  // to notice that by itself.
  LeaseAttempt attempt = acquire_writer_lease(path, std::chrono::seconds(30));
  // The thread uses holder by reference, and destroying a thread that was not joined would end the
  // program.
  releaser.join();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<WriterLease>>(attempt));
}

TEST(WriterLeaseAcquire, RemovesOnlyTheTempFilesOfGoneProcesses) {
  TempDir dir("writer_lease_test_");
  const std::string path = dir.child("g.tvx");
  // A process that has exited and been reaped: its pid names no process now.
  const pid_t child = ::fork();
  // _exit skips the exit handlers and the buffered output the child inherited from the test
  // program.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  // Until it is waited for, an exited child keeps its pid and would still look like a process.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string gone = std::to_string(child);
  const std::string self = std::to_string(::getpid());
  // The part after the prefix is a pid, a dot and a number; a plus sign before the pid is
  // accepted, as in the owner record.
  const std::string removed[] = {"g.tvx.tmp." + gone + ".3", "g.tvx.tmp.+" + gone + ".0"};
  // Each name misses one condition for removal: a pid that is running, zero or no number, a last
  // part that is absent or not a number, the name of another graph, or one part too many. In doubt
  // the file stays, since it may belong to a save still under way.
  const std::string kept[] = {
      "g.tvx.tmp." + self + ".3", "g.tvx.tmp.0.3",       "g.tvx.tmp.abc.3",
      "g.tvx.tmp." + gone,        "g.tvx.tmp." + gone + ".x", "h.tvx.tmp." + gone + ".3",
      "g.tvx.tmp." + gone + ".3.4",
  };
  for (const std::string& name : removed) put_lease_file(dir.child(name), "x");
  for (const std::string& name : kept) put_lease_file(dir.child(name), "x");
  LeaseAttempt attempt = acquire_writer_lease(path, std::chrono::seconds(0));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<WriterLease>>(attempt));
  for (const std::string& name : removed)
    EXPECT_FALSE(std::filesystem::exists(dir.child(name))) << name;
  for (const std::string& name : kept)
    EXPECT_TRUE(std::filesystem::exists(dir.child(name))) << name;
}

TEST(WriterLeaseAcquire, PlantedLinksAreNotFollowed) {
  TempDir dir("writer_lease_test_");
  const std::string victim = dir.child("victim.txt");
  put_lease_file(victim, "precious\n");

  // An owner record that is a link: the lease is taken, the link's target is left alone.
  const std::string path = dir.child("g.tvx");
  std::filesystem::create_symlink(victim, path + ".lock-owner");
  {
    // The inner block ends the lease before the target is read again, so the check covers what is
    // written on release as well as on acquiring.
    LeaseAttempt attempt = acquire_writer_lease(path, std::chrono::seconds(0));
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<WriterLease>>(attempt));
  }
  EXPECT_EQ(slurp_lease_file(victim), "precious\n");

  // A lock file that is a link: the lease is refused.
  const std::string other = dir.child("h.tvx");
  std::filesystem::create_symlink(victim, other + ".lock");
  LeaseAttempt refused = acquire_writer_lease(other, std::chrono::seconds(0));
  // Unlike the record, the lock file decides who holds the lease, so without a proper one there is
  // no lease. The answer is LeaseFailed and not LeaseBusy, because there is no holder to wait for.
  ASSERT_TRUE(std::holds_alternative<LeaseFailed>(refused));
  EXPECT_EQ(slurp_lease_file(victim), "precious\n");

  // A directory in the lock file's place is refused too.
  const std::string third = dir.child("k.tvx");
  std::filesystem::create_directory(third + ".lock");
  EXPECT_TRUE(std::holds_alternative<LeaseFailed>(
      acquire_writer_lease(third, std::chrono::seconds(0))));
}

// A lease whose write failed removes the two files only when it created them itself, also
// beside a path that holds something; lock files an earlier holder left stay.
TEST(WriterLeaseAcquire, LeaveNoTraceRemovesOnlyTheFilesItCreated) {
  namespace fs = std::filesystem;
  TempDir dir("writer_lease_test_");
  const std::string fresh = dir.child("fresh.tvx");
  fs::create_directory(fresh);  // a folder in the way of the graph file
  {
    std::unique_ptr<WriterLease> lease = WriterLease::acquire(fresh);
    EXPECT_TRUE(lease->created_lock_file());
    // Called while the lease is still held; the files are looked for only after the block has
    // ended it.
    lease->leave_no_trace();
  }
  EXPECT_FALSE(fs::exists(fresh + ".lock"));
  EXPECT_FALSE(fs::exists(fresh + ".lock-owner"));

  const std::string kept = dir.child("kept.tvx");
  put_lease_file(kept, "x");
  // The lock file exists before the lease is taken, which is what makes created_lock_file false
  // below.
  put_lease_file(kept + ".lock", "");
  {
    std::unique_ptr<WriterLease> lease = WriterLease::acquire(kept);
    EXPECT_FALSE(lease->created_lock_file());
    lease->leave_no_trace();
  }
  EXPECT_TRUE(fs::exists(kept + ".lock"));
  // The owner record was written by this very lease, yet it stays, because the lock file beside it
  // was not the lease's own. It is marked as released instead.
  EXPECT_NE(slurp_lease_file(kept + ".lock-owner").find("released="), std::string::npos);
}

// The live holder is read from the owner record alone: a running pid and no release.
TEST(WriterLeaseAcquire, LiveHolderIsARunningUnreleasedRecord) {
  TempDir dir("writer_lease_test_");
  const std::string path = dir.child("g.tvx");
  EXPECT_EQ(live_lease_holder(path), std::nullopt);  // no record at all
  {
    std::unique_ptr<WriterLease> lease = WriterLease::acquire(path);
    put_lease_file(path, "x");  // something at the path, so the release keeps the record
    const std::optional<WriterLeaseHolder> holder = live_lease_holder(path);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->pid, static_cast<std::uint32_t>(::getpid()));
  }
  // The pid in the record is this process, which is still running, so only the released mark can
  // make the answer empty.
  EXPECT_EQ(live_lease_holder(path), std::nullopt);  // released
  // A record left by a process that is gone names no holder.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  // This record has no released line, so here the answer depends on the pid alone.
  put_lease_file(path + ".lock-owner", "pid=" + std::to_string(child) + "\nsince=x\n");
  EXPECT_EQ(live_lease_holder(path), std::nullopt);
}

}  // namespace
}  // namespace tovlex
