/*
 * Feeds JSON documents and connection rows into a small graph and compares what comes out. The
 * document tests expand a shorthand template into JSON, pass it to from_records with a graph slot,
 * and judge the result by the returned message, by which graph the slot holds and by its dump. The
 * row test skips JSON and calls bulk::upsert_records_edges on a writable graph, reading its counts
 * and change_counter. The last test converts single JSON values.
 */
#include "engine/mutation/bulk/json_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bulk_fixture.h"
#include "engine/datatypes/value_json.h"

namespace tovlex::testing {
namespace {

using nlohmann::json;
using json_records::ConnectionRow;

// A graph holding Person 1 and 2 and one KNOWS relationship, in its handle slot.
Arc<DirGraph> people_graph() {
  Arc<DirGraph> slot = make_arc<DirGraph>();
  DirGraph& g = DirGraph::make_writable(slot);
  load_nodes(g, frame_of({"id", "name"}, {{I(1), S("Ann")}, {I(2), S("Bob")}}), "Person");
  // Both Person nodes are loaded first, so the endpoints 1 and 2 exist when this edge row names
  // them.
  load_edges(g, frame_of({"src", "dst"}, {{I(1), I(2)}}), "KNOWS", "Person", "Person");
  return slot;
}

// The group names no title field, so the node later dumps as City(5)|5|, with its id as its title.
constexpr std::string_view kCity = R"({"type": "City", "id_field": "cid", "records": [{"cid": 5}]})";

// A document from a template: CITY stands for the City node group, LIVES(records) for a
// LIVES_IN connection group from Person.p to City.c.
json doc(std::string text) {
  // The search is case-sensitive and kCity spells the type "City", so the inserted text is not
  // found again and the loop ends.
  for (std::size_t at; (at = text.find("CITY")) != std::string::npos;)
    text.replace(at, 4, kCity);
  // "LIVES(" is six characters and the closing ")L" is two. For "LIVES([])L", at is 0 and end is
  // 8, so the records are the 8 - 0 - 6 = 2 characters "[]".
  for (std::size_t at; (at = text.find("LIVES(")) != std::string::npos;) {
    const std::size_t end = text.find(")L", at);
    text = text.substr(0, at) +
           R"({"type": "LIVES_IN", "source_type": "Person", "source_id_field": "p",
               "target_type": "City", "target_id_field": "c", "records": )" +
           text.substr(at + 6, end - at - 6) + "}" + text.substr(end + 2);
  }
  return json::parse(text);
}

TEST(JsonRecordsTest, FailedDocumentsLeaveTheGraphAsItWas) {
  struct Case {
    std::string what;
    json document;
    std::string message;
  };
  const std::vector<Case> cases = {
      // A shape fault in a later group is found before the first group is written.
      {"shape", doc(R"({"nodes": [CITY, {"type": "T"}]})"),
       "from_records: nodes[1]: missing required string field 'id_field'"},
      {"shape in connections",
       doc(R"({"nodes": [CITY], "connections": [LIVES([{"p": 1, "c": 5}])L, {}]})"),
       "from_records: connections[1]: missing required string field 'type'"},
      // Under "error" the nodes and connections applied before the missing endpoint are undone.
      {"endpoint",
       doc(R"({"nodes": [CITY], "on_missing_endpoint": "error",
               "connections": [LIVES([{"p": 1, "c": 5}, {"p": 3, "c": 5}])L]})"),
       "from_records: connections[0].records[1]: source endpoint Person(3) does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Arc<DirGraph> slot = people_graph();
    // Pointer and dump are both compared afterwards: the pointer shows a replaced graph, the dump
    // shows one changed in place.
    const DirGraph* before = slot.get();
    const std::vector<std::string> contents = dump(*slot);
    EXPECT_EQ(from_records(slot, c.document), c.message);
    EXPECT_EQ(slot.get(), before);
    EXPECT_EQ(dump(*slot), contents);
  }
}

TEST(JsonRecordsTest, ErrorPolicyReplacesTheGraphOnlyOnSuccess) {
  Arc<DirGraph> slot = people_graph();
  Arc<DirGraph> snapshot = slot;  // a reader still holding the old graph
  ASSERT_EQ(from_records(slot, doc(R"({"nodes": [CITY], "on_missing_endpoint": "error",
             "connections": [LIVES([{"p": 1, "c": 5, "since": 2001}])L]})")),
            std::nullopt);
  EXPECT_NE(slot->instance_id, snapshot->instance_id);
  EXPECT_EQ(dump(*slot), (std::vector<std::string>{
                             "-[KNOWS]-> Person(1)->Person(2)|",
                             "-[LIVES_IN]-> Person(1)->City(5)|since=2001,",
                             "City(5)|5|",
                             "Person(1)|1|name=\"Ann\",",
                             "Person(2)|2|name=\"Bob\",",
                         }));
  // The three lines are the two Person nodes and their KNOWS relationship; neither the city nor
  // its new edge reaches the old graph.
  EXPECT_EQ(dump(*snapshot).size(), 3u);
}

TEST(JsonRecordsTest, RecordEdgesSkipMissingEndpointsAndGroupByTypes) {
  Arc<DirGraph> slot = people_graph();
  DirGraph& g = DirGraph::make_writable(slot);
  load_nodes(g, frame_of({"id"}, {{I(5)}}), "City");
  std::vector<ConnectionRow> rows;
  rows.push_back({"LIVES_IN", "Person", I(1), "City", I(5), {{"since", I(2001)}}});
  rows.push_back({"LIVES_IN", "Person", I(2), "City", I(6), {}});     // no City 6
  rows.push_back({"LIVES_IN", "Person", N(), "City", I(5), {}});      // a null id never matches
  rows.push_back({"KNOWS", "Person", I(1), "Person", I(2), {{"w", F(0.5)}}});  // existing: update
  // Read after City is loaded, so the difference measured below comes from the upsert alone.
  const std::uint64_t counter = g.change_counter;
  auto counts = bulk::upsert_records_edges(g, std::move(rows));
  ASSERT_TRUE(std::holds_alternative<bulk::RecordsEdgeCounts>(counts));
  // Row one creates an edge, row four updates the existing KNOWS edge, and rows two and three are
  // skipped: 1, 1 and 2.
  EXPECT_EQ(std::get<bulk::RecordsEdgeCounts>(counts), (bulk::RecordsEdgeCounts{1, 1, 2}));
  // Two groups of edges were written, yet the whole call advances the counter by one.
  EXPECT_EQ(g.change_counter, counter + 1);
  EXPECT_EQ(dump(g)[0], "-[KNOWS]-> Person(1)->Person(2)|w=0.50,");

  // An empty list touches nothing; an unknown endpoint type fails even when every row skipped,
  // after the groups that sort before it were written.
  EXPECT_EQ(std::get<bulk::RecordsEdgeCounts>(bulk::upsert_records_edges(g, {})),
            bulk::RecordsEdgeCounts{});
  EXPECT_EQ(g.change_counter, counter + 1);
  std::vector<ConnectionRow> bad;
  bad.push_back({"X", "Ghost", I(1), "City", I(5), {}});
  bad.push_back({"X", "City", I(5), "Person", I(1), {}});
  EXPECT_EQ(std::get<std::string>(bulk::upsert_records_edges(g, std::move(bad))),
            "Source type 'Ghost' does not exist in graph");
  EXPECT_EQ(g.type_node_count("City"), 1u);
  const std::vector<std::string> lines = dump(g);
  // Three nodes (two Person, one City) and three relationships (KNOWS, LIVES_IN, X) make six
  // lines. The X edge from City is there because "City" sorts before "Ghost", although its row
  // came second.
  EXPECT_EQ(lines.size(), 6u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "-[X]-> City(5)->Person(1)|"), lines.end());
}

TEST(JsonRecordsTest, JsonValuesConvert) {
  const json values = json::parse(
      R"({"i": -9223372036854775808, "u": 18446744073709551615,
          "f": 2.5, "s": "x", "b": false, "n": null, "l": [1, "a"], "m": {"b": 1, "a": 2}})");
  EXPECT_EQ(*json_to_value(values["i"]), I(INT64_MIN));
  // 2^64 - 1 does not fit a signed 64-bit integer, so it arrives as a float instead of wrapping to
  // a negative number.
  EXPECT_EQ(*json_to_value(values["u"]), F(18446744073709551615.0));
  EXPECT_EQ(*json_to_value(values["f"]), F(2.5));
  EXPECT_EQ(*json_to_value(values["b"]), B(false));
  EXPECT_TRUE(json_to_value(values["n"])->is_null());
  EXPECT_EQ(text(*json_to_value(values["l"])), R"([1, "a"])");
  EXPECT_EQ(text(*json_to_value(values["m"])), R"({a: 2, b: 1})");
}

}  // namespace
}  // namespace tovlex::testing
