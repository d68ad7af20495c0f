// Which entries of a directory are the folders a disk graph's writer keeps for its own files:
// told by the name the writers give them and by the graph directory they lie in (or, for a
// conversion's build folder in a folder not yet a graph, the segment folder it starts with).
#include "engine/graph/storage/disk/disk_lease.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovlex {
namespace {

namespace fs = std::filesystem;

enum class Parent { Leased, Published, Plain };
enum class Entry { Dir, DirWithSegment, File, LinkToDir, Missing };

struct Case {
  Parent parent;
  const char* name;
  Entry entry;
  bool writers;
};

TEST(DiskWriterFolder, NamePatternAndWhereItLies) {
  const Case cases[] = {
      // In a graph directory: the writers' own names, of the current forms and the old one.
      {Parent::Leased, ".working-12-3", Entry::Dir, true},
      {Parent::Leased, ".working-12", Entry::Dir, true},
      {Parent::Leased, ".new-12-3", Entry::Dir, true},
      {Parent::Leased, ".new-abc123", Entry::Dir, true},
      {Parent::Leased, ".converting-12_1767300000000000000000_0", Entry::Dir, true},
      {Parent::Published, ".working-12-3", Entry::Dir, true},
      // Named alike but no folder of the writers': a link, a file, nothing at all.
      {Parent::Leased, ".working-12-3", Entry::LinkToDir, false},
      {Parent::Leased, ".working-12-3", Entry::File, false},
      {Parent::Leased, ".working-12-3", Entry::Missing, false},
      // Names the writers never give.
      {Parent::Leased, ".new-notes", Entry::Dir, false},
      {Parent::Leased, ".working-notes", Entry::Dir, false},
      {Parent::Leased, ".new-12", Entry::Dir, false},
      {Parent::Leased, "working-12-3", Entry::Dir, false},
      {Parent::Leased, "generations", Entry::Dir, false},
      // Outside a graph directory only a folder that holds a segment folder.
      {Parent::Plain, ".new-abc123", Entry::Dir, false},
      {Parent::Plain, ".working-12-3", Entry::Dir, false},
      {Parent::Plain, ".new-12-3", Entry::Dir, false},
      {Parent::Plain, ".converting-12_1767300000000000000000_0", Entry::DirWithSegment, true},
      {Parent::Plain, ".working-12-3", Entry::DirWithSegment, true},
      {Parent::Plain, ".new-notes", Entry::DirWithSegment, false},
  };
  std::string tmpl = (fs::temp_directory_path() / "tovlex_writer_folder_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path base(tmpl);
  int n = 0;
  for (const Case& c : cases) {
    const fs::path parent = base / std::to_string(n++);
    fs::create_directories(parent);
    if (c.parent == Parent::Leased) std::ofstream(parent / std::string(kDiskLeaseLockName)) << "pid=1\n";
    if (c.parent == Parent::Published) std::ofstream(parent / "CURRENT") << "generations/gen_1\n";
    const fs::path entry = parent / c.name;
    switch (c.entry) {
      case Entry::Dir: fs::create_directory(entry); break;
      case Entry::DirWithSegment: fs::create_directories(entry / "seg_000"); break;
      case Entry::File: std::ofstream(entry) << "x"; break;
      case Entry::LinkToDir:
        fs::create_directory(base / "elsewhere");
        fs::create_directory_symlink(base / "elsewhere", entry);
        break;
      case Entry::Missing: break;
    }
    EXPECT_EQ(is_disk_writer_folder(parent.string(), c.name), c.writers)
        << c.name << " (case " << n - 1 << ")";
  }
  fs::remove_all(base);
}

}  // namespace
// The id of a process that has ended: a child that exits at once, reaped.
pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// A disk graph's folder is one published there, or one a running writer builds in before its
// first publication; what an ended writer left (its lock file, or its folder too) is none.
TEST(DiskWriterFolder, GraphFolderPublishedOrBeingBuilt) {
  const std::string self = std::to_string(::getpid());
  const std::string dead = std::to_string(ended_process());
  struct FolderCase {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    bool graph;
  };
  const FolderCase cases[] = {
      {"published", {"CURRENT"}, {"generations"}, true},
      {"a flat graph", {"disk_graph_meta.json"}, {}, true},
      {"a build of this process", {".tovlex.lock"}, {".new-" + self + "-0"}, true},
      {"a writer's working folder", {".tovlex.lock"}, {".working-" + self + "-1"}, true},
      {"a writer that ended", {".tovlex.lock"}, {}, false},
      {"a build of an ended process", {".tovlex.lock"}, {".new-" + dead + "-0"}, false},
      {"a folder named alike, no lock", {}, {".new-" + self + "-0"}, false},
      {"a file named alike", {".tovlex.lock", ".new-" + self + "-0"}, {}, false},
      {"someone's folder", {"notes.md"}, {"pictures"}, false},
  };
  std::string tmpl = (fs::temp_directory_path() / "tovlex_graph_folder_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path base(tmpl);
  int n = 0;
  for (const FolderCase& c : cases) {
    const fs::path dir = base / std::to_string(n++);
    fs::create_directories(dir);
    for (const std::string& f : c.files) std::ofstream(dir / f) << "x";
    for (const std::string& d : c.dirs) fs::create_directory(dir / d);
    EXPECT_EQ(is_disk_graph_folder(dir.string()), c.graph) << c.what;
    // A path inside is held by the graph's folder, and the folder itself only when asked.
    const std::optional<std::string> inside =
        disk_graph_folder_holding((dir / "a" / "b.out").string(), false);
    EXPECT_EQ(inside, c.graph ? std::optional(dir.string()) : std::nullopt) << c.what;
    EXPECT_EQ(disk_graph_folder_holding(dir.string(), false), std::nullopt) << c.what;
    EXPECT_EQ(disk_graph_folder_holding(dir.string() + "/", true),
              c.graph ? std::optional(dir.string()) : std::nullopt)
        << c.what;
  }
  // Through a link the folder it leads into is the one asked about.
  fs::create_directory_symlink(base / "0", base / "via");
  EXPECT_EQ(disk_graph_folder_holding((base / "via" / "x.out").string(), false),
            std::optional((base / "0").string()));
  fs::remove_all(base);
}

}  // namespace tovlex
