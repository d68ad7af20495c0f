// The recipe catalogue: parsing documents, loading a graph's recipe nodes, merging, and the one
// owner per tool name.
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/recipes/catalog.h"
#include "engine/session/execute.h"

namespace tovlex::recipes {
namespace {

using json = nlohmann::json;

// Holds the four keys a root parameter document must have, for a query that takes no $parameters,
// so a case built on it fails only for the fault it adds.
constexpr const char* kCatalogNoParameters =
    R"({"type": "object", "properties": {}, "required": [], "additionalProperties": false})";

// A catalogue document with one query per (recipe, query, tool) triple; tool "" for none.
json catalog_doc_of(const std::vector<std::tuple<std::string, std::string, std::string>>& queries) {
  json doc = json::object();
  for (const auto& [recipe, name, tool] : queries) {
    // operator[] creates the group on first use and finds it again later, so triples with the same
    // recipe share one group.
    json& group = doc[recipe];
    group["description"] = "Group " + recipe + ".";
    json q{{"description", "Query " + name + "."},
           {"cypher", "MATCH (n) RETURN n.name AS name"},
           {"parameters", json::parse(kCatalogNoParameters)}};
    // Left out rather than stored as "", because the parser refuses an empty tool name.
    if (!tool.empty()) q["tool"] = tool;
    group["queries"][name] = q;
  }
  return doc;
}

std::string catalog_parse_message(const json& doc) {
  auto parsed = recipe_catalog_parse(doc);
  // An accepted catalogue gives "" here, which is why the table writes "" for documents that must
  // parse.
  if (auto* message = std::get_if<std::string>(&parsed)) return *message;
  return "";
}

TEST(RecipeCatalog, ParseMessagesCarryTheirPrefixes) {
  // A JSON merge patch changes only the members it names, and null removes a member.
  // {"parameters": null} therefore tests a query with no parameters key, while {"tool": null}
  // leaves the document valid, since tool may be absent.
  auto with = [](const char* patch) {
    json doc = catalog_doc_of({{"people", "find", ""}});
    doc.merge_patch(json::parse(patch));
    return doc;
  };
  struct Case {
    json doc;
    std::string message;
  };
  const std::string mutating = "cypher must be read-only; mutation clauses are not allowed";
  // In the last row b.q is listed first but the message names a.z first: nlohmann::json keeps
  // object keys sorted, so the order of the triples is lost before the parser runs.
  const Case cases[] = {
      {json(), ""},
      {json::object(), ""},
      {json::array(), "must be a mapping of recipe names"},
      {json::parse(R"({"my-recipe": {}})"),
       R"(recipe identifier "my-recipe" must match ^[A-Za-z_][A-Za-z0-9_]*$)"},
      {json::parse(R"({"people": 5})"), R"(recipe "people": recipe must be a mapping)"},
      {with(R"({"people": {"owner": "x", "alpha": 1}})"),
       R"(recipe "people": unsupported recipe keys: ["alpha", "owner"])"},
      {with(R"({"people": {"description": "  "}})"),
       R"(recipe "people": description must be a non-empty string)"},
      {json::parse(R"({"people": {"description": "d", "queries": {}}})"),
       R"(recipe "people": queries must be a non-empty mapping)"},
      {with(R"({"people": {"queries": {"find-me": {}}}})"),
       R"(recipe "people": query identifier "find-me" must match ^[A-Za-z_][A-Za-z0-9_]*$)"},
      {with(R"({"people": {"queries": {"find": {"extra": 1}}}})"),
       R"(recipe "people": query "find": unsupported query keys: ["extra"])"},
      {with(R"({"people": {"queries": {"find": {"cypher": null}}}})"),
       R"(recipe "people": query "find": cypher must be a non-empty string)"},
      {with(R"({"people": {"queries": {"find": {"parameters": null}}}})"),
       R"(recipe "people": query "find": parameters is required)"},
      {with(R"({"people": {"queries": {"find": {"tool": 5}}}})"),
       R"(recipe "people": query "find": tool must be a string)"},
      {with(R"({"people": {"queries": {"find": {"tool": ""}}}})"),
       R"(recipe "people": query "find": tool name "" must match ^[A-Za-z_][A-Za-z0-9_-]{0,63}$)"},
      {with(R"({"people": {"queries": {"find": {"tool": null}}}})"), ""},
      {with(R"j({"people": {"queries": {"find": {"cypher": "CREATE (n)"}}}})j"),
       R"(recipe "people": query "find": )" + mutating},
      {catalog_doc_of({{"b", "q", "t"}, {"a", "z", "t"}}),
       R"(tool name "t" is claimed by two queries: a.z and b.q)"},
  };
  for (const Case& c : cases) EXPECT_EQ(catalog_parse_message(c.doc), c.message) << c.doc.dump();
}

// Of three stored queries people.find is valid, people.wipe deletes nodes, and zoo.find claims the
// tool name people.find already has. A bad node must not stop the valid one from loading.
TEST(RecipeCatalog, GraphRecipesLoadWithTheFailuresSkipped) {
  DirGraph graph;
  session::ExecuteOptions options;
  const std::string params = std::string(kCatalogNoParameters);
  for (const char* statement : {
           "CREATE (:TovlexRecipe {recipe: 'people', name: 'find', description: 'Find.', "
           "cypher: 'MATCH (n) RETURN n', recipe_description: 'People.', tool: 'find', "
           "parameters: {type: 'object', properties: {}, required: [], "
           "additionalProperties: false}})",
           "CREATE (:TovlexRecipe {recipe: 'people', name: 'wipe', description: 'Wipe.', "
           "cypher: 'MATCH (n) DETACH DELETE n', recipe_description: 'People.', "
           "parameters: {type: 'object', properties: {}, required: [], "
           "additionalProperties: false}})",
           "CREATE (:TovlexRecipe {recipe: 'zoo', name: 'find', description: 'Find.', "
           "cypher: 'MATCH (n) RETURN n', recipe_description: 'Zoo.', tool: 'find', "
           "parameters: {type: 'object', properties: {}, required: [], "
           "additionalProperties: false}})"}) {
    session::execute_mut(graph, statement, options);
  }
  const LoadedCatalog loaded = recipes_load_catalog(graph);
  // zoo's only query is refused, so the group disappears with it instead of staying behind empty.
  ASSERT_EQ(loaded.catalog.size(), 1u);
  const RecipeGroup& people = loaded.catalog.at("people");
  EXPECT_EQ(people.description, "People.");
  ASSERT_EQ(people.queries.size(), 1u);
  EXPECT_EQ(people.queries.begin()->first, "find");
  // Each entry names recipe and query in its first two values, so the message lacks the recipe and
  // query prefix that the parser's messages carry.
  EXPECT_EQ(loaded.skipped,
            (std::vector<SkippedRecipe>{
                {"people", "wipe",
                 "Invalid argument: cypher must be read-only; mutation clauses are not allowed"},
                {"zoo", "find",
                 R"(Invalid argument: tool name "find" is claimed by two queries: people.find and zoo.find)"}}));
}

TEST(RecipeCatalog, MergeLetsTheOverlayWin) {
  // std::get throws if the document was refused, so a faulty fixture fails here and not as a
  // confusing merge result.
  auto parsed = [](const json& doc) { return std::get<RecipeCatalog>(recipe_catalog_parse(doc)); };
  RecipeCatalog base = parsed(catalog_doc_of({{"g", "a", "run"}, {"g", "b", ""}, {"h", "x", ""}}));
  // The overlay hands the tool run from g.a to g.b. Merging by query name alone would leave both
  // claiming it, because g.a has no counterpart in the overlay.
  json overlay_doc = catalog_doc_of({{"g", "b", "run"}, {"g", "c", ""}});
  overlay_doc["g"]["description"] = "Overlay.";
  overlay_doc["g"]["queries"]["b"]["description"] = "New b.";
  std::vector<std::string> dropped;
  // base is moved from here and must not be read again; dropped receives the queries that lost
  // their tool, written as recipe.query.
  const RecipeCatalog merged = recipe_catalog_merge(std::move(base), parsed(overlay_doc), &dropped);
  ASSERT_EQ(merged.size(), 2u);
  const RecipeGroup& g = merged.at("g");
  EXPECT_EQ(g.description, "Overlay.");
  std::vector<std::string> names;
  for (const auto& [name, q] : g.queries) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(g.queries.at("b").description, "New b.");
  // The base query a claimed the tool the overlay's b now claims: it keeps its place, not the tool.
  EXPECT_FALSE(g.queries.at("a").tool.has_value());
  EXPECT_EQ(g.queries.at("b").tool, "run");
  EXPECT_EQ(dropped, std::vector<std::string>{"g.a"});
  EXPECT_TRUE((std::holds_alternative<std::map<std::string, std::string>>(
      catalog_tool_names_check(merged))));
}

TEST(RecipeCatalog, GroupDescriptionsComeFromTheBatchFirst) {
  DirGraph graph;
  session::ExecuteOptions options;
  // These nodes have no cypher or parameters, so stored descriptions must be found even where the
  // node is not a complete query.
  session::execute_mut(graph,
                       "CREATE (:TovlexRecipe {recipe: 'a', name: 'q', recipe_description: "
                       "'Stored a.'}), (:TovlexRecipe {recipe: 'b', name: 'q', "
                       "recipe_description: 'Stored b.'})",
                       options);
  // records[0] comes before the record that carries the batch description, so looking only at
  // earlier records would miss it. Recipe a also has a stored description, which the batch one
  // must beat.
  std::vector<RecipeRecord> records(4);
  records[0].recipe = "a";
  records[1].recipe = "a";
  records[1].recipe_description = "Batch a.";
  records[2].recipe = "b";
  records[3].recipe = "c";
  // Records are filled in place; the return value lists recipes with no description in the batch
  // or the graph, whose recipe_description stays empty.
  EXPECT_EQ(recipe_descriptions_inherit(graph, records), std::vector<std::string>{"c"});
  EXPECT_EQ(records[0].recipe_description, "Batch a.");
  EXPECT_EQ(records[2].recipe_description, "Stored b.");
  EXPECT_EQ(records[3].recipe_description, "");
}

}  // namespace
}  // namespace tovlex::recipes
