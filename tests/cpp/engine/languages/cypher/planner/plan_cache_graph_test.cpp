// The plan cache, the plan-time checks and EXPLAIN over real graph objects: cached plans follow
// the graph's identity, contents line and version, and the figures come from the graph itself.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/dir_graph_fixture.h"
#include "engine/graph/dir_graph/ontology_apply.h"
#include "engine/languages/cypher/executor/explain_rows.h"
#include "engine/languages/cypher/executor/planning_views.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/planner/plan_cache.h"
#include "engine/languages/cypher/planner/schema_check/schema_error.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace plan_cache_graph_test {

using tovlex::testing::add_node;
using tovlex::testing::build_property_index;
using tovlex::testing::PropSpec;

// Plan warnings are collected rather than printed.
struct QuietWarnings {
  std::vector<std::string> emitted;
  ScopedPlanningServices scope{[this] {
    PlanningServices s;
    s.emit_plan_warnings = [this](const std::vector<std::string>& w) {
      emitted.insert(emitted.end(), w.begin(), w.end());
    };
    return s;
  }()};
};

// A node written the way a write statement writes one: the graph is prepared for the write
// (copied when shared, version raised), the node stored and its properties catalogued.
void write_node(Arc<DirGraph>& slot, const std::string& type, std::int64_t id,
                const std::vector<std::string>& props = {}) {
  DirGraph& g = DirGraph::prepare_graph_for_write(slot);
  std::vector<PropSpec> specs;
  for (const std::string& p : props) specs.push_back({p, Value::string("v")});
  add_node(g, type, Value::int64(id), std::move(specs));
  auto& catalogue = g.node_type_metadata_mut()[type];
  for (const std::string& p : props) catalogue.emplace(p, "String");
}

void set_schema_locked(Arc<DirGraph>& slot, bool locked) {
  DirGraph::prepare_graph_for_write(slot).schema_locked = locked;
}

// A locked graph of Person nodes (with name and age).
Arc<DirGraph> people_graph() {
  Arc<DirGraph> slot = make_arc<DirGraph>();
  write_node(slot, "Person", 1, {"name", "age"});
  write_node(slot, "Person", 2, {"name"});
  set_schema_locked(slot, true);
  return slot;
}

// Plans the text on the graph; the error text, or "" when it planned.
std::string plan_error(PlanCache& cache, const DirGraph& g, const std::string& text) {
  try {
    cache.get_or_plan(DirGraphPlanningView(g), text, {});
  } catch (const EngineError& e) {
    return e.display();
  }
  return "";
}

TEST(PlanCacheGraphTest, RepeatedQueryOnOneGraphHitsTheCache) {
  QuietWarnings quiet;
  PlanCache cache;
  Arc<DirGraph> slot = people_graph();
  const std::string text = "MATCH (n:Person) WHERE n.age > 3 RETURN n.name";
  PreparedQuery first = cache.get_or_plan(DirGraphPlanningView(*slot), text, {});
  // A reader's snapshot is the same graph object: it is served the same plan.
  Arc<DirGraph> snapshot = slot;
  PreparedQuery again = cache.get_or_plan(DirGraphPlanningView(*snapshot), text, {});
  EXPECT_EQ(cache.plans_built(), 1u);
  EXPECT_TRUE(Arc<const CypherQuery>::ptr_eq(first.plan, again.plan));
}

TEST(PlanCacheGraphTest, AnotherGraphNeverGetsItsPlan) {
  QuietWarnings quiet;
  PlanCache cache;
  // Two graphs at the same version; only the first knows Robot.
  Arc<DirGraph> with_robots = people_graph();
  write_node(with_robots, "Robot", 9);
  Arc<DirGraph> without = people_graph();
  write_node(without, "Person", 3);
  ASSERT_EQ(with_robots->change_counter, without->change_counter);
  ASSERT_NE(with_robots->instance_id, without->instance_id);

  const std::string text = "MATCH (n:Robot) RETURN n";
  EXPECT_EQ(plan_error(cache, *with_robots, text), "");
  EXPECT_EQ(plan_error(cache, *with_robots, text), "");
  EXPECT_EQ(cache.plans_built(), 1u);
  EXPECT_EQ(plan_error(cache, *without, text),
            "Schema error: Unknown node type 'Robot'.\n  Valid types: Person");
}

TEST(PlanCacheGraphTest, DivergingCopiesOfOneGraphNeverShareAPlan) {
  QuietWarnings quiet;
  PlanCache cache;
  Arc<DirGraph> a = people_graph();
  Arc<DirGraph> b = a;  // a second handle on the same graph
  const Arc<DirGraph> before = a;
  const std::string people = "MATCH (n:Person) RETURN n";
  EXPECT_EQ(plan_error(cache, *a, people), "");

  // Each handle changes once: each gets its own copy, at the same id and version.
  write_node(a, "Robot", 9);
  write_node(b, "Pet", 7);
  ASSERT_FALSE(Arc<DirGraph>::ptr_eq(a, b));
  ASSERT_EQ(a->instance_id, b->instance_id);
  ASSERT_EQ(a->change_counter, b->change_counter);
  EXPECT_NE(a->lineage_id, b->lineage_id);

  const std::string robots = "MATCH (n:Robot) RETURN n";
  EXPECT_EQ(plan_error(cache, *a, robots), "");
  EXPECT_EQ(plan_error(cache, *b, robots),
            "Schema error: Unknown node type 'Robot'.\n  Valid types: Person, Pet");

  // The snapshot taken before the writes still has its plan; the copies plan their own.
  const auto built = cache.plans_built();
  EXPECT_EQ(plan_error(cache, *before, people), "");
  EXPECT_EQ(cache.plans_built(), built);
  EXPECT_EQ(plan_error(cache, *a, people), "");
  EXPECT_EQ(plan_error(cache, *b, people), "");
  EXPECT_EQ(cache.plans_built(), built + 2);

  // A deep copy keeps id and version yet is a contents line of its own.
  DirGraph copy(*a);
  EXPECT_EQ(copy.instance_id, a->instance_id);
  EXPECT_EQ(copy.change_counter, a->change_counter);
  EXPECT_TRUE(copy.schema_locked);
  EXPECT_NE(copy.lineage_id, a->lineage_id);
  EXPECT_NE(copy.lineage_id, b->lineage_id);
  EXPECT_EQ(plan_error(cache, copy, people), "");
  EXPECT_EQ(cache.plans_built(), built + 3);
}

TEST(PlanCacheGraphTest, PlanTimeChecksSeeSchemaRelevantWrites) {
  QuietWarnings quiet;
  PlanCache cache;
  Arc<DirGraph> slot = people_graph();
  const std::string cached = "MATCH (n:Person) RETURN n";
  EXPECT_EQ(plan_error(cache, *slot, cached), "");

  EXPECT_EQ(plan_error(cache, *slot, "MATCH (n:Robot) RETURN n"),
            "Schema error: Unknown node type 'Robot'.\n  Valid types: Person");
  EXPECT_EQ(plan_error(cache, *slot, "MATCH (n:Person {nickname: 'x'}) RETURN n"),
            "Schema error: Unknown property 'nickname' on Person.\n  Valid properties: age, name"
            "\n  A pattern map names only properties some Person node has or the schema declares: to add 'nickname', "
            "SET it first (MATCH (n:Person) … SET n.nickname = …) or declare it in the schema.");
  EXPECT_EQ(plan_error(cache, *slot, "CREATE (:Person {nicknam: 'x'})"),
            "Schema error: Unknown property 'nicknam' on Person.\n  Valid properties: age, name"
            "\n  A pattern map names only properties some Person node has or the schema declares: to add 'nicknam', "
            "SET it first (MATCH (n:Person) … SET n.nicknam = …) or declare it in the schema.");

  write_node(slot, "Robot", 9, {"serial"});
  write_node(slot, "Person", 3, {"nickname"});
  const auto built = cache.plans_built();
  EXPECT_EQ(plan_error(cache, *slot, cached), "");
  EXPECT_EQ(cache.plans_built(), built + 1) << "a plan made before the writes was reused";
  EXPECT_EQ(plan_error(cache, *slot, "MATCH (n:Robot {serial: 'a'}) RETURN n"), "");
  EXPECT_EQ(plan_error(cache, *slot, "MATCH (n:Person {nickname: 'x'}) RETURN n"), "");
  EXPECT_EQ(plan_error(cache, *slot, "CREATE (:Person {nicknam: 'x'})"),
            "Schema error: Unknown property 'nicknam' on Person. Did you mean 'nickname'?\n  "
            "Valid properties: age, name, nickname"
            "\n  A pattern map names only properties some Person node has or the schema declares: to add 'nicknam', "
            "SET it first (MATCH (n:Person) … SET n.nicknam = …) or declare it in the schema.");

  // A secondary label is a known label; a declared schema widens a type's properties.
  {
    DirGraph& g = DirGraph::prepare_graph_for_write(slot);
    ASSERT_TRUE(g.add_node_label(0, g.interner.intern("Employee")));
    g.schema_definition.emplace().node_schemas["Person"].optional_fields = {"nicknam"};
  }
  EXPECT_EQ(plan_error(cache, *slot, "MATCH (n:Employee) RETURN n"), "");
  EXPECT_EQ(plan_error(cache, *slot, "CREATE (:Person {nicknam: 'x'})"), "");
  EXPECT_EQ(plan_error(cache, *slot, "MATCH (n:Nobody) RETURN n"),
            "Schema error: Unknown node type 'Nobody'.\n  Valid types: Employee, Person, Robot");

  // Unlocking lets unknown labels through to the lints.
  set_schema_locked(slot, false);
  EXPECT_EQ(plan_error(cache, *slot, "MATCH (n:Nobody) RETURN n"), "");
}

TEST(PlanCacheGraphTest, PlanningViewAnswersFromTheGraph) {
  DirGraph g;
  DirGraphPlanningView view(g);
  EXPECT_TRUE(view.catalogue_empty());
  EXPECT_EQ(view.node_type_count(), 0u);
  EXPECT_FALSE(view.has_secondary_label("Person"));

  const std::uint32_t ada = add_node(g, "Person", Value::int64(1));
  add_node(g, "Company", Value::int64(2));
  g.node_type_metadata_mut()["Person"] = {{"name", "String"}, {"age", "Int64"}};
  g.node_type_metadata_mut()["Draft"];  // a type with no recorded properties
  g.add_node_label(ada, g.interner.intern("Employee"));
  NodeSchemaDefinition& declared = g.schema_definition.emplace().node_schemas["Person"];
  declared.required_fields = {"name"};
  declared.optional_fields = {"email"};
  declared.field_types = {{"age", "int"}};
  declared.primary_key = "pk";
  declared.unique = std::vector<TextList>{{"a", "b"}};
  ++g.change_counter;

  EXPECT_EQ(view.graph_id(), g.instance_id);
  EXPECT_EQ(view.graph_version(), g.change_counter);
  EXPECT_EQ(view.lineage_id(), g.lineage_id);
  EXPECT_FALSE(view.schema_locked());
  EXPECT_EQ(view.catalogue_type_names(), (std::vector<std::string>{"Draft", "Person"}));
  EXPECT_EQ(view.catalogue_property_count("Person"), 2u);
  EXPECT_EQ(view.catalogue_property_count("Draft"), 0u);
  EXPECT_EQ(view.catalogue_property_count("Company"), std::nullopt);
  EXPECT_TRUE(view.catalogue_has_property("Person", "age"));
  EXPECT_FALSE(view.catalogue_has_property("Company", "age"));
  EXPECT_EQ(view.catalogue_property_names("Person"), (std::vector<std::string>{"age", "name"}));
  EXPECT_TRUE(view.type_index_has("Company"));
  EXPECT_FALSE(view.type_index_has("Draft"));
  EXPECT_EQ(view.type_index_names(), (std::vector<std::string>{"Company", "Person"}));
  EXPECT_EQ(view.node_type_count(), 2u);
  EXPECT_TRUE(view.has_secondary_label("Employee"));
  EXPECT_FALSE(view.has_secondary_label("Person"));
  EXPECT_EQ(view.secondary_label_names(), (std::vector<std::string>{"Employee"}));

  const std::optional<DeclaredNodeSchema> person = view.declared_node_schema("Person");
  ASSERT_TRUE(person);
  for (const char* key : {"name", "email", "age", "pk", "b"}) EXPECT_TRUE(person->declares(key)) << key;
  EXPECT_FALSE(person->declares("nickname"));
  EXPECT_FALSE(view.declared_node_schema("Company"));
}

// Animals: Dog, Cat and Puppy (a Dog) have nodes; Fish has none. Animal, Dog and Fish are
// closed managed labels, Pet an open one.
DirGraph zoo() {
  DirGraph g;
  auto& classes = g.ontology.make_mut().classes;
  classes["Animal"];
  classes["Dog"].is_a = "Animal";
  classes["Cat"].is_a = "Animal";
  classes["Puppy"].is_a = "Dog";
  classes["Fish"].is_a = "Animal";
  std::int64_t id = 0;
  for (const char* type : {"Dog", "Dog", "Cat", "Puppy"}) {
    add_node(g, type, Value::int64(++id), {{"breed", Value::string(type)}, {"tag", Value::int64(id)},
                                            {"code", Value::int64(id)}});
  }
  for (const char* type : {"Dog", "Cat", "Puppy"}) {
    build_property_index(g, type, "breed");
    g.id_field_aliases_mut()[type] = "code";
  }
  build_property_index(g, "Dog", "tag");
  // A closed label carries exactly its closure: Animal on every Dog, Cat and Puppy, Dog on the
  // Puppy.
  EXPECT_EQ(ontology_apply::materialize(g, false).index(), 0u);
  g.managed_labels = {{"Animal", ManagedLabelMode::Closed},
                      {"Dog", ManagedLabelMode::Closed},
                      {"Fish", ManagedLabelMode::Closed},
                      {"Pet", ManagedLabelMode::Open}};
  return g;
}

TEST(PlanCacheGraphTest, ClosureProbeOfManagedLabels) {
  const DirGraph g = zoo();
  const DirGraphExplainView view(g);
  using Members = std::optional<std::vector<std::string>>;
  const Members animals = std::vector<std::string>{"Cat", "Dog", "Puppy"};
  struct Case {
    const char* label;
    std::vector<std::string> properties;
    Members want;
  };
  const Case cases[] = {
      {"Animal", {"breed"}, animals},
      {"Animal", {"id"}, animals},
      {"Animal", {"breed", "code"}, animals},  // the id alias of every member
      {"Dog", {"breed"}, std::vector<std::string>{"Puppy", "Dog"}},  // subtypes, then itself
      {"Animal", {}, std::nullopt},
      {"Animal", {"breed", "tag"}, std::nullopt},  // tag has an index on Dog only
      {"Pet", {"breed"}, std::nullopt},            // open
      {"Cat", {"breed"}, std::nullopt},            // not managed
      {"Fish", {"breed"}, std::nullopt},           // no member has nodes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(view.closure_probe(c.label, c.properties), c.want)
        << c.label << " " << ::testing::PrintToString(c.properties);
  }
}

struct Row {
  std::int64_t step;
  std::string operation;
  std::optional<std::int64_t> estimate;
  bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "(" << r.step << ", " << r.operation << ", "
            << (r.estimate ? std::to_string(*r.estimate) : "null") << ")";
}

std::vector<Row> explain_rows(const CypherQuery& plan, const DirGraph& g) {
  const QueryResult result = executor::explain_plan_rows(plan, DirGraphExplainView(g));
  std::vector<Row> out;
  for (const auto& r : result.rows) {
    out.push_back(Row{r[0].as_int64(), std::string(r[1].as_str()),
                      r[2].is_null() ? std::nullopt : std::optional(r[2].as_int64())});
  }
  return out;
}

TEST(PlanCacheGraphTest, ExplainFiguresMatchTheGraph) {
  DirGraph g = zoo();
  add_node(g, "Company", Value::int64(50));
  // A removed node no longer counts, in the total or in its type.
  const std::uint32_t gone = add_node(g, "Company", Value::int64(51));
  ASSERT_TRUE(g.backend.remove_node(gone));
  std::erase(type_index_entry(g.type_indices, "Company"), gone);

  EXPECT_EQ(explain_rows(parse_query("MATCH (n) RETURN n"), g),
            (std::vector<Row>{{1, "Match", 5}, {2, "Return", std::nullopt}}));
  EXPECT_EQ(explain_rows(parse_query("MATCH (d:Dog)-[:OWNS]->(c:Company) RETURN d"), g)[0],
            (Row{1, "Match :Dog, :Company", 1}));
  EXPECT_EQ(explain_rows(parse_query("MATCH (d:Dog|Cat) RETURN d"), g)[0],
            (Row{1, "Match :Dog|Cat", 1}));
  EXPECT_EQ(explain_rows(parse_query("MATCH (a:Animal {breed: 'Rex'}) RETURN a"), g),
            (std::vector<Row>{{1, "Match :Animal", 0},
                              {2, "ClosureProbe :Animal (Cat, Dog, Puppy)", std::nullopt},
                              {3, "Return", std::nullopt}}));

  CypherQuery counts;
  counts.clauses.push_back(Clause::FusedCountByType{"t", "c", false});
  counts.clauses.push_back(Clause::FusedCountTypedNode{"Puppy", "c"});
  counts.clauses.push_back(Clause::FusedCountTypedNode{"Fish", "c"});
  EXPECT_EQ(explain_rows(counts, g), (std::vector<Row>{{1, "FusedCountByType", 4},
                                                       {2, "FusedCountTypedNode :Puppy", 1},
                                                       {3, "FusedCountTypedNode :Fish", 0}}));
}

}  // namespace
}  // namespace tovlex::cypher
