/*
 * Makes scratch directories with unpredictable names and ties each to an owner that deletes it.
 * TempDir gets its path from make_private_temp_dir, and an empty path_ means that nothing is
 * owned: moving from, releasing and removing all leave it empty, so a later remove() or the
 * destructor does nothing.
 */
#include "engine/util/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "engine/util/env.h"
#include "engine/util/error.h"

namespace tovlex {

std::string temp_base_dir() {
  if (auto v = env_nonempty("TOVLEX_TMPDIR")) return *v;
  if (auto v = env_nonempty("TMPDIR")) return *v;
  return "/tmp";
}

std::string make_private_temp_dir(std::string_view prefix) {
  if (prefix.find('/') != std::string_view::npos || prefix.find('\0') != std::string_view::npos ||
      prefix == "." || prefix == "..") {
    throw EngineError::invalid_argument("temporary directory prefix", "a plain name",
                                        std::string(prefix));
  }
  std::string base = temp_base_dir();
  std::string templ = base;
  if (templ.back() != '/') templ.push_back('/');
  templ.append(prefix);
  templ.append("XXXXXX");
  // mkdtemp writes the chosen suffix over the X characters in place, so it needs a writable,
  // NUL-terminated copy; templ keeps the pattern for the error text.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw EngineError::io("create directory", templ, errno);
  return std::string(buf.data());
}

void create_private_dirs(std::string_view path) {
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string partial(path.substr(0, next));
    pos = next + 1;
    // For "/a/b" the prefixes are "", "/a" and "/a/b"; the empty one before the leading slash
    // names nothing to create.
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      throw EngineError::io("creating directory", partial, errno);
  }
}

TempDir::TempDir(std::string_view prefix) : path_(make_private_temp_dir(prefix)) {}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

std::string TempDir::child(std::string_view name) const {
  std::string p = path_;
  p.push_back('/');
  p.append(name);
  return p;
}

std::string TempDir::release() {
  std::string p = std::move(path_);
  // A moved-from string has an unspecified value, so it is cleared explicitly to keep the
  // destructor from deleting the released tree.
  path_.clear();
  return p;
}

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace tovlex
