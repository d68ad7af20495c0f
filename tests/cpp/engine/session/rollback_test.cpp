// Write statements are all-or-nothing: a statement that fails at any clause leaves the graph, its
// indexes and its capture records exactly as they were; a successful one keeps everything and
// leaves no journal behind; a snapshot taken before a write never sees it.
#include "engine/session/rollback_guard.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/journal_undo.h"
#include "engine/graph/storage/forked_graph.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/graph/storage/statement_rollback.h"
#include "engine/io/file/portable/portable_load.h"
#include "engine/languages/cypher/executor/cypher_fixture.h"
#include "engine/languages/cypher/executor/write/write_driver.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/session/cow_guards.h"
#include "engine/session/execute.h"

namespace tovlex::session {
namespace rollback_test {

using testing::SocialGraph;

std::string text_of(const Value& v) { return v.to_display_string(); }

// Takes the parts by value, so sorting never touches the caller's list. With sort set, b=2 and a=1
// become "a=1;b=2;". Without it the given order is part of the text, and a changed order counts as
// a difference.
std::string joined(std::vector<std::string> parts, bool sort) {
  if (sort) std::sort(parts.begin(), parts.end());
  std::string out;
  for (const std::string& p : parts) out += p + ";";
  return out;
}

// Keeps the order of the list it is given: nodes 2 and 1 become "2;1;". An index or type list that
// is restored with the right members in another order is therefore reported by diff.
std::string node_list(std::vector<std::uint32_t> nodes) {
  std::vector<std::string> parts;
  for (std::uint32_t n : nodes) parts.push_back(std::to_string(n));
  return joined(parts, false);
}

// Everything a statement could change that a reader can observe, as sorted text lines: every
// node with its type, id, title, properties and labels; every relationship with its endpoints,
// type and properties; the type index lists; the label index; every property and range index
// entry; the node and column-store counts; the change counter.
std::vector<std::string> state_of(const DirGraph& g) {
  std::vector<std::string> lines;
  const StringInterner& in = g.interner;
  auto nodes = g.backend.node_indices();
  while (auto n = nodes.next()) {
    const std::uint32_t i = *n;
    auto view = g.backend.node_view(i);
    std::vector<std::string> props;
    // Keys are resolved to names, so the text does not depend on the interned numbers. The parts
    // are sorted when joined, which makes the order in which a record stores its properties
    // irrelevant.
    for (const auto& [k, v] : view->properties()) props.push_back(in.resolve(k) + "=" + text_of(v));
    lines.push_back(fmt::format("node {} {} id={} title={} props={} labels={}", i,
                                in.resolve(*g.backend.node_type_of(i)), text_of(view->id()),
                                text_of(view->title()), joined(props, true),
                                joined(g.label_names(i), false)));
  }
  auto edges = g.backend.edge_indices();
  while (auto e = edges.next()) {
    // The endpoints and the record are dereferenced unchecked. That relies on the index having
    // just come from edge_indices of the same, unchanged graph.
    const auto [s, t] = *g.backend.edge_endpoints(*e);
    const EdgeData* d = g.backend.edge_record(*e);
    std::vector<std::string> props;
    for (const auto& [k, v] : d->properties) props.push_back(in.resolve(k) + "=" + text_of(v));
    lines.push_back(fmt::format("edge {} {}->{} {} {}", *e, s, t, in.resolve(d->connection_type),
                                joined(props, true)));
  }
  for (const std::string& type : g.type_index_names()) {
    lines.push_back("type " + type + ": " + node_list(g.nodes_of_type(type)->to_vec()));
  }
  for (const auto& [label, members] : g.secondary_labels) {
    lines.push_back("label " + in.resolve(label) + ": " + node_list(members));
  }
  for (const auto& [key, layer] : g.property_indices) {
    for (const auto& entry : layer.collect_entries()) {
      lines.push_back(fmt::format("pindex {}.{} {}: {}", key.first, key.second,
                                  text_of(*entry.key), node_list(*entry.nodes)));
    }
  }
  for (const auto& [key, layer] : g.range_indices) {
    // Two unbounded ends visit the whole index, so an entry left behind by a failed statement
    // shows up whatever its key is.
    layer.for_each_in_range(RangeBound::unbounded(), RangeBound::unbounded(),
                            [&](const Value& k, const auto& nodes) {
                              lines.push_back(fmt::format("rindex {}.{} {}: {}", key.first,
                                                          key.second, text_of(k),
                                                          node_list(nodes)));
                            });
  }
  // The counts catch leftovers that no node or edge line would show, such as an extra column-store
  // row. The change counter is included too, so a failed statement must also leave the graph's
  // version where it was.
  const auto [rows, typed] = g.storage_counts();
  lines.push_back(fmt::format("counts nodes={} rows={} typed={} changes={}", g.node_total(), rows,
                              typed, g.change_counter));
  // Sorting hides the iteration order of the containers above and is required by diff, whose
  // set_difference calls need sorted input.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// What differs between two states: "+" lines only in `now`, "-" lines only in `was`. Empty when
// they are equal, so a failure shows just the difference.
std::string diff(const std::vector<std::string>& was, const std::vector<std::string>& now) {
  std::vector<std::string> out;
  // Both inputs must be sorted, as state_of leaves them. Repeated lines are counted, so a line
  // held twice in now and once in was is reported once. A node whose age changes from 25 to 26
  // gives one "+" line with the new text and one "-" line with the old.
  std::set_difference(now.begin(), now.end(), was.begin(), was.end(), std::back_inserter(out));
  for (std::string& line : out) line = "+ " + line;
  std::vector<std::string> gone;
  std::set_difference(was.begin(), was.end(), now.begin(), now.end(), std::back_inserter(gone));
  for (std::string& line : gone) out.push_back("- " + line);
  std::string text;
  for (const std::string& line : out) text += line + "\n";
  return text;
}

// The social graph with an equality index on Person.name, a range index on Person.age and a
// secondary label Admin on Alice, so that every kind of index has something to lose.
struct IndexedSocialGraph : SocialGraph {
  IndexedSocialGraph() {
    // The SocialGraph base has already been constructed here, so both indexes are built over
    // existing Person nodes, while the label is added to one finished node.
    testing::build_property_index(graph, "Person", "name");
    testing::build_range_index(graph, "Person", "age");
    graph.add_node_label(alice, graph.interner.intern("Admin"));
  }
};

// Deletes every Tag node, then fails.
constexpr std::string_view kDeleteTagsThenFail =
    "MATCH (t:Tag) DETACH DELETE t WITH 1 AS x RETURN x / (x - 1)";

ExecuteOutcome run(DirGraph& g, std::string_view query, const ExecuteOptions& options = {}) {
  return execute_mut(g, query, options);
}

// ---- statements that fail part-way --------------------------------------------------------------

// Runs the statement's clauses straight through the write driver, with no guard, and returns the
// failure text (empty when it succeeded). The control for the table below: it shows that a case
// really writes something before it fails, so that its rollback is tested and not vacuous.
std::string run_unguarded(DirGraph& g, std::string_view query) {
  // The plan and the parameters are locals that outlive the execution. The context keeps only a
  // pointer to params, so that map has to stay alive until execute_mutation returns.
  const cypher::CypherQuery plan = cypher::parse_query(query);
  const ParamMap params;
  cypher::WriteContext ctx;
  ctx.params = &params;
  cypher::MutationStats stats;
  std::vector<cypher::ProfileRow> profile;
  // A failure becomes text instead of travelling on, and nothing is undone: whatever the earlier
  // clauses wrote stays in g. The caller depends on that when it compares the graph with its
  // untouched state.
  try {
    cypher::execute_mutation(g, plan.clauses, cypher::RowSet{}, ctx, stats, profile);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// Each case runs twice per storage kind, on two separate graphs: first unguarded as a control,
// then through the session. The control proves that the statement both writes and fails, and the
// second run proves that none of those writes remain.
TEST(WriteRollbackTest, FailedStatementsLeaveGraphAndIndexesAsBefore) {
  struct Case {
    const char* name;
    const char* query;
  };
  // Many divisors become zero only from data met at run time. With x = 1, x / (x - 1) is 1 / 0; c
  // / (c - c) fails for every count; size('New') is 3, so the last case divides by 3 - 3. The
  // failure thus comes after the earlier clauses have written.
  const Case cases[] = {
      {"first clause: second pattern of one CREATE fails",
       "CREATE (a:Person {name: 'Eve', age: 20}), (b:Person {name: 'Fay', age: 1 / 0})"},
      {"first clause: relationship created, then its end node fails",
       "CREATE (a:Tag {v: 1})-[:TAGS {w: 2}]->(b:Tag {v: 1 / 0})"},
      {"first clause: node with extra labels and indexed properties, then failure",
       "CREATE (a:Person:Admin:Senior {name: 'Eve', age: 40}), (b:Tag {v: 1 / 0})"},
      {"middle clause: relationships deleted, a projection fails, CREATE never runs",
       "MATCH (a:Person)-[r:KNOWS]->(b) DELETE r WITH count(*) AS c "
       "WITH c / (c - c) AS bad CREATE (:Tag {v: bad})"},
      {"middle clause: create then a failing SET, RETURN never runs",
       "CREATE (a:Tag {v: 1})-[:R]->(b:Tag {v: 2}) SET a.v = 1 / 0 RETURN a"},
      {"middle clause: indexed property changed then a failing SET",
       "MATCH (p:Person {name: 'Bob'}) SET p.name = 'Robert', p.age = 26 "
       "WITH p SET p.bad = 1 / 0 WITH p RETURN p.name"},
      {"last clause: node created, then DELETE of a node that still has relationships",
       "CREATE (:Tag {v: 1}) WITH 1 AS x MATCH (k:Company) DELETE k"},
      {"last clause: ages changed, then DELETE of a node that still has relationships",
       "MATCH (p:Person) SET p.age = 0 WITH count(p) AS c MATCH (k:Company) DELETE k"},
      {"last clause: labelled, indexed node detached and deleted, RETURN fails",
       "MATCH (a:Person {name: 'Alice'}) DETACH DELETE a WITH 1 AS one "
       "MATCH (c:Company {name: 'Acme'}) DETACH DELETE c WITH one RETURN one / (one - 1)"},
      {"relationships: one deleted, one created, then failure",
       "MATCH (a:Person {name: 'Alice'})-[r:KNOWS]->(b:Person {name: 'Bob'}) DELETE r "
       "WITH a CREATE (a)-[:LIKES {w: 1}]->(a) WITH a RETURN a.age / (a.age - 30)"},
      {"labels: added to all, removed from one, then failure",
       "MATCH (p:Person) SET p:Senior WITH count(p) AS c "
       "MATCH (a:Person {name: 'Alice'}) REMOVE a:Admin WITH a SET a.x = 1 / 0"},
      {"properties removed, then failure",
       "MATCH (p:Person) REMOVE p.age, p.name WITH count(p) AS c RETURN c / (c - c)"},
      {"MERGE creates, ON CREATE SET fails",
       "MERGE (p:Person {name: 'Zed'}) ON CREATE SET p.age = 1 / 0"},
      {"FOREACH creates nodes, then failure",
       "FOREACH (i IN [1, 2, 3] | CREATE (:Tag {v: i})) WITH 1 AS x RETURN x / (x - 1)"},
      {"new type: its column store and type-index entry must go",
       "CREATE (n:Brand {name: 'New'}) WITH n RETURN size(n.name) / (size(n.name) - 3)"},
  };
  for (const bool fork : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(fork ? "forked storage: " : "memory storage: ") + c.name);
      // The control graph is damaged by the unguarded run, so it is separate from the graph f that
      // is tested below and is rebuilt for each case.
      IndexedSocialGraph control;
      const std::vector<std::string> untouched = state_of(control.graph);
      const std::string control_failure = run_unguarded(control.graph, c.query);
      ASSERT_FALSE(control_failure.empty()) << "the statement must fail";
      // An assertion rather than an expectation: if the control wrote nothing, the rollback checks
      // below would pass without testing anything.
      ASSERT_NE(diff(untouched, state_of(control.graph)), "")
          << "the statement must write before it fails: " << control_failure;

      IndexedSocialGraph f;
      if (fork) {
        // An overlay over a base graph that another snapshot still reads.
        Arc<MemoryGraph> shared = std::get<Arc<MemoryGraph>>(f.graph.backend.variant());
        // The backend now reads through an overlay whose base is the memory graph the fixture
        // filled, so the same statements exercise the rollback of overlay writes.
        f.graph.backend = GraphBackend::forked(std::move(shared));
      }
      // This handle keeps the base shared while the statement runs, which makes it a base the
      // writer may not change in place. In the memory round it is an empty handle and is not used.
      const Arc<MemoryGraph> base = fork ? f.graph.backend.as_forked()->base : Arc<MemoryGraph>();
      const std::vector<std::string> before = state_of(f.graph);
      EXPECT_THROW(run(f.graph, c.query), EngineError);
      // The storage may no longer be a fork afterwards, because edge changes and removals can give
      // the writer a memory graph of its own. The base is compared only while a fork remains; the
      // state comparison below applies either way.
      if (fork && f.graph.backend.as_forked() != nullptr) {
        EXPECT_TRUE(Arc<MemoryGraph>::ptr_eq(f.graph.backend.as_forked()->base, base));
      }
      EXPECT_EQ(diff(before, state_of(f.graph)), "");
      // No journal may stay attached after a failed statement, otherwise later writes would still
      // be recorded for a statement that has ended.
      EXPECT_EQ(statement_journal(f.graph.backend), nullptr);
      // Reads after the rollback answer from the restored indexes.
      EXPECT_EQ(f.graph.lookup_by_id("Person", Value::int64(1)), f.alice);
      EXPECT_EQ(f.graph.nodes_with_label("Admin"), std::vector<std::uint32_t>{f.alice});
    }
  }
}

// Restored content is not enough, since lookups and later writes must work on it too. Dave is
// detached and deleted, the division 1 / (1 - 1) fails, and the next statement finds him again and
// attaches a new relationship.
TEST(WriteRollbackTest, GraphStaysUsableAfterRollback) {
  IndexedSocialGraph f;
  EXPECT_THROW(
      run(f.graph,
          "MATCH (d:Person {name: 'Dave'}) DETACH DELETE d WITH 1 AS x RETURN x / (x - 1)"),
      EngineError);
  // The restored node is found by id, by index and by pattern, and can be written again.
  const ExecuteOutcome out = run(f.graph, "MATCH (d:Person {name: 'Dave'}) "
                                          "CREATE (d)-[:OWNS]->(:Tag {v: 1}) RETURN d.name");
  ASSERT_EQ(out.result.rows.size(), 1u);
  EXPECT_EQ(out.result.rows[0][0], Value::string("Dave"));
  // The id lookup must return the very node index Dave had before the delete, not a new node with
  // the same properties.
  EXPECT_EQ(f.graph.lookup_by_id("Person", Value::int64(4)), f.dave);
}

// The statement creates two nodes and a relationship and then deletes a node, yet it counts as one
// change: the version moves by one per statement, not per write or per clause.
TEST(WriteRollbackTest, SuccessKeepsEverythingAndMovesTheVersionOnce) {
  IndexedSocialGraph f;
  const std::uint64_t version = f.graph.change_counter;
  run(f.graph,
      "CREATE (a:Tag {v: 1})-[:R]->(b:Tag {v: 2}) WITH a MATCH (p:Person {name: "
      "'Bob'}) DETACH DELETE p");
  EXPECT_EQ(f.graph.change_counter, version + 1);
  EXPECT_EQ(f.graph.type_node_count("Tag"), 2u);
  EXPECT_EQ(f.graph.lookup_by_id("Person", Value::int64(2)), std::nullopt);
  const NodeIndexList* bobs =
      f.graph.property_indices.at({"Person", "name"}).get(Value::string("Bob"));
  // Either form is accepted for a key that lost its last node: the entry may be gone or may remain
  // with an empty list. What matters is that Bob is no longer listed.
  EXPECT_TRUE(bobs == nullptr || bobs->empty());
  EXPECT_EQ(statement_journal(f.graph.backend), nullptr);

  // The reference is now the state after the successful statement. The failing one deletes both
  // Tag nodes first, so its rollback has to bring back exactly those two and must not go back
  // further, to the graph without tags.
  const std::vector<std::string> after = state_of(f.graph);
  EXPECT_THROW(run(f.graph, kDeleteTagsThenFail), EngineError);
  EXPECT_EQ(diff(after, state_of(f.graph)), "");
}

// The git_sha and modified_by options belong to one statement. The graph's own fields must be
// empty again after a success as well as after a failure, or the next statement would inherit
// them.
TEST(WriteRollbackTest, ProvenanceIsPerStatementOnSuccessAndFailure) {
  SocialGraph f;
  ExecuteOptions with;
  with.git_sha = "abc";
  with.modified_by = "me";
  run(f.graph, "CREATE (:Tag {v: 1})", with);
  EXPECT_EQ(f.graph.git_sha, std::nullopt);
  EXPECT_THROW(run(f.graph, "CREATE (a:Tag)-[:R]->(b:Tag {v: 1 / 0})", with),
               EngineError);
  EXPECT_EQ(f.graph.git_sha, std::nullopt);
  EXPECT_EQ(f.graph.modified_by, std::nullopt);
}

TEST(WriteRollbackTest, ConstraintViolationKeepsItsTypeThroughTheRollback) {
  IndexedSocialGraph f;
  SchemaDefinition schema;
  // The schema is set before the state is captured. From here on a Person without a name is
  // refused, while Tag nodes have no such rule.
  schema.node_schemas["Person"].required_fields = {"name"};
  f.graph.schema_definition = schema;
  const std::vector<std::string> before = state_of(f.graph);
  try {
    // The Tag is written by the first clause, so there is something to undo when the second clause
    // creates a Person with an age and no name.
    run(f.graph, "CREATE (:Tag {v: 1}) WITH 1 AS x CREATE (:Person {age: 3})");
    ADD_FAILURE() << "the missing name must be refused";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ConstraintViolation) << e.what();
  }
  EXPECT_EQ(diff(before, state_of(f.graph)), "");
  // The violation must not stay parked on the graph after it has been reported, where it could be
  // taken for the result of a later statement.
  EXPECT_FALSE(f.graph.pending_constraint_violation.has_value());
}

// With no guard there is nothing to undo with, so the statement must fail before its first write.
// The assertion on the guard kind makes sure that this path is the one tested: if a journal were
// chosen, the state check would show only that rollback works.
TEST(WriteRollbackTest, UnguardedSingleNodeCreateThatFailsWritesNothing) {
  SocialGraph f;
  ASSERT_EQ(choose_write_guard(f.graph, cypher::parse_query("CREATE (:Tag {v: 1 / 0})"), {}),
            WriteGuardKind::None);
  const std::vector<std::string> before = state_of(f.graph);
  EXPECT_THROW(run(f.graph, "CREATE (:Tag {v: 1 / 0})"), EngineError);
  EXPECT_EQ(diff(before, state_of(f.graph)), "");
}

TEST(WriteRollbackTest, CaptureRecordsAreCutBack) {
  IndexedSocialGraph f;
  // The existing storage is moved into the recording wrapper, so the graph keeps its nodes and
  // indexes and writes from now on also add capture records.
  f.graph.backend = GraphBackend::recording(std::move(f.graph.backend));
  // This statement succeeds and leaves records behind. The failing one below must therefore cut
  // the list back to this length; emptying it would be just as wrong as leaving extra records.
  run(f.graph, "CREATE (:Tag {v: 1})-[:R]->(:Tag {v: 2})");
  const std::size_t records = f.graph.backend.as_recording()->records.size();
  ASSERT_GT(records, 0u);
  const std::vector<std::string> before = state_of(f.graph);
  // Even a single-node CREATE is guarded on a wrapped backend.
  ASSERT_EQ(choose_write_guard(f.graph, cypher::parse_query("CREATE (:Tag)"), {}),
            WriteGuardKind::Journal);
  EXPECT_THROW(run(f.graph, "MATCH (d:Person {name: 'Dave'}) DETACH DELETE d "
                             "WITH 1 AS x CREATE (:Tag {v: 1 / (x - 1)})"),
               EngineError);
  // The wrapper itself must survive the rollback; the next line reads the record list through it.
  ASSERT_NE(f.graph.backend.as_recording(), nullptr);
  EXPECT_EQ(f.graph.backend.as_recording()->records.size(), records);
  EXPECT_EQ(diff(before, state_of(f.graph)), "");
}

// ---- snapshots and EXPLAIN ----------------------------------------------------------------------

TEST(WriteRollbackTest, SnapshotTakenBeforeAWriteNeverSeesIt) {
  // Both handles refer to one graph object at first. The snapshot stays on that object while the
  // slot is moved to a copy as soon as it is made writable.
  Arc<DirGraph> slot = make_arc<DirGraph>(IndexedSocialGraph().graph);
  Arc<DirGraph> snapshot = slot;
  const std::vector<std::string> seen = state_of(*snapshot);

  DirGraph& g = DirGraph::make_writable(slot);
  // Since the snapshot shares the object, make_writable must hand out a different one. If both
  // were the same, the later comparisons would be reading the written graph.
  ASSERT_NE(&g, snapshot.get());
  run(g, "MATCH (p:Person {name: 'Bob'}) DETACH DELETE p "
         "WITH 1 AS x MATCH (a:Person {name: 'Alice'}) "
         "CREATE (a)-[:R]->(:Tag {v: 1})");
  ASSERT_EQ(g.type_node_count("Tag"), 1u);
  EXPECT_EQ(diff(seen, state_of(*snapshot)), "");
  // Indexes are checked separately from node records: the delete removes Bob from the writer's
  // index, and the snapshot's index must still answer for him.
  EXPECT_NE(snapshot->property_indices.at({"Person", "name"}).get(Value::string("Bob")), nullptr);

  // A snapshot of the written graph, then a failing write: both keep what they saw.
  Arc<DirGraph> second = slot;
  const std::vector<std::string> written = state_of(*second);
  // The slot is shared again, now with second, so this is another copy. The earlier reference g
  // still names the object that second keeps alive, which is why the failing write goes through
  // the new reference.
  DirGraph& again = DirGraph::make_writable(slot);
  EXPECT_THROW(run(again, kDeleteTagsThenFail), EngineError);
  EXPECT_EQ(diff(written, state_of(*second)), "");
  EXPECT_EQ(diff(written, state_of(again)), "");
  EXPECT_EQ(diff(seen, state_of(*snapshot)), "");
}

TEST(WriteRollbackTest, ExplainOfACreateCreatesNothing) {
  SocialGraph f;
  const std::vector<std::string> before = state_of(f.graph);
  const ExecuteOutcome out = run(f.graph, "EXPLAIN CREATE (a:Tag {v: 1})-[:R]->(b:Tag)");
  // Mutated is true although nothing was written: here it tells that the explained statement is a
  // write. The returned rows are not empty, and the state comparison proves that the CREATE did
  // not run.
  EXPECT_TRUE(out.explained);
  EXPECT_TRUE(out.mutated);
  EXPECT_FALSE(out.result.rows.empty());
  EXPECT_EQ(diff(before, state_of(f.graph)), "");
}

// ---- guard choice and written names -------------------------------------------------------------

TEST(WriteGuardChoiceTest, OnlyALoneSingleNodeCreateGoesUnguarded) {
  struct Case {
    const char* query;
    bool budget;
    WriteGuardKind want;
  };
  // A single-node CREATE goes without a journal only when nothing else is asked of the statement.
  // A work budget, PROFILE, a second node, a relationship or a RETURN each switch the choice to
  // Journal, as the cases show one at a time.
  const Case cases[] = {
      {"CREATE (:Tag {v: 1})", false, WriteGuardKind::None},
      {"CREATE (:Tag {v: 1})", true, WriteGuardKind::Journal},
      {"PROFILE CREATE (:Tag {v: 1})", false, WriteGuardKind::Journal},
      {"CREATE (:Tag), (:Tag)", false, WriteGuardKind::Journal},
      {"CREATE (:Tag)-[:R]->(:Tag)", false, WriteGuardKind::Journal},
      {"CREATE (n:Tag) RETURN n", false, WriteGuardKind::Journal},
      // A multi-row DELETE can fail half-way (a node that still has relationships).
      {"MATCH (n) DELETE n", false, WriteGuardKind::Journal},
      {"MATCH (n) DETACH DELETE n", false, WriteGuardKind::Journal},
  };
  SocialGraph f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ExecuteOptions options;
    // Only the presence of a budget matters here. The statement is parsed but not run, so no work
    // is counted against the limit.
    if (c.budget) options.max_work_units = 1000;
    EXPECT_EQ(choose_write_guard(f.graph, cypher::parse_query(c.query), options), c.want);
  }
}

// Labels, relationship types and property keys are gathered into one list. Both MERGE branches
// contribute, since which one runs is known only during execution: the second case yields c from
// ON CREATE and L from ON MATCH. Names that are only removed count too, and nested FOREACH clauses
// and UNION parts are followed.
TEST(WriteGuardChoiceTest, CollectsEveryNameAStatementCanWrite) {
  struct Case {
    const char* query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"CREATE (a:A:X {p: 1})-[:R {q: 2}]->(b:B)", {"A", "X", "p", "R", "q", "B"}},
      {"MERGE (a:A {k: 1}) ON CREATE SET a.c = 1 ON MATCH SET a:L", {"A", "k", "c", "L"}},
      {"MATCH (a) SET a.p = 1, a:L, a += {m: 1} REMOVE a.q, a:M", {"p", "L", "q", "M"}},
      {"FOREACH (i IN [1] | CREATE (:F {f: i}))", {"F", "f"}},
      {"CREATE (:U1) UNION CREATE (:U2)", {"U1", "U2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string> names;
    collect_write_names(cypher::parse_query(c.query).clauses, names);
    std::vector<std::string> want = c.want;
    // Sorting both sides makes the order of collection irrelevant. Repeats would still count,
    // because the two lists must have equal length.
    std::sort(names.begin(), names.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
  }
}

// ---- the graph object's part, without the pipeline ----------------------------------------------

TEST(GraphStatementUndoTest, SavedCopyLeavesTheLiveRuntimeStateInPlace) {
  IndexedSocialGraph f;
  // These addresses are taken before the statement begins, so the checks below can tell that the
  // live storage was left in place and not replaced by a copy.
  const GraphBackend* backend_before = &f.graph.backend.innermost();
  const MemoryGraph* memory_before = f.graph.backend.as_memory();
  GraphStatementUndo undo = begin_graph_statement(f.graph);
  // The live graph keeps its own storage, not shared with the copy (no copy on first write).
  EXPECT_EQ(&f.graph.backend.innermost(), backend_before);
  EXPECT_EQ(f.graph.backend.as_memory(), memory_before);
  EXPECT_NE(undo.saved.backend.as_memory(), memory_before);
  // The saved copy carries no nodes. Node data has to come back from the journal, so the copy by
  // itself is not a full backup of the graph.
  EXPECT_EQ(undo.saved.node_total(), 0u);
  EXPECT_NE(statement_journal(f.graph.backend), nullptr);
  // Ends the statement as a success: the journal is detached and the saved copy is simply dropped
  // with undo.
  finalize_graph_statement(f.graph);
  EXPECT_EQ(statement_journal(f.graph.backend), nullptr);
}

TEST(GraphStatementUndoTest, RollbackRestoresFieldsOutsideTheJournal) {
  IndexedSocialGraph f;
  const std::vector<std::string> before = state_of(f.graph);
  GraphStatementUndo undo = begin_graph_statement(f.graph);
  // Changes nobody journals: a new declared index, a metadata entry, a settings field.
  f.graph.property_indices[{"Company", "name"}] = IndexLayer<Value>();
  // The fixture declares no parent types, so the map must be empty again after the rollback.
  f.graph.parent_types_mut()["Person"] = "Agent";
  f.graph.graph_instructions[""] = "changed";
  DirGraph* address = &f.graph;
  // The undo object is moved in and is used up by the rollback. The journal covers storage writes,
  // while fields such as these three come back from the saved copy.
  rollback_graph_statement(f.graph, std::move(undo));
  EXPECT_EQ(&f.graph, address);
  EXPECT_FALSE(f.graph.property_indices.contains(TypePropKey{"Company", "name"}));
  EXPECT_TRUE(f.graph.parent_types->empty());
  EXPECT_TRUE(f.graph.graph_instructions.empty());
  EXPECT_EQ(diff(before, state_of(f.graph)), "");
}

// ---- copy-on-write guards of sessions and transactions ------------------------------------------

std::uint64_t tag_count(const DirGraph& g) { return g.type_node_count("Tag"); }

// A graph may be written in place only when no other handle can reach it. A weak observer counts
// as well, because it could be upgraded to a strong handle in the middle of the write.
TEST(SessionGuardTest, WriteGuardCopiesOnlyASharedGraph) {
  struct Case {
    const char* name;
    bool snapshot;
    bool weak;
    bool copies;
  };
  const Case cases[] = {
      {"held by the session alone: used in place", false, false, false},
      {"a snapshot shares it: copied", true, false, true},
      {"only a weak observer: copied", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session(make_arc<DirGraph>(SocialGraph().graph));
    Arc<DirGraph> snapshot = c.snapshot ? session.current : Arc<DirGraph>();
    Weak<DirGraph> observer = c.weak ? downgrade(session.current) : Weak<DirGraph>();
    const DirGraph* before = session.current.get();
    // The id is read before the guard runs. In the weak-only case the session held the last strong
    // handle, so replacing it can destroy the old graph; after that, before is used for address
    // comparison only and is not dereferenced.
    const std::uint64_t id = before->instance_id;
    CoreLock core = lock_core(session);
    DirGraph& g = transaction::write_guard(session.current);
    EXPECT_EQ(&g == before, !c.copies);
    // A copy receives a new instance id, while a graph used in place keeps its own, so the id
    // confirms what the address comparison says.
    EXPECT_EQ(g.instance_id == id, !c.copies);
    // Whichever way was taken, the session ends up as the sole holder of the graph it is about to
    // write.
    EXPECT_TRUE(session.current.is_unique());
    run(g, "CREATE (:Tag), (:Tag)");
    EXPECT_EQ(tag_count(*session.current), 2u);
    if (c.snapshot) {
      EXPECT_EQ(tag_count(*snapshot), 0u);
    }
  }
}

TEST(SessionGuardTest, SnapshotTakenDuringAWriteSeesTheGraphAsItWas) {
  Session session(make_arc<DirGraph>(SocialGraph().graph));
  // The early handle makes the graph shared, so the guard below copies it and the delete of Bob
  // changes only the session's new graph: 4 Person nodes stay visible here and 3 there.
  Arc<DirGraph> early = snapshot_current(session);
  {
    CoreLock core = lock_core(session);
    DirGraph& g = transaction::write_guard(session.current);
    run(g, "MATCH (p:Person {name: 'Bob'}) DETACH DELETE p");
  }
  EXPECT_EQ(early->type_node_count("Person"), 4u);
  EXPECT_EQ(snapshot_current(session)->type_node_count("Person"), 3u);
}

// Taking the lock sets owner_present only when the session has a writer_owner. The first lock is
// taken without one and leaves the flag false; the second finds one and sets it, and the flag
// stays set after the lock is released.
TEST(SessionGuardTest, LockCoreMarksAPresentWriterOwner) {
  Session session(make_arc<DirGraph>());
  { CoreLock core = lock_core(session); }
  EXPECT_FALSE(session.owner_present.load());
  session.writer_owner = 7;
  {
    CoreLock core = lock_core(session);
    EXPECT_TRUE(core.lock.owns_lock());
    EXPECT_FALSE(core.was_unwinding);
  }
  EXPECT_TRUE(session.owner_present.load());
}

TEST(TransactionTest, MaterializeCopiesWhileTheSessionStillHoldsTheBase) {
  Session session(make_arc<DirGraph>(SocialGraph().graph));
  // Mutable access works here because the session is still the only holder. It must come before
  // begin_transaction, which takes a second handle and records this counter as base_version.
  session.current.get_mut()->change_counter = 5;
  Transaction tx = begin_transaction(session);
  EXPECT_EQ(tx.base_version, 5u);
  // The first call turns the base into a working graph. The session still holds the base, so it
  // has to be copied, which the differing instance ids show, and the transaction then gives up its
  // base handle.
  DirGraph& working = transaction::materialize(tx);
  EXPECT_NE(working.instance_id, session.current->instance_id);
  EXPECT_FALSE(tx.base.has_value());
  // Further calls return the same working graph. A fresh copy on each call would lose the writes
  // made so far in the transaction.
  EXPECT_EQ(&transaction::materialize(tx), &working);
  run(working, "CREATE (:Tag)-[:R]->(:Tag)");
  EXPECT_EQ(tag_count(working), 2u);
  EXPECT_EQ(tag_count(*session.current), 0u);
}

TEST(TransactionTest, MaterializeMovesABaseNobodyElseHolds) {
  Transaction tx;
  // The transaction is built by hand because one begun from a session would share its base with
  // that session. Here it is the only holder, so the graph is taken over without a copy and keeps
  // its instance id.
  tx.base = make_arc<DirGraph>(SocialGraph().graph);
  const std::uint64_t id = (*tx.base)->instance_id;
  DirGraph& working = transaction::materialize(tx);
  EXPECT_EQ(working.instance_id, id);
  EXPECT_EQ(working.type_node_count("Person"), 4u);
}

TEST(TransactionTest, RefusesReadOnlyAndClosedTransactions) {
  struct Case {
    const char* name;
    bool read_only;
    bool closed;
    std::string_view text;
  };
  // The middle case meets both reasons to refuse and expects the read-only text, which fixes the
  // order in which materialize tests them.
  const Case cases[] = {
      {"read-only", true, false, kReadOnlyTransactionText},
      {"read-only and closed: read-only wins", true, true, kReadOnlyTransactionText},
      {"closed", false, true, kClosedTransactionText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session(make_arc<DirGraph>());
    Transaction tx = begin_transaction(session);
    tx.read_only = c.read_only;
    // A transaction with neither a base nor a working graph is a closed one, so dropping the base
    // is enough to set up this case.
    if (c.closed) tx.base.reset();
    try {
      transaction::materialize(tx);
      ADD_FAILURE() << "materialize must refuse";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidArgumentMessage);
      EXPECT_EQ(e.message(), c.text);
    }
    // A refusal must not leave a working graph behind, since a later call could return it and
    // allow writes.
    EXPECT_FALSE(tx.working.has_value());
  }
}


// ---- writes on a graph that a snapshot shares ---------------------------------------------------

// The memory graph under a graph object's storage: its own, or the base of its fork.
const MemoryGraph* memory_graph_of(const DirGraph& g) {
  // For a fork this returns the base and not the overlay, so comparing the result with the
  // snapshot's pointer tells whether the writer still shares its memory graph.
  if (const ForkedGraph* f = g.backend.as_forked()) return f->base.get();
  return g.backend.as_memory();
}

// The age of the Person with the given id, as the graph answers it.
std::optional<Value> age_of(const DirGraph& g, std::int64_t id) {
  // Yields nothing when no such Person exists, so an expected age also checks that the id lookup
  // still finds the node.
  const std::optional<std::uint32_t> node = g.lookup_by_id("Person", Value::int64(id));
  if (!node) return std::nullopt;
  return g.backend.node_property(*node, InternedKey::from_name("age"));
}

// A statement on a graph object that a snapshot shares changes the writer's copy only. Node writes
// go into a fork over the snapshot's memory graph, so nothing of it is copied; edge changes and
// removals give the writer a copy of its own.
TEST(SharedWriteTest, WritesForkTheSharedGraphAndNeverReachTheSnapshot) {
  struct Case {
    const char* query;
    GraphBackend::Kind storage;
  };
  // The expected storage shows the cost of each write. Changed properties, labels and new
  // unconnected nodes, even of a new type, fit in an overlay; a new relationship or a removed node
  // leads to a separate memory graph.
  const Case cases[] = {
      {"MATCH (p:Person {name: 'Bob'}) SET p.age = 26", GraphBackend::Kind::Forked},
      {"MATCH (p:Person {name: 'Bob'}) SET p.name = 'Robert', p.score = 1.5",
       GraphBackend::Kind::Forked},
      {"MATCH (p:Person) REMOVE p.age", GraphBackend::Kind::Forked},
      {"MATCH (p:Person {name: 'Carol'}) SET p:Senior", GraphBackend::Kind::Forked},
      {"CREATE (:Tag {v: 1})", GraphBackend::Kind::Forked},
      {"CREATE (:Person {name: 'Eve', age: 20}), (:Brand {name: 'New'})",
       GraphBackend::Kind::Forked},
      {"MATCH (a:Person {name: 'Alice'}) CREATE (a)-[:R]->(:Tag {v: 2})",
       GraphBackend::Kind::Memory},
      {"MATCH (p:Person {name: 'Dave'}) DETACH DELETE p", GraphBackend::Kind::Memory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The same statement on an unshared graph gives the expected result. The comparison covers
    // indexes, counts and the version, so writing through a fork must be indistinguishable from
    // writing in place.
    IndexedSocialGraph control;
    run(control.graph, c.query);

    Arc<DirGraph> slot = make_arc<DirGraph>(IndexedSocialGraph().graph);
    Arc<DirGraph> snapshot = slot;
    const std::vector<std::string> seen = state_of(*snapshot);
    const MemoryGraph* shared = snapshot->backend.as_memory();
    ASSERT_NE(shared, nullptr);

    DirGraph& g = DirGraph::make_writable(slot);
    run(g, c.query);

    EXPECT_EQ(g.backend.innermost().kind(), c.storage);
    // Both directions are checked: a fork must still rest on the snapshot's own memory graph, and
    // a writer in Memory storage must not be using it.
    EXPECT_EQ(memory_graph_of(g) == shared, c.storage == GraphBackend::Kind::Forked);
    EXPECT_EQ(diff(state_of(control.graph), state_of(g)), "");
    // The snapshot must also keep the same memory graph object. Equal content alone would not show
    // whether its storage had been replaced.
    EXPECT_EQ(snapshot->backend.as_memory(), shared);
    EXPECT_EQ(diff(seen, state_of(*snapshot)), "");
  }
}

TEST(SharedWriteTest, FailedStatementOnASharedGraphLeavesBothSidesAsTheyWere) {
  struct Case {
    const char* query;
    // The statement changes node records only, so neither it nor its rollback copies the graph.
    bool nodes_only;
  };
  // The flag is false for the failing two-node CREATE although creating nodes by itself only
  // forks, because undoing a created node means removing it. In the false cases the sharing is
  // left unchecked, while the content of both sides is compared in every case.
  const Case cases[] = {
      {"MATCH (p:Person {name: 'Bob'}) SET p.name = 'Robert', p.age = 26 "
       "WITH p SET p.bad = 1 / 0",
       true},
      {"MATCH (p:Person) SET p:Senior, p.age = 0 WITH count(p) AS c RETURN c / (c - c)", true},
      {"MATCH (p:Person) REMOVE p.age, p.name WITH count(p) AS c RETURN c / (c - c)", true},
      {"CREATE (a:Person {name: 'Eve', age: 20}), (b:Person {name: 'Fay', age: 1 / 0})", false},
      {"CREATE (a:Tag {v: 1})-[:R]->(b:Tag {v: 2}) SET a.v = 1 / 0 RETURN a", false},
      {"MATCH (a:Person {name: 'Alice'}) DETACH DELETE a WITH 1 AS one RETURN one / (one - 1)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Arc<DirGraph> slot = make_arc<DirGraph>(IndexedSocialGraph().graph);
    Arc<DirGraph> snapshot = slot;
    const std::vector<std::string> seen = state_of(*snapshot);
    const MemoryGraph* shared = snapshot->backend.as_memory();

    DirGraph& g = DirGraph::make_writable(slot);
    // Captured after the slot became writable, so it describes the writer's own object, which the
    // rollback must restore; seen describes the snapshot's.
    const std::vector<std::string> before = state_of(g);
    EXPECT_THROW(run(g, c.query), EngineError);

    EXPECT_EQ(diff(before, state_of(g)), "");
    EXPECT_EQ(diff(seen, state_of(*snapshot)), "");
    EXPECT_EQ(statement_journal(g.backend), nullptr);
    if (c.nodes_only) {
      EXPECT_EQ(memory_graph_of(g), shared);
    }
    // The writer's graph is whole: the next statement runs and reads its own write.
    run(g, "MATCH (p:Person {name: 'Carol'}) SET p.age = 36");
    // Carol has id 3 and starts at age 35. The writer must read 36 and the snapshot 35, so the
    // rollback has neither frozen the writer's graph nor joined the two again.
    EXPECT_EQ(age_of(g, 3), Value::int64(36));
    EXPECT_EQ(age_of(*snapshot, 3), Value::int64(35));
    EXPECT_EQ(diff(seen, state_of(*snapshot)), "");
  }
}

TEST(SharedWriteTest, ForkFoldsBackInPlaceOnceNoSnapshotHoldsIt) {
  Arc<DirGraph> slot = make_arc<DirGraph>(IndexedSocialGraph().graph);
  Arc<DirGraph> snapshot = slot;
  // This address is kept for the end of the test, where it proves that the overlay was merged into
  // the original memory graph. It is only compared there, not used to reach the graph.
  const MemoryGraph* shared = snapshot->backend.as_memory();

  run(DirGraph::make_writable(slot), "MATCH (p:Person {name: 'Bob'}) SET p.age = 26");
  ASSERT_EQ(slot->backend.kind(), GraphBackend::Kind::Forked);
  // A second snapshot, of the written graph, shares the fork's base as well.
  Arc<DirGraph> second = slot;
  // The slot is shared with second, so this write starts from a copy of the fork over the same
  // base. With snapshots still holding that base it cannot be folded, and the storage stays
  // Forked.
  run(DirGraph::make_writable(slot), "CREATE (:Tag {v: 1})");
  ASSERT_EQ(slot->backend.kind(), GraphBackend::Kind::Forked);
  // Three versions now exist side by side: the first snapshot has Bob at 25, the second has him at
  // 26 without a Tag, and the slot has both changes.
  EXPECT_EQ(second->type_node_count("Tag"), 0u);
  EXPECT_EQ(age_of(*second, 2), Value::int64(26));
  EXPECT_EQ(age_of(*snapshot, 2), Value::int64(25));

  // Both snapshots are released before the slot is made writable again. If either were kept, the
  // base would still be shared and the next write could not go into it.
  snapshot = Arc<DirGraph>();
  second = Arc<DirGraph>();
  DirGraph& g = DirGraph::make_writable(slot);
  run(g, "MATCH (p:Person {name: 'Alice'}) SET p.age = 31");
  ASSERT_EQ(g.backend.kind(), GraphBackend::Kind::Memory);
  // The same address as at the start means that the overlay was merged into the base itself,
  // without making another memory graph.
  EXPECT_EQ(g.backend.as_memory(), shared);
  EXPECT_EQ(age_of(g, 1), Value::int64(31));
  // Changes made while the graph was forked must survive the fold: Bob's 26 from the first write
  // and the Tag from the second, next to the new age for Alice.
  EXPECT_EQ(age_of(g, 2), Value::int64(26));
  EXPECT_EQ(g.type_node_count("Tag"), 1u);
}

TEST(SharedWriteTest, SnapshotOfAMappedGraphNeverSeesTheWrite) {
  IndexedSocialGraph f;
  // An empty result means that the switch succeeded. The assertion stops the test otherwise, since
  // the rest would run on plain memory storage and prove nothing about mapped graphs.
  ASSERT_EQ(graph_file::apply_storage_mode(f.graph, StorageMode::Mapped), std::nullopt);
  Arc<DirGraph> slot = make_arc<DirGraph>(std::move(f.graph));
  Arc<DirGraph> snapshot = slot;
  const std::vector<std::string> seen = state_of(*snapshot);

  DirGraph& g = DirGraph::make_writable(slot);
  run(g, "MATCH (p:Person {name: 'Bob'}) SET p.age = 26, p.name = 'Robert'");
  // Writing to a shared mapped graph must not turn the writer's storage into another mode.
  EXPECT_EQ(g.backend.storage_mode(), StorageMode::Mapped);
  EXPECT_EQ(diff(seen, state_of(*snapshot)), "");

  Arc<DirGraph> second = slot;
  const std::vector<std::string> written = state_of(*second);
  DirGraph& again = DirGraph::make_writable(slot);
  // All four ages are set to 1 before 4 / (4 - 4) fails, so the rollback has real changes to undo
  // in mapped storage while two older snapshots are still being read.
  EXPECT_THROW(
      run(again, "MATCH (p:Person) SET p.age = 1 WITH count(p) AS c RETURN c / (c - c)"),
      EngineError);
  EXPECT_EQ(diff(written, state_of(again)), "");
  EXPECT_EQ(diff(written, state_of(*second)), "");
  EXPECT_EQ(diff(seen, state_of(*snapshot)), "");
}

}  // namespace
}  // namespace tovlex::session
