// The edge emission of a vault build: repeated rows, default edge properties and their findings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/datatypes/data_frame.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/mutation/bulk/node_upsert.h"
#include "okf/build/edges.h"

namespace tovlex::okf {
namespace {

// Makes one node per id, labelled `label`, from a frame whose only column is `id`. The ASSERT
// macros return from this helper alone, so a failed load is recorded but the calling test goes on.
void add_nodes(DirGraph& g, const std::string& label, const std::vector<std::string>& ids) {
  std::vector<std::vector<Value>> rows;
  for (const std::string& id : ids) rows.push_back({Value::string(id)});
  DataFrameResult frame = DataFrame::from_rows({"id"}, std::move(rows));
  ASSERT_TRUE(std::holds_alternative<DataFrame>(frame));
  NodeUpsertResult r =
      bulk::upsert_node_rows(g, std::get<DataFrame>(frame), label, "id", std::nullopt, "update");
  ASSERT_TRUE(std::holds_alternative<NodeOperationReport>(r));
}

PendingEdgeRow row(std::string s, std::string t, std::vector<PropEntry> props = {}) {
  return PendingEdgeRow{std::move(s), std::move(t), std::move(props)};
}

TEST(VaultEdgeEmission, RepeatsDropAndDefaultsFillWhatRowsLack) {
  DirGraph g;
  add_nodes(g, "A", {"a1", "a2", "a3"});
  add_nodes(g, "B", {"b1"});
  add_nodes(g, "C", {"c1"});
  PendingEdges pending;
  // This row and its repeat hold no weight, so the default of 1 can fill it without a clash.
  pending.add("CITES", "A", "B", row("a1", "b1"));
  pending.add("CITES", "A", "B", row("a1", "b1"));  // repeated: one edge
  // This row brings its own weight of 5, so the default of 1 is not applied. That is the clash
  // under (`CITES`, `A`, `B`); the next row, with 7, makes the second one under (`CITES`, `A`,
  // `C`).
  pending.add("CITES", "A", "B", row("a2", "b1", {{"weight", Value::int64(5)}}));
  pending.add("CITES", "A", "C", row("a3", "c1", {{"weight", Value::int64(7)}}));
  // The same properties in another order are another row.
  pending.add("LINKS", "A", "B", row("a1", "b1", {{"x", Value::int64(1)}, {"y", Value::int64(2)}}));
  pending.add("LINKS", "A", "B", row("a1", "b1", {{"y", Value::int64(2)}, {"x", Value::int64(1)}}));

  std::map<std::string, std::vector<PropEntry>> defaults;
  defaults["CITES"] = {{"weight", Value::int64(1)}};
  // No pending row has this type, which must give a warning and not an edge type.
  defaults["UNUSED"] = {{"w", Value::int64(1)}};
  VaultReport report;
  // A value in the result means the load failed, so an empty one is the good outcome.
  ASSERT_FALSE(emit_pending_edges(g, std::move(pending), defaults, report).has_value());

  // Four `CITES` rows less the exact repeat give 3, and both `LINKS` rows are kept.
  EXPECT_EQ(report.edges_by_type,
            (std::map<std::string, std::uint64_t>{{"CITES", 3}, {"LINKS", 2}}));
  // The clash is reported once per (type, source label, target label) key that has one.
  EXPECT_EQ(report.warnings,
            (std::vector<std::string>{
                "`edge_defaults:` declares `UNUSED`, but the vault has no edge of that type",
                "`edge_defaults.CITES.weight` names a property a `CITES` edge already carries; the "
                "edge's own value is kept",
                "`edge_defaults.CITES.weight` names a property a `CITES` edge already carries; the "
                "edge's own value is kept"}));
  EXPECT_TRUE(g.has_connection_type("CITES"));
  EXPECT_TRUE(g.has_connection_type("LINKS"));
}

TEST(VaultEdgeEmission, NothingPendingLoadsNothing) {
  DirGraph g;
  VaultReport report;
  std::map<std::string, std::vector<PropEntry>> defaults;
  defaults["CITES"] = {{"weight", Value::int64(1)}};
  ASSERT_FALSE(emit_pending_edges(g, PendingEdges{}, defaults, report).has_value());
  EXPECT_TRUE(report.edges_by_type.empty());
  // The one warning is about `CITES`: its default has no edge to apply to.
  EXPECT_EQ(report.warnings.size(), 1u);
}

TEST(VaultEdgeEmission, MergeAppendsAfterHeldRows) {
  PendingEdges target;
  target.add("K2", "A", "B", row("t", "1"));
  PendingEdges source;
  source.add("K1", "A", "B", row("s", "1"));
  source.add("K2", "A", "B", row("s", "2"));
  // `K2` is held by both sides and `K1` by the source alone, so one merge covers both joining a
  // list and creating one.
  target.merge(std::move(source));
  const auto& k2 = target.rows.at({"K2", "A", "B"});
  ASSERT_EQ(k2.size(), 2u);
  // The target's own row has to stay in front, so the order of merging decides the order of rows
  // under a key.
  EXPECT_EQ(k2[0].source_id, "t");
  EXPECT_EQ(k2[1].source_id, "s");
  EXPECT_EQ(target.rows.at({"K1", "A", "B"}).size(), 1u);
}

}  // namespace
}  // namespace tovlex::okf
