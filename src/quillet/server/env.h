// .env files: assignments (KEY=value, one a line) that fill environment variables which are not
// set yet, such as GITHUB_TOKEN.
//
// Only the variables the framework and the engine read are taken from a file: GITHUB_TOKEN,
// GH_TOKEN and TOVLEX_* (except the TOVLEX_GITHUB_* endpoint settings). Anything else (PATH,
// LD_PRELOAD, GIT_* ...) would change what the child processes the server starts do, so such
// keys are skipped with a warning that names the key, never its value. Without a manifest
// `env_file` only a .env in the start directory itself is read; nothing is searched above it.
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

// Sets each allowed variable that is not present yet; the first assignment of a key wins.
// `source` names the file in warnings.
void apply_dotenv(std::string_view text, std::string_view source);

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
// in `start_dir`.
LoadResult load_env(const Manifest* manifest, const std::string& start_dir);

}  // namespace tovlex::quillet::env
