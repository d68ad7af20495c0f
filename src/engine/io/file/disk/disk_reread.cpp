#include "engine/io/file/disk/disk_reread.h"

#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <mutex>
#include <variant>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/disk/disk_lease.h"
#include "engine/io/file/disk/disk_load.h"
#include "engine/io/file/open_graph.h"

namespace tovlex::disk {

Arc<DirGraph> reread_own_publication(const DirGraph& graph) noexcept {
  const DiskGraph* disk = graph.backend.as_disk();
  if (disk == nullptr || !disk->own_publication()) return {};
  const DiskGraph::OwnPublication& own = *disk->own_publication();
  try {
    // A graph that keeps no folder of its own in the directory (one that only read it) has
    // nothing to let go of: it stays as it is, without a second read of the generation.
    bool own_folders = disk->holds_working_dirs();
    if (!own_folders && graph.scratch_dirs) {
      std::lock_guard lock(graph.scratch_dirs->mu);
      for (const std::filesystem::path& dir : graph.scratch_dirs->dirs) {
        std::error_code ec;
        own_folders = own_folders ||
                      std::filesystem::equivalent(dir.lexically_normal().parent_path(), own.root, ec);
      }
    }
    if (!own_folders) return {};
    struct stat st {};
    if (::stat(own.root.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != own.device ||
        static_cast<std::uint64_t>(st.st_ino) != own.inode)
      return {};
    const GraphFingerprint now = graph_path_fingerprint(own.root);
    const auto* pointer = std::get_if<DirWithCurrent>(&now);
    if (pointer == nullptr || pointer->current_bytes != own.generation_name + "\n") return {};
    Arc<DirGraph> reread = load_disk_dir(own.root);
    const DiskGraph* fresh = reread->backend.as_disk();
    if (fresh == nullptr || fresh->published_generation().find(own.generation_name) ==
                                std::string::npos)
      return {};
    // Closed: it holds the generation no longer, and a write first moves it to a directory of
    // its own instead of taking the directory's lease.
    fresh->release_generation_hold();
    if (fresh->registry()) fresh->registry()->end_ownership();
    return reread;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace tovlex::disk
