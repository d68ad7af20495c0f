#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "engine/graph/storage/backend_fixture.h"
#include "engine/graph/storage/forked_graph.h"
#include "engine/graph/storage/graph_backend.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/graph/storage/statement_rollback.h"
#include "engine/graph/storage/type_index.h"

namespace tovlex {
namespace statement_rollback_test {

using namespace testing_backend;
using Kind = GraphBackend::Kind;

NodeData person(int id) { return NodeData::inline_node(Value::int64(id), Value::null(), kPerson); }

// The fixture's dump without the slot-capacity line (undoing an insertion vacates the slot the
// statement added, it does not shrink the slot arrays) and with each adjacency list sorted:
// re-inserted edges are linked at the head of their lists, so a walk may meet them in another
// order than before the statement.
std::string state(const GraphBackend& b) {
  std::string d = dump(b, fixture_interner());
  d = d.substr(0, d.find("\ninfo:"));
  for (std::size_t open = d.find('['); open != std::string::npos; open = d.find('[', open + 1)) {
    const std::size_t close = d.find(']', open);
    std::vector<std::string> items;
    std::string cur;
    for (std::size_t k = open + 1; k < close; ++k) {
      if (d[k] == ' ') {
        if (!cur.empty()) items.push_back(cur);
        cur.clear();
      } else {
        cur += d[k];
      }
    }
    std::sort(items.begin(), items.end());
    std::string joined;
    for (const auto& it : items) joined += it + " ";
    d.replace(open + 1, close - open - 1, joined);
  }
  return d;
}

// Column shape of the City store: rows, columns, key map and tombstones.
std::string city_shape(const GraphBackend& b) {
  const Arc<ColumnStore>* s = b.find_column_store(kCity);
  if (!s) return "none";
  std::string out = std::to_string((*s)->row_count) + "/" + std::to_string((*s)->columns.size()) +
                    "/" + std::to_string((*s)->key_map ? (*s)->key_map->size() : 0) + "/";
  for (std::uint8_t t : (*s)->tombstones) out += std::to_string(t);
  return out;
}

// The backends a statement may run on; the fork's base is held by `keep` as another snapshot.
struct Variant {
  const char* name;
  std::function<GraphBackend(Arc<MemoryGraph>& keep)> make;
};

const Variant kVariants[] = {
    {"memory", [](Arc<MemoryGraph>&) { GraphBackend b; build_fixture(b); return b; }},
    {"mapped",
     [](Arc<MemoryGraph>&) {
       GraphBackend b = GraphBackend::mapped(make_arc<MappedGraph>());
       build_fixture(b);
       return b;
     }},
    {"forked",
     [](Arc<MemoryGraph>& keep) {
       // Filling the fixture's vacant node and edge slots leaves a base the fork admits.
       GraphBackend b;
       build_fixture(b);
       b.add_node(person(6));
       b.add_edge(1, 3, EdgeData(kLivesIn));
       b.add_edge(5, 0, EdgeData(kKnows));
       b.add_edge(1, 1, EdgeData(kKnows));
       keep = std::get<Arc<MemoryGraph>>(b.variant());
       GraphBackend fork = b.deep_clone();
       TOVLEX_CHECK(fork.kind() == Kind::Forked, "the fixture admits a fork");
       return fork;
     }},
    {"recording",
     [](Arc<MemoryGraph>&) {
       GraphBackend b = GraphBackend::recording(GraphBackend());
       build_fixture(b);
       b.recording_mut()->change_capture = true;
       b.recording_mut()->durable = true;
       return b;
     }},
};

struct Statement {
  const char* name;
  std::function<void(GraphBackend&)> run;
};

const Statement kStatements[] = {
    {"create node and edge",
     [](GraphBackend& b) {
       const std::uint32_t n = b.add_node(person(9));
       b.add_edge(n, 2, EdgeData(kLivesIn));
       b.add_edge(0, n, EdgeData(kKnows));
     }},
    {"delete node with edges", [](GraphBackend& b) { b.remove_node(0); }},
    {"delete self-looping node", [](GraphBackend& b) { b.remove_node(4); }},
    {"delete and change edges",
     [](GraphBackend& b) {
       b.remove_edge(5);
       b.edge_weight_mut(4)->properties.emplace_back(key("since"), Value::int64(3));
       b.edge_weight_mut(4)->connection_type = kLivesIn;
     }},
    {"inline properties and titles",
     [](GraphBackend& b) {
       b.set_node_property(0, key("age"), Value::int64(31));
       b.set_node_property(5, key("pop"), Value::string("x"));
       b.set_node_title(0, Value::string("Anna"));
       b.set_node_title(4, Value::string("four"));
       b.replace_node_properties(5, {{key("age"), Value::int64(1)}});
       b.set_node_property_if_absent(4, key("age"), Value::int64(2));
     }},
    {"column cells, new columns and titles",
     [](GraphBackend& b) {
       b.set_node_property(2, key("pop"), Value::int64(1));
       b.set_node_property(3, key("age"), Value::string("new column"));
       b.set_node_property(2, key("pop"), Value::string("widened"));
       b.set_node_title(3, Value::string("Bjørgvin"));
       b.replace_node_properties(3, {{key("name"), Value::string("B")}});
       b.set_node_property_if_absent(2, key("type"), Value::string("capital"));
     }},
    {"delete columnar node", [](GraphBackend& b) { b.remove_node(3); }},
    {"mixed",
     [](GraphBackend& b) {
       const std::uint32_t n = b.add_node(person(9));
       b.set_node_property(n, key("age"), Value::int64(1));
       b.set_node_property(0, key("age"), Value::int64(2));
       b.add_edge(n, 0, EdgeData(kKnows));
       b.remove_node(n);
       b.set_node_property(2, key("pop"), Value::null());
       b.remove_node(4);
       b.add_edge(5, 2, EdgeData(kLivesIn));
       b.remove_node(0);
       b.add_node(person(10));
     }},
};

TEST(StatementRollback, FailedStatementLeavesTheGraphAsItWas) {
  for (const Variant& v : kVariants) {
    for (const Statement& s : kStatements) {
      SCOPED_TRACE(std::string(v.name) + ": " + s.name);
      Arc<MemoryGraph> keep;
      GraphBackend b = v.make(keep);
      const std::string before = state(b);
      const std::string shape = city_shape(b);
      const std::string base_before = keep ? state(GraphBackend::memory(keep)) : "";

      const BackendUndo undo = prepare_backend_statement(b);
      ASSERT_TRUE(undo.journaled);
      ASSERT_NE(statement_journal(b), nullptr);
      s.run(b);
      EXPECT_NE(state(b) + city_shape(b), before + shape);
      rollback_backend_statement(b, fixture_interner(), undo);

      EXPECT_EQ(state(b), before);
      EXPECT_EQ(city_shape(b), shape);
      EXPECT_EQ(statement_journal(b), nullptr);
      if (keep) {
        EXPECT_EQ(state(GraphBackend::memory(keep)), base_before);
      }
      // Freed slots are handed out in the same order as before the statement.
      Arc<MemoryGraph> keep2;
      GraphBackend control = v.make(keep2);
      EXPECT_EQ(b.add_node(person(50)), control.add_node(person(50)));
      EXPECT_EQ(b.add_node(person(51)), control.add_node(person(51)));
    }
  }
}

TEST(StatementRollback, NodeSlotsFreedByAStatementWaitForItsEnd) {
  // A node created after a deletion in the same statement lands elsewhere than the deleted one;
  // once the statement is over, the freed slots come first, most recently freed first, as if
  // they had been freed outside any statement.
  for (const Variant& v : kVariants) {
    if (std::string_view(v.name) == "forked") continue;  // a fork never reuses its own slots
    SCOPED_TRACE(v.name);
    Arc<MemoryGraph> keep;
    GraphBackend b = v.make(keep);
    Arc<MemoryGraph> keep2;
    GraphBackend control = v.make(keep2);
    control.remove_node(0);
    control.remove_node(5);

    prepare_backend_statement(b);
    b.remove_node(0);
    b.remove_node(5);
    const std::uint32_t made = b.add_node(person(9));
    EXPECT_NE(made, 0u);
    EXPECT_NE(made, 5u);
    EXPECT_FALSE(b.node_id(0).has_value());
    EXPECT_FALSE(b.node_id(5).has_value());
    finalize_backend_statement(b);

    // The control freed the same slots outside any statement: it hands them out in the same
    // order.
    EXPECT_EQ(control.add_node(person(9)), 5u);
    EXPECT_EQ(b.add_node(person(50)), 5u);
    EXPECT_EQ(b.add_node(person(51)), 0u);
    EXPECT_EQ(control.add_node(person(50)), 0u);
  }
}

TEST(StatementRollback, SuccessfulStatementKeepsItsChanges) {
  GraphBackend b;
  build_fixture(b);
  prepare_backend_statement(b);
  b.set_node_property(0, key("age"), Value::int64(31));
  const std::uint32_t n = b.add_node(person(9));
  finalize_backend_statement(b);
  EXPECT_EQ(statement_journal(b), nullptr);
  EXPECT_EQ(b.node_property(0, key("age")), Value::int64(31));
  EXPECT_EQ(b.node_id(n), Value::int64(9));
}

TEST(StatementRollback, DiskOnlyAndSharedGraphsAreHandledWithoutTouchingOthers) {
  // A journal goes into an exclusively owned graph: another snapshot keeps its own.
  GraphBackend b;
  build_fixture(b);
  Arc<MemoryGraph> other = std::get<Arc<MemoryGraph>>(b.variant());
  prepare_backend_statement(b);
  EXPECT_FALSE(Arc<MemoryGraph>::ptr_eq(other, std::get<Arc<MemoryGraph>>(b.variant())));
  EXPECT_FALSE(other->journal.has_value());
  EXPECT_NE(statement_journal(b), nullptr);
}

TEST(StatementRollback, SnapshotTakenDuringTheStatementKeepsWhatItSaw) {
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped" : "memory");
    GraphBackend b = mapped ? GraphBackend::mapped(make_arc<MappedGraph>()) : GraphBackend();
    build_fixture(b);
    const std::string before = state(b);
    const BackendUndo undo = prepare_backend_statement(b);
    const std::uint32_t n = b.add_node(person(9));
    // Another holder now shares the graph; the writer's next change copies it.
    GraphBackend snapshot =
        mapped ? GraphBackend::mapped(std::get<Arc<MappedGraph>>(b.variant())) : b.deep_clone();
    const std::string seen = state(snapshot);
    b.set_node_property(0, key("age"), Value::int64(31));
    b.remove_node(4);
    rollback_backend_statement(b, fixture_interner(), undo);
    EXPECT_EQ(state(b), before);
    EXPECT_EQ(state(snapshot), seen);
    EXPECT_EQ(snapshot.node_id(n), Value::int64(9));
  }
}

TEST(StatementRollback, StoreEntriesOfWritersOutsideTheBackend) {
  GraphBackend b;
  build_fixture(b);
  const InternedKey kTown = key("Town");
  StringInterner in = fixture_interner();
  in.intern("Town");
  const Arc<ColumnStore> city_before = *b.find_column_store(kCity);
  const std::string before = state(b);
  const std::string shape = city_shape(b);

  const BackendUndo undo = prepare_backend_statement(b);
  RollbackJournal& j = *statement_journal_mut(b);
  // A batch writer creates the Town store and appends a City row with a new column.
  j.entries.emplace_back(journal::RowsAdded{true, 0, kTown, 0, nullptr});
  b.insert_column_store(kTown, make_arc<ColumnStore>());
  const ColumnStore& city = **b.find_column_store(kCity);
  j.entries.emplace_back(
      journal::RowsAdded{false, city.row_count, kCity, city.columns.size(), city.key_map});
  {
    ColumnStore& w = b.column_store_for_type_mut(kCity)->make_mut();
    w.push_id(Value::string("c2"));
    w.push_title(Value::string("Tromsø"));
    std::vector<KeyValue> row{{key("pop"), Value::int64(77000)}, {key("area"), Value::int64(2)}};
    w.push_row(row);
  }
  // Entries naming a type the interner does not know are skipped.
  j.entries.emplace_back(journal::CellSet{0, key("Nowhere"), key("pop"), Value::int64(1)});
  j.entries.emplace_back(journal::TitleSet{0, key("Nowhere"), std::nullopt});
  j.entries.emplace_back(journal::RowTombstoned{0, key("Nowhere")});
  b.add_node(NodeData::columnar(kCity, 2));
  ASSERT_EQ(city_shape(b), "3/3/3/000");

  RollbackContext ctx = rollback_backend_statement(b, in, undo);
  EXPECT_EQ(b.find_column_store(kTown), nullptr);
  EXPECT_EQ(city_shape(b), shape);
  EXPECT_EQ(state(b), before);
  EXPECT_EQ((*b.find_column_store(kCity))->key_map.get(), city_before->key_map.get());
  EXPECT_TRUE(ctx.property_index_types.contains("Town"));
  EXPECT_TRUE(ctx.property_index_types.contains("City"));
  EXPECT_TRUE(ctx.id_index_types.contains("City"));
  EXPECT_FALSE(ctx.id_index_types.contains("Person"));
}

TEST(StatementRollback, UnknownTypeOfANodeEntryIsABrokenInvariant) {
  GraphBackend b;
  const BackendUndo undo = prepare_backend_statement(b);
  b.add_node(NodeData::inline_node(Value::int64(1), Value::null(), key("Unknown")));
  EXPECT_THROW(rollback_backend_statement(b, fixture_interner(), undo), InternalError);
}

// Collects the graph object's entries in the order the rollback hands them over.
struct Recorder : JournalUndoTarget {
  std::vector<std::pair<std::uint8_t, std::uint32_t>> seen;
  void undo_entry(JournalEntry& e, RollbackContext& ctx) override {
    std::uint32_t node = 0;
    if (auto* a = std::get_if<journal::IndexEntryAdded>(&e)) node = ctx.node(a->node);
    if (auto* r = std::get_if<journal::IndexEntryRemoved>(&e)) node = ctx.node(r->node);
    seen.emplace_back(journal_tag(e), node);
  }
};

TEST(StatementRollback, NodeOnAnotherSlotIsFollowedByTheEarlierEntries) {
  GraphBackend b;
  for (int i = 0; i < 3; ++i) b.add_node(person(i));
  b.add_edge(0, 1, EdgeData(kKnows));
  const BackendUndo undo = prepare_backend_statement(b);
  RollbackJournal* j = statement_journal_mut(b);
  j->entries.emplace_back(journal::IndexEntryRemoved{1, 0, journal::index_key::Label{kPerson}});
  b.remove_node(1);
  statement_journal_mut(b)->entries.emplace_back(
      journal::IndexEntryAdded{false, 0, journal::index_key::Label{kKnows}});
  // A change outside the journal takes the freed slot, so the node cannot come back there.
  std::optional<RollbackJournal> held = take_statement_journal(b);
  EXPECT_EQ(b.add_node(person(7)), 1u);
  b.memory_mut().journal = std::move(held);

  Recorder other;
  ::testing::internal::CaptureStderr();
  rollback_backend_statement(b, fixture_interner(), undo, &other);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[tovlex] statement rollback re-inserted a node on slot 3 instead of 1; derived "
            "indexes for that node may be stale. Please report this with the failing query.\n");
  // The edge removed with the node came back to the node's new slot.
  EXPECT_EQ(b.node_id(3), Value::int64(1));
  auto ends = b.edge_endpoints(0);
  ASSERT_TRUE(ends.has_value());
  EXPECT_EQ(*ends, (std::pair<std::uint32_t, std::uint32_t>{0, 3}));
  // The graph object's entries arrive last to first, with node indexes followed to their slot.
  using P = std::pair<std::uint8_t, std::uint32_t>;
  EXPECT_EQ(other.seen, (std::vector<P>{{journal::IndexEntryAdded::kTag, 0},
                                        {journal::IndexEntryRemoved::kTag, 3}}));
}

TEST(StatementRollback, TypeIndexLosesTheNodeWhereverItsListLives) {
  using Levels = std::vector<TypeIndexLevel>;
  auto levels_of = [](const TypeIndex& ix, std::string_view t) {
    Levels out;
    for (const auto& l : ix.owned.find(t)->second.levels) out.push_back(*l);
    return out;
  };
  TypeIndex ix;
  // An owned top level holding the node: edited in place, an emptied top above others dropped.
  ix.owned["A"].levels = {make_arc<TypeIndexLevel>(TypeIndexLevel{1, 2}),
                          make_arc<TypeIndexLevel>(TypeIndexLevel{7, 7})};
  type_index_remove_node(ix, "A", 7);
  EXPECT_EQ(levels_of(ix, "A"), (Levels{{1, 2}}));
  // A shared top level: the list is flattened into one owned level first.
  Arc<TypeIndexLevel> shared = make_arc<TypeIndexLevel>(TypeIndexLevel{3, 5, 3});
  ix.owned["B"].levels = {make_arc<TypeIndexLevel>(TypeIndexLevel{1}), shared};
  type_index_remove_node(ix, "B", 3);
  EXPECT_EQ(levels_of(ix, "B"), (Levels{{1, 5}}));
  EXPECT_EQ(*shared, (TypeIndexLevel{3, 5, 3}));
  // Known only to the loaded file: an owned copy without the node; withdrawn types stay alone.
  auto file = make_arc<TypeIndexFile>();
  TypeIndexFile& f = *file.get_mut();
  for (std::uint32_t n : {4u, 9u, 4u}) {
    for (int k = 0; k < 4; ++k) f.region.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
  }
  f.entries["C"] = TypeIndexFile::Entry{0, 3};
  f.entries["D"] = TypeIndexFile::Entry{0, 3};
  ix.base = file;
  ix.shadow.insert("D");
  type_index_remove_node(ix, "C", 4);
  EXPECT_EQ(levels_of(ix, "C"), (Levels{{9}}));
  type_index_remove_node(ix, "D", 4);
  type_index_remove_node(ix, "E", 4);
  EXPECT_FALSE(ix.owned.contains("D"));
  EXPECT_FALSE(ix.owned.contains("E"));
}

}  // namespace
}  // namespace tovlex
