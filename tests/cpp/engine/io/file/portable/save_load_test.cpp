/*
 * Builds small graphs, saves them in the portable format, loads them back and compares the results
 * slot by slot. The builder functions feed a shared case table, and expect_same_graph does the
 * comparison, so a new builder added to the table is covered by both the round-trip and the
 * identical-bytes tests. Other tests work on the saved bytes or on the file system: they flip
 * bytes, lower the memory ceiling, inject I/O errors and watch temporary directories. The last
 * group calls the assembly functions directly on hand-built graphs and metadata. Many expectations
 * rely on node and relationship indexes following insertion order, starting at 0.
 */
#include "engine/io/file/portable/graph_records.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/graph/dir_graph/dir_graph_fixture.h"
#include "engine/languages/cypher/executor/cypher_fixture.h"
#include "engine/io/file/portable/graph_assembly.h"
#include "engine/io/file/portable/key_slots.h"
#include "engine/io/file/portable/load_memory.h"
#include "engine/io/file/portable/portable_load.h"
#include "engine/io/file/portable/portable_save.h"
#include "engine/mutation/write_prologue.h"
#include "engine/util/durable_file.h"
#include "engine/util/temp_dir.h"
#include "test_support/engine_error.h"
#include "test_support/scoped_env.h"

namespace tovlex::graph_file {
namespace {

using test_support::engine_error;
using tovlex::testing::add_edge;
using tovlex::testing::add_node;

// Takes relationships out first, while the node can still be asked for its incident ids, then the
// node, then its entry in the type index. The index is edited by hand here, so `type` must be the
// node's own type; otherwise the removed index would stay listed under the real one. Needs a
// memory backend underneath, because it goes through as_memory().
void remove_node(DirGraph& g, std::uint32_t n, const std::string& type) {
  for (std::uint32_t e : g.backend.innermost().as_memory()->incident_edge_ids(n)) g.remove_edge(e);
  g.backend.remove_node(n);
  auto& list = type_index_entry(g.type_indices, type);
  std::erase(list, n);
}

// ---- graphs ----

// Two node types, properties of several kinds, relationships with and without properties.
DirGraph people() {
  // Insertion order matters to callers: Alice is node 0, Bob node 1 and Acme node 2, and the
  // relationships are 0 to 2. Later tests look up age 30 and expect exactly node 0.
  DirGraph g;
  auto alice = add_node(g, "Person", Value::int64(1),
                        {{"name", Value::string("Alice")}, {"age", Value::int64(30)},
                         {"score", Value::float64(1.5)}, {"active", Value::boolean(true)}},
                        Value::string("Alice"));
  auto bob = add_node(g, "Person", Value::int64(2),
                      {{"name", Value::string("Bob")}, {"born", Value::date_time(Date{7000})}},
                      Value::string("Bob"));
  auto acme = add_node(g, "Company", Value::string("c-1"), {{"name", Value::string("Acme")}},
                       Value::string("Acme"));
  add_edge(g, alice, bob, "KNOWS", {{"since", Value::int64(2010)}, {"w", Value::float64(0.5)}});
  add_edge(g, alice, acme, "WORKS_AT");
  // A relationship from a node to itself, also without properties, so both cases go through the
  // round trip.
  add_edge(g, bob, bob, "KNOWS");
  return g;
}

// Vacant node slots below, between and above live ones, and a vacant relationship slot.
DirGraph with_holes() {
  // Even indexes get type B and odd ones A. After the removals nodes 1, 3 and 4 are live, and
  // relationships 0 (1 to 3) and 2 (4 to 1) remain around the vacant slot 1. None of the removed
  // nodes had relationships, so the only relationship hole is the one made explicitly.
  DirGraph g;
  std::vector<std::uint32_t> n;
  for (int i = 0; i < 6; ++i)
    n.push_back(add_node(g, i % 2 ? "A" : "B", Value::int64(i), {{"k", Value::int64(i * 10)}}));
  add_edge(g, n[1], n[3], "R", {{"x", Value::string("first")}});
  add_edge(g, n[3], n[4], "R", {{"x", Value::string("second")}});
  add_edge(g, n[4], n[1], "R");
  remove_node(g, n[0], "B");
  remove_node(g, n[2], "B");
  remove_node(g, n[5], "A");
  g.remove_edge(1);
  return g;
}

// One property holds integers and texts (a mixed column), another lists and maps.
DirGraph mixed_values() {
  DirGraph g;
  add_node(g, "Item", Value::int64(1), {{"v", Value::int64(5)}, {"tags", Value::list({Value::string("a")})}});
  add_node(g, "Item", Value::int64(2), {{"v", Value::string("five")}});
  // The point sits on this node alone, which has neither `v` nor `tags`, so absent properties must
  // also come back absent.
  add_node(g, "Item", Value::int64(3), {{"p", Value::point(1.0, 2.0)}});
  return g;
}

// Properties held in column stores, then changed so that the stores have rows the loader
// would not expect: a removed node, and a new node that reused its slot.
DirGraph columnar_after_writes() {
  DirGraph g = people();
  g.rebuild_column_stores();
  auto carol = add_node(g, "Person", Value::int64(3), {{"name", Value::string("Carol")}});
  // Alice goes before Dan is added, so that slot 0 is free for him. Carol was added earlier and
  // therefore took a fresh slot, 3.
  remove_node(g, 0, "Person");
  (void)carol;
  add_node(g, "Person", Value::int64(4), {{"name", Value::string("Dan")}, {"age", Value::int64(41)}});
  return g;
}

// Stores built with no writes afterwards, so rows and live nodes still agree. with_overflow
// depends on this when it lays out its rows by position.
DirGraph columnar_dense() {
  DirGraph g = people();
  g.rebuild_column_stores();
  return g;
}

// A store whose rows also hold overflow cells: properties that have no typed column.
DirGraph with_overflow() {
  DirGraph g = columnar_dense();
  // The names are interned so that the keys written into the overflow bytes can be resolved to
  // text again when the graph is saved.
  const InternedKey extra = g.interner.intern("extra");
  const InternedKey nested = g.interner.intern("nested");
  Arc<ColumnStore>* slot = g.backend.column_store_for_type_mut(InternedKey::from_name("Person"));
  ColumnStore& store = slot->make_mut();
  // Offsets hold one entry more than there are rows: row i occupies the bytes from offsets[i] up
  // to offsets[i + 1]. If the first entry encodes to 20 bytes and the second to 4, the list is 0,
  // 20, 24.
  std::vector<std::uint64_t> offsets{0};
  Bytes data;
  // One inner list for each Person row, in row order: Alice gets both cells and Bob none. Bob
  // still needs an entry, or the offsets would not cover his row.
  const std::vector<std::vector<KeyValue>> rows = {
      {{extra, Value::int64(7)}, {nested, Value::list({Value::int64(1), Value::string("x")})}},
      {}};
  for (const auto& cells : rows) {
    Bytes entry = OverflowStore::encode_entry(cells);
    data.insert(data.end(), entry.begin(), entry.end());
    offsets.push_back(data.size());
  }
  store.overflow_offsets =
      make_arc<MmapOrVec<std::uint64_t>>(MmapOrVec<std::uint64_t>::new_heap(offsets));
  store.overflow_data = make_arc<MmapBytes>(MmapBytes::new_heap(data));
  return g;
}

// Node 0 gets one extra label and node 1 two, so a label shared by nodes and a node with several
// labels are both present.
DirGraph labelled() {
  DirGraph g = people();
  g.add_node_label(0, g.interner.intern("VIP"));
  g.add_node_label(1, g.interner.intern("VIP"));
  g.add_node_label(1, g.interner.intern("Admin"));
  return g;
}

// The channel has as many values as there are dates, two each, and the series hangs on node 1 so
// that it is not confused with a default index of 0.
DirGraph with_timeseries() {
  DirGraph g = people();
  TimeSeries ts;
  ts.dates = {Date{100}, Date{101}};
  ts.channels["close"] = {1.5, 2.5};
  g.set_node_timeseries(1, ts);
  return g;
}

// Fills the parts of a graph that live beside nodes and relationships: declared property types, an
// id alias, source root, schema version, and one single-property and one composite index. The
// indexes are built after the nodes exist, so they hold real entries to look up.
DirGraph with_metadata() {
  DirGraph g = people();
  g.node_type_metadata_mut()["Person"] = {{"age", "int64"}, {"name", "string"}};
  g.note_connection_type("KNOWS", "Person", "Person", {{"since", "int64"}});
  g.id_field_aliases_mut()["Person"] = "person_id";
  g.source_root = "/data/src";
  g.user_schema_version = 7;
  tovlex::testing::build_property_index(g, "Person", "age");
  tovlex::testing::build_composite_index(g, "Person", {"name", "age"});
  return g;
}

// Holds a builder rather than a finished graph, so a test can make two independent but equal
// graphs from one case. The name serves as the trace text when an expectation fails.
struct GraphCase {
  const char* name;
  std::function<DirGraph()> build;
};

const std::vector<GraphCase>& graph_cases() {
  // Built once on first use and returned by reference; the builders themselves run only when a
  // test calls them.
  static const std::vector<GraphCase> cases = {
      {"empty", [] { return DirGraph(); }},
      {"people", people},
      {"social", [] { return DirGraph(std::move(tovlex::testing::SocialGraph().graph)); }},
      {"with_holes", with_holes},
      {"mixed_values", mixed_values},
      {"columnar_dense", columnar_dense},
      {"columnar_after_writes", columnar_after_writes},
      {"with_overflow", with_overflow},
      {"labelled", labelled},
      {"with_timeseries", with_timeseries},
      {"with_metadata", with_metadata},
  };
  return cases;
}

// ---- comparison ----

std::uint32_t node_bound(const DirGraph& g) {
  // One past the highest index the iterator yields, or 0 for an empty graph. With live nodes 1, 3
  // and 4 the result is 5. Taking the maximum means the iteration order does not matter.
  std::uint32_t bound = 0;
  NodeIndexIter it = g.backend.node_indices();
  while (auto n = it.next()) bound = std::max(bound, *n + 1);
  return bound;
}

// Every node slot and relationship slot of `a` and `b` holds the same thing, value by value.
void expect_same_graph(const DirGraph& a, const DirGraph& b) {
  // ASSERT failures here leave only this helper, and the calling test goes on. The bounds must
  // agree before the loop, since it visits indexes of `a` and reads the same ones in `b`.
  ASSERT_EQ(node_bound(a), node_bound(b));
  for (std::uint32_t n = 0; n < node_bound(a); ++n) {
    SCOPED_TRACE("node " + std::to_string(n));
    auto va = a.backend.node_view(n);
    auto vb = b.backend.node_view(n);
    ASSERT_EQ(va.has_value(), vb.has_value());
    // The check above has shown that both slots are vacant, so there is nothing further to
    // compare.
    if (!va) continue;
    // Names are compared as text, each resolved through its own graph's interner, so a loaded
    // graph whose interner lacks or misnames a key is noticed.
    EXPECT_EQ(a.interner.resolve(va->record->node_type), b.interner.resolve(vb->record->node_type));
    EXPECT_EQ(va->id(), vb->id());
    EXPECT_EQ(va->title(), vb->title());
    EXPECT_EQ(va->properties_map(a.interner), vb->properties_map(b.interner));
    // Labels are compared as sets: both lists are sorted because their order carries no meaning
    // here.
    std::vector<std::string> la = a.label_names(n), lb = b.label_names(n);
    std::sort(la.begin(), la.end());
    std::sort(lb.begin(), lb.end());
    EXPECT_EQ(la, lb);
  }
  // Vacant slots at the top are not saved: compare up to the highest live relationship.
  auto edge_top = [](const DirGraph& g) {
    // Scans up to the index bound and keeps the last live slot plus one. Live relationships 0 and
    // 2 give 3; if only 0 were live, the result would be 1 whatever the bound is.
    std::uint64_t top = 0;
    for (std::uint64_t e = 0; e < g.backend.edge_index_bound(); ++e)
      if (g.backend.edge_record(static_cast<std::uint32_t>(e))) top = e + 1;
    return top;
  };
  ASSERT_EQ(edge_top(a), edge_top(b));
  for (std::uint32_t e = 0; e < edge_top(a); ++e) {
    SCOPED_TRACE("edge " + std::to_string(e));
    const EdgeData* ea = a.backend.edge_record(e);
    const EdgeData* eb = b.backend.edge_record(e);
    ASSERT_EQ(ea == nullptr, eb == nullptr);
    if (!ea) continue;
    EXPECT_EQ(a.backend.edge_endpoints(e), b.backend.edge_endpoints(e));
    EXPECT_EQ(a.interner.resolve(ea->connection_type), b.interner.resolve(eb->connection_type));
    // Properties are gathered by name into sorted maps, so two relationships with the same
    // properties in a different order count as equal.
    std::map<std::string, Value> pa, pb;
    for (const auto& [k, v] : ea->properties) pa[a.interner.resolve(k)] = v;
    for (const auto& [k, v] : eb->properties) pb[b.interner.resolve(k)] = v;
    EXPECT_EQ(pa, pb);
  }
  EXPECT_EQ(a.node_timeseries, b.node_timeseries);
  for (const std::string& type : a.type_index_names()) {
    auto list = a.nodes_of_type(type)->to_vec();
    // Only the list of `a` is sorted. The list of `b` is compared as it stands, so a loaded graph
    // must have its type lists in ascending order. The original need not: a node placed in a
    // reused slot can leave a low index after higher ones. Pass the original first and the loaded
    // graph second.
    std::sort(list.begin(), list.end());
    ASSERT_TRUE(b.nodes_of_type(type)) << type;
    EXPECT_EQ(list, b.nodes_of_type(type)->to_vec()) << type;
  }
}

// Takes the graph by value and wraps it in the shared handle that save_to_bytes works on. The
// caller's graph is left alone unless it is moved in.
Bytes save_bytes(DirGraph g) {
  Arc<DirGraph> slot = make_arc<DirGraph>(std::move(g));
  return save_to_bytes(slot);
}

// ---- round trips ----

TEST(PortableSaveLoad, EveryGraphLoadsBackSlotForSlotInEachMode) {
  for (const GraphCase& c : graph_cases()) {
    for (StorageMode mode : {StorageMode::Memory, StorageMode::Mapped}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::string(storage_mode_text(mode)));
      // Built separately from the graph that is saved, so the comparison does not depend on
      // anything the save might do to its own graph.
      DirGraph original = c.build();
      Bytes bytes = save_bytes(c.build());
      LoadOptions options;
      options.storage = mode;
      Arc<DirGraph> loaded = load_from_bytes(bytes, options);
      EXPECT_EQ(loaded->storage_mode(), mode);
      expect_same_graph(original, *loaded);
      EXPECT_EQ(loaded->library_version, "0.18.1");
      EXPECT_EQ(loaded->core_data_version, 6u);
    }
  }
}

TEST(PortableSaveLoad, SavingTheSameGraphTwiceGivesTheSameBytes) {
  for (const GraphCase& c : graph_cases()) {
    SCOPED_TRACE(c.name);
    Arc<DirGraph> slot = make_arc<DirGraph>(c.build());
    // Saving twice through one handle shows that the first save leaves nothing behind that alters
    // the second.
    Bytes first = save_to_bytes(slot);
    EXPECT_EQ(first, save_to_bytes(slot));
    // An equal graph built anew (new hash seeds, new interner) is the same checkpoint: the
    // identity comes from what the file holds.
    EXPECT_EQ(first, save_bytes(c.build()));
  }
}

TEST(PortableSaveLoad, OverflowCellsAreReadBack) {
  Arc<DirGraph> loaded = load_from_bytes(save_bytes(with_overflow()), {});
  auto view = loaded->backend.node_view(0);
  ASSERT_TRUE(view);
  // `extra` comes from the overflow bytes and `age` from a typed column of the same row, so this
  // checks that the two sources are combined on reading.
  EXPECT_EQ(view->property(InternedKey::from_name("extra")), Value::int64(7));
  EXPECT_EQ(view->property(InternedKey::from_name("age")), Value::int64(30));
}

TEST(PortableSaveLoad, MetadataIndexesAndLabelsSurvive) {
  Arc<DirGraph> loaded = load_from_bytes(save_bytes(with_metadata()), {});
  EXPECT_EQ(loaded->id_field_aliases->at("Person"), "person_id");
  EXPECT_EQ(loaded->source_root, "/data/src");
  EXPECT_EQ(loaded->user_schema_version, 7u);
  EXPECT_EQ(loaded->connection_type_metadata->at("KNOWS").property_types.at("since"), "int64");
  EXPECT_EQ(loaded->lookup_by_property("Person", "age", Value::int64(30)),
            std::vector<std::uint32_t>{0});
  // The index was built with the properties given as name, age but is found under age, name: the
  // key holds the names in sorted order.
  EXPECT_TRUE(loaded->composite_indices.contains(TypePropsKey{"Person", {"age", "name"}}));

  // With the rebuild deferred the graph holds no index after the load.
  LoadOptions deferred;
  deferred.defer_index_rebuild = true;
  EXPECT_FALSE(load_from_bytes(save_bytes(with_metadata()), deferred)
                   ->has_property_index("Person", "age"));

  Arc<DirGraph> labels = load_from_bytes(save_bytes(labelled()), {});
  EXPECT_TRUE(labels->has_labels);
  EXPECT_EQ(labels->nodes_with_label("VIP"), (std::vector<std::uint32_t>{0, 1}));
}

TEST(PortableSaveLoad, DeferredIndexesAreKeptUntilTheFirstWriteBuildsThem) {
  DirGraph source = with_metadata();
  // Adds a range index to the property and composite ones, so that all three kinds of declaration
  // take part.
  tovlex::testing::build_range_index(source, "Person", "age");
  const Bytes saved = save_bytes(std::move(source));
  // The declared keys in this head are the reference for the two later saves.
  const FileMetadata saved_head = read_metadata_head(saved, "the byte buffer");
  ASSERT_EQ(saved_head.range_index_keys.size(), 1u);

  LoadOptions deferred;
  deferred.defer_index_rebuild = true;
  Arc<DirGraph> slot = load_from_bytes(saved, deferred);
  EXPECT_TRUE(slot->property_indices.empty() && slot->composite_indices.empty() &&
              slot->range_indices.empty());
  EXPECT_TRUE(slot->declared_indexes.index_build_pending);

  // A save before any write writes the declarations it loaded.
  auto declared_lists = [](const FileMetadata& m) {
    return std::make_tuple(m.property_index_keys, m.composite_index_keys, m.range_index_keys);
  };
  // A second handle to the same graph, so that the save is given its own and `slot` stays free for
  // the write step below.
  Arc<DirGraph> copy = slot;
  const FileMetadata resaved = read_metadata_head(save_to_bytes(copy), "the byte buffer");
  EXPECT_EQ(declared_lists(resaved), declared_lists(saved_head));

  // The first write builds them on its own copy; the loaded graph, still shared, keeps owing.
  Arc<DirGraph> reader = slot;
  DirGraph& g = prepare_graph_for_write(slot);
  EXPECT_FALSE(g.declared_indexes.index_build_pending);
  // Once the indexes are built, the pending declarations are cleared, so the keys are not held in
  // two places.
  EXPECT_TRUE(g.declared_indexes.property_index_keys.empty());
  EXPECT_EQ(g.lookup_by_property("Person", "age", Value::int64(30)),
            std::vector<std::uint32_t>{0});
  EXPECT_TRUE(g.composite_indices.contains(TypePropsKey{"Person", {"age", "name"}}));
  // Asks for ages from 25 upwards with no upper limit. Alice's 30 matches; Bob has no age and so
  // does not appear.
  EXPECT_EQ(g.lookup_range_index("Person", "age", RangeBound::included(Value::int64(25)),
                                 RangeBound{}),
            std::vector<std::uint32_t>{0});
  EXPECT_TRUE(reader->declared_indexes.index_build_pending);
  EXPECT_TRUE(reader->property_indices.empty());

  // Built, the indexes are the record: the next save declares the same keys.
  EXPECT_EQ(declared_lists(read_metadata_head(save_to_bytes(slot), "the byte buffer")),
            declared_lists(saved_head));
  // Without deferral the load builds the same indexes at once.
  Arc<DirGraph> eager = load_from_bytes(saved, {});
  EXPECT_FALSE(eager->declared_indexes.index_build_pending);
  EXPECT_EQ(eager->lookup_by_property("Person", "age", Value::int64(30)),
            std::vector<std::uint32_t>{0});
  EXPECT_EQ(eager->range_indices.size(), 1u);
}

TEST(PortableSaveLoad, MappedGraphIsRecordedAndComesBackMappedUnlessMemoryIsAsked) {
  DirGraph g = people();
  // apply_storage_mode returns an optional message: no value means the switch succeeded, text
  // means it was refused.
  ASSERT_FALSE(apply_storage_mode(g, StorageMode::Mapped));
  Bytes bytes = save_bytes(std::move(g));
  EXPECT_EQ(load_from_bytes(bytes, {})->storage_mode(), StorageMode::Mapped);
  LoadOptions memory;
  // An explicitly requested mode takes precedence over the one recorded in the file.
  memory.storage = StorageMode::Memory;
  EXPECT_EQ(load_from_bytes(bytes, memory)->storage_mode(), StorageMode::Memory);
}

TEST(PortableSaveLoad, StorageModeConversionRefusals) {
  DirGraph g = people();
  EXPECT_EQ(apply_storage_mode(g, StorageMode::Disk),
            "a 'memory' graph cannot be converted to disk mode in place: a disk graph is a "
            "directory, not a file. Call `enable_disk_mode()` on the opened graph and save it to a "
            "directory path, or create the directory graph directly.");
  // Wraps the graph's own backend for recording. The refused disk request above left the mode at
  // memory, which is why asking for memory below still succeeds: a request for the current mode is
  // accepted even with recording attached.
  g.backend = GraphBackend::recording(std::move(g.backend));
  EXPECT_EQ(apply_storage_mode(g, StorageMode::Mapped),
            "cannot switch storage mode to 'mapped' on a graph with write-ahead logging already "
            "attached. Open the graph in the mode you want, then enable durability.");
  EXPECT_EQ(apply_storage_mode(g, StorageMode::Memory), std::nullopt);  // nothing to do
  EXPECT_EQ(parse_storage_mode("default"), StorageMode::Memory);
  // Unlike the refusals above, which are returned as text, an unknown mode name is thrown as an
  // error.
  EXPECT_EQ(engine_error([] { parse_storage_mode("columnar"); }).message(),
            "Unknown storage mode 'columnar'. Expected 'memory', 'mapped', or 'disk'.");
}

TEST(PortableSaveLoad, SaveToPathAndLoadPathReadOrMapTheFile) {
  TempDir dir;
  // A graph whose file passes the size above which the loader maps instead of reading.
  DirGraph big;
  // A fixed seed makes the text the same on each run. The multiplication wraps modulo 2^64, and
  // the top four bits select one of 16 letters, a to p. Such text carries 4 bits per character, so
  // 6000 bodies of 24 characters hold about 72,000 bytes that compression cannot remove, which
  // keeps the file large.
  std::uint64_t state = 12345;
  for (int i = 0; i < 6000; ++i) {
    std::string text;
    for (int k = 0; k < 24; ++k) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      text.push_back(static_cast<char>('a' + (state >> 60)));
    }
    add_node(big, "Doc", Value::int64(i), {{"body", Value::string(text)}});
  }
  for (auto [name, build] : std::vector<std::pair<std::string, std::function<DirGraph()>>>{
           {"small.tvx", people}, {"big.tvx", [&] { return DirGraph(big); }}}) {
    SCOPED_TRACE(name);
    const std::string path = dir.child(name);
    Arc<DirGraph> slot = make_arc<DirGraph>(build());
    save_to_path(slot, path, /*fsync=*/false);
    const auto size = std::filesystem::file_size(path);
    // Compares two booleans, so it fails in both directions: the small file must stay below the
    // threshold and the big one must reach it. Otherwise one of the two ways of loading would go
    // untested.
    EXPECT_EQ(name == "big.tvx", size >= kMapThresholdBytes) << size;
    Arc<DirGraph> loaded = load_path(path, {});
    expect_same_graph(*slot, *loaded);
  }
}

TEST(PortableSaveLoad, RequestedDiskModeIsRefusedBeforeAnySectionIsRead) {
  Bytes bytes = save_bytes(people());
  // Damage the topology section: the refusal must come first all the same.
  bytes[bytes.size() - 3] ^= 0xFF;
  LoadOptions options;
  options.storage = StorageMode::Disk;
  EngineError e = engine_error([&] { load_from_bytes(bytes, options); });
  // The text is the one apply_storage_mode returns for disk mode; on loading it arrives as a
  // thrown InvalidInput error.
  EXPECT_EQ(e.io_kind(), IoKind::InvalidInput);
  EXPECT_EQ(e.message(),
            "a 'memory' graph cannot be converted to disk mode in place: a disk graph is a "
            "directory, not a file. Call `enable_disk_mode()` on the opened graph and save it to a "
            "directory path, or create the directory graph directly.");
}

TEST(PortableSaveLoad, LoadOverTheMemoryCeilingIsRefusedBeforeDecompression) {
  Bytes bytes = save_bytes(with_metadata());
  const FileMetadata head = read_metadata_head(bytes, "the byte buffer");
  // The estimate needs the metadata head only, so the limit can be judged before any section is
  // touched. The limit is inclusive: a ceiling equal to the peak loads, and one byte less is
  // refused.
  const std::uint64_t peak = estimate_from_metadata(head).load_peak_bytes(false);

  LoadOptions at_peak;
  at_peak.max_load_bytes = peak;
  EXPECT_NO_THROW(load_from_bytes(bytes, at_peak));

  // One byte less is refused, even though every section is damaged: nothing was decompressed.
  Bytes damaged = bytes;
  // Sections begin after 13 leading bytes and the metadata, whose length is read from bytes 9 to
  // 11, lowest byte first. Bytes 0x34, 0x12, 0x00 would mean 4660, putting the first section at
  // 4673. The metadata itself must stay intact, because the estimate is taken from it.
  const std::size_t sections_at = 13 + (damaged[9] | (damaged[10] << 8) | (damaged[11] << 16));
  for (std::size_t i = sections_at; i < damaged.size(); ++i) damaged[i] ^= 0x5A;
  LoadOptions below;
  below.max_load_bytes = peak - 1;
  EngineError e = engine_error([&] { load_from_bytes(damaged, below); });
  // The expected error is built from the same head and ceiling, so kind and wording are checked
  // without copying the text here.
  EXPECT_EQ(e.kind(), load_ceiling_error(estimate_from_metadata(head), peak - 1, false).kind());
  EXPECT_EQ(e.message(),
            load_ceiling_error(estimate_from_metadata(head), peak - 1, false).message());
}

// ---- a save that fails part-way ----

IoOp g_fail_op = IoOp::Write;
// Returns an error number to make the operation fail, or 0 to let it proceed. The hook receives
// only the operation, so the one to fail is held in a global that must be set before the save
// starts.
int fail_at(IoOp op) { return op == g_fail_op ? EIO : 0; }

TEST(PortableSaveLoad, FailedSaveLeavesTheOldFileAndNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.child("g.tvx");
  Arc<DirGraph> old_graph = make_arc<DirGraph>(people());
  save_to_path(old_graph, path, true);
  // The old file's exact bytes. The failing saves below write a labelled graph instead, so a file
  // replaced by mistake would differ from these.
  const std::string before = read_file(path);

  for (IoOp op : {IoOp::Create, IoOp::Write, IoOp::Fsync, IoOp::Close, IoOp::Rename}) {
    SCOPED_TRACE(static_cast<int>(op));
    g_fail_op = op;
    set_io_fault_hook(fail_at);
    Arc<DirGraph> slot = make_arc<DirGraph>(labelled());
    EngineError e = engine_error([&] { save_to_path(slot, path, true); });
    // Removed before the checks, so that reading the file and listing the directory run without
    // injected errors. engine_error catches the failure, which is why this line is reached.
    set_io_fault_hook(nullptr);
    EXPECT_EQ(read_file(path), before);
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      entries.push_back(entry.path().filename().string());
    // The listing must hold the target alone; a leftover temporary file would show up as a second
    // entry.
    EXPECT_EQ(entries, std::vector<std::string>{"g.tvx"});
  }
  // A failure of the directory flush after the rename does not undo the save.
  g_fail_op = IoOp::DirFsync;
  set_io_fault_hook(fail_at);
  Arc<DirGraph> slot = make_arc<DirGraph>(labelled());
  EXPECT_NO_THROW(save_to_path(slot, path, true));
  set_io_fault_hook(nullptr);
  // By now the rename has put the new file in place, so loading the path gives the labelled graph
  // and not the old one.
  expect_same_graph(*slot, *load_path(path, {}));
}

TEST(PortableSaveLoad, UnregisteredColumnKeyRefusesTheSaveBeforeAnyFileExists) {
  TempDir dir;
  DirGraph g = columnar_dense();
  // A store column under a key the interner has never seen.
  const InternedKey stray = InternedKey::from_name("never interned");
  Arc<ColumnStore>* store = g.backend.column_store_for_type_mut(InternedKey::from_name("Person"));
  store->make_mut().add_column(stray, "int64");
  Arc<DirGraph> slot = make_arc<DirGraph>(std::move(g));
  EngineError e = engine_error([&] { save_to_path(slot, dir.child("g.tvx"), false); });
  EXPECT_EQ(e.io_kind(), IoKind::InvalidData);
  EXPECT_EQ(e.message(),
            fmt::format("ColumnStore for type 'Person' contains unregistered InternedKey {}; "
                        "refusing to serialize an unknown property name",
                        stray.as_u64()));
  // Not even a temporary file may remain, so the refusal has to come before anything is created in
  // the directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(PortableSaveLoad, LoadSpillDirectoriesGoWithTheGraphAlsoWhenTheLoadFails) {
  TempDir base;
  // Redirects the engine's temporary files into a directory of this test's own, so that anything
  // left behind can be seen.
  testing_support::ScopedEnv tmp("TOVLEX_TMPDIR", base.path());
  Bytes bytes = save_bytes(people());
  {
    // The only handle lives in this block. While it exists, its spill files are present; when the
    // block ends, the graph is released and the directory must be empty again.
    Arc<DirGraph> loaded = load_from_bytes(bytes, {});
    EXPECT_FALSE(std::filesystem::is_empty(base.path()));
  }
  EXPECT_TRUE(std::filesystem::is_empty(base.path()));

  // The second column section (Person) is damaged: the first has loaded when the load fails.
  FileMetadata head = read_metadata_head(bytes, "the byte buffer");
  head.section_digests.clear();
  const std::size_t sections_at = 13 + (bytes[9] | (bytes[10] << 8) | (bytes[11] << 16));
  // Sections follow one another as topology, first column section, second column section. With
  // sections starting at 1000, a topology of 300 bytes and a first column section of 120, Person
  // begins at 1420; if it is 80 bytes long, the bit flipped below is in byte 1460.
  const std::size_t person_at =
      sections_at + head.topology_compressed_size + head.column_sections[0].compressed_size;
  bytes[person_at + head.column_sections[1].compressed_size / 2] ^= 0x40;
  EXPECT_EQ(engine_error([&] { load_from_bytes(bytes, {}); }).io_kind(), IoKind::InvalidData);
  EXPECT_TRUE(std::filesystem::is_empty(base.path()));
}

// ---- assembly pieces ----

TEST(GraphAssembly, DeclaredPropertyNameCollidingInTheInternerIsBadData) {
  DirGraph g;
  add_node(g, "T", Value::int64(1));
  // Another name already holds the key of "age".
  ASSERT_FALSE(g.interner.try_intern(InternedKey::from_name("age"), "not age"));
  g.node_type_metadata_mut()["T"] = {{"age", "int64"}};
  EngineError e = engine_error([&] { rebuild_type_key_slots(g); });
  EXPECT_EQ(e.io_kind(), IoKind::InvalidData);
  // A failed rebuild leaves no partly filled key lists behind.
  EXPECT_TRUE(g.type_keys.empty());
}

TEST(GraphAssembly, KeySlotListsComeFromMetadataInByteOrderElseFromInlineNodes) {
  DirGraph declared;
  // The node's own property `other` is missing from the metadata and must not appear in the list:
  // where a type has declared properties, those alone decide.
  add_node(declared, "T", Value::int64(1), {{"other", Value::int64(1)}});
  declared.node_type_metadata_mut()["T"] = {{"name", "string"}, {"age", "int64"}, {"Zip", "string"}};
  declared.node_type_metadata_mut()["Empty"] = {};
  rebuild_type_key_slots(declared);
  auto names = [&](const DirGraph& g, const std::string& type) {
    std::vector<std::string> out;
    for (InternedKey k : g.type_keys.find(type)->keys()) out.push_back(g.interner.resolve(k));
    return out;
  };
  // Byte order puts capitals before small letters, so Zip precedes age.
  EXPECT_EQ(names(declared, "T"), (std::vector<std::string>{"Zip", "age", "name"}));
  EXPECT_TRUE(declared.type_keys.find("Empty")->empty());
  EXPECT_FALSE(declared.nodes_of_type("Empty"));  // declared, but no nodes

  DirGraph inline_only;
  add_node(inline_only, "T", Value::int64(1), {{"k5", Value::int64(1)}, {"k2", Value::int64(1)}});
  add_node(inline_only, "T", Value::int64(2), {{"k3", Value::int64(1)}, {"k2", Value::int64(1)}});
  rebuild_type_key_slots(inline_only);
  // The first node's keys are sorted by key value, which need not match the alphabetical order of
  // the names, so the expected order is computed here. k2 occurs on both nodes but is listed once.
  std::vector<InternedKey> expected;
  for (const char* k : {"k2", "k5"}) expected.push_back(InternedKey::from_name(k));
  std::sort(expected.begin(), expected.end());
  // k3 comes after the first node's keys, wherever it sorts among them.
  expected.push_back(InternedKey::from_name("k3"));
  EXPECT_EQ(inline_only.type_keys.find("T")->keys(), expected);
}

TEST(GraphAssembly, StaleOrMissingConnectivityIsDerivedFromMetadataAndCounts) {
  auto metadata = [] {
    FileMetadata m;
    // One source type and two target types give two possible triples for KNOWS. The stored list
    // has just one of them, with a count of 0, which contradicts a graph that has relationships.
    // EMPTY has no count and so yields no triple.
    m.connection_type_metadata["KNOWS"].source_types = {"Person"};
    m.connection_type_metadata["KNOWS"].target_types = {"Company", "Person"};
    m.connection_type_metadata["EMPTY"].source_types = {"Person"};
    m.edge_type_counts = std::map<std::string, std::uint64_t>{{"KNOWS", 4}};
    m.type_connectivity = std::vector<ConnectivityTriple>{{"Person", "KNOWS", "Person", 0}};
    return m;
  };
  struct Case {
    const char* name;
    bool has_edges;
    bool derive;
    std::optional<std::vector<TypeConnectivity>> expected;
  };
  // Each derived triple carries the full count of its relationship type, 4, and not a share of it:
  // the counts are kept per type, without regard to endpoints.
  const std::vector<TypeConnectivity> derived = {{"Person", "KNOWS", "Company", 4},
                                                 {"Person", "KNOWS", "Person", 4}};
  const std::vector<TypeConnectivity> stored = {{"Person", "KNOWS", "Person", 0}};
  for (const Case& c : std::vector<Case>{{"stale list, derived", true, true, derived},
                                         {"stale list, derivation off", true, false, std::nullopt},
                                         {"zero counts without edges kept", false, true, stored}}) {
    SCOPED_TRACE(c.name);
    // Whether the graph has relationships decides if the zero count is stale. In an empty graph it
    // is correct, so the stored list is kept even with derivation on.
    DirGraph g = c.has_edges ? people() : DirGraph();
    apply_file_metadata(metadata(), g, c.derive);
    EXPECT_EQ(g.type_connectivity_cached(), c.expected);
  }
  // Without counts nothing is derived.
  DirGraph g = people();
  FileMetadata m = metadata();
  m.edge_type_counts.reset();
  apply_file_metadata(std::move(m), g, true);
  // The stale list is dropped all the same, so the cache ends up empty rather than holding the old
  // triple.
  EXPECT_FALSE(g.type_connectivity_cached());
}

TEST(GraphAssembly, RequiredPropertyPairsAreSortedWithoutRepeats) {
  DirGraph g;
  // Six entries go in and five pairs come out: `a` of T is both a required field and the primary
  // key, but is listed once. B's primary key z counts as required without being named among the
  // fields. Types sort by byte, so B and T come before a.
  SchemaDefinition schema;
  schema.node_schemas["a"].required_fields = {"x"};
  schema.node_schemas["T"].required_fields = {"b", "a"};
  schema.node_schemas["T"].primary_key = "a";
  schema.node_schemas["B"].required_fields = {"y"};
  schema.node_schemas["B"].primary_key = "z";
  g.schema_definition = schema;
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(required_property_pairs(g),
            (std::vector<P>{{"B", "y"}, {"B", "z"}, {"T", "a"}, {"T", "b"}, {"a", "x"}}));
}

}  // namespace
}  // namespace tovlex::graph_file
