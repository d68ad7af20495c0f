/*
 * Checks which files a LOAD CSV statement can read under the access carried by its ExecuteOptions.
 * With access to one directory, a file inside it is read, while a parent path, a symlink leading
 * out and an absent name are refused with the same wording. With default options, reading and
 * writing statements are both refused. Node totals taken from the graph show that the refused
 * statements created nothing.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/load_csv/load_csv_source.h"
#include "engine/session/execute.h"
#include "engine/util/error.h"
#include "engine/util/temp_dir.h"

namespace tovlex::session {
namespace load_csv_access_test {

namespace fs = std::filesystem;

struct ImportTree {
  TempDir root{"load_csv_access_"};
  std::string imp = root.child("imp");
  ImportTree() {
    fs::create_directories(imp);
    // The temporary stream closes at the end of the statement, so the rows are on disk before a
    // query opens the file.
    std::ofstream(imp + "/a.csv") << "v\n1\n2\n";
    std::ofstream(root.child("x.csv")) << "v\n9\n";
    // A relative link target is resolved from the link's own directory, so imp/out.csv leads to
    // x.csv in the root. That file exists, so the refusal cannot come from a dangling link.
    fs::create_symlink("../x.csv", imp + "/out.csv");
  }
};

std::string refusal(DirGraph& graph, const std::string& query, const ExecuteOptions& options) {
  try {
    execute_mut(graph, query, options);
  } catch (const EngineError& e) {
    return e.message();
  }
  return "";
}

TEST(LoadCsvAccessTest, ImportDirectoryStatementsReadInsideAndWriteNothingOutside) {
  ImportTree tree;
  DirGraph graph;
  ExecuteOptions options;
  options.load_csv = LoadCsvAccess::directory(tree.imp);

  const ExecuteOutcome out =
      execute_mut(graph, "LOAD CSV WITH HEADERS FROM 'a.csv' AS r CREATE (:T {v: r.v})", options);
  EXPECT_EQ(out.result.stats->nodes_created, 2u);
  EXPECT_EQ(graph.node_total(), 2u);

  // The message names the resolved path, which differs from tree.imp wherever the temporary
  // directory is itself reached through a symlink.
  const std::string canonical = fs::canonical(tree.imp).string();
  for (const std::string source : {"../x.csv", "out.csv", "missing.csv"}) {
    for (const std::string tail : {"CREATE (:T {v: r.v})", "RETURN r"}) {
      EXPECT_EQ(refusal(graph, "LOAD CSV WITH HEADERS FROM '" + source + "' AS r " + tail, options),
                "LOAD CSV is restricted to " + canonical + " on this server, and " + source +
                    " is not a readable file inside it. Move the file into the import directory.")
          << source << " " << tail;
    }
  }
  // Still the two nodes from a.csv: of the six refused statements, the three with CREATE added
  // none.
  EXPECT_EQ(graph.node_total(), 2u);
}

TEST(LoadCsvAccessTest, OptionsWithoutAccessRefuseReadsAndWrites) {
  ImportTree tree;
  DirGraph graph;
  const ExecuteOptions options;  // no access granted
  const std::string path = tree.imp + "/a.csv";
  EXPECT_EQ(refusal(graph, "LOAD CSV FROM '" + path + "' AS r CREATE (:T)", options),
            cypher::load_csv_disabled_message());
  EXPECT_EQ(refusal(graph, "LOAD CSV FROM '" + path + "' AS r RETURN r", options),
            cypher::load_csv_disabled_message());
  EXPECT_EQ(graph.node_total(), 0u);
}

}  // namespace load_csv_access_test
}  // namespace tovlex::session
