// A small graph and a query runner for the Cypher executor tests.
//
// The graph: four Person nodes (Alice 30, Bob 25, Carol 35, Dave without an age) and two
// Company nodes (Acme, Globex). KNOWS: Alice->Bob {since: 2010}, Bob->Carol {since: 2015},
// Alice->Carol {since: 2020}; WORKS_AT: Alice->Acme, Bob->Acme, Carol->Globex; plus a self-loop
// Dave-KNOWS->Dave. Node ids are 1..6 in that order (the `id` field), titles are the names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/graph/dir_graph/dir_graph_fixture.h"

namespace tovlex::testing {

inline std::uint32_t add_edge(DirGraph& g, std::uint32_t from, std::uint32_t to,
                              const std::string& type, std::vector<PropSpec> props = {}) {
  std::vector<KeyValue> kv;
  for (auto& p : props) kv.emplace_back(g.interner.intern(p.name), std::move(p.value));
  const InternedKey type_key = g.interner.intern(type);
  return g.backend.add_edge(from, to, EdgeData(type_key, std::move(kv)));
}

struct SocialGraph {
  DirGraph graph;
  std::uint32_t alice = 0, bob = 0, carol = 0, dave = 0, acme = 0, globex = 0;

  SocialGraph() {
    DirGraph& g = graph;
    alice = add_node(g, "Person", Value::int64(1), {{"name", Value::string("Alice")}, {"age", Value::int64(30)}},
                     Value::string("Alice"));
    bob = add_node(g, "Person", Value::int64(2), {{"name", Value::string("Bob")}, {"age", Value::int64(25)}},
                   Value::string("Bob"));
    carol = add_node(g, "Person", Value::int64(3), {{"name", Value::string("Carol")}, {"age", Value::int64(35)}},
                     Value::string("Carol"));
    dave = add_node(g, "Person", Value::int64(4), {{"name", Value::string("Dave")}}, Value::string("Dave"));
    acme = add_node(g, "Company", Value::int64(5), {{"name", Value::string("Acme")}}, Value::string("Acme"));
    globex = add_node(g, "Company", Value::int64(6), {{"name", Value::string("Globex")}},
                      Value::string("Globex"));
    add_edge(g, alice, bob, "KNOWS", {{"since", Value::int64(2010)}});
    add_edge(g, bob, carol, "KNOWS", {{"since", Value::int64(2015)}});
    add_edge(g, alice, carol, "KNOWS", {{"since", Value::int64(2020)}});
    add_edge(g, alice, acme, "WORKS_AT");
    add_edge(g, bob, acme, "WORKS_AT");
    add_edge(g, carol, globex, "WORKS_AT");
    add_edge(g, dave, dave, "KNOWS");
  }
};

// Parses `text` and runs it as a read over `g` with `params`.
inline cypher::QueryResult run_read(const DirGraph& g, std::string_view text,
                                    const ParamMap& params = {}) {
  cypher::CypherQuery query = cypher::parse_query(text);
  cypher::CypherExecutor exec(g, params);
  return cypher::execute_parsed_query(exec, query);
}

}  // namespace tovlex::testing
