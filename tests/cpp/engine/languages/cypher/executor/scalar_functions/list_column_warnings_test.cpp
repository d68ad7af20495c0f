/*
 * Fixes the exact wording of the warnings for list columns whose cells are not JSON arrays. Each
 * test passes column records and a subject text to the formatter and reads the strings it returns.
 * The sample cell is checked apart, since it is shortened by characters.
 */
#include "engine/languages/cypher/executor/scalar_functions/list_column_warnings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovlex::cypher {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A record holds the column name, the number of cells, the first row and a sample. No records give
// no warnings.
TEST(ListColumnWarnings, FormatsOneWarningPerColumnInOrder) {
  EXPECT_TRUE(format_list_column_warnings({}, "node 'Well'").empty());
  const std::vector<std::string> got = format_list_column_warnings(
      {{"tags", 3, 7, "a|b"}, {"codes", 1, 0, "x;y"}}, "fk_edge 'E' (node 'Well')");
  EXPECT_EQ(got, (std::vector<std::string>{
                     "fk_edge 'E' (node 'Well'): column 'tags' is declared list but 3 cell(s) are "
                     "not a JSON array and contain a separator ('|', ';' or ','); each was kept "
                     "whole as a one-element list. First at row 7: 'a|b'. Write list cells as "
                     "JSON arrays, e.g. [\"a\",\"b\"].",
                     "fk_edge 'E' (node 'Well'): column 'codes' is declared list but 1 cell(s) "
                     "are not a JSON array and contain a separator ('|', ';' or ','); each was "
                     "kept whole as a one-element list. First at row 0: 'x;y'. Write list cells "
                     "as JSON arrays, e.g. [\"a\",\"b\"]."}));
}

// In UTF-8 "é" takes two bytes and "日" three, so cutting at byte 80 would shorten these samples
// too early. The last sample has 79 + 3 = 82 characters and keeps the first 80.
TEST(ListColumnWarnings, SamplesAreCutAtEightyCharactersNotBytes) {
  struct Case {
    std::string sample;
    std::string shown;
  };
  const Case cases[] = {
      {repeat("a", 80), repeat("a", 80)},
      {repeat("a", 81), repeat("a", 80) + "…"},
      {repeat("é", 80), repeat("é", 80)},
      {repeat("é", 81), repeat("é", 80) + "…"},
      {repeat("日", 79) + "a,b", repeat("日", 79) + "a…"},
  };
  for (const Case& c : cases) {
    const std::string text = format_list_column_warnings({{"c", 1, 1, c.sample}}, "node 'N'")[0];
    const std::string expected = "First at row 1: '" + c.shown + "'.";
    EXPECT_NE(text.find(expected), std::string::npos) << c.sample;
  }
}

}  // namespace
}  // namespace tovlex::cypher
