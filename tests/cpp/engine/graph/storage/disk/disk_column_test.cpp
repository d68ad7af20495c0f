/*
 * Checks how integer columns are opened from `.bin` and `.bin.zst` files and how a mapped column
 * is detached from its file. Tests write raw bytes under a base path, pass that base to an opener
 * and compare the column with the source values. A decompressed copy left in the scratch directory
 * is still there for later calls of the same test.
 */
#include "engine/graph/storage/disk/disk_column.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/util/zstd_frame.h"
#include "test_support/engine_error.h"

namespace tovlex {
namespace disk_column_test {

namespace fs = std::filesystem;
using test_support::engine_error;

class DiskColumnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in the buffer it is given, so the template has to be a
    // writable string.
    std::string tmpl = (fs::temp_directory_path() / "tovlex_coltest_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Named but not created here, so a test can tell from its existence whether an opener
    // decompressed anything.
    scratch_ = (fs::path(dir_) / "scratch").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string base(const char* name) const { return (fs::path(dir_) / name).string(); }
  static std::vector<std::uint8_t> u64_bytes(std::vector<std::uint64_t> v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(v.data());
    return {p, p + v.size() * 8};
  }
  static void write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  std::string dir_;
  std::string scratch_;
};

TEST_F(DiskColumnTest, KnownCountOpeners) {
  // Count 0 with both files: empty, and no scratch directory.
  write(base("a") + ".bin", u64_bytes({1, 2}));
  // Holds other values than the plain file, so the result shows which of the two was read.
  write(base("a") + ".bin.zst", zstd_compress_frame(u64_bytes({7, 8}), 3));
  EXPECT_TRUE(disk_column::open_bin_or_zst_u64(base("a"), 0, scratch_).empty());
  EXPECT_FALSE(fs::exists(scratch_));
  // The plain file wins.
  EXPECT_EQ(disk_column::open_bin_or_zst_u64(base("a"), 2, scratch_).to_vec(),
            (std::vector<std::uint64_t>{1, 2}));
  // Only the compressed file: decompressed into the scratch directory.
  write(base("b") + ".bin.zst", zstd_compress_frame(u64_bytes({5, 6, 7}), 3));
  EXPECT_EQ(disk_column::open_bin_or_zst_u64(base("b"), 3, scratch_).to_vec(),
            (std::vector<std::uint64_t>{5, 6, 7}));
  EXPECT_TRUE(fs::exists(fs::path(scratch_) / "b.bin"));
  // Too few bytes for the count.
  EXPECT_EQ(engine_error([&] { disk_column::open_bin_or_zst_u64(base("b"), 4, scratch_); })
                .message()
                .find("File too small: 24 bytes for 4 elements of size 8") != std::string::npos,
            true);
  // Neither file: refused when the metadata counts elements, empty when it counts none.
  EXPECT_EQ(engine_error([&] { disk_column::open_bin_or_zst_u64(base("none"), 5, scratch_); })
                .io_kind(),
            IoKind::InvalidData);
  EXPECT_TRUE(disk_column::open_bin_or_zst_u64(base("none"), 0, scratch_).empty());
  // A link planted under the copy's name is replaced, not written through.
  const std::string victim = (fs::path(dir_) / "victim").string();
  // Three bytes, so a 24-byte copy written through the link would show in the size checked below.
  write(victim, {1, 2, 3});
  fs::remove(fs::path(scratch_) / "b.bin");
  fs::create_symlink(victim, fs::path(scratch_) / "b.bin");
  EXPECT_EQ(disk_column::open_bin_or_zst_u64(base("b"), 3, scratch_).len(), 3u);
  EXPECT_EQ(fs::file_size(victim), 3u);
  EXPECT_FALSE(fs::is_symlink(fs::path(scratch_) / "b.bin"));
}

TEST_F(DiskColumnTest, CountedAndOptionalOpeners) {
  // One byte short of an element: 7 / 8 gives a count of 0.
  write(base("c") + ".bin", std::vector<std::uint8_t>(7, 1));
  EXPECT_TRUE(disk_column::read_bin_or_zst_u64(base("c"), scratch_).empty());
  // 12 bytes hold one whole u64 with 4 bytes left over, or exactly three u32 elements.
  write(base("d") + ".bin", std::vector<std::uint8_t>(12, 1));
  EXPECT_EQ(disk_column::read_bin_or_zst_u64(base("d"), scratch_).len(), 1u);
  EXPECT_EQ(disk_column::open_optional_bin_u32(base("d")).len(), 3u);
  EXPECT_TRUE(disk_column::open_optional_bin_u32(base("missing")).empty());
  write(base("e") + ".bin", {});
  EXPECT_TRUE(disk_column::open_optional_bin_u64(base("e")).empty());
}

TEST_F(DiskColumnTest, DetachKeepsElementsAndSetsTheFileLength) {
  std::vector<std::uint64_t> ten(10);
  for (std::uint64_t i = 0; i < 10; ++i) ten[i] = i;
  write(base("f") + ".bin", u64_bytes(ten));
  MmapOrVec<std::uint64_t> a = disk_column::open_bin_or_zst_u64(base("f"), 10, scratch_);
  ASSERT_TRUE(a.is_mapped());
  // The length counts elements: 6 * 8 gives the 48 bytes checked below. All ten values must leave
  // the mapping before the file shrinks, because the last four are then no longer backed by it.
  disk_column::detach_and_set_file_len_u64(a, 6);
  EXPECT_FALSE(a.is_mapped());
  EXPECT_EQ(a.to_vec(), ten);
  EXPECT_EQ(fs::file_size(base("f") + ".bin"), 48u);
  MmapOrVec<std::uint64_t> heap = MmapOrVec<std::uint64_t>::new_heap(ten);
  // A heap column has no file behind it, so the length of 2 leaves its ten elements alone.
  disk_column::detach_and_set_file_len_u64(heap, 2);
  EXPECT_EQ(heap.len(), 10u);
}

}  // namespace disk_column_test
}  // namespace tovlex
