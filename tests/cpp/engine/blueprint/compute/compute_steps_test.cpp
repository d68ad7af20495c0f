/*
 * Runs a chain, a derive, a second chain and a filter over two small CSV files, then checks how
 * run_compute_steps has rewritten the blueprint. Each step writes a table into the "computed"
 * folder and changes the declarations to point to it, and the steps after it read the changed
 * declarations. The order of the steps therefore matters, and the test looks at both the final
 * declarations and the one chain file that depends on that order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/blueprint/build/stages.h"
#include "engine/util/temp_dir.h"

namespace tovlex::blueprint {
namespace {

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Flattens a map to "name=value" texts in its own order, so that one comparison covers names,
// values and positions.
std::vector<std::string> keys(const TextOrderedMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k + "=" + v);
  return out;
}

// What the steps leave in the blueprint, which is all the build sees of them.
TEST(ComputeStepsTest, BlueprintEdits) {
  TempDir dir("bp_steps_");
  write_file(dir.child("v.csv"), "id,patient,n,m\na,p,x,2\nb,p,y,1\n");
  write_file(dir.child("l.csv"), "lid,vid,q\nl1,a,3\nl2,b,0\n");
  // The first chain orders Visit by "id", which would link a to b. The derive then sets n to m *
  // 10, giving 20 for a and 10 for b, and the second chain orders by that n and links b to a
  // instead. Both chains use the edge NEXT, so they share one key and one output file, and the
  // later one may replace what the earlier one wrote.
  Blueprint bp = Blueprint::parse_text(R"({
    "nodes": {
      "Visit": {"csv": "v.csv", "pk": "id", "properties": {"n": "string", "patient": "string"},
        "connections": {"junction_edges": {"OTHER": {"csv": "x.csv", "source_fk": "s",
                                                     "target": "Visit", "target_fk": "t"}}},
        "sub_nodes": {
          "Line": {"csv": "l.csv", "pk": "lid", "parent": "Visit", "parent_fk": "vid",
                   "labels": ["L"], "timeseries": {"time_key": "q", "channels": {"c": "q"}},
                   "connections": {"fk_edges": {"OF": {"target": "Visit", "fk": "vid"}}},
                   "sub_nodes": {"Deep": {"csv": "l.csv"}}}}}},
    "compute": [
      {"op": "chain", "from": "Visit", "group_by": ["patient"], "order_by": "id", "edge": "NEXT"},
      {"op": "derive", "from": "Visit", "set": {"n": "m * 10", "flag": "m > 1", "none": "null"}},
      {"op": "chain", "from": "Visit", "group_by": ["patient"], "order_by": "n", "edge": "NEXT"},
      {"op": "filter", "from": "Line", "where": "q", "into": "Kept"}]})");
  // nullopt means that all steps succeeded. The list of steps is emptied afterwards, so running
  // the blueprint again would not repeat them.
  ASSERT_EQ(run_compute_steps(bp, dir.path()), std::nullopt);
  EXPECT_TRUE(bp.compute.empty());

  const NodeSpec& visit = *bp.nodes.find("Visit");
  EXPECT_EQ(visit.csv, "computed/Visit_derived.csv");
  // Re-declared in place by the values the derive produced; new columns appended.
  EXPECT_EQ(keys(visit.properties),
            (std::vector<std::string>{"n=int", "patient=string", "flag=bool", "none=string"}));

  // The second chain with the same edge replaces the first declaration in its place.
  ASSERT_EQ(visit.connections.junction_edges.size(), 2u);
  EXPECT_EQ(visit.connections.junction_edges.begin()->first, "OTHER");
  const JunctionEdge& next = *visit.connections.junction_edges.find("NEXT");
  EXPECT_EQ(next.csv, "computed/chain_NEXT.csv");
  EXPECT_EQ(next.file, std::nullopt);
  // The key column "id" gives the names of both ends: id_prev for the earlier row and id_next for
  // the later one.
  EXPECT_EQ(next.source_fk, "id_prev");
  EXPECT_EQ(next.target, std::vector<std::string>{"Visit"});
  EXPECT_EQ(next.target_fk, "id_next");
  EXPECT_EQ(next.target_type_column, std::nullopt);
  EXPECT_EQ(next.properties, std::vector<std::string>{"step_index"});
  EXPECT_EQ(keys(next.property_types), std::vector<std::string>{"step_index=int"});
  EXPECT_TRUE(next.rename.empty());
  EXPECT_TRUE(next.extra.empty());
  std::ifstream chain(dir.child("computed/chain_NEXT.csv"));
  std::string text((std::istreambuf_iterator<char>(chain)), std::istreambuf_iterator<char>());
  // The second chain read the derived table: n is 20 for a and 10 for b.
  EXPECT_EQ(text, "id_prev,id_next,step_index\nb,a,0\n");

  // `into` copies the sub-node's declaration as a top-level type of its own.
  const NodeSpec& line = *bp.nodes.find("Visit")->sub_nodes.find("Line");
  // With `into` the source type is left as it was and still reads its own file.
  EXPECT_EQ(line.csv, "l.csv");
  const NodeSpec* kept = bp.nodes.find("Kept");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->csv, "computed/Kept_filtered.csv");
  EXPECT_EQ(kept->pk, "lid");
  EXPECT_EQ(kept->labels, std::vector<std::string>{"L"});
  // A top-level type has no parent, so both parent fields are cleared. Sub-nodes and the time
  // series are dropped too, while the key, the labels and the connections are carried over.
  EXPECT_EQ(kept->parent, std::nullopt);
  EXPECT_EQ(kept->parent_fk, std::nullopt);
  EXPECT_TRUE(kept->sub_nodes.empty());
  EXPECT_FALSE(kept->timeseries.has_value());
  EXPECT_TRUE(kept->connections.fk_edges.contains("OF"));
}

}  // namespace
}  // namespace tovlex::blueprint
