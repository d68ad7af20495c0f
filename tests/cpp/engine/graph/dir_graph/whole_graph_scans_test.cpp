// Lookup tables, connection properties and the edge property rule scan, each answered on a
// memory graph and again after the same graph is converted to disk.
#include <algorithm>
#include <map>
#include <set>
#include <ranges>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dir_graph_fixture.h"
#include "engine/datatypes/value_debug.h"
#include "engine/graph/dir_graph/connection_endpoint_types.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/edge_rule_scan.h"
#include "engine/graph/storage/node_lookup_tables.h"
#include "engine/util/error.h"

namespace tovlex {
namespace whole_graph_scans_test {

using testing::add_node;

// Builds small graphs by hand, fixes the expected answer once, and checks it first in memory and
// then after `enable_disk_mode_scratch` has converted the same graph in place. The checks sit in
// lambdas that read the graph by reference, so each call sees whatever backend is current. Node
// numbers noted while building are compared again after the conversion, which must therefore keep
// them. The lookup test also passes through a fork and a recording wrapper, while the class
// expansion test needs only an ontology.
Value I(std::int64_t v) { return Value::int64(v); }
Value S(const char* v) { return Value::string(v); }

// Writes straight to the backend, interning the type and the keys in the graph's own interner.
// `props` is taken by value so that its values can be moved out. The returned edge number is what
// `remove_edge` takes.
std::uint32_t scan_edge(DirGraph& g, std::uint32_t a, std::uint32_t b, const char* type,
                        std::vector<std::pair<const char*, Value>> props) {
  EdgeData d(g.interner.intern(type));
  for (auto& [k, v] : props) d.properties.emplace_back(g.interner.intern(k), std::move(v));
  return g.backend.add_edge(a, b, std::move(d));
}

// The tables as sorted "key->node" texts.
std::vector<std::string> table_rows(const NodeIndexByValue& table) {
  // The node number is part of each row, so a key that maps to the wrong one of two nodes shows
  // up. Sorting makes the table's iteration order irrelevant.
  std::vector<std::string> out;
  for (const auto& [key, node] : table) out.push_back(fmt::format("{}->{}", value_debug_text(key), node));
  std::sort(out.begin(), out.end());
  return out;
}

// Each node is one case for the tables: a shared title, an id of another value type, a null id and
// a removed node.
struct LookupFixture {
  DirGraph g;
  std::uint32_t ann1 = 0, ann2 = 0, str_id = 0, no_id = 0, gone = 0;
  LookupFixture() {
    ann1 = add_node(g, "Person", I(1), {}, S("Ann"));
    add_node(g, "Pet", I(1), {}, S("Ann"));  // another type sharing an id and a title
    // Shares its title with `ann1` and is added later, so "Ann" must resolve to this node.
    ann2 = add_node(g, "Person", I(2), {}, S("Ann"));
    // The string "1" beside the integer 1 must stay a separate id key.
    str_id = add_node(g, "Person", S("1"), {}, S("Bo"));
    no_id = add_node(g, "Person", Value::null(), {}, S("Cy"));
    gone = add_node(g, "Person", I(9), {}, S("Gone"));
    // Neither id 9 nor the title "Gone" may appear in the tables after this.
    g.remove_nodes({gone});
  }
};

TEST(WholeGraphScans, LookupTablesOnMemoryAndDisk) {
  LookupFixture f;
  auto row = [](const Value& key, std::uint32_t node) {
    return fmt::format("{}->{}", value_debug_text(key), node);
  };
  // Four live Person nodes give four id rows, the null id included. The Pet with id 1 must not
  // replace `ann1`.
  const std::vector<std::string> ids = {row(I(1), f.ann1), row(I(2), f.ann2),
                                        row(S("1"), f.str_id), row(Value::null(), f.no_id)};
  // Four live nodes give only three titles, because the two "Ann" nodes share one key.
  const std::vector<std::string> titles = {row(S("Ann"), f.ann2), row(S("Bo"), f.str_id),
                                           row(S("Cy"), f.no_id)};
  auto expect_tables = [&](const char* where) {
    SCOPED_TRACE(where);
    const NodeLookupTables t = node_lookup_tables(f.g.backend, "Person");
    EXPECT_EQ(t.node_type, "Person");
    std::vector<std::string> want_ids = ids;
    std::sort(want_ids.begin(), want_ids.end());
    std::vector<std::string> want_titles = titles;
    std::sort(want_titles.begin(), want_titles.end());
    EXPECT_EQ(table_rows(t.ids), want_ids);
    EXPECT_EQ(table_rows(t.titles), want_titles);
    // No id equals "Ann", so this answer has to come from the titles.
    EXPECT_EQ(calc_value_lookup(t, S("Ann")), f.ann2);
    EXPECT_EQ(calc_value_lookup(t, S("Nobody")), std::nullopt);
    // An unknown type gives empty tables, whereas the empty type name below throws.
    const NodeLookupTables none = node_lookup_tables(f.g.backend, "Nope");
    EXPECT_TRUE(none.ids.empty());
    EXPECT_EQ(calc_value_lookup(none, S("Ann")), std::nullopt);
    try {
      node_lookup_tables(f.g.backend, "");
      ADD_FAILURE() << "an empty type name was accepted";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.message(), "Node type cannot be empty");
    }
  };
  expect_tables("memory");
  {
    // A fork over the same graph reads its base, then the nodes appended to it.
    GraphBackend fork = GraphBackend::forked(std::get<Arc<MemoryGraph>>(f.g.backend.variant()));
    ASSERT_TRUE(fork.is_forked());
    const NodeLookupTables base = node_lookup_tables(fork, "Person");
    EXPECT_EQ(table_rows(base.ids), table_rows(node_lookup_tables(f.g.backend, "Person").ids));
    // Reuses id 1, which `ann1` already holds, under a new title. The id key must move to the new
    // node while the titles grow from three to four.
    const std::uint32_t added = fork.add_node(NodeData::inline_node(
        I(1), S("Dee"), InternedKey::from_name("Person"), InlineProps{}));
    const NodeLookupTables grown = node_lookup_tables(fork, "Person");
    EXPECT_EQ(grown.ids.at(I(1)), added);  // the later node wins
    EXPECT_EQ(calc_value_lookup(grown, S("Dee")), added);
    EXPECT_EQ(grown.titles.size(), base.titles.size() + 1);
  }
  f.g.backend = GraphBackend::recording(std::move(f.g.backend));
  ASSERT_EQ(f.g.backend.kind(), GraphBackend::Kind::Recording);
  // The expected rows are unchanged, so this also shows that the node appended to the fork did not
  // reach the base graph.
  expect_tables("through a capture wrapper");
  // The wrapper comes off first, so the conversion starts from the plain memory graph.
  f.g.backend.unwrap_recording();
  ASSERT_EQ(f.g.enable_disk_mode_scratch(), std::nullopt);
  expect_tables("disk");
}

TEST(WholeGraphScans, ConnectionPropertiesOfAListAgainstAFixedNode) {
  DirGraph g;
  const std::uint32_t hub = add_node(g, "Hub", I(0));
  const std::uint32_t both = add_node(g, "Leaf", I(1));
  const std::uint32_t in_only = add_node(g, "Leaf", I(2));
  const std::uint32_t loose = add_node(g, "Leaf", I(3));
  const std::uint32_t shadow = add_node(g, "Leaf", I(4));
  // `both` has an edge in each direction. Only the one leaving the hub may be reported, so this
  // one must stay hidden.
  scan_edge(g, both, hub, "BACK", {{"w", I(1)}});
  scan_edge(g, hub, both, "OUT", {{"w", I(2)}});
  // With no edge from the hub to this node, the scan falls back to the edge that runs into the
  // hub.
  scan_edge(g, in_only, hub, "IN", {{"w", I(3)}});
  scan_edge(g, hub, shadow, "OWN", {{"connection_type", S("mine")}});
  // Starts with the node that has no edge, so the scan must skip it and go on rather than stop.
  // The rows are compared in list order.
  const std::vector<std::uint32_t> list = {loose, both, in_only, shadow};

  auto rows = [&] {
    std::vector<std::string> out;
    // `next` uses the scan up, so each call of `rows` starts a new one on the current backend.
    CalcNodeListScan scan(list, hub, g.backend, g.interner);
    while (auto m = scan.next()) {
      // An ordered map puts `connection_type` before `w`, the order in which `text` writes them.
      std::map<std::string, std::string> sorted;
      for (const auto& [k, v] : *m) sorted[k] = value_debug_text(v);
      out.push_back(fmt::format("{}", fmt::join(sorted | std::views::transform([](const auto& kv) {
                                                  return kv.first + "=" + kv.second;
                                                }),
                                                ",")));
    }
    return out;
  };
  auto text = [](const char* type, std::optional<std::int64_t> w) {
    std::string out = "connection_type=" + value_debug_text(S(type));
    if (w) out += ",w=" + value_debug_text(I(*w));
    return out;
  };
  // `loose` has no edge; `both` reports the edge from the hub; the edge's own connection_type
  // property gives way to the type name.
  const std::vector<std::string> want = {text("OUT", 2), text("IN", 3), text("OWN", std::nullopt)};
  EXPECT_EQ(rows(), want);
  ASSERT_EQ(g.enable_disk_mode_scratch(), std::nullopt);
  EXPECT_EQ(rows(), want);
}

// A declaration over KNOWS, and the findings as "source->target:a,b[exempt]" texts.
std::vector<std::string> finding_rows(const std::vector<EdgePropertyFinding>& findings) {
  // Left unsorted on purpose of comparison: the order of the findings and of their failed
  // properties is part of what is checked.
  std::vector<std::string> out;
  for (const EdgePropertyFinding& f : findings)
    out.push_back(fmt::format("{}->{}:{}{}", f.source, f.target, fmt::join(f.failed_properties, ","),
                              f.exempt ? " exempt" : ""));
  return out;
}

TEST(WholeGraphScans, EdgePropertyRulesOnMemoryAndDisk) {
  DirGraph g;
  OntologyStore ontology;
  ontology.classes["Vehicle"];
  ontology.classes["Car"].is_a = "Vehicle";
  ontology.classes["Sedan"].is_a = "Car";
  ontology.classes["Person"];
  g.ontology = make_arc<OntologyStore>(ontology);

  // Sedan is two steps below Vehicle, so the exemption must reach it through Car.
  const std::uint32_t car = add_node(g, "Sedan", I(1));
  const std::uint32_t person = add_node(g, "Person", I(2));
  const std::uint32_t vehicle = add_node(g, "Vehicle", I(3));
  // 0: neither since nor role
  scan_edge(g, car, person, "KNOWS", {{"weight", S("heavy")}});
  // 1: since Null, role a string
  scan_edge(g, person, car, "KNOWS", {{"since", Value::null()}, {"role", S("r")}, {"weight", Value::null()}});
  // another type is never looked at
  scan_edge(g, person, car, "OWNS", {});
  // 3: deleted
  const std::uint32_t deleted = scan_edge(g, person, vehicle, "KNOWS", {});
  ASSERT_TRUE(g.backend.remove_edge(deleted).has_value());
  // 4: passes the required check; fails three typed properties, reported in name order
  scan_edge(g, vehicle, person, "KNOWS",
            {{"since", I(1)}, {"role", S("x")}, {"b", S("t")}, {"a", S("t")}, {"weight", I(5)}});

  RelationshipDecl decl;
  // `since` is named twice but must be reported once per edge.
  decl.required_properties = {"since", "since", "role"};
  decl.property_types = {{"b", "integer"}, {"weight", "float"}, {"a", "boolean"}, {"since", "date"}};
  // Covers the required check only, so the type findings carry no exempt mark, even for the same
  // sources.
  decl.exempt["required_properties"] = {"Vehicle"};

  auto expect_findings = [&](const char* where) {
    SCOPED_TRACE(where);
    // Edge 0 lacks both properties and is still listed, marked exempt. Edge 1 fails on `since`
    // alone, since a null counts as missing.
    EXPECT_EQ(finding_rows(rule_edge_scan(g, "KNOWS", decl, kRequiredPropertiesCheck)),
              (std::vector<std::string>{fmt::format("{}->{}:since,role exempt", car, person),
                                        fmt::format("{}->{}:since", person, car)}));
    // Edge 1 is absent because null values pass the type check. On edge 4 the integer 5 is
    // accepted as a float, leaving `a`, `b` and `since`.
    EXPECT_EQ(finding_rows(rule_edge_scan(g, "KNOWS", decl, kPropertyTypesCheck)),
              (std::vector<std::string>{fmt::format("{}->{}:weight", car, person),
                                        fmt::format("{}->{}:a,b,since", vehicle, person)}));
    EXPECT_TRUE(rule_edge_scan(g, "NOPE", decl, kRequiredPropertiesCheck).empty());
  };
  expect_findings("memory");
  ASSERT_EQ(g.enable_disk_mode_scratch(), std::nullopt);
  expect_findings("disk");
}

TEST(WholeGraphScans, EndpointTypesOfAConnectionType) {
  DirGraph g;
  const std::uint32_t ann = add_node(g, "Person", I(1));
  const std::uint32_t acme = add_node(g, "Company", I(2));
  const std::uint32_t oslo = add_node(g, "City", I(3));
  const std::uint32_t gone = add_node(g, "Ghost", I(4));
  scan_edge(g, ann, oslo, "LOCATED_IN", {});
  scan_edge(g, acme, oslo, "LOCATED_IN", {});
  // Runs the other way under another type. If the type were ignored, City would join the sources
  // and Company the targets.
  scan_edge(g, oslo, acme, "HOSTS", {});
  // The Ghost node stays but loses its only edge, so its type must not be among the targets.
  const std::uint32_t removed = scan_edge(g, oslo, gone, "LOCATED_IN", {});
  ASSERT_TRUE(g.backend.remove_edge(removed).has_value());
  auto expect_types = [&](const char* where) {
    SCOPED_TRACE(where);
    const ConnectionEndpointTypes located = connection_endpoint_types(g, "LOCATED_IN");
    EXPECT_EQ(located.source_types, (std::set<std::string>{"Company", "Person"}));
    // Two source types leave the single type unset; the lone target type City fills its
    // counterpart.
    EXPECT_EQ(located.single_source_type, std::nullopt);
    EXPECT_EQ(located.target_types, (std::set<std::string>{"City"}));
    EXPECT_EQ(located.single_target_type, std::optional<std::string>("City"));
    EXPECT_EQ(connection_endpoint_types(g, "NONE"), ConnectionEndpointTypes{});
  };
  expect_types("memory");
  ASSERT_EQ(g.enable_disk_mode_scratch(), std::nullopt);
  expect_types("disk");
}

TEST(WholeGraphScans, ExemptClassesExpandToTheirDescendants) {
  OntologyStore o;
  o.classes["Vehicle"];
  o.classes["Car"].is_a = "Vehicle";
  o.classes["Sedan"].is_a = "Car";
  o.classes["Boat"];
  // Declared after Sedan but expected before Car, so the expansion does not follow the order of
  // these lines.
  o.classes["Bike"].is_a = "Vehicle";
  auto expand = [](const TextList& names, const OntologyStore* ontology) {
    std::vector<std::string> out;
    ExemptClassExpansion it(names, ontology);
    while (auto n = it.next()) out.push_back(*n);
    return out;
  };
  // Ghost is not in the ontology and must come through unchanged.
  const TextList classes = {"Vehicle", "Boat", "Ghost"};
  EXPECT_EQ(expand(classes, &o),
            (std::vector<std::string>{"Vehicle", "Bike", "Car", "Sedan", "Boat", "Ghost"}));
  // Without an ontology nothing expands, and the names come back as given.
  EXPECT_EQ(expand(classes, nullptr), (std::vector<std::string>{"Vehicle", "Boat", "Ghost"}));
  EXPECT_EQ(ontology_check_name(3), std::optional<std::string_view>("required_properties"));
  EXPECT_EQ(ontology_check_name(8), std::nullopt);
}

}  // namespace whole_graph_scans_test
}  // namespace tovlex
