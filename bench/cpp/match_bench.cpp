// Neighbourhood matching from many start nodes: 1-hop and 2-hop counts and a *1..3 reachability,
// each run over all start nodes serially and split over the query thread pool. The counter
// "matches" is the total number of rows produced per pass, "matches_per_s" its rate.
//
// The graph comes from the file named by TOVLEX_MATCH_BENCH_GRAPH (written by
// bench/python/match_bench.py, which compares the counts with NetworkX): a first line
// "nodes edges starts", then one "source target" line per relationship, then one start node per
// line. Without it a seeded random graph of 10,000 nodes and 100,000 relationships is used.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/type_index.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/util/parallel.h"

namespace match_bench {

using tovlex::DirGraph;
using tovlex::Value;
using namespace tovlex::cypher;

struct BenchGraph {
  DirGraph graph;
  std::vector<std::uint32_t> starts;
};

void fill(BenchGraph& b, std::uint32_t nodes, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges) {
  DirGraph& g = b.graph;
  const tovlex::InternedKey type = g.interner.intern("N");
  const tovlex::InternedKey rel = g.interner.intern("R");
  auto& level = tovlex::type_index_entry(g.type_indices, "N");
  for (std::uint32_t i = 0; i < nodes; ++i) {
    const std::uint32_t n = g.backend.add_node(
        tovlex::NodeData::inline_node(Value::int64(i), Value::null(), type));
    level.push_back(n);
  }
  for (const auto& [u, v] : edges) g.backend.add_edge(u, v, tovlex::EdgeData(rel));
}

std::unique_ptr<BenchGraph> load_graph() {
  auto b = std::make_unique<BenchGraph>();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
  std::uint32_t nodes = 0;
  if (const char* path = std::getenv("TOVLEX_MATCH_BENCH_GRAPH")) {
    std::ifstream in(path);
    std::uint64_t n = 0, m = 0, s = 0;
    if (!(in >> n >> m >> s)) throw std::runtime_error("bad graph file header");
    nodes = static_cast<std::uint32_t>(n);
    edges.resize(m);
    for (auto& [u, v] : edges) in >> u >> v;
    b->starts.resize(s);
    for (auto& x : b->starts) in >> x;
    if (!in) throw std::runtime_error("truncated graph file");
  } else {
    nodes = 10000;
    std::mt19937_64 rng(42);
    for (int i = 0; i < 100000; ++i) {
      const auto u = static_cast<std::uint32_t>(rng() % nodes);
      auto v = static_cast<std::uint32_t>(rng() % (nodes - 1));
      if (v >= u) ++v;
      edges.emplace_back(u, v);
    }
    for (int i = 0; i < 1000; ++i) b->starts.push_back(static_cast<std::uint32_t>(rng() % nodes));
  }
  fill(*b, nodes, edges);
  return b;
}

const BenchGraph& bench_graph() {
  static const std::unique_ptr<BenchGraph> g = load_graph();
  return *g;
}

MatchClause clause_of(const char* text, bool reach_only) {
  CypherQuery q = parse_query(text);
  MatchClause clause = q.clauses.at(0).as<Clause::Match>()->clause;
  if (reach_only) {
    // Only the distinct end nodes matter, as for count(DISTINCT b).
    for (auto& p : clause.patterns) {
      for (auto& e : p.elements) {
        if (auto* edge = e.edge()) edge->needs_path_info = false;
      }
    }
  }
  return clause;
}

// Rows produced for starts [begin, end), one incoming row at a time so that memory stays flat.
std::uint64_t count_rows(const BenchGraph& b, const MatchClause& clause, std::size_t begin, std::size_t end) {
  const tovlex::ParamMap params;
  CypherExecutor exec(b.graph, params);
  std::uint64_t total = 0;
  for (std::size_t i = begin; i < end; ++i) {
    RowSet in;
    ResultRow row;
    row.bind_node("a", b.starts[i]);
    in.rows.push_back(std::move(row));
    total += exec.execute_match(clause, std::move(in), nullptr).rows.size();
  }
  return total;
}

void run_bench(benchmark::State& state, const char* text, bool reach_only) {
  const BenchGraph& b = bench_graph();
  const MatchClause clause = clause_of(text, reach_only);
  const bool parallel = state.range(0) != 0;
  std::uint64_t matches = 0;
  for (auto _ : state) {
    if (parallel) {
      auto parts = tovlex::parallel::run_region(b.starts.size(), 0, [&](const tovlex::parallel::Chunk& c) {
        return count_rows(b, clause, c.begin, c.end);
      });
      matches = 0;
      for (std::uint64_t p : parts) matches += p;
    } else {
      matches = count_rows(b, clause, 0, b.starts.size());
    }
    benchmark::DoNotOptimize(matches);
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["starts"] = static_cast<double>(b.starts.size());
  state.counters["threads"] = static_cast<double>(parallel ? tovlex::parallel::pool_size() : 1);
  state.counters["matches_per_s"] =
      benchmark::Counter(static_cast<double>(matches), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_MatchOneHop(benchmark::State& state) { run_bench(state, "MATCH (a)-[:R]->(b) RETURN 1", false); }
void BM_MatchTwoHop(benchmark::State& state) { run_bench(state, "MATCH (a)-[:R]->()-[:R]->(c) RETURN 1", false); }
void BM_MatchReach3(benchmark::State& state) { run_bench(state, "MATCH (a)-[:R*1..3]->(b) RETURN 1", true); }

BENCHMARK(BM_MatchOneHop)->Arg(0)->Arg(1)->ArgName("parallel")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MatchTwoHop)->Arg(0)->Arg(1)->ArgName("parallel")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MatchReach3)->Arg(0)->Arg(1)->ArgName("parallel")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
