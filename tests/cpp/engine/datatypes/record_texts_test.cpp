// The small text forms and name sequences other subsystems share: blueprint expression values,
// the hashes of a vault export manifest and the names an export hands out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/datatypes/export_names.h"
#include "engine/datatypes/expr_value.h"
#include "engine/formats/json/manifest_hashes.h"
#include "engine/util/error.h"
#include "test_support/engine_error.h"

namespace tovlex {
namespace {

using test_support::engine_error;

TEST(ExprValueDisplay, EveryKindAndNesting) {
  // Strings print without quotes even inside a list, so the string x in [1, 2.5, x] cannot be told
  // from a bare word.
  const std::vector<std::pair<ExprValue, std::string>> cases = {
      {ExprValue{}, "null"},
      {ExprValue{true}, "true"},
      {ExprValue{std::int64_t{-42}}, "-42"},
      {ExprValue{2.5}, "2.5"},
      {ExprValue{std::string("x y")}, "x y"},
      {ExprValue{ExprList{}}, "[]"},
      {ExprValue{ExprList{ExprValue{std::int64_t{1}}, ExprValue{2.5}, ExprValue{std::string("x")}}},
       "[1, 2.5, x]"},
      {ExprValue{ExprList{ExprValue{ExprList{ExprValue{false}}}, ExprValue{}}}, "[[false], null]"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(value.display(), text);
}

TEST(ManifestFileHashes, PairsInKeyOrderAndTheFirstNonStringRefused) {
  // b.md occurs twice and its last value, h3, wins. The pairs come back sorted by key, not in the
  // order written.
  const auto pairs = manifest_file_hashes(R"({"b.md": "h2", "a.md": "h1", "b.md": "h3"})");
  const std::vector<std::pair<std::string, std::string>> expected = {{"a.md", "h1"},
                                                                     {"b.md", "h3"}};
  EXPECT_EQ(pairs, expected);
  EXPECT_TRUE(manifest_file_hashes("{}").empty());
  // Neither value is a string. The error names notes/x.md although z.md is written first, because
  // keys are checked in sorted order.
  const EngineError e =
      engine_error([] { manifest_file_hashes(R"({"z.md": null, "notes/x.md": 7})"); });
  EXPECT_EQ(e.message(), "`files.notes/x.md` is not a hash string");
  // An empty object is valid and yields no pairs, but an array at the top level throws.
  EXPECT_ANY_THROW(manifest_file_hashes("[]"));
}

TEST(ExportNames, ExcludingAndMapped) {
  const std::vector<std::string> first = {"b", "a"};
  const std::vector<std::string> second = {"c", "a", "d"};
  // The exclusions apply to the second list alone: a survives from first, while a and d are
  // dropped from second, leaving b, a, c.
  EXPECT_EQ(export_names_excluding(first, second, {"a", "d"}),
            (std::vector<std::string>{"b", "a", "c"}));
  // Order follows the name list, not the mapping. The unmapped a is skipped, and zz has no effect
  // because it is not among the names.
  EXPECT_EQ(export_names_mapped(second, {{"d", "D.csv"}, {"c", "C.csv"}, {"zz", "Z"}}),
            (std::vector<std::string>{"C.csv", "D.csv"}));
}

}  // namespace
}  // namespace tovlex
