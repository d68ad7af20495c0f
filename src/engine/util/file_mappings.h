// Unmapping file mappings, and the walks of the mapping table that act on what they find.
//
// A walk that reads the process's mapping table and then acts on an entry it found (dropping
// the entry's resident pages) must not see that entry unmapped in between: by then its
// addresses could hold other memory, and dropping the pages of private memory zeroes it. Every
// unmapping of a file mapping therefore goes through unmap_file_mapping, which waits while such
// a walk holds the table lock.
#pragma once

#include <cstddef>
#include <shared_mutex>

namespace tovlex {

// munmap under the table lock (shared: unmappings never wait for each other).
int unmap_file_mapping(void* addr, std::size_t bytes) noexcept;

// Held by a walk of the mapping table for as long as it acts on entries: no file mapping is
// unmapped meanwhile. The holder waits for no other thread.
std::unique_lock<std::shared_mutex> lock_file_mapping_table();

}  // namespace tovlex
