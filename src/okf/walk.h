// The vault walk: the build's one pass over the file system.
//
// It checks the root, descends through it while pruning folders that never hold notes, and sorts
// every regular file it keeps into note files, special notes (folder index and log notes) and
// attachments, each list in byte order of the vault-relative path. Symbolic links below the root
// are neither followed nor kept, so nothing outside the root is ever read through the walk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "okf/config.h"
#include "okf/failure.h"

namespace tovlex::okf {

struct WalkEntry {
  std::optional<std::int64_t> modified;  // whole seconds since the epoch; none when unreadable
  std::string rel_path;                  // "/"-separated, with the file's extension
  std::string path;                      // the root joined with the relative path
  std::uint64_t size = 0;
  // The fraction of the modification time, in nanoseconds: an edit that keeps a file's size and
  // lands in the same second as the previous one still changes the fingerprint.
  std::uint32_t modified_nanos = 0;
};

struct VaultWalk {
  std::vector<WalkEntry> notes;
  std::vector<WalkEntry> special;
  std::vector<WalkEntry> attachments;
  // Folder ("" for the root) -> full path of its index note.
  std::unordered_map<std::string, std::string> folder_index;
  // Files left out because a component of their path is not valid UTF-8: a path that could not
  // be written down faithfully would give the note a wrong id.
  std::vector<std::string> warnings;
  // The options' own files inside the vault, vault-relative: left out of the walk, and of the
  // `.tovlex` listing the fingerprint folds in.
  std::vector<std::string> own_files;
};

// Whether the walk never descends into a folder of this name, whatever the build options: a
// name that starts with "." (tool and system folders) and the environment and build folders
// "env", "venv", "target", "__pycache__", "node_modules" and "site-packages".
bool is_pruned_folder_name(std::string_view name);

// Whether a file name is a graph file's or one of the files beside it (its write-ahead log, its
// lease files, the temporary files of a save): "x.tvx", "x.tvx-wal", "x.tvx.lock",
// "x.tvx.lock-owner", "x.tvx.tmp.<...>". A walk leaves them out.
bool is_graph_file_name(std::string_view name);

// Whether `rest`, what follows a graph file's name in the name of a file beside it, makes one of
// those files: nothing (the graph file itself), "-wal" or "-wal.<...>" (its write-ahead log, or
// one set aside), its lease files, ".tmp.<...>" (a save's temporary file).
bool is_graph_file_suffix(std::string_view rest);

// The vault-relative ("/"-separated) paths of those of `paths` that lie inside `root`, each
// reached as the file system reaches it (links in its folders followed; the file itself need not
// exist yet).
std::vector<std::string> own_files_inside(const std::string& root,
                                          const std::vector<std::string>& paths);

// Whether the vault-relative `rel_path` is one of `own` or a file beside one (see
// is_graph_file_suffix).
bool is_own_file(std::string_view rel_path, const std::vector<std::string>& own);

// Nothing when the root exists and is a directory (links followed), else "OKF bundle path does
// not exist: {}" or "OKF bundle path is not a directory: {}".
std::optional<Failure> check_vault_root(const std::string& root);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD, for paths in messages and
// stamps.
std::string lossy_utf8(std::string_view s);

std::variant<VaultWalk, Failure> walk_vault(const std::string& root, const BuildOptions& options);

}  // namespace tovlex::okf
