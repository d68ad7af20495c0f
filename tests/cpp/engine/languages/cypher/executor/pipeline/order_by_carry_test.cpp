// The variables a RETURN keeps for the ORDER BY written directly after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/languages/cypher/executor/pipeline/clause_pipeline.h"
#include "engine/languages/cypher/parser/parser.h"

namespace tovlex::cypher::pipeline {
namespace {

// Parses `text` and gives the variables read by the ORDER BY right after the clause at index
// `clause`. Sorting makes the comparison independent of the order in which they come back.
std::vector<std::string> carried(const std::string& text, std::size_t clause) {
  std::vector<std::string> names = order_by_variables_after(parse_query(text).clauses, clause);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(OrderByCarry, OnlyTheNextOrderByCounts) {
  using Names = std::vector<std::string>;
  // Clause 0 is the MATCH and clause 1 the RETURN, so index 1 asks about what follows the RETURN.
  EXPECT_EQ(carried("MATCH (n) RETURN n.name ORDER BY n.age", 1), Names{"n"});
  // n is read by two keys but listed once.
  EXPECT_EQ(carried("MATCH (n), (m) RETURN n.name ORDER BY n.age, m.x, n.y", 1), (Names{"m", "n"}));
  EXPECT_EQ(carried("MATCH (n) RETURN n.name ORDER BY toLower(n.name) + $suffix", 1), Names{"n"});
  EXPECT_EQ(carried("MATCH (n) RETURN n.name ORDER BY 1, $p", 1), Names{});
  EXPECT_EQ(carried("MATCH (n) RETURN n.name LIMIT 1", 1), Names{});
  EXPECT_EQ(carried("MATCH (n) RETURN n.name", 1), Names{});
}

}  // namespace
}  // namespace tovlex::cypher::pipeline
