// Tokenizing and parsing representative Cypher statements. The per-query time of the full
// parse is reported next to tokenizing alone (the baseline measured in the same run), so the
// ratio of the two shows what the tree building costs.
#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/parser/tokenizer.h"

namespace {

// Feeds twenty fixed Cypher statements to the tokenizer and the parser. Two benchmarks go through
// the whole list in each iteration, one with tokenize and one with parse_query, so both times
// cover the same text and can be divided by each other. A third parses a single statement, picked
// by its position in the list, to show which forms cost more. DoNotOptimize keeps the compiler
// from dropping calls whose results nobody reads.
constexpr std::array<std::string_view, 20> kQueries = {
    "MATCH (n:Person) RETURN n",
    "MATCH (n:Person {name: 'Alice'}) RETURN n.age AS age",
    "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.age > 30 RETURN a.name, b.name",
    "MATCH (a)-[r:KNOWS|LIKES*1..3]->(b) RETURN count(*) AS c",
    "MATCH (n) WHERE n.x IN [1, 2, 3, 4, 5] AND n.y STARTS WITH 'ab' RETURN n LIMIT 10",
    "MATCH (n:Doc) RETURN n.title ORDER BY n.score DESC NULLS LAST SKIP 10 LIMIT 20",
    "MATCH (n) WITH n.type AS t, count(*) AS c WHERE c > 1 RETURN t, c ORDER BY c DESC",
    "OPTIONAL MATCH (a {id: $id})-[:R]->(b) WHERE b.x IS NOT NULL RETURN a, b",
    "UNWIND range(1, 100) AS i CREATE (:Item {id: i, name: 'item' + toString(i)})",
    "MATCH (a:A {id: 1}), (b:B {id: 2}) MERGE (a)-[r:LINK]->(b) ON CREATE SET r.w = 1",
    "MATCH (n) SET n.updated = timestamp(), n:Seen REMOVE n.tmp",
    "MATCH (n:Temp) DETACH DELETE n",
    "MATCH p = shortestPath((a {id: 1})-[*..6]-(b {id: 9})) RETURN length(p)",
    "MATCH (n) WHERE EXISTS { (n)-[:OWNS]->(:Car) } RETURN n.name",
    "MATCH (n) RETURN CASE WHEN n.x > 10 THEN 'big' WHEN n.x > 5 THEN 'mid' ELSE 'small' END",
    "MATCH (n) RETURN [x IN n.list WHERE x % 2 = 0 | x * 10] AS evens, n {.name, .age}",
    "CALL pagerank({damping_factor: 0.85}) YIELD node, score RETURN node.name, score",
    "MATCH (a) CALL (a) { MATCH (a)-->(b) RETURN count(b) AS deg } RETURN a.name, deg",
    "MATCH (n:Person) RETURN n.name AS name UNION MATCH (m:Company) RETURN m.name AS name",
    "CREATE INDEX person_name IF NOT EXISTS FOR (p:Person) ON (p.name)",
};

void BM_CypherTokenize(benchmark::State& state) {
  for (auto _ : state) {
    for (auto q : kQueries) benchmark::DoNotOptimize(tovlex::cypher::tokenize(q));
  }
  // One iteration is a pass over all twenty statements, so the time column is per pass: 100 us
  // there means 5 us per statement.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kQueries.size()));
}
BENCHMARK(BM_CypherTokenize)->Unit(benchmark::kMicrosecond);

void BM_CypherParse(benchmark::State& state) {
  for (auto _ : state) {
    for (auto q : kQueries) benchmark::DoNotOptimize(tovlex::cypher::parse_query(q));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kQueries.size()));
  // Items per second read as queries per second; the per-query time is its inverse.
}
BENCHMARK(BM_CypherParse)->Unit(benchmark::kMicrosecond);

void BM_CypherParseEach(benchmark::State& state) {
  // The benchmark argument is an index into kQueries, so reordering the list changes which
  // statement a given run number means.
  const auto q = kQueries[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(tovlex::cypher::parse_query(q));
  // substr stops at the end of the text, so a statement shorter than 40 characters is shown whole.
  state.SetLabel(std::string(q.substr(0, 40)));
}
// DenseRange includes both ends, hence size() - 1: the runs are 0 to 19.
BENCHMARK(BM_CypherParseEach)->DenseRange(0, kQueries.size() - 1)->Unit(benchmark::kMicrosecond);

}  // namespace
