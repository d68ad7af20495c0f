/*
 * Checks how a written function name finds the code that serves it. A name is normalised first,
 * then offered to the function families; a family answers with an empty optional when the name is
 * not its own, and with a value or an error when it is. Tables cover the spelling rules and the
 * error texts, and the last test walks the whole catalogue to show that the table and the families
 * agree.
 */
#include "engine/languages/cypher/executor/scalar_functions/catalogue.h"
#include "fake_function_args.h"
#include "test_support/cypher_testing_namespace.h"

namespace tovlex::cypher::testing {
namespace {

// Only ASCII letters are lowered, so the À in "ÀBS" stays while the rest changes. One leading
// "tovlex." is removed in any letter case, and just one: a doubled prefix leaves "tovlex.abs".
TEST(ScalarDispatch, NameNormalisation) {
  struct Row {
    const char* written;
    const char* normal;
  };
  for (const Row& r : std::vector<Row>{{"toupper", "toupper"},
                                       {"TOUPPER", "toupper"},
                                       {"Tovlex.ToUpper", "toupper"},
                                       {"tovlex.tovlex.abs", "tovlex.abs"},
                                       {"Duration.Between", "duration.between"},
                                       {"ÀBS", "àbs"},
                                       {"ToUpperÉ", "toupperé"},
                                       {"xtovlex.abs", "xtovlex.abs"}}) {
    EXPECT_EQ(normalise_function_name(r.written), r.normal) << r.written;
  }
}

// Errors quote the normalised name, so "tovlex.Foo" is reported as foo.
TEST(ScalarDispatch, RoutingAndRefusals) {
  run_table({
      {"TOUPPER", {S("a")}, ok(S("A"))},
      {"tovlex.toupper", {S("a")}, ok(S("A"))},
      {"TOVLEX.ABS", {I(-3)}, ok(I(3))},
      {"Duration.Between", {D("2020-01-01"), D("2020-01-02")}, ok(Value::duration(0, 1, 0))},
      {"foo", {I(1)}, err("Unknown function: foo")},
      {"Foo", {I(1)}, err("Unknown function: foo")},
      {"tovlex.Foo", {}, err("Unknown function: foo")},
      {"ÀBS", {I(1)}, err("Unknown function: àbs")},
      // an argument's failure is the call's failure, whichever family asked
      {"toUpper", {boom("Unknown function: nosuchfunction")},
       err("Unknown function: nosuchfunction")},
      {"size", {boom("inner")}, err("inner")},
      // aggregates outside RETURN/WITH are refused by name, never evaluated
      {"count", {boom()}, err("Aggregate function 'count' cannot be used outside of RETURN/WITH")},
      {"COLLECT", {I(1)}, err("Aggregate function 'collect' cannot be used outside of RETURN/WITH")},
      {"mean", {I(1)}, err("Aggregate function 'mean' cannot be used outside of RETURN/WITH")},
      {"variance", {I(1)}, err("Unknown function: variance")},
      // the spatial family checks the argument count before evaluating any argument
      {"distance", {boom()}, err("distance() requires 2 (Point, Point) or 4 (lat1, lon1, lat2, lon2) arguments")},
      // families not built yet answer clearly instead of "Unknown function"
      {"startNode", {}, ok(N())},
      {"ts_sum", {}, err("ts_sum() requires 1-3 arguments: (n.channel [, 'start'] [, 'end'])")},
      {"cosine", {}, err("cosine() requires 2 arguments: cosine(a, b)")},
      {"embedding", {}, err("embedding() requires 2 arguments: (entity, store), e.g. embedding(n, 'summary_emb')")},
      {"randomUUID", {I(1)}, err("randomUUID() takes no arguments")},
  });
}

using Family = std::optional<Value> (*)(std::string_view, FunctionArgs&);

struct NamedFamily {
  const char* serves;  // the catalogue category it serves
  // Takes a name that is already normalised.
  Family entry;
};

// Embedding stands here as a family of its own although the catalogue has no such category.
// Aggregates are the reverse: a category without a family.
const NamedFamily kFamilies[] = {
    {"string", call_string_function},         {"numeric", call_numeric_function},
    {"temporal", call_temporal_function},     {"graph", call_graph_function},
    {"collection", call_collection_function}, {"spatial", call_spatial_function},
    {"timeseries", call_timeseries_function}, {"vector", call_vector_function},
    {"embedding", call_embedding_function},   {"utility", call_utility_function},
};

// The families a name reaches: every family that does not answer "not mine".
std::vector<std::string> claimants(std::string_view name) {
  std::vector<std::string> out;
  for (const NamedFamily& f : kFamilies) {
    // Each family gets fresh, empty arguments, so nothing one family does to them can reach the
    // next.
    FakeArgs args({});
    bool claimed = true;
    try {
      // A null result still counts as claimed, as with startNode called without arguments: the
      // optional holds a value, and that value is null.
      claimed = f.entry(name, args).has_value();
    } catch (const EngineError&) {
      // An error also proves that the family knows the name. ts_sum without arguments, for
      // example, fails on its argument count.
      claimed = true;
    }
    if (claimed) out.emplace_back(f.serves);
  }
  return out;
}

// Every catalogued name and alias (aggregates apart) is served, in any letter case, by exactly
// the family of its category.
TEST(ScalarDispatch, CatalogueNamesReachTheirFamily) {
  for (const FunctionCatalogueEntry& e : function_catalogue()) {
    std::vector<std::string_view> names = e.aliases();
    names.insert(names.begin(), e.name);
    for (const std::string_view name : names) {
      const std::string normal = normalise_function_name(name);
      if (e.category == "aggregate") {
        const std::vector<std::string> c = claimants(normal);
        // Either no family knows an aggregate, or the utility family claims it in order to refuse
        // it. The table above shows both outcomes, with count refused by name and variance
        // unknown.
        EXPECT_TRUE(c.empty() || c == std::vector<std::string>{"utility"}) << name;
        continue;
      }
      const std::string family = e.name == "embedding" ? "embedding" : std::string(e.category);
      // Comparing the whole list catches a name that two families claim as well as one that none
      // does.
      EXPECT_EQ(claimants(normal), std::vector<std::string>{family}) << name;

      std::string upper(name);
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      for (const std::string& written : {std::string(name), upper, "tovlex." + upper}) {
        const Outcome o = call(written, {});
        // Called without arguments, many functions fail rightly, so only a message that begins
        // with "Unknown function" counts against the name.
        EXPECT_FALSE(o.failed && o.message.rfind("Unknown function", 0) == 0) << written;
      }
    }
  }
}

}  // namespace
}  // namespace tovlex::cypher::testing
