#include <gtest/gtest.h>

#include <functional>
#include <span>

#include <fmt/format.h>

#include "engine/languages/cypher/executor/match_clause/expansion.h"
#include "engine/languages/cypher/executor/match_clause/match_test_support.h"
#include "engine/languages/cypher/executor/match_clause/pattern_matcher.h"

namespace tovlex::testing {
namespace {

using cypher::EdgePattern;
using cypher::MatchResult;
using cypher::NodePattern;
using cypher::PatternElement;
using cypher::PatternMatcher;

const cypher::NodeBindingList kNoOuter;

void configure(PatternMatcher& m, const DirGraph& g, const ParamMap& params) {
  m.graph = &g;
  m.params = &params;
  m.outer_nodes = &kNoOuter;
}

std::vector<PatternElement> elements_of(std::string_view query) {
  return match_clause_of(query).patterns.at(0).elements;
}

// `count` nodes of type N with a relationship E from each to every other.
void add_complete_graph(DirGraph& g, int count) {
  std::vector<std::uint32_t> n;
  for (int i = 0; i < count; ++i) n.push_back(add_node(g, "N", Value::int64(i)));
  for (auto x : n) {
    for (auto y : n) {
      if (x != y) add_edge(g, x, y, "E");
    }
  }
}

PatternElement node_element() { return PatternElement{NodePattern{}}; }
PatternElement edge_element() { return PatternElement{EdgePattern{}}; }

TEST(PatternMatcher, ElementOrderIsChecked) {
  SocialGraph s;
  ParamMap params;
  PatternMatcher m;
  configure(m, s.graph, params);
  struct Case {
    std::vector<PatternElement> elements;
    std::string_view error;
  };
  const Case cases[] = {
      {{edge_element(), node_element()}, cypher::kPatternStartText},
      {{node_element(), node_element()}, cypher::kEdgeExpectedText},
      {{node_element(), edge_element()}, cypher::kNodeMissingText},
      {{node_element(), edge_element(), edge_element()}, cypher::kNodeExpectedText},
  };
  for (const Case& c : cases) {
    MatchResult r = m.run_with_retry(c.elements);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(*r.error, c.error);
  }
  MatchResult empty = m.run_with_retry({});
  EXPECT_TRUE(empty.ok());
  EXPECT_TRUE(empty.matches.empty());
}

TEST(PatternMatcher, BoundedPassIsRetriedOnlyWhenItFellShort) {
  // 1500 isolated nodes come first; the only relationship starts at the last node, beyond the
  // start cap of a bounded pass.
  DirGraph g;
  for (int i = 0; i < 1500; ++i) add_node(g, "N", Value::int64(i));
  const std::uint32_t last = add_node(g, "N", Value::int64(1500));
  const std::uint32_t target = add_node(g, "M", Value::int64(1501));
  add_edge(g, last, target, "E");
  ParamMap params;
  PatternMatcher m;
  configure(m, g, params);
  m.max_matches = 1;
  MatchResult r = m.run_with_retry(elements_of("MATCH (a:N)-[:E]->(b) RETURN 1"));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.matches.size(), 1u);
  EXPECT_EQ(r.matches[0].bindings[0].second.node_index(), last);

  // A single node pattern takes only what was asked for and never retries.
  m.max_matches = 5;
  MatchResult nodes = m.run_with_retry(elements_of("MATCH (a:N) RETURN 1"));
  EXPECT_EQ(nodes.matches.size(), 5u);
  EXPECT_FALSE(m.truncated.load());

  // A huge wanted count saturates instead of overflowing the caps.
  m.max_matches = std::uint64_t{1} << 62;
  MatchResult all = m.run_with_retry(elements_of("MATCH (a:N)-[:E]->(b) RETURN 1"));
  EXPECT_EQ(all.matches.size(), 1u);
}

TEST(PatternMatcher, CyclesComeBackToTheFirstNode) {
  DirGraph g;
  const std::uint32_t a = add_node(g, "N", Value::int64(1));
  const std::uint32_t b = add_node(g, "N", Value::int64(2));
  const std::uint32_t c = add_node(g, "N", Value::int64(3));
  add_edge(g, a, b, "E");
  add_edge(g, b, a, "E");
  add_edge(g, b, c, "E");
  ParamMap params;
  PatternMatcher m;
  configure(m, g, params);
  MatchResult cycles = m.run_with_retry(elements_of("MATCH (x)-[:E]->(y)-[:E]->(x) RETURN 1"));
  ASSERT_TRUE(cycles.ok());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
  for (const auto& match : cycles.matches) {
    got.emplace_back(*match.bindings[0].second.node_index(), *match.bindings[1].second.node_index());
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{a, b}, {b, a}}));

  // *2..2 over a->b and back b->a returns to the start.
  MatchResult back = m.run_with_retry(elements_of("MATCH (x:N {id: 1})-[:E*2..2]->(y {id: 1}) RETURN 1"));
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back.matches.size(), 1u);
  EXPECT_EQ(back.matches[0].bindings.back().second.node_index(), a);
}

// The path of an anonymous variable-length relationship is bound under a name of its own
// relationship, so the same place in another pattern of the statement gets another name, and no
// name a user can write (the query text must be valid UTF-8) takes it.
TEST(PatternMatcher, AnonymousVariableLengthPathHasAStatementWideName) {
  SocialGraph s;
  ParamMap params;
  PatternMatcher m;
  configure(m, s.graph, params);
  const cypher::MatchClause clause = match_clause_of(
      "MATCH (a {name: 'Alice'})-[:KNOWS*1..1]->(b {name: 'Bob'}), (c)-[:KNOWS*1..1]->(a) RETURN 1");
  const auto& first = clause.patterns[0].elements;
  MatchResult r = m.run_with_retry(first);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.matches.size(), 1u);
  const auto& bindings = r.matches[0].bindings;
  ASSERT_EQ(bindings.size(), 3u);
  const std::string name = cypher::anonymous_path_name(*first[1].edge(), 2);
  EXPECT_EQ(bindings[1].first, name);
  ASSERT_NE(bindings[1].second.path(), nullptr);
  EXPECT_EQ(bindings[1].second.path()->hops, 1u);

  EXPECT_NE(cypher::anonymous_path_name(*clause.patterns[1].elements[1].edge(), 2), name);
  EXPECT_NE(cypher::fixed_path_name(clause.patterns[1].elements), cypher::fixed_path_name(first));
  // A relationship the parser did not number is named by its place.
  EXPECT_NE(cypher::anonymous_path_name(EdgePattern{}, 2), cypher::anonymous_path_name(EdgePattern{}, 4));
  EXPECT_NE(cypher::anonymous_path_name(EdgePattern{}, 2), name);
  for (const std::string& internal : {name, cypher::fixed_path_name(first)}) {
    EXPECT_TRUE(internal.starts_with("__"));
    EXPECT_THROW(cypher::parse_query("MATCH (`" + internal + "`) RETURN 1"), EngineError);
  }
}

TEST(PatternMatcher, DistinctTargetsAndExcludedNodes) {
  SocialGraph s;
  ParamMap params;
  absl::flat_hash_set<std::uint32_t> excluded{s.globex};
  PatternMatcher m;
  configure(m, s.graph, params);
  m.distinct_var.emplace(1, 'c');  // emplace: GCC 12 warns falsely on assigning a literal
  m.excluded_targets = &excluded;
  MatchResult r = m.run_with_retry(elements_of("MATCH (p:Person)-[:WORKS_AT]->(c) RETURN 1"));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.matches.size(), 1u);
  EXPECT_EQ(r.matches[0].bindings.back().second.node_index(), s.acme);
}

TEST(PatternMatcher, LimitsEndTheRun) {
  SocialGraph s;
  ParamMap params;
  const cypher::NodeBindingList outer{{"a", s.alice}};
  PatternMatcher m;
  configure(m, s.graph, params);
  m.outer_nodes = &outer;
  const auto past = Deadline::Clock::now() - std::chrono::seconds(1);
  m.deadline = Deadline::at(past - std::chrono::seconds(1), past);
  MatchResult timed = m.run_with_retry(elements_of("MATCH (a)-[:KNOWS]->(b) RETURN 1"));
  ASSERT_FALSE(timed.ok());
  EXPECT_EQ(*timed.error, "Query timed out");

  // A scan over all nodes reports the node-scan timeout instead.
  m.outer_nodes = &kNoOuter;
  MatchResult scan = m.run_with_retry(elements_of("MATCH (x) RETURN 1"));
  ASSERT_FALSE(scan.ok());
  EXPECT_EQ(*scan.error, kNodeScanTimedOutText);

  PatternMatcher c;
  configure(c, s.graph, params);
  c.outer_nodes = &outer;
  CancelFlag flag;
  flag.cancel();
  c.cancel = &flag;
  MatchResult cancelled = c.run_with_retry(elements_of("MATCH (a)-[:KNOWS]->(b) RETURN 1"));
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(*cancelled.error, "Query cancelled");
}

TEST(PatternMatcher, CeilingStopsAPathEnumeration) {
  // A complete graph on 6 nodes has far more trails than a ceiling of 50.
  DirGraph g;
  add_complete_graph(g, 6);
  ParamMap params;
  PatternMatcher m;
  configure(m, g, params);
  m.ceiling = std::make_pair(std::string("MATCH expansion"), std::uint64_t{50});
  MatchResult r = m.run_with_retry(elements_of("MATCH (a:N {id: 0})-[:E*1..6]->(b) RETURN 1"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error->find("while executing MATCH expansion, exceeding the safety ceiling of 50 rows"),
            std::string::npos)
      << *r.error;
}

TEST(PatternMatcher, FullNodeBindingsForTheApi) {
  SocialGraph s;
  ParamMap params;
  PatternMatcher m;
  configure(m, s.graph, params);
  m.index_only = false;
  MatchResult r = m.run_with_retry(elements_of("MATCH (a {name: 'Bob'}) RETURN 1"));
  ASSERT_EQ(r.matches.size(), 1u);
  const auto* node = std::get_if<cypher::MatchBinding::Node>(&r.matches[0].bindings[0].second.kind);
  ASSERT_NE(node, nullptr);
  ASSERT_NE(node->details, nullptr);
  EXPECT_EQ(node->details->type_name, "Person");
  EXPECT_EQ(node->details->id_text, "2");
  EXPECT_EQ(node->details->title, Value::string("Bob"));
  EXPECT_EQ(node->node, s.bob);
}

TEST(PatternMatcher, MappedGraphStartsFromTypeSourceLists) {
  auto build = [](DirGraph& g) {
    std::vector<std::uint32_t> n;
    for (int i = 0; i < 6; ++i) n.push_back(add_node(g, i % 2 == 0 ? "N" : "M", Value::int64(i)));
    add_edge(g, n[4], n[1], "E");
    add_edge(g, n[2], n[3], "F");
    add_edge(g, n[4], n[5], "E");
    add_edge(g, n[0], n[5], "F");
    add_edge(g, n[3], n[0], "G");
  };
  DirGraph memory;
  build(memory);
  DirGraph mapped = DirGraph::with_backend(GraphBackend::mapped(make_arc<MappedGraph>()));
  build(mapped);
  ParamMap params;
  auto run = [&](const DirGraph& g, std::string_view q) {
    PatternMatcher m;
    configure(m, g, params);
    MatchResult r = m.run_with_retry(elements_of(q));
    EXPECT_TRUE(r.ok());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
    for (const auto& match : r.matches) {
      got.emplace_back(*match.bindings.front().second.node_index(), *match.bindings.back().second.node_index());
    }
    return got;
  };
  for (std::string_view q : {"MATCH (a)-[:E|F]->(b) RETURN 1", "MATCH (a)-[:E]->(b:M) RETURN 1",
                             "MATCH (a:M)-[:G]->(b) RETURN 1"}) {
    auto expected = run(memory, q);
    auto got = run(mapped, q);
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << q;
  }
  // Start nodes come ascending and once each, whatever order the relationships were added in.
  auto starts = run(mapped, "MATCH (a)-[:E|F]->(b) RETURN 1");
  std::vector<std::uint32_t> firsts;
  for (auto& p : starts) {
    if (firsts.empty() || firsts.back() != p.first) firsts.push_back(p.first);
  }
  EXPECT_EQ(firsts, (std::vector<std::uint32_t>{0, 2, 4}));
}

// A whole match as text: every binding (name, kind, nodes and relationship) and the path steps.
std::string match_text(const cypher::PatternMatch& match) {
  std::string out;
  for (const auto& [name, b] : match.bindings) {
    if (auto n = b.node_index()) {
      out += fmt::format("{}={} ", name, *n);
    } else if (const auto* e = b.edge()) {
      out += fmt::format("{}=[{}:{}->{} t{}] ", name, e->edge, e->source, e->target,
                         e->connection_type.value);
    } else {
      out += name + "=? ";
    }
  }
  if (match.path_steps) {
    out += fmt::format("steps@{}:", match.path_steps->start);
    for (const auto& step : match.path_steps->steps) out += fmt::format(" {}/{}", step.edge, step.node);
  }
  return out;
}

// Fixed-length patterns without caps run on the flat pass; with a cap too high to cut anything
// they run the general pass. Both must give the same matches in the same order: directions,
// self-loops, two relationships between the same nodes, relationship uniqueness within the
// pattern (recorded or not), repeated variables, variables the outer row binds, and the sink.
TEST(PatternMatcher, FlatPassGivesTheGeneralPassMatches) {
  DirGraph g;
  const std::uint32_t a = add_node(g, "N", Value::int64(1));
  const std::uint32_t b = add_node(g, "N", Value::int64(2));
  const std::uint32_t c = add_node(g, "M", Value::int64(3));
  const std::uint32_t d = add_node(g, "N", Value::int64(4));
  add_edge(g, a, b, "E");
  add_edge(g, a, b, "E");  // a second relationship between the same nodes
  add_edge(g, b, a, "E");
  add_edge(g, b, c, "E");
  add_edge(g, c, c, "E");  // a self-loop
  add_edge(g, c, d, "F");
  add_edge(g, d, a, "F");
  add_edge(g, b, b, "F");
  ParamMap params;
  const cypher::NodeBindingList none;
  const cypher::NodeBindingList outer_a{{"x", a}};
  const cypher::NodeBindingList outer_c{{"z", c}, {"x", c}};
  struct Case {
    std::string_view query;
    const cypher::NodeBindingList* outer;
  };
  const Case cases[] = {
      {"MATCH (x)-[:E]->(y)-[:E]->(z) RETURN 1", &none},
      {"MATCH (x)-[:E]-(y)-[:E]-(z) RETURN 1", &none},
      {"MATCH (x)-[r:E]->(y)<-[s:E]-(z) RETURN 1", &none},
      {"MATCH (x)-[:E]->(y)-[:E]->(x) RETURN 1", &none},
      {"MATCH (x)-[:E]-(x) RETURN 1", &none},
      {"MATCH (x)-[]-(y)-[]-(x) RETURN 1", &none},
      {"MATCH (x:N)-[:E]->(y)-[:F]->(z:N) RETURN 1", &none},
      {"MATCH (x)-[:E|F]-(y)-[]-(z)-[r:E]->(w) RETURN 1", &none},
      {"MATCH ()-[r]->()-[]->(y) RETURN 1", &none},
      {"MATCH (x)-[:E]->(y)-[:E]-(z) RETURN 1", &outer_a},
      {"MATCH (x)-[]-(y)-[]-(z) RETURN 1", &outer_c},
      {"MATCH (y)-[]-(x)-[]-(y) RETURN 1", &outer_a},
  };
  for (const Case& c : cases) {
    for (const bool path_info : {true, false}) {
      SCOPED_TRACE(fmt::format("{} (path info {})", c.query, path_info));
      cypher::MatchClause clause = match_clause_of(c.query);
      for (EdgePattern* e : edges_of(clause)) e->needs_path_info = path_info;
      const auto& elements = clause.patterns[0].elements;
      PatternMatcher flat;
      configure(flat, g, params);
      flat.outer_nodes = c.outer;
      PatternMatcher general;
      configure(general, g, params);
      general.outer_nodes = c.outer;
      general.max_matches = std::uint64_t{1} << 40;
      MatchResult want = general.run_with_retry(elements);
      MatchResult got = flat.run_with_retry(elements);
      ASSERT_TRUE(want.ok());
      ASSERT_TRUE(got.ok());
      std::vector<std::string> want_text;
      for (const auto& m : want.matches) want_text.push_back(match_text(m));
      std::vector<std::string> got_text;
      for (const auto& m : got.matches) got_text.push_back(match_text(m));
      EXPECT_EQ(got_text, want_text);
      std::vector<std::string> sunk;
      const std::function<void(const cypher::PatternMatch&)> sink =
          [&](const cypher::PatternMatch& m) { sunk.push_back(match_text(m)); };
      MatchResult through_sink = flat.find_matches(elements, false, &sink);
      ASSERT_TRUE(through_sink.ok());
      EXPECT_TRUE(through_sink.matches.empty());
      EXPECT_EQ(sunk, want_text);
    }
  }
}

// The flat pass keeps each node's expansion of a hop after the first and shares it between hops
// that expand alike; a hop that differs in its relationship variable, its inline properties, its
// target's labels or its direction must not be served another hop's expansion. Every node here is
// reached several times, over parallel relationships, self-loops and a removed relationship.
// Calls `check` with the first pattern of each query, its relationships' path info needed and not.
template <class Check>
void for_each_pattern(std::span<const char* const> queries, Check&& check) {
  for (const char* query : queries) {
    for (const bool path_info : {true, false}) {
      SCOPED_TRACE(fmt::format("{} (path info {})", query, path_info));
      cypher::MatchClause clause = match_clause_of(query);
      for (EdgePattern* e : edges_of(clause)) e->needs_path_info = path_info;
      check(clause.patterns[0].elements);
    }
  }
}

// The matches of a run as text, then its error ("error: ...") when it failed.
std::vector<std::string> run_text(PatternMatcher& m, const std::vector<PatternElement>& elements) {
  MatchResult r = m.run_with_retry(elements);
  std::vector<std::string> text;
  for (const auto& match : r.matches) text.push_back(match_text(match));
  if (!r.ok()) text.push_back("error: " + *r.error);
  return text;
}

// Six nodes (N and M) that reach each other several times over E, with a parallel relationship,
// a self-loop, a removed relationship and one F.
void add_mixed_graph(DirGraph& g) {
  std::vector<std::uint32_t> n;
  for (int i = 0; i < 6; ++i) n.push_back(add_node(g, i % 3 == 2 ? "M" : "N", Value::int64(i)));
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      if ((5 * i + 3 * j) % 7 < 3) add_edge(g, n[i], n[j], "E", {{"w", Value::int64((i + j) % 2)}});
    }
  }
  add_edge(g, n[0], n[1], "E", {{"w", Value::int64(1)}});  // parallel to a relationship above
  add_edge(g, n[4], n[4], "E", {{"w", Value::int64(0)}});  // a self-loop
  const std::uint32_t gone = add_edge(g, n[1], n[3], "E");
  add_edge(g, n[3], n[5], "F");
  ASSERT_TRUE(g.backend.remove_edge(gone).has_value());
}

TEST(PatternMatcher, FlatPassSharedExpansionsGiveTheGeneralPassMatches) {
  DirGraph g;
  add_mixed_graph(g);
  ParamMap params;
  const cypher::NodeBindingList none;
  const char* const queries[] = {
      "MATCH (a)-[:E]->(b)-[:E]->(c)-[:E]->(d) RETURN 1",
      "MATCH (a:N)-[:E]->(b:N)-[:E]->(c:N) RETURN 1",
      "MATCH (a)-[:E]->(b:N)-[:E]->(c:M) RETURN 1",
      "MATCH (a)-[r:E]->(b)-[:E]->(c)-[s:E]->(d) RETURN 1",
      "MATCH (a)-[:E {w: 1}]->(b)-[:E]->(c)-[:E {w: 1}]->(d) RETURN 1",
      "MATCH (a)-[:E]->(b)<-[:E]-(c)-[:E]-(d) RETURN 1",
      "MATCH (a)-[:E]->(b)-[:E]->(c)-[:E]->(a) RETURN 1",
      "MATCH (a)-[:E]-(b)-[:E]-(a) RETURN 1",
      "MATCH (a)-[:E|F]->(b)-[:E|F]->(c) RETURN 1",
      "MATCH (a)-[]->(b)-[]->(c {id: 5}) RETURN 1",
  };
  for_each_pattern(queries, [&](const std::vector<PatternElement>& elements) {
    PatternMatcher flat;
    configure(flat, g, params);
    PatternMatcher general;
    configure(general, g, params);
    general.max_matches = std::uint64_t{1} << 40;
    const std::vector<std::string> want = run_text(general, elements);
    ASSERT_FALSE(want.empty());
    EXPECT_FALSE(want.back().starts_with("error: "));
    EXPECT_EQ(run_text(flat, elements), want);
  });
}

// With only distinct end nodes wanted, a middle hop to an anonymous node keeps the first partial
// match per node; uncapped, the repeats are never made, capped (too high to cut anything) they
// are made and dropped. Both give the same matches, and a ceiling counts the repeats alike.
TEST(PatternMatcher, DistinctTargetsCollapseMiddleHopsAsTheCappedPassDoes) {
  DirGraph g;
  add_mixed_graph(g);
  ParamMap params;
  const char* const queries[] = {
      "MATCH (a)-[:E]->()-[:E]->(c) RETURN 1",
      "MATCH (a)-[:E]-()-[:E]->()-[:E|F]->(c) RETURN 1",
      "MATCH (a:N)-[:E]->(:N)-[:E]->(c:M) RETURN 1",
      "MATCH (a)-[:E]->()<-[:E]-(c) RETURN 1",
      "MATCH (a)-[:E]->()-[:E]->(a)-[:E]->(c) RETURN 1",
  };
  for_each_pattern(queries, [&](const std::vector<PatternElement>& elements) {
    auto run = [&](bool capped, std::optional<std::uint64_t> ceiling) {
      PatternMatcher m;
      configure(m, g, params);
      m.distinct_var.emplace(1, 'c');
      if (capped) m.max_matches = std::uint64_t{1} << 40;
      if (ceiling) m.ceiling = std::make_pair(std::string("MATCH expansion"), *ceiling);
      return run_text(m, elements);
    };
    const std::vector<std::string> want = run(true, std::nullopt);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(run(false, std::nullopt), want);
    for (const std::uint64_t ceiling : {3, 8, 20}) {
      EXPECT_EQ(run(false, ceiling), run(true, ceiling)) << "ceiling " << ceiling;
    }
  });
}

// The flat pass stops at the ceiling of a hop as the general pass does.
TEST(PatternMatcher, FlatPassKeepsTheCeiling) {
  DirGraph g;
  add_complete_graph(g, 5);
  ParamMap params;
  PatternMatcher m;
  configure(m, g, params);
  m.ceiling = std::make_pair(std::string("MATCH expansion"), std::uint64_t{50});
  // 20 one-hop matches pass, the 80 two-hop ones do not.
  MatchResult r = m.run_with_retry(elements_of("MATCH (x)-[:E]->(y)-[:E]->(z) RETURN 1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(*r.error, m.ceiling_message(80));
  EXPECT_TRUE(r.matches.empty());
}

TEST(PatternMatcher, EdgeTypeKeys) {
  EdgePattern any;
  EXPECT_EQ(cypher::edge_type_keys(any).kind, cypher::EdgeTypeKeys::Kind::Any);
  EdgePattern repeated;
  repeated.connection_types = std::vector<std::string>{"A", "A"};
  EXPECT_EQ(cypher::edge_type_keys(repeated).kind, cypher::EdgeTypeKeys::Kind::One);
  EdgePattern many;
  many.connection_types = std::vector<std::string>{"B", "A", "B"};
  const cypher::EdgeTypeKeys keys = cypher::edge_type_keys(many);
  EXPECT_EQ(keys.kind, cypher::EdgeTypeKeys::Kind::Many);
  EXPECT_EQ(keys.keys, (std::vector<InternedKey>{InternedKey::from_name("B"), InternedKey::from_name("A")}));
}

TEST(VisitedScratch, EpochWrapLeavesNoStaleMark) {
  cypher::VisitedScratch scratch;
  scratch.prepare(10, false);
  ASSERT_TRUE(scratch.is_dense());
  scratch.mark(3);
  EXPECT_TRUE(scratch.visited(3));
  for (int i = 0; i < 600; ++i) {
    scratch.prepare(10, false);
    ASSERT_FALSE(scratch.visited(3)) << "after " << i + 1 << " expansions, epoch " << int(scratch.epoch());
  }
  // A limited expansion stays sparse until it has seen 128 nodes.
  cypher::VisitedScratch sparse;
  sparse.prepare(1000, true);
  for (std::uint32_t i = 0; i < 127; ++i) sparse.mark(i);
  EXPECT_FALSE(sparse.is_dense());
  sparse.mark(500);
  EXPECT_TRUE(sparse.is_dense());
  EXPECT_TRUE(sparse.visited(0));
  EXPECT_TRUE(sparse.visited(500));
  EXPECT_FALSE(sparse.visited(501));
}

}  // namespace
}  // namespace tovlex::testing
