// The one-pointer binding list keeps what rows do with their lists: entries in order through
// growth, copies that own their entries, erasing and inserting in the middle, an entry appended
// from the list itself while it grows, and the texts and lists entries hold.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/languages/cypher/executor/binding_list.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {
namespace {

using Values = NamedBindings<Value>;

std::vector<std::string> names_of(const Values& list) {
  std::vector<std::string> out;
  for (const auto& b : list) out.push_back(b.name);
  return out;
}

// Names long enough to live outside the string's own bytes, so that a lost move or a double
// free shows under the sanitizers.
std::string long_name(int i) { return "a binding name past the short form " + std::to_string(i); }

TEST(BindingList, EmptyListsHoldNoBlockAndRowsStayFourPointers) {
  Values empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.capacity(), 0u);
  EXPECT_EQ(empty.begin(), empty.end());
  EXPECT_EQ(sizeof(ResultRow), 4 * sizeof(void*));
}

TEST(BindingList, EntriesKeepTheirOrderAndValuesThroughGrowthCopiesAndMoves) {
  Values list;
  for (int i = 0; i < 40; ++i) list.push_back({long_name(i), Value::string(long_name(i * 7))});
  ASSERT_EQ(list.size(), 40u);
  Values copy = list;
  EXPECT_EQ(copy, list);
  EXPECT_EQ(copy.capacity(), copy.size());
  copy[3].value = Value::int64(3);
  EXPECT_EQ(list[3].value, Value::string(long_name(21)));
  Values moved = std::move(copy);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved list is empty
  EXPECT_EQ(moved[3].value, Value::int64(3));
  EXPECT_EQ(moved[39].name, long_name(39));
  moved = list;
  EXPECT_EQ(moved, list);
}

TEST(BindingList, ErasingInsertingAndAssigningKeepTheRestInOrder) {
  Values list;
  for (int i = 0; i < 6; ++i) list.push_back({long_name(i), Value::int64(i)});
  list.erase(list.begin() + 1);
  list.erase(list.begin() + 2, list.begin() + 4);
  EXPECT_EQ(names_of(list), (std::vector<std::string>{long_name(0), long_name(2), long_name(5)}));
  list.insert(list.begin() + 1, {long_name(9), Value::int64(9)});
  EXPECT_EQ(names_of(list),
            (std::vector<std::string>{long_name(0), long_name(9), long_name(2), long_name(5)}));
  EXPECT_EQ(erase_if(list, [](const auto& b) { return b.value.as_int64() % 2 == 0; }), 2u);
  EXPECT_EQ(names_of(list), (std::vector<std::string>{long_name(9), long_name(5)}));
  Values other;
  other.assign(list.begin(), list.end());
  EXPECT_EQ(other, list);
  list.pop_back();
  list.resize(3);
  EXPECT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[2].name.empty());
  list.clear();
  EXPECT_TRUE(list.empty());
}

TEST(BindingList, AnEntryAppendedFromTheListItselfSurvivesItsGrowth) {
  Values list;
  list.push_back({long_name(1), Value::string(long_name(2))});
  // Each push at full capacity reads the entry it copies out of the block it replaces.
  for (int i = 0; i < 10; ++i) list.push_back(list.front());
  for (const auto& b : list) {
    EXPECT_EQ(b.name, long_name(1));
    EXPECT_EQ(b.value, Value::string(long_name(2)));
  }
}

TEST(BindingList, RowsBindReplaceAndCompareAsBefore) {
  ResultRow row;
  row.bind_node("n", 4);
  row.bind_value(long_name(1), Value::int64(1));
  row.bind_value(long_name(1), Value::int64(2));
  row.bind_node("m", 5);
  EXPECT_EQ(row.node_binding("n"), 4u);
  EXPECT_EQ(row.node_binding("m"), 5u);
  ASSERT_NE(row.projected_value(long_name(1)), nullptr);
  EXPECT_EQ(*row.projected_value(long_name(1)), Value::int64(2));
  EXPECT_EQ(row.projected.size(), 1u);
  ResultRow copy = row;
  EXPECT_EQ(copy, row);
  copy.bind_node("n", 6);
  EXPECT_NE(copy, row);
}

}  // namespace
}  // namespace tovlex::cypher
