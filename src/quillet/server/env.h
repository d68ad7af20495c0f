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

#include <optional>
#include <string>
#include <string_view>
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

// Whether a file name is an environment file's, in any letter case: "env" or direnv's "envrc"
// as a dot- or dash-separated part after the first ("prod.env", ".env.local", "deploy.envrc",
// ".env-prod", "secrets.env.bak"), an editor's "~" backup of one included.
bool is_env_file_name(std::string_view name);

// Whether `path` holds secrets that the source tools never hand out: its name (or the name of
// the file a symbolic link leads to) is an environment file's (is_env_file_name), or it is,
// through any link, a file this process loaded its environment from. The one test every source
// tool (read, list, grep, a revision read, images) applies.
bool is_env_file(const std::string& path);

// Remembers `path` as a file the environment was loaded from (by device and inode, so a link to
// it is known too). Called by load_env; a file that cannot be found is not remembered.
void remember_loaded_file(const std::string& path);

}  // namespace tovlex::quillet::env
