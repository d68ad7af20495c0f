// The walks of one relationship type that a query thread makes across the passes of its
// statements (a subquery per row, a count per row) add up until they pay for the type's
// adjacency table. They add up for the graph as it is: after a write, the walks made before it
// no longer count, so a statement of one walk after a write reads the node's lists and builds
// nothing, while a statement of many walks still builds the table.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/peer_counts.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/cypher_fixture.h"
#include "engine/languages/cypher/executor/write/write_harness.h"
#include "engine/languages/cypher/parser/parser.h"

namespace tovlex::cypher {
namespace {

constexpr std::int64_t kPersons = 1500;

// A count of a two-hop pattern from each matched person, one pass per person.
std::string walks_from(const std::string& persons) {
  return "MATCH " + persons + " RETURN sum(COUNT { (p)<-[:HAS_CREATOR]-(:Comment)-[:REPLY_OF]->(:Post) }) AS total";
}

std::int64_t total_of(const QueryResult& r) {
  EXPECT_EQ(r.rows.size(), 1u);
  if (r.rows.size() != 1 || r.rows[0].empty()) return -1;
  return r.rows[0][0].as_int64();
}

TEST(TypedWalkTally, WalksBeforeAWriteDoNotBuildTheTableAfterIt) {
  Arc<DirGraph> slot = make_arc<DirGraph>();
  auto write = [&](std::string_view text) {
    DirGraph& g = DirGraph::prepare_graph_for_write(slot);
    CypherQuery query = parse_query(text);
    WriteContext ctx;
    ParamMap params;
    ctx.params = &params;
    MutationStats stats;
    std::vector<ProfileRow> profile;
    execute_mutation(g, query.clauses, {}, ctx, stats, profile);
  };
  auto built = [&] {
    return built_type_adjacency(slot->backend, InternedKey::from_name("HAS_CREATOR")).has_value();
  };
  write("UNWIND range(0, " + std::to_string(kPersons - 1) +
        ") AS i CREATE (:Post)<-[:REPLY_OF]-(:Comment {id: i})-[:HAS_CREATOR]->(:Person {id: i})");

  struct Step {
    const char* label;
    bool write_first;
    std::string persons;
    std::int64_t total;
    bool built_after;
  };
  const std::vector<Step> steps = {
      // many walks in one statement build the table
      {"walks from every person", false, "(p:Person)", kPersons, true},
      // each write drops the table; a walk from one person reads the node's list
      {"one walk after a write", true, "(p:Person {id: 7})", 2, false},
      {"one walk after another write", true, "(p:Person {id: 7})", 3, false},
      // many walks after a write still build it
      {"walks from every person after a write", true, "(p:Person)", kPersons + 3, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    if (step.write_first) write("MATCH (p:Person {id: 7}) CREATE (:Post)<-[:REPLY_OF]-(:Comment)-[:HAS_CREATOR]->(p)");
    EXPECT_EQ(total_of(tovlex::testing::run_read(*slot, walks_from(step.persons))), step.total);
    EXPECT_EQ(built(), step.built_after);
  }
}

}  // namespace
}  // namespace tovlex::cypher
