/*
 * Lists a directory one entry at a time through a MarkdownListing, which owns the open DIR handle
 * from its constructor to its destructor. Under StayInside the constructor also resolves the
 * directory's real path, and markdown_files_next compares the real path of each candidate with it.
 * list_markdown_files drives the same two steps until the listing runs out.
 */
#include "engine/graph/storage/disk/markdown_listing.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <string_view>

namespace tovlex {

namespace {

// The text after the last "." of a file name; none for ".." or a name whose only "." leads.
std::optional<std::string_view> markdown_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // ".md" gives nothing because its dot leads, "a.tar.md" gives "md", and "notes." gives an empty
  // extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::string> markdown_real_path(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

}  // namespace

MarkdownListing::MarkdownListing(std::string dir, MarkdownLinks links)
    : path_(std::move(dir)), links_(links) {
  dir_ = ::opendir(path_.c_str());
  if (dir_ && links_ == MarkdownLinks::StayInside) {
    std::optional<std::string> root = markdown_real_path(path_);
    if (!root) {
      ::closedir(dir_);
      dir_ = nullptr;
    } else {
      real_root_ = std::move(*root);
      // The final slash stops a sibling from matching as a prefix: "/data/notes/" does not admit
      // "/data/notes-old/a.md".
      if (real_root_.back() != '/') real_root_ += '/';
    }
  }
}

MarkdownListing::~MarkdownListing() {
  if (dir_) ::closedir(dir_);
}

std::optional<std::string> markdown_files_next(MarkdownListing& listing) {
  if (!listing.dir_) return std::nullopt;
  while (const dirent* entry = ::readdir(listing.dir_)) {
    const std::string_view name(entry->d_name);
    std::string path = listing.path_;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    struct stat st {};
    // stat follows links, so a link to a regular file counts, while a directory named "x.md" is
    // passed over.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (markdown_extension(name) != std::optional<std::string_view>("md")) continue;
    if (listing.links_ == MarkdownLinks::StayInside) {
      std::optional<std::string> real = markdown_real_path(path);
      if (!real || !real->starts_with(listing.real_root_)) continue;
    }
    return path;
  }
  return std::nullopt;
}

std::vector<std::string> list_markdown_files(const std::string& dir, MarkdownLinks links) {
  std::vector<std::string> out;
  MarkdownListing listing(dir, links);
  while (std::optional<std::string> path = markdown_files_next(listing)) out.push_back(std::move(*path));
  return out;
}

}  // namespace tovlex
