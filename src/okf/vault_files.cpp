/*
 * Lists the Markdown files directly in a folder, and decides whether a path really lies inside a
 * vault. The listing follows links when it tests for a regular file, so a path it returns may lead
 * elsewhere; the second check catches that by comparing resolved locations.
 */
#include "okf/vault_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace tovlex::okf {

namespace {

std::optional<std::string> resolved(const std::string& path) {
  // The C call would stop at the NUL and resolve a shorter, different path.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

}  // namespace

std::vector<std::string> vault_md_files(const std::string& folder) {
  std::vector<std::string> out;
  if (folder.find('\0') != std::string::npos) return out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "md") != 0) {
      continue;
    }
    std::string path = folder + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(std::move(path));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> outside_vault(const std::string& root, const std::string& path) {
  const std::optional<std::string> real_root = resolved(root);
  const std::optional<std::string> real_path = resolved(path);
  if (!real_root || !real_path) return std::string("its location could not be resolved");
  const std::string& r = *real_root;
  // For root "/v", "/v/a.md" has "/" at index 2 and is inside, while "/vault/a.md" has "a" there
  // and is not. The root "/" already ends in the separator.
  const bool inside = real_path->size() > r.size() && real_path->starts_with(r) &&
                      (r == "/" || (*real_path)[r.size()] == '/');
  if (inside) return std::nullopt;
  return std::string("it is a link to a file outside the vault");
}

}  // namespace tovlex::okf
