/*
 * Fills unset environment variables from KEY=value files and decides which files count as
 * environment files. load_env takes either the manifest's file or the start directory's .env; both
 * ways end in apply_dotenv, which sets the variables. The file it settles on goes into g_loaded by
 * device and inode, and is_env_file compares against that list after its name tests. A loaded file
 * with an ordinary name is therefore recognised only once load_env has run. g_loaded_mutex guards
 * that list alone, not the environment itself.
 */
#include "quillet/server/env.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "engine/util/utf8.h"
#include "quillet/server/logging.h"
#include "quillet/server/manifest.h"

namespace tovlex::quillet::env {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_text(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = fmt::format("{} (os error {})", std::strerror(errno), errno);
    return std::nullopt;
  }
  std::ostringstream buf;
  // For an empty file this inserts nothing and sets failbit on buf, which is not tested, so the
  // result is an empty text and not an error.
  buf << in.rdbuf();
  if (in.bad()) {
    error = fmt::format("{} (os error {})", std::strerror(errno), errno);
    return std::nullopt;
  }
  std::string text = buf.str();
  if (!is_valid_utf8(text)) {
    error = "stream did not contain valid UTF-8";
    return std::nullopt;
  }
  return text;
}

// The error_code form answers false for a path that is missing or cannot be examined, where the
// other form would throw. Links are followed, so a link to a regular file counts.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The device and inode identify the file; the path is kept so that is_env_file can check that they
// still belong to it.
struct FileId {
  std::string path;
  dev_t dev;
  ino_t ino;
};

std::mutex g_loaded_mutex;
std::vector<FileId> g_loaded;  // the files the environment was loaded from

}  // namespace

void remember_loaded_file(const std::string& path) {
  struct stat st {};
  // c_str() ends at the first NUL, so a path holding one would make stat look at a different,
  // shorter path.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return;
  const std::lock_guard lock(g_loaded_mutex);
  std::error_code ec;
  // Made absolute so that the later check finds the same file even if the working directory
  // changes; if that fails, the path is kept as given.
  fs::path absolute = fs::absolute(path, ec);
  g_loaded.push_back({ec ? path : absolute.string(), st.st_dev, st.st_ino});
}

namespace {

// The name an editor's copy stands for: its wrappers taken off, again while one is left.
std::string without_editor_wrappers(std::string name) {
  // A wrapper can hide another, so passes repeat until one changes nothing: "#.env~#" becomes
  // ".env~" in the first pass and ".env" in the second.
  for (bool changed = true; changed;) {
    changed = false;
    while (!name.empty() && name.back() == '~') {
      name.pop_back();
      changed = true;
    }
    // The size tests here and below leave at least one character, so "##", ".#" and ".swp" stay as
    // they are.
    if (name.size() > 2 && name.front() == '#' && name.back() == '#') {
      name = name.substr(1, name.size() - 2);
      changed = true;
    }
    if (name.size() > 2 && name.starts_with(".#")) {
      name.erase(0, 2);
      changed = true;
    }
    if (name.size() > 4 && (name.ends_with(".swp") || name.ends_with(".swo"))) {
      name.resize(name.size() - 4);
      changed = true;
    }
  }
  return name;
}

}  // namespace

bool is_env_file_name(std::string_view name) {
  std::string lower(name);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of non-ASCII names can be.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  lower = without_editor_wrappers(std::move(lower));
  // The name's parts between dots and dashes: "env", direnv's "envrc" or Flask's "flaskenv" as
  // any part but the first one (".env", "prod.env", ".env.local", "prod.env.local",
  // "secrets.env.bak", ".env-prod", "deploy.envrc.local", ".flaskenv"), so that a prefix and any
  // variant or backup suffix are taken alike, while "env.py", "environment.md" and "envoy.yaml"
  // are not.
  std::size_t start = lower.find_first_of(".-");
  while (start != std::string::npos) {
    // In "prod.env.local" start is 4 and end is 8, so the part is the three characters from 5,
    // "env". In "env.py" the only part looked at is "py".
    const std::size_t end = lower.find_first_of(".-", start + 1);
    const std::string_view part = std::string_view(lower).substr(
        start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    if (part == "env" || part == "envrc" || part == "flaskenv") return true;
    start = end;
  }
  // ".env" (or ".envrc") followed by another delimiter: ".env_prod", ".env#".
  for (std::size_t at = lower.find(".env"); at != std::string::npos; at = lower.find(".env", at + 1)) {
    // The character after ".env" is at + 4 and the one after ".envrc" is at + 6. In ".envrc_old"
    // the first is "r" and the second "_", which matches. The loop above needs this because "_"
    // and "#" do not split parts: it sees ".env_prod" as the single part "env_prod".
    for (const std::size_t after : {at + 4, at + 6}) {
      if (after == at + 6 && lower.compare(at, 6, ".envrc") != 0) continue;
      if (after < lower.size() && (lower[after] == '_' || lower[after] == '#')) return true;
    }
  }
  return false;
}

bool LinkedEnvFiles::holds(const struct stat& st) {
  // A link count of one means that no other name exists, so the tree need not be searched for it.
  if (!S_ISREG(st.st_mode) || st.st_nlink <= 1) return false;
  if (!ids_) {
    // Engaged before the walk, so that even a walk that finds nothing or stops on an error is not
    // repeated; later calls answer from this one snapshot.
    ids_.emplace();
    std::error_code ec;
    // Links are not followed: what lies outside the root is no file under it.
    fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      if (!is_env_file_name(it->path().filename().string())) continue;
      struct stat env {};
      if (::lstat(it->path().c_str(), &env) == 0 && S_ISREG(env.st_mode))
        ids_->emplace(static_cast<std::uint64_t>(env.st_dev), static_cast<std::uint64_t>(env.st_ino));
    }
  }
  return ids_->contains({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
}

bool is_env_file(const std::string& path, LinkedEnvFiles* linked) {
  // The name is tested first and needs no file system, so a path that does not exist is still
  // judged by its name.
  if (is_env_file_name(fs::path(path).filename().string())) return true;
  struct stat own {};
  if (path.find('\0') != std::string::npos || ::lstat(path.c_str(), &own) != 0) return false;
  if (S_ISLNK(own.st_mode)) {
    std::error_code ec;
    // canonical follows the whole chain of links, so a link "notes.txt" that leads to ".env" is
    // caught by the final name.
    const fs::path target = fs::canonical(path, ec);
    if (!ec && is_env_file_name(target.filename().string())) return true;
  }
  struct stat st = own;
  // For a link, st must describe the target, since the two checks below compare the file itself
  // and not the link. For anything else the lstat result already does.
  if (S_ISLNK(own.st_mode) && ::stat(path.c_str(), &st) != 0) return false;
  if (linked != nullptr && linked->holds(st)) return true;
  const std::lock_guard lock(g_loaded_mutex);
  for (const FileId& id : g_loaded) {
    // Both must match, because an inode number is unique only within its device.
    if (id.dev != st.st_dev || id.ino != st.st_ino) continue;
    // Still the file that was loaded: once it is gone, its inode may be another file's.
    struct stat loaded {};
    if (::stat(id.path.c_str(), &loaded) == 0 && loaded.st_dev == id.dev && loaded.st_ino == id.ino) return true;
  }
  return false;
}

std::vector<Assignment> parse_dotenv(std::string_view text) {
  std::vector<Assignment> out;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // The last line may lack a line feed; text then becomes empty and the loop ends after that
    // line.
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    // Only the first "=" splits, so "A=b=c" gives the key "A" and the value "b=c".
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim_unicode_white_space(line.substr(0, eq));
    std::string_view value = trim_unicode_white_space(line.substr(eq + 1));
    // One matching pair of quotes is taken off, after trimming, so blanks inside the quotes
    // survive. The size test keeps a lone quote from serving as both ends. Escapes are not
    // interpreted.
    if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                              (value.front() == '\'' && value.back() == '\''))) {
      value = value.substr(1, value.size() - 2);
    }
    if (key.empty()) continue;
    // The environment cannot hold a NUL byte: such a line is dropped rather than cut short.
    if (key.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) continue;
    out.push_back({std::string(key), std::string(value)});
  }
  return out;
}

bool is_allowed_key(std::string_view key) {
  if (key == "GITHUB_TOKEN" || key == "GH_TOKEN") return true;
  // substr stops at the end of a shorter key, so short keys simply fail to match. The bare prefix
  // "TOVLEX_" is refused as well.
  if (key.substr(0, 7) != "TOVLEX_" || key.size() == 7) return false;
  // The GitHub endpoints decide where the token is sent: they come from the operator's own
  // environment only.
  return key.substr(0, 14) != "TOVLEX_GITHUB_";
}

void apply_dotenv(std::string_view text, std::string_view source, bool named) {
  // Parse everything first, then apply in one pass.
  const std::vector<Assignment> assignments = parse_dotenv(text);
  for (const Assignment& a : assignments) {
    if (!named && !is_allowed_key(a.key)) {
      const bool endpoint = a.key.starts_with("TOVLEX_GITHUB_");
      log::event(log::Level::Warn, log::kEnvTarget,
                 endpoint ? "skipping .env variable: the GitHub endpoint settings (TOVLEX_GITHUB_*) "
                            "are taken from the environment or from a manifest's env_file only"
                          : "skipping .env variable outside GITHUB_TOKEN, GH_TOKEN and TOVLEX_*",
                 {{"key", a.key}, {"file", std::string(source)}});
      continue;
    }
    // This is also what makes the first assignment win: with A=1 and then A=2, the second finds A
    // present.
    if (std::getenv(a.key.c_str()) != nullptr) continue;  // set already, even if empty
    ::setenv(a.key.c_str(), a.value.c_str(), 0);
  }
}

std::optional<std::string> load_env_file(const std::string& path) {
  if (!is_file(path)) return fmt::format("env_file does not exist: {}", display_path(path));
  std::string error;
  const auto text = read_text(path, error);
  if (!text) return fmt::format("env_file could not be read: {}: {}", display_path(path), error);
  // Passing true lifts the key filter, so any key in a manifest's file is applied.
  apply_dotenv(*text, path, true);
  return std::nullopt;
}

std::optional<std::string> find_dotenv(const std::string& start_dir) {
  fs::path dir(start_dir);
  if (dir.is_relative()) {
    std::error_code ec;
    // A relative directory is resolved so that the answered path is absolute; on failure the
    // relative form is used as it is.
    fs::path absolute = fs::canonical(dir, ec);
    if (!ec) dir = std::move(absolute);
  }
  const fs::path candidate = dir / ".env";
  if (!is_file(candidate)) return std::nullopt;
  std::string error;
  const auto text = read_text(candidate.string(), error);
  if (text) {
    apply_dotenv(*text, candidate.string(), false);
  } else {
    log::event(log::Level::Warn, log::kEnvTarget,
               fmt::format("found {} while walking up but could not read it: {} — no variables applied",
                           display_path(candidate.string()), error));
  }
  // Answered even when the text could not be read, so the caller remembers the file in that case
  // too.
  return candidate.string();
}

LoadResult load_env(const Manifest* manifest, const std::string& start_dir) {
  LoadResult r;
  if (manifest != nullptr && manifest->env_file) {
    fs::path base = fs::path(manifest->path).parent_path();
    // A manifest path without a directory part has an empty parent, which stands for the current
    // directory.
    if (base.empty()) base = ".";
    // An absolute env_file replaces base altogether, as the path operator "/" does with an
    // absolute right side.
    const std::string path = (base / *manifest->env_file).string();
    if (auto error = load_env_file(path)) {
      r.error = std::move(error);
    } else {
      r.applied = path;
      remember_loaded_file(path);
    }
    // Once the manifest names a file, the start directory is not tried, even when that file failed
    // to load.
    return r;
  }
  r.applied = find_dotenv(start_dir.empty() ? std::string(".") : start_dir);
  if (r.applied) remember_loaded_file(*r.applied);
  return r;
}

}  // namespace tovlex::quillet::env
