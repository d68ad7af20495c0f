// The retained-result store on disk: the directory guards, handles, the record format, sweep,
// eviction, storing and purging. Every test works in a private temporary directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/agent_response/cache.h"
#include "cli/dispatch.h"
#include "engine/util/temp_dir.h"

namespace tovlex::cli::agent_response {
namespace {

namespace fs = std::filesystem;

// Uses lstat so that a symlink reports its own mode and not its target's. The mask drops the
// file-type bits and keeps the permission and setuid, setgid and sticky bits. A failed lstat only
// records a test failure; the zeroed struct then yields 0.
mode_t mode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Catches CliError alone, so another exception type escapes and fails the test by itself. The
// sentinel text makes a refusal that did not happen show up as a plain mismatch in the comparison.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const CliError& e) {
    return e.text();
  }
  return "<no error>";
}

// Rewrites an existing file in place, keeping its inode. The stream is a temporary, so it is
// flushed and closed before the chmod, which is needed because the umask, or the mode of an
// existing file, would otherwise decide the permissions.
void write_file(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// Gives a well-formed handle of 4 + 32 characters when the digit is one of 0-9 or a-f. Repeating
// one digit keeps the planted names apart and easy to read in failure output.
std::string handle_of(char digit) { return "tvr_" + std::string(32, digit); }

TEST(CacheGuards, DirectoryCheckTable) {
  TempDir tmp;
  const std::string missing = tmp.child("a/b/cache");
  // The path has two missing parents. They are created along the way and must be as private as the
  // leaf, which is why a/b is checked too.
  EXPECT_EQ(ensure_private_cache_dir(missing).path, missing);
  EXPECT_EQ(mode_of(missing), 0700u);
  EXPECT_EQ(mode_of(tmp.child("a/b")), 0700u);

  // The umask filters the mode given to mkdir, so the chmod fixes it at exactly 0750. Group access
  // alone is enough for a refusal.
  const std::string shared = tmp.child("shared");
  ::mkdir(shared.c_str(), 0700);
  ::chmod(shared.c_str(), 0750);
  EXPECT_EQ(error_of([&] { ensure_private_cache_dir(shared); }),
            "cache path is accessible by another user: " + shared);
  EXPECT_EQ(mode_of(shared), 0750u);  // never changed

  // The link leads to the directory accepted above, so the refusal can only come from the path
  // being a link.
  const std::string link = tmp.child("link");
  ::symlink(missing.c_str(), link.c_str());
  EXPECT_EQ(error_of([&] { ensure_private_cache_dir(link); }),
            "refusing unsafe cache directory " + link);

  // An owner-only regular file: its mode would pass, which leaves its kind as the reason for the
  // refusal.
  const std::string file = tmp.child("file");
  write_file(file, "");
  EXPECT_EQ(error_of([&] { ensure_private_cache_dir(file); }),
            "refusing unsafe cache directory " + file);
}

TEST(CacheGuards, ForeignOwnerIsRefused) {
  // Only root can hand a directory to another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to chown a directory to another user";
  TempDir tmp;
  const std::string foreign = tmp.child("foreign");
  ::mkdir(foreign.c_str(), 0700);
  // Any uid other than the caller's would serve. The directory stays 0700, so ownership is the one
  // thing wrong with it, and ASSERT stops here if the chown fails, because the next check would
  // then mean nothing.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_EQ(error_of([&] { ensure_private_cache_dir(foreign); }),
            "cache path is owned by another user: " + foreign);
}

TEST(CacheGuards, RemoveRetainedFileTable) {
  TempDir tmp;
  const std::string target = tmp.child("target");
  write_file(target, "keep");
  const std::string link = tmp.child("link");
  ::symlink(target.c_str(), link.c_str());
  remove_retained_file(link);
  // symlink_status looks at the link itself. A plain exists would follow it, and would report
  // false for a leftover link whose target had been deleted by mistake.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(target));  // the link went, its target stays

  remove_retained_file(target);
  EXPECT_FALSE(fs::exists(target));
  // Removing an absent file is an error and not a silent success. Only the system's reason is
  // matched; the rest of the message is left open.
  EXPECT_NE(error_of([&] { remove_retained_file(target); }).find("No such file or directory"),
            std::string::npos);

  const std::string dir = tmp.child("dir");
  ::mkdir(dir.c_str(), 0700);
  EXPECT_EQ(error_of([&] { remove_retained_file(dir); }), "refusing unknown cache object " + dir);
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST(CacheNames, HandlesAndRecordNames) {
  // A valid handle is "tvr_" followed by exactly 32 lowercase hex digits. The entry ending in "/."
  // has 30 + 2 characters after the prefix, so its length is right and only the character check
  // can keep a path separator out of a file name.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {handle_of('a'), true},
      {"tvr_0123456789abcdef0123456789abcdef", true},
      {"tvr_0123456789ABCDEF0123456789abcdef", false},
      {"tvr_" + std::string(31, 'a'), false},
      {"tvr_" + std::string(33, 'a'), false},
      {"tvx_" + std::string(32, 'a'), false},
      {"tvr_" + std::string(30, 'a') + "/.", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_handle(c.text), c.valid) << c.text;
    if (!c.valid) {
      // The boolean check and the throwing one must agree, and the message is the same whatever
      // was wrong with the handle.
      EXPECT_EQ(error_of([&] { validate_handle(c.text); }), "invalid result handle");
    }
  }
  // A record name need not contain a valid handle: "a.json" passes. The refused names show that
  // the .json ending is not sufficient, since a leading-dot temporary name and a name that is not
  // valid UTF-8 both have it.
  EXPECT_TRUE(is_record_name("a.json"));
  EXPECT_FALSE(is_record_name(".tvr_a.tmp-12.json"));
  EXPECT_FALSE(is_record_name("a.json.bak"));
  EXPECT_FALSE(is_record_name("\xff.json"));
}

TEST(CacheDir, ResolutionOrder) {
  // The environment belongs to the whole process, so the test saves three variables and puts them
  // back for later tests. The optional tells a variable that was unset from one that was set to an
  // empty string.
  struct Env {
    const char* name;
    std::optional<std::string> saved;
  } env[] = {{"TOVLEX_AGENT_CACHE_DIR", {}}, {"XDG_CACHE_HOME", {}}, {"HOME", {}}};
  for (Env& e : env) {
    // The value is copied into a string because the pointer from getenv may stop being valid once
    // setenv or unsetenv runs.
    if (const char* v = std::getenv(e.name)) e.saved = v;
  }
  ::unsetenv("TOVLEX_AGENT_CACHE_DIR");
  ::setenv("XDG_CACHE_HOME", "", 1);
  ::setenv("HOME", "/h", 1);
  // XDG_CACHE_HOME is set but empty here and counts as unset, so HOME decides. This differs from
  // TOVLEX_AGENT_CACHE_DIR, where an empty value is an error.
  EXPECT_EQ(resolve_cache_dir(), "/h/.cache/tovlex/agent-responses");
  ::setenv("XDG_CACHE_HOME", "/x", 1);
  EXPECT_EQ(resolve_cache_dir(), "/x/tovlex/agent-responses");
  ::setenv("TOVLEX_AGENT_CACHE_DIR", "/given", 1);
  EXPECT_EQ(resolve_cache_dir(), "/given");
  // An empty setting is refused by name rather than used as a path.
  ::setenv("TOVLEX_AGENT_CACHE_DIR", "", 1);
  EXPECT_EQ(error_of([] { resolve_cache_dir(); }),
            "TOVLEX_AGENT_CACHE_DIR is set but empty: set it to the directory for retained "
            "results, or unset it to use the per-user cache directory");
  ::unsetenv("TOVLEX_AGENT_CACHE_DIR");
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(error_of([] { resolve_cache_dir(); }),
            "cannot determine the per-user cache directory: set TOVLEX_AGENT_CACHE_DIR (or "
            "XDG_CACHE_HOME or HOME) to say where retained results are kept");
  // EXPECT failures do not leave the function, so this restore also runs after a failed comparison
  // above.
  for (Env& e : env) {
    if (e.saved) {
      ::setenv(e.name, e.saved->c_str(), 1);
    } else {
      ::unsetenv(e.name);
    }
  }
}

TEST(CacheRecord, FormatRoundTripAndRefusals) {
  // The envelope is given with z before a, and the expected text has a before z: envelope keys
  // come out sorted, while the record's own fields keep their fixed, unsorted order.
  const Record r{1, handle_of('b'), "/g.tvx", 12, 3, Json{{"z", 1}, {"a", 2}}};
  const std::string text = serialize_record(r);
  EXPECT_EQ(text,
            "{\"format_version\":1,\"handle\":\"" + handle_of('b') +
                "\",\"namespace\":\"/g.tvx\",\"created_at_unix_seconds\":12,\"creation_sequence\":3,"
                "\"envelope\":{\"a\":2,\"z\":1}}");
  const Record back = parse_record(text);
  EXPECT_EQ(back.handle, r.handle);
  EXPECT_EQ(back.creation_sequence, 3u);
  EXPECT_EQ(back.envelope, r.envelope);
  // The parser also takes a record as an array, matched by position in the same field order:
  // version 1, handle, namespace, created 5, sequence 6, envelope null.
  const Record from_array =
      parse_record("[1,\"" + handle_of('b') + "\",\"ns\",5,6,null]");
  EXPECT_EQ(from_array.created_at_unix_seconds, 5u);

  // Each text must fail as a whole; no field is defaulted or skipped. The third entry cuts off the
  // closing brace and adds a second handle field, so it is valid JSON syntax with a duplicate key.
  // The last has a number where the handle must be a string.
  const std::string bad[] = {
      text + " x",                                      // text after the value
      "{\"format_version\":1}",                         // missing fields
      text.substr(0, text.size() - 1) + ",\"handle\":\"x\"}",  // a repeated field
      "[1,\"h\",\"ns\",5,6]",                           // five elements
      "{\"format_version\":1,\"handle\":1,\"namespace\":\"\",\"created_at_unix_seconds\":0,"
      "\"creation_sequence\":0,\"envelope\":0}",
  };
  for (const std::string& b : bad) {
    // rfind with position 0 tests for a prefix, so the parser's detail after the colon is free to
    // change.
    EXPECT_EQ(error_of([&] { parse_record(b); }).rfind("decode retained result: ", 0), 0u) << b;
  }
}

// Members are initialised in declaration order: dir needs tmp, and settings copies dir, so they
// must not be reordered. Each test gets its own fixture object and so its own empty directory.
struct CacheFixture : ::testing::Test {
  TempDir tmp;
  std::string dir = tmp.child("cache");
  CacheSettings settings = [&] {
    CacheSettings s;
    s.dir = dir;
    return s;
  }();
  std::string entries() const { return dir + "/entries"; }
  std::string path_of(const std::string& handle) const { return entries() + "/" + handle + ".json"; }
  // Writes a record directly, bypassing the store path, so a test can choose the creation time and
  // sequence. The returned lock is a temporary that ends with its statement, before the file is
  // written.
  void plant(const std::string& handle, std::uint64_t created, std::uint64_t sequence) {
    lock_cache(dir);  // creates the directories
    write_file(path_of(handle), serialize_record(Record{1, handle, "ns", created, sequence, 1}));
  }
  std::size_t count() const {
    std::size_t n = 0;
    // The iterator skips only "." and "..", so a leftover temporary file with a leading dot would
    // be counted too.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(entries())) ++n;
    return n;
  }
};

TEST_F(CacheFixture, StoreCreatesPrivateFilesAndSequences) {
  // The time is passed in, so ages and ordering here do not depend on the clock.
  const std::string first = store_record_at(settings, "ns", Json{{"k", 1}}, 1000);
  EXPECT_TRUE(is_valid_handle(first));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(entries()), 0700u);
  EXPECT_EQ(mode_of(dir + "/lock"), 0600u);
  EXPECT_EQ(mode_of(path_of(first)), 0600u);
  // Stored in the same second as the first record, which leaves the sequence number as the only
  // thing that orders the two.
  const std::string second = store_record_at(settings, "ns", 2, 1000);
  const CacheLock lock = lock_cache(dir);
  EXPECT_EQ(read_record(lock, first + ".json")->creation_sequence, 0u);
  EXPECT_EQ(read_record(lock, second + ".json")->creation_sequence, 1u);
  EXPECT_EQ(read_record(lock, second + ".json")->namespace_, "ns");
  // A record that does not exist is an empty optional, not an error; read_record throws for
  // entries that exist but cannot be accepted.
  EXPECT_FALSE(read_record(lock, handle_of('0') + ".json").has_value());
}

TEST_F(CacheFixture, PurgeRemovesEveryNameAndTheSequenceRestarts) {
  store_record_at(settings, "ns", 1, 1000);
  store_record_at(settings, "ns", 2, 1000);
  // This is not a record name, yet the purge must take it as well.
  write_file(entries() + "/stray", "x");
  purge_all(dir);
  EXPECT_EQ(count(), 0u);
  EXPECT_TRUE(fs::exists(dir + "/lock"));
  const std::string h = store_record_at(settings, "ns", 3, 1000);
  // The next sequence is one above the highest still in the cache, so an emptied cache starts
  // again at 0 even though the lock file was kept.
  EXPECT_EQ(read_record(lock_cache(dir), h + ".json")->creation_sequence, 0u);
}

TEST_F(CacheFixture, SweepExpiresAndCleans) {
  plant(handle_of('1'), 1000 - 600, 0);  // 600 s old: gone
  plant(handle_of('2'), 1000 - 599, 1);  // 599 s old: kept
  plant(handle_of('3'), 5000, 2);        // from the future: kept
  // The file is named for one handle and the record inside carries another. Each half is well
  // formed, so only comparing the two exposes it.
  const std::string mismatched = handle_of('4');
  lock_cache(dir);
  write_file(path_of(mismatched), serialize_record(Record{1, handle_of('5'), "ns", 1000, 3, 1}));
  // Has the shape of a temporary file left behind by an interrupted write.
  write_file(entries() + "/." + handle_of('6') + ".tmp-99", "partial");
  write_file(entries() + "/notes.txt", "stray");
  write_file(dir + "/outside", "target");
  ::symlink((dir + "/outside").c_str(), (entries() + "/linked.json").c_str());
  write_file(path_of(handle_of('7')), serialize_record(Record{1, handle_of('7'), "ns", 1000, 4, 1}),
             0644);

  {
    // The block ends this lock before the later sweep in this test takes the lock again. Reading a
    // bad entry throws with the reason, whereas the sweep deletes the same entries without an
    // error.
    const CacheLock lock = lock_cache(dir);
    EXPECT_EQ(error_of([&] { read_record(lock, mismatched + ".json"); }),
              "invalid retained-result record " + path_of(mismatched));
    EXPECT_EQ(error_of([&] { read_record(lock, "linked.json"); }),
              "refusing non-regular cache entry " + entries() + "/linked.json");
    EXPECT_EQ(error_of([&] { read_record(lock, handle_of('7') + ".json"); }),
              "cache path is accessible by another user: " + path_of(handle_of('7')));
    sweep_cache(lock, settings, 1000);
  }
  // Directory order is unspecified, so the names go into a set before they are compared.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(entries())) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{handle_of('2') + ".json", handle_of('3') + ".json"}));
  EXPECT_TRUE(fs::exists(dir + "/outside"));  // the link's target is never touched

  ::mkdir((entries() + "/sub").c_str(), 0700);
  // A subdirectory is the exception to the cleaning: the sweep neither skips nor deletes it, but
  // stops with an error.
  EXPECT_EQ(error_of([&] { sweep_cache(lock_cache(dir), settings, 1000); }),
            "refusing unknown cache object " + entries() + "/sub");
}

TEST_F(CacheFixture, EvictionKeepsTheNewest32) {
  for (int i = 0; i < 32; ++i) {
    // Room for two hex digits and the terminating null. With the 30 c's they make the 32 digits a
    // handle needs.
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", i);
    // All records share one creation time, so the sequence has to break the tie. They take 10 to
    // 41; the store adds a 33rd record with 41 + 1 = 42, and the one with 10 is evicted to get
    // back to 32.
    plant("tvr_" + std::string(30, 'c') + hex, 1000, static_cast<std::uint64_t>(i) + 10);
  }
  const std::string h = store_record_at(settings, "ns", 1, 1000);
  EXPECT_EQ(count(), 32u);
  EXPECT_FALSE(fs::exists(path_of("tvr_" + std::string(30, 'c') + "00")));  // lowest sequence
  EXPECT_TRUE(fs::exists(path_of("tvr_" + std::string(30, 'c') + "01")));
  EXPECT_EQ(read_record(lock_cache(dir), h + ".json")->creation_sequence, 42u);
}

TEST_F(CacheFixture, ByteLimitIsExactAndFailuresRefuseByName) {
  // The record's own bytes around the envelope, found from a record with an empty string.
  const std::string empty_record =
      serialize_record(Record{1, handle_of('a'), "ns", 1000, 0, std::string()});
  // This size carries over to the real record because the handle length is fixed and the time and
  // sequence, 1000 and 0, match those of the first store. Each x then adds exactly one byte, since
  // it needs no JSON escaping.
  const std::uint64_t overhead = empty_record.size();
  const std::uint64_t limit = settings.max_total_bytes;
  const std::string exact(limit - overhead, 'x');
  const std::string h = store_record_at(settings, "ns", exact, 1000);
  EXPECT_EQ(fs::file_size(path_of(h)), limit);
  purge_all(dir);
  // The purge above brings the sequence back to 0, so the record is exactly one byte over the
  // limit. The zero count that follows shows that the refused store left nothing behind, not even
  // a temporary file.
  EXPECT_EQ(error_of([&] { store_record_at(settings, "ns", exact + "x", 1000); }),
            "retained result exceeds the global cache byte limit");
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(error_of([&] { store_record_at(settings, "", 1, 1000); }),
            "retained-result namespace must not be empty");
  // No number follows the largest one, so the store must refuse. Wrapping round to 0 would make
  // the newest record look like the oldest.
  plant(handle_of('e'), 1000, UINT64_MAX);
  EXPECT_EQ(error_of([&] { store_record_at(settings, "ns", 1, 1000); }),
            "retained-result creation sequence exhausted; purge the cache before storing more "
            "results");
}

// The index line the cache writes for the record file at `path`, with the given fields.
std::string index_line(const std::string& path, std::uint64_t created, std::uint64_t sequence) {
  // Inode, size and both timestamps tie the line to one state of the file. It must therefore be
  // built after the record's last write and chmod, because either changes the ctime.
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n",
                     fs::path(path).filename().string(), st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, created, sequence);
}

TEST_F(CacheFixture, IndexIsBelievedOnlyWhileTheRecordFileIsUnchanged) {
  const std::string header = "tovlex-agent-cache-index 1\n";
  // The index text is a function because the matching line needs the stat of a record that is
  // planted later, inside the loop.
  struct Case {
    const char* what;
    std::function<std::string()> index;  // the index text to plant; none: no index at all
    std::uint64_t next_sequence;
  };
  const std::string five = handle_of('5');
  const std::string seven = handle_of('7');
  // The record says 7 and the planted index says 999, so the next sequence reveals which was used:
  // 7 + 1 = 8 when the record was read, 999 + 1 = 1000 when the index was believed.
  const Case cases[] = {
      // a cache written before the index existed, or whose index was lost or damaged
      {"none", nullptr, 8},
      {"garbage", [&] { return std::string("not an index\n"); }, 8},
      {"truncated line", [&] { return header + seven + ".json\t1\t2\n"; }, 8},
      // an entry whose file has since changed is read again
      {"stale", [&] { return header + seven + ".json\t1\t2\t3\t4\t5\t6\t1000\t999\n"; }, 8},
      // an entry that still matches its file is taken as it is, the record left unread
      {"current", [&] { return header + index_line(path_of(seven), 1000, 999); }, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    purge_all(dir);
    plant(five, 1000, 5);
    plant(seven, 1000, 7);
    ::unlink((dir + "/index").c_str());
    // An empty std::function tests false, which leaves the cache with no index at all.
    if (c.index) write_file(dir + "/index", c.index());
    const std::string h = store_record_at(settings, "ns", 1, 1000);
    EXPECT_EQ(read_record(lock_cache(dir), h + ".json")->creation_sequence, c.next_sequence);
    EXPECT_EQ(mode_of(dir + "/index"), 0600u);
    // The index written back vouches for every record, the new one included.
    std::ifstream in(dir + "/index");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.rfind(header, 0), 0u) << text;
    for (const std::string& name : {five, seven, h}) {
      // The tab after the name ensures that a complete first field is matched.
      EXPECT_NE(text.find(name + ".json\t"), std::string::npos) << name << "\n" << text;
    }
  }

  // A record rewritten in place after it was indexed is read again: unreadable, it is swept.
  purge_all(dir);
  const std::string kept = store_record_at(settings, "ns", 1, 1000);
  const std::string broken = store_record_at(settings, "ns", 2, 1000);
  // Overwrites the record with the same number of bytes in the same inode, so size and inode still
  // match the index and only the timestamps can give the change away.
  write_file(path_of(broken), std::string(fs::file_size(path_of(broken)), '!'));
  store_record_at(settings, "ns", 3, 1000);
  EXPECT_TRUE(fs::exists(path_of(kept)));
  EXPECT_FALSE(fs::exists(path_of(broken)));
  // An expired record is found from its indexed age as well.
  store_record_at(settings, "ns", 4, 1600);
  // 1600 - 1000 = 600 seconds, the age at which a record expires.
  EXPECT_FALSE(fs::exists(path_of(kept)));
}

TEST_F(CacheFixture, UnsafeLockFileIsNeverOpened) {
  // Creates a sound cache first, so the lock file is the only thing wrong in the two refusals
  // below.
  lock_cache(dir);
  ::unlink((dir + "/lock").c_str());
  ::mkdir((dir + "/lock").c_str(), 0700);
  EXPECT_EQ(error_of([&] { lock_cache(dir); }), "refusing unsafe cache lock " + dir + "/lock");
  ::rmdir((dir + "/lock").c_str());
  // The directory in the lock's place had to be removed before a file could be written there. This
  // one is of the right kind, and is refused for its 0644 mode.
  write_file(dir + "/lock", "", 0644);
  EXPECT_EQ(error_of([&] { lock_cache(dir); }),
            "cache path is accessible by another user: " + dir + "/lock");
}

}  // namespace
}  // namespace tovlex::cli::agent_response
