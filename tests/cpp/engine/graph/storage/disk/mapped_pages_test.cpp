#include "engine/graph/storage/disk/mapped_pages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace
}  // namespace tovlex
