// The places every road passes to make something of a new graph at a path a caller named (the
// writer lease, the creation of a disk graph's folder, of a write-ahead log, of a spill folder,
// the open that begins a graph) refuse a path inside a disk graph's folder, in one message, and
// leave the folder as it was.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/storage/disk/disk_lease.h"
#include "engine/graph/storage/spill_dirs.h"
#include "engine/io/file/open_graph.h"
#include "engine/io/file/writer_lease.h"
#include "engine/session/wal_log.h"
#include "engine/util/error.h"
#include "engine/util/temp_dir.h"

namespace tovlex {
namespace {

namespace fs = std::filesystem;

// Every entry under `root` with its kind, and the modification time of every folder: a file
// made and removed again still changes its folder's time.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> out;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    std::string line = fs::relative(e.path(), root).string();
    if (e.is_directory()) {
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      line += "/ " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Road {
  const char* name;
  const char* inside;  // the path the road is given, under the disk graph's folder
  std::function<void(const std::string&)> make;
  bool itself = false;  // the road names the folder itself
};

TEST(NewGraphInsideDiskGraph, EveryGatewayRefusesInOneMessageAndWritesNothing) {
  const Road roads[] = {
      {"writer lease", "new.tvx", [](const std::string& p) { (void)WriterLease::acquire(p); }},
      {"writer lease in a subfolder", "generations/new.tvx",
       [](const std::string& p) { (void)WriterLease::acquire(p); }},
      {"writer lease on a folder of the graph", "generations",
       [](const std::string& p) { (void)WriterLease::acquire(p); }},
      {"save lease", "new.tvx",
       [](const std::string& p) { (void)acquire_save_lease(p, std::chrono::seconds(0)); }},
      {"lease with a wait", "new.tvx",
       [](const std::string& p) {
         LeaseAttempt a = acquire_writer_lease(p, std::chrono::seconds(0));
         if (auto* failed = std::get_if<LeaseFailed>(&a)) throw failed->error;
       }},
      {"write-ahead log", "new.tvx-wal",
       [](const std::string& p) {
         (void)wal::FileWalAppender::open_for_append(p, 1, wal::RecoveryIdentity{});
       }},
      {"disk graph folder", "generations/new",
       [](const std::string& p) {
         auto registry = std::make_shared<DiskWriterRegistry>();
         (void)DiskWriterRegistry::acquire(registry, p);
       }},
      {"spill folder", "spill/deeper", [](const std::string& p) { spill_dirs::create_named_dir(p); }},
      {"spill folder that is the graph's", "", [](const std::string& p) { spill_dirs::create_named_dir(p); },
       true},
      {"open of a new graph", "new.tvx",
       [](const std::string& p) { (void)open_graph_at_path(p, StorageMode::Memory, true); }},
      {"open of a new disk graph", "sub",
       [](const std::string& p) { (void)open_graph_at_path(p, StorageMode::Disk, true); }},
  };
  TempDir tmp("tovlex_inside_disk_");
  const fs::path disk = fs::path(tmp.path()) / "d";
  fs::create_directories(disk / "generations" / "gen_1");
  std::ofstream(disk / "CURRENT") << "generations/gen_1\n";
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const std::string path = road.itself ? disk.string() : (disk / road.inside).string();
    const std::vector<std::string> before = listing(tmp.path());
    try {
      road.make(path);
      ADD_FAILURE() << "accepted";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::FileIo);
      EXPECT_EQ(e.io_kind(), IoKind::InvalidData);
      const std::string expected =
          road.itself
              ? "'" + path + "' is the folder of a disk graph, where every name is the graph's own"
              : "'" + path + "' lies inside the folder of the disk graph '" + disk.string() +
                    "', where every name is the graph's own; writing there could leave the graph "
                    "unable to open. Choose a path outside '" + disk.string() + "'";
      EXPECT_NE(e.message().find(expected), std::string::npos) << e.message();
    }
    EXPECT_EQ(listing(tmp.path()), before);
  }
}

// Beside the folder, and for the writers' own folders inside it, nothing is refused.
TEST(NewGraphInsideDiskGraph, BesideTheFolderAndInTheWritersOwnFoldersTheGatewaysPass) {
  TempDir tmp("tovlex_inside_disk_");
  const fs::path disk = fs::path(tmp.path()) / "d";
  fs::create_directories(disk / "generations");
  std::ofstream(disk / "CURRENT") << "generations/gen_1\n";
  EXPECT_NO_THROW((void)WriterLease::acquire((fs::path(tmp.path()) / "beside.tvx").string()));
  EXPECT_NO_THROW(spill_dirs::create_named_dir((fs::path(tmp.path()) / "spill").string()));
  // The lease of the folder itself lies beside it.
  EXPECT_NO_THROW((void)WriterLease::acquire(disk.string()));
  auto registry = std::make_shared<DiskWriterRegistry>();
  const std::string working = (disk / ".working-1-0" / "seg_000").string();
  EXPECT_NO_THROW((void)DiskWriterRegistry::acquire(registry, working));
}

}  // namespace
}  // namespace tovlex
