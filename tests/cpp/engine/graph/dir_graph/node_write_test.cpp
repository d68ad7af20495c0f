/*
 * Drives node writes through write_node and NodeBatchWriter and checks what they leave behind:
 * rows in the type's column store, registered keys, property kinds, interned names, journal
 * entries and captured mutations. The tests build a WrittenGraph, write through create and read
 * back through its store and field helpers. A journal or recording wrapper has to be in place
 * before the writes it should see. The batch tests at the end run the same rows through both
 * writers on twin graphs, gather each result into a WriteOutcome and compare the two.
 */
#include "engine/graph/dir_graph/node_write.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/graph/storage/recording_graph.h"
#include "engine/graph/storage/statement_rollback.h"
#include "node_write_fixture.h"

namespace tovlex {
namespace {

using testing::WrittenGraph;

// Null means the type has no metadata entry, which the tests tell apart from an entry with no
// kinds. The pointer leads into the graph's own map.
const TextMap* kinds_of(const DirGraph& g, const std::string& type) {
  auto it = g.node_type_metadata->find(type);
  return it == g.node_type_metadata->end() ? nullptr : &it->second;
}

TEST(NodeWrite, FirstNodeOfATypeCreatesItsStoreAndLaterNodesReuseIt) {
  WrittenGraph w;
  const std::uint32_t a =
      w.create("Person", Value::int64(1),
               {{"age", Value::int64(30)}, {"city", Value::string("Oslo")}}, Value::string("Ann"));
  const ColumnStore* store = w.store("Person");
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->row_count, 1u);

  const std::uint32_t b = w.create("Person", Value::int64(2), {{"age", Value::int64(41)}},
                                   Value::string("Bob"));
  EXPECT_EQ(w.store("Person"), store) << "the second node of a type goes into the same store";
  // Read through the pointer taken before the second write, which relies on that write not having
  // replaced the store.
  EXPECT_EQ(store->row_count, 2u);

  // The record keeps only type and row; id and title live in the store.
  const NodeData* rec = w.g.backend.node_record(b);
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(rec->is_columnar());
  // Rows count from zero, so the second node of the type sits in row 1.
  EXPECT_EQ(rec->row(), 1u);
  EXPECT_TRUE(rec->id.is_null());
  EXPECT_TRUE(rec->title.is_null());

  EXPECT_EQ(w.field(a, "id"), Value::int64(1));
  EXPECT_EQ(w.field(a, "title"), Value::string("Ann"));
  EXPECT_EQ(w.field(a, "city"), Value::string("Oslo"));
  EXPECT_EQ(w.field(b, "id"), Value::int64(2));
  EXPECT_EQ(w.field(b, "age"), Value::int64(41));
  // Bob was written without a city although the column exists by then; his row reads null there
  // and does not pick up Ann's value.
  EXPECT_TRUE(w.field(b, "city").is_null());

  // Names are interned, keys registered in key order.
  EXPECT_EQ(w.g.interner.resolve(InternedKey::from_name("Person")), "Person");
  EXPECT_EQ(w.g.interner.resolve(InternedKey::from_name("city")), "city");
  std::vector<InternedKey> expected{InternedKey::from_name("age"), InternedKey::from_name("city")};
  // Sorted as InternedKey values, whose order need not follow the spelling of the names, so the
  // expected list is computed and not written out in a fixed order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(w.g.type_keys.find("Person")->keys(), expected);
  ASSERT_NE(kinds_of(w.g, "Person"), nullptr);
  EXPECT_EQ(*kinds_of(w.g, "Person"), (TextMap{{"age", "Int64"}, {"city", "String"}}));
}

// Each case writes its property maps as successive nodes of a fresh graph. With null first, the
// first write registers v without a kind and the 2.5 of the second sets Float64. With Int64 first,
// the later string is stored but the recorded kind stays Int64.
TEST(NodeWrite, PropertyKindsAndRowShapes) {
  struct Case {
    const char* name;
    std::vector<NodeWriteProperties> writes;
    TextMap kinds;  // expected metadata entry (absent when empty)
    std::vector<const char*> registered;
  };
  const Case cases[] = {
      {"empty map: id and title only", {{}}, {}, {}},
      {"null value: interned and stored, no kind", {{{"gone", Value::null()}}}, {}, {"gone"}},
      {"first kind wins", {{{"v", Value::int64(1)}}, {{"v", Value::string("x")}}}, {{"v", "Int64"}},
       {"v"}},
      {"null first, kind from the first non-null",
       {{{"v", Value::null()}}, {{"v", Value::float64(2.5)}}}, {{"v", "Float64"}}, {"v"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WrittenGraph w;
    std::int64_t id = 0;
    for (const auto& props : c.writes) w.create("T", Value::int64(id++), props);
    const ColumnStore* store = w.store("T");
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->row_count, c.writes.size());
    // A type with no known kinds has no metadata entry at all, so the test expects a null pointer
    // and not an empty map.
    if (c.kinds.empty()) {
      EXPECT_EQ(kinds_of(w.g, "T"), nullptr);
    } else {
      ASSERT_NE(kinds_of(w.g, "T"), nullptr);
      EXPECT_EQ(*kinds_of(w.g, "T"), c.kinds);
    }
    // Even the empty property map registers the type: find succeeds and the key set has size 0.
    ASSERT_TRUE(w.g.type_keys.find("T"));
    // The size check together with the contains loop rules out both extra and missing keys.
    EXPECT_EQ(w.g.type_keys.find("T")->size(), c.registered.size());
    for (const char* name : c.registered) {
      EXPECT_TRUE(w.g.type_keys.find("T")->contains(InternedKey::from_name(name)));
      EXPECT_TRUE(w.g.interner.contains(InternedKey::from_name(name)));
    }
    EXPECT_EQ(w.field(0, "id"), Value::int64(0));
  }
}

// The two copies taken between the writes add references to the shared maps. Had the second write
// needed to change either one, copy-on-write would have detached the graph from the copy and the
// identity checks would fail. Without the copies, a change in place would go unnoticed.
TEST(NodeWrite, KnownShapesCopyNoSharedMetadata) {
  WrittenGraph w;
  w.create("T", Value::int64(1), {{"a", Value::int64(1)}});
  Arc<NodeTypeMetadata> before = w.g.node_type_metadata;
  TypeKeyRegistry registry_before = w.g.type_keys;
  w.create("T", Value::int64(2), {{"a", Value::int64(2)}});
  EXPECT_TRUE(Arc<NodeTypeMetadata>::ptr_eq(before, w.g.node_type_metadata));
  EXPECT_TRUE(registry_before.shares_map_with(w.g.type_keys));
}

TEST(NodeWrite, SnapshotsKeepWhatTheySaw) {
  WrittenGraph w;
  w.create("T", Value::int64(1), {{"a", Value::int64(1)}});
  // Taken between the writes. The next two add a row, a column and a type to w.g, so what the
  // snapshot shares with it must be detached and not changed in place: the snapshot stays at one
  // row and one column while w.g reaches two rows.
  const DirGraph snapshot(w.g);
  EXPECT_TRUE(snapshot.type_keys.shares_map_with(w.g.type_keys)) << "a copy shares the registry";
  w.create("T", Value::int64(2), {{"b", Value::string("x")}});
  w.create("U", Value::int64(3));

  const Arc<ColumnStore>* seen = snapshot.backend.column_store_for_type(InternedKey::from_name("T"));
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ((*seen)->row_count, 1u);
  EXPECT_EQ((*seen)->columns.size(), 1u);
  EXPECT_EQ(snapshot.backend.column_store_for_type(InternedKey::from_name("U")), nullptr);
  EXPECT_EQ(snapshot.node_type_metadata->at("T"), (TextMap{{"a", "Int64"}}));
  EXPECT_EQ(snapshot.type_keys.find("T")->size(), 1u);
  EXPECT_FALSE(snapshot.type_keys.find("U"));
  EXPECT_EQ(w.g.type_keys.find("T")->size(), 2u);
  // The interner is part of the snapshot too: a name first used after the copy is unknown to it.
  EXPECT_FALSE(snapshot.interner.contains(InternedKey::from_name("b")));
  EXPECT_EQ(w.store("T")->row_count, 2u);
}

TEST(NodeWrite, AutoTimestampStampsOnlyDeclaredTypes) {
  WrittenGraph w;
  SchemaDefinition schema;
  schema.node_schemas["Doc"].auto_timestamp = true;
  schema.node_schemas["Plain"].auto_timestamp = false;
  w.g.schema_definition = schema;

  const std::uint32_t bare = w.create("Doc", Value::int64(1), {{"updated_at", Value::int64(7)}});
  EXPECT_TRUE(w.field(bare, "updated_at").is_timestamp()) << "a supplied value is replaced";
  // The graph has no git_sha or modified_by set yet, so the stamp consists of the time alone.
  EXPECT_TRUE(w.field(bare, "git_sha").is_null());
  EXPECT_TRUE(w.field(bare, "modified_by").is_null());

  w.g.git_sha = "abc123";
  w.g.modified_by = "ci";
  const std::uint32_t full = w.create("Doc", Value::int64(2));
  EXPECT_EQ(w.field(full, "git_sha"), Value::string("abc123"));
  EXPECT_EQ(w.field(full, "modified_by"), Value::string("ci"));
  // The kinds gather over both writes. The stamp must replace the supplied 7 before kinds are
  // recorded: the first kind wins, so updated_at would otherwise be listed as Int64.
  EXPECT_EQ(*kinds_of(w.g, "Doc"),
            (TextMap{{"git_sha", "String"}, {"modified_by", "String"}, {"updated_at", "Timestamp"}}));

  // Covers a type declared with the flag off and a type the schema does not mention.
  for (const char* type : {"Plain", "Undeclared"}) {
    const std::uint32_t n = w.create(type, Value::int64(3));
    EXPECT_TRUE(w.field(n, "updated_at").is_null()) << type;
  }
  // The schema is consulted at write time, so dropping it ends the stamping even for a type that
  // was stamped before.
  w.g.schema_definition.reset();
  EXPECT_TRUE(w.field(w.create("Doc", Value::int64(4)), "updated_at").is_null());
}

TEST(NodeWrite, JournalsEachTypesLayoutOnceAndRollsBack) {
  WrittenGraph w;
  // Written before the journal starts, so Old enters the statement with one row and one column.
  // Those are the prior counts expected below.
  w.create("Old", Value::int64(1), {{"a", Value::int64(1)}});
  begin_statement_journal(w.g.backend);

  w.create("Old", Value::int64(2), {{"b", Value::string("new column")}});
  w.create("New", Value::int64(3));
  w.create("New", Value::int64(4));
  // Returning to Old after New matters: a writer that compared only with the last journaled type
  // would add a third layout entry here.
  w.create("Old", Value::int64(5));

  const RollbackJournal* j = statement_journal(w.g.backend);
  ASSERT_NE(j, nullptr);
  std::vector<journal::RowsAdded> layouts;
  for (const JournalEntry& e : j->entries)
    if (auto* r = std::get_if<journal::RowsAdded>(&e)) layouts.push_back(*r);
  ASSERT_EQ(layouts.size(), 2u);
  EXPECT_EQ(layouts[0].node_type, InternedKey::from_name("Old"));
  EXPECT_FALSE(layouts[0].created);
  EXPECT_EQ(layouts[0].prior_row_count, 1u);
  EXPECT_EQ(layouts[0].prior_column_count, 1u);
  EXPECT_EQ(layouts[1].node_type, InternedKey::from_name("New"));
  EXPECT_TRUE(layouts[1].created);
  EXPECT_EQ(layouts[1].prior_row_count, 0u);

  RollbackContext ctx;
  // The journal is taken out of the backend first and then undone, so the undo does not run with
  // that journal still attached.
  undo_journal(w.g.backend, w.g.interner, *take_statement_journal(w.g.backend), ctx, nullptr);
  EXPECT_EQ(w.store("New"), nullptr) << "a store the statement created is dropped";
  ASSERT_NE(w.store("Old"), nullptr);
  EXPECT_EQ(w.store("Old")->row_count, 1u);
  // The column for b is cut away along with the two added rows, back to the counts the layout
  // entry recorded.
  EXPECT_EQ(w.store("Old")->columns.size(), 1u);
  EXPECT_EQ(w.field(0, "a"), Value::int64(1));
}

TEST(NodeWrite, CaptureRecordsOneCreatedIdentityPerNode) {
  for (bool durable : {false, true}) {
    SCOPED_TRACE(durable);
    WrittenGraph w;
    // Wrapping has to come before the write, and the durable flag decides whether the write leaves
    // a NodeTouched record.
    RecordingGraph::wrap(w.g.backend);
    w.g.backend.recording_mut()->durable = durable;
    const std::uint32_t n = w.create("T", Value::string("k1"), {{"p", Value::int64(9)}},
                                     Value::string("title"));
    std::vector<capture::NodeTouched> touched;
    for (const CapturedMutation& m : w.g.backend.as_recording()->records)
      if (auto* t = std::get_if<capture::NodeTouched>(&m)) touched.push_back(*t);
    if (!durable) {
      EXPECT_TRUE(touched.empty());
      continue;
    }
    ASSERT_EQ(touched.size(), 1u);
    EXPECT_EQ(touched[0].index, n);
    EXPECT_EQ(touched[0].node_type, InternedKey::from_name("T"));
    // The record carries the id value itself, although a columnar node's own record keeps a null
    // id.
    EXPECT_EQ(touched[0].id, Value::string("k1"));
    EXPECT_TRUE(touched[0].created);
  }
}

TEST(NodeWrite, RefusedWritesChangeNothing) {
  // A name whose key another name already holds.
  {
    WrittenGraph w;
    // Plants another name under the key of "taken", which forces a collision without searching for
    // two names that really clash. A false result means the planting was accepted.
    ASSERT_FALSE(w.g.interner.try_intern(InternedKey::from_name("taken"), "other"));
    // Both rounds share one graph, so the property round also depends on the type round having
    // left nothing behind.
    for (const char* which : {"type", "property"}) {
      SCOPED_TRACE(which);
      const bool type = std::string(which) == "type";
      try {
        w.create(type ? "taken" : "T", Value::int64(1),
                 type ? NodeWriteProperties{{"fine", Value::int64(1)}}
                      : NodeWriteProperties{{"fine", Value::int64(1)}, {"taken", Value::int64(2)}});
        FAIL() << "no error";
      } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InternerCollision);
        EXPECT_EQ(e.message(), fmt::format("InternedKey hash collision at {}: 'other' conflicts "
                                           "with 'taken'",
                                           InternedKey::from_name("taken").value));
      }
      EXPECT_TRUE(w.g.node_type_metadata->empty());
      EXPECT_TRUE(w.g.type_keys.empty());
      EXPECT_TRUE(w.g.backend.column_stores().empty());
      // "fine" is acceptable by itself, yet a refused write must not leave it interned.
      EXPECT_FALSE(w.g.interner.contains(InternedKey::from_name("fine")));
    }
  }
  // A row that would need more property columns than a store holds: the store keeps its rows
  // aligned, so the next write still reads back its own id.
  {
    WrittenGraph w;
    // Gives the store one good row, so that a misaligned column would show up later.
    const std::uint32_t first = w.create("T", Value::string("first"));
    std::vector<InternedKey> many;
    // Yields keys 1 to 65536, which use up the limit; "extra" then needs column 65537. Registering
    // them directly avoids writing that many properties.
    for (std::uint64_t i = 0; i < kMaxColumnSlots; ++i) many.push_back(InternedKey(i + 1));
    w.g.type_keys.register_type_keys("T", many);
    try {
      w.create("T", Value::string("refused"), {{"extra", Value::int64(1)}});
      FAIL() << "no error";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.message(),
                "a node type can hold at most 65536 property columns; this write needs 65537");
    }
    EXPECT_EQ(w.store("T")->row_count, 1u);
    // Were the id pushed before the refusal, this length would be 2 against a row count of 1, and
    // the next node, in row 1, would read back "refused" as its id.
    EXPECT_EQ(w.store("T")->id_column->len(), 1u);
    EXPECT_EQ(kinds_of(w.g, "T"), nullptr);
    // A full type still takes a write that brings no new key.
    const std::uint32_t next = w.create("T", Value::string("next"));
    EXPECT_EQ(w.field(first, "id"), Value::string("first"));
    EXPECT_EQ(w.field(next, "id"), Value::string("next"));
  }
}

}  // namespace
}  // namespace tovlex

namespace tovlex {
namespace {

// Everything a write leaves behind that a reader or a rollback can see.
struct WriteOutcome {
  std::vector<std::vector<Value>> fields;  // per node: id, title, then each name
  TextMap kinds;
  std::vector<InternedKey> registered;
  // Tags in journal order: the comparison covers which entries were made and in what sequence, not
  // their contents.
  std::vector<std::uint8_t> journal_tags;
  std::size_t columns = 0;
};

// Parts that do not exist, such as a missing metadata entry or journal, keep their empty defaults,
// so two graphs that both lack them compare equal.
WriteOutcome outcome(WrittenGraph& w, const std::vector<std::uint32_t>& nodes,
                     const std::vector<std::string>& names) {
  WriteOutcome out;
  for (std::uint32_t n : nodes) {
    std::vector<Value> row{w.field(n, "id"), w.field(n, "title")};
    for (const std::string& name : names) {
      Value v = w.field(n, name);
      // Stamps differ between two runs; only their kind is compared.
      if (v.is_timestamp()) v = Value::string("stamp");
      row.push_back(std::move(v));
    }
    out.fields.push_back(std::move(row));
  }
  if (const TextMap* k = kinds_of(w.g, "T")) out.kinds = *k;
  if (auto keys = w.g.type_keys.find("T")) out.registered = keys->keys();
  // Reads the journal still attached to the backend, so this has to run before the journal is
  // taken for an undo.
  if (const RollbackJournal* j = statement_journal(w.g.backend))
    for (const JournalEntry& e : j->entries) out.journal_tags.push_back(journal_tag(e));
  if (const ColumnStore* s = w.store("T")) out.columns = s->columns.size();
  return out;
}

TEST(NodeBatchWriter, LeavesWhatWriteNodeLeaves) {
  // Not in alphabetical order, so the row values must be matched to their names by position while
  // the registered keys must still agree with write_node.
  const std::vector<std::string> names{"score", "city", "age"};
  struct Case {
    const char* name;
    std::vector<std::vector<Value>> rows;  // values in the order of names
    bool stamped = false;
    bool journaled = false;
    bool existing = false;  // the type already holds a node with another column
  };
  const Value n = Value::null();
  const Case cases[] = {
      {"kinds from the first row",
       {{Value::float64(1.5), Value::string("Oslo"), Value::int64(3)},
        {Value::float64(2.5), Value::string("Lima"), Value::int64(4)}}},
      {"null first: the kind comes from the first non-null",
       {{n, n, n}, {n, Value::string("Cork"), n}, {Value::float64(0.5), n, Value::int64(9)}}},
      {"a later kind widens the column",
       {{Value::int64(1), Value::string("a"), Value::int64(1)},
        {Value::string("x"), Value::int64(7), Value::boolean(true)}}},
      {"auto-timestamped type",
       {{Value::int64(1), n, n}, {Value::int64(2), n, n}}, /*stamped=*/true},
      {"under a statement journal, over an existing store",
       {{Value::int64(1), Value::string("a"), n}, {Value::int64(2), n, Value::int64(5)}},
       false, /*journaled=*/true, /*existing=*/true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WrittenGraph plain, batched;
    for (WrittenGraph* w : {&plain, &batched}) {
      if (c.stamped) {
        SchemaDefinition schema;
        schema.node_schemas["T"].auto_timestamp = true;
        w->g.schema_definition = schema;
      }
      // Must precede the journal: the node then belongs to the state the rollback returns to, and
      // its column is the one that survives.
      if (c.existing) w->create("T", Value::int64(100), {{"old", Value::int64(1)}});
      if (c.journaled) begin_statement_journal(w->g.backend);
    }
    std::vector<std::uint32_t> plain_nodes, batched_nodes;
    // One writer serves the whole case, so anything it keeps from the first row is put to use on
    // the later ones.
    NodeBatchWriter writer("T", names);
    for (std::size_t r = 0; r < c.rows.size(); ++r) {
      NodeWriteProperties props;
      // Nulls are passed on and not skipped, because write_node registers the key of a null
      // property; leaving them out would make the two graphs differ.
      for (std::size_t i = 0; i < names.size(); ++i) props.insert_or_assign(names[i], c.rows[r][i]);
      plain_nodes.push_back(plain.create("T", Value::int64(static_cast<std::int64_t>(r)),
                                         std::move(props), Value::string("t")));
      std::vector<Value> values = c.rows[r];
      const std::uint32_t node = writer.write(batched.g, batched.g.type_keys,
                                              Value::int64(static_cast<std::int64_t>(r)),
                                              Value::string("t"), values);
      // Added by hand as create does after write_node, so both graphs get the same index upkeep.
      type_index_entry(batched.g.type_indices, "T").push_back(node);
      batched_nodes.push_back(node);
    }
    EXPECT_EQ(batched_nodes, plain_nodes);
    std::vector<std::string> read = names;
    // Neither name is in the batch's list. Reading them shows whether an older column or the stamp
    // came out differently; where a case has neither, both sides read null.
    for (const char* extra : {"old", "updated_at"}) read.emplace_back(extra);
    const WriteOutcome a = outcome(plain, plain_nodes, read);
    const WriteOutcome b = outcome(batched, batched_nodes, read);
    EXPECT_EQ(b.fields, a.fields);
    EXPECT_EQ(b.kinds, a.kinds);
    EXPECT_EQ(b.registered, a.registered);
    EXPECT_EQ(b.journal_tags, a.journal_tags);
    EXPECT_EQ(b.columns, a.columns);
    // Runs after the comparison, since undoing removes the very rows and journal that were
    // compared.
    if (c.journaled) {
      RollbackContext ctx;
      undo_journal(batched.g.backend, batched.g.interner,
                   *take_statement_journal(batched.g.backend), ctx, nullptr);
      ASSERT_NE(batched.store("T"), nullptr);
      // The one remaining row is node 0 with its "old" column; the batch had added nodes 1 and 2,
      // whose records must be gone.
      EXPECT_EQ(batched.store("T")->row_count, 1u) << "the rollback cuts the rows back";
      EXPECT_EQ(batched.store("T")->columns.size(), 1u);
      for (std::uint32_t node : batched_nodes)
        EXPECT_EQ(batched.g.backend.node_record(node), nullptr) << node;
    }
  }
}

TEST(NodeBatchWriter, RefusesAClashingNameBeforeWritingAnything) {
  WrittenGraph w;
  ASSERT_FALSE(w.g.interner.try_intern(InternedKey::from_name("taken"), "other"));
  // The constructor gets no graph, so the clash can surface only at the write. "fine" is listed
  // first: a writer that interned names one by one would leave it behind.
  NodeBatchWriter writer("T", {"fine", "taken"});
  std::vector<Value> values{Value::int64(1), Value::int64(2)};
  EXPECT_THROW(writer.write(w.g, w.g.type_keys, Value::int64(1), Value::null(), values),
               EngineError);
  EXPECT_TRUE(w.g.backend.column_stores().empty());
  EXPECT_EQ(w.g.backend.node_record(0), nullptr);
  EXPECT_FALSE(w.g.interner.contains(InternedKey::from_name("fine")));
}

}  // namespace
}  // namespace tovlex
