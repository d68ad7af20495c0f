/*
 * Applies selection steps such as sort, limit, where and select to small graphs and compares the
 * groups they leave behind. A test writes nodes through a fixture, then either leaves the
 * CurrentSelection fresh or fills its last level by hand, runs one or more steps on it and reads
 * the result back as an ordered map. Two rules run through the tests: a fresh selection stands for
 * the live nodes of the graph, while a level that a step has emptied stays empty. The operations
 * list of the level is checked too, since some steps record themselves there and others do not.
 */
#include "engine/selection/selection_ops.h"

#include <gtest/gtest.h>

#include <map>

#include "../graph/dir_graph/node_write_fixture.h"
#include "engine/selection/condition_eval.h"
#include "engine/graph/dir_graph/index_builders.h"
#include "test_support/engine_error.h"

namespace tovlex {
namespace selection_ops_test {

using Groups = std::map<std::optional<std::uint32_t>, std::vector<std::uint32_t>>;

// Copies the last level into an ordered map, so that comparisons do not depend on the container's
// own order; the root group sits under the nullopt key. The selection must have at least one
// level, because back() on an empty vector is undefined.
Groups groups_of(const CurrentSelection& s) {
  return Groups(s.levels.back().groups.begin(), s.levels.back().groups.end());
}

// Six P nodes (age 10..60, ages 30 and 40 swapped so storage order is not age order; node 5 has
// no age) and one C node.
struct People : testing::WrittenGraph {
  // p[i] is the graph index of the P node whose id is i + 1, so tests name nodes by position in
  // this vector rather than by id.
  std::vector<std::uint32_t> p;
  std::uint32_t c = 0;
  People() {
    // By position: p[2] has age 40 and p[3] has age 30, so an ascending sort must yield p[3]
    // before p[2].
    const std::int64_t ages[] = {10, 20, 40, 30, 50};
    for (std::int64_t i = 0; i < 5; ++i)
      p.push_back(create("P", Value::int64(i + 1), {{"age", Value::int64(ages[i])}}));
    p.push_back(create("P", Value::int64(6)));
    c = create("C", Value::int64(1), {{"age", Value::int64(99)}});
  }
};

// The comparison is strict: age_over(15) drops the node aged 10 and keeps the one aged 20.
ConditionMap age_over(std::int64_t n) {
  return {{"age", FilterCondition::compare(FilterCondition::Kind::GreaterThan, Value::int64(n))}};
}

TEST(SelectionOps, SortPutsMissingValuesLastAscendingAndFirstDescending) {
  People g;
  CurrentSelection s;
  // Ages in ascending order are 10, 20, 30, 40, 50 and 99, followed by p[5], which has none.
  selection_sort(g.g, s, {{"age", true}});
  // Nothing applied yet: every live node, the C node included.
  EXPECT_EQ(groups_of(s)[std::nullopt],
            (std::vector<std::uint32_t>{g.p[0], g.p[1], g.p[3], g.p[2], g.p[4], g.c, g.p[5]}));
  // This sorts the root group that the first call left. Descending is a true reversal as far as
  // missing values go: p[5] moves from last to first.
  selection_sort(g.g, s, {{"age", false}});
  EXPECT_EQ(groups_of(s)[std::nullopt].front(), g.p[5]);
}

// Compares the limited sort with a plain cut of the full sort. With seven live nodes k runs from 0
// to 8, which covers the empty result, the exact size and one more than there is to return.
TEST(SelectionOps, PartialSortKeepsTheFirstKInOrder) {
  People g;
  std::vector<std::uint32_t> all = live_node_indices(g.g);
  const SortSpec by_age{{"age", false}};
  std::vector<std::uint32_t> full = sort_nodes_by_spec(g.g, all, by_age);
  for (std::uint64_t k = 0; k <= all.size() + 1; ++k) {
    // The min keeps the end iterator inside the vector when k is 8 and only seven nodes exist.
    std::vector<std::uint32_t> cut(full.begin(), full.begin() + std::min<std::size_t>(k, full.size()));
    EXPECT_EQ(filter_sort_limit(g.g, all, nullptr, &by_age, k), cut) << k;
  }
}

TEST(SelectionOps, LimitAndOffsetWorkPerGroup) {
  People g;
  CurrentSelection s;
  s.levels.back().set_group(g.p[0], {g.p[1], g.p[2], g.p[3]});
  s.levels.back().set_group(g.p[4], {g.p[5]});
  // The limit counts inside a group, not across the level: three children become two, and the
  // group with a single child is unaffected.
  selection_limit(g.g, s, 2);
  EXPECT_EQ(groups_of(s), (Groups{{g.p[0], {g.p[1], g.p[2]}}, {g.p[4], {g.p[5]}}}));
  // Skipping one leaves p[2] in the first group. The second group had one child, so it becomes
  // empty and its key disappears from the level.
  selection_offset(g.g, s, 1);
  EXPECT_EQ(groups_of(s), (Groups{{g.p[0], {g.p[2]}}}));
  // Neither limit nor offset adds an entry to the operations list.
  EXPECT_TRUE(s.levels.back().operations.empty());
}

TEST(SelectionOps, WhereKeepsParentsAndDropsEmptiedGroups) {
  People g;
  CurrentSelection s;
  s.levels.back().set_group(g.p[0], {g.p[1], g.p[4], g.p[2]});
  s.levels.back().set_group(g.p[1], {g.p[0]});
  const SortSpec by_age{{"age", true}};
  // Filter, sort and limit act in that order within the group. Of ages 20, 50 and 40 all pass the
  // filter, sorting gives 20, 40, 50, and the limit of 2 keeps p[1] and p[2]. The group under p[1]
  // holds just the node aged 10 and vanishes.
  selection_where(g.g, s, age_over(15), &by_age, 2);
  EXPECT_EQ(groups_of(s), (Groups{{g.p[0], {g.p[1], g.p[2]}}}));
  // The filter is recorded before the sort; the limit leaves no third entry.
  ASSERT_EQ(s.levels.back().operations.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<FilterOperation>(s.levels.back().operations[0]));
  EXPECT_EQ(std::get<SortOperation>(s.levels.back().operations[1]).keys, by_age);
}

// Once a step of the chain has emptied the level, no later step may start over from the whole
// graph: an empty selection stays empty.
TEST(SelectionOps, AnEmptiedLevelNeverWidensToTheGraph) {
  People g;
  using Step = void (*)(const DirGraph&, CurrentSelection&);
  // The lambdas capture nothing, which lets them convert to the plain function pointer type Step;
  // the graph therefore arrives as a parameter.
  const std::pair<const char*, Step> emptying[] = {
      {"where", [](const DirGraph& d, CurrentSelection& s) { selection_where(d, s, age_over(1000), nullptr, {}); }},
      {"limit 0", [](const DirGraph& d, CurrentSelection& s) { selection_limit(d, s, 0); }},
      {"offset past the end", [](const DirGraph& d, CurrentSelection& s) { selection_offset(d, s, 100); }},
  };
  // On a fresh selection, steps such as the sort, limit 3 or offset 0 would return nodes, so a
  // count of zero shows that they respected the emptied level.
  const std::pair<const char*, Step> next[] = {
      {"sort", [](const DirGraph& d, CurrentSelection& s) { selection_sort(d, s, {{"age", true}}); }},
      {"limit", [](const DirGraph& d, CurrentSelection& s) { selection_limit(d, s, 3); }},
      {"offset", [](const DirGraph& d, CurrentSelection& s) { selection_offset(d, s, 0); }},
      {"where", [](const DirGraph& d, CurrentSelection& s) { selection_where(d, s, age_over(0), nullptr, {}); }},
      {"where_any", [](const DirGraph& d, CurrentSelection& s) { selection_where_any(d, s, {ConditionMap{}}, nullptr, {}); }},
      {"where_orphans", [](const DirGraph& d, CurrentSelection& s) { selection_where_orphans(d, s, true, nullptr, {}); }},
      {"where_connected", [](const DirGraph& d, CurrentSelection& s) { selection_where_connected(d, s, "R", ConnectionDirection::Either); }},
  };
  for (const auto& [first_name, first] : emptying) {
    for (const auto& [then_name, then] : next) {
      // A new selection for each pair keeps one combination from affecting the next.
      CurrentSelection s;
      first(g.g, s);
      then(g.g, s);
      EXPECT_EQ(s.levels.back().node_count(), 0u) << first_name << " then " << then_name;
    }
  }
}

// A list as long as the type is not the type: it may repeat nodes and miss others, so an index
// answer must still be cut down to the nodes asked about.
TEST(SelectionOps, AnIndexAnswerIsAlwaysIntersectedWithTheNodesAskedAbout) {
  People g;
  build_property_index(g.g, "P", "age");
  const ConditionMap age_50{
      {"age", FilterCondition::compare(FilterCondition::Kind::Equals, Value::int64(50))}};
  // Six entries, as many as there are P nodes, but p[0] appears twice and p[4] is absent. As p[4]
  // is the P node aged 50, the right answer is empty even though the index knows a match.
  std::vector<std::uint32_t> same_count{g.p[0], g.p[0], g.p[1], g.p[2], g.p[3], g.p[5]};
  EXPECT_TRUE(evaluate_conditions(g.g, same_count, age_50).empty());
  std::vector<std::uint32_t> all_of_type(g.p.begin(), g.p.end());
  EXPECT_EQ(evaluate_conditions(g.g, all_of_type, age_50), std::vector<std::uint32_t>{g.p[4]});
}

TEST(SelectionOps, SelectWithSecondaryLabelsReplacesOnlyTheRootGroup) {
  People g;
  // The C node now carries P as an additional label, which brings the nodes answering to P from
  // six to seven.
  g.g.add_node_label(g.c, g.g.interner.intern("P"));
  CurrentSelection s;
  s.levels.back().set_group(g.p[0], {g.p[1]});
  selection_select(g.g, s, "P", nullptr, {});
  Groups groups = groups_of(s);
  EXPECT_EQ(groups[g.p[0]], std::vector<std::uint32_t>{g.p[1]});
  EXPECT_EQ(groups[std::nullopt].size(), 7u);
  // A label that matches nothing leaves the groups as they were, yet the step is still recorded in
  // the operations.
  selection_select(g.g, s, "Nobody", nullptr, {});
  EXPECT_EQ(groups_of(s), groups);
  EXPECT_EQ(std::get<CustomOperation>(s.levels.back().operations.back()).description,
            "select(:Nobody, include_secondary=True)");
}

TEST(SelectionOps, ConnectionFilters) {
  People g;
  const InternedKey knows = g.g.interner.intern("KNOWS");
  // The one edge in the graph, from p[0] to p[1]; the expected lists below follow from its
  // direction.
  g.g.backend.add_edge(g.p[0], g.p[1], EdgeData(knows));
  struct Case {
    ConnectionDirection direction;
    std::vector<std::uint32_t> kept;
  };
  const Case cases[] = {
      {ConnectionDirection::Outgoing, {g.p[0]}},
      {ConnectionDirection::Incoming, {g.p[1]}},
      {ConnectionDirection::Either, {g.p[0], g.p[1]}},
  };
  for (const Case& c : cases) {
    CurrentSelection s;
    selection_where_connected(g.g, s, "KNOWS", c.direction);
    EXPECT_EQ(groups_of(s)[std::nullopt], c.kept);
    EXPECT_EQ(std::get<CustomOperation>(s.levels.back().operations.back()).description,
              "has_connection(KNOWS)");
  }
  CurrentSelection orphans;
  // With true the nodes without an edge are kept, with false those that have one, so the two
  // results together cover all seven nodes.
  selection_where_orphans(g.g, orphans, true, nullptr, {});
  EXPECT_EQ(groups_of(orphans)[std::nullopt],
            (std::vector<std::uint32_t>{g.p[2], g.p[3], g.p[4], g.p[5], g.c}));
  CurrentSelection connected;
  selection_where_orphans(g.g, connected, false, nullptr, {});
  EXPECT_EQ(groups_of(connected)[std::nullopt], (std::vector<std::uint32_t>{g.p[0], g.p[1]}));
}

TEST(SelectionOps, TemporalFilterKeepsNodesValidInTheContext) {
  testing::WrittenGraph g;
  auto day = [](int y, unsigned m, unsigned d) { return Value::date_time(*Date::from_civil(y, m, d)); };
  // Three kinds of validity: a closed interval, a start without an end, and a start stored as
  // text.
  const std::uint32_t old = g.create("L", Value::int64(1), {{"from", day(2000, 1, 1)}, {"to", day(2001, 1, 1)}});
  const std::uint32_t open = g.create("L", Value::int64(2), {{"from", day(2000, 1, 1)}});
  const std::uint32_t text = g.create("L", Value::int64(3), {{"from", Value::string("2999-01-01")}});
  const cypher::TemporalConfig config{"from", "to"};
  struct Case {
    cypher::TemporalContext context;
    std::vector<std::uint32_t> kept;
  };
  // A missing end counts as unbounded, so `open` still passes in 2005. The text start does not act
  // as a bound: that node is kept even in 1999. The range ending on 2000-01-01 touches the first
  // day of `old` and `open`, and that shared day is enough.
  const Case cases[] = {
      {cypher::TemporalAt{*Date::from_civil(2000, 6, 1)}, {old, open, text}},
      {cypher::TemporalAt{*Date::from_civil(2005, 1, 1)}, {open, text}},
      {cypher::TemporalAt{*Date::from_civil(1999, 1, 1)}, {text}},
      {cypher::TemporalDuring{*Date::from_civil(1990, 1, 1), *Date::from_civil(2000, 1, 1)}, {old, open, text}},
      {cypher::TemporalAll{}, {old, open, text}},
  };
  for (const Case& c : cases) {
    CurrentSelection s;
    s.levels.back().set_group(std::nullopt, {old, open, text});
    selection_temporal_filter(g.g, s, config, c.context);
    EXPECT_EQ(groups_of(s)[std::nullopt], c.kept);
  }
}

TEST(SelectionOps, NoLevelIsRefused) {
  People g;
  CurrentSelection s;
  // A new selection already has one level, so it has to be removed to reach the error.
  s.levels.clear();
  EngineError e = test_support::engine_error([&] { selection_where(g.g, s, {}, nullptr, {}); });
  EXPECT_EQ(e.message(), kNoActiveSelectionLevel);
}

}  // namespace selection_ops_test
}  // namespace tovlex
