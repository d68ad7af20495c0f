// The spatial join: the fusion of MATCH (a:Area), (b:Place) WHERE contains(a, b) and its
// execution over an index of the areas, checked against the unfused plan on overlapping areas,
// holes, boundary points, multipolygons and nodes without spatial data.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/cypher_fixture.h"
#include "engine/languages/cypher/executor/explain_rows.h"
#include "engine/languages/cypher/executor/expression/spatial_values.h"
#include "engine/languages/cypher/executor/planning_views.h"
#include "engine/languages/cypher/planner/fusion/spatial.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace spatial_join_test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each test sends Cypher text through the parser, the optimizer passes and the executor over one
// small graph built in SetUp. The expected pairs are written out by hand, so the fused and the
// unfused plan are each held to a fixed answer and cannot merely agree on the same mistake.
class SpatialJoinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once and the test body is not run, so no test meets a
    // half-built graph. The recogniser test below needs no geometry and does not use this fixture.
    if (!geometry_facility()->available()) GTEST_SKIP() << "built without geometry libraries";
    SpatialConfig district;
    district.geometry = "wkt";
    g.spatial_configs["District"] = district;
    SpatialConfig shop;
    shop.location = TypePropertyKey{"lat", "lon"};
    g.spatial_configs["Shop"] = shop;
    SpatialConfig parcel;
    // Parcel gets a geometry but no location, which is what makes the centroid probe necessary for
    // it.
    parcel.geometry = "wkt";
    g.spatial_configs["Parcel"] = parcel;

    auto district_node = [&](std::int64_t id, const char* name, std::optional<const char*> wkt) {
      std::vector<testing::PropSpec> props{{"name", Value::string(name)}};
      // A missing shape leaves the property out of the node altogether; no null is stored.
      if (wkt) props.push_back({"wkt", Value::string(*wkt)});
      testing::add_node(g, "District", Value::int64(id), std::move(props), Value::string(name));
    };
    // A has a hole; B overlaps A; C is a multipolygon; D has no geometry.
    district_node(1, "A", "POLYGON((0 0,10 0,10 10,0 10,0 0),(4 4,6 4,6 6,4 6,4 4))");
    // A spans 0 to 10 and B spans 5 to 15 on both axes, so (7, 7) belongs to both and must give
    // two rows, while (12, 12) belongs to B alone.
    district_node(2, "B", "POLYGON((5 5,15 5,15 15,5 15,5 5))");
    district_node(3, "C",
                  "MULTIPOLYGON(((20 20,21 20,21 21,20 21,20 20)),((30 30,31 30,31 31,30 31,30 30)))");
    district_node(4, "D", std::nullopt);
    auto shop_node = [&](std::int64_t id, const char* name, std::optional<std::pair<double, double>> at) {
      std::vector<testing::PropSpec> props{{"name", Value::string(name)}};
      if (at) {
        // The pair is latitude first. Every shop but s4 has equal coordinates, and s4 lies on A's
        // boundary whichever axis comes first, so the expected pairs do not depend on the axis
        // order.
        props.push_back({"lat", Value::float64(at->first)});
        props.push_back({"lon", Value::float64(at->second)});
      }
      testing::add_node(g, "Shop", Value::int64(id), std::move(props), Value::string(name));
    };
    shop_node(10, "s1", std::make_pair(2.0, 2.0));      // in A
    shop_node(11, "s2", std::make_pair(5.0, 5.0));      // in A's hole, on B's corner
    shop_node(12, "s3", std::make_pair(7.0, 7.0));      // in A and B
    // A point on the boundary is not contained: s4 appears in no expected pair, and neither does
    // s2 on B's corner.
    shop_node(13, "s4", std::make_pair(5.0, 0.0));      // on A's edge
    shop_node(14, "s5", std::make_pair(30.5, 30.5));    // in C's second member
    shop_node(15, "s6", std::nullopt);                  // nowhere
    shop_node(16, "s7", std::make_pair(12.0, 12.0));    // in B
    // The centroid of p1 is (2, 2), inside A and clear of its hole.
    testing::add_node(g, "Parcel", Value::int64(20), {{"name", Value::string("p1")},
                      {"wkt", Value::string("POLYGON((1 1,3 1,3 3,1 3,1 1))")}}, Value::string("p1"));
    // This square lies wholly in A's hole and straddles B's corner, so neither district contains
    // it as a shape or by its centroid (5, 5).
    testing::add_node(g, "Parcel", Value::int64(21), {{"name", Value::string("p2")},
                      {"wkt", Value::string("POLYGON((4.5 4.5,5.5 4.5,5.5 5.5,4.5 5.5,4.5 4.5))")}},
                      Value::string("p2"));
  }

  // Only the named pass is switched off for the reference plan; the other optimizer passes run in
  // both, so a difference in rows points at the fusion.
  CypherQuery plan(const std::string& text, bool fuse) {
    CypherQuery q = parse_query(text);
    const DirGraphPlanningView view(g);
    const ParamMap params;
    NameSet disabled;
    if (!fuse) disabled.insert("fuse_spatial_join");
    run_optimizer_passes(q, view, params, disabled, empty_name_set(), empty_name_set());
    return q;
  }

  static bool fused(const CypherQuery& q) {
    return std::any_of(q.clauses.begin(), q.clauses.end(),
                       [](const Clause& c) { return c.is<Clause::SpatialJoin>(); });
  }

  Pairs run(const std::string& text, bool fuse, bool expect_fused) {
    CypherQuery q = plan(text, fuse);
    // Without this check a query that silently stayed unfused would still return the right rows
    // and the fused path would go untested. The failure is not fatal, so the rows are compared as
    // well.
    EXPECT_EQ(fused(q), expect_fused) << text;
    CypherExecutor exec(g, params_);
    QueryResult r = execute_parsed_query(exec, q);
    Pairs out;
    for (const auto& row : r.rows) {
      // Queries given to this helper must return two string columns, container name first.
      out.emplace_back(std::string(row.at(0).as_str()), std::string(row.at(1).as_str()));
    }
    // Sorting takes row order out of the comparison, since the two plans may visit nodes
    // differently. Duplicates survive it, so a pair emitted twice still fails.
    std::sort(out.begin(), out.end());
    return out;
  }

  DirGraph g;
  ParamMap params_;
};

TEST_F(SpatialJoinTest, FusedRowsEqualTheUnfusedRows) {
  const std::string q =
      "MATCH (d:District), (s:Shop) WHERE contains(d, s) RETURN d.name AS d, s.name AS s";
  // Only s3 appears twice, once per overlapping district. D has no shape and s6 no position, and
  // both must drop out without an error.
  const Pairs expected{{"A", "s1"}, {"A", "s3"}, {"B", "s3"}, {"B", "s7"}, {"C", "s5"}};
  EXPECT_EQ(run(q, true, true), expected);
  EXPECT_EQ(run(q, false, false), expected);
  // The probe may come first in the MATCH.
  EXPECT_EQ(run("MATCH (s:Shop), (d:District) WHERE contains(d, s) RETURN d.name, s.name", true, true),
            expected);

  const CypherQuery planned = plan(q, true);
  const auto* join = planned.clauses.at(0).as<Clause::SpatialJoin>();
  ASSERT_NE(join, nullptr);
  // The whole clause is compared: container variable, probe variable, their types, the probe kind
  // and an absent remainder. The extra parentheses keep the macro from splitting the braces at
  // their commas.
  EXPECT_EQ(*join, (Clause::SpatialJoin{"d", "s", "District", "Shop", ProbeKind::Location, std::nullopt}));
  EXPECT_EQ(executor::clause_operator_label(planned.clauses.at(0)), "SpatialJoin :District \xE2\x8A\x87 :Shop");
}

TEST_F(SpatialJoinTest, RemainderAndCentroidProbes) {
  // The containment test may be either operand of the AND; what is left must still filter the
  // joined rows.
  for (const char* where : {"contains(d, s) AND s.name <> 's3'", "s.name <> 's3' AND contains(d, s)"}) {
    const std::string q = std::string("MATCH (d:District), (s:Shop) WHERE ") + where +
                          " RETURN d.name AS d, s.name AS s";
    // These are the five pairs of the plain join less the two that involve s3.
    const Pairs expected{{"A", "s1"}, {"B", "s7"}, {"C", "s5"}};
    EXPECT_EQ(run(q, true, true), expected) << where;
    EXPECT_EQ(run(q, false, false), expected) << where;
  }
  // Parcel p2's centroid lies in A's hole and on B's corner.
  const std::string centroid =
      "MATCH (d:District), (p:Parcel) WHERE contains(d, centroid(p)) RETURN d.name, p.name";
  EXPECT_EQ(run(centroid, true, true), (Pairs{{"A", "p1"}}));
  EXPECT_EQ(run(centroid, false, false), (Pairs{{"A", "p1"}}));
  const std::string two_matches =
      "MATCH (d:District) MATCH (p:Parcel) WHERE contains(d, centroid(p)) RETURN d.name, p.name";
  // With a centroid probe the two nodes may come from separate MATCH clauses and still fuse; the
  // next test shows that a plain location probe may not.
  EXPECT_EQ(run(two_matches, true, true), (Pairs{{"A", "p1"}}));
}

TEST_F(SpatialJoinTest, ShapesThatAreNotFusedKeepTheirMeaning) {
  struct Case {
    const char* query;
    Pairs expected;
    // Cases that leave this out expect the ordinary plan.
    bool fuses = false;
  };
  const Case cases[] = {
      // A property condition on either node must not be dropped by the join: written in the
      // pattern it blocks the fusion, left in the WHERE it becomes the join's remainder.
      {"MATCH (d:District {name: 'A'}), (s:Shop) WHERE contains(d, s) RETURN d.name, s.name",
       {{"A", "s1"}, {"A", "s3"}}},
      {"MATCH (d:District), (s:Shop) WHERE contains(d, s) AND d.name = 'B' RETURN d.name, s.name",
       {{"B", "s3"}, {"B", "s7"}}, true},
      {"MATCH (d:District), (s:Shop {name: 's3'}) WHERE contains(d, s) RETURN d.name, s.name",
       {{"A", "s3"}, {"B", "s3"}}},
      // A location test across two MATCH clauses is left alone.
      {"MATCH (d:District) MATCH (s:Shop) WHERE contains(d, s) RETURN d.name, s.name",
       {{"A", "s1"}, {"A", "s3"}, {"B", "s3"}, {"B", "s7"}, {"C", "s5"}}},
      // Shop has no geometry for a centroid probe; Parcel no location.
      {"MATCH (d:District), (p:Parcel) WHERE contains(d, p) RETURN d.name, p.name",
       {{"A", "p1"}}},
  };
  for (const Case& c : cases) {
    // Only the plan with fusion enabled is run here; the fixed pairs stand for the meaning that
    // must be kept.
    EXPECT_EQ(run(c.query, true, c.fuses), c.expected) << c.query;
  }
  const std::string nested =
      "MATCH (d:District), (s:Shop) WHERE (contains(d, s) AND s.name <> 's1') AND d.name <> 'C' "
      "RETURN d.name, s.name";
  // The containment test sits inside a nested AND, so the planner does not fuse it. The two name
  // conditions remove (A, s1) and (C, s5) from the five pairs.
  EXPECT_EQ(run(nested, true, false), (Pairs{{"A", "s3"}, {"B", "s3"}, {"B", "s7"}}));
}

TEST(SpatialFusionRecognisers, ContainsCondition) {
  auto where_of = [](const std::string& text) {
    CypherQuery q = parse_query("MATCH (a), (b) WHERE " + text + " RETURN a");
    // The WHERE is the second clause, after the MATCH. The predicate is returned by value because
    // the parsed query ends with the lambda.
    return q.clauses.at(1).as<Clause::Where>()->clause.predicate;
  };
  struct Case {
    const char* where;
    bool found;
    ProbeKind kind;
    bool remainder;
  };
  // The call is accepted alone or as a direct operand of the outermost AND, with two different
  // plain variables. Under NOT or OR a row may qualify without containment, so joining on it would
  // lose rows. For refused cases the kind and remainder are never read.
  const Case cases[] = {
      {"contains(a, b)", true, ProbeKind::Location, false},
      {"contains(a, centroid(b))", true, ProbeKind::Centroid, false},
      {"contains(a, b) AND b.open = true", true, ProbeKind::Location, true},
      {"b.open = true AND contains(a, b)", true, ProbeKind::Location, true},
      {"contains(a, a)", false, ProbeKind::Location, false},
      {"contains(a, b.point)", false, ProbeKind::Location, false},
      {"NOT contains(a, b)", false, ProbeKind::Location, false},
      {"contains(a, b) = true", false, ProbeKind::Location, false},
      {"(contains(a, b) AND b.x = 1) AND b.y = 2", false, ProbeKind::Location, false},
      {"contains(a, b) OR b.x = 1", false, ProbeKind::Location, false},
  };
  for (const Case& c : cases) {
    const auto found = find_contains_condition(where_of(c.where));
    // This must be fatal: when a match is expected but missing, the reads below would have nothing
    // to look at.
    ASSERT_EQ(found.has_value(), c.found) << c.where;
    if (!found) continue;
    EXPECT_EQ(found->container_var, "a") << c.where;
    EXPECT_EQ(found->probe_var, "b") << c.where;
    EXPECT_EQ(found->probe_kind, c.kind) << c.where;
    // Only the presence of a remainder is checked here; its effect on rows is covered by the
    // remainder test above.
    EXPECT_EQ(found->remainder.has_value(), c.remainder) << c.where;
  }
}

TEST_F(SpatialJoinTest, RowBudgetAndEmptyTypes) {
  CypherQuery q = plan("MATCH (d:District), (s:Shop) WHERE contains(d, s) RETURN d.name, s.name", true);
  ASSERT_TRUE(fused(q));
  CypherExecutor exec(g, params_);
  // The join has five pairs to give, so a limit of 2 has to be crossed before it finishes.
  exec.budget->max_work_units = 2;
  try {
    execute_parsed_query(exec, q);
    ADD_FAILURE() << "the budget of 2 rows was not enforced";
  } catch (const EngineError& e) {
    // The text must name the operator, so a budget error raised by some other step does not
    // satisfy the test.
    EXPECT_NE(std::string(e.what()).find("spatial join"), std::string::npos) << e.what();
  }
  // The clause is built by hand, without the planner, to reach the executor with a type that has
  // no nodes and no spatial configuration. The answer must be no rows, not an error.
  Clause::SpatialJoin none{"d", "s", "Nothing", "Shop", ProbeKind::Location, std::nullopt};
  CypherQuery empty;
  empty.clauses.emplace_back(none);
  // A new executor is used because the first one keeps its lowered budget.
  CypherExecutor exec2(g, params_);
  EXPECT_TRUE(execute_parsed_query(exec2, empty).rows.empty());
}

}  // namespace spatial_join_test
}  // namespace tovlex::cypher
