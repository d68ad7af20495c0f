// The Markdown files of one directory, for the importers that read notes, skills and recipes
// from a folder: regular files (symbolic links followed) whose extension is exactly "md".
// Entries come in the directory's own order; subdirectories are not entered.
#pragma once

#include <dirent.h>

#include <optional>
#include <string>
#include <vector>

namespace tovlex {

// Where a symbolic link may lead. A path a user gives for their own files follows links
// anywhere; a path that arrives from a remote caller keeps to files inside the directory.
enum class MarkdownLinks : unsigned char { Follow, StayInside };

// An open directory listing (opening it, and reporting that failure, is the caller's step).
class MarkdownListing {
 public:
  // Nothing is listed when the directory cannot be opened (is_open() false).
  explicit MarkdownListing(std::string dir, MarkdownLinks links = MarkdownLinks::Follow);
  ~MarkdownListing();
  MarkdownListing(const MarkdownListing&) = delete;
  MarkdownListing& operator=(const MarkdownListing&) = delete;

  bool is_open() const noexcept { return dir_ != nullptr; }

 private:
  friend std::optional<std::string> markdown_files_next(MarkdownListing& listing);
  std::string path_;
  std::string real_root_;  // the directory's real path with a final "/", for StayInside
  MarkdownLinks links_;
  DIR* dir_ = nullptr;
};

// The next Markdown file of the listing (the directory path joined with its name), or nothing at
// the end. Entries that cannot be read or examined are skipped; nothing fails.
std::optional<std::string> markdown_files_next(MarkdownListing& listing);

// Every Markdown file of `dir`; empty when the directory cannot be read.
std::vector<std::string> list_markdown_files(const std::string& dir,
                                             MarkdownLinks links = MarkdownLinks::Follow);

}  // namespace tovlex
