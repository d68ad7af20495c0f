#include "engine/util/file_mappings.h"

#include <sys/mman.h>

#include <mutex>

#include "engine/util/fork_safety.h"

namespace tovlex {

namespace {

std::shared_mutex& table_mutex() {
  static std::shared_mutex mu;
  // Unmappings happen while other registered locks are held (a graph dropped under a session's
  // lock), so this one is taken last before a fork.
  static const fork_safety::Registration fork = fork_safety::hold_across_fork(mu, fork_safety::Rank::Mapping);
  (void)fork;
  return mu;
}

}  // namespace

int unmap_file_mapping(void* addr, std::size_t bytes) noexcept {
  std::shared_lock lock(table_mutex());
  return ::munmap(addr, bytes);
}

std::unique_lock<std::shared_mutex> lock_file_mapping_table() { return std::unique_lock(table_mutex()); }

}  // namespace tovlex
