/*
 * Checks that a bulk relationship load is refused, and the graph left as it was, when a NOT NULL
 * or property type constraint would fail on the values the relationships end up with. The main
 * table runs an optional first load, declares the constraint, then runs a second load under a
 * conflict policy and compares the refusal text and a dump of the graph. Further tests call the
 * helpers behind such a load directly: the merge of a cell with a current value, the key range
 * lookup and the choice of fresh types. The second namespace covers which frame columns become
 * relationship properties and how a property is read from a row that is still pending.
 */
#include "engine/mutation/bulk/rel_constraint_gate.h"

#include <gtest/gtest.h>

#include <limits>

#include "bulk_fixture.h"
#include "engine/mutation/bulk/node_row_checks.h"

namespace tovlex {
namespace rel_constraint_gate_test {

using namespace testing;

// Persons 1..3.
DirGraph persons() {
  DirGraph g;
  load_nodes(g, frame_of({"id"}, {{I(1)}, {I(2)}, {I(3)}}), "Person");
  return g;
}

// Loads R rows (src, dst, w) between persons; the refusal text, or empty when the load passed.
std::string load_w(DirGraph& g, std::vector<Row> rows, std::optional<std::string_view> policy) {
  // The result is a variant: its std::string alternative is the refusal, so the empty string is
  // free to stand for a load that passed.
  auto r = bulk::add_connections(g, frame_of({"src", "dst", "w"}, std::move(rows)), "R", "Person",
                                 "src", "Person", "dst", std::nullopt, std::nullopt, policy,
                                 std::nullopt);
  if (auto* refused = std::get_if<std::string>(&r)) return *refused;
  return {};
}

// Inserts into the constraint set directly, with no DDL statement, so the declaration itself
// checks nothing already stored.
void not_null_w(DirGraph& g) { g.constraints_mut().rel_ddl_not_null_constraints.insert({"R", "w"}); }
void w_typed(DirGraph& g, PropertyType t) {
  g.constraints_mut().rel_ddl_property_type_constraints["R"]["w"] = t;
}

// Each case: what the graph holds before the load (a first load, then the constraint), the rows
// of the second load and its policy, and whether the gate lets it through.
TEST(RelConstraintGate, EffectiveValuesUnderEachPolicy) {
  struct Case {
    std::string name;
    std::vector<Row> stored;  // loaded before the constraint is declared; empty: R unknown
    std::function<void(DirGraph&)> declare;
    std::vector<Row> rows;
    std::optional<std::string_view> policy;
    bool passes;
  };
  // Each outcome follows from the value left after the merge, not from the incoming cell. In the
  // first case 1->2 holds w = 3 and the row brings Null: update keeps 3 and NOT NULL holds, while
  // replace leaves the pair without w and is refused. Types work the same way: 2 + 0.5 under sum
  // gives 2.5, which meets Float, whereas the largest Int64 plus 1 turns into a Float64 and breaks
  // Integer.
  const std::vector<Case> cases{
      {"stored value fills a missing cell under update", {{I(1), I(2), I(3)}}, not_null_w,
       {{I(1), I(2), N()}}, "update", true},
      {"replace drops the stored value", {{I(1), I(2), I(3)}}, not_null_w, {{I(1), I(2), N()}},
       "replace", false},
      {"skip keeps the stored value", {{I(1), I(2), I(3)}}, not_null_w, {{I(1), I(2), N()}}, "skip",
       true},
      {"preserve keeps the stored value", {{I(1), I(2), I(3)}}, not_null_w, {{I(1), I(2), N()}},
       "preserve", true},
      {"a new pair has nothing to fall back on", {{I(1), I(2), I(3)}}, not_null_w,
       {{I(1), I(3), N()}}, "update", false},
      {"a row sees the earlier row of the batch", {{I(2), I(3), I(1)}}, not_null_w,
       {{I(1), I(2), I(5)}, {I(1), I(2), N()}}, "update", true},
      {"replace in the batch", {{I(2), I(3), I(1)}}, not_null_w,
       {{I(1), I(2), I(5)}, {I(1), I(2), N()}}, "replace", false},
      {"rows for a stub endpoint see each other", {{I(2), I(3), I(1)}}, not_null_w,
       {{I(1), I(99), I(5)}, {I(1), I(99), N()}}, "update", true},
      // Each relationship is judged on what it holds after the whole load, a new type's too.
      {"a type new to the graph keeps the earlier row's value under update", {}, not_null_w,
       {{I(1), I(2), I(5)}, {I(1), I(2), N()}}, "update", true},
      {"a later row brings the value an earlier one lacked", {}, not_null_w,
       {{I(1), I(2), N()}, {I(1), I(2), I(4)}}, "update", true},
      {"a later row of a stored type's new pair brings the value", {{I(2), I(3), I(1)}},
       not_null_w, {{I(1), I(2), N()}, {I(1), I(2), I(4)}}, "update", true},
      {"under replace the last row of a new type's pair counts", {}, not_null_w,
       {{I(1), I(2), I(5)}, {I(1), I(2), N()}}, "replace", false},
      {"a new type's pair that never gets the value", {}, not_null_w,
       {{I(1), I(2), N()}, {I(1), I(2), N()}}, "update", false},
      {"update writes a mistyped value over a good one", {{I(1), I(2), I(3)}},
       [](DirGraph& g) { w_typed(g, PropertyType::Integer); }, {{I(1), I(2), S("x")}}, "update",
       false},
      {"preserve keeps the good stored value", {{I(1), I(2), I(3)}},
       [](DirGraph& g) { w_typed(g, PropertyType::Integer); }, {{I(1), I(2), S("x")}},
       "preserve", true},
      {"sum of Int64 and Float64 is a Float64", {{I(1), I(2), I(2)}},
       [](DirGraph& g) { w_typed(g, PropertyType::Float); }, {{I(1), I(2), F(0.5)}}, "sum", true},
      {"an Int64 sum past the range is stored as a Float64",
       {{I(1), I(2), I(std::numeric_limits<std::int64_t>::max())}},
       [](DirGraph& g) { w_typed(g, PropertyType::Integer); }, {{I(1), I(2), I(1)}}, "sum", false},
      {"an Int64 sum past the range within the first load of a type", {},
       [](DirGraph& g) { w_typed(g, PropertyType::Integer); },
       {{I(1), I(2), I(std::numeric_limits<std::int64_t>::max())}, {I(1), I(2), I(1)}}, "sum",
       false},
      {"INTEGER accepts a UniqueId", {},
       [](DirGraph& g) { w_typed(g, PropertyType::Integer); },
       {{I(1), I(2), Value::unique_id(7)}}, "update", true},
      {"a declared type accepts Null", {},
       [](DirGraph& g) { w_typed(g, PropertyType::Integer); }, {{I(1), I(2), N()}}, "update",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh graph for each case, since a load that passes changes it.
    DirGraph g = persons();
    // Runs before the constraint exists, so this load cannot be refused by it. With no stored rows
    // the load is skipped altogether, which keeps R unknown to the graph.
    if (!c.stored.empty()) EXPECT_EQ(load_w(g, c.stored, std::nullopt), "");
    c.declare(g);
    // Taken after the declaration, so that a difference further down can only come from the second
    // load.
    const std::vector<std::string> before = dump(g);
    const std::string refused = load_w(g, c.rows, c.policy);
    EXPECT_EQ(refused.empty(), c.passes) << refused;
    if (!c.passes) {
      EXPECT_NE(refused.find("w"), std::string::npos) << refused;
      // A refusal must be all or nothing: even when an earlier row of the batch was acceptable,
      // neither it nor a stub endpoint may remain.
      EXPECT_EQ(dump(g), before);
    }
  }
}

// The refusal is the Cypher write path's text for the same violation.
TEST(RelConstraintGate, RefusalTextMatchesCypherCreate) {
  DirGraph cypher_graph = persons();
  // Both graphs get the same constraint and the same pair, 1->2 without a value for w, so the two
  // write paths meet the same violation.
  not_null_w(cypher_graph);
  std::string cypher_text;
  // The Cypher path reports a violation by throwing, the bulk path by returning text. If nothing
  // is thrown, cypher_text stays empty and the check on it below fails.
  try {
    session::execute_mut(cypher_graph, "MATCH (a:Person {id: 1}), (b:Person {id: 2}) CREATE (a)-[:R]->(b)",
                         session::ExecuteOptions{});
  } catch (const EngineError& e) {
    cypher_text = e.message();
  }
  DirGraph g = persons();
  not_null_w(g);
  const std::string refused = load_w(g, {{I(1), I(2), N()}}, "update");
  EXPECT_FALSE(cypher_text.empty());
  // Containment, not equality: the Cypher message may carry more text around the shared part.
  EXPECT_NE(cypher_text.find(refused), std::string::npos) << cypher_text << "\n" << refused;
}

// A NOT NULL property that is no column of the frame refuses the first row.
TEST(RelConstraintGate, RequiredPropertyWithoutAColumn) {
  DirGraph g = persons();
  g.constraints_mut().rel_ddl_not_null_constraints.insert({"R", "since"});
  auto r = bulk::add_connections(g, frame_of({"src", "dst"}, {{I(1), I(2)}}), "R", "Person", "src",
                                 "Person", "dst", std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt);
  // ASSERT rather than EXPECT, because std::get on the next line would throw if the load had
  // returned a report.
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_NE(std::get<std::string>(r).find("since"), std::string::npos);
}

// Merges one incoming cell with one current value under Sum, without going through a whole load.
TEST(RelConstraintGate, EffectiveValuesOfSum) {
  struct Case {
    Value stored;
    Value incoming;
    Value expected;
  };
  // Two numbers add up, and one Float64 is enough to make the result a Float64: 2 + 0.5 = 2.5 in
  // either order. If one side is a string there is no sum and the incoming value wins, so "a" then
  // 3 gives 3. An Int64 overflow moves to Float64.
  const std::vector<Case> cases{
      {I(2), F(0.5), F(2.5)},
      {F(0.5), I(2), F(2.5)},
      {I(2), I(3), I(5)},
      {S("a"), I(3), I(3)},
      {I(3), S("b"), S("b")},
      {I(std::numeric_limits<std::int64_t>::max()), I(1),
       F(static_cast<double>(std::numeric_limits<std::int64_t>::max()) + 1.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text(c.stored) + " + " + text(c.incoming));
    DataFrame f = frame_of({"w"}, {{c.incoming}});
    // One entry per wanted property, holding the index of its frame column; current runs parallel
    // to it.
    const std::vector<std::optional<std::size_t>> columns{0};
    const std::vector<std::optional<Value>> current{c.stored};
    auto out = bulk::effective_edge_values(f, ConflictHandling::Sum, 0, columns, current, true);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].has_value());
    // Tag and text are compared separately, so that an Int64 and a Float64 of equal magnitude
    // cannot pass for each other.
    EXPECT_EQ(out[0]->tag(), c.expected.tag());
    EXPECT_EQ(text(*out[0]), text(c.expected));
  }
  // Without current values, and for an absent column, the row's cells alone count.
  DataFrame f = frame_of({"w"}, {{I(4)}});
  // The second entry has no column and the third points past the single column of the frame; both
  // must give an empty optional, not an out-of-range read.
  const std::vector<std::optional<std::size_t>> columns{0, std::nullopt, 9};
  // The current values are all 1 but the final false switches them off: the first result is 4,
  // where a sum would have given 5.
  auto alone = bulk::effective_edge_values(f, ConflictHandling::Sum, 0, columns,
                                           std::vector<std::optional<Value>>(3, I(1)), false);
  EXPECT_EQ(alone, (std::vector<std::optional<Value>>{I(4), std::nullopt, std::nullopt}));
}

TEST(RelConstraintGate, OrderedKeyRange) {
  // "RR" begins with "R" and sorts right after it, so a lookup by prefix would wrongly take in its
  // key as well.
  ordered_keys::TypePropertySet keys{{"A", "x"}, {"R", "a"}, {"R", "b"}, {"RR", "a"}, {"S", "a"}};
  auto [first, last] = ordered_keys::range_for_key(keys, "R");
  std::vector<std::string> got;
  for (auto it = first; it != last; ++it) got.push_back(it->second);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  // "Q" would sort between "A" and "R"; a missing type yields an empty range, with both ends
  // equal.
  auto [f2, l2] = ordered_keys::range_for_key(keys, "Q");
  EXPECT_EQ(f2, l2);
}

// The first argument is weighed before the map: with 0 even the unknown S is not fresh, with 1
// even the known R is, and with 2 the answer depends on whether the type is known.
TEST(RelConstraintGate, FreshConnectionType) {
  std::map<std::string, ConnectionTypeMetadata> known{{"R", ConnectionTypeMetadata{}}};
  EXPECT_FALSE(bulk::is_fresh_connection_type(0, known, "S"));
  EXPECT_TRUE(bulk::is_fresh_connection_type(1, known, "R"));
  EXPECT_FALSE(bulk::is_fresh_connection_type(2, known, "R"));
  EXPECT_TRUE(bulk::is_fresh_connection_type(2, known, "S"));
}

}  // namespace rel_constraint_gate_test
}  // namespace tovlex

namespace tovlex {
namespace loader_row_ops_test {

using namespace testing;

TEST(LoaderRowOps, EdgePropertyColumns) {
  const DataFrame f = frame_of({"src", "w", "dst", "t"}, {{I(1), I(5), I(2), S("x")}});
  struct Case {
    std::optional<std::string_view> source_title;
    std::optional<std::string_view> target_title;
    std::vector<std::string> names;
  };
  // Endpoint and title columns are left out and the rest keep the frame's order. A title name that
  // matches no column, such as "nowhere", removes nothing.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, {"w", "t"}},
      {"t", std::nullopt, {"w"}},
      {std::nullopt, "t", {"w"}},
      {"nowhere", std::nullopt, {"w", "t"}},
  };
  for (const Case& c : cases) {
    std::vector<bulk::PropertyColumn> cols =
        bulk::edge_property_columns(f, "src", "dst", c.source_title, c.target_title);
    std::vector<std::string> names;
    for (const auto& col : cols) {
      names.push_back(col.name);
      EXPECT_EQ(col.key, InternedKey::from_name(col.name));
      // The index counts frame columns, not positions in the result: w is column 1 and t is column
      // 3, because src and dst still take up places.
      EXPECT_EQ(f.columns()[col.column].name, col.name);
    }
    EXPECT_EQ(names, c.names);
  }
  // Missing and Null cells give no property.
  const DataFrame g = frame_of({"src", "dst", "a", "b"}, {{I(1), I(2), N(), I(4)}});
  auto cols = bulk::edge_property_columns(g, "src", "dst", std::nullopt, std::nullopt);
  EdgeProperties props = bulk::edge_row_properties(g, cols, 0);
  ASSERT_EQ(props.size(), 1u);
  EXPECT_EQ(props[0].first, InternedKey::from_name("b"));
}

TEST(LoaderRowOps, PendingRowProperty) {
  const DataFrame f = frame_of({"key", "name", "x"}, {{I(7), S("n"), N()}});
  // The row context is given pointers to these optionals, so they are named locals that outlive
  // it.
  const std::optional<Value> id = I(7);
  const std::optional<Value> title = S("n");
  const std::optional<Value> null_title = N();
  bulk::PendingRowContext row{f, 0, &id, &title, "key", "name"};
  EXPECT_EQ(bulk::pending_row_property(row, "id"), id);
  // The id and title answer both to their fixed names and to the frame's own column names, here
  // "key" and "name".
  EXPECT_EQ(bulk::pending_row_property(row, "key"), id);
  EXPECT_EQ(bulk::pending_row_property(row, "title"), title);
  EXPECT_EQ(bulk::pending_row_property(row, "name"), title);
  EXPECT_EQ(bulk::pending_row_property(row, "x"), std::nullopt);
  EXPECT_EQ(bulk::pending_row_property(row, "nowhere"), std::nullopt);
  // This optional is engaged but holds a Null value. The lookup reports that as no property and
  // does not fall back on the "n" in the frame's name column.
  bulk::PendingRowContext untitled{f, 0, &id, &null_title, "key", "name"};
  EXPECT_EQ(bulk::pending_row_property(untitled, "title"), std::nullopt);
}

}  // namespace loader_row_ops_test
}  // namespace tovlex
