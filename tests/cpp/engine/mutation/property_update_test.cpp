#include "engine/mutation/property_update.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/util/error.h"
#include "../graph/dir_graph/dir_graph_fixture.h"

namespace tovlex {
namespace property_update_test {

using testing::add_node;
using testing::prop_of;

TEST(PropertyUpdate, TheDataTypeNameDescribesTheValuesOfLiveNodes) {
  DirGraph g;
  const std::uint32_t n = add_node(g, "T", Value::int64(1));
  struct Case {
    std::vector<Value> values;
    std::string expected;
  };
  const Case cases[] = {
      {{Value::int64(1), Value::int64(2)}, "Int64"},
      {{Value::int64(1), Value::float64(2.5)}, "Float64"},
      {{Value::string("a"), Value::int64(1)}, "mixed"},
      {{Value::null(), Value::null()}, "Unknown"},
      {{Value::unique_id(1), Value::int64(7), Value::int64(4294967295)}, "UniqueId"},
      {{Value::unique_id(1), Value::int64(-1)}, "Int64"},
      {{Value::boolean(true)}, "Boolean"},
      {{Value::point(1, 2)}, "Unknown"},
      {{Value::point(1, 2), Value::int64(1)}, "mixed"},
  };
  for (const Case& c : cases) {
    std::vector<PropertyUpdateEntry> entries;
    for (const Value& v : c.values) entries.emplace_back(n, v);
    EXPECT_EQ(property_data_type_name(g, entries), c.expected) << c.expected;
  }
  // A value aimed at a node that does not exist says nothing about the type.
  EXPECT_EQ(property_data_type_name(g, {{n, Value::int64(1)}, {99, Value::string("x")}}), "Int64");
}

TEST(PropertyUpdate, WritesRecordsTheTypeAndReportsWhatItSkipped) {
  DirGraph g;
  const std::uint32_t a = add_node(g, "T", Value::int64(1));
  const std::uint32_t b = add_node(g, "T", Value::int64(2));
  EXPECT_THROW(
      {
        try {
          update_node_properties(g, {}, "p");
        } catch (const EngineError& e) {
          EXPECT_EQ(e.message(), "No nodes to update");
          throw;
        }
      },
      EngineError);

  NodeOperationReport r = update_node_properties(
      g, {{a, Value::string("x")}, {b, Value::string("y")}, {77, Value::string("z")},
          {std::nullopt, Value::string("w")}},
      "p");
  EXPECT_EQ(r.operation, "update_node_properties");
  EXPECT_EQ(r.nodes_updated, 2u);
  EXPECT_EQ(r.nodes_skipped, 2u);
  EXPECT_EQ(r.errors, std::vector<std::string>{"Node index 77 not found in graph"});
  EXPECT_EQ(prop_of(g, a, "p"), Value::string("x"));
  EXPECT_EQ(g.node_type_metadata->at("T").at("p"), "String");

  r = update_node_properties(g, {{a, Value::int64(3)}}, "p");
  EXPECT_EQ(r.errors, std::vector<std::string>{
                          "Type mismatch for property 'p': existing schema has 'String', but "
                          "data has 'Int64'"});
  EXPECT_EQ(prop_of(g, a, "p"), Value::int64(3));
  EXPECT_EQ(g.node_type_metadata->at("T").at("p"), "Int64");

  r = update_node_properties(g, {{std::nullopt, Value::int64(3)}}, "p");
  EXPECT_EQ(r.nodes_updated, 0u);
  EXPECT_EQ(r.errors, std::vector<std::string>{"No nodes were updated"});
}

}  // namespace property_update_test
}  // namespace tovlex
