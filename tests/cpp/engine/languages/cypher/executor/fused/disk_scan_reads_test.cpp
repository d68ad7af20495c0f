// Scans of a disk graph read their nodes' columns straight from the type's store: no node record
// is materialised and pinned for each scanned node (the answers themselves are compared with the
// memory graph's in tests/python/test_disk_scan_reads.py).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/planning_views.h"
#include "engine/languages/cypher/executor/write/write_harness.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/warning_policy.h"

namespace tovlex::testing {
namespace {

constexpr int kPersons = 600;

// The rows of `text` as the query engine runs it: planned by the optimizer passes, then executed.
std::size_t row_count(const DirGraph& g, const char* text, bool parallel) {
  cypher::CypherQuery query = cypher::parse_query(text);
  const ParamMap params;
  cypher::run_all_optimizer_passes(query, DirGraphPlanningView(g), params);
  cypher::CypherExecutor exec(g, params);
  exec.parallel = parallel;
  const cypher::QueryResult result = cypher::execute_parsed_query(exec, query);
  return result.lazy ? result.lazy->rows.size() : result.rows.size();
}

TEST(DiskScanReads, ScansPinNoRecordPerScannedNode) {
  cypher::set_query_warning_policy("silent");
  WriteHarness w;
  w.run("UNWIND range(1, " + std::to_string(kPersons) +
        ") AS i CREATE (:Person {id: i, age: i % 50, score: toFloat(i % 97) / 10.0, "
        "name: 'p' + toString(i)})");
  ASSERT_EQ(w.graph.enable_disk_mode_scratch(), std::nullopt);
  const DiskGraph* disk = w.graph.backend.as_disk();
  ASSERT_NE(disk, nullptr);
  // Each reads every Person; what it hands back needs a dozen records at most.
  const char* reads[] = {
      "MATCH (p:Person) RETURN min(p.age) AS lo, max(p.age) AS hi, sum(p.age) AS s",
      "MATCH (p:Person) WHERE p.score > 2.5 AND p.age < 40 RETURN count(*) AS n",
      "MATCH (p:Person) RETURN p.age AS a, count(*) AS n, max(p.score) AS hi",
      "MATCH (p:Person) RETURN p.id AS id ORDER BY p.score DESC, p.id LIMIT 5",
      "MATCH (p:Person) WHERE p.name STARTS WITH 'p1' RETURN count(*) AS n",
      "MATCH (p:Person {age: 7}) RETURN p.id AS id ORDER BY id LIMIT 3",
  };
  for (const char* text : reads) {
    SCOPED_TRACE(text);
    for (const bool parallel : {false, true}) {
      // A first run fills what the graph keeps for later statements (the planner's id map).
      EXPECT_GT(row_count(w.graph, text, parallel), 0u);
      // An open scope keeps every record pinned while it lasts, so the count shows them all.
      const std::shared_ptr<void> held = disk->pin_guard();
      EXPECT_GT(row_count(w.graph, text, parallel), 0u);
      EXPECT_LT(disk->pinned_record_count(), 30u);
    }
  }
  cypher::set_query_warning_policy("stderr");
}

}  // namespace
}  // namespace tovlex::testing
