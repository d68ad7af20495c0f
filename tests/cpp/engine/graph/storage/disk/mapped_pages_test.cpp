#include "engine/graph/storage/disk/mapped_pages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "engine/util/file_mappings.h"
#include "engine/util/temp_dir.h"

namespace tovlex {
namespace {

constexpr std::size_t kLen = 64 * 4096;

// A file of kLen bytes mapped with `flags`, its bytes set to `fill` through the mapping.
struct Mapping {
  int fd = -1;
  std::uint8_t* p = nullptr;
  Mapping(const std::string& path, int flags, std::uint8_t fill) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    EXPECT_EQ(::ftruncate(fd, kLen), 0);
    p = static_cast<std::uint8_t*>(::mmap(nullptr, kLen, PROT_READ | PROT_WRITE, flags, fd, 0));
    EXPECT_NE(p, MAP_FAILED);
    std::memset(p, fill, kLen);
  }
  ~Mapping() {
    ::munmap(p, kLen);
    ::close(fd);
  }
  // Resident kilobytes of this mapping, from the process's own table.
  std::uint64_t resident_kib() const {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    char start[32];
    std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(p));
    bool in = false;
    while (std::getline(smaps, line)) {
      if (line.rfind(start, 0) == 0) in = true;
      else if (in && line.rfind("Rss:", 0) == 0) return std::stoull(line.substr(4));
    }
    return ~std::uint64_t{0};
  }
};

// Shared mappings inside the directory lose their resident pages and keep every byte, written
// or not yet flushed; a private mapping (whose changes exist nowhere else) and a mapping of a
// file outside the directory keep theirs.
TEST(MappedPages, SharedMappingsInsideTheDirectoryAreReleased) {
  TempDir dir, other;
  Mapping shared(dir.child("a.bin"), MAP_SHARED, 0x5A);
  Mapping priv(dir.child("b.bin"), MAP_PRIVATE, 0x33);
  Mapping outside(other.child("c.bin"), MAP_SHARED, 0x77);
  ASSERT_GE(shared.resident_kib(), kLen / 1024);

  EXPECT_EQ(release_shared_mappings_under(dir.path() + "/"), 1u);
  EXPECT_EQ(shared.resident_kib(), 0u);
  EXPECT_GE(priv.resident_kib(), kLen / 1024);
  EXPECT_GE(outside.resident_kib(), kLen / 1024);
  for (std::size_t i = 0; i < kLen; i += 4093) {
    ASSERT_EQ(shared.p[i], 0x5A) << i;
    ASSERT_EQ(priv.p[i], 0x33) << i;
  }
  std::uint8_t b = 0;
  ASSERT_EQ(::pread(shared.fd, &b, 1, kLen - 1), 1);
  EXPECT_EQ(b, 0x5A);

  // A directory that does not resolve releases nothing.
  EXPECT_EQ(release_shared_mappings_under(dir.child("missing")), 0u);
  EXPECT_EQ(release_shared_mappings_under(""), 0u);
}

// A release acts on the mappings it read from the table; one unmapped in between could already be
// private memory at the same addresses, which the release would zero. Here one thread keeps
// unmapping a shared mapping inside the directory and putting private memory filled with a pattern
// where it was, while the other keeps releasing: the pattern is never lost, and an unmapping
// waits while a release holds the table.
TEST(MappedPages, AMappingUnmappedDuringAReleaseNeverLosesWhatTakesItsPlace) {
  TempDir dir;
  const std::string path = dir.child("a.bin");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kLen), 0);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> lost{0};
  std::thread churn([&] {
    for (int round = 0; round < 3000 && !stop.load(); ++round) {
      void* m = ::mmap(nullptr, kLen, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (m == MAP_FAILED) continue;
      static_cast<volatile std::uint8_t*>(m)[0] = 1;
      unmap_file_mapping(m, kLen);
      // The same addresses, private now (the kernel hands back the hole just made).
      auto* q = static_cast<std::uint8_t*>(
          ::mmap(m, kLen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
      if (q == MAP_FAILED) continue;
      std::memset(q, 0xA5, kLen);
      for (int k = 0; k < 4; ++k) std::this_thread::yield();
      for (std::size_t i = 0; i < kLen; i += 4096)
        if (q[i] != 0xA5) lost.fetch_add(1);
      ::munmap(q, kLen);
    }
    stop.store(true);
  });
  while (!stop.load()) release_shared_mappings_under(dir.path());
  churn.join();
  ::close(fd);
  EXPECT_EQ(lost.load(), 0u);

  // While the table is held, an unmapping waits.
  const int rd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  void* m = ::mmap(nullptr, kLen, PROT_READ, MAP_SHARED, rd, 0);
  ::close(rd);
  ASSERT_NE(m, MAP_FAILED);
  std::atomic<bool> unmapped{false};
  std::thread waiter;
  {
    const auto table = lock_file_mapping_table();
    waiter = std::thread([&] {
      unmap_file_mapping(m, kLen);
      unmapped.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(unmapped.load());
  }
  waiter.join();
  EXPECT_TRUE(unmapped.load());
}

}  // namespace
}  // namespace tovlex
