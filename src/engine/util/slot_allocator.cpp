#include "engine/util/slot_allocator.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "engine/util/file_mappings.h"
#include "engine/util/fork_safety.h"

namespace tovlex {

namespace {

constexpr std::uintptr_t kPage = 4096;

// A block that was in a file and is now private memory of this process (a child's after a fork).
constexpr int kPrivate = -2;

struct FileBlock {
  std::size_t mapped = 0;  // bytes mapped (whole pages)
  int fd = -1;             // the file, or kPrivate
};

std::atomic<std::size_t> g_file_bytes{0};

std::map<std::uintptr_t, FileBlock>& blocks() {
  static auto* m = new std::map<std::uintptr_t, FileBlock>();
  return *m;
}

// A forked child gets private copies of the blocks: through a shared mapping either process's
// writes would show in the other's records. Each block is copied into fresh private memory that
// then takes the block's place. The lock is held across the fork, so the map is whole in the child.
void copy_blocks_in_child() noexcept {
  for (auto& [at, block] : blocks()) {
    if (block.fd < 0) continue;
    void* copy = ::mmap(nullptr, block.mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED) continue;
    std::memcpy(copy, reinterpret_cast<void*>(at), block.mapped);
    if (::mremap(copy, block.mapped, block.mapped, MREMAP_MAYMOVE | MREMAP_FIXED,
                 reinterpret_cast<void*>(at)) == MAP_FAILED) {
      ::munmap(copy, block.mapped);
      continue;
    }
    ::close(block.fd);
    block.fd = kPrivate;
    g_file_bytes.fetch_sub(block.mapped, std::memory_order_relaxed);
  }
}

std::mutex& blocks_mu() {
  static std::mutex mu;
  // Held across a fork after every other registered lock: a graph's write takes blocks under
  // the graph lock of its session, so a fork that took this lock first and then waited for that
  // graph lock would wait forever (nothing is waited for under this one). The copies are made in
  // the child once every lock is free again.
  static const fork_safety::LifelongRegistration held{
      fork_safety::hold_across_fork(mu, fork_safety::Rank::Mapping)};
  static const fork_safety::LifelongRegistration copied{
      fork_safety::reset_in_child(&copy_blocks_in_child)};
  return mu;
}

void* file_block(const SlotSpace& space, std::size_t bytes) noexcept {
  const std::size_t mapped = (bytes + kPage - 1) & ~(kPage - 1);
  int fd = -1;
  do fd = ::open(space.dir().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  // Blocks taken now: a write into the mapping can then never fail for want of disk space.
  if (::posix_fallocate(fd, 0, static_cast<off_t>(mapped)) != 0) {
    ::close(fd);
    return nullptr;
  }
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  try {
    std::lock_guard lock(blocks_mu());
    blocks().emplace(reinterpret_cast<std::uintptr_t>(p), FileBlock{mapped, fd});
  } catch (...) {
    unmap_file_mapping(p, mapped);
    ::close(fd);
    return nullptr;
  }
  g_file_bytes.fetch_add(mapped, std::memory_order_relaxed);
  return p;
}

}  // namespace

void* slot_allocate(const SlotSpace* space, std::size_t bytes) {
  if (space != nullptr && bytes >= kSlotFileFrom)
    if (void* p = file_block(*space, bytes)) return p;
  return ::operator new(bytes);
}

void slot_deallocate(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes >= kSlotFileFrom) {
    FileBlock block;
    {
      std::lock_guard lock(blocks_mu());
      auto it = blocks().find(reinterpret_cast<std::uintptr_t>(p));
      if (it != blocks().end()) {
        block = it->second;
        blocks().erase(it);
      }
    }
    if (block.fd >= 0) {
      unmap_file_mapping(p, block.mapped);
      ::close(block.fd);
      g_file_bytes.fetch_sub(block.mapped, std::memory_order_relaxed);
      return;
    }
    if (block.fd == kPrivate) {
      unmap_file_mapping(p, block.mapped);
      return;
    }
  }
  ::operator delete(p);
}

bool slot_in_file(const void* p, std::size_t bytes) noexcept {
  if (p == nullptr || g_file_bytes.load(std::memory_order_relaxed) == 0) return false;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::lock_guard lock(blocks_mu());
  auto it = blocks().upper_bound(at);
  if (it == blocks().begin()) return false;
  --it;
  return it->second.fd >= 0 && at + bytes <= it->first + it->second.mapped;
}

void release_slot_pages(const void* p, std::size_t bytes) noexcept {
  if (bytes == 0 || !slot_in_file(p, bytes)) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  // Whole pages only: a partial page at either end may hold bytes still being written.
  const std::uintptr_t from = (begin + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t to = (begin + bytes) & ~(kPage - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

std::size_t slot_file_blocks() noexcept {
  std::lock_guard lock(blocks_mu());
  std::size_t n = 0;
  for (const auto& [at, block] : blocks()) n += block.fd >= 0 ? 1 : 0;
  return n;
}

std::size_t slot_file_bytes() noexcept { return g_file_bytes.load(std::memory_order_relaxed); }

}  // namespace tovlex
