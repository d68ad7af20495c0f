#include "engine/languages/cypher/executor/scalar_functions/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace tovlex::cypher {
namespace {

TEST(ScalarCatalogue, CategoriesInTableOrder) {
  const std::vector<std::pair<std::string, int>> want = {
      {"string", 18},     {"numeric", 24}, {"temporal", 12},  {"graph", 14},   {"collection", 7},
      {"spatial", 16},    {"timeseries", 10}, {"vector", 3}, {"utility", 11}, {"aggregate", 12}};
  std::vector<std::pair<std::string, int>> got;
  for (const FunctionCatalogueEntry& e : function_catalogue()) {
    if (got.empty() || got.back().first != e.category) got.emplace_back(e.category, 0);
    ++got.back().second;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(function_catalogue().size(), 127u);
}

TEST(ScalarCatalogue, NamesAndAliasesAreUniqueAndRowsComplete) {
  std::set<std::string> seen;
  for (const FunctionCatalogueEntry& e : function_catalogue()) {
    EXPECT_TRUE(seen.insert(std::string(e.name)).second) << e.name;
    for (std::string_view a : e.aliases()) EXPECT_TRUE(seen.insert(std::string(a)).second) << a;
    EXPECT_FALSE(e.description.empty()) << e.name;
    // The signature starts with the call of the displayed name and states a result type.
    EXPECT_EQ(e.signature.substr(0, e.name.size() + 1), std::string(e.name) + "(") << e.name;
    EXPECT_NE(e.signature.find(") :: "), std::string_view::npos) << e.name;
  }
}

TEST(ScalarCatalogue, ShowFunctionsOrder) {
  const auto rows = function_catalogue_by_name();
  ASSERT_EQ(rows.size(), 127u);
  std::vector<std::string_view> names;
  for (const auto* r : rows) names.push_back(r->name);
  EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.begin() + 5),
            (std::vector<std::string_view>{"abs", "acos", "add_days", "add_months", "add_years"}));
  EXPECT_EQ(std::vector<std::string_view>(names.end() - 4, names.end()),
            (std::vector<std::string_view>{"valid_at", "valid_during", "variance", "vector_score"}));
  // Byte order: a name sorts right before the longer names it prefixes.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  const auto pos = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_EQ(pos("duration") + 1, pos("duration.between"));
  // time and localtime are one function but two rows.
  EXPECT_LT(pos("time"), 127);
  EXPECT_LT(pos("localtime"), 127);
}

TEST(ScalarCatalogue, QuotedRows) {
  std::map<std::string_view, const FunctionCatalogueEntry*> by_name;
  for (const FunctionCatalogueEntry& e : function_catalogue()) by_name[e.name] = &e;
  struct Row {
    const char* name;
    const char* signature;
    const char* description;
  };
  for (const Row& r : std::vector<Row>{
           {"toString", "toString(input :: ANY) :: STRING",
            "Render any value in its compact string form"},
           {"substring", "substring(input :: STRING, start :: INTEGER, length :: INTEGER?) :: STRING?",
            "Character-indexed substring from start, optionally limited to length"},
           {"text_contains_any",
            "text_contains_any(text :: STRING, needles :: LIST<STRING> | STRING...) :: BOOLEAN?",
            "True when the text contains any of the given needles"},
           {"duration.between",
            "duration.between(start :: DATE | DATETIME, end :: DATE | DATETIME) :: DURATION?",
            "The duration from one date/datetime to another"},
           {"time", "time(input :: STRING?) :: STRING",
            "Local time of day as HH:MM:SS; Tovlex has no zoned time type"},
           {"localtime", "localtime(input :: STRING?) :: STRING",
            "Local time of day as HH:MM:SS — there is no time-of-day value type"},
           {"ts_sum", "ts_sum(channel :: PROPERTY, start :: STRING?, end :: STRING?) :: FLOAT",
            "Sum of a channel over an optional date range"},
           {"geom_buffer", "geom_buffer(geometry :: GEOMETRY, meters :: FLOAT) :: STRING?",
            "Buffer a geometry by a distance in metres, as WKT"},
           {"embedding", "embedding(entity :: NODE | RELATIONSHIP, store :: STRING) :: LIST<FLOAT>?",
            "The stored embedding vector of a node or relationship, as a list of floats; null when "
            "it has none"},
           {"rand", "rand() :: FLOAT", "A random float in [0, 1)"},
           {"parse_json", "parse_json(text :: STRING?) :: ANY?",
            "Parse a JSON string into structured values; bad input is null, not an error"},
           {"percentile_disc", "percentile_disc(value :: NUMBER, percentile :: FLOAT) :: ANY?",
            "Nearest-observed percentile of numeric values"},
       }) {
    ASSERT_TRUE(by_name.count(r.name)) << r.name;
    EXPECT_EQ(by_name[r.name]->signature, r.signature);
    EXPECT_EQ(by_name[r.name]->description, r.description);
  }
  EXPECT_EQ(by_name["avg"]->aliases(), (std::vector<std::string_view>{"mean", "average"}));
  EXPECT_EQ(by_name["embedding"]->category, "utility");
  EXPECT_TRUE(by_name["pi"]->aliases().empty());
}

}  // namespace
}  // namespace tovlex::cypher
