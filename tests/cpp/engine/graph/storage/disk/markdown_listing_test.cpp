/*
 * Fills a directory with files, folders and links whose names resemble markdown files and checks
 * which ones the listing returns, with and without MarkdownLinks::StayInside.
 */
#include "engine/graph/storage/disk/markdown_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "engine/util/temp_dir.h"

namespace tovlex {
namespace {

namespace fs = std::filesystem;

// Strips the folders and sorts, because a directory yields its entries in no fixed order.
std::vector<std::string> names_of(std::vector<std::string> paths) {
  for (std::string& p : paths) p = fs::path(p).filename().string();
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(MarkdownListing, RegularMarkdownFilesOnly) {
  TempDir dir("md_listing_");
  TempDir outside("md_outside_");
  const fs::path root(dir.path());
  for (const char* name : {"notes.md", "a.b.md", "notes.MD", "notes.markdown", "md", ".md"})
    std::ofstream(root / name) << "x";
  // The suffix alone is not enough: this is a folder, and the dangling link below leads to no
  // file.
  fs::create_directory(root / "x.md");
  std::ofstream(root / "target.txt") << "x";
  fs::create_symlink(root / "target.txt", root / "y.md");
  fs::create_symlink(root / "missing.txt", root / "dangling.md");
  std::ofstream(fs::path(outside.path()) / "secret.txt") << "x";
  // The link's own name ends in .md and its target is a regular file, so only the target's place
  // outside the directory makes the two listings differ.
  fs::create_symlink(fs::path(outside.path()) / "secret.txt", root / "away.md");

  EXPECT_EQ(names_of(list_markdown_files(dir.path())),
            (std::vector<std::string>{"a.b.md", "away.md", "notes.md", "y.md"}));
  // A remote caller's listing keeps to files inside the directory.
  EXPECT_EQ(names_of(list_markdown_files(dir.path(), MarkdownLinks::StayInside)),
            (std::vector<std::string>{"a.b.md", "notes.md", "y.md"}));

  TempDir empty("md_empty_");
  MarkdownListing listing(empty.path());
  EXPECT_TRUE(listing.is_open());
  EXPECT_EQ(markdown_files_next(listing), std::nullopt);
  EXPECT_TRUE(list_markdown_files((root / "nope").string()).empty());
}

}  // namespace
}  // namespace tovlex
