#include "engine/languages/cypher/executor/node_keys.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "read_fixture.h"

namespace tovlex::cypher {
namespace {

using read_fixture::ReadGraph;
using Names = std::vector<std::string>;

TEST(NodeKeysTest, ListsEveryNameANodeAnswers) {
  ReadGraph f;
  struct Case {
    const char* what;
    std::uint32_t node;
    Names expected;
  };
  const Case cases[] = {
      // Stored names and the three built-ins, in byte order (upper case first).
      {"plain", f.pet, {"Zeta", "age", "alpha", "id", "name", "title", "type"}},
      // Source names of id and title while they hold values; provenance stamps never.
      {"aliases", f.ann, {"age", "full_name", "id", "person_id", "title", "type"}},
      {"null id and title", f.anon, {"age", "id", "title", "type"}},
      // A stored "type" is not listed a second time.
      {"stored type", f.bee, {"full_name", "id", "name", "person_id", "title", "type"}},
      // Declared names of a columnar type that read as something.
      {"columnar", f.oslo, {"id", "label", "name", "pop", "title", "type"}},
      {"columnar untitled", f.untitled_city, {"id", "label", "pop", "title", "type"}},
      // A stored key the interner cannot name: the declared names stand in for it.
      {"unnamed key", f.depot, {"hidden", "id", "pop", "title", "type"}},
      // Spatial keys are listed only when the columnar type declares them.
      {"inline spatial", f.berlin,
       {"area_wkt", "hlat", "hlon", "id", "lat", "lon", "title", "type", "wkt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(node_keys(f.view(c.node), f.g), c.expected);
  }
}

TEST(NodeKeysTest, ColumnarSpatialKeysWhenDeclared) {
  ReadGraph f;
  const InternedKey type = f.g.interner.intern("Station");
  const InternedKey lat = f.g.interner.intern("lat");
  const InternedKey lon = f.g.interner.intern("lon");
  auto store = make_arc<ColumnStore>();
  std::vector<KeyValue> row{{lat, Value::float64(1.0)}, {lon, Value::float64(2.0)}};
  store.get_mut()->push_id(Value::string("st"));
  store.get_mut()->push_title(Value::string("Central"));
  store.get_mut()->push_row(row);
  f.g.backend.insert_column_store(type, store);
  const std::uint32_t n = f.g.backend.add_node(NodeData::columnar(type, 0));
  SpatialConfig config;
  config.location = TypePropertyKey{"lat", "lon"};
  config.points["platform"] = TypePropertyKey{"lat", "nowhere"};
  f.g.spatial_configs["Station"] = config;
  // "platform" is declared but its point has no longitude, so it reads as Null.
  f.g.node_type_metadata_mut()["Station"] = {
      {"lat", "float64"}, {"lon", "float64"}, {"location", "point"}, {"platform", "point"}};
  EXPECT_EQ(node_keys(f.view(n), f.g),
            (Names{"id", "lat", "location", "lon", "title", "type"}));
}

TEST(NodeKeysTest, AddKeyIfPresentSkipsReservedKnownAndNull) {
  ReadGraph f;
  NodeKeySet keys{"age"};
  for (const char* name : {"type", "git_sha", "age", "nothing", "label", "full_name"})
    add_key_if_present(f.view(f.ann), f.g, keys, name);
  EXPECT_EQ(Names(keys.begin(), keys.end()), (Names{"age", "full_name", "label"}));
}

}  // namespace
}  // namespace tovlex::cypher
