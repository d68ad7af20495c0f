/*
 * Builds graph directories with numbered generations and a CURRENT file, then checks which
 * generations a sweep removes and how a reader's hold keeps one alive. A hold shows up as a lock
 * on a file inside the generation, which the fixture probes from a second open of that file. The
 * tests set CURRENT before taking a hold, since a hold applies to the generation CURRENT names at
 * that moment. Further cases cover publishing, links, leftovers of a killed sweep, the size
 * listing and the separate queue of deferred warnings.
 */
#include "engine/graph/storage/disk/generation_hold.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/util/deferred_warnings.h"

namespace tovlex {
namespace generation_hold_test {

namespace fs = std::filesystem;

// Each test works in its own temporary directory. The "generations" folder is not made by SetUp,
// so a test can leave it out or put a link in its place.
class GenerationHoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tovlex_holdtest_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    gens_ = fs::path(dir_) / "generations";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creates missing parent folders and truncates a file that exists, which lets set_current()
  // replace CURRENT again and again.
  static void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // A complete generation `number`, with its readers' lock unless told otherwise.
  void make_generation(std::uint64_t number, bool lock = true) {
    const fs::path g = gens_ / generation_name(number);
    write(g / "metadata.json", "{}");
    // These ten bytes and the two of metadata.json are the 12 bytes that the listing test counts
    // per generation.
    write(g / "seg_000" / "node_slots.bin", "0123456789");
    if (lock) write(g / kGenerationReadersLock, "");
  }
  void set_current(std::uint64_t number) {
    write(fs::path(dir_) / "CURRENT", generation_name(number) + "\n");
  }
  // The names in "generations", sorted.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(gens_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> names(std::initializer_list<std::uint64_t> numbers) {
    std::vector<std::string> out;
    for (std::uint64_t n : numbers) out.push_back(generation_name(n));
    std::sort(out.begin(), out.end());
    return out;
  }
  // Whether another open file description could take the generation's lock exclusively.
  bool lock_is_free(std::uint64_t number) const {
    // A flock belongs to the open file description, so this fresh open conflicts with a hold even
    // within the same process. A lock file that cannot be opened counts as not free.
    const std::string p = (gens_ / generation_name(number) / kGenerationReadersLock).string();
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // LOCK_NB makes a held lock fail at once instead of blocking the test. If the lock is won, the
    // close below drops it again, so the probe leaves nothing locked.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  std::string dir_;
  fs::path gens_;
};

// One sweep scenario: the generations on disk, the one CURRENT names, those held by readers, and
// what is left after a sweep with the holds in place.
struct SweepCase {
  const char* name;
  std::vector<std::uint64_t> present;
  std::uint64_t current;
  std::vector<std::uint64_t> held;
  std::vector<std::uint64_t> remaining;
  // After the holds are let go and the next sweep.
  std::vector<std::uint64_t> after_release;
};

TEST_F(GenerationHoldTest, SweepKeepsCurrentThePreviousOneNewerOnesAndHeldOnes) {
  const std::vector<SweepCase> cases = {
      {"only the current and the one before stay", {1, 2, 3, 4, 5}, 5, {}, {4, 5}, {4, 5}},
      {"one generation", {1}, 1, {}, {1}, {1}},
      {"two generations", {1, 2}, 2, {}, {1, 2}, {1, 2}},
      {"numbers with gaps: the newest below current stays", {2, 7, 9}, 9, {}, {7, 9}, {7, 9}},
      {"generations above CURRENT may be being published",
       {1, 2, 3, 4, 5}, 3, {}, {2, 3, 4, 5}, {2, 3, 4, 5}},
      {"a held generation stays", {1, 2, 3, 4, 5}, 5, {2}, {2, 4, 5}, {4, 5}},
      {"several held", {1, 2, 3, 4, 5, 6}, 6, {1, 3}, {1, 3, 5, 6}, {5, 6}},
      {"the held one is the previous one", {1, 2, 3}, 3, {2}, {2, 3}, {2, 3}},
  };
  const auto sorted_names = [](const std::vector<std::uint64_t>& numbers) {
    std::vector<std::string> out;
    for (std::uint64_t n : numbers) out.push_back(generation_name(n));
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const SweepCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty graph directory; generations left by the case before would
    // otherwise show up in the listing.
    fs::remove_all(dir_);
    fs::create_directories(gens_);
    for (std::uint64_t n : c.present) make_generation(n);
    std::vector<std::shared_ptr<GenerationHold>> holds;
    // CURRENT is moved to each held generation in turn and only afterwards to its final value.
    // With {1, 3} held and 6 current, it goes 1, 3, 6.
    for (std::uint64_t n : c.held) {
      // A reader that opened generation n while it was current.
      set_current(n);
      HeldGeneration h = hold_current_generation(dir_);
      ASSERT_TRUE(h.hold);
      holds.push_back(h.hold);
    }
    set_current(c.current);
    // The returned list is empty although generations were removed, as in the first case where 1,
    // 2 and 3 go, so it does not name what was removed.
    EXPECT_EQ(sweep_superseded_generations(dir_), std::vector<std::string>{});
    EXPECT_EQ(listing(), sorted_names(c.remaining));
    // The hold objects stay alive in `holds`, so it is release() and not a destructor that lets
    // the next sweep remove the generations.
    for (const auto& h : holds) h->release();
    EXPECT_EQ(sweep_superseded_generations(dir_), std::vector<std::string>{});
    EXPECT_EQ(listing(), sorted_names(c.after_release));
  }
}

TEST_F(GenerationHoldTest, HoldIsSharedAndReleasedAtReleaseOrDestruction) {
  make_generation(1);
  make_generation(2);
  set_current(2);
  {
    HeldGeneration a = hold_current_generation(dir_);
    HeldGeneration b = hold_current_generation(dir_);  // readers share the generation
    ASSERT_TRUE(a.hold && b.hold);
    EXPECT_TRUE(a.resolved.generational);
    EXPECT_EQ(a.hold->dir(), a.resolved.data_dir);
    EXPECT_FALSE(lock_is_free(2));
    a.hold->release();
    EXPECT_FALSE(a.hold->held());
    a.hold->release();  // twice is fine
    // The lock is still taken because `b` has its own share of it. Only the end of the scope,
    // which destroys `b` without a release() call, frees it.
    EXPECT_FALSE(lock_is_free(2));
  }
  EXPECT_TRUE(lock_is_free(2));
}

TEST_F(GenerationHoldTest, FlatDirectoryHasNothingToHold) {
  // With metadata.json directly in the directory there is neither a CURRENT file nor a
  // "generations" folder, and both the hold and the sweep must cope with that.
  write(fs::path(dir_) / "metadata.json", "{}");
  HeldGeneration h = hold_current_generation(dir_);
  EXPECT_FALSE(h.resolved.generational);
  EXPECT_FALSE(h.hold);
  EXPECT_EQ(sweep_superseded_generations(dir_), std::vector<std::string>{});
}

TEST_F(GenerationHoldTest, GenerationWithoutLockFileGetsOneFromItsReader) {
  make_generation(1, /*lock=*/false);
  make_generation(2, /*lock=*/false);
  make_generation(3, /*lock=*/false);
  set_current(3);
  HeldGeneration h = hold_current_generation(dir_);
  ASSERT_TRUE(h.hold);
  EXPECT_TRUE(fs::is_regular_file(gens_ / generation_name(3) / kGenerationReadersLock));
  EXPECT_FALSE(lock_is_free(3));
  // The sweep creates the lock of an old generation to take it.
  EXPECT_EQ(sweep_superseded_generations(dir_), std::vector<std::string>{});
  // Generation 1 goes although it had no lock file; 2 stays as the one before the current.
  EXPECT_EQ(listing(), names({2, 3}));
}

TEST_F(GenerationHoldTest, PublishedGenerationsCarryTheirOwnLockFile) {
  GenerationStage s = generation_dir_create(dir_);
  write(fs::path(s.stage_dir) / "metadata.json", "{}");
  write(fs::path(s.stage_dir) / "disk_graph_meta.json", "{}");
  const std::string first = generation_publish(s);
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the lock file would fail the
  // S_ISREG check.
  ASSERT_EQ(::lstat((fs::path(first) / kGenerationReadersLock).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  // A stage that took the previous generation's lock file over by a link gets a file of its own.
  GenerationStage next = generation_dir_create(dir_);
  write(fs::path(next.stage_dir) / "metadata.json", "{}");
  write(fs::path(next.stage_dir) / "disk_graph_meta.json", "{}");
  fs::create_hard_link(fs::path(first) / kGenerationReadersLock,
                       fs::path(next.stage_dir) / kGenerationReadersLock);
  const std::string second = generation_publish(next);
  struct stat other {};
  ASSERT_EQ(::lstat((fs::path(second) / kGenerationReadersLock).c_str(), &other), 0);
  // flock works on the inode: if both generations shared one lock file, a reader of the second
  // would also appear to hold the first. A link count of 1 shows that no other name leads to the
  // new file.
  EXPECT_NE(other.st_ino, st.st_ino);
  EXPECT_EQ(other.st_nlink, 1u);
}

TEST_F(GenerationHoldTest, SweepNeverActsThroughASymbolicLink) {
  const fs::path outside = fs::path(dir_) / "outside";
  write(outside / "keep.txt", "precious");
  write(outside / "metadata.json", "{}");
  make_generation(3);
  make_generation(4);
  set_current(4);
  // A link named like an old generation, and a retired tree holding a link to the outside.
  fs::create_directory_symlink(outside, gens_ / generation_name(1));
  const fs::path retired = gens_ / ".retired-gen_00000000000000000002-1-0";
  write(retired / "seg_000" / "node_slots.bin", "x");
  fs::create_directory_symlink(outside, retired / "seg_000" / "link");
  fs::create_symlink(outside / "keep.txt", retired / "file_link");
  // A plain file named like a generation is not one.
  write(gens_ / generation_name(2), "not a directory");
  EXPECT_EQ(sweep_superseded_generations(dir_), std::vector<std::string>{});
  // symlink_status looks at the entry itself. The retired tree must be gone with the links in it,
  // while the files those links led to are checked below.
  EXPECT_FALSE(fs::exists(fs::symlink_status(retired)));
  EXPECT_TRUE(fs::is_symlink(gens_ / generation_name(1)));
  EXPECT_TRUE(fs::is_regular_file(gens_ / generation_name(2)));
  std::ifstream in(outside / "keep.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
  EXPECT_TRUE(fs::exists(outside / "metadata.json"));
}

TEST_F(GenerationHoldTest, GenerationsDirectoryThatIsALinkIsLeftAlone) {
  const fs::path real = fs::path(dir_) / "real_generations";
  fs::create_directories(real);
  for (std::uint64_t n : {1, 2, 3, 4}) write(real / generation_name(n) / "metadata.json", "{}");
  fs::create_directory_symlink(real, gens_);
  set_current(4);
  EXPECT_EQ(sweep_superseded_generations(dir_), std::vector<std::string>{});
  // With a real "generations" folder and CURRENT at 4, generations 1 and 2 would be swept; behind
  // a link all four entries remain.
  EXPECT_EQ(std::distance(fs::directory_iterator(real), fs::directory_iterator()), 4);
}

TEST_F(GenerationHoldTest, UnreadableCurrentRemovesNothing) {
  for (std::uint64_t n : {1, 2, 3, 4}) make_generation(n);
  // A name that matches none of the generations and an empty file are tried here, a missing
  // CURRENT after the loop. Each must leave even 1 and 2, which a sweep with CURRENT at 4 would
  // remove.
  for (const std::string& bad : {std::string("gen_1\n"), std::string("")}) {
    write(fs::path(dir_) / "CURRENT", bad);
    EXPECT_EQ(sweep_superseded_generations(dir_), std::vector<std::string>{});
    EXPECT_EQ(listing(), names({1, 2, 3, 4}));
  }
  fs::remove(fs::path(dir_) / "CURRENT");
  EXPECT_EQ(sweep_superseded_generations(dir_), std::vector<std::string>{});
  EXPECT_EQ(listing(), names({1, 2, 3, 4}));
}

TEST_F(GenerationHoldTest, KilledSweepLeftoversGoAndTheGraphStillResolves) {
  // What a sweep killed at each step leaves: a lock file it created, a retired tree removed in
  // part, an empty retired directory.
  make_generation(1, /*lock=*/false);
  for (std::uint64_t n : {2, 3, 4}) make_generation(n);
  set_current(4);
  write(gens_ / generation_name(1) / kGenerationReadersLock, "");
  write(gens_ / ".retired-gen_00000000000000000000-77-3" / "seg_000" / "x.bin", "half");
  fs::create_directories(gens_ / ".retired-gen_00000000000000000000-77-4");
  // The hold is on generation 4, the current one, so it does not keep the sweep from removing 1, 2
  // and both retired folders.
  HeldGeneration h = hold_current_generation(dir_);
  EXPECT_EQ(h.resolved.number, 4u);
  EXPECT_EQ(sweep_superseded_generations(dir_), std::vector<std::string>{});
  EXPECT_EQ(listing(), names({3, 4}));
  // New numbers still go above every generation ever published.
  EXPECT_EQ(generation_dir_create(dir_).generation_name, generation_name(5));
}

TEST_F(GenerationHoldTest, ListingReportsBytesAndCountsSharedFilesOnce) {
  make_generation(1);
  make_generation(2);
  set_current(2);
  // Generation 2 shares generation 1's segment file through a hard link.
  const fs::path shared = gens_ / generation_name(2) / "seg_000" / "shared.bin";
  write(gens_ / generation_name(1) / "seg_000" / "shared.bin", std::string(1000, 'x'));
  fs::create_hard_link(gens_ / generation_name(1) / "seg_000" / "shared.bin", shared);
  // Neither link may count: the first must add no bytes to generation 2, and the second, though
  // named like generation 3, must not be listed.
  fs::create_symlink("/etc/hostname", gens_ / generation_name(2) / "link");
  fs::create_directory_symlink(gens_ / generation_name(1), gens_ / generation_name(3));
  const DiskGenerationsReport r = list_disk_generations(dir_);
  ASSERT_EQ(r.generations.size(), 2u);
  // metadata.json (2) + node_slots.bin (10) + shared.bin (1000) each.
  EXPECT_EQ(r.generations[0].name, generation_name(1));
  EXPECT_EQ(r.generations[0].bytes, 1012u);
  EXPECT_FALSE(r.generations[0].current);
  EXPECT_EQ(r.generations[1].bytes, 1012u);
  EXPECT_TRUE(r.generations[1].current);
  // Each generation reports its full 1012 bytes, but the hard-linked 1000 enter the total once:
  // 1012 + 2 + 10 = 1024.
  EXPECT_EQ(r.total_bytes, 1012u + 12u);
  EXPECT_TRUE(list_disk_generations((fs::path(dir_) / "missing").string()).generations.empty());
}

TEST(DeferredWarnings, KeepTheNewestUpToTheLimitAndAreTakenOnce) {
  (void)take_deferred_warnings();
  // The queue outlives a single test, so it is emptied first; warnings left by earlier tests would
  // shift the positions checked below.
  EXPECT_FALSE(has_deferred_warnings());
  for (std::size_t i = 0; i < kDeferredWarningLimit + 3; ++i) defer_warning(std::to_string(i));
  EXPECT_TRUE(has_deferred_warnings());
  const std::vector<std::string> taken = take_deferred_warnings();
  ASSERT_EQ(taken.size(), kDeferredWarningLimit);
  // Messages 0 to limit + 2 were queued, three too many, so 0, 1 and 2 were dropped and the rest
  // kept their order.
  EXPECT_EQ(taken.front(), "3");
  EXPECT_EQ(taken.back(), std::to_string(kDeferredWarningLimit + 2));
  EXPECT_FALSE(has_deferred_warnings());
  EXPECT_TRUE(take_deferred_warnings().empty());
}

}  // namespace generation_hold_test
}  // namespace tovlex
