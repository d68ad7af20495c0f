/*
 * Loads small data frames into node types and checks the stored nodes, the returned report and the
 * type's metadata and indexes. Most tests load a first frame, declare a schema, constraint or
 * index where they need one, load a second frame, and compare a dump, a Cypher result or single
 * fields with hand-written values. Loads expected to succeed go through load_nodes, while expected
 * refusals call bulk::upsert_node_rows directly and compare the graph before and after.
 * Declarations are made on the graph before the load under test, since that load has to obey or
 * maintain them.
 */
#include "engine/mutation/bulk/node_upsert.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "engine/mutation/bulk/node_type_preparation.h"
#include "engine/graph/dir_graph/index_builders.h"
#include "bulk_fixture.h"

namespace tovlex {
namespace {

using namespace testing;

// The result of from_civil is dereferenced without a test, so pass only dates that exist in the
// calendar.
Value date(int y, unsigned m, unsigned d) { return Value::date_time(*Date::from_civil(y, m, d)); }

TEST(NodeUpsert, MixedKindsAndNullsReadBackByCypher) {
  DirGraph g;
  const Value tags = Value::list({I(1), S("two")});
  NodeOperationReport r = load_nodes(
      g,
      frame_of({"id", "nick", "score", "active", "born", "tags"},
               {{I(1), S("Ann"), F(1.5), B(true), date(2020, 1, 2), tags},
                {I(2), N(), F(2.25), N(), N(), N()},
                {I(3), S("Cy"), N(), B(false), date(1999, 12, 31), N()}}),
      "Person");
  EXPECT_EQ(r.operation, "add_nodes");
  EXPECT_EQ(r.nodes_created, 3u);
  EXPECT_EQ(r.nodes_updated, 0u);
  EXPECT_EQ(r.nodes_skipped, 0u);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_FALSE(r.has_errors());

  const std::string null = text(N());
  // No title field was given to the load, so n.title reads back the id. Row 2 fills nothing but
  // its id and score, which shows that a gap in one column does not shift the values of another.
  EXPECT_EQ(read_rows(g, "MATCH (n:Person) RETURN n.id, n.title, n.nick, n.score, n.active, n.born, "
                      "n.tags ORDER BY n.id"),
            (std::vector<std::vector<std::string>>{
                {text(I(1)), text(I(1)), text(S("Ann")), text(F(1.5)), text(B(true)),
                 text(date(2020, 1, 2)), text(tags)},
                {text(I(2)), text(I(2)), null, text(F(2.25)), null, null, null},
                {text(I(3)), text(I(3)), text(S("Cy")), null, text(B(false)),
                 text(date(1999, 12, 31)), null}}));
  // A Null cell writes no property at all.
  EXPECT_EQ(read_rows(g, "MATCH (n:Person) WHERE n.nick IS NULL RETURN count(n)"),
            (std::vector<std::vector<std::string>>{{text(I(1))}}));
}

// One existing node {title T0, name A, age 30, note keep}; a row for it with title T1, name B, a
// Null age and a new key extra.
TEST(NodeUpsert, ExistingNodeUnderEachPolicy) {
  struct Case {
    std::optional<std::string_view> policy;
    std::string title;
    std::map<std::string, Value> props;
    std::uint64_t updated;
  };
  // The Null age leaves the stored 30 alone, and note survives because the new row has no such
  // column. "sum" shares this result since the row brings no number to add: its age is Null and
  // its other properties are text.
  const std::map<std::string, Value> updated{
      {"name", S("B")}, {"age", I(30)}, {"note", S("keep")}, {"extra", S("x")}};
  // "replace" treats the row as the whole node, so the Null age and the absent note both
  // disappear. "preserve" keeps what the node has, including title T0, but still fills in extra,
  // which the node lacked; that counts as an update. "skip" changes nothing and counts no update.
  const std::vector<Case> cases{
      {std::nullopt, "T1", updated, 1},
      {"update", "T1", updated, 1},
      {"sum", "T1", updated, 1},
      {"replace", "T1", {{"name", S("B")}, {"extra", S("x")}}, 1},
      {"preserve", "T0", {{"name", S("A")}, {"age", I(30)}, {"note", S("keep")}, {"extra", S("x")}}, 1},
      {"skip", "T0", {{"name", S("A")}, {"age", I(30)}, {"note", S("keep")}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.policy.value_or("(absent)")));
    DirGraph g;
    load_nodes(g, frame_of({"id", "label", "name", "age", "note"},
                           {{I(1), S("T0"), S("A"), I(30), S("keep")}}),
               "P", "id", "label");
    NodeOperationReport r =
        load_nodes(g, frame_of({"id", "label", "name", "age", "extra"},
                               {{I(1), S("T1"), S("B"), N(), S("x")}}),
                   "P", "id", "label", c.policy);
    EXPECT_EQ(r.nodes_created, 0u);
    EXPECT_EQ(r.nodes_updated, c.updated);
    // Zero even under "skip": a row passed over by the policy is not counted in nodes_skipped,
    // which elsewhere in these tests counts rows without a usable id.
    EXPECT_EQ(r.nodes_skipped, 0u);
    // The expected dump line lists properties in key order, which std::map supplies: age, extra,
    // name, note for the updated node.
    std::string want = "P(" + text(I(1)) + ")|" + text(S(c.title)) + "|";
    for (const auto& [k, v] : c.props) want += k + "=" + text(v) + ",";
    EXPECT_EQ(dump(g), std::vector<std::string>{want});
  }
}

// Two rows of one load share an id that is new to the graph: the second row meets the node the
// first one created, under the load's policy, and the type keeps one node per id.
TEST(NodeUpsert, RepeatedIdWithinOneLoadUnderEachPolicy) {
  struct Case {
    std::string_view policy;
    std::map<std::string, Value> props;
    std::uint64_t updated;
  };
  // The second row's n is Null, so the 1 written by the first row remains, while its extra fills
  // the gap the first row left.
  const std::map<std::string, Value> second{{"extra", S("e")}, {"n", I(1)}, {"name", S("second")}};
  // Under "replace" the n from the first row is lost, because the second row has no value for it.
  // "preserve" keeps the name "first" yet takes extra, and "skip" ignores the second row entirely.
  const std::vector<Case> cases{
      {"update", second, 1},
      {"sum", second, 1},
      {"replace", {{"extra", S("e")}, {"name", S("second")}}, 1},
      {"preserve", {{"extra", S("e")}, {"n", I(1)}, {"name", S("first")}}, 1},
      {"skip", {{"n", I(1)}, {"name", S("first")}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.policy));
    DirGraph g;
    NodeOperationReport r = load_nodes(
        g,
        frame_of({"id", "name", "n", "extra"},
                 {{I(7), S("first"), I(1), N()}, {I(7), S("second"), N(), S("e")}}),
        "P", "id", std::nullopt, c.policy);
    // Two rows make one node: the second counts as an update, or not at all under "skip", but not
    // as a second creation.
    EXPECT_EQ(r.nodes_created, 1u);
    EXPECT_EQ(r.nodes_updated, c.updated);
    std::string want = "P(" + text(I(7)) + ")|" + text(I(7)) + "|";
    for (const auto& [k, v] : c.props) want += k + "=" + text(v) + ",";
    EXPECT_EQ(dump(g), std::vector<std::string>{want});
  }
}

// A load of more rows than one write group, every id twice (the repeats far apart), writes one
// node per id, and every node is found by its id afterwards.
TEST(NodeUpsert, LargeLoadWithRepeatsAcrossWriteGroups) {
  DirGraph g;
  std::vector<Row> rows;
  // The passes give 3000 rows in which an id and its repeat lie 1500 rows apart. The value of pass
  // tells which row was applied last.
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < 1500; ++i) rows.push_back({I(i), I(pass)});
  NodeOperationReport r = load_nodes(g, frame_of({"id", "pass"}, std::move(rows)), "P");
  EXPECT_EQ(r.nodes_created, 1500u);
  EXPECT_EQ(r.nodes_updated, 1500u);
  EXPECT_EQ(g.type_node_count("P"), 1500u);
  // A stride of 149 samples eleven ids, 0, 149 and so on up to 1490. Reading pass as 1 on them
  // shows that the lookup reaches the node the second row updated; the count query below covers
  // all 1500.
  for (int i = 0; i < 1500; i += 149) {
    auto node = g.lookup_by_id("P", I(i));
    ASSERT_TRUE(node.has_value()) << i;
    EXPECT_EQ(field_of(g, *node, "pass"), I(1));
  }
  EXPECT_EQ(read_rows(g, "MATCH (n:P) WHERE n.pass = 1 RETURN count(n)"),
            (std::vector<std::vector<std::string>>{{text(I(1500))}}));
}

TEST(NodeUpsert, RefusalsWriteNothing) {
  struct Case {
    std::string name;
    std::function<DataFrame()> frame;
    std::string_view id_field;
    std::optional<std::string_view> title;
    std::optional<std::string_view> policy;
    std::string message;
  };
  // The type is keyed by 'code' and was loaded without a title field, hence 'title' in the last
  // message. The title-column and policy cases pass 'id' as the id field, which is accepted for a
  // type keyed otherwise, so their refusal comes from the title or the policy and not from the
  // key.
  const std::vector<Case> cases{
      {"frame without columns", [] { return DataFrame(); }, "id", std::nullopt, std::nullopt,
       "Column 'id' not found in DataFrame. Available columns: []"},
      {"missing id column", [] { return frame_of({"code", "name"}, {{I(1), S("a")}}); }, "id",
       std::nullopt, std::nullopt, "Column 'id' not found in DataFrame. Available columns: [code, name]"},
      {"missing title column", [] { return frame_of({"id", "name"}, {{I(9), S("a")}}); }, "id",
       "title", std::nullopt, "Column 'title' not found"},
      {"policy is case-sensitive", [] { return frame_of({"id"}, {{I(9)}}); }, "id", std::nullopt,
       "Update",
       "Unknown conflict handling mode: 'Update'. Valid options: 'update' (default), 'replace', "
       "'skip', 'preserve', 'sum'"},
      {"other id field for a type with nodes", [] { return frame_of({"email"}, {{S("x")}}); },
       "email", std::nullopt, std::nullopt,
       "add_nodes: node type 'Person' already has 3 nodes keyed by 'code'; declaring 'email' as "
       "its unique_id_field would leave those nodes unreachable by their 'email' value. Nothing "
       "was written. Reload with unique_id_field='code', or delete the existing nodes of type "
       "'Person' first."},
      {"other title field for a type with nodes",
       [] { return frame_of({"code", "label"}, {{I(1), S("x")}}); }, "code", "label",
       std::nullopt,
       "add_nodes: node type 'Person' already has 3 nodes keyed by 'title'; declaring 'label' as "
       "its node_title_field would leave those nodes unreachable by their 'label' value. Nothing "
       "was written. Reload with node_title_field='title', or delete the existing nodes of type "
       "'Person' first."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirGraph g;
    // These three nodes are what the messages count as "3 nodes"; a different number of rows here
    // would change the expected texts.
    load_nodes(g, frame_of({"code", "name"}, {{I(1), S("a")}, {I(2), S("b")}, {I(3), S("c")}}),
               "Person", "code");
    const std::vector<std::string> before = dump(g);
    const std::uint64_t version = g.change_counter;
    DataFrame f = c.frame();
    EXPECT_EQ(expect_refusal(bulk::upsert_node_rows(g, f, "Person", c.id_field, c.title, c.policy)),
              c.message);
    EXPECT_EQ(dump(g), before);
    // A refusal must leave the counter alone as well as the contents, since a raised counter would
    // signal a change that did not happen.
    EXPECT_EQ(g.change_counter, version);
  }
}

TEST(NodeUpsert, KeyFieldMessageCountsOneNode) {
  DirGraph g;
  load_nodes(g, frame_of({"code"}, {{I(1)}}), "T", "code");
  DataFrame f = frame_of({"email"}, {{S("x")}});
  // Checks the singular wording: one stored node gives "1 node", where the refusals above expect
  // "3 nodes".
  EXPECT_NE(expect_refusal(bulk::upsert_node_rows(g, f, "T", "email", std::nullopt, std::nullopt))
                .find("already has 1 node keyed by 'code'"),
            std::string::npos);
  // The default spelling is always accepted.
  DataFrame same = frame_of({"id"}, {{I(1)}});
  expect_report(bulk::upsert_node_rows(g, same, "T", "id", std::nullopt, std::nullopt));
}

// Each declaration refuses one row of the input; the whole load is refused and nothing is
// written, and a constraint violation stays on the graph for the caller to pick up.
TEST(NodeUpsert, FailedRowChecksWriteNothing) {
  using Declare = std::function<void(DirGraph&)>;
  struct Case {
    std::string name;
    Declare declare;
    std::vector<Row> rows;  // id, email, age (String), _provisional
    std::string message_part;
    // Whether the graph keeps a constraint violation that take_constraint_violation hands over for
    // this message.
    bool stashed;
  };
  // Builds a declaration to be run later. The lambda captures by copy because the parameters are
  // gone once this function returns.
  auto schema = [](std::vector<std::string> required, std::optional<std::string> key) {
    return [=](DirGraph& g) {
      SchemaDefinition s;
      s.node_schemas["P"].required_fields = required;
      s.node_schemas["P"].primary_key = key;
      g.schema_definition = s;
    };
  };
  // The set is built from the nodes already stored, so a@x of node 1 is in it before the tested
  // load. The key is also listed in unique_index_keys, next to the set itself.
  auto unique_email = [](DirGraph& g) {
    const cypher::UniqueIndexKey key{"P", {"email"}};
    g.constraints_mut().unique_indexes[key] = build_unique_index(g, "P", key.second).set;
    g.constraints_mut().unique_index_keys.push_back(key);
  };
  auto typed_age = [](DirGraph& g) {
    g.constraints_mut().ddl_property_type_constraints["P"]["age"] = PropertyType::Integer;
  };
  // Rows placed before the faulty one are valid, as with id 5 in the first two cases, so writing
  // row by row until a fault would be noticed. A repeated id is refused here because a primary key
  // is declared; without one, repeats merge under the policy. The z@x case has no stored match, so
  // its two rows clash only with each other.
  const std::vector<Case> cases{
      {"duplicate primary key", schema({}, "id"),
       {{I(5), S("e5"), N(), N()}, {I(7), S("e7"), N(), N()}, {I(7), S("e8"), N(), N()}},
       "duplicate primary key: node type 'P' declares a primary key but the input has more than "
       "one row with id 7. Deduplicate the input before add_nodes, or drop the primary-key "
       "declaration.",
       false},
      {"required property missing on a later row", schema({"email"}, std::nullopt),
       {{I(5), S("e5"), N(), N()}, {I(6), N(), N(), N()}}, "email", true},
      {"primary key demanded though not required", schema({"type"}, "email"),
       {{I(5), N(), N(), N()}}, "email", true},
      {"declared property type", typed_age, {{I(5), S("e5"), S("old"), N()}}, "age", true},
      {"unique against stored nodes", unique_email, {{I(5), S("a@x"), N(), N()}}, "a@x", true},
      {"unique within the input", unique_email,
       {{I(5), S("z@x"), N(), N()}, {I(6), S("z@x"), N(), N()}}, "z@x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirGraph g;
    load_nodes(g, frame_of({"id", "email"}, {{I(1), S("a@x")}}), "P");
    // Declared after node 1 is stored: the unique set has to pick up its email, and the tested
    // load is then the first to face the declaration.
    c.declare(g);
    const std::vector<std::string> before = dump(g);
    DataFrame f = frame_of({"id", "email", "age", "_provisional"}, c.rows);
    const std::string message =
        expect_refusal(bulk::upsert_node_rows(g, f, "P", "id", std::nullopt, std::nullopt));
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
    // Where nothing is stashed the expected text is the complete message, so it is compared in
    // full and not just searched for.
    if (!c.stashed) {
      EXPECT_EQ(message, c.message_part);
    }
    EXPECT_EQ(g.take_constraint_violation(message).has_value(), c.stashed);
    EXPECT_EQ(dump(g), before);
    EXPECT_EQ(g.type_node_count("P"), 1u);
  }
}

TEST(NodeUpsert, RowChecksLetThroughWhatTheDeclarationsAllow) {
  DirGraph g;
  load_nodes(g, frame_of({"id", "email"}, {{I(1), S("a@x")}}), "P");
  SchemaDefinition s;
  // "type" is required although the frame has no such column; the load still passes, so the node's
  // type itself meets the requirement.
  s.node_schemas["P"].required_fields = {"email", "type"};
  s.node_schemas["P"].primary_key = "id";
  g.schema_definition = s;
  const cypher::UniqueIndexKey key{"P", {"email"}};
  g.constraints_mut().unique_indexes[key] = build_unique_index(g, "P", key.second).set;
  g.constraints_mut().unique_index_keys.push_back(key);

  // The node's own stored email, a stub without email, rows without ids, and a Null email on a
  // row marked provisional all pass.
  NodeOperationReport r = load_nodes(
      g,
      frame_of({"id", "email", "_provisional"},
               {{I(1), S("a@x"), N()}, {I(2), N(), B(true)}, {N(), N(), N()}, {N(), N(), N()},
                {I(3), S("b@x"), N()}}),
      "P");
  // Ids 2 and 3 are created and id 1 is updated. The two rows without ids are skipped, and they
  // are neither taken as duplicates of each other under the primary key nor refused for their Null
  // email.
  EXPECT_EQ(r.nodes_created, 2u);
  EXPECT_EQ(r.nodes_updated, 1u);
  EXPECT_EQ(r.nodes_skipped, 2u);
  // The unique set follows the load: the new email now refuses another node.
  DataFrame again = frame_of({"id", "email"}, {{I(9), S("b@x")}});
  EXPECT_NE(expect_refusal(bulk::upsert_node_rows(g, again, "P", "id", std::nullopt, std::nullopt))
                .find("b@x"),
            std::string::npos);
}

TEST(NodeUpsert, RowsWithoutUsableIdAreSkippedAndSummarised) {
  DirGraph g;
  NodeOperationReport r =
      load_nodes(g, frame_of({"key", "name"}, {{I(1), S("a")}, {N(), S("b")}, {N(), S("c")}}),
                 "P", "key");
  EXPECT_EQ(r.nodes_created, 1u);
  EXPECT_EQ(r.nodes_skipped, 2u);
  EXPECT_TRUE(r.has_errors());
  // Both skipped rows share one summary, so the number of errors does not grow with the number of
  // bad rows.
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0],
            "Skipped 2 rows: no usable value in ID field 'key' \u2014 the cell was empty, or held "
            "something the column's stored key type cannot represent. If the ids are integers, "
            "pass column_types={'key': 'int64'}; if they are text, pass column_types={'key': "
            "'string'}. Both change the stored key type, so name the one the ids actually are");
  std::vector<std::string> summaries;
  // Calls the message builder directly with counts 3 and 0. The result is the short null-value
  // text alone: the zero count adds no message, and the column_types advice seen above is absent.
  bulk::skipped_row_messages(summaries, 3, 0, "id");
  EXPECT_EQ(summaries, std::vector<std::string>{"Skipped 3 rows: null values in ID field 'id'"});
}

// With no rows there is nothing to count, yet the frame's schema still registers the id alias, the
// title alias and the column types.
TEST(NodeUpsert, EmptyFrameDeclaresTheType) {
  DirGraph g;
  DataFrame f = DataFrame::with_schema({{"code", ColumnKind::Int64}, {"label", ColumnKind::String}});
  NodeOperationReport r = load_nodes(g, std::move(f), "P", "code", "label");
  EXPECT_EQ(r.nodes_created + r.nodes_updated + r.nodes_skipped, 0u);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(g.id_field_aliases->at("P"), "code");
  EXPECT_EQ(g.title_field_aliases->at("P"), "label");
  EXPECT_EQ(g.node_type_metadata->at("P").at("code"), "Int64");
}

TEST(NodeUpsert, TitlesFromTheIdColumn) {
  DirGraph g;
  // The id column serves as the title too. It gives the node its id and title, both k1, and is not
  // repeated among the properties, where the dump shows name alone.
  load_nodes(g, frame_of({"id", "name"}, {{S("k1"), S("a")}}), "P", "id", "id");
  EXPECT_EQ(dump(g), std::vector<std::string>{"P(" + text(S("k1")) + ")|" + text(S("k1")) + "|name=" + text(S("a")) + ","});
  // Without a title field a reload leaves the title; naming the id field again rewrites it.
  auto node = *g.lookup_by_id("P", S("k1"));
  // Writes a title that differs from the id straight into the storage; otherwise the reloads below
  // could not show whether the title was kept or rewritten.
  g.backend.set_node_title(node, S("custom"));
  load_nodes(g, frame_of({"id"}, {{S("k1")}}), "P");
  EXPECT_EQ(field_of(g, node, "title"), S("custom"));
  load_nodes(g, frame_of({"id"}, {{S("k1")}}), "P", "id", "id");
  EXPECT_EQ(field_of(g, node, "title"), S("k1"));
}

TEST(NodeUpsert, TypeMismatchWarnsAndLoads) {
  DirGraph g;
  load_nodes(g, frame_of({"id", "score", "keep"}, {{I(1), I(3), S("k")}}), "P");
  // The second frame's score is text where the first was an integer. The load goes through with a
  // warning, kept apart from errors, so has_errors stays false.
  NodeOperationReport r = load_nodes(g, frame_of({"id", "score"}, {{I(2), S("high")}}), "P");
  EXPECT_EQ(r.nodes_created, 1u);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_FALSE(r.has_errors());
  EXPECT_EQ(r.warnings, std::vector<std::string>{"Type mismatch for property 'score': existing "
                                               "schema has 'Int64', but data has 'String'"});
  // The recorded type follows the latest load, here String in place of Int64. The entry for keep
  // stays although the second frame has no such column.
  EXPECT_EQ(g.node_type_metadata->at("P").at("score"), "String");
  EXPECT_EQ(g.node_type_metadata->at("P").at("keep"), "String");
}

TEST(NodeUpsert, AutoTimestampStampsEveryWrittenRow) {
  DirGraph g;
  SchemaDefinition s;
  s.node_schemas["P"].auto_timestamp = true;
  g.schema_definition = s;
  g.git_sha = "abc123";
  // Row 1 brings its own updated_at and row 2 a Null; both must end up with a timestamp, so the
  // stamp wins over a value supplied by the input.
  load_nodes(g, frame_of({"id", "updated_at"}, {{I(1), S("user value")}, {I(2), N()}}), "P");
  for (int id : {1, 2}) {
    auto node = *g.lookup_by_id("P", I(id));
    EXPECT_TRUE(field_of(g, node, "updated_at").is_timestamp()) << id;
    EXPECT_EQ(field_of(g, node, "git_sha"), S("abc123"));
    // The test sets git_sha on the graph but nothing for modified_by, and the stamp leaves that
    // field Null instead of inventing a value.
    EXPECT_TRUE(field_of(g, node, "modified_by").is_null());
  }
}

TEST(NodeUpsert, RealRowPromotesAStub) {
  struct Case {
    std::string_view policy;
    bool still_provisional;
  };
  for (const Case& c : {Case{"update", false}, Case{"sum", false}, Case{"replace", false},
                        Case{"preserve", true}}) {
    SCOPED_TRACE(std::string(c.policy));
    DirGraph g;
    const std::vector<Value> ids{I(5)};
    ASSERT_EQ(std::get<std::uint64_t>(bulk::create_provisional_endpoints(g, "P", ids)), 1u);
    // The stub's node number is kept and reused after the load, so the checks below prove that the
    // real row filled this same node and did not create another.
    const std::uint32_t stub = *g.lookup_by_id("P", I(5));
    EXPECT_EQ(field_of(g, stub, "_provisional"), B(true));
    NodeOperationReport r =
        load_nodes(g, frame_of({"id", "name"}, {{I(5), S("real")}}), "P", "id", std::nullopt,
                   c.policy);
    EXPECT_EQ(r.nodes_created, 0u);
    EXPECT_EQ(r.nodes_updated, 1u);
    EXPECT_EQ(field_of(g, stub, "name"), S("real"));
    // Comparing with B(true) accepts both a false flag and a missing one as promoted. "preserve"
    // keeps the flag because it is a value the node already has, while name is still added since
    // the stub had none.
    EXPECT_EQ(field_of(g, stub, "_provisional") == B(true), c.still_provisional);
  }
}

// The type's indexes after a load equal the indexes built afresh from the resulting nodes,
// whichever way the load kept them: node by node (a load small against the type) or by one
// rebuild (a load that updates much of the type, or whose changes cost more than a rebuild).
TEST(NodeUpsert, IndexesEqualARebuild) {
  using Entries = std::vector<std::pair<std::string, std::vector<std::uint32_t>>>;
  // Takes its argument by value and sorts the copy, first the nodes under a key and then the
  // entries, so that two indexes with equal contents compare equal whatever order they were filled
  // in.
  auto sorted = [](Entries e) {
    for (auto& [k, nodes] : e) std::sort(nodes.begin(), nodes.end());
    std::sort(e.begin(), e.end());
    return e;
  };
  const cypher::UniqueIndexKey unique_code{"P", {"code"}};
  // Brings four index structures into one shape, key text with a node list, so one loop can
  // compare them. The order is fixed: 0 is equality on name, 1 is range on age, 2 is composite on
  // age and name, 3 is unique on code. Failure messages use these numbers.
  auto snapshot = [&](const DirGraph& g) {
    Entries eq, range, composite, unique;
    for (const auto& ref : g.property_indices.at({"P", "name"}).collect_entries())
      eq.emplace_back(text(*ref.key), *ref.nodes);
    // Unbounded at both ends, so the walk visits every key in the range index.
    g.range_indices.at({"P", "age"})
        .for_each_in_range(RangeBound::unbounded(), RangeBound::unbounded(),
                           [&](const Value& k, const NodeIndexList& n) {
                             range.emplace_back(text(k), n);
                           });
    for (const auto& ref :
         g.composite_indices.at({"P", std::vector<std::string>{"age", "name"}}).collect_entries())
      composite.emplace_back(text(Value::list(std::vector<Value>(*ref.key))), *ref.nodes);
    // A unique key maps to a single node, which is wrapped in a one-element list to match the
    // other indexes.
    for (const auto& [tuple, node] : g.constraint_stores().unique_indexes.at(unique_code))
      unique.emplace_back(text(Value::list(std::vector<Value>(tuple))), std::vector{node});
    return std::vector<Entries>{sorted(eq), sorted(range), sorted(composite), sorted(unique)};
  };
  struct Case {
    std::string name;
    std::vector<Row> rows;  // id, name, age, code
    std::optional<std::string_view> policy;
    std::uint64_t created;
    std::uint64_t updated;
  };
  // Makes rows for ids from `from` up to but not including `to`. Id 4, for example, gets name m1,
  // age 40 and code k4, all different from the base row, so every index has to change.
  auto many = [](int from, int to, int step) {
    std::vector<Row> rows;
    for (int i = from; i < to; i += step)
      rows.push_back({I(i), S("m" + std::to_string(i % 3)), I(i * 10), S("k" + std::to_string(i))});
    return rows;
  };
  // The base holds ids 0 to 39, which fixes the counts. many(0, 60, 2) gives 30 rows: the 20 below
  // 40 update and the 10 from 40 on create. In the small load, ids 3 and 4 update and 100 creates;
  // the Null name for id 4 leaves its n4 in the index.
  const std::vector<Case> cases{
      {"small load",
       {{I(3), S("changed"), I(300), S("c3")}, {I(4), N(), I(400), S("c4")},
        {I(100), S("n0"), I(7), S("c100")}},
       std::nullopt, 1, 2},
      {"update leaving every value as it was", {{I(5), S("n0"), I(5), S("c5")}}, std::nullopt, 0, 1},
      {"large update", many(0, 60, 2), std::nullopt, 10, 20},
      {"creations only, many against the type", many(100, 160, 1), std::nullopt, 60, 0},
      // Replacing drops the age: the node leaves the range index, its composite tuple keeps
      // only the name.
      {"property removed", {{I(6), S("n1"), N(), S("c6")}}, "replace", 0, 1},
      {"code changed", {{I(7), S("n2"), I(7), S("moved")}}, std::nullopt, 0, 1},
      {"code removed", {{I(9), S("n4"), I(9), N()}}, "replace", 0, 1},
      {"id repeated: created, then updated",
       {{I(200), S("a"), I(1), S("x1")}, {I(200), S("b"), I(2), S("x2")}}, std::nullopt, 1, 1},
      // Many changes against few distinct keys: moving them costs more than a rebuild.
      {"changes dearer than a rebuild",
       [] {
         std::vector<Row> rows;
         // Nine existing nodes all move to the name z and to ages from 1000 to 1008, while their
         // codes stay as they were in the base.
         for (int i = 0; i < 9; ++i) rows.push_back({I(i), S("z"), I(1000 + i), S("c" + std::to_string(i))});
         return rows;
       }(),
       std::nullopt, 0, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirGraph g;
    std::vector<Row> base;
    // Names repeat every five ids, so n0 to n4 hold eight nodes each, while age and code are
    // distinct for all 40.
    for (int i = 0; i < 40; ++i)
      base.push_back({I(i), S("n" + std::to_string(i % 5)), I(i), S("c" + std::to_string(i))});
    load_nodes(g, frame_of({"id", "name", "age", "code"}, base), "P");
    // The indexes are built after the base load and before the tested one, so whatever they
    // contain later is the result of that load's upkeep.
    tovlex::build_property_index(g, "P", "name");
    tovlex::build_range_index(g, "P", "age");
    const std::vector<std::string> names{"age", "name"};
    tovlex::build_composite_index(g, "P", names);
    g.constraints_mut().unique_indexes[unique_code] = build_unique_index(g, "P", unique_code.second).set;
    g.constraints_mut().unique_index_keys.push_back(unique_code);

    NodeOperationReport r = load_nodes(g, frame_of({"id", "name", "age", "code"}, c.rows), "P",
                                       "id", std::nullopt, c.policy);
    EXPECT_EQ(r.nodes_created, c.created);
    EXPECT_EQ(r.nodes_updated, c.updated);
    // The reference is a copy of the graph after the load, with its indexes rebuilt. Both
    // snapshots therefore describe the same nodes, and a difference points to the indexes.
    DirGraph rebuilt(g);
    rebuild_type_indexes(rebuilt, "P", &rebuilt.constraints_mut().unique_indexes);
    const auto got = snapshot(g);
    const auto want = snapshot(rebuilt);
    for (std::size_t i = 0; i < want.size(); ++i) {
      // Runs to the longer of the two lists, so an entry missing on either side is reported; that
      // side prints as "-".
      for (std::size_t j = 0; j < std::max(got[i].size(), want[i].size()); ++j) {
        if (j < got[i].size() && j < want[i].size() && got[i][j] == want[i][j]) continue;
        ADD_FAILURE() << "index " << i << " entry " << j << ": "
                      << (j < got[i].size() ? got[i][j].first : "-") << " vs "
                      << (j < want[i].size() ? want[i][j].first : "-");
        // Stops at the first difference in this index, because one missing entry shifts all later
        // ones and would report them too. The next index is still compared.
        break;
      }
    }
    // Every node is found by its id.
    g.nodes_of_type("P")->for_each([&](std::uint32_t n) {
      EXPECT_EQ(g.lookup_by_id("P", field_of(g, n, "id")), std::optional<std::uint32_t>(n));
    });
    // Asks the same question in two forms, a property inside the pattern on the loaded graph and a
    // WHERE clause on the rebuilt one, and the counts must agree.
    EXPECT_EQ(read_rows(g, "MATCH (n:P {name: 'n0'}) RETURN count(n)"),
              read_rows(rebuilt, "MATCH (n:P) WHERE n.name = 'n0' RETURN count(n)"));
  }
}

TEST(ConflictHandlingParse, ExactTexts) {
  // An absent policy means Update, the same as naming it.
  EXPECT_EQ(std::get<ConflictHandling>(bulk::parse_conflict_handling(std::nullopt)),
            ConflictHandling::Update);
  for (auto [t, want] : std::vector<std::pair<std::string_view, ConflictHandling>>{
           {"update", ConflictHandling::Update},
           {"replace", ConflictHandling::Replace},
           {"skip", ConflictHandling::Skip},
           {"preserve", ConflictHandling::Preserve},
           {"sum", ConflictHandling::Sum}})
    EXPECT_EQ(std::get<ConflictHandling>(bulk::parse_conflict_handling(t)), want) << t;
  // The text must match exactly: capitals and a leading space are refused with a message and not
  // normalised.
  for (std::string_view bad : {"", "SKIP", " sum"})
    EXPECT_TRUE(std::holds_alternative<std::string>(bulk::parse_conflict_handling(bad))) << bad;
}

}  // namespace
}  // namespace tovlex
