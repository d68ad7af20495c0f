/*
 * Walks a vault through open folder descriptors and sorts the regular files it keeps into notes,
 * special notes and attachments. walk_vault checks the root, stores the build's own file paths and
 * starts the descent; those paths must be set first, because the files met on the way are tested
 * against them. In a folder, entries are listed, then stat'ed where needed, then filed, and only
 * afterwards are subfolders entered. An export's manifest is then compared with the same skip
 * rules, and the lists and warnings are sorted at the end.
 */
#include "okf/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/io/file/writer_lease.h"
#include "engine/util/durable_file.h"
#include "engine/util/parallel.h"
#include "engine/util/utf8.h"

namespace tovlex::okf {

namespace {

// Compared with the whole name and case-sensitively, so "targets" and "Target" are still walked.
constexpr std::string_view kPrunedNames[] = {"env",          "venv",        "target", "__pycache__",
                                             "node_modules", "site-packages"};
// Below this many files a folder's stats run on the calling thread.
constexpr std::size_t kParallelStatMin = 256;

}  // namespace

bool is_graph_file_suffix(std::string_view rest) {
  return rest.empty() || rest == "-wal" || rest.starts_with("-wal.") || rest == kLeaseLockSuffix ||
         rest == kLeaseOwnerSuffix || rest.starts_with(".tmp.");
}

bool is_graph_file_name(std::string_view name) {
  // A note stays a note even when its name looks like a save's temporary file: "a.tvx.tmp.md" is
  // kept.
  if (name.ends_with(".md")) return false;
  // Every ".tvx" is tried, since the first may be part of the stem. In "a.tvx.tvx-wal" the first
  // leaves ".tvx-wal", which is no match, and the second leaves "-wal", which is.
  for (std::size_t at = name.find(".tvx"); at != std::string_view::npos;
       at = name.find(".tvx", at + 1)) {
    if (is_graph_file_suffix(name.substr(at + 4))) return true;
  }
  return false;
}

std::vector<std::string> own_files_inside(const std::string& root,
                                          const std::vector<std::string>& paths) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  const fs::path real_root = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return out;
  for (const std::string& path : paths) {
    if (path.empty() || path.find('\0') != std::string::npos) continue;
    const fs::path given = fs::absolute(path, ec);
    if (ec || !given.has_filename()) continue;
    // Only the parent folder is resolved. The file keeps its given name, so a link is matched
    // under the name the walk lists it by.
    const fs::path folder = fs::weakly_canonical(given.parent_path(), ec);
    if (ec) continue;
    const fs::path rel = (folder / given.filename()).lexically_relative(real_root);
    // Drops paths that have no relative form, climb out of the root or are the root itself. The
    // test is on a whole component, so a file named "..x" still counts as inside.
    if (rel.empty() || *rel.begin() == ".." || rel == ".") continue;
    out.push_back(rel.generic_string());
  }
  return out;
}

// Works for own files of any name. With own "out/g.db", "out/g.db-wal" leaves "-wal" and matches,
// while "out/g.db2" leaves "2" and does not.
bool is_own_file(std::string_view rel_path, const std::vector<std::string>& own) {
  for (const std::string& file : own) {
    if (rel_path.starts_with(file) && is_graph_file_suffix(rel_path.substr(file.size())))
      return true;
  }
  return false;
}

bool is_pruned_folder_name(std::string_view name) {
  if (name.starts_with('.')) return true;
  for (std::string_view fixed : kPrunedNames)
    if (name == fixed) return true;
  return false;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const std::size_t n = utf8_sequence_length(s);
    // A length of 0 means no valid sequence starts here. Dropping a single byte keeps the loop
    // moving and lets valid text right after it survive.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

namespace {

// A folder the options exclude. Without a "/" the text is compared with a folder's name at any
// depth; with one it is anchored at the vault root.
struct SkipEntry {
  std::string text;
  bool is_path = false;  // holds a "/": matches a relative path and what lies below it
};

std::vector<SkipEntry> skip_entries(const BuildOptions& options) {
  std::vector<SkipEntry> out;
  // Outer slashes go before the kind is decided: "/drafts/" becomes the name "drafts", while
  // "/drafts/old/" becomes the path "drafts/old".
  auto add = [&](const std::string& raw) {
    std::string_view s = raw;
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (s.empty()) return;
    out.push_back(SkipEntry{std::string(s), s.find('/') != std::string_view::npos});
  };
  for (const std::string& d : options.extra_skip_dirs) add(d);
  for (const std::string& d : options.config.skip_dirs) add(d);
  return out;
}

bool pruned(std::string_view name, std::string_view rel, const std::vector<SkipEntry>& skips) {
  // A folder whose name is not valid UTF-8 is entered anyway, so that the files below it are
  // reported in warnings and do not vanish unmentioned.
  if (!is_valid_utf8(name)) return false;
  if (is_pruned_folder_name(name)) return true;
  // The "/" test after the prefix keeps siblings apart: entry "drafts/old" covers "drafts/old/x"
  // but not "drafts/older", whose character 10 is "e".
  for (const SkipEntry& e : skips) {
    if (!e.is_path) {
      if (name == e.text) return true;
    } else if (rel == e.text || (rel.size() > e.text.size() && rel.starts_with(e.text) &&
                                 rel[e.text.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// State of one walk. It refers to the options without copying them, so they must outlive it.
// Results are added on the calling thread only; just the stats of a large folder are spread over
// the pool.
struct Walker {
  const BuildOptions& options;
  std::vector<SkipEntry> skips;
  VaultWalk out;

  // Descends one directory; `dir_fd` is owned here. `rel` is the folder's relative path ("" for
  // the root), `valid` whether every component of it is valid UTF-8, `shown` the full path.
  void visit(int dir_fd, const std::string& rel, bool valid, const std::string& full) {
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
      ::close(dir_fd);
      return;
    }
    // Closing the stream also closes `dir_fd`, so the guard must live until the end of the
    // function: the stats and the opening of subfolders below still use that descriptor.
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    // The listing first, then the metadata: the kind the directory entry gives spares a stat for
    // folders, links and files the build never reads, and the stats of a large folder run on the
    // pool (a vault's folders often hold hundreds of notes).
    struct Listed {
      std::string name;
      bool is_dir = false;
      bool have_stat = false;
      struct stat st {};
    };
    std::vector<Listed> listed;
    // Indexes into `listed`, not pointers, because the vector may move its elements as it grows.
    std::vector<std::size_t> to_stat;
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      switch (e->d_type) {
        case DT_DIR:
          listed.push_back(Listed{std::move(name), true});
          continue;
        case DT_REG:
          if (!wanted_file(name)) continue;
          break;
        // Some file systems do not report a kind. The name filter cannot apply yet, since this may
        // be a folder; the stat settles the kind and `file` filters the name later.
        case DT_UNKNOWN:
          break;
        default:
          continue;  // links, devices, sockets, fifos: never read
      }
      to_stat.push_back(listed.size());
      listed.push_back(Listed{std::move(name), false});
    }
    // Tasks can run at the same time because each writes only its own element and `listed` no
    // longer changes size.
    auto stat_one = [&](std::size_t i) {
      Listed& l = listed[to_stat[i]];
      // The lookup is relative to the open folder, and a link is described as itself, not as its
      // target, so the link test below can drop it.
      l.have_stat = ::fstatat(dir_fd, l.name.c_str(), &l.st, AT_SYMLINK_NOFOLLOW) == 0;
    };
    if (to_stat.size() >= kParallelStatMin) {
      parallel::parallel_for(to_stat.size(), stat_one);
    } else {
      for (std::size_t i = 0; i < to_stat.size(); ++i) stat_one(i);
    }
    std::vector<std::string> subdirs;
    for (Listed& l : listed) {
      if (!l.is_dir) {
        if (!l.have_stat) continue;  // vanished or unreadable: skipped silently
        if (S_ISLNK(l.st.st_mode)) continue;
        // Reached only by entries that were stat'ed; this is where a folder of unknown kind is
        // recognised.
        l.is_dir = S_ISDIR(l.st.st_mode);
      }
      const std::string child_rel = rel.empty() ? l.name : rel + "/" + l.name;
      if (l.is_dir) {
        if (!pruned(l.name, child_rel, skips)) subdirs.push_back(std::move(l.name));
        continue;
      }
      if (!S_ISREG(l.st.st_mode)) continue;
      file(l.name, child_rel, valid, full + "/" + l.name, rel, l.st);
    }
    std::sort(subdirs.begin(), subdirs.end());
    for (const std::string& name : subdirs) {
      // O_NOFOLLOW makes the open fail if the folder was replaced by a link after the listing.
      // Such a folder, like an unreadable one, is passed over.
      const int fd =
          ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      const std::string child_rel = rel.empty() ? name : rel + "/" + name;
      // The callee takes over `fd` and closes it. One invalid component makes `valid` false for
      // everything below.
      visit(fd, child_rel, valid && is_valid_utf8(name), full + "/" + name);
    }
  }

  // A regular file the walk keeps: a note, or any other file when attachments are kept. A graph
  // file is never one (a build's output or a graph cache kept inside the vault changes with
  // every save, and must not make the vault look changed).
  bool wanted_file(std::string_view name) const {
    if (is_graph_file_name(name)) return false;
    return name.ends_with(".md") || (options.config.keep_attachments && !name.starts_with('.'));
  }

  void file(const std::string& name, const std::string& rel_path, bool folder_valid,
            std::string path, const std::string& folder, const struct stat& st) {
    const bool is_note = name.ends_with(".md");
    // Own files are dropped before the UTF-8 test, so they never cause a warning. The name test is
    // repeated for entries whose kind was unknown at listing.
    if (!wanted_file(name) || is_own_file(rel_path, out.own_files)) return;
    if (!folder_valid || !is_valid_utf8(name)) {
      out.warnings.push_back(fmt::format(
          "`{}` was skipped: its path is not valid UTF-8, so it has no faithful vault path",
          lossy_utf8(rel_path)));
      return;
    }
    WalkEntry entry{static_cast<std::int64_t>(st.st_mtim.tv_sec), rel_path, std::move(path),
                    static_cast<std::uint64_t>(st.st_size),
                    static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
    if (!is_note) {
      out.attachments.push_back(std::move(entry));
      return;
    }
    // With the option off, "index.md" falls through and is an ordinary note; the same goes for
    // "log.md".
    if (options.config.index_folder_notes && name == "index.md") {
      // The path is copied here before the next line moves the entry away.
      out.folder_index.insert_or_assign(folder, entry.path);
      out.special.push_back(std::move(entry));
    } else if (options.config.log_notes && name == "log.md") {
      out.special.push_back(std::move(entry));
    } else {
      out.notes.push_back(std::move(entry));
    }
  }
};

// The descent yields a folder's files before its subfolders, so "b.md" arrives ahead of "a/x.md";
// this puts "a/x.md" first.
void sort_entries(std::vector<WalkEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const WalkEntry& a, const WalkEntry& b) { return a.rel_path < b.rel_path; });
}

}  // namespace

std::optional<Failure> check_vault_root(const std::string& root) {
  struct stat st {};
  if (root.find('\0') != std::string::npos || ::stat(root.c_str(), &st) != 0) {
    return Failure{fmt::format("OKF bundle path does not exist: {}", root)};
  }
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Failure{fmt::format("OKF bundle path is not a directory: {}", root)};
  }
  return std::nullopt;
}

namespace {

// The notes an export's manifest lists in a folder the walk skips (an export made before type
// folders were kept clear of such names): each is named, since the build leaves it out.
void exported_notes_left_out(const std::string& root, const std::vector<SkipEntry>& skips,
                             std::vector<std::string>& warnings) {
  std::string failure;
  // A vault without a readable manifest is normal here: the failure text is dropped and nothing is
  // warned about.
  const int fd = open_regular_input(root + "/.tovlex/export-manifest.json", failure);
  if (fd < 0) return;
  std::string text;
  char block[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    // An interrupted read is retried; any other error ends the text like the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Broken JSON gives a discarded value instead of an exception, and the object test below then
  // returns.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !doc.contains("files") || !doc["files"].is_object()) return;
  for (const auto& [path, hash] : doc["files"].items()) {
    if (!path.ends_with(".md") || !is_valid_utf8(path)) continue;
    std::string rel;
    // Tests each leading folder from the top, never the file name. For "a/.b/c.md" it tries "a",
    // then "a/.b", which is pruned and is the folder the warning names.
    for (std::size_t at = 0, slash; (slash = path.find('/', at)) != std::string::npos;
         at = slash + 1) {
      const std::string_view folder = std::string_view(path).substr(at, slash - at);
      rel = rel.empty() ? std::string(folder) : rel + "/" + std::string(folder);
      if (!pruned(folder, rel, skips)) continue;
      struct stat st {};
      // Only a regular file still on disk is reported; a deleted note or a link is not.
      if (::lstat((root + "/" + path).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        warnings.push_back(fmt::format(
            "`{}` was written by an export, but the build never reads its folder `{}`: rename "
            "the folder (or export the graph again) to build the note",
            path, rel));
      }
      // The outermost pruned folder is enough, so a note gets at most one warning.
      break;
    }
  }
}

}  // namespace

std::variant<VaultWalk, Failure> walk_vault(const std::string& root, const BuildOptions& options) {
  if (auto failure = check_vault_root(root)) return *failure;
  Walker walker{options, skip_entries(options), {}};
  walker.out.own_files = own_files_inside(root, options.own_files);
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    std::string base = root;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // Children are joined as full + "/" + name, so the root "/" is passed as empty to give "/a.md"
    // and not "//a.md".
    walker.visit(fd, "", true, base == "/" ? "" : base);
  }
  exported_notes_left_out(root, skip_entries(options), walker.out.warnings);
  sort_entries(walker.out.notes);
  sort_entries(walker.out.special);
  sort_entries(walker.out.attachments);
  std::sort(walker.out.warnings.begin(), walker.out.warnings.end());
  // A member is not moved implicitly on return, so without std::move the lists would be copied.
  return std::move(walker.out);
}

}  // namespace tovlex::okf
