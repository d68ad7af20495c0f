// A small graph built the same way on every backend variant, and a dump of everything the
// backend answers about it, so that tests can compare variants answer for answer.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "engine/datatypes/string_interner.h"
#include "engine/graph/storage/backend_stats.h"
#include "engine/graph/storage/graph_backend.h"

namespace tovlex::testing_backend {

// Makes a key from the name alone, without an interner, so the constants below can be set up at
// namespace scope.
inline InternedKey key(std::string_view name) { return InternedKey::from_name(name); }

inline const InternedKey kPerson = key("Person");
inline const InternedKey kCity = key("City");
inline const InternedKey kLivesIn = key("LIVES_IN");
inline const InternedKey kKnows = key("KNOWS");

inline InlineProps props(std::initializer_list<std::pair<const char*, Value>> kv) {
  InlineProps p;
  for (const auto& [k, v] : kv) p.emplace(key(k), v);
  return p;
}

// Covers the type, connection and property names that build_fixture() uses, so that dump() can
// turn keys back into names. A name added to the fixture belongs here as well.
inline StringInterner fixture_interner() {
  StringInterner in;
  for (const char* n : {"Person", "City", "LIVES_IN", "KNOWS", "age", "name", "pop", "type",
                        "since", "git_sha"})
    in.intern(n);
  return in;
}

// City rows: 0 = c0 "Oslo" {pop 700000}, 1 = c1 "Bergen" {pop 280000, type "port"}.
inline Arc<ColumnStore> city_store() {
  auto s = make_arc<ColumnStore>();
  ColumnStore& m = *s.get_mut();
  // Each row is pushed as id, title, then properties, and rows are numbered in push order: Oslo is
  // row 0, Bergen row 1.
  m.push_id(Value::string("c0"));
  m.push_title(Value::string("Oslo"));
  std::vector<KeyValue> r0{{key("pop"), Value::int64(700000)}};
  m.push_row(r0);
  m.push_id(Value::string("c1"));
  m.push_title(Value::string("Bergen"));
  // `type` appears in this row alone, so reading it for Oslo covers a column without a value.
  std::vector<KeyValue> r1{{key("pop"), Value::int64(280000)}, {key("type"), Value::string("port")}};
  m.push_row(r1);
  return s;
}

// Nodes 0..5, edges 0..5; then edge 2 and node 1 (with its edges) are removed:
//   0 Person "p0" "Ann" {age 30, name "Annie", git_sha "x"}   2 City row 0   3 City row 1
//   4 Person "p4" Null {}                                      5 Person "p5" "Eve" {type "vip"}
//   edges: 0 (0->2 LIVES_IN), 4 (4->4 KNOWS self-loop), 5 (4->0 KNOWS {since 2001})
inline void build_fixture(GraphBackend& b) {
  // City nodes carry just their type and a row number; id, title and properties are read from this
  // store.
  b.insert_column_store(kCity, city_store());
  b.add_node(NodeData::inline_node(Value::string("p0"), Value::string("Ann"), kPerson,
                                   props({{"age", Value::int64(30)},
                                          {"name", Value::string("Annie")},
                                          {"git_sha", Value::string("x")}})));
  // Exists to be removed below, which leaves slot 1 vacant beneath occupied ones.
  b.add_node(NodeData::inline_node(Value::string("p1"), Value::null(), kPerson));
  b.add_node(NodeData::columnar(kCity, 0));
  b.add_node(NodeData::columnar(kCity, 1));
  b.add_node(NodeData::inline_node(Value::string("p4"), Value::null(), kPerson));
  b.add_node(NodeData::inline_node(Value::string("p5"), Value::string("Eve"), kPerson,
                                   props({{"type", Value::string("vip")}})));
  b.add_edge(0, 2, EdgeData(kLivesIn));
  b.add_edge(1, 3, EdgeData(kLivesIn));
  b.add_edge(0, 1, EdgeData(kKnows, {{key("since"), Value::int64(1999)}}));
  b.add_edge(1, 0, EdgeData(kKnows));
  b.add_edge(4, 4, EdgeData(kKnows));
  b.add_edge(4, 0, EdgeData(kKnows, {{key("since"), Value::int64(2001)}}));
  // Edge 2 goes first, so removing node 1 takes just edges 1 and 3 with it. The vacant slots then
  // lie between live ones, and later additions reuse them before the arrays grow.
  b.remove_edge(2);
  b.remove_node(1);
}

// The type tag is appended so that values which print alike but differ in type give different
// text. A missing value prints "none", which keeps it apart from a stored Null.
inline std::string show(const std::optional<Value>& v) {
  return v ? v->to_display_string() + "/" + std::to_string(static_cast<int>(v->tag())) : "none";
}

// Everything a backend answers about its nodes and edges, as text.
inline std::string dump(const GraphBackend& b, const StringInterner& interner) {
  std::ostringstream out;
  out << "mode=" << storage_mode_text(b.storage_mode()) << "\n";
  // The fixture's nodes end at 5, so this also asks about vacant slot 1 and about indexes 6 to 8
  // past the end. In larger graphs, nodes from 9 up appear just in the listings and counters
  // below.
  for (std::uint32_t i = 0; i < 9; ++i) {
    out << "node " << i << ": rec=" << (b.node_record(i) != nullptr)
        << " id=" << show(b.node_id(i)) << " title=" << show(b.node_title(i))
        << " age=" << show(b.node_property(i, key("age")))
        << " pop=" << show(b.node_property(i, key("pop")))
        << " idkey=" << show(b.node_property(i, key("id"))) << " text=" << b.node_id_text(i);
    if (auto v = b.node_view(i)) {
      out << " store=" << (v->store != nullptr) << " row=" << v->row
          << " name=" << v->get_field("T", "name", key("name")).to_value().to_display_string()
          << " type=" << v->get_field("T", "type", key("type")).to_value().to_display_string();
      // A columnar record without a store has no property list to read.
      auto named = v->store || !v->record->is_columnar() ? v->named_properties(interner)
                                                          : std::vector<NamedValue>{};
      // Sorted by name, so the order in which a variant lists its properties does not count as a
      // difference.
      std::sort(named.begin(), named.end(),
                [](const NamedValue& a, const NamedValue& c) { return a.name < c.name; });
      for (const auto& nv : named) out << " " << nv.name << "=" << nv.value.to_display_string();
    }
    for (Direction d : {Direction::Outgoing, Direction::Incoming}) {
      out << (d == Direction::Outgoing ? " out[" : " in[");
      // Edges are printed in cursor order, unsorted, so two variants must agree on the order of
      // each adjacency list too.
      EdgeCursor c = b.edges_directed(i, d);
      while (auto e = c.next())
        out << e->edge << ":" << e->source << ">" << e->target << "/" << e->connection_type.value % 97
            << " ";
      out << "]";
      // One filter is narrowed step by step. Outgoing from node 4, which has a self-loop and an
      // edge to node 0, it gives n=2, knows=2, knows_noself=1, to_city=0.
      EdgeCountFilter f{d, std::nullopt, std::nullopt, false};
      out << " n=" << b.count_edges_filtered(i, f);
      f.connection_type = kKnows;
      out << " knows=" << b.count_edges_filtered(i, f);
      f.exclude_self_loops = true;
      out << " knows_noself=" << b.count_edges_filtered(i, f);
      // Both earlier conditions are undone first; otherwise to_city would count KNOWS edges and
      // miss the LIVES_IN edge from node 0 to Oslo.
      f.connection_type.reset();
      f.exclude_self_loops = false;
      f.peer_node_type = kCity;
      out << " to_city=" << b.count_edges_filtered(i, f);
    }
    out << "\n";
  }
  out << "nodes:";
  // The whole-graph walks are separate paths from the per-node queries above, so a removed node or
  // edge could surface here alone.
  NodeIndexIter ni = b.node_indices();
  while (auto i = ni.next()) out << " " << *i;
  out << "\nedges:";
  EdgeIndexIter ei = b.edge_indices();
  while (auto e = ei.next()) out << " " << *e;
  out << "\nall:";
  AllEdgesIter ae = b.all_edges();
  while (auto e = ae.next()) out << " " << std::get<0>(*e) << ">" << std::get<1>(*e);
  GraphInfo info = graph_info(b, GraphInfoSources{&interner, 2, 0, 0, nullptr});
  out << "\ninfo: " << info.node_count << " " << info.node_capacity << " " << info.node_tombstones
      << " " << info.edge_count << " " << info.edge_capacity << " " << info.edge_tombstones << " "
      << info.fragmentation_ratio << " " << info.columnar_total_rows << " "
      << info.columnar_is_mapped << "\n";
  return out.str();
}

}  // namespace tovlex::testing_backend
