#include "engine/graph/dir_graph/property_alias_search.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/disk_persistence.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "dir_graph_fixture.h"

namespace tovlex {
namespace property_alias_search_test {

using testing::add_node;
using Nodes = std::vector<std::uint32_t>;

// 0 City "Oslo" (title), 1 City name "Oslo", 2 Person label "Oslofjord", 3 Person id "Osl",
// 4 City city "Oslo", 5 City title "Bergen" name 7 (not a string), 6 Person id 99.
DirGraph alias_graph() {
  DirGraph g;
  add_node(g, "City", Value::int64(1), {}, Value::string("Oslo"));
  add_node(g, "City", Value::int64(2), {{"name", Value::string("Oslo")}}, Value::string("x"));
  add_node(g, "Person", Value::int64(3), {{"label", Value::string("Oslofjord")}});
  add_node(g, "Person", Value::string("Osl"), {});
  add_node(g, "City", Value::int64(5), {{"city", Value::string("Oslo")}});
  add_node(g, "City", Value::int64(6), {{"name", Value::int64(7)}}, Value::string("Bergen"));
  add_node(g, "Person", Value::int64(99), {});
  return g;
}

struct SearchCase {
  const char* text;
  const char* property;
  std::size_t limit;
  Nodes expected;
};

const SearchCase kSearchCases[] = {
    // A name group finds the titles and names alike, exact matches only.
    {"Oslo", "name", 10, {0, 1}},
    {"Oslo", "title", 10, {0, 1}},
    {"Oslo", "name", 1, {0}},
    // No exact match: the prefix matches, the label alias included.
    {"Osl", "name", 10, {0, 1, 2}},
    {"Osl", "label", 2, {0, 1}},
    // Identifier group: string ids only.
    {"Osl", "id", 10, {3}},
    {"99", "id", 10, {}},
    // Any other name is searched alone.
    {"Oslo", "city", 10, {4}},
    {"Osl", "city", 10, {4}},
    {"Bergen", "name", 10, {5}},
    {"7", "name", 10, {}},
    {"Oslo", "name", 0, {}},
    {"nothing", "name", 10, {}},
};

TEST(PropertyAliasSearch, AliasGroupsExactBeforePrefix) {
  EXPECT_EQ(property_search_aliases("nid"), (std::vector<std::string>{"nid", "id", "qid"}));
  EXPECT_EQ(property_search_aliases("label"),
            (std::vector<std::string>{"label", "title", "name"}));
  EXPECT_EQ(property_search_aliases("Name"), (std::vector<std::string>{"Name"}));
  const DirGraph g = alias_graph();
  for (const SearchCase& c : kSearchCases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.property);
    EXPECT_EQ(search_field_aliases(g, c.text, c.property, c.limit), c.expected);
  }
}

TEST(PropertyAliasSearch, DiskIndexesAnswerLikeTheNodesAlsoAfterNewNodes) {
  DirGraph memory = alias_graph();
  DirGraph disk = alias_graph();
  ASSERT_EQ(disk.enable_disk_mode_scratch(), std::nullopt);
  const DiskGraph& d = *disk.backend.as_disk();
  // Without indexes the disk graph reads its nodes.
  for (const SearchCase& c : kSearchCases) {
    SCOPED_TRACE(std::string("scan ") + c.text + " / " + c.property);
    EXPECT_EQ(search_field_aliases(disk, c.text, c.property, c.limit), c.expected);
  }
  for (const char* p : {"name", "title", "label", "id", "nid", "qid", "city"})
    build_disk_global_index(disk, p);
  for (const char* p : {"name", "title", "label", "id", "nid", "qid", "city"})
    ASSERT_TRUE(DiskPropertyIndexes::global_state_check(d, p)) << p;
  for (const SearchCase& c : kSearchCases) {
    SCOPED_TRACE(std::string("indexed ") + c.text + " / " + c.property);
    EXPECT_EQ(search_field_aliases(disk, c.text, c.property, c.limit), c.expected);
  }
  // New nodes make the indexes stale: the nodes are read again and the new ones found.
  for (DirGraph* g : {&memory, &disk})
    add_node(*g, "City", Value::int64(7), {{"name", Value::string("Oslo")}}, Value::string("Oslo"));
  EXPECT_FALSE(DiskPropertyIndexes::global_state_check(d, "name"));
  for (const SearchCase& c : kSearchCases) {
    SCOPED_TRACE(std::string("after ") + c.text + " / " + c.property);
    EXPECT_EQ(search_field_aliases(disk, c.text, c.property, c.limit),
              search_field_aliases(memory, c.text, c.property, c.limit));
  }
  EXPECT_EQ(search_field_aliases(disk, "Oslo", "name", 10), (Nodes{0, 1, 7}));
  EXPECT_EQ(rebuild_disk_property_indexes(disk, false), 7u);
  EXPECT_TRUE(DiskPropertyIndexes::global_state_check(d, "name"));
  EXPECT_EQ(search_field_aliases(disk, "Oslo", "name", 10), (Nodes{0, 1, 7}));
}

TEST(PropertyAliasSearch, EqualityIndexOnADiskGraphKeepsABundle) {
  DirGraph g = alias_graph();
  ASSERT_EQ(g.enable_disk_mode_scratch(), std::nullopt);
  build_disk_typed_index(g, "City", "name");
  const DiskGraph& d = *g.backend.as_disk();
  auto index = DiskPropertyIndexes::get_typed(d, "City", "name");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->lookup_eq("Oslo"), (Nodes{1}));
  EXPECT_TRUE(drop_disk_typed_index(g, "City", "name"));
  EXPECT_FALSE(DiskPropertyIndexes::has_typed(d, "City", "name"));
  EXPECT_FALSE(drop_disk_typed_index(g, "City", "name"));
  // Nothing happens on a memory graph.
  DirGraph memory = alias_graph();
  build_disk_typed_index(memory, "City", "name");
  EXPECT_FALSE(drop_disk_typed_index(memory, "City", "name"));
}

}  // namespace property_alias_search_test
}  // namespace tovlex
