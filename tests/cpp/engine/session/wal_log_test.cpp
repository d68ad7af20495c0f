/*
 * Writes log images into a temporary directory, reads them back through the scanning and recovery
 * functions, and checks the frames, offsets and error texts that result. The usual path is
 * recover_for_open, then open_for_append with the identity it returned, then an append and a fresh
 * read. That identity ties the two calls together: it says where the valid frames stop and lets
 * the open notice a change in between. The failure tests make a write or barrier fail, through a
 * process-wide hook or a file size limit, and must undo that before going on.
 */
#include "engine/session/wal_log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "engine/util/durable_file.h"
#include "engine/util/error.h"

namespace tovlex::wal {
namespace {

// Tests declare this first, so appenders declared later are destroyed before the directory is
// removed with everything in it. mkdtemp fills in the X characters in place, which is why the
// template is a mutable string.
struct WalTempDir {
  std::string path;
  WalTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovlex-wal-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~WalTempDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// A file that cannot be opened reads as empty, so this does not tell a missing log from an empty
// one.
std::vector<std::uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The tests multiply one frame's size by the number of frames, which needs ids and lsns 1 to 3 to
// encode to the same length.
std::vector<WalRecord> one_node(std::int64_t id) {
  return {WalRecord(wal::NodeUpsert{"P", Value::int64(id), Value::string("t"), {}})};
}

// A log with header `version` and one frame per lsn.
std::vector<std::uint8_t> log_bytes(std::uint8_t version, std::vector<std::uint64_t> lsns) {
  // The first frame starts at offset 5, right after the version byte, so this suits versions with
  // the short header; fresh_header pads to the longer one.
  std::vector<std::uint8_t> out = {'T', 'W', 'A', 'L', version};
  for (std::uint64_t lsn : lsns) {
    std::vector<std::uint8_t> f = encode_frame_bytes(lsn, one_node(static_cast<std::int64_t>(lsn)));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// The header a new log gets when it names no checkpoint.
std::vector<std::uint8_t> fresh_header() {
  std::vector<std::uint8_t> bytes{'T', 'W', 'A', 'L', kWalVersion};
  bytes.resize(kWalBasedHeaderBytes, 0);
  return bytes;
}

std::string read_error(const std::string& path) {
  try {
    open_validated_at(path);
  } catch (const EngineError& e) {
    return e.message();
  }
  return "";
}

TEST(WalLogTest, FramesRoundTripThroughTheAppender) {
  WalTempDir dir;
  const std::string log = dir.file("g.tvx-wal");
  {
    RecoveryIdentity none;
    // This marks that recovery found no log, so the open creates the file and insists that it does
    // not exist yet.
    none.mtime_nanos = kNoLogAtRecovery;
    auto appender = FileWalAppender::open_for_append(log, 0, std::move(none));
    EXPECT_EQ(slurp(log), fresh_header());
    appender->append_records(7, one_node(1));
    appender->append_records(8, one_node(2));
  }
  std::vector<WalFrame> frames = open_and_validate(log);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].lsn, 7u);
  EXPECT_EQ(frames[1].lsn, 8u);
  EXPECT_EQ(frames[1].records, one_node(2));
  // The comparison is strict: the last frame has lsn 8, so asking for commits after 8 finds none,
  // while after 7 gives the log's path, g.tvx with -wal added.
  EXPECT_EQ(sidecar_with_commits_after(dir.file("g.tvx"), 8), std::nullopt);
  EXPECT_EQ(sidecar_with_commits_after(dir.file("g.tvx"), 7), log);

  // The exclusive create refuses a log that appeared meanwhile.
  RecoveryIdentity none;
  none.mtime_nanos = kNoLogAtRecovery;
  EXPECT_THROW(FileWalAppender::open_for_append(log, 0, std::move(none)), EngineError);
}

TEST(WalLogTest, HeaderChecksOfEveryReader) {
  WalTempDir dir;
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;  // empty: reads fine
  };
  // The magic is checked before the version, on as many bytes as there are: XW already fails, and
  // XWAL with the valid version 9 reports bad magic. Versions 0, 1 and 11 lie outside the readable
  // range, and 1 has a message of its own.
  const Case cases[] = {
      // Shorter than any header (a creation that stopped before it was written): an empty log,
      // as long as what is there begins a log.
      {{}, ""},
      {{'T', 'W'}, ""},
      {{'T', 'W', 'A', 'L'}, ""},
      {{'X', 'W'}, "not a tovlex WAL file (bad magic)"},
      {{'X', 'W', 'A', 'L', 9}, "not a tovlex WAL file (bad magic)"},
      {{'T', 'W', 'A', 'L', 1}, "WAL format v1 uses the persistence encoding"},
      {{'T', 'W', 'A', 'L', 11},
       "unsupported WAL format version 11 (this build reads v2-v10). A WAL newer"},
      // A version 10 header cut short by a checkpoint's reset: no frames yet.
      {{'T', 'W', 'A', 'L', 10}, ""},
      {{'T', 'W', 'A', 'L', 0}, "unsupported WAL format version 0 "},
      {{'T', 'W', 'A', 'L', 2}, ""},
      {{'T', 'W', 'A', 'L', 9}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string log = dir.file("g-wal");
    spit(log, c.bytes);
    const std::string got = read_error(log);
    if (c.error.empty()) {
      EXPECT_EQ(got, "");
    } else {
      // rfind from position 0 can match only at the start, so the expected error is a prefix and
      // the message may go on after it.
      EXPECT_EQ(got.rfind("failed to read the write-ahead log at '" + log + "': " + c.error, 0), 0u)
          << got;
    }
  }
  EXPECT_TRUE(open_and_validate(dir.file("missing-wal")).empty());
}

TEST(WalLogTest, ScanClassifiesTornAndCorruptFrames) {
  WalTempDir dir;
  const std::vector<std::uint8_t> three = log_bytes(9, {1, 2, 3});
  const std::vector<std::uint8_t> frame = encode_frame_bytes(1, one_node(1));
  const std::uint64_t fsize = frame.size();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t frames;
    std::uint64_t stop;
    bool damage;
    const char* warning;  // prefix, or null
  };
  std::vector<std::uint8_t> stray = three;
  stray.insert(stray.end(), {1, 2, 3});
  std::vector<std::uint8_t> zero_len = log_bytes(9, {1});
  // The first eight bytes form a frame header with length 0 and checksum 0, and one more byte
  // follows it.
  zero_len.insert(zero_len.end(), {0, 0, 0, 0, 0, 0, 0, 0, 1});
  std::vector<std::uint8_t> last_flipped = three;
  last_flipped.back() ^= 0xFF;
  std::vector<std::uint8_t> first_flipped = three;
  // Skips the 5-byte file header and the frame's 8 bytes of length and checksum, so the flip hits
  // the first payload byte. The length stays right and the frames behind it can still be found.
  first_flipped[5 + 8] ^= 0xFF;
  std::vector<std::uint8_t> trailing = {'T', 'W', 'A', 'L', 9};
  {
    // A payload with one byte after its last record: whole and checksummed, but undecodable.
    std::vector<std::uint8_t> f = encode_frame_bytes(1, one_node(1));
    std::vector<std::uint8_t> payload(f.begin() + 8, f.end());
    payload.push_back(0);
    std::vector<std::uint8_t> g = encode_frame_bytes(1, one_node(1));
    g.resize(8);
    // Sets just the low byte of the length, which is enough while the payload stays under 256
    // bytes and the upper bytes are zero.
    g[0] = static_cast<std::uint8_t>(payload.size());
    const std::uint32_t crc = static_cast<std::uint32_t>(
        ::crc32_z(0, payload.data(), payload.size()));
    for (int i = 0; i < 4; ++i) g[4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    g.insert(g.end(), payload.begin(), payload.end());
    trailing.insert(trailing.end(), g.begin(), g.end());
  }
  // The stop offset is the end of the last good frame, so three stray bytes after three frames
  // leave it at 5 + 3 * fsize. Damage is reported where good frames follow the bad one, as with
  // the first frame corrupt; a bad frame at the very end counts as torn.
  const Case cases[] = {
      {"header only", {'T', 'W', 'A', 'L', 9}, 0, 5, false, nullptr},
      {"clean", three, 3, 5 + 3 * fsize, false, nullptr},
      {"old version", log_bytes(5, {1, 2}), 2, 5 + 2 * fsize, false, nullptr},
      {"stray bytes", stray, 3, 5 + 3 * fsize, false, "[tovlex] WAL recovery stopped at a torn"},
      {"zero length", zero_len, 1, 5 + fsize, false, "[tovlex] WAL recovery stopped at a torn"},
      {"last corrupt", last_flipped, 2, 5 + 2 * fsize, false,
       "[tovlex] WAL recovery stopped at a torn"},
      {"first corrupt", first_flipped, 0, 5, true,
       "[tovlex] WAL recovery stopped at a corrupt frame at byte offset 5"},
      {"trailing byte", trailing, 0, 5, false, "[tovlex] WAL recovery stopped at a torn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = dir.file("scan-wal");
    spit(log, c.bytes);
    const int fd = ::open(log.c_str(), O_RDONLY);
    BufferedFdReader reader(fd);
    WalScan scan = read_all_frames(reader, c.bytes.size());
    ::close(fd);
    EXPECT_EQ(scan.frames.size(), c.frames);
    EXPECT_EQ(scan.stop_offset, c.stop);
    EXPECT_EQ(scan.file_length, c.bytes.size());
    EXPECT_EQ(scan.damage_before_eof, c.damage);
    if (c.warning == nullptr) {
      EXPECT_FALSE(scan.warning.has_value());
    } else {
      ASSERT_TRUE(scan.warning.has_value());
      EXPECT_EQ(scan.warning->rfind(c.warning, 0), 0u) << *scan.warning;
    }
  }
  // The mid-file warning counts the later frames and the discarded bytes.
  spit(dir.file("mid-wal"), first_flipped);
  const int fd = ::open(dir.file("mid-wal").c_str(), O_RDONLY);
  BufferedFdReader reader(fd);
  WalScan scan = read_all_frames(reader, first_flipped.size());
  ::close(fd);
  EXPECT_NE(scan.warning->find("At least 2 later frame(s)"), std::string::npos);
  // The discarded bytes run from the stop offset to the end of the file and so include the corrupt
  // frame itself: three frames, though two are counted as later.
  EXPECT_NE(scan.warning->find(fmt::format("all {} byte(s)", 3 * fsize)), std::string::npos);
}

TEST(WalLogTest, EveryCutOfTheLastFrameIsRepairedBeforeTheNextAppend) {
  WalTempDir dir;
  const std::vector<std::uint8_t> full = log_bytes(9, {1, 2});
  const std::uint64_t keep = full.size() - encode_frame_bytes(2, one_node(2)).size();
  // The range leaves out both ends: a cut at keep is a clean log of one frame, and a cut at the
  // full size loses nothing.
  for (std::uint64_t cut = keep + 1; cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string log = dir.file("cut-wal");
    spit(log, std::vector<std::uint8_t>(full.begin(), full.begin() + cut));
    Recovery r = recover_for_open(log);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.identity.stop_offset, keep);
    // The open has to cut the file back to the stop offset in the identity. Otherwise the new
    // frame would land behind the torn bytes, where a reader stops before reaching it.
    auto appender = FileWalAppender::open_for_append(log, 1, std::move(r.identity));
    appender->append_records(3, one_node(3));
    std::vector<WalFrame> frames = open_and_validate(log);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].lsn, 3u);
  }
}

TEST(WalLogTest, AppendOpenRepairsHeadersAndRefusesStrangers) {
  WalTempDir dir;
  const std::string log = dir.file("h-wal");
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* error;  // null: repaired to a 5-byte header
  };
  // Wrong magic is overwritten when the file is just five bytes long; with a sixth byte the open
  // refuses, as there may be content to lose.
  const Case cases[] = {
      {{'T', 'W', 'A'}, nullptr},
      {{'X', 'X', 'X', 'X', 9}, nullptr},
      {{'X', 'X', 'X', 'X', 9, 0}, "is not a tovlex WAL file (bad magic) and is not empty"},
  };
  for (const Case& c : cases) {
    spit(log, c.bytes);
    if (c.error) {
      try {
        FileWalAppender::open_for_append(log, 1, RecoveryIdentity{});
        ADD_FAILURE() << "opened";
      } catch (const EngineError& e) {
        EXPECT_EQ(e.message(), log + " " + c.error +
                                   "; refusing to overwrite it. Move the file aside if it is "
                                   "stale.");
      }
      continue;
    }
    FileWalAppender::open_for_append(log, 1, RecoveryIdentity{});
    // The repaired log must match the whole padded header, not only its first five bytes.
    EXPECT_EQ(slurp(log), fresh_header());
  }

  // A version-5 log keeps its frames; only the version byte becomes 9.
  std::vector<std::uint8_t> v5 = log_bytes(5, {1, 2});
  spit(log, v5);
  FileWalAppender::open_for_append(log, 1, recover_for_open(log).identity);
  std::vector<std::uint8_t> after = slurp(log);
  EXPECT_EQ(after[4], 9);
  // With the version byte put back, comparing the whole file shows that no other byte and not the
  // length changed.
  after[4] = 5;
  EXPECT_EQ(after, v5);
}

TEST(WalLogTest, AppendOpenNoticesALogTouchedAfterRecovery) {
  WalTempDir dir;
  const std::string log = dir.file("t-wal");
  spit(log, log_bytes(9, {1}));
  Recovery r = recover_for_open(log);
  // Sets only the modification time and leaves the access time alone. Size and contents stay the
  // same, so the new time by itself must make the open refuse.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
  ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
  try {
    FileWalAppender::open_for_append(log, 1, std::move(r.identity));
    ADD_FAILURE() << "opened";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(), "WAL identity or contents changed after recovery; refusing to append");
  }
}

TEST(WalLogTest, ResetEmptiesTheLogToAHeaderNamingTheCheckpoint) {
  WalTempDir dir;
  const std::string log = dir.file("r-wal");
  auto appender = FileWalAppender::open_for_append(log, 1, RecoveryIdentity{});
  appender->append_records(1, one_node(1));
  const StateId checkpoint{0x0123456789abcdefULL, 42};
  appender->reset_file(checkpoint);
  EXPECT_EQ(slurp(log).size(), kWalBasedHeaderBytes);
  const std::optional<WalHeader> header = read_wal_header(log);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->version, kWalVersion);
  EXPECT_EQ(header->base, checkpoint);
  // The same appender stays usable after the reset, and its next frame goes right behind the new
  // header.
  appender->append_records(2, one_node(2));
  std::vector<WalFrame> frames = open_and_validate(log);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].lsn, 2u);
}

int g_wal_fail_op = -1;
int g_wal_fail_after = 0;
int wal_fault_hook(IoOp op) {
  if (static_cast<int>(op) != g_wal_fail_op) return 0;
  // Calls of other operations do not use up the count. With 2, two matching calls pass and the
  // third fails; with 0 the first fails. The count then stays negative, so matching calls go on
  // failing until the hook is removed.
  return g_wal_fail_after-- <= 0 ? ENOSPC : 0;
}

// A reset that stops before it has written the header again (a crash, here a failed write)
// leaves a log that still reads: the header it had, and no frame.
TEST(WalLogTest, AResetCutShortLeavesAReadableLog) {
  WalTempDir dir;
  const std::string log = dir.file("c-wal");
  auto appender = FileWalAppender::open_for_append(log, 1, RecoveryIdentity{});
  appender->append_records(1, one_node(1));
  appender->append_records(2, one_node(2));
  g_wal_fail_op = static_cast<int>(IoOp::Write);
  g_wal_fail_after = 0;
  set_io_fault_hook(&wal_fault_hook);
  EXPECT_THROW(appender->reset_file(std::nullopt), EngineError);
  set_io_fault_hook(nullptr);
  // The reset had already cut the file to magic and version when the write failed, and readers
  // accept those five bytes as a log without frames.
  EXPECT_EQ(slurp(log).size(), 5u);
  EXPECT_TRUE(open_and_validate(log).empty());
  Recovery r = recover_for_open(log);
  EXPECT_TRUE(r.frames.empty());
}

TEST(WalLogTest, AFailedAppendLeavesTheLogAtAFrameBoundary) {
  WalTempDir dir;
  const std::string log = dir.file("f-wal");
  struct Case {
    IoOp op;
    const char* name;
  };
  for (const Case& c : {Case{IoOp::Write, "write"}, Case{IoOp::Fsync, "barrier"}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log);
    auto appender = FileWalAppender::open_for_append(log, 0, RecoveryIdentity{});
    appender->append_records(1, one_node(1));
    g_wal_fail_op = static_cast<int>(c.op);
    g_wal_fail_after = 0;
    set_io_fault_hook(wal_fault_hook);
    // In the barrier case the write itself succeeds, so a complete frame 2 must be taken off
    // again. The hook is still set meanwhile, so the clean-up cannot count on another call of the
    // failing operation.
    EXPECT_THROW(appender->append_records(2, one_node(2)), EngineError);
    set_io_fault_hook(nullptr);
    appender->append_records(3, one_node(3));
    // A failed write or barrier leaves nothing behind: the frame reported failed is never
    // replayed, and the next recovery meets no damage before the end.
    Recovery r = recover_for_open(log);
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames.front().lsn, 1u);
    EXPECT_EQ(r.frames.back().lsn, 3u);
  }
}

TEST(WalLogTest, APartialWriteIsCutBackOffTheLog) {
  // A file size limit makes the system accept only part of the frame, as a full disk would.
  WalTempDir dir;
  const std::string log = dir.file("p-wal");
  auto appender = FileWalAppender::open_for_append(log, 1, RecoveryIdentity{});
  appender->append_records(1, one_node(1));
  const std::uint64_t before = slurp(log).size();
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default; ignored, it lets the
  // write return an error instead.
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Room for six bytes ends inside the new frame's 8-byte header. Only the soft limit is lowered,
  // so the old value can be restored.
  small.rlim_cur = before + 6;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_THROW(appender->append_records(2, one_node(2)), EngineError);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);
  EXPECT_EQ(slurp(log).size(), before);
  appender->append_records(3, one_node(3));
  Recovery r = recover_for_open(log);
  // Frames 1 and 3 are left: the cut-off part of frame 2 neither survives nor blocks the later
  // append.
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[1].lsn, 3u);
}

}  // namespace
}  // namespace tovlex::wal
