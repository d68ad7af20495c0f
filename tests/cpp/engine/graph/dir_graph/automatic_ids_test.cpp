#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "dir_graph_fixture.h"
#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex {
namespace automatic_ids_test {

constexpr std::uint32_t kHighest = 4'294'967'295u;

Value I(std::int64_t v) { return Value::int64(v); }
Value U(std::uint32_t v) { return Value::unique_id(v); }
Value F(double v) { return Value::float64(v); }

// The ids here are added straight to the storage, as a loaded file or an older writer leaves
// them: the counter never saw them.
TEST(AutomaticIds, StayAboveEveryIdTheTypeHolds) {
  struct Case {
    const char* name;
    std::vector<Value> held;  // ids of the type's nodes
    std::uint32_t counter;    // the type's counter before
    std::optional<std::uint32_t> want;
  };
  const std::vector<Case> cases = {
      {"a type without nodes", {}, 0, 0},
      {"UniqueIds", {U(5), U(2)}, 0, 6},
      {"integers", {I(1), I(2), I(41)}, 0, 42},
      {"an integral float equals a UniqueId", {F(7.0), I(1)}, 0, 8},
      {"ids no UniqueId equals leave the node bound",
       {F(7.5), I(-3), I(5'000'000'000), Value::string("x9")}, 0, 4},
      {"a repeated id", {I(9), I(9)}, 0, 10},
      {"the counter above them", {I(3)}, 50, 50},
      {"the node bound above them", {I(0), Value::null(), Value::null(), Value::null()}, 0, 4},
      {"the highest id there is", {I(1), U(kHighest)}, 7, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirGraph g;
    for (const Value& id : c.held) testing::add_node(g, "T", id);
    g.next_auto_ids["T"] = c.counter;
    EXPECT_EQ(g.take_automatic_id("T"), c.want);
    // The counter moves past a handed-out id and stays put when none could be given.
    EXPECT_EQ(g.next_auto_id("T"), c.want ? *c.want + 1 : c.counter);
    if (c.want) {
      EXPECT_EQ(g.take_automatic_id("T"), *c.want + 1);
    }
  }
}

TEST(AutomaticIds, OnlyTheTypesOwnIdsAndTheCounterCount) {
  DirGraph g;
  testing::add_node(g, "Other", I(100));
  testing::add_node(g, "T", I(1));
  // Another type's ids do not lift this type's ids; the node bound (2) and T's id 1 do.
  EXPECT_EQ(g.take_automatic_id("T"), 2u);
  EXPECT_EQ(g.take_automatic_id("Other"), 101u);
  // Each type keeps its own counter: Other's 101 does not lift T.
  EXPECT_EQ(g.take_automatic_id("T"), 3u);
  // A saturated counter hands out the highest id while the type does not hold it yet; the
  // other type goes on from its own counter.
  g.next_auto_ids["T"] = kHighest;
  EXPECT_EQ(g.take_automatic_id("T"), kHighest);
  EXPECT_EQ(g.next_auto_id("T"), kHighest);
  EXPECT_EQ(g.take_automatic_id("Other"), 102u);
}

// An id written into one type, up to the highest there is, leaves every other type's automatic
// ids where they were.
TEST(AutomaticIds, AWrittenIdMovesOnlyItsOwnType) {
  for (const Value& id : {U(kHighest), I(4'000'000'000), I(kHighest)}) {
    SCOPED_TRACE(id.to_display_string());
    DirGraph g;
    testing::add_node(g, "G", id);
    g.note_written_id("G", id);
    EXPECT_EQ(g.next_auto_id("A"), 0u);
    for (std::uint32_t want : {1u, 2u, 3u}) {
      EXPECT_EQ(g.take_automatic_id("A"), want);
      testing::add_node(g, "A", U(want));
    }
    EXPECT_EQ(g.take_automatic_id("B"), 4u);
  }
}

TEST(AutomaticIds, WrittenIdsMoveTheCounter) {
  struct Case {
    Value id;
    std::uint32_t want;
  };
  const std::vector<Case> cases = {
      {U(41), 42},          {I(41), 42},
      {I(-5), 10},          {I(5'000'000'000), 10},
      {F(70.0), 10},        {Value::string("99"), 10},
      {I(3), 10},           {U(kHighest), kHighest},
  };
  for (const Case& c : cases) {
    DirGraph g;
    g.next_auto_ids["T"] = 10;
    g.note_written_id("T", c.id);
    EXPECT_EQ(g.next_auto_id("T"), c.want) << c.id.to_display_string();
    EXPECT_FALSE(g.next_auto_ids.contains("U"));
  }
}

}  // namespace automatic_ids_test
}  // namespace tovlex
