/*
 * Checks the node scan by comparing it with a slow reference that tests each live node against the
 * pattern one condition at a time. One builder makes a mixed graph, with inline and columnar
 * nodes, extra labels, subtypes and vacant slots, and can add indexes, so the same patterns run
 * once through a plain scan and once with indexes present. Small helpers turn property conditions
 * and label lists into patterns for both sides. Further tests cover bound variables, deadlines and
 * cancellation, the filter that runs over a ready candidate list, and the endpoint cache. Many
 * expected node numbers depend on the order in which the builder adds nodes.
 */
#include "engine/graph/dir_graph/candidate_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "engine/core/value_compare.h"
#include "engine/graph/dir_graph/dir_graph_fixture.h"
#include "engine/languages/cypher/executor/expression/membership_set.h"

namespace tovlex {
namespace {

using testing::add_node;
using M = PropertyMatcher;
using Nodes = std::vector<std::uint32_t>;

// Persons and Cities both pick from this list with i % 3, so index 1 makes Person 13 live in Rome
// and gives City c7 the title Rome.
const char* const kCities[] = {"Oslo", "Rome", "Lima"};

// Persons, Robots (some labelled Person and Admin), Cars and Trucks under the parent type
// Vehicle, with a few vacant slots.
Arc<DirGraph> make_graph(bool with_indexes) {
  // Node numbers follow the order of insertion: Persons take 0 to 119, Robots 120 to 159, Trucks
  // and Cars alternate over 160 to 179, Cities take 180 to 209 and the Bus 210. Tests name some of
  // these numbers directly, so a new kind of node belongs at the end.
  auto slot = make_arc<DirGraph>();
  DirGraph& g = *slot.get_mut();
  for (int i = 0; i < 120; ++i) {
    // The number is i % 7 whatever its kind, so equal scores occur under three value kinds:
    // Persons 3, 10 and 17 all score 3, as an int64, a float64 and a unique id. Equality with 3.0
    // has to find them all.
    Value score = i % 3 == 0 ? Value::int64(i % 7) : i % 3 == 1 ? Value::float64(i % 7) : Value::unique_id(i % 7);
    add_node(g, "Person", Value::int64(i),
             {{"age", Value::int64(i % 50)}, {"city", Value::string(kCities[i % 3])}, {"score", score}},
             Value::string("p" + std::to_string(i)));
  }
  // Robot ids start at 0 again and overlap the Person ids, so id 5 belongs to both node 5 and node
  // 125. A lookup by id must therefore still respect the label.
  for (int i = 0; i < 40; ++i) {
    add_node(g, "Robot", Value::int64(i), {{"age", Value::int64(i % 10)}},
             Value::string("r" + std::to_string(i)));
  }
  for (int i = 0; i < 20; ++i) {
    // Even i gives a Truck and odd i a Car. The make follows i % 4, with 0 and 1 being VW, so five
    // Trucks and five Cars are VWs and both subtypes contribute to a search on the parent type.
    add_node(g, i % 2 ? "Car" : "Truck", Value::int64(1000 + i),
             {{"make", Value::string(i % 4 < 2 ? "VW" : "Volvo")}});
  }
  // Cities keep their properties in a column store.
  {
    const InternedKey city = g.interner.intern("City");
    auto store = make_arc<ColumnStore>();
    ColumnStore& m = *store.get_mut();
    for (int i = 0; i < 30; ++i) {
      m.push_id(Value::string("c" + std::to_string(i)));
      m.push_title(Value::string(kCities[i % 3]));
      std::vector<KeyValue> row{{g.interner.intern("pop"), Value::int64(i * 1000)}};
      // Only every fourth City has a kind. The others lack the property, so a condition on it must
      // also cope with an absent value in the column store.
      if (i % 4 == 0) row.emplace_back(g.interner.intern("kind"), Value::string("port"));
      m.push_row(row);
    }
    g.backend.insert_column_store(city, store);
    for (std::uint32_t row = 0; row < 30; ++row) {
      // The row number ties the node to its values: City node 180 + row reads the row pushed in
      // that same turn of the loop above.
      type_index_entry(g.type_indices, "City").push_back(g.backend.add_node(NodeData::columnar(city, row)));
    }
  }
  // A Bus is no subtype of Vehicle but carries it as a label.
  const std::uint32_t bus = add_node(g, "Bus", Value::int64(2000), {{"make", Value::string("VW")}});
  // The Bus has no entry in the parent map, so it is found as a Vehicle through this label alone.
  // A search for VW Vehicles thus yields 11 nodes: ten from the subtypes and this one.
  g.add_node_label(bus, g.interner.intern("Vehicle"));
  g.parent_types_mut()["Car"] = "Vehicle";
  g.parent_types_mut()["Truck"] = "Vehicle";
  // Vacant slots in the middle of the Persons.
  for (std::uint32_t n : {11u, 12u}) g.backend.remove_node(n);
  // Removing a node from the backend here is paired with taking it out of the type index by hand,
  // or the Person list would keep naming the vacant slots. The erase relies on the number being in
  // the list, which holds because both were added as Persons.
  for (std::uint32_t n : {11u, 12u}) {
    auto& list = type_index_entry(g.type_indices, "Person");
    list.erase(std::find(list.begin(), list.end(), n));
  }
  std::vector<std::uint32_t> admins;
  // Multiples of 9 up to 153 fall on Persons and on the Robots 126, 135, 144 and 153, and miss the
  // vacant slots 11 and 12.
  for (std::uint32_t n = 0; n < 160; n += 9) admins.push_back(n);
  g.add_labels(admins, g.interner.intern("Admin"));
  // These Robots have the ages 0, 3, 7 and 0 and now count as Persons too. Node 127, aged 7, can
  // be reached through either label and so tests that an alternation returns it once.
  std::vector<std::uint32_t> robots_as_people{120, 123, 127, 130};
  g.add_labels(robots_as_people, InternedKey::from_name("Person"));

  // The indexes are built last because the helpers read the stored values once and later additions
  // or removals would not reach them. City gets none on kind and Person none on title, so some
  // patterns have no matching index even in this variant.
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

// The entries of an initializer list are const, so each matcher is copied into the map.
PropertyMatcherMap props(std::initializer_list<std::pair<const char*, M>> entries) {
  PropertyMatcherMap m;
  for (const auto& [k, v] : entries) m.emplace(k, v);
  return m;
}

M in_list(std::vector<Value> v) { return M(M::In{cypher::MembershipSet(std::move(v))}); }

// Builds a pattern for the variable n. Given alternative labels, the first one replaces the type
// argument: {"Car", "Person"} yields the node type Car together with the full list. Code reading
// such a pattern must look at the list first, or it would see Cars only.
NodePattern pattern(std::optional<std::string> type, std::optional<PropertyMatcherMap> p = std::nullopt,
                    std::vector<std::string> extra = {},
                    std::optional<std::vector<std::string>> alt = std::nullopt) {
  NodePattern n;
  n.variable = "n";
  n.node_type = std::move(type);
  n.properties = std::move(p);
  n.extra_labels = std::move(extra);
  n.alt_labels = std::move(alt);
  if (n.alt_labels && !n.alt_labels->empty()) n.node_type = n.alt_labels->front();
  return n;
}

// The reference answer: every live node tested against the pattern, one condition at a time.
Nodes brute_force(const NodeScanContext& ctx, const NodePattern& p) {
  // The caller sorts the scan's answer but not this one, so the result relies on the backend
  // handing out node numbers in ascending order.
  const DirGraph& g = *ctx.graph;
  Nodes out;
  NodeIndexIter it = g.backend.node_indices();
  while (auto n = it.next()) {
    const std::vector<InternedKey> labels = g.node_labels(*n);
    auto has = [&](const std::string& l) {
      return std::find(labels.begin(), labels.end(), InternedKey::from_name(l)) != labels.end();
    };
    // Alternative labels decide alone when given, since the node type then merely repeats the
    // first of them. Otherwise the node needs the type as a label or through its parent.
    if (p.alt_labels) {
      if (std::none_of(p.alt_labels->begin(), p.alt_labels->end(), has)) continue;
    } else if (p.node_type && !has(*p.node_type)) {
      // A parent type also stands for the nodes of its subtypes.
      auto parent = g.parent_types->find(g.interner.resolve(labels[0]));
      // The first label is the one looked up in the parent map, and just one level is followed: a
      // Car passes for Vehicle because its entry names Vehicle directly. Extra labels get no such
      // treatment and must be on the node itself.
      if (parent == g.parent_types->end() || parent->second != *p.node_type) continue;
    }
    if (!std::all_of(p.extra_labels.begin(), p.extra_labels.end(), has)) continue;
    bool ok = true;
    const auto view = g.backend.node_view(*n);
    for (const auto& [name, m] : p.properties.value_or(PropertyMatcherMap{})) {
      // The names id and title are read from the node's own fields, not from its properties. A
      // missing property becomes null, so the conditions below need no separate case for it.
      Value v = name == "id" ? view->id() : name == "title" ? view->title()
                                          : view->property(InternedKey::from_name(name)).value_or(Value::null());
      // Null is incomparable with everything here, which makes each ordering condition fail for a
      // node without the property, whichever bound is tested.
      auto cmp = [&](const Value& b) { return v.is_null() ? CompareOutcome::Incomparable : value_compare(v, b); };
      if (const auto* e = m.as<M::Equals>()) {
        ok = value_equals_coerced(v, e->value);
      } else if (const auto* e = m.as<M::EqualsParam>()) {
        // The parameter map must be set and hold the name, since at() does not accept a missing
        // key.
        ok = value_equals_coerced(v, ctx.params->at(e->name));
      } else if (const auto* in = m.as<M::In>()) {
        ok = std::any_of(in->values.values().begin(), in->values.values().end(),
                         [&](const Value& x) { return value_equals_coerced(v, x); });
      } else if (const auto* c = m.as<M::GreaterThan>()) {
        ok = cmp(c->value) == CompareOutcome::Greater;
      } else if (const auto* c = m.as<M::LessThan>()) {
        ok = cmp(c->value) == CompareOutcome::Less;
      } else if (const auto* r = m.as<M::Range>()) {
        const auto lo = cmp(r->lower), hi = cmp(r->upper);
        // Each bound needs a strict order or, if inclusive, equality. For the bounds 3 inclusive
        // and 5 exclusive, ages 3 and 4 pass while 5 compares Equal to the upper bound and fails.
        ok = (lo == CompareOutcome::Greater || (r->lower_inclusive && lo == CompareOutcome::Equal)) &&
             (hi == CompareOutcome::Less || (r->upper_inclusive && hi == CompareOutcome::Equal));
      } else if (const auto* s = m.as<M::StartsWith>()) {
        ok = v.is_string() && v.as_str().starts_with(s->text);
      } else {
        // A matcher kind without a branch above fails the test rather than quietly counting as
        // fulfilled, so a case with a new kind needs a new branch here.
        ADD_FAILURE() << "condition not covered by the reference";
      }
      if (!ok) break;
    }
    if (ok) out.push_back(*n);
  }
  return out;
}

Nodes sorted(Nodes v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(NodeCandidateScan, EveryPatternShapeEqualsTheFilteredScan) {
  // The parameter is a float while the Robots store integer ages, so the parameter case also needs
  // equality across numeric kinds: 7.0 finds the four Robots aged 7.
  const absl::flat_hash_map<std::string, Value> params{{"p", Value::float64(7.0)}};
  struct Case {
    const char* what;
    NodePattern p;
  };
  // The values are chosen so that the conditions really narrow the result. Age 13 alone fits
  // Persons 13, 63 and 113, but only 13 lives in Rome; age 9 fits 9, 59 and 109, but only 9 is an
  // Admin. The alternation of Car and Person has an index on make for Car and none for Person, so
  // one label's index cannot answer for both.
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
  };
  for (bool with_indexes : {false, true}) {
    Arc<DirGraph> g = make_graph(with_indexes);
    NodeScanContext ctx;
    ctx.graph = g.get();
    ctx.params = &params;
    for (const auto& c : cases) {
      NodeScanResult got = g->scan_nodes_indexed(ctx, c.p);
      ASSERT_TRUE(got.ok()) << c.what;
      const Nodes want = brute_force(ctx, c.p);
      const std::string what = c.what;
      // Two empty answers would agree without proving anything. Only the cases named here may be
      // empty, for instance id 5 with age 6, because Person 5 is aged 5. A new case that is meant
      // to find nothing must be added to this list.
      const bool empty_by_design =
          what == "empty IN" || what == "unknown type" || what == "id and another condition";
      EXPECT_EQ(want.empty(), empty_by_design) << c.what;
      // The order of the scan's answer may depend on the index used, so only the set of nodes is
      // compared.
      EXPECT_EQ(sorted(got.nodes), want) << c.what << (with_indexes ? " (indexed)" : " (scan)");
      // Sorting keeps duplicates, and the comparison above would already fail on them; this check
      // names that reason in the output.
      EXPECT_EQ(std::set<std::uint32_t>(got.nodes.begin(), got.nodes.end()).size(), got.nodes.size())
          << c.what << ": no node twice";
    }
  }
}

TEST(NodeCandidateScan, IdLookupStillAppliesTheOtherConditions) {
  Arc<DirGraph> g = make_graph(true);
  NodeScanContext ctx;
  ctx.graph = g.get();
  // Person 5 is 5 years old: the id answers, the age condition must still hold.
  const auto wrong_age = pattern("Person", props({{"id", M(M::Equals{Value::int64(5)})},
                                                  {"age", M(M::GreaterThan{Value::int64(30)})}}));
  // Node 5 is the only Person with id 5, so dropping the age condition after the id lookup would
  // return it here.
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
    // Both variables are replaced on each call. The pattern's variable is n, so the binding of m
    // to node 1 must have no influence: run(2, either) yields 2 and not 1.
    ctx.bound_variables = {{"m", 1}, {"n", node}};
    return g->scan_nodes_indexed(ctx, p).nodes;
  };
  const auto either = pattern(std::nullopt, std::nullopt, {}, std::vector<std::string>{"Robot", "Person"});
  EXPECT_EQ(run(2, either), Nodes{2});
  EXPECT_EQ(run(11, either), Nodes{});  // removed
  // A bound node still has to meet the labels and conditions. Node 2 is a Person without the Robot
  // label, whereas node 120 below is a Robot that was also labelled Person.
  EXPECT_EQ(run(2, pattern("Person", std::nullopt, {"Robot"})), Nodes{});
  EXPECT_EQ(run(120, pattern("Robot", std::nullopt, {"Person"})), Nodes{120});
  EXPECT_EQ(run(2, pattern("Person", props({{"age", M(M::Equals{Value::int64(3)})}}))), Nodes{});
  EXPECT_EQ(run(3, pattern(std::nullopt, props({{"age", M(M::Equals{Value::int64(3)})}}))), Nodes{3});
}

TEST(NodeCandidateScan, DeadlineAndCancel) {
  Arc<DirGraph> g = make_graph(false);
  const auto now = Deadline::Clock::now();
  const CancelFlag cancel;
  // The flag is raised before any scan starts, so each scan has to notice it by itself and no
  // timing between threads is involved.
  cancel.cancel();
  struct Limit {
    Deadline deadline;
    const CancelFlag* cancel;
    std::string_view message;
  };
  // The first entry has both a passed deadline and a raised flag and expects the timeout text,
  // which fixes the precedence: the deadline is reported before the cancellation. The second has
  // no deadline, so the flag alone must stop the scan.
  const Limit limits[] = {
      {Deadline::at(now - std::chrono::seconds(2), now - std::chrono::seconds(1)), &cancel, kNodeScanTimedOutText},
      {Deadline::none(), &cancel, kQueryCancelledText},
  };
  // One shape for each way of gathering nodes: everything, everything with a condition, and one
  // type with a condition. Each must report the limit, not return a partial list.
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
  // The candidates run downward from 5999 to 0. With ascending input, a parallel run that sorted
  // its pieces would look correct; here it would break the order.
  for (std::uint32_t n = 6000; n-- > 0;) candidates.push_back(n);
  const PropertyMatcherMap conditions = props({{"v", M(M::LessThan{Value::int64(4)})},
                                               {"s", M(M::Equals{Value::string("x")})}});
  // The first run keeps the context's default for parallel_allowed and the second switches it off;
  // nothing else differs between them.
  NodeScanContext ctx;
  ctx.graph = &g;
  NodeScanResult parallel_run = filter_candidates(ctx, candidates, &conditions, {});
  ctx.parallel_allowed = false;
  NodeScanResult serial_run = filter_candidates(ctx, candidates, &conditions, {});
  ASSERT_TRUE(parallel_run.ok() && serial_run.ok());
  EXPECT_EQ(parallel_run.nodes, serial_run.nodes);
  // Guards against two empty results agreeing. Node 1, for example, has v 1 and s "x" and must be
  // kept.
  EXPECT_FALSE(serial_run.nodes.empty());
  // Read backwards the result must ascend, which means it kept the descending order of the
  // candidates.
  EXPECT_TRUE(std::is_sorted(serial_run.nodes.rbegin(), serial_run.nodes.rend()));

  // A passed deadline fails the parallel run with the same message as a serial one.
  const auto now = Deadline::Clock::now();
  ctx.deadline = Deadline::at(now - std::chrono::seconds(2), now - std::chrono::seconds(1));
  // The serial run above switched this off, so it has to be set again for the late run to be
  // allowed to go parallel.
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
  // Node 7 was never added. It stands for a candidate whose slot is empty.
  const Nodes all{0, 1, 7};
  auto keep = [&](PropertyMatcherMap m) { return filter_candidates(ctx, all, &m, {}).nodes; };
  // Text does not equal a number: node 0 holds the integer 30 and stays out, while node 1 holds
  // the string.
  EXPECT_EQ(keep(props({{"n", M(M::Equals{Value::string("30")})}})), Nodes{1});
  // The stored text is a bracketed list with "30" as its element, and equality with that element
  // counts as a match.
  EXPECT_EQ(keep(props({{"tags", M(M::Equals{Value::string("30")})}})), Nodes{1});
  EXPECT_EQ(keep(props({{"title", M(M::Equals{Value::string("Ann")})}})), Nodes{0});
  // The condition on name reaches the title, although neither node has a property called name.
  EXPECT_EQ(keep(props({{"name", M(M::Equals{Value::string("Ann")})}})), Nodes{0});
  EXPECT_EQ(keep(props({{"title", M(M::StartsWith{"A"})}})), Nodes{0});
  EXPECT_EQ(keep({}), (Nodes{0, 1, 7}));  // labels only: vacant 7 is not checked here
  const std::vector<InternedKey> labels{InternedKey::from_name("T")};
  // With a label to check, the empty slot 7 drops out, because no node is there to carry the
  // label.
  EXPECT_EQ(filter_candidates(ctx, all, nullptr, labels).nodes, (Nodes{0, 1}));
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
  // This scan fails on the raised flag, and slot 1 must stay empty. A stored failure would be
  // handed out again after the flag is reset.
  EXPECT_FALSE(shortest_path_endpoint_candidates(cache, 1, ctx, pattern(std::nullopt), 2).ok());
  EXPECT_FALSE(cache.slots[1]);
  cancel.reset();
  const Nodes first = shortest_path_endpoint_candidates(cache, 0, ctx, robots, 2).nodes;
  EXPECT_EQ(first.size(), 40u);
  // The slot answers from now on, even for another pattern; other modes always scan.
  EXPECT_EQ(shortest_path_endpoint_candidates(cache, 0, ctx, pattern("Car"), 2).nodes, first);
  // The last argument decides whether the slot is used: with 2 the Robots come back even for the
  // Car pattern, with 1 the scan runs afresh and finds the ten Cars.
  EXPECT_EQ(shortest_path_endpoint_candidates(cache, 0, ctx, pattern("Car"), 1).nodes.size(), 10u);
}

}  // namespace
}  // namespace tovlex
