/*
 * Exercises sorted tables that map string keys to node numbers, from plain lookups up to the
 * graph-wide index functions. Hand-made tables check the searches; a small fixture graph then
 * checks which string each node contributes, when a cached table is reused and when it is dropped.
 * A directly built table is the reference against which the cached ones are compared. The cache
 * tests fetch the graph again after each change, since a reference taken earlier may no longer be
 * the current graph.
 */
#include "engine/graph/storage/key_tables.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/graph/storage/graph_backend.h"
#include "engine/graph/storage/memory_graph.h"

namespace tovlex {
namespace key_tables_test {

using Nodes = std::vector<std::uint32_t>;

InternedKey key(std::string_view name) { return InternedKey::from_name(name); }

InlineProps props(std::initializer_list<std::pair<const char*, Value>> kv) {
  InlineProps p;
  for (const auto& [k, v] : kv) p.emplace(key(k), v);
  return p;
}

// The two lists run in parallel: keys[i] belongs to nodes[i]. Nothing is sorted here, so callers
// must pass the keys already in byte order.
KeyTable table(std::vector<std::string> keys, Nodes nodes) { return KeyTable{std::move(keys), std::move(nodes)}; }

TEST(KeyTableLookup, ExactAndPrefixRuns) {
  // Byte order puts capitals first, so "b" follows "Bob". The node numbers are deliberately not
  // ascending overall: prefix "An" must return 4, 9, 2, which is table order.
  const KeyTable t = table({"Ann", "Ann", "Anna", "Bob", "b"}, {4, 9, 2, 1, 7});
  struct Case {
    std::string text;
    Nodes exact;
    Nodes prefix;
  };
  // The empty text is a prefix of every key but equal to none. "0" sorts before the whole table
  // and "c" after it, while "Bobby" only extends a key, so these three find nothing.
  const Case cases[] = {
      {"Ann", {4, 9}, {4, 9, 2}},
      {"An", {}, {4, 9, 2}},
      {"", {}, {4, 9, 2, 1, 7}},
      {"Bob", {1}, {1}},
      {"b", {7}, {7}},
      {"Bobby", {}, {}},
      {"c", {}, {}},
      {"0", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mapped::lookup_sorted_key(t, c.text), c.exact) << c.text;
    EXPECT_EQ(mapped::find_sorted_key(t, c.text), c.prefix) << c.text;
  }
  // The third argument caps the result. "A" matches nodes 4, 9 and 2; a cap of 2 keeps the first
  // two, and a cap of 0 means no results, not unlimited ones.
  EXPECT_EQ(mapped::find_sorted_key(t, "A", 2), (Nodes{4, 9}));
  EXPECT_EQ(mapped::find_sorted_key(t, "A", 0), Nodes{});
  EXPECT_EQ(mapped::lookup_sorted_key(KeyTable{}, "x"), Nodes{});
  EXPECT_EQ(mapped::find_sorted_key(KeyTable{}, ""), Nodes{});
}

// 0 Person id "Q1" {name "Ann"}   1 Person id 7 title "Bob"   2 vacant
// 3 Robot id "Q3" {qid "R"}       4 Person id "Q4" {name 5, qid "Q9"} title "Ann"
// 5 Person id "Q5" {name "Ann"}
GraphBackend make_backend(bool mapped) {
  // Both kinds of graph get the same nodes in the same order, so the expected numbers 0 to 5 hold
  // for either.
  GraphBackend b = mapped ? GraphBackend::mapped(make_arc<MappedGraph>()) : GraphBackend();
  const InternedKey person = key("Person");
  b.add_node(NodeData::inline_node(Value::string("Q1"), Value::null(), person, props({{"name", Value::string("Ann")}})));
  b.add_node(NodeData::inline_node(Value::int64(7), Value::string("Bob"), person));
  b.add_node(NodeData::inline_node(Value::string("gone"), Value::null(), person, props({{"name", Value::string("Ann")}})));
  b.add_node(NodeData::inline_node(Value::string("Q3"), Value::null(), key("Robot"), props({{"qid", Value::string("R")}})));
  b.add_node(NodeData::inline_node(Value::string("Q4"), Value::string("Ann"), person,
                                   props({{"name", Value::int64(5)}, {"qid", Value::string("Q9")}})));
  b.add_node(NodeData::inline_node(Value::string("Q5"), Value::null(), person, props({{"name", Value::string("Ann")}})));
  // Removed last, so the later nodes keep their numbers. A build that still read slot 2 would show
  // an extra "Ann" under "name" and a "gone" under "id".
  b.remove_node(2);
  return b;
}

// Looks through recording wrappers to the graph that holds the slots and caches. The reference
// points into `b`, so take it again after a write, which can replace a shared graph with a copy.
const GraphSlots& slots_of(const GraphBackend& b) {
  const GraphBackend& in = b.innermost();
  if (const MappedGraph* m = in.as_mapped()) return *m;
  return *in.as_memory();
}

TEST(KeyTableBuild, EntriesFollowTheNameClasses) {
  const GraphBackend b = make_backend(true);
  const GraphSlots& g = slots_of(b);
  struct Case {
    std::optional<std::string> type;
    std::string property;
    std::vector<std::string> keys;
    Nodes nodes;
  };
  // For "name", node 4 holds the integer 5 and so gives its title "Ann", and node 1 has no name
  // and gives "Bob". Equal keys are ordered by node number, hence 0, 4, 5, then 1. For "qid", node
  // 4 gives its own "Q9" rather than its id "Q4".
  const Case cases[] = {
      // An inline string wins; the title stands in for title-like names only; a non-string
      // inline value does not block the fallback.
      {"Person", "name", {"Ann", "Ann", "Ann", "Bob"}, {0, 4, 5, 1}},
      {"Person", "title", {"Ann", "Bob"}, {4, 1}},
      // Id-like names fall back to a string id; an integer id is left out.
      {"Person", "qid", {"Q1", "Q5", "Q9"}, {0, 5, 4}},
      {"Person", "id", {"Q1", "Q4", "Q5"}, {0, 4, 5}},
      {"Person", "age", {}, {}},
      {"Robot", "qid", {"R"}, {3}},
      {std::nullopt, "qid", {"Q1", "Q5", "Q9", "R"}, {0, 5, 4, 3}},
      {"Nobody", "name", {}, {}},
  };
  for (const auto& c : cases) {
    const KeyTable t = g.build_key_table(c.type, c.property);
    EXPECT_EQ(t.keys, c.keys) << c.type.value_or("*") << "." << c.property;
    EXPECT_EQ(t.nodes, c.nodes) << c.type.value_or("*") << "." << c.property;
  }
}

TEST(KeyTableBuild, ColumnStoresYieldNoTable) {
  GraphBackend b = make_backend(true);
  // The store has no rows, so its mere presence for a type is what suppresses the tables.
  auto store = make_arc<ColumnStore>();
  b.insert_column_store(key("City"), store);
  const MappedGraph& g = *b.innermost().as_mapped();
  // Another type's store blocks only the global table.
  EXPECT_FALSE(g.typed_key_table("Person", "name")->empty());
  EXPECT_TRUE(g.global_key_table("name")->empty());
  EXPECT_TRUE(g.build_key_table(std::nullopt, "name").empty());
  EXPECT_TRUE(g.typed_key_table("City", "name")->empty());
  // No value here means that no table could answer; an empty list would wrongly claim that no node
  // matches.
  EXPECT_EQ(global_index_lookup_eq(b, "name", "Ann"), std::nullopt);
}

TEST(KeyTableCache, BuiltOnceAndSharedUntilAChange) {
  GraphBackend b = make_backend(true);
  const MappedGraph& g = *b.innermost().as_mapped();
  // Holding this reference keeps the old table alive after the cache lets go of it, which the last
  // check relies on.
  Arc<KeyTable> first = g.typed_key_table("Person", "name");
  EXPECT_EQ(g.typed_key_table("Person", "name").get(), first.get());
  EXPECT_EQ(g.global_key_table("name").get(), g.global_key_table("name").get());
  b.add_node(NodeData::inline_node(Value::string("Q6"), Value::null(), key("Person"), props({{"name", Value::string("Al")}})));
  const MappedGraph& after = *b.innermost().as_mapped();
  // Must come before the next lookup, because that lookup builds the table again and puts it back
  // in the cache.
  EXPECT_FALSE(after.typed_key_cache().contains({"Person", "name"}));
  EXPECT_EQ(after.typed_key_table("Person", "name")->keys, (std::vector<std::string>{"Al", "Ann", "Ann", "Ann", "Bob"}));
  // A reader that holds the old table keeps it intact.
  EXPECT_EQ(first->nodes, (Nodes{0, 4, 5, 1}));
}

// Every change of a node record, on either in-memory backend and behind a recording wrapper,
// must leave no table that differs from a fresh build.
TEST(KeyTableCache, EveryRecordChangeEmptiesBothCaches) {
  struct Change {
    const char* what;
    std::function<void(GraphBackend&)> apply;
  };
  // Each change alters at least one probed table. Node 1 has no "name", so the if-absent write
  // really happens and "Bo" displaces the title "Bob". Replacing node 4's properties also drops
  // its "qid", which brings back the id "Q4". The last entry writes through the returned record
  // and moves node 3 from Robot to Person.
  const Change changes[] = {
      {"add node", [](GraphBackend& b) {
         b.add_node(NodeData::inline_node(Value::string("Q8"), Value::null(), key("Person"),
                                          props({{"name", Value::string("Ann")}})));
       }},
      {"remove node", [](GraphBackend& b) { b.remove_node(0); }},
      {"set property", [](GraphBackend& b) { b.set_node_property(5, key("name"), Value::string("Zed")); }},
      {"set property if absent", [](GraphBackend& b) { b.set_node_property_if_absent(1, key("name"), Value::string("Bo")); }},
      {"replace properties", [](GraphBackend& b) { b.replace_node_properties(4, {{key("name"), Value::string("Cy")}}); }},
      {"set title", [](GraphBackend& b) { b.set_node_title(1, Value::string("Ann")); }},
      {"record for writing", [](GraphBackend& b) { b.node_slot_mut(3)->node_type = key("Person"); }},
  };
  const std::pair<std::string, std::string> probes[] = {{"Person", "name"}, {"Person", "title"}, {"Person", "qid"}};
  for (bool mapped : {false, true}) {
    for (bool recorded : {false, true}) {
      for (const auto& c : changes) {
        // A new graph for each change, so that one change cannot hide or cause the effect of
        // another.
        GraphBackend b = make_backend(mapped);
        if (recorded) b = GraphBackend::recording(std::move(b));
        // Fills both caches before the change. Without this there would be no old table to go
        // stale, and the comparisons below would pass whatever the change did.
        for (const auto& [t, p] : probes) {
          slots_of(b).typed_key_table(t, p);
          slots_of(b).global_key_table(p);
        }
        c.apply(b);
        const GraphSlots& g = slots_of(b);
        for (const auto& [t, p] : probes) {
          const std::string where = std::string(c.what) + (mapped ? " mapped " : " memory ") +
                                    (recorded ? "recorded " : "") + t + "." + p;
          // Built straight from the records as they are now, so a leftover cached table would
          // differ from it.
          const KeyTable fresh_typed = g.build_key_table(t, p);
          EXPECT_EQ(g.typed_key_table(t, p)->keys, fresh_typed.keys) << where;
          EXPECT_EQ(g.typed_key_table(t, p)->nodes, fresh_typed.nodes) << where;
          const KeyTable fresh_global = g.build_key_table(std::nullopt, p);
          EXPECT_EQ(g.global_key_table(p)->nodes, fresh_global.nodes) << where;
        }
      }
    }
  }
}

TEST(GlobalLookup, OnlyMappedGraphsWithATableAnswer) {
  // Holds the same nodes as the mapped graph below, so the missing answers come from the kind of
  // graph and not from its data.
  const GraphBackend memory = make_backend(false);
  EXPECT_EQ(global_index_lookup_eq(memory, "name", "Ann"), std::nullopt);
  EXPECT_EQ(global_index_lookup_prefix(memory, "name", "A"), std::nullopt);

  // The wrapper checks that the lookup reaches the mapped graph inside it.
  const GraphBackend mapped = GraphBackend::recording(make_backend(true));
  EXPECT_EQ(global_index_lookup_eq(mapped, "name", "Ann"), (Nodes{0, 4, 5}));
  // The "name" table exists but lacks this key, so the answer is an empty list, unlike the "age"
  // case below.
  EXPECT_EQ(global_index_lookup_eq(mapped, "name", "Nobody"), Nodes{});
  EXPECT_EQ(global_index_lookup_prefix(mapped, "qid", "Q"), (Nodes{0, 5, 4}));
  EXPECT_EQ(global_index_lookup_prefix(mapped, "qid", "Q", 1), (Nodes{0}));
  // No node holds a string under the name: no table, so no answer (not an empty one).
  EXPECT_EQ(global_index_lookup_eq(mapped, "age", "1"), std::nullopt);
}

}  // namespace
}  // namespace tovlex
