#include "engine/graph/storage/disk/mapped_pages.h"

#include <sys/mman.h>

#include <climits>
#include <cstdlib>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "engine/util/file_mappings.h"

namespace tovlex {

std::uint64_t release_shared_mappings_under(const std::string& dir) noexcept {
  try {
  // The mapping table names files by their resolved paths.
  char resolved[PATH_MAX];
  if (dir.empty() || ::realpath(dir.c_str(), resolved) == nullptr) return 0;
  std::string prefix(resolved);
  if (prefix.empty() || prefix == "/") return 0;
  prefix.push_back('/');
  // No file mapping is unmapped while the table is read and acted on: an entry read here could
  // otherwise be gone, its addresses reused by private memory that the release would zero.
  const auto table_lock = lock_file_mapping_table();
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return 0;
  std::uint64_t released = 0;
  char line[4352];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long lo = 0, hi = 0;
    char perms[8] = {};
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %7s %*x %*x:%*x %*u %n", &lo, &hi, perms, &path_at) != 3 ||
        path_at <= 0)
      continue;
    if (perms[3] != 's' || hi <= lo) continue;
    std::string_view path(line + path_at);
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.remove_suffix(1);
    if (!path.starts_with(prefix)) continue;
    if (::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED) == 0) ++released;
  }
  std::fclose(maps);
  return released;
  } catch (...) {
    return 0;  // no memory for the path: nothing released
  }
}

}  // namespace tovlex
