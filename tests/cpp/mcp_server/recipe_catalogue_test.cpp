// The served recipe catalogue: the merge of the producer's, the graph's and the manifest's
// recipes, the catalogue block of run_recipe_query's description, the tool allow list and the
// query-parameter paths of the transport.
#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/recipes/catalog.h"
#include "engine/session/execute.h"
#include "engine/util/arc.h"
#include "mcp_server/recipes/catalogue.h"
#include "mcp_server/recipes/catalogue_block.h"
#include "mcp_server/tools/state.h"
#include "mcp_server/tools_allow.h"
#include "quillet/error.h"
#include "quillet/server/logging.h"
#include "quillet/server/mcp_server.h"

namespace tovlex::mcp_server {
// Named, so that the helpers stay apart from those of the other tests of a unity build.
namespace recipe_catalogue_test {
namespace {

using json = nlohmann::json;

// Records the log events sent while it is alive. The observer holds a pointer to this object, so
// the object must stay where it is, and the destructor has to take the observer out again;
// otherwise a later log call would write into a destroyed vector. Create it before the call whose
// events are wanted.
struct Events {
  Events() {
    quillet::log::set_observer([this](const quillet::log::Event& e) { seen.push_back(e); });
  }
  ~Events() { quillet::log::set_observer({}); }
  // Copies the events whose message matches exactly, in the order they were logged, so that a test
  // can check both how many there were and what they carried.
  std::vector<quillet::log::Event> with(std::string_view message) const {
    std::vector<quillet::log::Event> out;
    for (const auto& e : seen) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
  std::vector<quillet::log::Event> seen;
};

// Gives a marker text instead of failing when the field is missing, so that the comparison in the
// test fails with a readable value. Field values are text, which is why counts are compared with
// strings such as "5".
std::string field(const quillet::log::Event& e, std::string_view name) {
  for (const auto& [k, v] : e.fields) {
    if (k == name) return v;
  }
  return "<absent>";
}

// Parsing yields either a catalogue or an error text. On an error the text is first recorded as a
// test failure; the std::get that follows then throws, so the test ends there and does not go on
// with an empty catalogue.
recipes::RecipeCatalog parsed(const json& doc) {
  auto result = recipes::recipe_catalog_parse(doc);
  if (auto* message = std::get_if<std::string>(&result)) ADD_FAILURE() << *message;
  return std::get<recipes::RecipeCatalog>(std::move(result));
}

json no_parameters() {
  return json::parse(R"({"type": "object", "properties": {}, "required": [],
                         "additionalProperties": false})");
}

// One query per (recipe, query, description); every query is parameter-free.
json catalogue_doc(const std::vector<std::tuple<std::string, std::string, std::string>>& queries,
                   const std::string& group_description = "Group.") {
  json doc = json::object();
  for (const auto& [recipe, name, description] : queries) {
    // operator[] creates the recipe on first use and finds it again later, so several tuples with
    // the same recipe name collect their queries in one group.
    json& group = doc[recipe];
    group["description"] = group_description;
    group["queries"][name] = {{"description", description},
                              {"cypher", "MATCH (n) RETURN count(n) AS n"},
                              {"parameters", no_parameters()}};
  }
  return doc;
}

// The made-up "people" recipe of the block's documentation.
json people_doc() {
  return json::parse(R"({"people": {"description": "People.", "queries": {"by_city": {
      "description": "Find people in a city.",
      "cypher": "MATCH (p:Person {city: $city}) RETURN p.name AS name LIMIT $limit",
      "tool": "people_in_city",
      "parameters": {"type": "object", "additionalProperties": false, "required": ["city"],
                     "properties": {"city": {"type": "string"},
                                    "limit": {"type": "integer", "default": 25}}}}}}})");
}

// ---- the catalogue block ----------------------------------------------------------------------

TEST(RecipeCatalogueBlock, RendersTheDocumentedLineAtEveryCap) {
  const recipes::RecipeCatalog catalogue = parsed(people_doc());
  // Shows each part of a parameter's text once: `city` is listed as required and has no default,
  // `limit` has a default and is not required. The parameters and the tool name stay whole at
  // every cap, as only the description is shortened.
  const std::string params = "; params: city: string (required), limit: integer =25 → tool: people_in_city";
  // When the third argument is false the description is kept whole, and the cap of 0 has no
  // effect.
  EXPECT_EQ(render_catalogue_block(catalogue, "H", false, 0),
            "H\npeople.by_city — Find people in a city." + params);
  // A cap of 4 keeps "Find" and adds the ellipsis, which does not count towards the cap. A cap of
  // 0 drops the dash along with the description, so no empty separator is left behind.
  EXPECT_EQ(render_catalogue_block(catalogue, "H", true, 4), "H\npeople.by_city — Find…" + params);
  EXPECT_EQ(render_catalogue_block(catalogue, "H", true, 0), "H\npeople.by_city" + params);
  // A description of exactly the cap's length stays whole; multi-byte characters are never cut
  // in the middle (the cap counts characters, not bytes).
  EXPECT_EQ(render_catalogue_block(catalogue, "H", true, 22),
            "H\npeople.by_city — Find people in a city." + params);
  json accented = people_doc();
  accented["people"]["queries"]["by_city"]["description"] = "Ünïcödé";
  // The three characters kept here take five bytes in UTF-8, so a cap counted in bytes would have
  // cut inside or before the "ï".
  EXPECT_EQ(render_catalogue_block(parsed(accented), "H", true, 3),
            "H\npeople.by_city — Ünï…" + params);

  const recipes::RecipeCatalog nums = parsed(json::parse(R"({"nums": {"description": "Numbers.",
      "queries": {"upto": {"description": "Numbers from 1 to n.",
                           "cypher": "UNWIND range(1, $n) AS i RETURN i", "tool": "upto_tool",
                           "parameters": {"type": "object", "additionalProperties": false,
                                          "required": ["n"],
                                          "properties": {"n": {"type": "integer"}}}}}}})"));
  EXPECT_EQ(render_catalogue_block(nums, "H", false, 0),
            "H\nnums.upto — Numbers from 1 to n.; params: n: integer (required) → tool: upto_tool");
}

// The text is put together in a fixed order: name, type, allowed values, default, then the
// required mark. Defaults and allowed values are printed as compact JSON, so a string default
// keeps its quotes and "x y" cannot be mistaken for two words. Entries of a type list that are not
// strings are skipped, and a missing or unusable type reads as "any".
TEST(RecipeCatalogueBlock, DescribesParameters) {
  struct Case {
    const char* name;
    const char* schema;
    const char* required;
    const char* text;
  };
  const Case cases[] = {
      {"n", R"({"type": ["integer", "null"]})", "[]", "n: integer|null"},
      {"n", R"({"type": ["integer", 5, "null"]})", "[]", "n: integer|null"},
      {"n", R"({})", "[]", "n: any"},
      {"n", R"({"type": 3})", "[]", "n: any"},
      {"order", R"({"type": "string", "enum": ["asc", "desc"]})", "[]",
       R"(order: string one of ["asc","desc"])"},
      {"k", R"({"type": "integer", "enum": [1, 2, 3], "default": 2})", R"(["k"])",
       "k: integer one of [1,2,3] =2 (required)"},
      {"s", R"({"type": "string", "default": "x y"})", "[]", R"(s: string ="x y")"},
      {"b", R"({"type": "boolean", "default": false})", "[]", "b: boolean =false"},
      {"l", R"({"type": "array", "default": [1, "a"]})", "[]", R"(l: array =[1,"a"])"},
      // "required" names the property only as a JSON string.
      {"n", R"({"type": "integer"})", R"([1, "m"])", "n: integer"},
      {"n", R"({"type": "integer"})", R"("n")", "n: integer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe_recipe_parameter(c.name, json::parse(c.schema), json::parse(c.required)), c.text)
        << c.schema;
  }
}

TEST(RecipeCatalogueBlock, ListsParametersInByteOrderOrNone) {
  recipes::RecipeCatalog catalogue = parsed(catalogue_doc({{"r", "q", "D."}}));
  // A reference into the catalogue: the loop changes the schema in place and the next rendering
  // sees it. Setting the document directly also lets odd schemas, such as null or an array for
  // `properties`, reach the renderer without going through the parser.
  recipes::CatalogQuery& query = catalogue.at("r").queries.at("q");
  struct Case {
    json document;
    std::string params;
  };
  const Case cases[] = {
      {no_parameters(), "none"},
      {json(), "none"},
      {json::object(), "none"},
      {json::parse(R"({"properties": []})"), "none"},
      {json::parse(R"({"properties": {"b": {"type": "string"}, "B": {}, "a": {"type": "integer"}},
                       "required": ["a"]})"),
       "B: any, a: integer (required), b: string"},
      {json::parse(R"({"properties": {"a": {"type": "integer"}}, "required": "a"})"), "a: integer"},
  };
  for (const Case& c : cases) {
    query.parameters.document = c.document;
    EXPECT_EQ(render_catalogue_block(catalogue, "H", false, 0), "H\nr.q — D.; params: " + c.params)
        << c.document.dump();
  }
}

// The budget is counted in bytes and the forms are tried from richest to poorest: full text,
// descriptions cut at the largest cap that fits, then bare names. Only the last form may exceed
// the budget, so a caller must not take the budget as a hard limit.
TEST(RecipeCatalogueBlock, ChoosesTheLargestFormThatFits) {
  // Both built descriptions are over 300 characters and under 600, so a cap of 300 really cuts
  // them and a cap of 600 leaves them whole.
  std::string longer;
  for (int i = 0; i < 8; ++i) longer += "The first query, described at some length. ";
  std::string accented;
  for (int i = 0; i < 8; ++i) accented += "Ünïcödé descriptions are cut by characters. ";
  const recipes::RecipeCatalog catalogue = parsed(catalogue_doc(
      {{"alpha", "one", longer}, {"alpha", "two", accented}, {"beta", "three", "Short."}}));
  const std::string full_header = "Catalogue — call with `recipe` and `query` from this list:";
  const std::string short_header =
      "Catalogue — call with `recipe` and `query` from this list; descriptions are shortened, see "
      "list_recipe_queries for the full text:";
  const std::string full = render_catalogue_block(catalogue, full_header, false, 0);

  // Exactly the budget is still the full form.
  CatalogueBlock block = choose_catalogue_block(catalogue, full.size(), 600);
  EXPECT_EQ(block.variant, CatalogueBlockVariant::Full);
  EXPECT_EQ(block.text, full);

  // One byte less: the largest cap whose rendering fits, found against every cap in turn.
  const auto size_at = [&](std::size_t cap) {
    return render_catalogue_block(catalogue, short_header, true, cap).size();
  };
  // The shortened form has the longer header, so it is not smaller by itself. This makes sure that
  // cutting at 300 saves more than the header costs, which the last budgets of the list below
  // depend on.
  ASSERT_LT(size_at(300), full.size());
  // The first budget is the smallest that still allows the shortened form and the last is the
  // largest that rules out the full one; the others fall between.
  for (const std::uint64_t budget : {size_at(0), size_at(0) + 1, size_at(5) + 2, size_at(30),
                                     size_at(300) - 1, full.size() - 1}) {
    for (const std::uint64_t description_budget : {0u, 1u, 7u, 600u}) {
      std::size_t best = 0;
      for (std::size_t cap = 0; cap <= description_budget; ++cap) {
        // Runs through every cap and does not stop at the first that is too long, since the size
        // need not grow with the cap: "Short." cut at 5 takes 8 bytes, because the ellipsis has
        // three, but only 6 bytes at cap 6, where it is whole.
        if (size_at(cap) <= budget) best = cap;
      }
      block = choose_catalogue_block(catalogue, budget, description_budget);
      EXPECT_EQ(block.variant, CatalogueBlockVariant::Shortened);
      EXPECT_EQ(block.text, render_catalogue_block(catalogue, short_header, true, best))
          << budget << " " << description_budget;
      EXPECT_LE(block.text.size(), budget);
    }
  }
  // A zero description budget keeps no description at all.
  block = choose_catalogue_block(catalogue, full.size() - 1, 0);
  // The search starts behind the header because the header contains the same dash.
  EXPECT_EQ(block.text.find(" — ", short_header.size()), std::string::npos) << block.text;

  // Even the shortest form is too long: the names alone, however long that is.
  block = choose_catalogue_block(catalogue, size_at(0) - 1, 600);
  EXPECT_EQ(block.variant, CatalogueBlockVariant::NamesOnly);
  EXPECT_EQ(block.text, "Catalogue — see list_recipe_queries for parameters:\nalpha.one, alpha.two, beta.three");
  block = choose_catalogue_block(catalogue, 1, 600);
  EXPECT_EQ(block.variant, CatalogueBlockVariant::NamesOnly);
  // Even a budget of one byte gives the list of names, not an empty text or an error.
  EXPECT_GT(block.text.size(), 1u);
}

// ---- the merged catalogue -----------------------------------------------------------------------

// A served state whose active graph holds the given recipe nodes (CREATE statements).
GraphState state_with_recipes(const std::vector<std::string>& statements) {
  GraphState state;
  // The exclusive lock is held while the source and the graph are replaced and the graph is
  // filled, since both belong to the state it guards.
  std::unique_lock lock(state.served().mu);
  ServedGraph& served = state.served().value;
  served.source_path = ServedSource::without_path();
  served.graph = make_arc<DirGraph>();
  DirGraph& graph = DirGraph::make_writable(served.graph);
  session::ExecuteOptions options;
  // The statements run one after the other on the same graph, so each recipe node is added to
  // those before it.
  for (const std::string& statement : statements) session::execute_mut(graph, statement, options);
  return state;
}

// The values are placed between single quotes without escaping, so a text with a single quote in
// it would break the statement. The recipe description is derived from the name: "zoo" gives
// "Graph zoo.", which lets the merge test tell which source a description came from.
std::string recipe_node(const std::string& recipe, const std::string& name,
                        const std::string& description, const std::string& cypher) {
  return "CREATE (:TovlexRecipe {recipe: '" + recipe + "', name: '" + name + "', description: '" +
         description + "', cypher: '" + cypher + "', recipe_description: 'Graph " + recipe +
         ".', parameters: {type: 'object', properties: {}, required: [], "
         "additionalProperties: false}})";
}

// A query that passes the read-only check on graph-carried recipes, in contrast to the DETACH
// DELETE of the "wipe" node.
const std::string kRead = "MATCH (n) RETURN count(n) AS n";

// The merge works query by query, not recipe by recipe: "people" ends up with find and old from
// the manifest and extra from the graph, though the manifest has no such query. A graph query that
// fails validation is left out with a warning, and the other queries of its recipe are still
// taken.
TEST(RecipeCatalogueBuild, ManifestOverGraphOverProducerQueryByQuery) {
  const GraphState state = state_with_recipes({
      recipe_node("people", "find", "Graph find.", kRead),
      recipe_node("people", "extra", "Graph extra.", kRead),
      recipe_node("zoo", "count", "Graph count.", kRead),
      recipe_node("people", "wipe", "Graph wipe.", "MATCH (n) DETACH DELETE n"),
  });
  const recipes::RecipeCatalog producer = parsed(catalogue_doc(
      {{"people", "find", "Producer find."}, {"people", "old", "Producer old."},
       {"zoo", "count", "Producer count."}, {"tools", "help", "Producer help."}},
      "Producer."));
  const recipes::RecipeCatalog manifest = parsed(catalogue_doc(
      {{"people", "find", "Manifest find."}, {"people", "old", "Manifest old."}}, "Manifest."));

  Events events;
  const RecipeCatalogueBuild build =
      build_recipe_catalogue(ServeMode{ServeMode::Kind::SingleGraph}, state, producer, manifest);
  // Refers to the catalogue that `build` holds, so `build` has to outlive it.
  const recipes::RecipeCatalog& merged = *build.catalogue;
  const auto description = [&](const char* recipe, const char* query) {
    return merged.at(recipe).queries.at(query).description;
  };
  EXPECT_EQ(description("people", "find"), "Manifest find.");
  EXPECT_EQ(description("people", "old"), "Manifest old.");
  EXPECT_EQ(description("people", "extra"), "Graph extra.");
  EXPECT_EQ(description("zoo", "count"), "Graph count.");
  EXPECT_EQ(description("tools", "help"), "Producer help.");
  // The recipe's description comes from the highest source that has the recipe.
  EXPECT_EQ(merged.at("people").description, "Manifest.");
  EXPECT_EQ(merged.at("zoo").description, "Graph zoo.");
  EXPECT_FALSE(merged.at("people").queries.contains("wipe"));

  // Producer: find, old and count replaced, help kept; graph: find replaced, extra and count added.
  EXPECT_EQ(build.producer_kept, 1u);
  EXPECT_EQ(build.producer_replaced, 3u);
  EXPECT_EQ(build.graph_added, 2u);
  EXPECT_EQ(build.graph_replaced, 1u);
  // The same refusal is reported in two ways: the returned warning starts with "people/wipe", and
  // the log event carries recipe, query and reason as separate fields.
  ASSERT_EQ(build.warnings.size(), 1u);
  EXPECT_EQ(build.warnings[0],
            "people/wipe: Invalid argument: cypher must be read-only; mutation clauses are not allowed");
  const auto skipped = events.with("graph-carried recipe query skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, quillet::log::Level::Warn);
  EXPECT_EQ(field(skipped[0], "recipe"), "people");
  EXPECT_EQ(field(skipped[0], "query"), "wipe");
  EXPECT_EQ(field(skipped[0], "reason"),
            "Invalid argument: cypher must be read-only; mutation clauses are not allowed");

  const auto summary = recipe_catalogue_summary(merged);
  ASSERT_TRUE(summary);
  // Three recipes with five queries: extra, find and old in people, help in tools, count in zoo.
  // The labels are sorted by recipe and then by query.
  EXPECT_EQ(summary->recipes, 3u);
  EXPECT_EQ(summary->queries, 5u);
  EXPECT_EQ(summary->labels, (std::vector<std::string>{"people.extra", "people.find", "people.old",
                                                       "tools.help", "zoo.count"}));
  // An empty catalogue gives no summary at all instead of one with zeros; the rescan-table test
  // below uses this to tell whether there is a catalogue.
  EXPECT_FALSE(recipe_catalogue_summary({}));
}

// The state holds the same graph and recipe in every round, so only the mode can make the
// difference. In the other four modes the recipe is ignored without an error, and the catalogue
// stays empty.
TEST(RecipeCatalogueBuild, OnlyTheGraphModesReadTheGraphsRecipes) {
  const GraphState state = state_with_recipes({recipe_node("people", "find", "Find.", kRead)});
  using Kind = ServeMode::Kind;
  for (const Kind kind : {Kind::SingleGraph, Kind::Watch, Kind::Vault, Kind::SourceRoot,
                          Kind::Workspace, Kind::LocalWorkspace, Kind::Default}) {
    const bool reads = kind == Kind::SingleGraph || kind == Kind::Watch || kind == Kind::Vault;
    const RecipeCatalogueBuild build = build_recipe_catalogue(ServeMode{kind}, state, {}, {});
    EXPECT_EQ(build.catalogue->size(), reads ? 1u : 0u) << static_cast<int>(kind);
    EXPECT_EQ(build.graph_added, reads ? 1u : 0u);
  }
  // No active graph: nothing to read, nothing to warn about.
  const RecipeCatalogueBuild empty =
      build_recipe_catalogue(ServeMode{Kind::SingleGraph}, GraphState{}, {}, {});
  EXPECT_TRUE(empty.catalogue->empty());
  EXPECT_TRUE(empty.warnings.empty());
}

// A tool name can belong to one query only. Both queries are kept, since their names differ, but
// the producer's query "a" gives up its tool name to "b" from the manifest. The log event names
// the query that lost it, in the form "people.a".
TEST(RecipeCatalogueBuild, ALowerQueryLosesAToolAHigherOneClaims) {
  json producer_doc = catalogue_doc({{"people", "a", "A."}});
  producer_doc["people"]["queries"]["a"]["tool"] = "people_tool";
  json manifest_doc = catalogue_doc({{"people", "b", "B."}});
  manifest_doc["people"]["queries"]["b"]["tool"] = "people_tool";
  Events events;
  const RecipeCatalogueBuild build = build_recipe_catalogue(
      ServeMode{ServeMode::Kind::Default}, GraphState{}, parsed(producer_doc), parsed(manifest_doc));
  const recipes::RecipeGroup& people = build.catalogue->at("people");
  EXPECT_FALSE(people.queries.at("a").tool);
  EXPECT_EQ(people.queries.at("b").tool, "people_tool");
  const auto dropped = events.with("recipe query tool taken over by a higher-precedence query");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(field(dropped[0], "query"), "people.a");
}

// Follows the chain from a recipe node to the transport: the graph's recipe alone fills the
// catalogue, so there is a summary, and its presence is what adds run_recipe_query to the table.
// Without that entry, overflowing numbers in recipe variables would not be rewritten.
TEST(RecipeCatalogueBuild, GraphCarriedRecipesPutRunRecipeQueryInTheRescanTable) {
  const GraphState state = state_with_recipes({recipe_node("people", "find", "Find.", kRead)});
  const RecipeCatalogueBuild build =
      build_recipe_catalogue(ServeMode{ServeMode::Kind::SingleGraph}, state, {}, {});
  const bool has_catalogue = recipe_catalogue_summary(*build.catalogue).has_value();
  const RawRescanTable table = query_parameter_paths(nullptr, has_catalogue, {});
  ASSERT_TRUE(table.contains("run_recipe_query"));
  EXPECT_EQ(table.at("run_recipe_query"), (std::vector<std::string>{"params", "arguments", "variables"}));
}

// ---- the allow list -----------------------------------------------------------------------------

quillet::RegisteredTool route(const std::string& name) {
  return {json{{"name", name}, {"description", name + "."},
               {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}},
          [](const quillet::ToolCall&, quillet::RequestContext&) {
            return quillet::ToolResult{json{{"content", json::array()}}};
          }};
}

// Also fixes the order in which `registered` reports names, so the expected lists below have to
// follow it.
const std::vector<std::string> kRoutes = {"cypher_query", "graph_overview", "grep",
                                          "list_recipe_queries", "ping", "run_recipe_query"};

// Asks for each known route in turn, so a tool whose name is not in kRoutes would go unnoticed.
std::vector<std::string> registered(const quillet::McpServer& server) {
  std::vector<std::string> names;
  for (const std::string& name : kRoutes) {
    if (server.tool_route(name)) names.push_back(name);
  }
  return names;
}

// With a recipe catalogue from the manifest, the list must name both fixed recipe routes if they
// are registered. They are checked one at a time, list_recipe_queries first: a list with only
// cypher_query lacks both, but the error names just that one. Without such a catalogue an empty
// list is valid and removes every tool.
TEST(ToolsAllow, KeepsOnlyTheListedToolsAndGuardsAManifestCatalogue) {
  struct Case {
    std::vector<std::string> allowed;
    bool manifest_catalogue;
    std::string error;  // empty: applied
    std::vector<std::string> kept;
  };
  const std::string omits = "extensions.tools_allow omits fixed Cypher recipe route ";
  const std::string tail =
      ": a configured recipe catalog cannot be hidden — add it to the list, or drop "
      "extensions.cypher_recipes";
  const Case cases[] = {
      {{"cypher_query"}, true, omits + "list_recipe_queries" + tail, kRoutes},
      {{"cypher_query", "list_recipe_queries"}, true, omits + "run_recipe_query" + tail, kRoutes},
      {{"cypher_query", "list_recipe_queries", "run_recipe_query"}, true, "",
       {"cypher_query", "list_recipe_queries", "run_recipe_query"}},
      // Recipes that only the graph or the embedding program brings are hidden like any tool.
      {{"cypher_query"}, false, "", {"cypher_query"}},
      {kRoutes, true, "", kRoutes},
      {{}, false, "", {}},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh server with all routes, because applying a list removes tools for
    // good.
    quillet::McpServer server;
    for (const std::string& name : kRoutes) server.insert_tool(route(name));
    if (c.error.empty()) {
      EXPECT_NO_THROW(apply_tools_allow(server, c.allowed, c.manifest_catalogue));
    } else {
      try {
        apply_tools_allow(server, c.allowed, c.manifest_catalogue);
        // Reached only when the call returns although an error was expected; without it such a
        // case could pass unnoticed.
        ADD_FAILURE() << "applied: " << c.error;
      } catch (const quillet::Error& e) {
        EXPECT_EQ(e.chain_text(), c.error);
      }
    }
    // Checked after an error as well: the refusal has to come before the first removal, so that a
    // rejected list leaves all routes registered.
    EXPECT_EQ(registered(server), c.kept) << c.error;
  }
}

TEST(ToolsAllow, LogsWhatItDidAndTheNamesItDidNotFind) {
  quillet::McpServer server;
  for (const std::string& name : {"cypher_query", "grep", "ping"}) server.insert_tool(route(name));
  Events events;
  // Neither fixed route is registered, so a manifest catalogue has nothing to protect.
  apply_tools_allow(server, {"cypher_query", "nope", "cypher_query", "run_recipe_query", "nope"}, true);
  EXPECT_EQ(registered(server), std::vector<std::string>{"cypher_query"});
  const auto applied = events.with("extensions.tools_allow applied");
  ASSERT_EQ(applied.size(), 1u);
  // "allowed" is the plain length of the list, with repeated and unknown names included, so five
  // entries give 5 although only one of them is a registered tool. "disabled" counts the tools
  // actually removed, grep and ping.
  EXPECT_EQ(field(applied[0], "allowed"), "5");
  EXPECT_EQ(field(applied[0], "disabled"), "2");
  const auto unknown = events.with("extensions.tools_allow names routes that are not registered in this boot");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].level, quillet::log::Level::Debug);
  // Unknown names are listed in the order given and with repeats, so "nope" appears twice.
  // run_recipe_query counts as unknown here because this server never had it.
  EXPECT_EQ(field(unknown[0], "names"), "nope, run_recipe_query, nope");

  // A list naming every tool removes nothing.
  events.seen.clear();
  // Only cypher_query is left from the first call, so nothing is removed. The applied event is
  // still logged, with a count of 0, while the event about unknown names is left out when there
  // are none.
  apply_tools_allow(server, {"cypher_query"}, false);
  ASSERT_EQ(events.with("extensions.tools_allow applied").size(), 1u);
  EXPECT_EQ(field(events.with("extensions.tools_allow applied")[0], "disabled"), "0");
  EXPECT_TRUE(events.with("extensions.tools_allow names routes that are not registered in this boot").empty());
}

}  // namespace
}  // namespace recipe_catalogue_test
}  // namespace tovlex::mcp_server
