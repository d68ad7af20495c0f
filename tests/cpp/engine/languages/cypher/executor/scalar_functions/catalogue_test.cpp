/*
 * Pins the function catalogue row by row, so that a change to a name, alias, category, signature
 * or count has to be made here too. The tests read the same table through two views:
 * function_catalogue(), which keeps table order with each category in one block, and
 * function_catalogue_by_name(), which hands out pointers to rows sorted by name. Some tests
 * compare against literal copies of the rows, others check rules that hold for each row, such as
 * unique names and a fixed signature notation. The tests share no state and can run in any order,
 * but adding a row means updating the category counts, the total of 127 and the full list
 * together.
 */
#include "engine/languages/cypher/executor/scalar_functions/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>

namespace tovlex::cypher {
namespace {

// Checks both the order of the categories and how many rows each has. The rows are folded into
// runs of equal category, so the result has one pair per block rather than one per category name.
TEST(ScalarCatalogue, CategoriesInTableOrder) {
  const std::vector<std::pair<std::string, int>> want = {
      {"string", 18},     {"numeric", 24}, {"temporal", 12},  {"graph", 14},   {"collection", 7},
      {"spatial", 16},    {"timeseries", 10}, {"vector", 3}, {"utility", 11}, {"aggregate", 12}};
  std::vector<std::pair<std::string, int>> got;
  for (const FunctionCatalogueEntry& e : function_catalogue()) {
    // A new run starts whenever the category differs from the previous row's. A row placed outside
    // its block therefore shows up as extra pairs: a numeric row among the string rows would give
    // string, numeric, string, numeric instead of string, numeric.
    if (got.empty() || got.back().first != e.category) got.emplace_back(e.category, 0);
    ++got.back().second;
  }
  EXPECT_EQ(got, want);
  // The ten counts above add up to this total: 18 + 24 + 12 + 14 + 7 + 16 + 10 + 3 + 11 + 12 =
  // 127.
  EXPECT_EQ(function_catalogue().size(), 127u);
}

TEST(ScalarCatalogue, NamesAndAliasesAreUniqueAndRowsComplete) {
  // One set holds names and aliases together, so an alias that equals another row's name fails
  // just as two equal names do. insert() reports through its second member whether the text was
  // new.
  std::set<std::string> seen;
  for (const FunctionCatalogueEntry& e : function_catalogue()) {
    EXPECT_TRUE(seen.insert(std::string(e.name)).second) << e.name;
    for (std::string_view a : e.aliases()) EXPECT_TRUE(seen.insert(std::string(a)).second) << a;
    EXPECT_FALSE(e.description.empty()) << e.name;
    // The signature starts with the call of the displayed name and states a result type.
    EXPECT_EQ(e.signature.substr(0, e.name.size() + 1), std::string(e.name) + "(") << e.name;
    // The closing bracket, the spaces and the double colon are searched as one piece, because " ::
    // " alone also occurs inside argument lists. The signature test below relies on the same piece
    // to find where the arguments end.
    EXPECT_NE(e.signature.find(") :: "), std::string_view::npos) << e.name;
  }
}

TEST(ScalarCatalogue, ShowFunctionsOrder) {
  const auto rows = function_catalogue_by_name();
  // This stops the test on a wrong size, since the slices below step five names in from the front
  // and four back from the end.
  ASSERT_EQ(rows.size(), 127u);
  std::vector<std::string_view> names;
  for (const auto* r : rows) names.push_back(r->name);
  EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.begin() + 5),
            (std::vector<std::string_view>{"abs", "acos", "add_days", "add_months", "add_years"}));
  // The tail shows the order at work: valid_at and valid_during come before variance because 'l'
  // sorts before 'r', and variance comes before vector_score because 'a' sorts before 'e'.
  EXPECT_EQ(std::vector<std::string_view>(names.end() - 4, names.end()),
            (std::vector<std::string_view>{"valid_at", "valid_during", "variance", "vector_score"}));
  // Byte order: a name sorts right before the longer names it prefixes.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Gives a name's index in the sorted listing. A missing name gives the index of the end, 127,
  // which is why the checks below compare against 127 to prove that a row is there.
  const auto pos = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  // Adjacent positions prove more than sortedness: no other name may fall between a name and its
  // dotted extension.
  EXPECT_EQ(pos("duration") + 1, pos("duration.between"));
  // time and localtime are one function but two rows.
  EXPECT_LT(pos("time"), 127);
  EXPECT_LT(pos("localtime"), 127);
}

// Compares signature and description word for word for a sample of rows, picked across the
// categories and covering notations such as optional arguments, alternatives, variadic arguments
// and empty argument lists.
TEST(ScalarCatalogue, QuotedRows) {
  std::map<std::string_view, const FunctionCatalogueEntry*> by_name;
  // The map keeps views and pointers into the catalogue and uses them after the loop, so the rows
  // must outlive the call that returned them.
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
    // The lookup has to be checked first: operator[] on an absent name would insert a null
    // pointer, and the next line would dereference it.
    ASSERT_TRUE(by_name.count(r.name)) << r.name;
    EXPECT_EQ(by_name[r.name]->signature, r.signature);
    EXPECT_EQ(by_name[r.name]->description, r.description);
  }
  // Aliases are compared as a sequence, so their order counts as well as their spelling.
  EXPECT_EQ(by_name["avg"]->aliases(), (std::vector<std::string_view>{"mean", "average"}));
  // The catalogue files embedding under utility, although the dispatcher serves it from a family
  // of its own. The dispatch tests carry an exception for this one name.
  EXPECT_EQ(by_name["embedding"]->category, "utility");
  EXPECT_TRUE(by_name["pi"]->aliases().empty());
}

// Every row's name, aliases and category, in table order. A misspelt name, a lost alias, a row
// moved to another category or two rows swapped all show up here.
TEST(ScalarCatalogue, EveryRowNameAliasesAndCategoryInOrder) {
  // One expected row. An empty alias list is an expectation too: an alias added to the catalogue
  // must be added here.
  struct Row {
    const char* category;
    const char* name;
    std::vector<std::string_view> aliases;
  };
  // The position in this list is part of the expectation, because it is compared index by index
  // with the catalogue. A new row goes at the same place in both; put anywhere else, it makes each
  // row between the two places fail as well.
  const std::vector<Row> want = {
      {"string", "toUpper", {"toUpperCase"}},
      {"string", "toLower", {"toLowerCase"}},
      {"string", "toString", {}},
      {"string", "text_edit_distance", {}},
      {"string", "text_normalize", {}},
      {"string", "text_jaccard", {}},
      {"string", "text_ngrams", {}},
      {"string", "text_contains_any", {}},
      {"string", "text_starts_with_any", {}},
      {"string", "text_match_regex", {}},
      {"string", "split", {}},
      {"string", "replace", {}},
      {"string", "substring", {}},
      {"string", "left", {}},
      {"string", "right", {}},
      {"string", "trim", {"btrim"}},
      {"string", "ltrim", {}},
      {"string", "rtrim", {}},
      {"numeric", "toInteger", {"toInt"}},
      {"numeric", "toFloat", {}},
      {"numeric", "abs", {}},
      {"numeric", "ceil", {"ceiling"}},
      {"numeric", "floor", {}},
      {"numeric", "round", {}},
      {"numeric", "sqrt", {}},
      {"numeric", "sign", {}},
      {"numeric", "log", {"ln"}},
      {"numeric", "log10", {}},
      {"numeric", "exp", {}},
      {"numeric", "pow", {"power"}},
      {"numeric", "pi", {}},
      {"numeric", "sin", {}},
      {"numeric", "cos", {}},
      {"numeric", "tan", {}},
      {"numeric", "asin", {}},
      {"numeric", "acos", {}},
      {"numeric", "atan", {}},
      {"numeric", "atan2", {}},
      {"numeric", "cot", {}},
      {"numeric", "haversin", {}},
      {"numeric", "degrees", {}},
      {"numeric", "radians", {}},
      {"temporal", "date", {}},
      {"temporal", "datetime", {}},
      {"temporal", "date_diff", {"datediff"}},
      {"temporal", "duration", {}},
      {"temporal", "duration.between", {}},
      {"temporal", "add_days", {}},
      {"temporal", "add_months", {}},
      {"temporal", "add_years", {}},
      {"temporal", "date_truncate", {}},
      {"temporal", "localdatetime", {}},
      {"temporal", "localtime", {}},
      {"temporal", "time", {}},
      {"graph", "nodes", {}},
      {"graph", "relationships", {"rels"}},
      {"graph", "type", {}},
      {"graph", "elementId", {}},
      {"graph", "id", {}},
      {"graph", "shortest_path_length", {}},
      {"graph", "degree", {}},
      {"graph", "inDegree", {}},
      {"graph", "outDegree", {}},
      {"graph", "labels", {}},
      {"graph", "keys", {}},
      {"graph", "properties", {}},
      {"graph", "startNode", {"start_node"}},
      {"graph", "endNode", {"end_node"}},
      {"collection", "size", {}},
      {"collection", "length", {}},
      {"collection", "coalesce", {}},
      {"collection", "reverse", {}},
      {"collection", "head", {}},
      {"collection", "last", {}},
      {"collection", "range", {}},
      {"spatial", "point", {}},
      {"spatial", "distance", {}},
      {"spatial", "contains", {}},
      {"spatial", "intersects", {}},
      {"spatial", "centroid", {}},
      {"spatial", "area", {}},
      {"spatial", "perimeter", {}},
      {"spatial", "latitude", {}},
      {"spatial", "longitude", {}},
      {"spatial", "geom_buffer", {}},
      {"spatial", "geom_convex_hull", {}},
      {"spatial", "geom_union", {}},
      {"spatial", "geom_intersection", {}},
      {"spatial", "geom_difference", {}},
      {"spatial", "geom_is_valid", {}},
      {"spatial", "geom_length", {}},
      {"timeseries", "ts_at", {}},
      {"timeseries", "ts_sum", {}},
      {"timeseries", "ts_avg", {}},
      {"timeseries", "ts_min", {}},
      {"timeseries", "ts_max", {}},
      {"timeseries", "ts_count", {}},
      {"timeseries", "ts_first", {}},
      {"timeseries", "ts_last", {}},
      {"timeseries", "ts_delta", {}},
      {"timeseries", "ts_series", {}},
      {"vector", "dot", {}},
      {"vector", "cosine", {}},
      {"vector", "norm", {}},
      {"utility", "vector_score", {}},
      {"utility", "embedding_norm", {}},
      {"utility", "embedding", {}},
      {"utility", "text_bm25", {}},
      {"utility", "score_fuse", {}},
      {"utility", "text_score", {}},
      {"utility", "randomUUID", {}},
      {"utility", "rand", {"random"}},
      {"utility", "valid_at", {}},
      {"utility", "valid_during", {}},
      {"utility", "parse_json", {"from_json"}},
      {"aggregate", "count", {}},
      {"aggregate", "sum", {}},
      {"aggregate", "avg", {"mean", "average"}},
      {"aggregate", "min", {}},
      {"aggregate", "max", {}},
      {"aggregate", "collect", {}},
      {"aggregate", "stdev", {"std"}},
      {"aggregate", "variance", {"var_samp"}},
      {"aggregate", "median", {}},
      {"aggregate", "mode", {}},
      {"aggregate", "percentile_cont", {}},
      {"aggregate", "percentile_disc", {}},
  };
  const auto rows = function_catalogue();
  // Sizes must agree before the loop, which indexes both lists with the same i.
  ASSERT_EQ(rows.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Names the row in each failure message, since the three checks below would otherwise print
    // only the differing values.
    SCOPED_TRACE(::testing::Message() << "row " << i << " (" << want[i].name << ")");
    EXPECT_EQ(rows[i].name, want[i].name);
    EXPECT_EQ(rows[i].category, want[i].category);
    EXPECT_EQ(rows[i].aliases(), want[i].aliases);
  }
}

// Signatures keep to one notation: balanced brackets, every argument and the result carry a
// type made only of the known type words, and no stray whitespace leaks into the listing.
TEST(ScalarCatalogue, SignaturesUseOnlyKnownTypeWords) {
  // The complete vocabulary for types. A signature that introduces a new type word fails until the
  // word is added here. Composite types need no entry of their own: LIST<FLOAT> is read as the two
  // words LIST and FLOAT.
  const std::set<std::string> type_words = {
      "STRING", "INTEGER", "FLOAT", "NUMBER", "BOOLEAN", "ANY", "MAP", "LIST",
      "NODE", "RELATIONSHIP", "PATH", "DATE", "DATETIME", "DURATION", "POINT", "GEOMETRY",
      "PROPERTY"};
  for (const FunctionCatalogueEntry& e : function_catalogue()) {
    SCOPED_TRACE(std::string(e.name));
    const std::string sig(e.signature);
    // Depth counters, one for each kind of bracket: an opening bracket adds one and a closing one
    // takes one away.
    int paren = 0, angle = 0, square = 0;
    for (char c : sig) {
      paren += c == '(' ? 1 : c == ')' ? -1 : 0;
      angle += c == '<' ? 1 : c == '>' ? -1 : 0;
      square += c == '[' ? 1 : c == ']' ? -1 : 0;
      // Depth is checked after each character, not just at the end. Text such as ")(" ends at zero
      // but drops to -1 on its first character, and only this check catches it.
      EXPECT_GE(paren, 0);
      EXPECT_GE(angle, 0);
      EXPECT_GE(square, 0);
    }
    EXPECT_EQ(paren, 0);
    EXPECT_EQ(angle, 0);
    EXPECT_EQ(square, 0);
    EXPECT_EQ(sig.find("  "), std::string::npos);
    EXPECT_NE(sig.back(), ' ');
    // A description has to stay on one line of the listing.
    EXPECT_EQ(e.description.find('\n'), std::string_view::npos);
    // Every upper-case word is a type word.
    for (std::size_t i = 0; i < sig.size();) {
      // A word starts at a capital that does not follow a letter or digit. This keeps the capitals
      // inside function names out: the U in toUpper follows an 'o', and each letter of UUID in
      // randomUUID follows another letter.
      if (sig[i] >= 'A' && sig[i] <= 'Z' && (i == 0 || !std::isalnum(static_cast<unsigned char>(sig[i - 1])))) {
        std::size_t j = i;
        while (j < sig.size() && ((sig[j] >= 'A' && sig[j] <= 'Z') || sig[j] == '_')) ++j;
        // A run of capitals that goes straight on into a lower-case letter is an ordinary
        // capitalised word, not a type word, and is passed over. The size test comes first because
        // a run may reach the end of the text, as FLOAT does in "rand() :: FLOAT".
        if (j == sig.size() || !std::islower(static_cast<unsigned char>(sig[j]))) {
          EXPECT_TRUE(type_words.count(sig.substr(i, j - i))) << sig.substr(i, j - i);
        }
        // Continues behind the run. j is at least i + 1 here, as the character at i is itself a
        // capital, so the loop always moves forward. In LIST<FLOAT> the scan resumes at '<', steps
        // over it, and starts a new word at F.
        i = j;
      } else {
        ++i;
      }
    }
    // Each argument of a non-empty list is "name :: TYPE".
    const std::size_t open = sig.find('(');
    // The first bracket that is followed by a result type ends the argument list.
    const std::size_t close = sig.find(") :: ");
    ASSERT_NE(close, std::string::npos);
    // Cuts out the text between the brackets. For "rand() :: FLOAT" the brackets are at 4 and 5,
    // so the length is 5 - 4 - 1 = 0 and the argument check is skipped.
    const std::string args = sig.substr(open + 1, close - open - 1);
    if (!args.empty()) {
      EXPECT_NE(args.find(" :: "), std::string::npos) << args;
    }
  }
}

}  // namespace
}  // namespace tovlex::cypher
