#include "engine/io/file/disk/generation_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/formats/records/file_metadata.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_generation.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/disk/generation_hold.h"
#include "engine/io/file/portable/saved_state_check.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"

namespace tovlex::disk {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFirstLine = "tovlex generation files 1";
constexpr std::string_view kCheckpointPrefix = "checkpoint ";

// The files a list leaves out: the metadata written after it, the list itself, the readers'
// lock a publication adds, and what loads put in the generation for themselves (decompressed
// copies of its sections).
bool listed(std::string_view relative) {
  return relative != kDiskMetadataFile && relative != kGenerationFilesName &&
         relative != kGenerationReadersLock && !relative.starts_with("_zst_cache/");
}

// Each listed regular file under `dir` by its path there, with its size. Throws on a failure
// to list or examine it.
std::map<std::string, std::uint64_t> files_of(const std::string& dir) {
  std::map<std::string, std::uint64_t> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) continue;
    std::string relative = fs::relative(it->path(), dir, ec).generic_string();
    if (ec) break;
    if (!listed(relative)) continue;
    // Anything but a regular file is listed too, so that it never matches a list.
    struct stat st {};
    if (!fs::is_regular_file(status) || ::lstat(it->path().c_str(), &st) != 0) {
      out.emplace(std::move(relative), ~std::uint64_t{0});
      continue;
    }
    out.emplace(std::move(relative), static_cast<std::uint64_t>(st.st_size));
  }
  if (ec)
    throw EngineError::file_io(
        fmt::format("listing the generation '{}': {}", dir, ec.message()), IoKind::Other);
  return out;
}

// The checkpoint and the files a list names; none when it is not a list.
std::optional<std::pair<std::string, std::map<std::string, std::uint64_t>>> parse_list(
    std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (lines.size() < 2 || lines[0] != kFirstLine || !lines[1].starts_with(kCheckpointPrefix))
    return std::nullopt;
  std::pair<std::string, std::map<std::string, std::uint64_t>> out;
  out.first = std::string(lines[1].substr(kCheckpointPrefix.size()));
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || space + 1 == line.size()) return std::nullopt;
    std::uint64_t size = 0;
    const auto [end, err] = std::from_chars(line.data(), line.data() + space, size);
    if (err != std::errc() || end != line.data() + space) return std::nullopt;
    if (!out.second.emplace(std::string(line.substr(space + 1)), size).second) return std::nullopt;
  }
  return out;
}

bool same_dir(const std::string& a, const std::string& b) {
  std::error_code ec;
  const bool same = fs::equivalent(a, b, ec);
  return !ec && same;
}

}  // namespace

std::string generation_files_text(const std::string& stage_dir, const std::string& checkpoint_id) {
  std::string out = fmt::format("{}\n{}{}\n", kFirstLine, kCheckpointPrefix, checkpoint_id);
  for (const auto& [relative, size] : files_of(stage_dir))
    out += fmt::format("{} {}\n", size, relative);
  return out;
}

bool generation_holds_state(const DirGraph& g, const std::string& root) noexcept {
  try {
    const DiskGraph* disk = g.backend.innermost().as_disk();
    if (disk == nullptr) return false;
    // The generation the graph's files are: the one it was opened from or last published.
    const std::string marked = disk->published_generation();
    if (marked.empty() || !disk->holds_published_exactly()) return false;
    const ResolvedGraphDir current = resolve_current_generation(root);
    if (!current.generational || !same_dir(current.data_dir, marked)) return false;
    const FileMetadata metadata = FileMetadata::read_from_json(
        read_file((fs::path(current.data_dir) / kDiskMetadataFile).string()));
    if (!metadata.checkpoint_id) return false;
    const std::optional<StateId> id = StateId::parse(*metadata.checkpoint_id);
    if (!id || !graph_file::state_is_checkpoint(g, *id)) return false;
    // Whole: every file its list names, and no other.
    const std::string list_path = (fs::path(current.data_dir) / kGenerationFilesName).string();
    struct stat st {};
    if (::lstat(list_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto list = parse_list(read_file(list_path));
    if (!list || list->first != *metadata.checkpoint_id) return false;
    if (files_of(current.data_dir) != list->second) return false;
    // An index the open found unusable is built again by a save.
    const DiskPropertyIndexes& indexes = disk->property_indexes();
    return indexes.uncarried_typed().empty() && indexes.uncarried_global().empty();
  } catch (...) {
    return false;
  }
}

}  // namespace tovlex::disk
