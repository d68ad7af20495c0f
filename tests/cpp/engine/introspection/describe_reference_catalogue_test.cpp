// The reference texts name procedures, their yields and functions that other parts of the engine
// define; these tests hold the texts to the procedure and function catalogues so that a renamed
// column or function shows here.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/datatypes/unicode_case.h"
#include "engine/introspection/describe_reference.h"
#include "engine/languages/cypher/ast/procedure_catalogue.h"
#include "engine/languages/cypher/executor/scalar_functions/catalogue.h"

namespace tovlex::introspection {
namespace {

using Names = std::vector<std::string>;

std::vector<std::string> split_columns(std::string text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    std::string column = text.substr(pos, comma - pos);
    column.erase(0, column.find_first_not_of(" []"));
    column.erase(column.find_last_not_of(" []") + 1);
    if (!column.empty()) out.push_back(column);
    pos = comma + 1;
  }
  return out;
}

void expect_yields(const std::string& name, const std::string& yields, const std::string& where) {
  const cypher::ProcedureInfo* info = cypher::find_procedure(name);
  ASSERT_NE(info, nullptr) << where << ": no procedure " << name;
  std::set<std::string> known(info->yield_columns.begin(), info->yield_columns.end());
  for (const std::string& column : split_columns(yields))
    EXPECT_TRUE(known.contains(column)) << where << ": " << name << " yields no " << column;
}

TEST(DescribeReferenceCatalogueTest, CompactProcedureRowsYieldWhatTheProceduresYield) {
  std::string text;
  describe_cypher_overview(text, DescribeSurface::Python);
  const std::regex row(R"re(<proc name="([a-z_]+)" yields="([^"]*)">)re");
  int checked = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), row); it != std::sregex_iterator();
       ++it) {
    expect_yields((*it)[1], (*it)[2], "compact reference");
    ++checked;
  }
  EXPECT_EQ(checked, 10);  // the rows that name one procedure; the db.* rows name families
}

TEST(DescribeReferenceCatalogueTest, TopicSyntaxRowsYieldWhatTheProceduresYield) {
  std::string text;
  Names topics;
  for (const char* name :
       {"pagerank", "betweenness", "degree", "closeness", "louvain", "leiden",
        "label_propagation", "connected_components", "k_core", "clustering_coefficient",
        "orphan_node", "self_loop", "cycle_2step", "missing_required_edge", "missing_inbound_edge",
        "duplicate_title", "duplicate_id", "null_property", "inverse_violation",
        "transitivity_violation", "cardinality_violation", "type_domain_violation",
        "type_range_violation", "parallel_edges"})
    topics.emplace_back(name);
  ASSERT_EQ(describe_reference_cypher(text, topics, DescribeSurface::Python), std::nullopt);
  const std::regex syntax(R"re(<syntax>CALL ([a-z_0-9]+)\(.*\) YIELD ([^<]*)</syntax>)re");
  int checked = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), syntax);
       it != std::sregex_iterator(); ++it) {
    expect_yields((*it)[1], (*it)[2], "topic syntax");
    ++checked;
  }
  EXPECT_EQ(checked, 24);
}

// Every name written as a call in the function groups of the functions topic is a function the
// engine serves (by name or alias, letters compared without case).
TEST(DescribeReferenceCatalogueTest, FunctionGroupsNameCataloguedFunctions) {
  std::set<std::string> known;
  for (const cypher::FunctionCatalogueEntry& entry : cypher::function_catalogue()) {
    known.insert(to_lower_full(entry.name));
    for (std::string_view alias : entry.aliases()) known.insert(to_lower_full(alias));
  }
  std::string text;
  ASSERT_EQ(describe_reference_cypher(text, Names{"functions"}, DescribeSurface::Python),
            std::nullopt);
  const std::regex group(R"re(<group name="([a-z_]+)">([^<]*)</group>)re");
  const std::regex call(R"re(\b([A-Za-z_][A-Za-z_0-9]*)\()re");
  // Names that read like calls but are served elsewhere: the list predicates and the fold (the
  // expression grammar), the window functions (the window step; "func" is the syntax's
  // placeholder), and the Python methods the prose points to.
  const std::set<std::string> not_functions = {
      "any",  "all",  "none",         "single",     "reduce",          "over", "row_number",
      "rank", "func", "dense_rank",   "set_embedder", "build_text_index"};
  std::set<std::string> missing;
  int checked = 0;
  for (auto g = std::sregex_iterator(text.begin(), text.end(), group);
       g != std::sregex_iterator(); ++g) {
    const std::string body = (*g)[2];
    for (auto c = std::sregex_iterator(body.begin(), body.end(), call);
         c != std::sregex_iterator(); ++c) {
      const std::string name = to_lower_full((*c)[1].str());
      const std::size_t at = static_cast<std::size_t>(c->position(1));
      // A procedure path (db.relationship_text_index.build) is not a function.
      if (at > 0 && body[at - 1] == '.') continue;
      // "geom_union/intersection/difference(" shares the prefix of the chain's first name.
      std::string chained = name;
      if (at > 0 && body[at - 1] == '/') {
        std::size_t first = body.rfind(' ', at);
        first = first == std::string::npos ? 0 : first + 1;
        const std::size_t underscore = body.find('_', first);
        if (underscore != std::string::npos && underscore < at)
          chained = to_lower_full(body.substr(first, underscore + 1 - first)) + name;
      }
      ++checked;
      if (!known.contains(name) && !known.contains(chained) && !not_functions.contains(name))
        missing.insert((*g)[1].str() + ": " + (*c)[1].str());
    }
  }
  EXPECT_GT(checked, 100);
  EXPECT_TRUE(missing.empty()) << [&] {
    std::string s;
    for (const std::string& m : missing) s += m + "\n";
    return s;
  }();
}

}  // namespace
}  // namespace tovlex::introspection
