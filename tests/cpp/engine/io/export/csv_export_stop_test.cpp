#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <variant>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/export/csv_directory.h"
#include "engine/session/execute.h"
#include "engine/util/deadline.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"
#include "engine/util/stop_scope.h"
#include "engine/util/temp_dir.h"

namespace tovlex {
namespace {

namespace fs = std::filesystem;

DirGraph graph_of(const char* statement) {
  DirGraph g;
  session::ExecuteOptions options;
  session::execute_mut(g, statement, options);
  return g;
}

// Every file under `root` (relative path -> bytes).
std::map<std::string, std::string> files_under(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      out[fs::relative(entry.path(), root).string()] = read_file(entry.path().string());
  return out;
}

// The I/O step of the export at which the Ctrl-C comes (counted from 1), and what the hook saw.
std::atomic<int> g_steps{0};
int g_stop_at = 0;
const CancelFlag* g_flag = nullptr;
std::string g_folder;
bool g_raised = false;
bool g_commit_begun = false;  // by the step after the Ctrl-C

int raise_flag_at_step(IoOp) {
  // The set's commit begins with writing its note: from then on the export runs to its end. A
  // Ctrl-C at the step that creates the note finds the note at the step after.
  if (++g_steps > g_stop_at + 1) return 0;
  for (const auto& entry : fs::directory_iterator(g_folder))
    if (entry.path().filename().string().starts_with(".tovlex-export-commit")) g_commit_begun = true;
  if (g_steps != g_stop_at) return 0;
  g_raised = true;
  g_flag->cancel();
  return 0;
}

// A Ctrl-C that comes at any write, flush, close or rename of the export's files (a large file's
// flush can take seconds) stops the export at once, and the folder's earlier export stays as it
// was, until the set's commit has begun.
TEST(CsvExportStop, ACtrlCAtAnyFileStepBeforeTheCommitLeavesTheEarlierExport) {
  TempDir dir;
  const DirGraph earlier = graph_of("CREATE (:P {id: 1, title: 'earlier'})");
  const DirGraph g = graph_of(
      "UNWIND range(1, 40) AS i CREATE (p:P {id: i, title: 'p' + toString(i), x: i * 0.5}) "
      "CREATE (c:C {id: 'c' + toString(i)}) CREATE (p)-[:E {w: i}]->(c) CREATE (c)-[:F]->(p)");
  int stopped = 0;
  for (int step = 1;; ++step) {
    SCOPED_TRACE(step);
    g_folder = dir.child("out" + std::to_string(step));
    ASSERT_TRUE(std::holds_alternative<CsvExportReport>(export_csv(earlier, g_folder, {})));
    const std::map<std::string, std::string> before = files_under(g_folder);
    CancelFlag flag;
    g_flag = &flag;
    g_steps = 0;
    g_stop_at = step;
    g_raised = false;
    g_commit_begun = false;
    set_io_fault_hook(&raise_flag_at_step);
    bool cancelled = false;
    try {
      StopScope scope(flag);
      (void)export_csv(g, g_folder, {});
    } catch (const EngineError& e) {
      cancelled = e.kind() == ErrorKind::Cancelled;
      if (!cancelled) ADD_FAILURE() << e.message();
    }
    set_io_fault_hook(nullptr);
    if (!g_raised) break;  // past the export's last step
    if (cancelled) {
      ++stopped;
      EXPECT_EQ(files_under(g_folder), before);
    } else {
      EXPECT_TRUE(g_commit_begun) << "the export ran to its end after a Ctrl-C at step " << step;
    }
  }
  // Every file is written, flushed and renamed in steps: a few dozen of them stop the export.
  EXPECT_GT(stopped, 20);
}

}  // namespace
}  // namespace tovlex
