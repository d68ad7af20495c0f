/*
 * Reduces a vault to one 64-bit hash of file metadata. fingerprint loads the configuration, walks
 * the vault with it and hands the walk to the overload taking a root, which lists `.tovlex` for
 * the Obsidian dialect. The remaining overload chains the records through fingerprint_record, each
 * starting from the hash the previous one left, so the result depends on their order.
 * is_cache_artifact keeps the files written by the cache and the export out of the listing.
 */
#include "okf/fingerprint.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "engine/datatypes/hashing.h"
#include "engine/io/file/writer_lease.h"
#include "engine/util/utf8.h"
#include "okf/declaration.h"

namespace tovlex::okf {

namespace {

constexpr std::string_view kConfigFolder = ".tovlex";

// FNV-1a steps with the constants of fnv1a64, resumed from a running hash.
std::uint64_t fold_bytes(std::uint64_t h, std::string_view bytes) {
  for (char c : bytes) {
    // Without the cast, a byte above 0x7F would be sign-extended where char is signed and would
    // flip the upper bits of the hash too.
    h ^= static_cast<std::uint8_t>(c);
    h *= kFnvPrime;
  }
  return h;
}

// A 64-bit integer as its 8 bytes, least significant first.
std::uint64_t fold_u64(std::uint64_t h, std::uint64_t v) {
  // Shifting the bytes out, rather than reading them from memory, gives the same hash whatever the
  // host's byte order.
  for (int i = 0; i < 8; ++i) {
    h ^= (v >> (8 * i)) & 0xFFU;
    h *= kFnvPrime;
  }
  return h;
}
constexpr std::uint64_t kMissingTime = 0x8000000000000000ULL;

// One directory still to list: its descriptor (owned) and its root-relative path.
struct PendingDir {
  int fd;
  std::string rel;
};

}  // namespace

std::uint64_t fingerprint_record(std::uint64_t hash, std::string_view path, std::uint64_t size,
                                 std::optional<std::int64_t> modified,
                                 std::uint32_t modified_nanos) {
  // The length goes first so that the bytes themselves tell where a path of any length ends and
  // the fixed-width fields begin. The path "a.md" folds 8 + 4 + 24 = 36 bytes.
  hash = fold_u64(hash, path.size());
  hash = fold_bytes(hash, path);
  hash = fold_u64(hash, size);
  hash = fold_u64(hash, modified ? static_cast<std::uint64_t>(*modified) : kMissingTime);
  return fold_u64(hash, modified ? modified_nanos : 0);
}

bool is_cache_artifact(std::string_view rel_path) {
  // The folder name has 7 characters, so a path needs at least 9 to hold a separator and a name:
  // ".tovlex/" is refused by its size, ".tovlexx/a" by the character at index 7. The size test
  // must come before that index is read.
  if (!rel_path.starts_with(kConfigFolder) || rel_path.size() <= kConfigFolder.size() + 1 ||
      rel_path[kConfigFolder.size()] != '/') {
    return false;
  }
  const std::string_view name = rel_path.substr(kConfigFolder.size() + 1);
  if (name.find('/') != std::string_view::npos || !is_valid_utf8(name)) return false;
  if (name == kGraphCacheName || name == kExportManifestName || name == kExportJournalName) {
    return true;
  }
  if (!name.starts_with(kGraphCacheName)) return false;
  const std::string_view rest = name.substr(kGraphCacheName.size());
  if (rest == kLeaseLockSuffix || rest == kLeaseOwnerSuffix) return true;
  // The temporary files of a save: the durable writer names them "<name>.tmp.<pid>.<n>".
  return name.starts_with(save_temp_file_prefix(std::string(kGraphCacheName)));
}

std::vector<ConfigFolderRecord> config_folder_records(const std::string& root,
                                                      const std::vector<std::string>& own) {
  const auto left_out = [&](const std::string& rel) {
    return is_cache_artifact(rel) || is_own_file(rel, own);
  };
  std::vector<ConfigFolderRecord> out;
  // c_str() would end at the NUL, and open() would then be given a shorter path than the one asked
  // for.
  if (root.find('\0') != std::string::npos) return out;
  // The folder itself is read the way the build reads its declaration (a link to it is
  // followed); below it nothing is followed.
  const std::string top = root + "/" + std::string(kConfigFolder);
  const int top_fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top_fd < 0) return out;
  std::vector<PendingDir> pending{{top_fd, std::string(kConfigFolder)}};
  // Directories already listed, by device and inode: a bind mount that loops back is listed once.
  std::set<std::pair<dev_t, ino_t>> seen;
  while (!pending.empty()) {
    PendingDir dir = std::move(pending.back());
    pending.pop_back();
    struct stat dst {};
    if (::fstat(dir.fd, &dst) != 0 || !seen.emplace(dst.st_dev, dst.st_ino).second) {
      ::close(dir.fd);
      continue;
    }
    DIR* listing = ::fdopendir(dir.fd);
    if (listing == nullptr) {
      ::close(dir.fd);
      continue;
    }
    // From here the stream owns the descriptor and closedir closes it, so `fd` below is only
    // borrowed. It stays valid until this pass ends, which is why the subdirectories are opened
    // before then.
    std::unique_ptr<DIR, int (*)(DIR*)> guard(listing, ::closedir);
    const int fd = ::dirfd(listing);
    std::vector<std::string> subdirs;
    while (const dirent* e = ::readdir(listing)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string rel = dir.rel + "/" + name;
      struct stat st {};
      // Links are not followed, so a link is reported as a link and falls out at the regular-file
      // test below, even when it points to a file or directory.
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // The entry is there but its metadata cannot be read: it still counts, as size 0
        // without a time, unless it is an artifact.
        if (!left_out(rel)) out.push_back(ConfigFolderRecord{std::move(rel), 0, {}, 0});
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        subdirs.push_back(name);
        continue;
      }
      if (!S_ISREG(st.st_mode) || left_out(rel)) continue;
      out.push_back(ConfigFolderRecord{std::move(rel), static_cast<std::uint64_t>(st.st_size),
                                       static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                       static_cast<std::uint32_t>(st.st_mtim.tv_nsec)});
    }
    for (const std::string& name : subdirs) {
      // O_NOFOLLOW matters even after the check above: a directory replaced by a link in the
      // meantime fails to open and is skipped.
      const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) pending.push_back(PendingDir{sub, dir.rel + "/" + name});
    }
  }
  // readdir promises no order, and the hash changes with the order of the records, so an unsorted
  // listing could make an unchanged folder look changed.
  std::sort(out.begin(), out.end(), [](const ConfigFolderRecord& a, const ConfigFolderRecord& b) {
    return a.path < b.path;
  });
  return out;
}

std::uint64_t fingerprint_hash(const VaultWalk& walk, VaultDialect dialect,
                               const std::vector<ConfigFolderRecord>& config) {
  std::uint64_t hash = kFnvOffsetBasis;
  // The order of the three lists is part of the value: rearranging them would change the
  // fingerprint of a vault whose files had not changed. With no records at all the result is the
  // offset basis.
  for (const std::vector<WalkEntry>* list : {&walk.notes, &walk.special, &walk.attachments}) {
    for (const WalkEntry& e : *list)
      hash = fingerprint_record(hash, e.rel_path, e.size, e.modified, e.modified_nanos);
  }
  if (dialect == VaultDialect::Obsidian) {
    for (const ConfigFolderRecord& r : config)
      hash = fingerprint_record(hash, r.path, r.size, r.modified, r.modified_nanos);
  }
  return hash;
}

std::uint64_t fingerprint_hash(const std::string& root, const VaultWalk& walk,
                               VaultDialect dialect) {
  // Other dialects return before the folder is listed, which saves the directory reads.
  if (dialect != VaultDialect::Obsidian) return fingerprint_hash(walk, dialect, {});
  return fingerprint_hash(walk, dialect, config_folder_records(root, walk.own_files));
}

std::variant<std::uint64_t, Failure> fingerprint(const std::string& root,
                                                 const BuildOptions& options) {
  std::vector<std::string> dropped_warnings;
  auto loaded = load_build_config(root, options, dropped_warnings);
  if (auto* failure = std::get_if<Failure>(&loaded)) return *failure;
  // This refers into `loaded`, which must therefore stay alive and unmoved until the walk is done.
  const BuildOptions& effective = std::get<BuildSetup>(loaded).options;
  auto walked = walk_vault(root, effective);
  if (auto* failure = std::get_if<Failure>(&walked)) return *failure;
  return fingerprint_hash(root, std::get<VaultWalk>(walked), options.dialect);
}

}  // namespace tovlex::okf
