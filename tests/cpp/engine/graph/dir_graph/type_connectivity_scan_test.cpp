/*
 * Checks two building blocks for connection statistics: edge_ranges, which splits a number of
 * edges into ranges for a pool of threads, and connection_summaries_from_triples, which turns rows
 * of source type, connection type, target type and count into totals and endpoint sets. Both are
 * tested as plain functions, with no graph behind them.
 */
#include "engine/graph/dir_graph/type_connectivity_scan.h"

#include <gtest/gtest.h>

#include "engine/graph/schema/connection_summaries.h"

namespace tovlex {
namespace {

using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

TEST(TypeConnectivityScan, DiskRangesFollowThePoolWidthAboveTheMinimum) {
  struct Case {
    std::uint64_t total;
    std::uint64_t threads;
    Ranges expected;
  };
  // Ranges are half open and join without gaps. On 8 threads an even split of 3,000,000 would be
  // 375,000 each, below the minimum width of 1,048,576, so three ranges result and the last holds
  // the remaining 902,848. On 2 threads the even share of 1,500,000 is wide enough. Zero threads
  // acts like one, and zero edges gives no range.
  const Case cases[] = {
      {0, 4, {}},
      {10, 8, {{0, 10}}},
      {3'000'000, 1, {{0, 3'000'000}}},
      {3'000'000, 2, {{0, 1'500'000}, {1'500'000, 3'000'000}}},
      {3'000'000, 8, {{0, 1'048'576}, {1'048'576, 2'097'152}, {2'097'152, 3'000'000}}},
      {3'000'000, 0, {{0, 3'000'000}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(type_connectivity::edge_ranges(c.total, c.threads), c.expected)
        << c.total << " on " << c.threads;
}

TEST(ConnectionSummaries, CountsAndEndpointSetsComeFromTheRowsAlone) {
  auto [none_counts, none_ends] = connection_summaries_from_triples({});
  EXPECT_TRUE(none_counts.empty());
  EXPECT_TRUE(none_ends.empty());

  const std::vector<TypeConnectivity> rows{{"Person", "WORKS_AT", "Company", 10},
                                           {"Person", "WORKS_AT", "Agency", 2},
                                           {"Person", "WORKS_AT", "Agency", 3},
                                           {"Bot", "PINGS", "Bot", 0}};
  auto [counts, ends] = connection_summaries_from_triples(rows);
  // Rows of one connection type are added up whatever their endpoints: 10 + 2 + 3 = 15. The
  // repeated Agency row counts in the sum but appears once among the targets.
  EXPECT_EQ(counts.at("WORKS_AT"), 15u);
  EXPECT_EQ(counts.at("PINGS"), 0u) << "a row of count 0 still makes its entry";
  EXPECT_EQ(ends.at("WORKS_AT").sources, (std::set<std::string>{"Person"}));
  EXPECT_EQ(ends.at("WORKS_AT").targets, (std::set<std::string>{"Agency", "Company"}));
  EXPECT_EQ(ends.at("PINGS").targets, (std::set<std::string>{"Bot"}));
}

}  // namespace
}  // namespace tovlex
