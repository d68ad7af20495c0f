#include "engine/util/file_mappings.h"

#include <sys/mman.h>

#include <mutex>
#include <new>

#include "engine/util/fork_safety.h"

namespace tovlex {

namespace {

struct Table {
  std::shared_mutex mu;
  fork_safety::Registration fork;
  Table() {
    // Unmappings happen while other registered locks are held (a graph dropped under a
    // session's lock), so this one is taken last before a fork. Without the registration a fork
    // is only unsafe while a walk is in progress, as before.
    try {
      fork = fork_safety::hold_across_fork(mu, fork_safety::Rank::Mapping);
    } catch (...) {
    }
  }
};

// Built in static storage and never destroyed: mappings are still unmapped by other objects'
// destructors at exit.
std::shared_mutex& table_mutex() noexcept {
  alignas(Table) static unsigned char storage[sizeof(Table)];
  static Table* const table = new (storage) Table();
  return table->mu;
}

}  // namespace

int unmap_file_mapping(void* addr, std::size_t bytes) noexcept {
  std::shared_lock lock(table_mutex());
  return ::munmap(addr, bytes);
}

std::unique_lock<std::shared_mutex> lock_file_mapping_table() { return std::unique_lock(table_mutex()); }

}  // namespace tovlex
