/*
 * Tests the graph object itself: its defaults, its metadata, the slot for a pending constraint
 * error and, above all, what a copy shares with its source. Several maps sit behind shared
 * pointers; a copy points to the same map until one side writes, and that side then gets a map of
 * its own. The tests therefore compare pointers to show sharing and contents to show separation.
 * Others follow node numbers through removal, renumbering and snapshots, where the indexes must
 * change in the written graph alone.
 */
#include "engine/graph/dir_graph/dir_graph.h"

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph_fixture.h"
#include "engine/graph/dir_graph/unique_index_remap.h"

namespace tovlex {
namespace {

using testing::add_node;

TEST(DirGraphRecord, DefaultsAndConsecutiveInstanceIds) {
  DirGraph a;
  DirGraph b;
  // The exact step of one holds only while no other graph is created between these two
  // declarations.
  EXPECT_EQ(b.instance_id, a.instance_id + 1);
  EXPECT_GE(a.instance_id, 1u);
  EXPECT_EQ(a.auto_vacuum_threshold, 0.3);
  EXPECT_EQ(a.auto_vacuums_run, 0u);
  EXPECT_EQ(a.library_version, "0.18.1");
  EXPECT_EQ(a.core_data_version, 6u);
  EXPECT_EQ(storage_mode_text(a.storage_mode()), "memory");
  EXPECT_FALSE(a.has_labels);
  EXPECT_EQ(a.change_counter, 0u);

  // A graph made around an existing backend starts with an empty version and data version 0, so it
  // does not pass for one written by the running library.
  DirGraph loaded = DirGraph::with_backend(GraphBackend());
  EXPECT_EQ(loaded.library_version, "");
  EXPECT_EQ(loaded.core_data_version, 0u);
  EXPECT_GT(loaded.instance_id, b.instance_id);
}

TEST(DirGraphRecord, MergePropertyTypeName) {
  struct Case {
    const char* stored;
    const char* incoming;
    std::optional<std::string> result;
  };
  // No result means that the stored name stays. "Null" and "Unknown" give way to a real type, and
  // "mixed" absorbs whatever comes. Two names that differ only in case are equal, but the
  // placeholder must match exactly: a stored "null" counts as a type of its own and ends in
  // "mixed".
  const Case cases[] = {
      {"String", "Null", std::nullopt},      {"String", "Unknown", std::nullopt},
      {"String", "string", std::nullopt},    {"Unknown", "Int64", "Int64"},
      {"Null", "Float64", "Float64"},        {"mixed", "Int64", std::nullopt},
      {"String", "Int64", "mixed"},          {"null", "Int64", "mixed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_property_type_name(c.stored, c.incoming), c.result) << c.stored << " " << c.incoming;
  }
}

TEST(DirGraphRecord, NoteConnectionTypeCopiesOnlyWhenSomethingIsNew) {
  DirGraph g;
  g.note_connection_type("KNOWS", "Person", "Person", {{"since", "Int64"}});
  DirGraph snapshot(g);
  // The same facts again: the shared map stays shared.
  g.note_connection_type("KNOWS", "Person", "Person", {{"since", "int64"}});
  using MetaMap = std::map<std::string, ConnectionTypeMetadata>;
  // The repeated note differs only in the case of "int64", which is no news. Copying the map for
  // it would cost every snapshot its sharing.
  EXPECT_TRUE(Arc<MetaMap>::ptr_eq(g.connection_type_metadata, snapshot.connection_type_metadata));

  g.note_connection_type("KNOWS", "Person", "Robot", {{"since", "String"}});
  const ConnectionTypeMetadata& info = g.connection_type_metadata->at("KNOWS");
  EXPECT_EQ(info.target_types, (std::set<std::string>{"Person", "Robot"}));
  EXPECT_EQ(info.source_types, (std::set<std::string>{"Person"}));
  // String after Int64 does not replace the stored type but turns it into "mixed", while the
  // snapshot below still has its single target type.
  EXPECT_EQ(info.property_types.at("since"), "mixed");
  EXPECT_EQ(snapshot.connection_type_metadata->at("KNOWS").target_types.size(), 1u);
}

TEST(DirGraphRecord, ConstraintViolationSlot) {
  DirGraph g;
  const std::string text = g.record_constraint_violation(EngineError::constraint_violation("dup id 7"));
  // Asking with the wrong text returns nothing and also empties the slot, so an error left from
  // another failure cannot turn up later. That is why the right text finds nothing either.
  EXPECT_FALSE(g.take_constraint_violation("something else"));
  EXPECT_FALSE(g.pending_constraint_violation);
  EXPECT_FALSE(g.take_constraint_violation(text));

  g.record_constraint_violation(EngineError::constraint_violation("first"));
  // The slot holds one error, and recording another overwrites the first.
  const std::string second = g.record_constraint_violation(EngineError::constraint_violation("second"));
  std::optional<EngineError> err = g.take_constraint_violation(second);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), ErrorKind::ConstraintViolation);
  EXPECT_EQ(err->message(), "second");
}

TEST(DirGraphRecord, CopiesShareMapsUntilWritten) {
  DirGraph g;
  g.parent_types_mut()["Car"] = "Vehicle";
  DirGraph copy(g);
  // A copy keeps the instance id, so that id does not tell the two graphs apart.
  EXPECT_EQ(copy.instance_id, g.instance_id);
  copy.parent_types_mut()["Bike"] = "Vehicle";
  EXPECT_EQ(g.parent_types->size(), 1u);
  EXPECT_EQ(copy.parent_types->size(), 2u);
}

// The copy constructor lists its members one by one; a member it forgot would come back empty.
TEST(DirGraphRecord, CopiesCarryTheNodeWriteStateAndKeepItApart) {
  DirGraph g;
  const std::uint32_t n = g.write_node(Value::int64(1), Value::null(), "Sensor",
                                       {{"unit", Value::string("C")}});
  // The test makes this entry itself after write_node, just as the fixture does after adding a
  // node to the backend.
  type_index_entry(g.type_indices, "Sensor").push_back(n);
  TimeSeries series;
  series.dates.push_back(Date{0});
  g.set_node_timeseries(n, series);
  g.unique_key_sets.sets["Sensor"] = {"serial"};
  // Called for its effect: it fills the cached counts, so that the copy has something to take
  // over.
  g.edge_type_counts();

  DirGraph copy(g);
  // Unlike the instance id, the lineage id is new for each copy.
  EXPECT_NE(copy.lineage_id, g.lineage_id);
  EXPECT_TRUE(copy.type_keys.shares_map_with(g.type_keys));
  EXPECT_EQ(copy.node_timeseries, g.node_timeseries);
  EXPECT_EQ(copy.sorted_string_list_map(), g.sorted_string_list_map());
  EXPECT_TRUE(copy.has_edge_type_counts());
  EXPECT_TRUE(copy.caches.shares_distinct_values_with(g.caches));

  // Writes to the copy stay in the copy.
  const std::uint32_t m = copy.write_node(Value::int64(2), Value::null(), "Sensor",
                                          {{"range", Value::int64(5)}});
  // The series has one date and the channel one value. An empty result means that no error was
  // reported.
  EXPECT_EQ(copy.add_ts_channel(n, "temp", {21.5}), std::nullopt);
  copy.unique_key_sets.sets["Sensor"].insert("mac");
  // Dropping the counts in the copy must leave the source's cache filled, which is checked below.
  copy.invalidate_edge_type_caches();

  EXPECT_FALSE(g.type_keys.find("Sensor")->contains(InternedKey::from_name("range")));
  EXPECT_TRUE(copy.type_keys.find("Sensor")->contains(InternedKey::from_name("range")));
  EXPECT_TRUE(g.node_timeseries.at(n).channels.empty());
  EXPECT_EQ(copy.node_timeseries.at(n).channels.at("temp"), std::vector<double>{21.5});
  EXPECT_EQ(g.unique_key_sets.sets.at("Sensor"), std::set<std::string>{"serial"});
  EXPECT_TRUE(g.has_edge_type_counts());
  // Node m was written to the copy only, so the source has no node under that number.
  EXPECT_FALSE(g.backend.node_view(m));
}

// Declared constraints and the automatic id counter belong to the graph: copies take them along
// and share the stores until either side changes them.
TEST(DirGraphRecord, CopiesShareConstraintStoresUntilWritten) {
  DirGraph g;
  g.constraints_mut().ddl_not_null_constraints.insert({"Person", "name"});
  g.constraints_mut().unique_indexes[{"Person", {"email"}}][{Value::string("a")}] = 0;
  g.next_auto_ids["Person"] = 41;

  DirGraph copy(g);
  EXPECT_EQ(copy.next_auto_id("Person"), 41u);
  EXPECT_TRUE(Arc<cypher::ConstraintStores>::ptr_eq(copy.constraints, g.constraints));
  EXPECT_EQ(&copy.constraint_stores(), &g.constraint_stores());

  // The first write through the mutable accessor detaches the copy's store; the next line then
  // writes to that same store. The source keeps its single email key and sees neither change.
  copy.constraints_mut().unique_indexes[{"Person", {"email"}}][{Value::string("b")}] = 1;
  copy.constraints_mut().rel_ddl_not_null_constraints.insert({"KNOWS", "since"});
  EXPECT_FALSE(Arc<cypher::ConstraintStores>::ptr_eq(copy.constraints, g.constraints));
  EXPECT_EQ(g.constraint_stores().unique_indexes.at({"Person", {"email"}}).size(), 1u);
  EXPECT_TRUE(g.constraint_stores().rel_ddl_not_null_constraints.empty());
  EXPECT_EQ(copy.constraint_stores().ddl_not_null_constraints.size(), 1u);

  // A store held alone is written in place.
  const cypher::ConstraintStores* before = &g.constraint_stores();
  // After the copy took its own store, g is the only holder of this one, so the write needs no new
  // store and the address stays the same.
  g.constraints_mut().ddl_not_null_constraints.insert({"Person", "age"});
  EXPECT_EQ(&g.constraint_stores(), before);
  EXPECT_TRUE(DirGraph().constraint_stores().empty());
}

TEST(DirGraphRecord, RemovedNodesFreeTheirUniqueKeys) {
  DirGraph g;
  const std::uint32_t a = add_node(g, "Person", Value::int64(1), {{"email", Value::string("a")}});
  const std::uint32_t b = add_node(g, "Person", Value::int64(2), {{"email", Value::string("b")}});
  cypher::UniqueIndex& index = g.constraints_mut().unique_indexes[{"Person", {"email"}}];
  // The fixture does not maintain unique indexes, so the holders of the keys are entered by hand.
  index[{Value::string("a")}] = a;
  index[{Value::string("b")}] = b;
  DirGraph snapshot(g);

  g.remove_nodes({a});
  // Looked up again because the removal has to detach from the store shared with the snapshot, and
  // the earlier reference may still point into the snapshot's one.
  const cypher::UniqueIndex& now = g.constraint_stores().unique_indexes.at({"Person", {"email"}});
  EXPECT_FALSE(now.contains(CompositeKey{Value::string("a")}));
  EXPECT_EQ(now.at(CompositeKey{Value::string("b")}), b);
  // The snapshot still holds both keys.
  EXPECT_EQ(snapshot.constraint_stores().unique_indexes.at({"Person", {"email"}}).size(), 2u);
}

TEST(DirGraphRecord, VacuumRemapRenumbersUniqueHolders) {
  DirGraph g;
  cypher::UniqueIndex& index = g.constraints_mut().unique_indexes[{"Person", {"email"}}];
  index[{Value::string("a")}] = 0;
  index[{Value::string("b")}] = 2;
  index[{Value::string("c")}] = 9;  // beyond the map: gone as well
  DirGraph snapshot(g);

  remap_unique_indexes(g, VacuumResult{});  // nothing compacted: nothing changes
  EXPECT_TRUE(Arc<cypher::ConstraintStores>::ptr_eq(g.constraints, snapshot.constraints));

  // The list maps old numbers to new ones by position: 0 is gone, 1 becomes 0 and 2 becomes 1. Key
  // "a" loses its holder, "b" moves from 2 to 1, and "c" at 9 lies outside the three entries.
  remap_unique_indexes(g, VacuumResult{{kVacatedNode, 0, 1}, 2});
  const cypher::UniqueIndex& now = g.constraint_stores().unique_indexes.at({"Person", {"email"}});
  EXPECT_EQ(now.size(), 1u);
  EXPECT_EQ(now.at(CompositeKey{Value::string("b")}), 1u);
  EXPECT_EQ(snapshot.constraint_stores().unique_indexes.at({"Person", {"email"}}).size(), 3u);
}

TEST(DirGraphRecord, MergePropertyTypeNamesCopiesOnlyWhenSomethingChanges) {
  DirGraph g;
  g.merge_property_type_names("Person", {{"age", "Int64"}, {"name", "String"}});
  DirGraph copy(g);
  copy.merge_property_type_names("Person", {{"age", "Int64"}});
  EXPECT_TRUE(Arc<NodeTypeMetadata>::ptr_eq(copy.node_type_metadata, g.node_type_metadata));
  // One changed name is enough to detach the map. Float64 simply takes the place of Int64 here and
  // does not lead to "mixed".
  copy.merge_property_type_names("Person", {{"age", "Float64"}, {"name", "String"}});
  EXPECT_FALSE(Arc<NodeTypeMetadata>::ptr_eq(copy.node_type_metadata, g.node_type_metadata));
  EXPECT_EQ(copy.node_type_metadata->at("Person").at("age"), "Float64");
  EXPECT_EQ(g.node_type_metadata->at("Person").at("age"), "Int64");
}

TEST(DirGraphRecord, SnapshotTakenBeforeAWriteNeverSeesIt) {
  auto slot = make_arc<DirGraph>();
  {
    // The reference is kept to this block because the slot is shared and may point to another
    // graph afterwards.
    DirGraph& g = DirGraph::make_writable(slot);
    add_node(g, "Person", Value::int64(1), {{"age", Value::int64(30)}});
    testing::build_property_index(g, "Person", "age");
    g.add_node_label(0, g.interner.intern("Admin"));
  }
  Arc<DirGraph> snapshot = slot;
  const std::uint64_t before = slot->change_counter;

  // The snapshot holds the same graph, so preparing the write puts a copy into the slot and raises
  // the counter once. Later changes must go through the returned reference.
  DirGraph& g = DirGraph::prepare_graph_for_write(slot);
  EXPECT_FALSE(Arc<DirGraph>::ptr_eq(slot, snapshot));
  EXPECT_EQ(g.change_counter, before + 1);
  const std::uint32_t n = add_node(g, "Person", Value::int64(2), {{"age", Value::int64(30)}});
  // Adding the node does not update the equality index, so the number is pushed by hand. The entry
  // for 30 grows to 0 and n here, while the snapshot's stays at 0.
  g.property_indices.find(TypePropKey{"Person", "age"})->second.entry_mut(Value::int64(30)).push_back(n);
  g.add_node_label(n, InternedKey::from_name("Admin"));
  // Node 0 loses the label just after n gains it, so the two graphs end up with different Admin
  // lists of equal length; comparing sizes alone would miss a leak.
  g.remove_node_label(0, InternedKey::from_name("Admin"));
  g.parent_types_mut()["Person"] = "Agent";

  EXPECT_EQ(snapshot->nodes_of_type("Person")->size(), 1u);
  EXPECT_EQ(*snapshot->lookup_by_property("Person", "age", Value::int64(30)),
            (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(snapshot->nodes_with_label("Admin"), (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(snapshot->parent_types->empty());
  EXPECT_FALSE(snapshot->backend.node_view(n));

  EXPECT_EQ(g.nodes_of_type("Person")->size(), 2u);
  EXPECT_EQ(*g.lookup_by_property("Person", "age", Value::int64(30)),
            (std::vector<std::uint32_t>{0, n}));
  EXPECT_EQ(g.nodes_with_label("Admin"), (std::vector<std::uint32_t>{n}));
}

TEST(DirGraphRecord, MakeWritableKeepsASoleGraphInPlace) {
  auto slot = make_arc<DirGraph>();
  DirGraph* before = slot.get();
  DirGraph& g = DirGraph::make_writable(slot);
  // With a single holder nothing has to be protected, so no copy is made and earlier pointers to
  // the graph stay valid.
  EXPECT_EQ(&g, before);
}

TEST(DirGraphRecord, StorageCountsOfAnEmptyGraph) {
  DirGraph g;
  EXPECT_EQ(g.storage_counts(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

TEST(DirGraphRecord, StorageCountsCompareStoreRowsWithTypedNodes) {
  DirGraph g;
  const InternedKey city = g.interner.intern("City");
  auto store = make_arc<ColumnStore>();
  for (int i = 0; i < 3; ++i) {
    std::vector<KeyValue> row{{g.interner.intern("pop"), Value::int64(i)}};
    store.get_mut()->push_row(row);
  }
  g.backend.insert_column_store(city, store);
  // Row 1 belongs to no live node any more.
  for (std::uint32_t row : {0u, 2u}) {
    type_index_entry(g.type_indices, "City").push_back(g.backend.add_node(NodeData::columnar(city, row)));
  }
  add_node(g, "Person", Value::int64(1));  // inline: no store, not counted
  // The first number counts the store's rows and the second the nodes using them, so the orphaned
  // row 1 shows up as the difference between 3 and 2.
  EXPECT_EQ(g.storage_counts(), (std::pair<std::uint64_t, std::uint64_t>{3, 2}));
  EXPECT_EQ(g.node_type_names(), std::vector<std::string>{"City"});
}

TEST(DirGraphRecord, PropertyIndexNames) {
  DirGraph g;
  g.id_field_aliases_mut()["Film"] = "film_id";
  g.title_field_aliases_mut()["Film"] = "headline";
  using Names = std::vector<std::string>;
  // Without a type, the aliases declared for Film are included, since a Film may be among the
  // nodes searched. An ordinary property such as age yields just its own name, and "name" yields
  // an empty list.
  EXPECT_EQ(g.property_index_names("id", std::nullopt), (Names{"id", "film_id"}));
  EXPECT_EQ(g.property_index_names("title", std::nullopt), (Names{"title", "headline"}));
  EXPECT_EQ(g.property_index_names("name", std::nullopt), Names{});
  EXPECT_EQ(g.property_index_names("age", "Film"), Names{"age"});
  EXPECT_TRUE(g.is_plain_property("Film", "headline", "headline"));
  // One special word is enough for a refusal, in either place: "type" comes first here and "label"
  // second below.
  EXPECT_FALSE(g.is_plain_property(std::nullopt, "type", "age"));
  EXPECT_FALSE(g.is_plain_property(std::nullopt, "age", "label"));
}

}  // namespace
}  // namespace tovlex
