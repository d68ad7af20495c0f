#include "engine/graph/dir_graph/disk_persistence.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "dir_graph_fixture.h"

namespace tovlex {
namespace disk_persistence_test {

using testing::add_node;
using testing::prop_of;

TEST(DiskPersistence, InlineNodesKeepTheirFieldsThroughConversionAndAdds) {
  DirGraph g;
  const std::uint32_t a = add_node(g, "Person", Value::int64(1), {{"age", Value::int64(30)}},
                                   Value::string("Ada"));
  const std::uint32_t b = add_node(g, "Person", Value::int64(2), {{"city", Value::string("Oslo")}});
  g.backend.add_edge(a, b, EdgeData(g.interner.intern("KNOWS")));
  ASSERT_FALSE(g.backend.node_record(a)->is_columnar());

  ASSERT_EQ(g.enable_disk_mode_scratch(), std::nullopt);
  ASSERT_EQ(g.backend.storage_mode(), StorageMode::Disk);
  EXPECT_EQ(prop_of(g, a, "age"), Value::int64(30));
  EXPECT_EQ(prop_of(g, a, "title"), Value::string("Ada"));
  EXPECT_EQ(prop_of(g, b, "city"), Value::string("Oslo"));
  EXPECT_EQ(g.backend.node_id(b), Value::int64(2));

  // A node added to the disk graph as an inline record keeps its fields too.
  InlineProps props;
  props.emplace(g.interner.intern("age"), Value::int64(5));
  const std::uint32_t c = g.backend.add_node(NodeData::inline_node(
      Value::int64(3), Value::string("Cy"), InternedKey::from_name("Person"), std::move(props)));
  EXPECT_EQ(g.backend.node_property(c, g.interner.intern("age")), Value::int64(5));
  EXPECT_EQ(g.backend.node_id(c), Value::int64(3));
  EXPECT_EQ(g.backend.node_title(c), Value::string("Cy"));

  // A second conversion is refused and changes nothing.
  EXPECT_EQ(g.enable_disk_mode_scratch(), std::optional<std::string>("Already in disk mode"));
  EXPECT_EQ(g.backend.storage_mode(), StorageMode::Disk);
  const std::string dir = g.backend.as_disk()->graph_dir();
  EXPECT_TRUE(std::filesystem::exists(dir));
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

}  // namespace disk_persistence_test
}  // namespace tovlex
