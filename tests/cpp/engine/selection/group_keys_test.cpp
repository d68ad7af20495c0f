/*
 * Checks how groups, connections and computed values get unique text keys when their labels
 * repeat. One entry keeps the plain label and the others get _2, _3 and so on, ranked by what the
 * entries hold, not by where they stand in the input. Keys come back in input order, and both
 * reserved names and labels already present are avoided when a number is added.
 */
#include "engine/selection/group_keys.h"

#include <gtest/gtest.h>

#include <optional>

namespace tovlex {
namespace group_keys_test {

using Parents = std::vector<std::optional<std::uint32_t>>;

// The ranking callback receives two input positions and compares their parents. An empty optional
// orders before any value, which is why a group without a parent ranks lowest.
std::vector<std::string> keys_by_parent(std::vector<std::string> labels, Parents parents,
                                        std::vector<std::string> reserved = {}) {
  return unique_group_keys(labels, reserved, [&](std::size_t a, std::size_t b) {
    return parents[a] < parents[b];
  });
}

TEST(GroupKeys, RepeatedLabelsAreNumberedByContentNotByInputOrder) {
  struct Case {
    std::vector<std::string> labels;
    Parents parents;
    std::vector<std::string> reserved;
    std::vector<std::string> expected;
  };
  // In the case with A, A and A_2 all parents are equal, so the first A keeps its label. The
  // second would become A_2, but the third entry is labelled so, and it moves on to A_3.
  const Case cases[] = {
      {{}, {}, {}, {}},
      {{"B", "A"}, {1, 2}, {}, {"B", "A"}},
      // The lower parent keeps the plain label; a group without a parent counts lowest.
      {{"A", "A"}, {9, 4}, {}, {"A_2", "A"}},
      {{"A", "A"}, {7, std::nullopt}, {}, {"A_2", "A"}},
      // A generated key never takes a label some entry has.
      {{"A", "A", "A_2"}, {1, 1, 1}, {}, {"A", "A_3", "A_2"}},
      // A reserved key is never handed out, not even to an entry labelled with it.
      {{"p"}, {1}, {"p"}, {"p_2"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keys_by_parent(c.labels, c.parents, c.reserved), c.expected);
  }
}

TEST(GroupKeys, GroupsOfTitlesRankTiesByTheirRows) {
  std::vector<GroupedRows> groups{
      {"A", 1, {{Value::string("b")}}},
      {"A", 2, {{Value::string("a")}, {Value::string("z")}}},
  };
  // Both groups are labelled A. The second one's first row, "a", sorts before "b", so it keeps the
  // plain label although it comes later and has more rows.
  EXPECT_EQ(row_group_keys(groups), (std::vector<std::string>{"A_2", "A"}));
}

TEST(GroupKeys, ConnectionsAreKeyedPerTypeByTheOtherNode) {
  auto entry = [](std::string type, std::int64_t id) {
    return ConnectionInfo{std::move(type), Value::int64(id), Value::int64(id), {}, std::nullopt};
  };
  std::vector<ConnectionInfo> entries{entry("R", 3), entry("R", 1), entry("Q", 9), entry("R", 2),
                                      entry("Q", 8)};
  // The last Q entry is the only one given a title; the rest fall back to "Unknown".
  entries[4].other_title = Value::string("Bob");
  auto typed = connections_by_type(entries);
  ASSERT_EQ(typed.size(), 2u);
  // Types come out in name order, Q before R, although an R entry was first. Numbering restarts
  // per type, so Q has its own plain "Unknown".
  EXPECT_EQ(typed[0].first, "Q");
  EXPECT_EQ(typed[0].second[0].key, "Unknown");
  EXPECT_EQ(typed[0].second[1].key, "Bob");
  EXPECT_EQ(typed[1].first, "R");
  std::vector<std::string> keys;
  for (const KeyedConnection& k : typed[1].second) keys.push_back(k.key);
  // Entries keep their order; the numbering follows the other nodes' ids.
  EXPECT_EQ(keys, (std::vector<std::string>{"Unknown_3", "Unknown", "Unknown_2"}));
}

TEST(GroupKeys, NodesNeverTakeAKeyTheTargetHolds) {
  std::vector<NodeConnections> nodes{{"parent_title", "T", Value::int64(1), {}, {}},
                                     {"x", "T", Value::int64(2), {}, {}}};
  const std::vector<std::string> reserved{"parent_title", "parent_id"};
  // A reserved key is avoided even by the only entry with that label.
  EXPECT_EQ(node_connection_keys(nodes, reserved),
            (std::vector<std::string>{"parent_title_2", "x"}));
}

TEST(GroupKeys, ComputedValuesAreKeyedByTitleParentOrPosition) {
  // The second result has no title and takes node_12 from its parent index, clashing with the
  // first one's title; the lower parent, 12 against 20, keeps the plain key. The last has neither
  // title nor parent and is named by its zero-based position.
  std::vector<ComputedValue> results(4);
  results[0].title = "node_12";
  results[0].parent_index = 20;
  results[1].parent_index = 12;
  results[2].title = "p";
  EXPECT_EQ(computed_value_keys(results),
            (std::vector<std::string>{"node_12_2", "node_12", "p", "result_3"}));
}

}  // namespace group_keys_test
}  // namespace tovlex

#include "engine/selection/name_position.h"

namespace tovlex {
namespace name_position_test {

// `from` is both input and output: a hit moves it just past the match, and a miss moves it to the
// end of the list.
TEST(NamePosition, FindsNamesFromWhereTheLastSearchStopped) {
  const std::vector<std::string> names{"a", "b", "a", "c"};
  std::size_t from = 0;
  EXPECT_EQ(position_of_name(names, from, "a"), std::optional<std::size_t>(0));
  EXPECT_EQ(from, 1u);
  // The second "a" is at index 2, but the search began at 1, so the returned position is 2 - 1 =
  // 1: it counts from the starting point.
  EXPECT_EQ(position_of_name(names, from, "a"), std::optional<std::size_t>(1));
  EXPECT_EQ(from, 3u);
  // "b" lies before the starting point and is not found again.
  EXPECT_EQ(position_of_name(names, from, "b"), std::nullopt);
  EXPECT_EQ(from, 4u);
  from = 0;
  // Searching for no name also uses up the rest of the list.
  EXPECT_EQ(position_of_name(names, from, std::nullopt), std::nullopt);
  EXPECT_EQ(from, 4u);
}

}  // namespace name_position_test
}  // namespace tovlex
