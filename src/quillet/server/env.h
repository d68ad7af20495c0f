// .env files: assignments (KEY=value, one a line) that fill environment variables which are not
// set yet, such as GITHUB_TOKEN.
//
// A file the manifest names with `env_file` is the operator's own choice and is applied in full.
// From a .env found in the start directory (which may come with a cloned or shared folder)
// only the variables the framework and the engine read are taken: GITHUB_TOKEN, GH_TOKEN and
// TOVLEX_* (except the TOVLEX_GITHUB_* endpoint settings, which decide where the token goes).
// Anything else (PATH, LD_PRELOAD, GIT_* ...) would change what the child processes the server
// starts do, so such keys are skipped with a warning that names the key, never its value.
// Without a manifest `env_file` only a .env in the start directory itself is read; nothing is
// searched above it.
//
// The environment is changed with setenv, which is not safe while other threads read it: load
// before the server starts any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovlex::quillet {
struct Manifest;
}

namespace tovlex::quillet::env {

struct Assignment {
  std::string key;
  std::string value;
};

// The assignments of a .env text, in order (repeated keys included). Lines without "=", with an
// empty key, or holding a NUL byte, are skipped.
std::vector<Assignment> parse_dotenv(std::string_view text);

// Whether a .env file may set this variable.
bool is_allowed_key(std::string_view key);

// Sets each variable that is not present yet; the first assignment of a key wins. Unless the
// file is `named` by the manifest, only allowed keys are set. `source` names the file in warnings.
void apply_dotenv(std::string_view text, std::string_view source, bool named = false);

// Loads a named file: nothing, or the error text ("env_file does not exist: {}",
// "env_file could not be read: {}: {}").
std::optional<std::string> load_env_file(const std::string& path);

// Loads "<start_dir>/.env" when it is a regular file and answers its path; a file that cannot
// be read is reported as a warning and applies nothing.
std::optional<std::string> find_dotenv(const std::string& start_dir);

struct LoadResult {
  std::optional<std::string> applied;  // the file that was loaded, if any
  std::optional<std::string> error;
};

// The manifest's `env_file` (relative to the manifest's directory) when it sets one, else a .env
// in `start_dir`. The file found is remembered as a loaded env file (see below).
LoadResult load_env(const Manifest* manifest, const std::string& start_dir);

// Whether a file name is an environment file's, in any letter case, once an editor's wrappers
// are taken off (Emacs "#name#" and ".#name", a trailing "~", Vim's ".swp" and ".swo"): "env",
// direnv's "envrc" or Flask's "flaskenv" as a dot- or dash-separated part after the first
// ("prod.env", ".env.local", "deploy.envrc", ".env-prod", "secrets.env.bak", ".flaskenv"), or
// ".env" followed by "_" or "#" (".env_prod", ".env#").
bool is_env_file_name(std::string_view name);

// The environment files under a root, by device and inode, found once the first file with more
// than one name asks (a hard link under another name holds the same secrets). One per walk or
// read, so that a tree is searched for them at most once.
class LinkedEnvFiles {
 public:
  explicit LinkedEnvFiles(std::string root) : root_(std::move(root)) {}
  // Whether the regular file `st` describes is one of them (false for a file of one name).
  bool holds(const struct stat& st);

 private:
  std::string root_;
  std::optional<std::set<std::pair<std::uint64_t, std::uint64_t>>> ids_;
};

// Whether `path` holds secrets that the source tools never hand out: its name (or the name of
// the file a symbolic link leads to) is an environment file's (is_env_file_name), it is, through
// any link, a file this process loaded its environment from, or (given `linked`) it is another
// name of an environment file under that root. The one test every source tool (read, list,
// grep, a revision read, images) applies.
bool is_env_file(const std::string& path, LinkedEnvFiles* linked = nullptr);

// Remembers `path` as a file the environment was loaded from (by device and inode, so a link to
// it is known too). Called by load_env; a file that cannot be found is not remembered.
void remember_loaded_file(const std::string& path);

}  // namespace tovlex::quillet::env
