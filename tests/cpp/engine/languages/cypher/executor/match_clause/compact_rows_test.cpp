#include <gtest/gtest.h>

#include "engine/languages/cypher/executor/match_clause/compact_rows.h"

namespace tovlex::testing {
namespace {

using cypher::CompactRows;
using cypher::EdgeBinding;
using cypher::ResultRow;

ResultRow nodes_row(std::uint32_t a, std::uint32_t b) {
  ResultRow row;
  row.bind_node("a", a);
  row.bind_node("b", b);
  return row;
}

ResultRow edge_row(std::uint32_t a, std::uint32_t e) {
  ResultRow row = nodes_row(a, a + 1);
  row.bind_edge("r", EdgeBinding{std::nullopt, a, a + 1, e});
  return row;
}

// Whether two rows bind the same names in the same places, and nothing but nodes and
// relationships.
bool same_names(const ResultRow& a, const ResultRow& b) {
  auto names = [](const auto& list) {
    std::vector<std::string> out;
    for (const auto& x : list) out.push_back(x.name);
    return out;
  };
  return a.paths.empty() && b.paths.empty() && a.projected.empty() && b.projected.empty() &&
         names(a.nodes) == names(b.nodes) && names(a.edges) == names(b.edges);
}

std::vector<ResultRow> loaded(const CompactRows& rows) {
  std::vector<ResultRow> out;
  ResultRow row = rows.prepare();
  for (std::size_t k = 0; k < rows.size(); ++k) {
    rows.load(k, row);
    out.push_back(row);
  }
  return out;
}

// Rows come back equal and in order, whether they share one layout or not: other names, names
// in another order, another kind of binding, a path or a projected value.
TEST(CompactRows, RowsComeBackAsTheyWereAdded) {
  ResultRow swapped;
  swapped.bind_node("b", 1);
  swapped.bind_node("a", 2);
  ResultRow with_value = nodes_row(1, 2);
  with_value.bind_value("v", Value::int64(7));
  ResultRow with_path = nodes_row(1, 2);
  with_path.bind_path("p", cypher::PathBinding{});
  ResultRow empty;
  const std::vector<std::vector<ResultRow>> cases = {
      {},
      {nodes_row(1, 2), nodes_row(3, 4), nodes_row(3, 3)},
      {edge_row(1, 10), edge_row(2, 11), edge_row(2, 11)},
      {nodes_row(1, 2), swapped, nodes_row(5, 6)},
      {nodes_row(1, 2), edge_row(3, 12), nodes_row(5, 6)},
      {nodes_row(1, 2), nodes_row(3, 4), with_value},
      {nodes_row(1, 2), swapped, swapped, nodes_row(5, 6), nodes_row(7, 8)},
      {with_path, nodes_row(3, 4)},
      {empty, empty},
      {empty, nodes_row(1, 2)},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    CompactRows rows;
    for (const ResultRow& r : cases[c]) rows.add(r);
    ASSERT_EQ(rows.size(), cases[c].size());
    EXPECT_EQ(loaded(rows), cases[c]);
    EXPECT_EQ(rows.release(), cases[c]);
    EXPECT_EQ(rows.size(), 0u);
    // A row binding the names of the row before it in the same places may be added as alike,
    // before and after the list turned into full rows.
    CompactRows alike;
    for (std::size_t k = 0; k < cases[c].size(); ++k) {
      const ResultRow& r = cases[c][k];
      if (k > 0 && same_names(cases[c][k - 1], r)) {
        alike.add_alike(r);
      } else {
        alike.add(r);
      }
    }
    EXPECT_EQ(loaded(alike), cases[c]);
  }
}

}  // namespace
}  // namespace tovlex::testing
