// disk_resolved_dir resolves a path as std::filesystem::weakly_canonical does its absolute form
// (links followed, "." and ".." taken, no trailing separator), whichever of its roads it takes:
// a relative name of which nothing exists is absolute too.
#include "engine/graph/storage/disk/disk_lease.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/util/temp_dir.h"

namespace tovlex {
namespace {

namespace fs = std::filesystem;

std::string reference(const std::string& path) {
  std::string text = fs::weakly_canonical(fs::absolute(path)).string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

TEST(DiskResolvedDir, AgreesWithWeaklyCanonical) {
  TempDir tmp("tovlex_resolved_dir_");
  const fs::path base(tmp.path());
  fs::create_directories(base / "a" / "b");
  std::ofstream(base / "a" / "file") << "x";
  fs::create_directory_symlink(base / "a" / "b", base / "link_to_b");
  fs::create_symlink(base / "a" / "file", base / "link_to_file");
  fs::create_symlink(base / "nowhere", base / "dangling");
  const std::string b = base.string();
  const std::string cases[] = {
      b + "/a/b",           b + "/a/b/",          b + "/a/b/new",       b + "/a/new/deeper",
      b + "/a/b/..",        b + "/a/b/.",         b + "/a/./b/../b/x",  b + "/link_to_b",
      b + "/link_to_b/",    b + "/link_to_b/new", b + "/link_to_file",  b + "/dangling",
      b + "/dangling/x",    b + "/a/file",        b + "/a/file/x",      b + "//a//b//new",
      "/",                  "/tmp",               "relative/new",       "new",                "new/",
      ".",                  "..",
  };
  const fs::path cwd = fs::current_path();
  fs::current_path(base / "a");
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(disk_resolved_dir(path), reference(path));
  }
  fs::current_path(cwd);
}

}  // namespace
}  // namespace tovlex
