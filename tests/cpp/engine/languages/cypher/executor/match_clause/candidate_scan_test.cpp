/*
 * Compares the node scans of a pattern match with a slow reference that tests live nodes one at a
 * time. make_graph builds one mixed graph in several storage forms, with or without indexes, and
 * pattern and props describe what to look for; the scan's answer must equal brute_force whichever
 * access path it takes. Further tests pin that path down through the key-table caches and the
 * column filter, and cover writes, bound variables, limits and the endpoint cache. Many expected
 * values are literal node numbers, so the order in which the graphs add their nodes must not
 * change.
 */
#include "engine/languages/cypher/executor/match_clause/candidate_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

#include "engine/datatypes/value_compare.h"
#include "engine/graph/dir_graph/dir_graph_fixture.h"
#include "engine/languages/cypher/ast/membership_set.h"

namespace tovlex {
namespace candidate_scan_test {

using testing::add_node;
using M = PropertyMatcher;
using Nodes = std::vector<std::uint32_t>;

// Indexed with i % 3 below, so Person 0 lives in Oslo, 1 in Rome, 2 in Lima, 3 in Oslo again.
const char* const kCities[] = {"Oslo", "Rome", "Lima"};

// Where the graph keeps its nodes. A mapped graph answers string equality and prefix conditions
// from key tables of its inline values: typed tables always, global tables only while no type
// keeps a column store, so one mapped variant leaves the Cities out.
struct Storage {
  const char* name;
  bool mapped;
  bool cities;
};
// Tests pick entries by position: 0 is the default of make_graph and 2 the mapped graph without
// column stores. Add new entries at the end.
const Storage kStorages[] = {{"memory", false, true}, {"mapped", true, true}, {"mapped, no stores", true, false}};

// Persons, Robots (some labelled Person and Admin), Cars and Trucks under the parent type
// Vehicle, with a few vacant slots.
Arc<DirGraph> make_graph(bool with_indexes, Storage storage = kStorages[0]) {
  // Node numbers follow the order of insertion: Persons 0 to 119, Robots 120 to 159, Cars and
  // Trucks 160 to 179, then the 30 Cities if wanted, then the Bus, which is 210 with Cities and
  // 180 without.
  auto slot = make_arc<DirGraph>();
  DirGraph& g = *slot.get_mut();
  // The backend is swapped before the first node goes in; a later swap would drop the nodes added
  // so far.
  if (storage.mapped) g.backend = GraphBackend::mapped(make_arc<MappedGraph>());
  for (int i = 0; i < 120; ++i) {
    // The same number is stored in three kinds, so equality has to work across them: score 3 is an
    // int64 on Person 3, a float64 on Person 10 and a unique id on Person 17.
    Value score = i % 3 == 0 ? Value::int64(i % 7) : i % 3 == 1 ? Value::float64(i % 7) : Value::unique_id(i % 7);
    add_node(g, "Person", Value::int64(i),
             {{"age", Value::int64(i % 50)}, {"city", Value::string(kCities[i % 3])}, {"score", score}},
             Value::string("p" + std::to_string(i)));
  }
  // Robot ids repeat Person ids, so an id is not unique across types: without a label, id 5 means
  // both node 5 and node 125.
  for (int i = 0; i < 40; ++i) {
    add_node(g, "Robot", Value::int64(i), {{"age", Value::int64(i % 10)}},
             Value::string("r" + std::to_string(i)));
  }
  for (int i = 0; i < 20; ++i) {
    // Both types get both makes: i % 4 gives a VW Truck, a VW Car, a Volvo Truck and a Volvo Car
    // in turn. A condition on the make therefore cannot be answered from one subtype alone.
    add_node(g, i % 2 ? "Car" : "Truck", Value::int64(1000 + i),
             {{"make", Value::string(i % 4 < 2 ? "VW" : "Volvo")}});
  }
  // Cities keep their properties in a column store.
  if (storage.cities) {
    const InternedKey city = g.interner.intern("City");
    auto store = make_arc<ColumnStore>();
    ColumnStore& m = *store.get_mut();
    // Id, title and property row are pushed once per round, so position i means the same City in
    // each column.
    for (int i = 0; i < 30; ++i) {
      m.push_id(Value::string("c" + std::to_string(i)));
      m.push_title(Value::string(kCities[i % 3]));
      std::vector<KeyValue> row{{g.interner.intern("pop"), Value::int64(i * 1000)}};
      // The other Cities have no kind at all, which covers a missing value in a column: 8 of 30
      // are ports.
      if (i % 4 == 0) row.emplace_back(g.interner.intern("kind"), Value::string("port"));
      m.push_row(row);
    }
    g.backend.insert_column_store(city, store);
    for (std::uint32_t row = 0; row < 30; ++row) {
      // A columnar node holds its type and row number instead of values. The backend does not know
      // the type index, so the node is entered there by hand; a typed scan would miss it
      // otherwise.
      type_index_entry(g.type_indices, "City").push_back(g.backend.add_node(NodeData::columnar(city, row)));
    }
  }
  // A Bus is no subtype of Vehicle but carries it as a label.
  const std::uint32_t bus = add_node(g, "Bus", Value::int64(2000), {{"make", Value::string("VW")}});
  // Reaches Vehicle through a label, while Cars and Trucks reach it through the parent table set
  // next. A scan for Vehicle has to combine the two ways.
  g.add_node_label(bus, g.interner.intern("Vehicle"));
  g.parent_types_mut()["Car"] = "Vehicle";
  g.parent_types_mut()["Truck"] = "Vehicle";
  // Vacant slots in the middle of the Persons.
  for (std::uint32_t n : {11u, 12u}) g.backend.remove_node(n);
  // Removing a node from the backend leaves its number in the type's list, so it is taken out here
  // as well.
  for (std::uint32_t n : {11u, 12u}) {
    auto& list = type_index_entry(g.type_indices, "Person");
    list.erase(std::find(list.begin(), list.end(), n));
  }
  std::vector<std::uint32_t> admins;
  // Multiples of 9 below 160, which spread over Persons and Robots and miss the vacant slots 11
  // and 12.
  for (std::uint32_t n = 0; n < 160; n += 9) admins.push_back(n);
  g.add_labels(admins, g.interner.intern("Admin"));
  // These four are Persons by label and not by type, so a Person scan that reads just the type's
  // own list would lose them.
  std::vector<std::uint32_t> robots_as_people{120, 123, 127, 130};
  g.add_labels(robots_as_people, InternedKey::from_name("Person"));

  // Indexes are built last, once nodes, removals and labels are in place. Some properties used
  // below, such as a Person's title or a City's kind, get none, so the indexed graph exercises the
  // fallback as well.
  if (with_indexes) {
    for (const char* p : {"age", "city", "score"}) testing::build_property_index(g, "Person", p);
    testing::build_property_index(g, "Robot", "age");
    testing::build_property_index(g, "Car", "make");
    testing::build_property_index(g, "Truck", "make");
    testing::build_composite_index(g, "Person", {"age", "city"});
    testing::build_range_index(g, "Person", "age");
    testing::build_range_index(g, "Robot", "age");
    testing::build_property_index(g, "City", "pop");
    testing::build_range_index(g, "City", "pop");
    testing::build_property_index(g, "City", "id");
  }
  return slot;
}

PropertyMatcherMap props(std::initializer_list<std::pair<const char*, M>> entries) {
  PropertyMatcherMap m;
  for (const auto& [k, v] : entries) m.emplace(k, v);
  return m;
}

M in_list(std::vector<Value> v) { return M(M::In{cypher::MembershipSet(std::move(v))}); }

NodePattern pattern(std::optional<std::string> type, std::optional<PropertyMatcherMap> p = std::nullopt,
                    std::vector<std::string> extra = {},
                    std::optional<std::vector<std::string>> alt = std::nullopt) {
  NodePattern n;
  n.variable = "n";
  n.node_type = std::move(type);
  n.properties = std::move(p);
  n.extra_labels = std::move(extra);
  n.alt_labels = std::move(alt);
  // With an alternation node_type repeats its first label. Code that looks at node_type alone
  // would answer for that label and lose the others, so alt_labels has to be checked first, as
  // brute_force does.
  if (n.alt_labels && !n.alt_labels->empty()) n.node_type = n.alt_labels->front();
  return n;
}

// The reference answer: every live node tested against the pattern, one condition at a time.
Nodes brute_force(const NodeScanContext& ctx, const NodePattern& p) {
  const DirGraph& g = *ctx.graph;
  // Callers compare this list with a sorted scan result without sorting it, so it relies on the
  // backend handing out node numbers in ascending order.
  Nodes out;
  NodeIndexIter it = g.backend.node_indices();
  while (auto n = it.next()) {
    const std::vector<InternedKey> labels = g.node_labels(*n);
    auto has = [&](const std::string& l) {
      return std::find(labels.begin(), labels.end(), InternedKey::from_name(l)) != labels.end();
    };
    // An alternation needs one of its labels on the node itself; the parent table is consulted for
    // a single label only.
    if (p.alt_labels) {
      if (std::none_of(p.alt_labels->begin(), p.alt_labels->end(), has)) continue;
    } else if (p.node_type && !has(*p.node_type)) {
      // A parent type also stands for the nodes of its subtypes.
      auto parent = g.parent_types->find(g.interner.resolve(labels[0]));
      // The node's first label is its type. For a Car that is "Car", whose parent "Vehicle" fits
      // the pattern; the lookup goes one level up and no further.
      if (parent == g.parent_types->end() || parent->second != *p.node_type) continue;
    }
    if (!std::all_of(p.extra_labels.begin(), p.extra_labels.end(), has)) continue;
    bool ok = true;
    const auto view = g.backend.node_view(*n);
    for (const auto& [name, m] : p.properties.value_or(PropertyMatcherMap{})) {
      // Id and title live outside the properties and are read separately. An absent property
      // counts as Null, so the conditions below need no case of their own for it.
      Value v = name == "id" ? view->id() : name == "title" ? view->title()
                                          : view->property(InternedKey::from_name(name)).value_or(Value::null());
      // A Null value is made incomparable before the comparison is tried, so it meets neither a
      // bound nor a range.
      auto cmp = [&](const Value& b) { return v.is_null() ? CompareOutcome::Incomparable : value_compare(v, b); };
      if (const auto* e = m.as<M::Equals>()) {
        ok = value_equals_coerced(v, e->value);
      } else if (const auto* e = m.as<M::EqualsParam>()) {
        // A pattern with a parameter needs ctx.params set, with the name present.
        ok = value_equals_coerced(v, ctx.params->at(e->name));
      } else if (const auto* in = m.as<M::In>()) {
        ok = std::any_of(in->values.values().begin(), in->values.values().end(),
                         [&](const Value& x) { return value_equals_coerced(v, x); });
      } else if (const auto* c = m.as<M::GreaterThan>()) {
        ok = cmp(c->value) == CompareOutcome::Greater;
      } else if (const auto* c = m.as<M::LessThan>()) {
        ok = cmp(c->value) == CompareOutcome::Less;
      } else if (const auto* r = m.as<M::Range>()) {
        // The inclusive flags matter only on equality: the range from 3 (included) to 5 (excluded)
        // takes Robots aged 3 and 4.
        const auto lo = cmp(r->lower), hi = cmp(r->upper);
        ok = (lo == CompareOutcome::Greater || (r->lower_inclusive && lo == CompareOutcome::Equal)) &&
             (hi == CompareOutcome::Less || (r->upper_inclusive && hi == CompareOutcome::Equal));
      } else if (const auto* s = m.as<M::StartsWith>()) {
        ok = v.is_string() && v.as_str().starts_with(s->text);
      } else if (const auto* s = m.as<M::EndsWith>()) {
        ok = v.is_string() && v.as_str().ends_with(s->text);
      } else {
        // Reports the gap without stopping the run. A matcher kind new to the cases needs its own
        // branch above.
        ADD_FAILURE() << "condition not covered by the reference";
      }
      if (!ok) break;
    }
    if (ok) out.push_back(*n);
  }
  return out;
}

// Scans may answer in the order of an index or table, so results are sorted where just the set of
// nodes matters.
Nodes sorted(Nodes v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(NodeCandidateScan, EveryPatternShapeEqualsTheFilteredScan) {
  // A float parameter against int64 ages: 7.0 must find the Robots aged 7, nodes 127, 137, 147 and
  // 157.
  const absl::flat_hash_map<std::string, Value> params{{"p", Value::float64(7.0)}};
  struct Case {
    const char* what;
    NodePattern p;
  };
  // The values are chosen so that near misses exist. Rome and age 13 meet on Person 13 alone: 63
  // lives in Oslo and 113 in Lima. The IN list on id names 3 twice, and with age below 2 just
  // Person 1 remains.
  const std::vector<Case> cases = {
      {"equality", pattern("Person", props({{"age", M(M::Equals{Value::int64(30)})}}))},
      {"equality across numeric kinds", pattern("Person", props({{"score", M(M::Equals{Value::float64(3.0)})}}))},
      {"equality on a string", pattern("Person", props({{"city", M(M::Equals{Value::string("Rome")})}}))},
      {"composite", pattern("Person", props({{"city", M(M::Equals{Value::string("Rome")})},
                                             {"age", M(M::Equals{Value::int64(13)})}}))},
      {"composite and a range", pattern("Person", props({{"city", M(M::Equals{Value::string("Rome")})},
                                                         {"age", M(M::Equals{Value::int64(13)})},
                                                         {"score", M(M::GreaterThan{Value::int64(2)})}}))},
      {"IN", pattern("Person", props({{"age", in_list({Value::int64(1), Value::float64(2.0), Value::int64(99)})}}))},
      {"IN on id", pattern("Person", props({{"id", in_list({Value::int64(3), Value::int64(1), Value::int64(3)})},
                                            {"age", M(M::LessThan{Value::int64(2)})}}))},
      {"empty IN", pattern("Person", props({{"age", in_list({})}}))},
      {"range", pattern("Person", props({{"age", M(M::GreaterThan{Value::float64(45.5)})}}))},
      {"closed range", pattern("Robot", props({{"age", M(M::Range{Value::int64(3), true, Value::int64(5), false})}}))},
      {"prefix", pattern("Person", props({{"title", M(M::StartsWith{"p1"})}}))},
      {"parameter", pattern("Robot", props({{"age", M(M::EqualsParam{"p"})}}))},
      {"no label", pattern(std::nullopt, props({{"age", M(M::Equals{Value::int64(7)})}}))},
      {"no label, no condition", pattern(std::nullopt)},
      {"no label, id", pattern(std::nullopt, props({{"id", M(M::Equals{Value::int64(5)})}}))},
      {"alternation", pattern(std::nullopt, props({{"age", M(M::Equals{Value::int64(7)})}}), {},
                              std::vector<std::string>{"Person", "Robot"})},
      {"alternation without index", pattern(std::nullopt, props({{"make", M(M::Equals{Value::string("VW")})}}), {},
                                            std::vector<std::string>{"Car", "Person"})},
      {"alternation, no condition", pattern(std::nullopt, std::nullopt, {"Admin"},
                                            std::vector<std::string>{"Car", "Robot"})},
      {"parent type", pattern("Vehicle", props({{"make", M(M::Equals{Value::string("VW")})}}))},
      {"parent type, other condition", pattern("Vehicle", props({{"make", M(M::StartsWith{"Vo"})}}))},
      {"parent type, no condition", pattern("Vehicle")},
      {"extra label", pattern("Person", props({{"age", M(M::Equals{Value::int64(9)})}}), {"Admin"})},
      {"label only", pattern("Person", std::nullopt, {"Admin"})},
      {"id and another condition", pattern("Person", props({{"id", M(M::Equals{Value::int64(5)})},
                                                            {"age", M(M::Equals{Value::int64(6)})}}))},
      {"id alone", pattern("Person", props({{"id", M(M::Equals{Value::int64(5)})}}))},
      {"columnar equality", pattern("City", props({{"pop", M(M::Equals{Value::float64(4000.0)})}}))},
      {"columnar string", pattern("City", props({{"kind", M(M::Equals{Value::string("port")})}}))},
      {"columnar range and title", pattern("City", props({{"pop", M(M::GreaterThan{Value::int64(9000)})},
                                                          {"title", M(M::Equals{Value::string("Rome")})}}))},
      {"columnar id", pattern("City", props({{"id", M(M::Equals{Value::string("c7")})}}))},
      {"unknown type", pattern("Nobody", props({{"age", M(M::Equals{Value::int64(5)})}}))},
      {"string prefix", pattern("Person", props({{"city", M(M::StartsWith{"R"})}}))},
      {"string prefix and a range", pattern("Person", props({{"city", M(M::StartsWith{"Li"})},
                                                             {"age", M(M::LessThan{Value::int64(20)})}}))},
      {"string equality and a range", pattern("Person", props({{"city", M(M::Equals{Value::string("Oslo")})},
                                                               {"age", M(M::GreaterThan{Value::int64(40)})}}))},
      {"string equality, extra label", pattern("Person", props({{"city", M(M::Equals{Value::string("Oslo")})}}), {"Admin"})},
      {"no label, string", pattern(std::nullopt, props({{"make", M(M::Equals{Value::string("VW")})}}))},
      {"no label, string and more", pattern(std::nullopt, props({{"city", M(M::Equals{Value::string("Rome")})},
                                                                 {"age", M(M::LessThan{Value::int64(10)})}}))},
      {"no label, prefix", pattern(std::nullopt, props({{"make", M(M::StartsWith{"Vol"})}}))},
      {"no label, suffix", pattern(std::nullopt, props({{"city", M(M::EndsWith{"ma"})}}))},
      {"parent type, string", pattern("Vehicle", props({{"make", M(M::Equals{Value::string("Volvo")})}}))},
  };
  for (const Storage& storage : kStorages) {
    for (bool with_indexes : {false, true}) {
      // One graph serves all cases of a storage and index setting, so tables cached by one case
      // are still there for the next, and a stale or wrong one shows up.
      Arc<DirGraph> g = make_graph(with_indexes, storage);
      NodeScanContext ctx;
      ctx.graph = g.get();
      ctx.params = &params;
      for (const auto& c : cases) {
        const std::string what = c.what;
        // Without Cities these would match nothing and trip the check for unexpected empty answers
        // below.
        if (!storage.cities && what.starts_with("columnar")) continue;
        const std::string where = what + " (" + storage.name + (with_indexes ? ", indexed)" : ", scan)");
        NodeScanResult got = g->scan_nodes_indexed(ctx, c.p);
        ASSERT_TRUE(got.ok()) << where;
        const Nodes want = brute_force(ctx, c.p);
        const bool empty_by_design =
            what == "empty IN" || what == "unknown type" || what == "id and another condition";
        // Two empty lists would agree whatever the scan does, so a case must find something unless
        // it is meant to be empty. Id 5 with age 6 is such a case, as Person 5 is 5 years old.
        EXPECT_EQ(want.empty(), empty_by_design) << where;
        EXPECT_EQ(sorted(got.nodes), want) << where;
        EXPECT_EQ(std::set<std::uint32_t>(got.nodes.begin(), got.nodes.end()).size(), got.nodes.size())
            << where << ": no node twice";
      }
    }
  }
}

// Call this on a mapped graph only, because the result of as_mapped is dereferenced directly.
const MappedGraph& mapped_of(const DirGraph& g) { return *g.backend.innermost().as_mapped(); }

// The string conditions above must be answered by the key tables, not by a scan that happens to
// agree: the caches show which tables the scans built.
TEST(NodeCandidateScan, MappedStringConditionsUseTheKeyTables) {
  // The variant without column stores is needed here, since the global table checked below is not
  // used while a type keeps one.
  Arc<DirGraph> g = make_graph(false, kStorages[2]);
  NodeScanContext ctx;
  ctx.graph = g.get();
  // Of 120 Persons a third live in Rome, and the removed 11 and 12 are from Lima and Oslo, so 40
  // remain.
  EXPECT_EQ(g->scan_nodes_indexed(ctx, pattern("Person", props({{"city", M(M::StartsWith{"Ro"})}}))).nodes.size(), 40u);
  EXPECT_TRUE(mapped_of(*g).typed_key_cache().contains({"Person", "city"}));
  const auto vw = pattern(std::nullopt, props({{"make", M(M::Equals{Value::string("VW")})}}));
  // Ten vehicles and the Bus, which is node 180 because this graph has no Cities. The list is
  // compared unsorted, so ascending order is part of the check.
  EXPECT_EQ(g->scan_nodes_indexed(ctx, vw).nodes, (Nodes{160, 161, 164, 165, 168, 169, 172, 173, 176, 177, 180}));
  EXPECT_TRUE(mapped_of(*g).global_key_cache().contains("make"));
  // A memory graph never builds key tables.
  Arc<DirGraph> memory = make_graph(false, kStorages[0]);
  // The context is pointed at the second graph; forgetting this would scan one graph and inspect
  // the other.
  ctx.graph = memory.get();
  memory->scan_nodes_indexed(ctx, pattern("Person", props({{"city", M(M::StartsWith{"Ro"})}})));
  EXPECT_FALSE(memory->backend.innermost().as_memory()->typed_key_cache().contains({"Person", "city"}));
}

// Writes after the tables were built: each lookup must see the change.
TEST(NodeCandidateScan, KeyTableAnswersFollowWrites) {
  // Equality and prefix, with and without a type, so both kinds of table are used. The Robot probe
  // starts out empty, as no Robot has a city, and gains a node when one is created in Rome.
  const NodePattern probes[] = {
      pattern("Person", props({{"city", M(M::Equals{Value::string("Rome")})}})),
      pattern("Person", props({{"city", M(M::StartsWith{"Ro"})}})),
      pattern(std::nullopt, props({{"city", M(M::Equals{Value::string("Rome")})}})),
      pattern(std::nullopt, props({{"city", M(M::StartsWith{"Ro"})}})),
      pattern("Robot", props({{"city", M(M::Equals{Value::string("Rome")})}})),
  };
  struct Write {
    const char* what;
    std::function<void(DirGraph&)> apply;
  };
  // The writes touch the tables in different ways. Node 0 moves from Oslo to Rome and enters the
  // answers. Node 1 becomes "Roma", which leaves the equality answers but still starts with "Ro".
  const Write writes[] = {
      {"CREATE", [](DirGraph& g) { add_node(g, "Person", Value::int64(500), {{"city", Value::string("Rome")}}); }},
      {"CREATE another type", [](DirGraph& g) { add_node(g, "Robot", Value::int64(501), {{"city", Value::string("Rome")}}); }},
      {"SET", [](DirGraph& g) { g.backend.set_node_property(0, InternedKey::from_name("city"), Value::string("Rome")); }},
      {"SET to another value", [](DirGraph& g) { g.backend.set_node_property(1, InternedKey::from_name("city"), Value::string("Roma")); }},
      {"SET of the record", [](DirGraph& g) {
         // Edits the record through a mutable slot instead of set_node_property, so a table kept
         // fresh by the property setter alone would still list node 4.
         if (InlineProps* p = g.backend.node_slot_mut(4)->inline_props()) p->erase(InternedKey::from_name("city"));
       }},
      {"DELETE", [](DirGraph& g) {
         g.backend.remove_node(1);
         auto& list = type_index_entry(g.type_indices, "Person");
         list.erase(std::find(list.begin(), list.end(), 1u));
       }},
  };
  for (const Write& w : writes) {
    // Nothing else holds the graph, so the write changes the mapped graph in place, next to
    // the tables the first scans built.
    Arc<DirGraph> slot = make_graph(false, kStorages[2]);
    DirGraph& g = *slot.get_mut();
    NodeScanContext ctx;
    ctx.graph = &g;
    std::vector<Nodes> before;
    // These scans do more than record the old answers: they build the tables that the write then
    // has to outdate.
    for (const auto& p : probes) before.push_back(sorted(g.scan_nodes_indexed(ctx, p).nodes));
    w.apply(g);
    bool changed = false;
    for (std::size_t i = 0; i < std::size(probes); ++i) {
      NodeScanResult got = g.scan_nodes_indexed(ctx, probes[i]);
      ASSERT_TRUE(got.ok()) << w.what;
      EXPECT_EQ(sorted(got.nodes), brute_force(ctx, probes[i])) << w.what << ", probe " << i;
      changed = changed || sorted(got.nodes) != before[i];
    }
    // Without this, a write that changed no answer would pass even if the tables were never
    // refreshed.
    EXPECT_TRUE(changed) << w.what << " changes some answer";
  }
}

TEST(NodeCandidateScan, IdLookupStillAppliesTheOtherConditions) {
  Arc<DirGraph> g = make_graph(true);
  NodeScanContext ctx;
  ctx.graph = g.get();
  // Person 5 is 5 years old: the id answers, the age condition must still hold.
  const auto wrong_age = pattern("Person", props({{"id", M(M::Equals{Value::int64(5)})},
                                                  {"age", M(M::GreaterThan{Value::int64(30)})}}));
  // Returning the node found by id without testing the age would give node 5 here.
  EXPECT_TRUE(g->scan_nodes_indexed(ctx, wrong_age).nodes.empty());
  const auto right_age = pattern("Person", props({{"id", M(M::Equals{Value::int64(5)})},
                                                  {"age", M(M::LessThan{Value::int64(30)})}}));
  EXPECT_EQ(g->scan_nodes_indexed(ctx, right_age).nodes, Nodes{5});
}

TEST(NodeCandidateScan, BoundVariable) {
  Arc<DirGraph> g = make_graph(false);
  NodeScanContext ctx;
  ctx.graph = g.get();
  auto run = [&](std::uint32_t node, const NodePattern& p) {
    // The pattern's variable is n, so the binding of m to node 1 must be ignored. A bound variable
    // narrows the candidates to its one node, which still has to pass labels and conditions.
    ctx.bound_variables = {{"m", 1}, {"n", node}};
    return g->scan_nodes_indexed(ctx, p).nodes;
  };
  const auto either = pattern(std::nullopt, std::nullopt, {}, std::vector<std::string>{"Robot", "Person"});
  EXPECT_EQ(run(2, either), Nodes{2});
  EXPECT_EQ(run(11, either), Nodes{});  // removed
  EXPECT_EQ(run(2, pattern("Person", std::nullopt, {"Robot"})), Nodes{});
  // Node 120 is a Robot that also carries the Person label, unlike node 2 above, which has no
  // second label to offer.
  EXPECT_EQ(run(120, pattern("Robot", std::nullopt, {"Person"})), Nodes{120});
  EXPECT_EQ(run(2, pattern("Person", props({{"age", M(M::Equals{Value::int64(3)})}}))), Nodes{});
  EXPECT_EQ(run(3, pattern(std::nullopt, props({{"age", M(M::Equals{Value::int64(3)})}}))), Nodes{3});
}

TEST(NodeCandidateScan, DeadlineAndCancel) {
  Arc<DirGraph> g = make_graph(false);
  const auto now = Deadline::Clock::now();
  const CancelFlag cancel;
  cancel.cancel();
  struct Limit {
    Deadline deadline;
    const CancelFlag* cancel;
    std::string_view message;
  };
  // In the first entry both limits have tripped and the deadline's message is expected, which
  // fixes the order of the checks. The second has no deadline, so the cancel shows.
  const Limit limits[] = {
      {Deadline::at(now - std::chrono::seconds(2), now - std::chrono::seconds(1)), &cancel, kNodeScanTimedOutText},
      {Deadline::none(), &cancel, kQueryCancelledText},
  };
  // An unlabelled walk, an unlabelled condition and a typed condition, so that each of these
  // shapes is shown to stop on a limit rather than return a partial list.
  const NodePattern shapes[] = {
      pattern(std::nullopt),
      pattern(std::nullopt, props({{"age", M(M::Equals{Value::int64(7)})}})),
      pattern("Person", props({{"age", M(M::Equals{Value::int64(7)})}})),
  };
  for (const auto& l : limits) {
    NodeScanContext ctx;
    ctx.graph = g.get();
    ctx.deadline = l.deadline;
    ctx.cancel = l.cancel;
    for (const auto& p : shapes) {
      NodeScanResult r = g->scan_nodes_indexed(ctx, p);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(*r.failure, l.message);
    }
  }
}

TEST(CandidateFilter, ParallelRunKeepsTheSerialOrder) {
  auto slot = make_arc<DirGraph>();
  DirGraph& g = *slot.get_mut();
  for (int i = 0; i < 6000; ++i) {
    add_node(g, i % 2 ? "A" : "B", Value::int64(i), {{"v", Value::int64(i % 13)}, {"s", Value::string(i % 5 ? "x" : "y")}});
  }
  Nodes candidates;
  // Descending input makes the order visible: a result collected in node order, or joined from
  // chunks in the order they finish, would differ. The test before the decrement lets the unsigned
  // counter end after 0.
  for (std::uint32_t n = 6000; n-- > 0;) candidates.push_back(n);
  const PropertyMatcherMap conditions = props({{"v", M(M::LessThan{Value::int64(4)})},
                                               {"s", M(M::Equals{Value::string("x")})}});
  NodeScanContext ctx;
  ctx.graph = &g;
  NodeScanResult parallel_run = filter_candidates(ctx, candidates, &conditions, {});
  // Both runs share one context, so this switch has to come after the first run; it is turned back
  // on for the deadline check.
  ctx.parallel_allowed = false;
  NodeScanResult serial_run = filter_candidates(ctx, candidates, &conditions, {});
  ASSERT_TRUE(parallel_run.ok() && serial_run.ok());
  EXPECT_EQ(parallel_run.nodes, serial_run.nodes);
  EXPECT_FALSE(serial_run.nodes.empty());
  // Sorted when read backwards means descending like the candidates. The first node kept is 5996,
  // where v is 3 and s is "x".
  EXPECT_TRUE(std::is_sorted(serial_run.nodes.rbegin(), serial_run.nodes.rend()));

  // A passed deadline fails the parallel run with the same message as a serial one.
  const auto now = Deadline::Clock::now();
  ctx.deadline = Deadline::at(now - std::chrono::seconds(2), now - std::chrono::seconds(1));
  ctx.parallel_allowed = true;
  NodeScanResult late = filter_candidates(ctx, candidates, &conditions, {});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(*late.failure, kNodeScanTimedOutText);
}

TEST(CandidateFilter, ConditionEdgeCases) {
  auto slot = make_arc<DirGraph>();
  DirGraph& g = *slot.get_mut();
  add_node(g, "T", Value::int64(1), {{"n", Value::int64(30)}}, Value::string("Ann"));
  add_node(g, "T", Value::int64(2), {{"n", Value::string("30")}, {"tags", Value::string("[\"30\"]")}});
  NodeScanContext ctx;
  ctx.graph = &g;
  // Node 7 does not exist. It stands for a stale candidate number handed to the filter.
  const Nodes all{0, 1, 7};
  auto keep = [&](PropertyMatcherMap m) { return filter_candidates(ctx, all, &m, {}).nodes; };
  // The number 30 on node 0 does not equal the text "30"; coercion between numeric kinds does not
  // extend to strings.
  EXPECT_EQ(keep(props({{"n", M(M::Equals{Value::string("30")})}})), Nodes{1});
  // A string holding a one-element list also equals its element, so the stored ["30"] matches
  // "30".
  EXPECT_EQ(keep(props({{"tags", M(M::Equals{Value::string("30")})}})), Nodes{1});
  EXPECT_EQ(keep(props({{"title", M(M::Equals{Value::string("Ann")})}})), Nodes{0});
  // The node has no property called name, and the condition is answered from its title.
  EXPECT_EQ(keep(props({{"name", M(M::Equals{Value::string("Ann")})}})), Nodes{0});
  EXPECT_EQ(keep(props({{"title", M(M::StartsWith{"A"})}})), Nodes{0});
  EXPECT_EQ(keep({}), (Nodes{0, 1, 7}));  // labels only: vacant 7 is not checked here
  const std::vector<InternedKey> labels{InternedKey::from_name("T")};
  // With a label to check, the vacant 7 falls out, since it carries none. A null condition map
  // means there are no property conditions.
  EXPECT_EQ(filter_candidates(ctx, all, nullptr, labels).nodes, (Nodes{0, 1}));
}

// Key tables enter a node under its string id for "qid", and a type may read a property name
// as its id; neither may change what a pattern matches.
TEST(NodeCandidateScan, KeyTableFallbacksNeverWidenTheAnswer) {
  auto slot = make_arc<DirGraph>();
  DirGraph& g = *slot.get_mut();
  g.backend = GraphBackend::mapped(make_arc<MappedGraph>());
  add_node(g, "Person", Value::string("Q5"));
  // The table has "Q5" for two nodes: for the first Person through its id and for this one through
  // a real qid. Only the latter has the property, so the scan must test its table hits again.
  const std::uint32_t holder = add_node(g, "Person", Value::string("Q6"), {{"qid", Value::string("Q5")}});
  const std::uint32_t film = add_node(g, "Film", Value::string("F1"));
  const std::uint32_t other = add_node(g, "Poster", Value::int64(1), {{"film_id", Value::string("F1")}});
  // For a Film, film_id reads the id, so the Film matches "F1" without storing such a property.
  // The Poster matches through its own value, and the answer must hold both.
  g.id_field_aliases_mut()["Film"] = "film_id";
  NodeScanContext ctx;
  ctx.graph = &g;
  struct Case {
    const char* what;
    NodePattern p;
    Nodes want;
  };
  const Case cases[] = {
      {"typed qid", pattern("Person", props({{"qid", M(M::Equals{Value::string("Q5")})}})), {holder}},
      {"typed qid prefix", pattern("Person", props({{"qid", M(M::StartsWith{"Q"})}})), {holder}},
      {"global qid", pattern(std::nullopt, props({{"qid", M(M::Equals{Value::string("Q5")})}})), {holder}},
      {"global id alias", pattern(std::nullopt, props({{"film_id", M(M::Equals{Value::string("F1")})}})), {film, other}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sorted(g.scan_nodes_indexed(ctx, c.p).nodes), c.want) << c.what;
  }
}

// Docs keep their values in a column store: n (int64, missing on every 7th row), s (string,
// some in the one-element list form), m (mixed: ints and strings) and an id and title column.
// Every 11th Doc is removed, leaving a tombstoned row; Notes keep theirs inline.
Arc<DirGraph> make_doc_graph(int docs) {
  auto slot = make_arc<DirGraph>();
  DirGraph& g = *slot.get_mut();
  const InternedKey doc = g.interner.intern("Doc");
  const InternedKey n = g.interner.intern("n"), s = g.interner.intern("s"), m = g.interner.intern("m");
  auto store = make_arc<ColumnStore>();
  ColumnStore& cs = *store.get_mut();
  const char* const texts[] = {"alpha", "x", "[\"x\"]", "beta", "abz", "xyz"};
  for (int i = 0; i < docs; ++i) {
    cs.push_id(Value::int64(i));
    cs.push_title(Value::string("t" + std::to_string(i)));
    std::vector<KeyValue> row;
    // Left out instead of pushed as Null; Doc 0, 7, 14 and so on have no n.
    if (i % 7 != 0) row.emplace_back(n, Value::int64(i % 13));
    row.emplace_back(s, Value::string(texts[i % 6]));
    // Odd rows hold numbers and even rows text, so neither kind can be assumed for the whole
    // column.
    row.emplace_back(m, i % 2 ? Value::int64(i % 9) : Value::string(texts[i % 5]));
    cs.push_row(row);
  }
  g.backend.insert_column_store(doc, store);
  for (std::uint32_t row = 0; row < static_cast<std::uint32_t>(docs); ++row)
    type_index_entry(g.type_indices, "Doc").push_back(g.backend.add_node(NodeData::columnar(doc, row)));
  // The numbers stay in the type's list, unlike in make_graph, so a walk over that list meets
  // removed Docs 5, 16, 27 and so on.
  for (std::uint32_t i = 5; i < static_cast<std::uint32_t>(docs); i += 11) g.backend.remove_node(i);
  for (int i = 0; i < 50; ++i)
    add_node(g, "Note", Value::int64(i), {{"n", Value::int64(i % 13)}, {"s", Value::string(texts[i % 6])}});
  return slot;
}

// False covers two cases, no plan for the type and a plan without a column filter. Where the
// difference matters, the plan itself has to be asked.
bool has_column_filter(const DirGraph& g, const char* type, const PropertyMatcherMap& m) {
  auto plan = compile_type_filter(g, InternedKey::from_name(type), m);
  return plan && plan->column_filter.has_value();
}

TEST(CandidateFilter, ColumnFilterOnlyTakesConditionsItDecidesExactly) {
  Arc<DirGraph> g = make_doc_graph(40);
  struct Case {
    const char* what;
    PropertyMatcherMap conditions;
    bool filter;
  };
  // One condition the columns cannot decide withdraws the filter for the whole set: n = 3 alone
  // gets one, but together with a title it does not. A parameter qualifies although no value is
  // supplied at this point.
  const Case cases[] = {
      {"int equality", props({{"n", M(M::Equals{Value::int64(3)})}}), true},
      {"range and prefix", props({{"n", M(M::GreaterThan{Value::int64(2)})}, {"s", M(M::StartsWith{"a"})}}), true},
      {"text equality on a string column", props({{"s", M(M::Equals{Value::string("x")})}}), true},
      {"text equality on a mixed column", props({{"m", M(M::Equals{Value::string("x")})}}), true},
      {"suffix on a mixed column", props({{"m", M(M::EndsWith{"z"})}}), true},
      {"parameter", props({{"n", M(M::EqualsParam{"p"})}}), true},
      {"title", props({{"n", M(M::Equals{Value::int64(3)})}, {"title", M(M::Equals{Value::string("t3")})}}), false},
      {"id", props({{"id", M(M::Equals{Value::int64(3)})}}), false},
      {"no column", props({{"absent", M(M::Equals{Value::int64(3)})}}), false},
      {"row-bound", props({{"n", M(M::EqualsVar{"x"})}}), false},
      {"null literal", props({{"n", M(M::Equals{Value::null()})}}), false},
      {"no condition", props({}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_column_filter(*g, "Doc", c.conditions), c.filter) << c.what;
  // Inline nodes have no store to filter on; an unknown type has no plan at all.
  EXPECT_FALSE(has_column_filter(*g, "Note", props({{"n", M(M::Equals{Value::int64(3)})}})));
  EXPECT_FALSE(compile_type_filter(*g, InternedKey::from_name("Nobody"), props({})).has_value());
}

// A value in a store's overflow cells is a value all the same: a store that has them gets no
// column filter, so a null heap cell never drops a node whose value lives there.
TEST(CandidateFilter, OverflowCellsKeepThePerNodeTest) {
  auto slot = make_arc<DirGraph>();
  DirGraph& g = *slot.get_mut();
  const InternedKey doc = g.interner.intern("Doc");
  const InternedKey s = g.interner.intern("s");
  auto store = make_arc<ColumnStore>();
  ColumnStore& cs = *store.get_mut();
  // The empty text stands for Null, so the cells of s are "x", Null and "y", and row 1 gets its
  // value from the overflow entry below.
  for (const char* text : {"x", "", "y"}) {
    cs.push_id(Value::null());
    cs.push_row(std::vector<KeyValue>{{s, *text ? Value::string(text) : Value::null()}});
  }
  // Row 1 holds s = "x" in its overflow entry: count, key, String code, length, bytes.
  std::vector<std::uint8_t> entry{1, 0};
  // The key is written as eight bytes, lowest first.
  for (int b = 0; b < 8; ++b) entry.push_back(static_cast<std::uint8_t>(s.as_u64() >> (8 * b)));
  entry.insert(entry.end(), {6, 1, 0, 0, 0, 'x'});
  // Row r owns the bytes from offsets[r] to offsets[r + 1], so three rows need four offsets. The
  // entry is 2 + 8 + 1 + 4 + 1 = 16 bytes long and belongs to row 1; rows 0 and 2 are empty.
  const std::uint64_t offsets[] = {0, 0, entry.size(), entry.size()};
  cs.overflow_offsets = make_arc<MmapOrVec<std::uint64_t>>(MmapOrVec<std::uint64_t>::new_heap(offsets));
  cs.overflow_data = make_arc<MmapBytes>(MmapBytes::new_heap(entry));
  g.backend.insert_column_store(doc, store);
  for (std::uint32_t row = 0; row < 3; ++row)
    type_index_entry(g.type_indices, "Doc").push_back(g.backend.add_node(NodeData::columnar(doc, row)));
  NodeScanContext ctx;
  ctx.graph = &g;
  const Nodes all{0, 1, 2};
  for (const auto& conditions : {props({{"s", M(M::Equals{Value::string("x")})}}), props({{"s", M(M::StartsWith{"x"})}})}) {
    // Confirms first that the hand-built entry can be read; if it could not, the checks below
    // would say nothing about overflow.
    ASSERT_TRUE(node_matches_properties(ctx, 1, conditions));
    EXPECT_FALSE(has_column_filter(g, "Doc", conditions));
    // Judged by its Null cell alone, node 1 would be dropped.
    EXPECT_EQ(filter_candidates(ctx, all, &conditions, {}).nodes, (Nodes{0, 1}));
  }
}

// The column filter decides rows from their cells; its answers must be those of the per-node
// test, serially and in parallel (25,000 candidates reach the column-filter threshold; 6,000
// candidates without a column filter reach the per-node one).
TEST(CandidateFilter, ColumnFilterScanEqualsThePerNodeTest) {
  Arc<DirGraph> g = make_doc_graph(25000);
  const absl::flat_hash_map<std::string, Value> params{{"p", Value::float64(4.0)}};
  struct Case {
    const char* what;
    PropertyMatcherMap conditions;
    bool column_filter;
    std::size_t candidates;
  };
  // Doc 67 shows the IN and parameter case: n is 67 % 13 = 2, listed as 2.0, and m is 67 % 9 = 4,
  // equal to the parameter 4.0.
  const Case cases[] = {
      {"range and prefix", props({{"n", M(M::LessThan{Value::int64(10)})}, {"s", M(M::StartsWith{"a"})}}), true, 25000},
      {"text equality, list form", props({{"s", M(M::Equals{Value::string("x")})}}), true, 25000},
      {"mixed column, coerced number", props({{"m", M(M::Equals{Value::float64(5.0)})}}), true, 25000},
      {"mixed column, suffix", props({{"m", M(M::EndsWith{"z"})}}), true, 25000},
      {"IN and a parameter", props({{"n", in_list({Value::int64(1), Value::float64(2.0), Value::int64(4)})},
                                    {"m", M(M::EqualsParam{"p"})}}), true, 25000},
      {"title, no column filter", props({{"title", M(M::StartsWith{"t1"})}, {"n", M(M::GreaterThan{Value::int64(3)})}}), false, 6000},
      {"text equality on a mixed column", props({{"m", M(M::Equals{Value::string("x")})}}), true, 6000},
  };
  for (const auto& c : cases) {
    // Checked before the scan, because a case that silently lost its column filter would still
    // pass by comparing the per-node test with itself.
    ASSERT_EQ(has_column_filter(*g, "Doc", c.conditions), c.column_filter) << c.what;
    // Docs from the last down (vacant ones among them), then the inline Notes.
    Nodes candidates;
    for (std::uint32_t n = static_cast<std::uint32_t>(c.candidates); n-- > 0;) candidates.push_back(n);
    // The inline Notes follow the 25,000 Docs. They have no column store, so one run has to mix
    // both ways of testing and still keep the order of the candidates.
    for (std::uint32_t n = 25000; n < 25050; ++n) candidates.push_back(n);
    NodeScanContext ctx;
    ctx.graph = g.get();
    ctx.params = &params;
    // Collected in candidate order, so the comparisons below check order as well as content.
    Nodes per_node;
    for (std::uint32_t n : candidates)
      if (node_matches_properties(ctx, n, c.conditions)) per_node.push_back(n);
    ASSERT_FALSE(per_node.empty()) << c.what;
    NodeScanResult parallel_run = filter_candidates(ctx, candidates, &c.conditions, {});
    ctx.parallel_allowed = false;
    NodeScanResult serial_run = filter_candidates(ctx, candidates, &c.conditions, {});
    ASSERT_TRUE(parallel_run.ok() && serial_run.ok()) << c.what;
    EXPECT_EQ(serial_run.nodes, per_node) << c.what << " (serial)";
    EXPECT_EQ(parallel_run.nodes, per_node) << c.what << " (parallel)";
  }
}

TEST(NodeCandidateScan, ShortestPathEndpointCacheKeepsOnlySuccessfulScans) {
  Arc<DirGraph> g = make_graph(false);
  NodeScanContext ctx;
  ctx.graph = g.get();
  CancelFlag cancel;
  ctx.cancel = &cancel;
  ShortestPathEndpointCache cache;
  const auto robots = pattern("Robot");
  cancel.cancel();
  // The cancelled scan fails and must leave slot 1 empty; a stored failure or partial list would
  // be served to later calls.
  EXPECT_FALSE(shortest_path_endpoint_candidates(cache, 1, ctx, pattern(std::nullopt), 2).ok());
  EXPECT_FALSE(cache.slots[1]);
  // The context keeps pointing at this flag, so it has to be cleared before the scans that should
  // succeed.
  cancel.reset();
  const Nodes first = shortest_path_endpoint_candidates(cache, 0, ctx, robots, 2).nodes;
  EXPECT_EQ(first.size(), 40u);
  // The slot answers from now on, even for another pattern; other modes always scan.
  EXPECT_EQ(shortest_path_endpoint_candidates(cache, 0, ctx, pattern("Car"), 2).nodes, first);
  // Mode 1 ignores the filled slot and scans afresh, giving the 10 Cars instead of the 40 Robots.
  EXPECT_EQ(shortest_path_endpoint_candidates(cache, 0, ctx, pattern("Car"), 1).nodes.size(), 10u);
}

}  // namespace
}  // namespace tovlex
