// The ignore-aware walk over source roots: every regular file under the roots that a
// searcher in the manner of the common command-line tools would look at.
//
// Skipped: the folders disk graphs' writers keep (is_graph_writer_folder), hidden entries (names
// beginning with "."), symbolic links (never followed), the files
// the server loaded its environment from (under any name), and what
// ignore files exclude: `.ignore` files anywhere, `.gitignore` files inside git repositories,
// the repository's `.git/info/exclude` and the user's global git excludes file
// (`core.excludesFile`, else $XDG_CONFIG_HOME/git/ignore or ~/.config/git/ignore). Ignore files
// in the directories above a root apply as well. Rules follow gitignore syntax: "!" re-admits,
// a trailing "/" means directories only, a slash elsewhere anchors the rule to its file's
// directory, "**" spans directories; deeper files and later lines take precedence, and
// `.ignore` ranks above `.gitignore`. Order of the walk: depth first, entries as the file system
// yields them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/function_ref.h"

namespace tovlex::quillet::source {

// One gitignore-style rule set compiled from its lines; matches paths relative to its base.
class IgnoreRules {
 public:
  // Compiles `lines`; throws std::invalid_argument naming the first malformed pattern's reason.
  static IgnoreRules parse(std::string_view text);

  enum class Verdict { None, Ignore, Admit };
  // The verdict of the last rule that matches `relative` (a "/"-separated path).
  Verdict match(std::string_view relative, bool is_dir) const;
  bool empty() const;

  IgnoreRules();
  IgnoreRules(IgnoreRules&&) noexcept;
  IgnoreRules& operator=(IgnoreRules&&) noexcept;
  ~IgnoreRules();

 private:
  struct Rule;
  std::vector<Rule> rules_;
};

// Whether the entry `name` of `dir` is a folder a disk graph's writer keeps for its own files
// (see is_disk_writer_folder): whichever process holds it, it is no source, and neither it nor
// anything in it is listed, searched or read.
bool is_graph_writer_folder(const std::filesystem::path& dir, const std::string& name);

// Whether `path` is such a folder or lies in one, judged on its components below `root` (both
// canonical, `path` under `root`).
bool in_graph_writer_folder(const std::filesystem::path& path, const std::filesystem::path& root);

// Reads what remains of the open file `fd` into `out`; false (errno set) on a read error.
bool read_whole_fd(int fd, std::string& out);

// Calls `on_file` for every file of the walk, with the root it was found under; returning
// false stops the walk.
void walk_source_files(const std::vector<std::string>& roots,
                       FunctionRef<bool(const std::filesystem::path& file, const std::string& root)> on_file);

}  // namespace tovlex::quillet::source
