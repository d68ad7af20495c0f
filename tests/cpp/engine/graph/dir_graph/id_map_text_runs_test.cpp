// IdMap::add_new_texts, from_distinct_texts and renumber_nodes: a run of text ids added in one
// call (the ids fetched ahead of their inserts, or inserted in the order of their places in the
// table) must leave the map add() would leave one id at a time, and find a repeated id wherever
// it sits in the run.
#include "engine/graph/dir_graph/id_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovlex {
namespace {

using Texts = std::vector<std::optional<std::string>>;

Texts numbered(std::size_t n) {
  Texts out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back("k" + std::to_string(i));
  return out;
}

TEST(IdMapTextRuns, AddsEveryPresentIdUnderTheNextNode) {
  // Missing cells take no node; runs shorter and longer than the ids fetched ahead.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    Texts ids = numbered(n);
    for (std::size_t i = 0; i < n; i += 7) ids[i].reset();
    IdMap map;
    EXPECT_EQ(map.add_new_texts(ids, 5), std::nullopt) << n;
    std::uint32_t next = 5;
    std::size_t present = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const Value id = Value::string("k" + std::to_string(i));
      if (!ids[i]) {
        EXPECT_FALSE(map.contains(id)) << n << " " << i;
        continue;
      }
      EXPECT_EQ(map.find(id), next++) << n << " " << i;
      ++present;
    }
    EXPECT_EQ(map.size(), present);
    EXPECT_FALSE(map.has_repeats());
  }
}

TEST(IdMapTextRuns, StopsAtTheFirstIdAlreadyHeld) {
  struct Case {
    std::size_t n;
    std::size_t repeat_at;  // ids[repeat_at] becomes a copy of ids[copy_of]
    std::size_t copy_of;
  };
  // Next to each other, inside the ids fetched ahead, just past them, and far apart.
  for (const Case c : {Case{10, 1, 0}, Case{40, 9, 3}, Case{40, 19, 2}, Case{5000, 4999, 0},
                       Case{5000, 2500, 2499}}) {
    Texts ids = numbered(c.n);
    ids[c.repeat_at] = ids[c.copy_of];
    IdMap map;
    EXPECT_EQ(map.add_new_texts(ids, 0), c.repeat_at) << c.repeat_at;
    // The ids before it are in, under their own rows; it and the ids after it are not.
    EXPECT_EQ(map.size(), c.repeat_at);
    EXPECT_EQ(map.find(Value::string(*ids[c.copy_of])), c.copy_of);
    if (c.repeat_at + 1 < c.n) {
      EXPECT_FALSE(map.contains(Value::string(*ids[c.repeat_at + 1])));
    }
    EXPECT_FALSE(map.has_repeats());
  }
}

TEST(IdMapTextRuns, StopsAtAnIdTheMapHeldBefore) {
  IdMap map;
  map.add(Value::string("k30"), 99);
  map.add(Value::int64(7), 98);
  Texts ids = numbered(50);
  EXPECT_EQ(map.add_new_texts(ids, 0), 30u);
  EXPECT_EQ(map.find(Value::string("k30")), 99u);
  EXPECT_EQ(map.find(Value::string("k29")), 29u);
  EXPECT_EQ(map.find(Value::int64(7)), 98u);
  EXPECT_EQ(map.size(), 32u);
}

TEST(IdMapTextRuns, TextsAreKeysOfTheirOwnKind) {
  // "5" is no integer 5: both stay, as with add().
  IdMap map;
  map.add(Value::int64(5), 0);
  map.add(Value::unique_id(6), 1);
  const Texts ids{std::string("5"), std::string("6"), std::string("")};
  EXPECT_EQ(map.add_new_texts(ids, 2), std::nullopt);
  EXPECT_EQ(map.find(Value::int64(5)), 0u);
  EXPECT_EQ(map.find(Value::unique_id(6)), 1u);
  EXPECT_EQ(map.find(Value::string("5")), 2u);
  EXPECT_EQ(map.find(Value::string("6")), 3u);
  EXPECT_EQ(map.find(Value::string("")), 4u);
}

TEST(IdMapTextRuns, DistinctTextsOfEverySizeAreFoundByValue) {
  // Below and above the size from which the ids are inserted in table order.
  for (std::size_t n : {0u, 3u, 1000u, 300000u}) {
    Texts ids = numbered(n);
    for (std::size_t i = 0; i < n; i += 11) ids[i].reset();
    std::optional<IdMap> map = IdMap::from_distinct_texts(ids);
    ASSERT_TRUE(map) << n;
    std::uint32_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const Value id = Value::string("k" + std::to_string(i));
      if (!ids[i]) {
        ASSERT_FALSE(map->contains(id)) << n << " " << i;
        continue;
      }
      ASSERT_EQ(map->find(id), next++) << n << " " << i;
    }
    EXPECT_EQ(map->size(), next);
    EXPECT_FALSE(map->contains(Value::string("absent")));
    // Later adds and removals work on the built map as on any other.
    map->add(Value::string("new"), 7);
    EXPECT_EQ(map->find(Value::string("new")), 7u);
    if (n > 1) {
      EXPECT_TRUE(map->erase_if_node(Value::string("k1"), 0));
      EXPECT_FALSE(map->contains(Value::string("k1")));
    }
  }
}

TEST(IdMapTextRuns, DistinctTextsRefuseARepeatAnywhere) {
  for (std::size_t n : {40u, 300000u}) {
    for (const auto& [r, s] : {std::pair<std::size_t, std::size_t>{1, 0}, {n - 1, 0},
                               {n / 2, n / 2 - 1}, {n - 1, n - 2}}) {
      Texts ids = numbered(n);
      ids[r] = ids[s];
      EXPECT_FALSE(IdMap::from_distinct_texts(ids)) << n << " " << r;
    }
  }
  // The empty text is an id like any other: twice is a repeat.
  Texts empty{std::string(), std::nullopt, std::string()};
  EXPECT_FALSE(IdMap::from_distinct_texts(empty));
}

TEST(IdMapTextRuns, RenumberingReachesEveryPart) {
  // Dense slots, general keys and the further nodes of a repeated id.
  IdMap map;
  for (std::int64_t i = 0; i < 4; ++i) map.add(Value::int64(i), static_cast<std::uint32_t>(i));
  map.add(Value::string("a"), 4);
  map.add(Value::string("a"), 5);
  map.add(Value::float64(2.5), 6);
  const std::vector<std::uint32_t> nodes{70, 71, 72, 73, 74, 75, 76};
  map.renumber_nodes(nodes);
  for (std::int64_t i = 0; i < 4; ++i) EXPECT_EQ(map.find(Value::int64(i)), 70 + i);
  std::vector<std::uint32_t> all;
  map.find_all(Value::string("a"), all);
  EXPECT_EQ(all, (std::vector<std::uint32_t>{74, 75}));
  EXPECT_EQ(map.find(Value::float64(2.5)), 76u);
  EXPECT_EQ(map.size(), 7u);
}

TEST(IdMapTextRuns, RenumberingRefusesANodeOutsideTheRun) {
  IdMap map;
  map.add(Value::string("a"), 3);
  const std::vector<std::uint32_t> nodes{10, 11};
  EXPECT_ANY_THROW(map.renumber_nodes(nodes));
}

}  // namespace
}  // namespace tovlex
