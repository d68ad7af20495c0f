/*
 * Checks arrays that live on the heap or in a mapped file, and string lookup by offsets over such
 * buffers. Tests grow, trim, save, spill, copy or move an array, then compare its length, capacity
 * and contents with the size or bytes of the file behind it. The fixture supplies paths in a fresh
 * temporary directory, and two helpers turn an expected exception into a value whose message or
 * kind can be checked.
 */
#include "engine/graph/storage/mmap_vec.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovlex {
namespace mmap_vec_test {

namespace fs = std::filesystem;

// A directory per test keeps fixed names such as a.i32 from colliding. Arrays local to a test body
// are destroyed before TearDown removes the directory.
class MmapVecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tovlex_mmapvec_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and dir_ can be
    // set only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }
  static std::uint64_t file_size(const std::string& p) { return fs::file_size(p); }
  static void write_file(const std::string& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  }
  static std::vector<std::uint8_t> read_file(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
};

// Returns the thrown EngineError by value and lets other exception types pass through. If nothing
// is thrown, the failure is recorded and a placeholder error lets the caller's remaining checks
// run.
template <class F>
EngineError catch_engine(F&& f) {
  try {
    f();
  } catch (const EngineError& e) {
    return e;
  }
  ADD_FAILURE() << "no EngineError thrown";
  return EngineError::file_io("none");
}

// Works like catch_engine but yields just the message. The empty string for "nothing thrown" also
// fails callers that expect some text.
template <class F>
std::string catch_internal(F&& f) {
  try {
    f();
  } catch (const InternalError& e) {
    return e.message();
  }
  ADD_FAILURE() << "no InternalError thrown";
  return {};
}

TEST_F(MmapVecTest, HeapPushGetSetAndCopy) {
  auto v = MmapOrVec<std::int64_t>::new_heap(std::vector<std::int64_t>{5, 6});
  for (std::int64_t i = 0; i < 1000; ++i) v.push(i * 3);
  ASSERT_EQ(v.len(), 1002u);
  EXPECT_FALSE(v.is_mapped());
  EXPECT_EQ(v.get(0), 5);
  EXPECT_EQ(v.get(1001), 999 * 3);
  v.set(1, -7);
  EXPECT_EQ(v.as_slice()[1], -7);
  EXPECT_EQ(v.as_bytes().size(), 1002u * 8);

  auto copy = v;
  copy.set(0, 42);
  EXPECT_EQ(v.get(0), 5);
  EXPECT_EQ(copy.to_vec().size(), 1002u);

  v.truncate(3);
  // Index 1 was overwritten and index 2 is the first pushed value, 0 * 3. Index 3, valid before
  // truncate, must now throw.
  EXPECT_EQ(v.to_vec(), (std::vector<std::int64_t>{5, -7, 0}));
  EXPECT_EQ(catch_internal([&] { (void)v.get(3); }), "MmapOrVec index out of bounds");
  EXPECT_TRUE(MmapOrVec<std::uint8_t>::new_heap().as_slice().empty());

  // A reservation the heap cannot give is an error, not an abort.
  auto e = catch_engine([] { MmapOrVec<std::uint64_t>::with_capacity(std::uint64_t{1} << 60); });
  // 2^60 elements of 8 bytes need 2^63 bytes, one more than a signed 64-bit size can express.
  // rfind at position 0 is a prefix test.
  EXPECT_EQ(e.message().rfind("heap reserve failed: ", 0), 0u) << e.message();
}

// The requested 10 elements are raised to the minimum of 64, or 256 bytes. File size follows
// capacity, not length, until a trim. Filling to 300 elements takes capacity through 64, 128, 256
// and 512.
TEST_F(MmapVecTest, MappedGrowthDoublesFromSixtyFourElements) {
  auto p = path("a.i32");
  auto v = MmapOrVec<std::int32_t>::create_mapped(p, 10);
  EXPECT_TRUE(v.is_mapped());
  EXPECT_EQ(v.len(), 0u);
  EXPECT_EQ(v.capacity(), 64u);
  EXPECT_EQ(file_size(p), 64u * 4);
  for (std::int32_t i = 0; i < 64; ++i) v.push(i);
  EXPECT_EQ(file_size(p), 64u * 4);
  v.push(64);  // the 65th element doubles the file
  EXPECT_EQ(v.capacity(), 128u);
  EXPECT_EQ(file_size(p), 128u * 4);
  for (std::int32_t i = 65; i < 300; ++i) v.push(i);
  EXPECT_EQ(v.capacity(), 512u);
  for (std::int32_t i = 0; i < 300; ++i) ASSERT_EQ(v.get(static_cast<std::uint64_t>(i)), i);

  // Every element written through the mapping is in the file.
  v.save_to(p);  // own path: trims
  // The file shrinks from 512 * 4 = 2048 bytes to the 1200 in use. It holds no count, so
  // open_existing must be told the length.
  EXPECT_EQ(file_size(p), 300u * 4);
  auto back = MmapOrVec<std::int32_t>::open_existing(p, 300);
  EXPECT_EQ(back.to_vec(), v.to_vec());
  EXPECT_EQ(catch_internal([&] { (void)back.get(300); }), "MmapOrVec index out of bounds");
}

TEST_F(MmapVecTest, FailedGrowthLeavesTheArrayUsable) {
  auto v = MmapOrVec<std::uint64_t>::create_mapped(path("g.u64"), 0);
  for (std::uint64_t i = 0; i < 64; ++i) v.push(i);
  // Refuse file growth beyond 64 elements for the next push.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ ends the process by default. With it ignored, growth past the limit comes back as an
  // error that push can throw.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  // The limit equals the current file size, so the next doubling is refused. Lowering just the
  // soft limit lets an unprivileged process raise it again.
  lim.rlim_cur = 64 * 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  // A flag records the outcome so that the limit and the handler, which are process-wide, are
  // restored before any expectation runs.
  bool failed = false;
  try {
    v.push(64);
  } catch (const EngineError&) {
    failed = true;
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(failed);
  EXPECT_EQ(v.len(), 64u);
  EXPECT_EQ(v.capacity(), 64u);
  EXPECT_EQ(v.get(63), 63u);
  v.push(64);  // works again once the file may grow
  EXPECT_EQ(v.get(64), 64u);
}

// Capacity is exactly the 100 elements asked for, with no rounding up. Pushing at 100 doubles it
// to 200, and index 99 must survive that growth.
TEST_F(MmapVecTest, CreateZeroedReadsZeros) {
  auto v = MmapOrVec<std::uint64_t>::create_zeroed(path("z.u64"), 100);
  EXPECT_EQ(v.len(), 100u);
  EXPECT_EQ(v.capacity(), 100u);
  for (auto x : v.as_slice()) ASSERT_EQ(x, 0u);
  v.set(99, 7);
  v.push(8);
  EXPECT_EQ(v.capacity(), 200u);
  EXPECT_EQ(v.get(99), 7u);
  EXPECT_EQ(v.get(100), 8u);
}

// Ten bytes hold two 4-byte elements, so capacity rounds down to 10 / 4 = 2. Three elements would
// need 12 bytes and are refused.
TEST_F(MmapVecTest, OpenExistingLengthChecksAndSpareTail) {
  auto p = path("ten.bin");
  write_file(p, {1, 0, 0, 0, 2, 0, 0, 0, 9, 9});

  auto v = MmapOrVec<std::uint32_t>::open_existing(p, 2);
  EXPECT_EQ(v.len(), 2u);
  EXPECT_EQ(v.capacity(), 2u);
  EXPECT_EQ(v.to_vec(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(file_size(p), 10u);  // the short tail stays as spare room

  auto e = catch_engine([&] { MmapOrVec<std::uint32_t>::open_existing(p, 3); });
  EXPECT_EQ(e.message(), "File too small: 10 bytes for 3 elements of size 4");
  EXPECT_EQ(e.io_kind(), IoKind::InvalidData);

  auto missing = catch_engine([&] { MmapOrVec<std::uint32_t>::open_existing(path("nope"), 0); });
  EXPECT_EQ(missing.io_kind(), IoKind::NotFound);

  // The explicit length keeps the NUL inside the string. As a C string the name would end at "a"
  // and could open a different file.
  std::string nul_path("a\0b", 3);
  auto nul = catch_engine([&] { MmapOrVec<std::uint32_t>::open_existing(nul_path, 0); });
  EXPECT_EQ(nul.message(), "file name contained an unexpected NUL byte");
  EXPECT_EQ(nul.io_kind(), IoKind::InvalidInput);
}

// mmap rejects a length of zero, so an empty file is held without a mapping. is_mapped still
// answers true: it means file-backed, not that memory is mapped right now.
TEST_F(MmapVecTest, OpenEmptyFileHasNoMappingUntilFirstPush) {
  auto p = path("empty.bin");
  write_file(p, {});
  auto v = MmapOrVec<std::uint64_t>::open_existing(p, 0);
  EXPECT_TRUE(v.is_mapped());
  EXPECT_EQ(v.capacity(), 0u);
  EXPECT_TRUE(v.as_slice().empty());
  EXPECT_TRUE(v.as_bytes().empty());
  v.push(11);
  EXPECT_EQ(file_size(p), 64u * 8);
  EXPECT_EQ(v.get(0), 11u);
}

TEST_F(MmapVecTest, TrimAndSaveTo) {
  auto p = path("t.u64");
  auto v = MmapOrVec<std::uint64_t>::create_mapped(p, 0);
  v.trim();
  EXPECT_EQ(file_size(p), 0u);
  EXPECT_EQ(v.capacity(), 0u);
  EXPECT_TRUE(v.as_slice().empty());
  v.push(1);  // back to a mapping after trimming to nothing
  v.push(2);
  v.push(3);

  auto other = path("copy.u64");
  v.save_to(other);
  EXPECT_EQ(file_size(other), 24u);
  EXPECT_EQ(file_size(p), 64u * 8);  // saving elsewhere leaves the array's own file alone
  EXPECT_EQ(v.get(2), 3u);

  auto h = MmapOrVec<std::uint16_t>::new_heap(std::vector<std::uint16_t>{1, 2, 3});
  auto hp = path("heap.u16");
  h.save_to(hp);
  EXPECT_EQ(read_file(hp), (std::vector<std::uint8_t>{1, 0, 2, 0, 3, 0}));

  // Saving over a file another array maps keeps that array's data intact.
  auto reader = MmapOrVec<std::uint64_t>::open_existing(other, 3);
  MmapOrVec<std::uint64_t>::new_heap(std::vector<std::uint64_t>{9}).save_to(other);
  // The path now names an 8-byte file while the reader still sees its 24 bytes. Shortening the old
  // file in place would have pulled data from under the mapping.
  EXPECT_EQ(reader.to_vec(), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(file_size(other), 8u);
}

TEST_F(MmapVecTest, SpillTurnsHeapIntoMappedFile) {
  auto v = MmapOrVec<double>::new_heap(std::vector<double>{1.5, -2.5});
  auto p = path("s.f64");
  v.spill_to_file(p);
  EXPECT_TRUE(v.is_mapped());
  EXPECT_EQ(v.capacity(), 64u);
  EXPECT_EQ(file_size(p), 64u * 8);
  EXPECT_EQ(v.to_vec(), (std::vector<double>{1.5, -2.5}));
  v.push(3.0);
  EXPECT_EQ(v.get(2), 3.0);
  v.spill_to_file(path("ignored"));  // already mapped: nothing happens
  EXPECT_FALSE(fs::exists(path("ignored")));

  // A copy of a mapped array is an independent heap array.
  auto c = v;
  EXPECT_FALSE(c.is_mapped());
  c.set(0, 0.0);
  EXPECT_EQ(v.get(0), 1.5);

  // A failed spill keeps the heap array.
  auto h = MmapOrVec<double>::new_heap(std::vector<double>{4.0});
  auto e = catch_engine([&] { h.spill_to_file(path("no/such/dir/x")); });
  EXPECT_EQ(e.io_kind(), IoKind::NotFound);
  EXPECT_FALSE(h.is_mapped());
  EXPECT_EQ(h.get(0), 4.0);
}

// max / 4 is 2^62 - 1, and 8 bytes for each passes 2^64. The product would wrap, so the count is
// checked before a file is created.
TEST_F(MmapVecTest, CountsBeyondTheAddressSpaceAreRefusedBeforeTouchingTheFile) {
  auto p = path("huge");
  auto e = catch_engine([&] {
    MmapOrVec<std::uint64_t>::create_mapped(p, std::numeric_limits<std::uint64_t>::max() / 4);
  });
  EXPECT_EQ(e.message(), "mmap element count exceeds addressable byte length");
  EXPECT_EQ(e.io_kind(), IoKind::InvalidInput);
  EXPECT_FALSE(fs::exists(p));
}

TEST_F(MmapVecTest, CreateReplacesAnExistingFileWithoutDisturbingItsMappings) {
  auto p = path("r.u32");
  auto old = MmapOrVec<std::uint32_t>::create_mapped(p, 0);
  old.push(77);
  auto fresh = MmapOrVec<std::uint32_t>::create_mapped(p, 0);
  fresh.push(1);
  EXPECT_EQ(old.get(0), 77u);
  EXPECT_EQ(fresh.get(0), 1u);
  EXPECT_EQ(file_size(p), 64u * 4);
  // No temporary siblings are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// append returns the offset where the new bytes begin. overwrite_at reports a refusal through its
// result instead of throwing, and a refused write changes nothing.
TEST_F(MmapVecTest, BytesSpillAppendAndOverwrite) {
  auto b = MmapBytes::new_heap();
  EXPECT_EQ(b.append(std::string_view("0123456789")), 0u);
  EXPECT_TRUE(b.overwrite_at(2, std::vector<std::uint8_t>{'a', 'b'}));
  EXPECT_FALSE(b.overwrite_at(9, std::vector<std::uint8_t>{'x', 'y'}));  // past len
  EXPECT_EQ(std::string(b.as_slice().begin(), b.as_slice().end()), "01ab456789");

  auto p = path("s.str");
  b.spill_to_file(p);
  EXPECT_TRUE(b.is_mapped());
  EXPECT_EQ(b.capacity(), 4096u);
  EXPECT_EQ(file_size(p), 4096u);
  // Once the buffer is mapped, even an in-range overwrite is refused.
  EXPECT_FALSE(b.overwrite_at(0, std::vector<std::uint8_t>{'z'}));
  EXPECT_EQ(b.as_slice()[0], '0');

  std::string fill(4080, 'f');
  EXPECT_EQ(b.append(fill), 10u);
  EXPECT_EQ(b.len(), 4090u);
  EXPECT_EQ(b.append(std::string_view("ABCDEFGHIJ")), 4090u);
  // Growth goes to twice the needed length, not twice the old capacity: 4090 + 10 = 4100 does not
  // fit in 4096, so capacity becomes 8200.
  EXPECT_EQ(b.capacity(), 8200u);
  EXPECT_EQ(file_size(p), 8200u);
  auto s = b.as_slice();
  EXPECT_EQ(std::string(s.end() - 10, s.end()), "ABCDEFGHIJ");
  EXPECT_EQ(std::string(s.begin(), s.begin() + 4), "01ab");

  auto copy = b;
  EXPECT_FALSE(copy.is_mapped());
  EXPECT_EQ(copy.to_vec(), b.to_vec());
}

TEST_F(MmapVecTest, BytesOpenExisting) {
  auto p = path("b.dat");
  write_file(p, {'h', 'e', 'l', 'l', 'o'});
  auto b = MmapBytes::open_existing(p, 4);
  EXPECT_EQ(b.len(), 4u);
  EXPECT_EQ(b.capacity(), 5u);
  EXPECT_EQ(std::string(b.as_slice().begin(), b.as_slice().end()), "hell");
  // An empty file: reads may not reach into the one mapped byte past its end.
  auto ep = path("empty.dat");
  write_file(ep, {});
  MmapStrings over_empty{MmapOrVec<std::uint64_t>::new_heap(std::vector<std::uint64_t>{0, 1}),
                         MmapBytes::open_existing(ep, 0)};
  EXPECT_FALSE(catch_internal([&] { (void)over_empty.get(0); }).empty());
  auto e = catch_engine([&] { MmapBytes::open_existing(p, 6); });
  EXPECT_EQ(e.message(), "File too small for byte buffer");
  EXPECT_EQ(e.io_kind(), IoKind::InvalidData);
}

TEST_F(MmapVecTest, MovedFromArraysAreEmptyHeapArrays) {
  auto v = MmapOrVec<std::uint32_t>::create_mapped(path("m.u32"), 0);
  v.push(3);
  // Copying a mapped array gives a heap array, so is_mapped on w shows that the mapping itself was
  // handed over.
  auto w = std::move(v);
  EXPECT_TRUE(w.is_mapped());
  EXPECT_EQ(w.get(0), 3u);
  EXPECT_FALSE(v.is_mapped());  // a moved-from array is defined: empty, on the heap
  EXPECT_EQ(v.len(), 0u);
  v.push(4);
  EXPECT_EQ(v.get(0), 4u);
}

// String i spans offset i to offset i + 1, so four offsets describe three strings and equal
// neighbours give an empty one. An index with no following offset yields nullopt.
TEST_F(MmapVecTest, StringsByOffsets) {
  MmapStrings s{MmapOrVec<std::uint64_t>::new_heap(std::vector<std::uint64_t>{0, 2, 2, 5}),
                MmapBytes::new_heap()};
  s.data.append(std::string_view("abxyz"));
  EXPECT_EQ(s.get(0), "ab");
  EXPECT_EQ(s.get(1), "");
  EXPECT_EQ(s.get(2), "xyz");
  EXPECT_EQ(s.get(3), std::nullopt);  // i + 1 == offsets length
  EXPECT_EQ(MmapStrings{}.get(0), std::nullopt);

  MmapStrings bad{MmapOrVec<std::uint64_t>::new_heap(std::vector<std::uint64_t>{0, 9}),
                  MmapBytes::new_heap()};
  bad.data.append(std::string_view("abc"));
  // Offset 9 lies beyond the three data bytes. That is a broken table, not a missing string, so it
  // throws.
  EXPECT_FALSE(catch_internal([&] { (void)bad.get(0); }).empty());
}

}  // namespace
}  // namespace tovlex
