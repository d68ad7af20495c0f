#include "engine/languages/cypher/executor/result_column.h"

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovlex::cypher {
namespace {

using Kind = ResultColumn::Kind;

ResultColumn pushed(const std::vector<Value>& cells, std::size_t from, std::size_t to) {
  ResultColumn c;
  c.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) c.push(cells[i]);
  return c;
}

// A column read in chunks and joined in order is the column its cells pushed one by one make:
// its kind, its size and every cell (tag and value), whatever the chunks' kinds are.
TEST(ResultColumnAppendTest, JoinedChunksAreTheColumnPushedCellByCell) {
  struct Case {
    std::string name;
    std::vector<Value> cells;
  };
  const std::vector<Case> cases = {
      {"ints", {Value::int64(1), Value::int64(2), Value::int64(3), Value::int64(4)}},
      {"floats", {Value::float64(0.5), Value::float64(-1.0), Value::float64(2.0), Value::float64(3)}},
      {"bools", {Value::boolean(true), Value::boolean(false), Value::boolean(true), Value::boolean(true)}},
      {"unique ids", {Value::unique_id(1), Value::unique_id(7), Value::unique_id(2), Value::unique_id(9)}},
      {"int then float late", {Value::int64(1), Value::int64(2), Value::int64(3), Value::float64(1.0)}},
      {"null first", {Value::null(), Value::int64(2), Value::int64(3), Value::int64(4)}},
      {"null last", {Value::int64(1), Value::int64(2), Value::int64(3), Value::null()}},
      {"text among ints", {Value::int64(1), Value::string("x"), Value::int64(3), Value::int64(4)}},
      {"bool then int", {Value::boolean(true), Value::boolean(false), Value::int64(0), Value::int64(1)}},
      {"all text", {Value::string("a"), Value::string("b"), Value::string("c"), Value::string("d")}},
  };
  // Chunk ends (each list cuts the four cells into chunks; an empty chunk is one of them).
  const std::vector<std::vector<std::size_t>> cuts = {
      {4}, {1, 4}, {2, 4}, {3, 4}, {1, 2, 3, 4}, {0, 2, 2, 4}, {2, 2, 4, 4}};
  for (const Case& c : cases) {
    const ResultColumn whole = pushed(c.cells, 0, c.cells.size());
    for (const std::vector<std::size_t>& ends : cuts) {
      SCOPED_TRACE(c.name + " cut at " + std::to_string(ends.front()));
      ResultColumn joined;
      joined.reserve(c.cells.size());
      std::size_t from = 0;
      for (std::size_t to : ends) {
        joined.append(pushed(c.cells, from, to));
        from = to;
      }
      EXPECT_EQ(joined.kind(), whole.kind());
      ASSERT_EQ(joined.size(), whole.size());
      for (std::size_t r = 0; r < whole.size(); ++r) {
        EXPECT_EQ(joined.at(r).tag(), whole.at(r).tag()) << r;
        EXPECT_EQ(joined.at(r), whole.at(r)) << r;
      }
    }
  }
}

TEST(ResultColumnAppendTest, NothingJoinedToNothingStaysEmpty) {
  ResultColumn c;
  c.append(ResultColumn());
  EXPECT_EQ(c.kind(), Kind::Empty);
  EXPECT_EQ(c.size(), 0u);
}

}  // namespace
}  // namespace tovlex::cypher
