// Resident pages of a graph's file mappings handed back to the page cache.
//
// Every section, column file and index file a disk graph maps is a shared mapping of its file,
// so the pages a build or a save has touched stay counted in the process until they are
// unmapped, though the file holds every byte of them. Dropping them from the process costs
// nothing but a page-cache fault on the next access; a private mapping, whose pages may hold
// the only copy of a change, is never touched.
#pragma once

#include <cstdint>
#include <string>

namespace tovlex {

// Drops the resident pages of every shared mapping of this process whose file lies inside
// `dir` (its path as the mapping table shows it). Returns the mappings released; 0 when the
// table cannot be read.
std::uint64_t release_shared_mappings_under(const std::string& dir) noexcept;

}  // namespace tovlex
