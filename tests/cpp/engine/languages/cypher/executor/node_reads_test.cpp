#include "engine/languages/cypher/executor/node_reads.h"

#include <string>

#include <gtest/gtest.h>

#include "engine/datatypes/prop_map.h"
#include "engine/util/error.h"
#include "read_fixture.h"

namespace tovlex::cypher {
namespace node_reads_test {

using read_fixture::ReadGraph;

std::string show(const Value& v) { return std::string(v.type_name()) + ":" + v.to_display_string(); }

TEST(NodePropertyReadTest, BuiltInKeysAliasesAndStoredProperties) {
  ReadGraph f;
  struct Case {
    std::uint32_t node;
    const char* name;
    Value expected;
  };
  const Case cases[] = {
      // The loader's source names read the id and title, as do the built-in names.
      {f.ann, "person_id", Value::string("p-ann")},
      {f.ann, "full_name", Value::string("Ann")},
      {f.ann, "id", Value::string("p-ann")},
      {f.ann, "title", Value::string("Ann")},
      // Without a stored property the type answers under its three names, the title as name.
      {f.ann, "type", Value::string("Person")},
      {f.ann, "label", Value::string("Person")},
      {f.ann, "node_type", Value::string("Person")},
      {f.ann, "name", Value::string("Ann")},
      {f.ann, "age", Value::int64(30)},
      {f.ann, "git_sha", Value::string("x")},
      {f.ann, "nothing", Value::null()},
      // A stored type or name wins over the built-in; label still gives the type name.
      {f.bee, "type", Value::string("vip")},
      {f.bee, "name", Value::string("Beatrice")},
      {f.bee, "label", Value::string("Person")},
      {f.bee, "person_id", Value::int64(7)},
      {f.anon, "person_id", Value::null()},
      // Aliases belong to their type only.
      {f.pet, "person_id", Value::null()},
      // A columnar record without id or title reads them from its type's columns.
      {f.oslo, "id", Value::string("c0")},
      {f.oslo, "title", Value::string("Oslo")},
      {f.oslo, "name", Value::string("Oslo")},
      {f.oslo, "pop", Value::int64(700000)},
      {f.oslo, "label", Value::string("City")},
      {f.untitled_city, "name", Value::null()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.node) + "." + c.name);
    const Value got = node_property_with_aliases(f.view(c.node), c.name, f.g);
    EXPECT_EQ(show(got), show(c.expected));
  }
}

TEST(NodePropertyReadTest, SpatialKeys) {
  ReadGraph f;
  struct Case {
    std::uint32_t node;
    const char* name;
    Value expected;
  };
  const Case cases[] = {
      {f.berlin, "location", Value::point(52.5, 13.4)},
      {f.int_coords, "location", Value::point(52.0, 13.0)},
      // A coordinate stored as text is not a number.
      {f.text_lon, "location", Value::null()},
      {f.berlin, "geometry", Value::string("POINT (13.4 52.5)")},
      {f.text_lon, "geometry", Value::null()},
      {f.berlin, "home", Value::point(1.5, 2.5)},
      {f.int_coords, "home", Value::null()},
      {f.berlin, "area", Value::string("POLYGON ((0 0, 1 0, 1 1, 0 0))")},
      // A shape whose field is absent, and a name nothing answers.
      {f.berlin, "zone", Value::null()},
      {f.berlin, "elsewhere", Value::null()},
      // An unusable location falls through to a shape of the same name.
      {f.site, "location", Value::string("POLYGON ((2 2, 3 2, 3 3, 2 2))")},
      // Types without a spatial configuration have no spatial keys.
      {f.ann, "location", Value::null()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.node) + "." + c.name);
    const Value got = node_property_with_aliases(f.view(c.node), c.name, f.g);
    ASSERT_EQ(got.tag(), c.expected.tag()) << show(got);
    if (got.is_point()) {
      EXPECT_EQ(got.as_point().lat, c.expected.as_point().lat);
      EXPECT_EQ(got.as_point().lon, c.expected.as_point().lon);
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(NodePropertyReadTest, StoredPropertyShadowsSpatialKey) {
  ReadGraph f;
  const std::uint32_t n = read_fixture::add_inline(
      f.g, "Place", Value::string("own"), Value::null(),
      {{"lat", Value::float64(1.0)}, {"lon", Value::float64(2.0)},
       {"location", Value::string("downtown")}});
  EXPECT_EQ(node_property_with_aliases(f.view(n), "location", f.g), Value::string("downtown"));
}

TEST(NodePropertyReadTest, UnnamedNodeTypeIsFatal) {
  ReadGraph f;
  const std::uint32_t n = f.g.backend.add_node(NodeData::inline_node(
      Value::string("x"), Value::null(), InternedKey::from_name("NeverInterned")));
  try {
    node_property_with_aliases(f.view(n), "age", f.g);
    FAIL() << "expected a fatal error";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(),
              "InternedKey " + std::to_string(InternedKey::from_name("NeverInterned").value) +
                  " not found in StringInterner (" + std::to_string(f.g.interner.size()) +
                  " entries)");
  }
}

TEST(NodeIdValueTest, LiveColumnarVacantAndOutOfRange) {
  ReadGraph f;
  EXPECT_EQ(node_id_value(f.g.backend, f.ann), Value::string("p-ann"));
  EXPECT_EQ(node_id_value(f.g.backend, f.bee), Value::int64(7));
  EXPECT_EQ(node_id_value(f.g.backend, f.oslo), Value::string("c0"));
  EXPECT_EQ(node_id_value(f.g.backend, f.deleted_node), Value::null());
  EXPECT_EQ(node_id_value(f.g.backend, 100000), Value::null());
}

TEST(NodeValueForIndexTest, BuildsTheNodeOrNothing) {
  ReadGraph f;
  std::optional<NodeValue> ann = node_value_for_index(f.g, f.ann);
  ASSERT_TRUE(ann.has_value());
  EXPECT_EQ(ann->id, f.ann);
  EXPECT_EQ(ann->labels, std::vector<std::string>{"Person"});
  ASSERT_NE(ann->properties->get("age"), nullptr);
  EXPECT_EQ(*ann->properties->get("age"), Value::int64(30));
  EXPECT_EQ(*ann->properties->get("person_id"), Value::string("p-ann"));
  EXPECT_EQ(node_value_for_index(f.g, f.deleted_node), std::nullopt);
  EXPECT_EQ(node_value_for_index(f.g, 100000), std::nullopt);
}

}  // namespace
}  // namespace tovlex::cypher
