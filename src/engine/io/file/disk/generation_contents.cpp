#include "engine/io/file/disk/generation_contents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "engine/formats/records/file_metadata.h"
#include "engine/graph/storage/disk/disk_generation.h"
#include "engine/util/error.h"
#include "engine/util/durable_file.h"

namespace tovlex::disk {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
  throw EngineError::file_io(fmt::format("{} '{}': {}", what, path, std::strerror(err)),
                             io_kind_from_errno(err));
}

std::string digest_of_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) fail("reading the generation file", path, errno);
  XXH3_state_t* state = XXH3_createState();
  if (state == nullptr) {
    ::close(fd);
    throw std::bad_alloc();
  }
  XXH3_128bits_reset(state);
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      XXH3_freeState(state);
      ::close(fd);
      fail("reading the generation file", path, err);
    }
    XXH3_128bits_update(state, buffer.data(), static_cast<std::size_t>(n));
  }
  const XXH128_hash_t h = XXH3_128bits_digest(state);
  XXH3_freeState(state);
  ::close(fd);
  return fmt::format("{:016x}{:016x}", h.high64, h.low64);
}

// Each regular file under `dir` by its path there, with its device, inode, size and link count.
struct Listed {
  std::string relative;
  struct stat st {};
};

std::vector<Listed> list_files(const std::string& dir) {
  std::vector<Listed> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (!fs::is_regular_file(status)) continue;
    Listed f;
    const std::string full = it->path().string();
    if (::lstat(full.c_str(), &f.st) != 0) fail("examining the generation file", full, errno);
    f.relative = fs::relative(it->path(), dir, ec).generic_string();
    if (ec) break;
    out.push_back(std::move(f));
  }
  if (ec) fail("listing the generation", dir, ec.value());
  std::sort(out.begin(), out.end(),
            [](const Listed& a, const Listed& b) { return a.relative < b.relative; });
  return out;
}

// The generation a stage carries files over from: the one CURRENT names in its graph directory,
// when it names itself by an identity.
struct CarriedFrom {
  std::string id;
  std::string data_dir;
  // Its files by identity, listed only once a carried file is not found at its own path there.
  std::optional<std::map<std::pair<dev_t, ino_t>, std::string>> files;
};

std::optional<CarriedFrom> carried_from(const std::string& stage_dir) {
  try {
    const fs::path root = fs::path(stage_dir).parent_path().parent_path();
    const ResolvedGraphDir current = resolve_current_generation(root.string());
    if (!current.generational) return std::nullopt;
    const FileMetadata metadata = FileMetadata::read_from_json(
        read_file((fs::path(current.data_dir) / kDiskMetadataFile).string()));
    if (!metadata.checkpoint_id) return std::nullopt;
    return CarriedFrom{*metadata.checkpoint_id, current.data_dir, std::nullopt};
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // Nothing to carry from: every file is read.
    return std::nullopt;
  }
}

// The path in the generation `from` of the stage's file `f`, when it is one of that generation's
// files; none otherwise. A carried file nearly always keeps its path: that is asked first, and
// the generation is listed only when it is not there.
std::optional<std::string> path_carried_from(CarriedFrom& from, const Listed& f) {
  struct stat there {};
  const std::string same = (fs::path(from.data_dir) / f.relative).string();
  if (::lstat(same.c_str(), &there) == 0 && there.st_dev == f.st.st_dev &&
      there.st_ino == f.st.st_ino)
    return f.relative;
  if (!from.files) {
    from.files.emplace();
    try {
      for (Listed& g : list_files(from.data_dir))
        from.files->emplace(std::pair{g.st.st_dev, g.st.st_ino}, std::move(g.relative));
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      // Not listed: such files are read.
    }
  }
  if (auto it = from.files->find(std::pair{f.st.st_dev, f.st.st_ino}); it != from.files->end())
    return it->second;
  return std::nullopt;
}

}  // namespace

std::string generation_contents(const std::string& stage_dir) {
  const std::vector<Listed> files = list_files(stage_dir);
  std::optional<CarriedFrom> from;
  bool looked = false;
  std::string out;
  for (const Listed& f : files) {
    out += fmt::format("{} {} ", f.relative, static_cast<std::uint64_t>(f.st.st_size));
    if (f.st.st_nlink > 1) {
      if (!looked) from = carried_from(stage_dir);
      looked = true;
      if (from) {
        if (std::optional<std::string> there = path_carried_from(*from, f)) {
          out += fmt::format("carried {} {}\n", from->id, *there);
          continue;
        }
      }
    }
    out += digest_of_file((fs::path(stage_dir) / f.relative).string());
    out += '\n';
  }
  return out;
}

}  // namespace tovlex::disk
