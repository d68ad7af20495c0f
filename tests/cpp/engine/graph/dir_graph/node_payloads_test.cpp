/*
 * Exercises the DirGraph setters that attach time series, parent types and spatial configuration,
 * and checks each one twice: in the graph's own maps and in the change records its backend
 * captured. A test writes its starting state, calls capture_on, makes the calls under test and
 * reads the records back through declarations. The order matters, because anything set after
 * capture_on adds to the record counts the tests compare. The remaining tests cover plain lookups
 * of node identity, schema keys and sorted name lists.
 */
#include "engine/graph/dir_graph/node_payloads.h"

#include <gtest/gtest.h>

#include "engine/graph/storage/recording_graph.h"
#include "engine/graph/storage/wal_record.h"
#include "node_write_fixture.h"

namespace tovlex {
namespace {

using testing::WrittenGraph;

// The change records a capturing wrapper holds, in order.
std::vector<WalRecord> declarations(const DirGraph& g) {
  // A backend without the recording wrapper gives an empty list, and mutations of other kinds are
  // skipped, so the sizes compared in the tests count declarations alone.
  std::vector<WalRecord> out;
  if (const RecordingGraph* w = g.backend.as_recording())
    for (const CapturedMutation& m : w->records)
      if (auto* d = std::get_if<capture::Declaration>(&m)) out.push_back(*d->record);
  return out;
}

// Wrapping alone does not record these setters; the durable flag switches that on, as
// SettersWithoutCaptureRecordNothing shows by leaving it off. The wrap has to come first, since
// the next line dereferences the recorder.
void capture_on(DirGraph& g) {
  RecordingGraph::wrap(g.backend);
  g.backend.recording_mut()->durable = true;
}

// The dates are distinct and ascending and there are no channels, so series_of(2) accepts channels
// of exactly two values and series_of(0) only empty ones.
TimeSeries series_of(int keys) {
  TimeSeries s;
  for (int i = 0; i < keys; ++i) s.dates.push_back(Date{i});
  return s;
}

TEST(NodePayloads, AddTsChannelRefusesWithoutChanges) {
  WrittenGraph w;
  const std::uint32_t n = w.create("Sensor", Value::string("s1"));
  NodeTimeseriesMap& series = w.g.node_timeseries;
  EXPECT_EQ(w.g.add_ts_channel(n, "temp", {1.0}),
            "Node has no time index. Call set_time_index() first.");
  // A refused call must not leave a default entry behind for the node, which a plain operator[]
  // lookup would do.
  EXPECT_TRUE(series.empty());

  series[n] = series_of(2);
  EXPECT_EQ(w.g.add_ts_channel(n, "temp", {1.0, 2.0, 3.0}),
            "Channel 'temp' has 3 values but time index has 2 keys");
  EXPECT_TRUE(series[n].channels.empty());
}

TEST(NodePayloads, AddTsChannelReplacesAndTeachesTheTypeConfigOnce) {
  WrittenGraph w;
  const std::uint32_t n = w.create("Sensor", Value::string("s1"));
  const std::uint32_t other = w.create("Plain", Value::string("p1"));
  w.g.timeseries_configs["Sensor"] = TimeseriesConfig{"day", {"old"}, {}, std::nullopt};
  w.g.set_node_timeseries(n, series_of(2));
  w.g.set_node_timeseries(other, series_of(0));
  NodeTimeseriesMap& series = w.g.node_timeseries;
  // Capture starts after both series are set, so those two calls are not among the four records
  // counted below.
  capture_on(w.g);

  EXPECT_EQ(w.g.add_ts_channel(n, "temp", {1.0, 2.0}), std::nullopt);
  // Same channel name again: the values are replaced, and since the type's config already lists
  // "temp" no second config record is written.
  EXPECT_EQ(w.g.add_ts_channel(n, "temp", {3.0, 4.0}), std::nullopt);
  EXPECT_EQ(series[n].channels.at("temp"), (std::vector<double>{3.0, 4.0}));
  EXPECT_EQ(w.g.timeseries_configs["Sensor"].channels, (TextList{"old", "temp"}));

  // An empty channel on an empty time index is fine; a type without config gets none.
  EXPECT_EQ(w.g.add_ts_channel(other, "x", {}), std::nullopt);
  EXPECT_FALSE(w.g.timeseries_configs.contains("Plain"));

  const std::vector<WalRecord> records = declarations(w.g);
  ASSERT_EQ(records.size(), 4u);  // config, series, series, series
  const auto& config = std::get<wal::TimeseriesConfig>(records[0].v);
  EXPECT_EQ(config.node_type, "Sensor");
  // The empty third field and the unset fourth field of the config are left out of the JSON text.
  EXPECT_EQ(config.config, R"({"resolution":"day","channels":["old","temp"]})");
  // Index 2 is the second add on the same node, so it carries {3.0, 4.0}, which is what the live
  // series still holds.
  const auto& latest = std::get<wal::NodeTimeseries>(records[2].v);
  EXPECT_EQ(latest.node_type, "Sensor");
  EXPECT_EQ(latest.id, Value::string("s1"));
  EXPECT_EQ(latest.series, series[n]);
  EXPECT_EQ(std::get<wal::NodeTimeseries>(records[3].v).id, Value::string("p1"));
}

TEST(NodePayloads, NodeTypeNameAndIdReadsTheStore) {
  WrittenGraph w;
  const std::uint32_t n = w.create("Person", Value::int64(42));
  EXPECT_EQ(w.g.node_type_name_and_id(n), (std::pair<std::string, Value>{"Person", Value::int64(42)}));
  EXPECT_EQ(w.g.node_type_name_and_id(99), std::nullopt);
}

TEST(NodePayloads, ParentTypesAreCopiedOnWriteAndAlwaysRecorded) {
  WrittenGraph w;
  w.g.set_parent_type("Dog", "Animal");
  // The copy is taken while Dog's parent is Animal. The setters below must detach the map before
  // writing, or the change to Mammal would show up in the copy too.
  DirGraph snapshot(w.g);
  capture_on(w.g);

  w.g.set_parent_type("Dog", "Mammal");
  w.g.set_parent_type("Cat", std::nullopt);  // nothing to clear, still recorded
  w.g.set_parent_type("Dog", std::nullopt);
  EXPECT_TRUE(w.g.parent_types->empty());
  EXPECT_EQ(snapshot.parent_types->at("Dog"), "Animal");

  const std::vector<WalRecord> records = declarations(w.g);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(std::get<wal::ParentType>(records[0].v), (wal::ParentType{"Dog", "Mammal"}));
  EXPECT_EQ(std::get<wal::ParentType>(records[1].v), (wal::ParentType{"Cat", std::nullopt}));
  EXPECT_EQ(std::get<wal::ParentType>(records[2].v), (wal::ParentType{"Dog", std::nullopt}));
}

TEST(NodePayloads, SpatialConfigRecordsCompactJson) {
  WrittenGraph w;
  capture_on(w.g);
  SpatialConfig full;
  full.location = TypePropertyKey{"lat", "lon"};
  full.geometry = "wkt";
  full.points["home"] = TypePropertyKey{"hlat", "hlon"};
  full.shapes["area"] = "shape";
  w.g.set_spatial_config("Place", SpatialConfig{});
  w.g.set_spatial_config("Place", full);
  EXPECT_EQ(w.g.spatial_configs.at("Place"), full);

  const std::vector<WalRecord> records = declarations(w.g);
  ASSERT_EQ(records.size(), 2u);
  // Unset members are omitted rather than written as null, so a default config becomes an empty
  // object.
  EXPECT_EQ(std::get<wal::SpatialConfig>(records[0].v).config, "{}");
  EXPECT_EQ(std::get<wal::SpatialConfig>(records[1].v).config,
            R"({"location":["lat","lon"],"geometry":"wkt","points":{"home":["hlat","hlon"]},)"
            R"("shapes":{"area":"shape"}})");
}

TEST(NodePayloads, SettersWithoutCaptureRecordNothing) {
  WrittenGraph w;
  const std::uint32_t n = w.create("T", Value::int64(1));
  RecordingGraph::wrap(w.g.backend);  // capture switch left off
  w.g.set_node_timeseries(n, series_of(1));
  w.g.set_parent_type("T", "P");
  w.g.set_spatial_config("T", SpatialConfig{});
  EXPECT_TRUE(declarations(w.g).empty());
  // Without capture the setters still change the graph; only the records are missing.
  EXPECT_EQ(w.g.node_timeseries.size(), 1u);
}

TEST(NodePayloads, SchemaLookups) {
  DirGraph g;
  EXPECT_EQ(g.schema_primary_key("T"), std::nullopt);
  EXPECT_TRUE(g.schema_unique_properties("T").empty());
  SchemaDefinition schema;
  schema.node_schemas["T"].primary_key = "code";
  schema.node_schemas["T"].unique = std::vector<TextList>{{"email"}, {"first", "last"}};
  // operator[] declares U with neither a primary key nor unique lists, which must read the same as
  // having no schema or an undeclared type.
  schema.node_schemas["U"];
  g.schema_definition = schema;
  EXPECT_EQ(g.schema_primary_key("T"), "code");
  EXPECT_EQ(g.schema_unique_properties("T"), (std::vector<TextList>{{"email"}, {"first", "last"}}));
  EXPECT_EQ(g.schema_primary_key("U"), std::nullopt);
  EXPECT_TRUE(g.schema_unique_properties("U").empty());
  EXPECT_TRUE(g.schema_unique_properties("Undeclared").empty());
}

TEST(NodePayloads, SortedStringListMap) {
  DirGraph g;
  EXPECT_TRUE(g.sorted_string_list_map().empty());
  TypeNameSets& names = g.unique_key_sets;
  // The two sources hold different content, so the result tells which was read: sets without
  // pending writes, ordered with them. Both the keys and the names come out sorted, so {"y", "x"}
  // under b is returned as x, y.
  names.sets["b"] = {"y", "x"};
  names.sets["a"] = {"z"};
  names.ordered = {{"c", {"q"}}, {"a", {"p"}}};
  using List = std::vector<std::pair<std::string, std::vector<std::string>>>;
  EXPECT_EQ(g.sorted_string_list_map(), (List{{"a", {"z"}}, {"b", {"x", "y"}}}));
  EXPECT_EQ(sorted_string_list_map(names, false), g.sorted_string_list_map());
  // The same call now switches to ordered, whose entries were stored as c, a and are returned as
  // a, c.
  g.has_pending_writes = true;
  EXPECT_EQ(g.sorted_string_list_map(), (List{{"a", {"p"}}, {"c", {"q"}}}));
  EXPECT_EQ(sorted_string_list_map(names, true), g.sorted_string_list_map());
}

}  // namespace
}  // namespace tovlex
