/*
 * Builds one small code graph afresh for each test and checks how names are turned into nodes and
 * what is reported about them. Resolution gives either one node index, a list of candidates or
 * nothing, and the source location and context lookups report these as Found, Ambiguous or
 * NotFound. The remaining tests cover searching by match kind and turning groups of node indices
 * into owned node copies. Expected results depend on the ids, names, titles and edges set up in
 * CodeGraph, so a change there touches many tests.
 */
#include "engine/introspection/code_entity_lookup.h"

#include <gtest/gtest.h>

#include "../graph/dir_graph/dir_graph_fixture.h"

namespace tovlex::explore {
namespace {

using testing::add_node;
using Names = std::vector<std::string>;

// Writes the edge straight to the backend under an interned type name, so the edge type caches
// must be dropped here; a cache filled earlier would not know the new edge.
void add_edge(DirGraph& g, std::uint32_t s, std::uint32_t t, const std::string& type) {
  g.backend.add_edge(s, t, EdgeData(g.interner.intern(type)));
  g.invalidate_edge_type_caches();
}

// A small code graph: two parse_file functions in different modules, a struct sharing an id
// with a function, a module, and calls between them.
struct CodeGraph {
  // The graph is declared before the indices, which the constructor fills from add_node. They are
  // meaningful for this graph only.
  DirGraph g;
  std::uint32_t a_parse, b_parse, run, helper, twin_fn, twin_struct, module, dotted;
  CodeGraph() {
    a_parse = add_node(g, "Function", Value::string("a::parser::parse_file"),
                       {{"name", Value::string("parse_file")},
                        {"file_path", Value::string("src/a/parser.rs")},
                        {"line_number", Value::int64(10)},
                        {"end_line", Value::int64(20)},
                        {"signature", Value::string("fn parse_file(p: &Path)")}},
                       Value::string("parse_file"));
    // Same name and title as a_parse, so the short name alone cannot decide between them. The path
    // is an integer, one line number a float and the other text, which the source location test
    // relies on.
    b_parse = add_node(g, "Function", Value::string("b::parser::parse_file"),
                       {{"name", Value::string("parse_file")},
                        {"file_path", Value::int64(42)},
                        {"line_number", Value::float64(3.0)},
                        {"end_line", Value::string("9")}},
                       Value::string("parse_file"));
    // Name and title differ on purpose, so a test can tell whether the name or the title was
    // matched.
    run = add_node(g, "Function", Value::string("app::Runner"),
                   {{"name", Value::string("RunAll")}, {"file_path", Value::string("src/app.rs")}},
                   Value::string("run_all"));
    helper = add_node(g, "Function", Value::string("app::helper"), {}, Value::string("helper"));
    // The Struct is added before the Function with the same id. Resolving "twin" to the Function
    // therefore shows that type order decides, not the order of insertion.
    twin_struct = add_node(g, "Struct", Value::string("twin"), {{"name", Value::string("Twin")}});
    twin_fn = add_node(g, "Function", Value::string("twin"), {{"name", Value::string("twin")}});
    // Has a title but no name property, and its id uses dots, so it can be found by title or by
    // full id but not by a "::" suffix.
    module = add_node(g, "Module", Value::string("pkg.mod.util"), {}, Value::string("util"));
    dotted = add_node(g, "Other", Value::string("x::only_here"), {{"name", Value::string("Other")}});
    add_edge(g, run, a_parse, "CALLS");
    add_edge(g, run, a_parse, "CALLS");  // parallel: listed once
    add_edge(g, run, helper, "CALLS");
    add_edge(g, helper, b_parse, "CALLS");
    add_edge(g, module, run, "DEFINES");
    add_edge(g, run, run, "RECURSES");
  }
};

// Reads ids as strings, so it suits only records whose id is a string, as those in CodeGraph are.
// Order is kept as given.
Names ids(const std::vector<EntityRecord>& records) {
  Names out;
  for (const auto& r : records) out.push_back(std::string(r.id.as_str()));
  return out;
}

TEST(CodeEntityLookupTest, ResolutionPasses) {
  CodeGraph c;
  // An empty unique together with zero candidates means nothing was found; with two or more
  // candidates it means the name is ambiguous. When unique is set, the candidate list is expected
  // to be empty.
  struct Case {
    std::string name;
    std::optional<std::string> type;
    std::optional<std::uint32_t> unique;
    std::size_t candidates;
  };
  const std::vector<Case> cases = {
      // Exact id; the Function is scanned before the Struct.
      {"twin", std::nullopt, c.twin_fn, 0},
      {"twin", "Struct", c.twin_struct, 0},
      // Suffix after "::": two modules define it.
      {"parser::parse_file", std::nullopt, std::nullopt, 2},
      {"a::parser::parse_file", std::nullopt, c.a_parse, 0},
      {"app::helper", std::nullopt, c.helper, 0},
      // Short name, then title when the name differs.
      {"RunAll", std::nullopt, c.run, 0},
      {"run_all", std::nullopt, c.run, 0},
      {"parse_file", std::nullopt, std::nullopt, 2},
      // "." is no path separator; the id itself is found.
      {"pkg.mod.util", std::nullopt, c.module, 0},
      {"mod.util", std::nullopt, std::nullopt, 0},
      // A type outside the entity list is searched when named, never otherwise.
      {"only_here", std::nullopt, std::nullopt, 0},
      {"x::only_here", "Other", c.dotted, 0},
      {"nothing", "NoSuchType", std::nullopt, 0},
      {"", std::nullopt, std::nullopt, 0},
  };
  // The optional string is turned into an optional view by hand. The view points into k.type,
  // which lives in the cases vector for the whole loop.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const EntityResolution r = resolve_entity_by_name(
        c.g, k.name, k.type ? std::optional<std::string_view>(*k.type) : std::nullopt);
    EXPECT_EQ(r.unique, k.unique);
    EXPECT_EQ(r.candidates.size(), k.candidates);
  }
}

TEST(CodeEntityLookupTest, SuffixPassFallsBackToShortName) {
  CodeGraph c;
  // The name contains "::" but the id is just "k", so neither the exact id nor the suffix can
  // match. The node is reached because the full text is then compared with the name.
  const std::uint32_t odd = add_node(c.g, "Constant", Value::string("k"),
                                     {{"name", Value::string("weird::name")}});
  EXPECT_EQ(resolve_entity_by_name(c.g, "weird::name", std::nullopt).unique, odd);
}

// Exact respects case, while StartsWith and Contains ignore it: "RUN" finds "RunAll" and "TIL"
// finds the title "util". A node matching by both name and title is listed once. The empty query
// finds seven of the eight nodes, as the one of type Other is not among the entity types searched.
TEST(CodeEntityLookupTest, FindByKind) {
  CodeGraph c;
  EXPECT_EQ(ids(find_entities(c.g, "parse_file", std::nullopt, EntityMatchKind::Exact)),
            (Names{"a::parser::parse_file", "b::parser::parse_file"}));
  EXPECT_TRUE(find_entities(c.g, "Parse_File", std::nullopt, EntityMatchKind::Exact).empty());
  EXPECT_EQ(ids(find_entities(c.g, "RUN", std::nullopt, EntityMatchKind::StartsWith)),
            (Names{"app::Runner"}));
  EXPECT_EQ(ids(find_entities(c.g, "TIL", std::nullopt, EntityMatchKind::Contains)),
            (Names{"pkg.mod.util"}));
  // An empty query: every entity with a string name or title contains it; none is exactly it.
  EXPECT_EQ(find_entities(c.g, "", std::nullopt, EntityMatchKind::Contains).size(), 7u);
  EXPECT_TRUE(find_entities(c.g, "", std::nullopt, EntityMatchKind::Exact).empty());
  EXPECT_EQ(entity_match_kind_from_text("starts_with"), EntityMatchKind::StartsWith);
  EXPECT_FALSE(entity_match_kind_from_text("prefix").has_value());
}

TEST(CodeEntityLookupTest, SourceLocations) {
  CodeGraph c;
  SourceLookup found = find_code_entity(c.g, "a::parser::parse_file", std::nullopt);
  // Stops the test here if nothing was found, since the next line dereferences the optional
  // location.
  ASSERT_EQ(found.outcome, LookupOutcome::Found);
  EXPECT_EQ(*found.location,
            (SourceLocation{"Function", "parse_file", "a::parser::parse_file", "src/a/parser.rs",
                            10, 20, "fn parse_file(p: &Path)"}));
  // Lines stored as a float or as text are left out; an integer path is rendered as text.
  found = find_code_entity(c.g, "b::parser::parse_file", std::nullopt);
  ASSERT_EQ(found.outcome, LookupOutcome::Found);
  EXPECT_EQ(found.location->file_path, "42");
  EXPECT_FALSE(found.location->line_number.has_value());
  EXPECT_FALSE(found.location->end_line.has_value());
  EXPECT_FALSE(found.location->signature.has_value());

  // An ambiguous name yields the full ids of the matches, so that a caller can ask again with one
  // of them.
  const SourceLookup ambiguous = find_code_entity(c.g, "parser::parse_file", std::nullopt);
  EXPECT_EQ(ambiguous.outcome, LookupOutcome::Ambiguous);
  EXPECT_EQ(ambiguous.candidates, (Names{"a::parser::parse_file", "b::parser::parse_file"}));
  EXPECT_EQ(find_code_entity(c.g, "missing", std::nullopt).outcome, LookupOutcome::NotFound);
}

TEST(CodeEntityLookupTest, ContextOutcomes) {
  CodeGraph c;
  const ContextLookup ambiguous = entity_context(c.g, "parser::parse_file", std::nullopt, 1);
  EXPECT_EQ(ambiguous.outcome, LookupOutcome::Ambiguous);
  EXPECT_EQ(ids(ambiguous.candidates), (Names{"a::parser::parse_file", "b::parser::parse_file"}));
  EXPECT_EQ(entity_context(c.g, "missing", std::nullopt, 1).outcome, LookupOutcome::NotFound);

  // Naming the type picks the Struct over the Function with the same id. It has no edges and no
  // file_path, so the groups are empty and defined_in is unset, yet the outcome is still Found.
  const ContextLookup lone = entity_context(c.g, "twin", "Struct", 1);
  ASSERT_EQ(lone.outcome, LookupOutcome::Found);
  EXPECT_TRUE(lone.context->outgoing.empty());
  EXPECT_TRUE(lone.context->incoming.empty());
  EXPECT_FALSE(lone.context->defined_in.has_value());
}

TEST(CodeEntityLookupTest, ContextDirectAndMultiHop) {
  CodeGraph c;
  // Zero hops is treated like one: both give the direct relationships.
  for (std::uint32_t hops : {0u, 1u}) {
    const ContextLookup r = entity_context(c.g, "app::Runner", std::nullopt, hops);
    ASSERT_EQ(r.outcome, LookupOutcome::Found);
    const EntityContext& ctx = *r.context;
    EXPECT_EQ(ctx.defined_in, "src/app.rs");
    EXPECT_EQ(ctx.node.node_type, "Function");
    EXPECT_EQ(ctx.node.properties.at("name"), Value::string("RunAll"));
    Names calls = ids(ctx.outgoing.at("CALLS"));
    // Sorted before comparing, so the test does not depend on the order in which edges are
    // visited. Two parallel CALLS edges lead to a_parse, but it appears once.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (Names{"a::parser::parse_file", "app::helper"}));
    EXPECT_EQ(ids(ctx.incoming.at("DEFINES")), (Names{"pkg.mod.util"}));
    // The self-relationship shows on both sides with direct relationships only.
    EXPECT_EQ(ids(ctx.outgoing.at("RECURSES")), (Names{"app::Runner"}));
    EXPECT_EQ(ids(ctx.incoming.at("RECURSES")), (Names{"app::Runner"}));
  }

  // With two hops the start node is not listed as its own neighbour, so the RECURSES group, which
  // held nothing else, is absent altogether.
  const ContextLookup r = entity_context(c.g, "app::Runner", std::nullopt, 2);
  ASSERT_EQ(r.outcome, LookupOutcome::Found);
  const EntityContext& ctx = *r.context;
  EXPECT_FALSE(ctx.outgoing.contains("RECURSES"));
  EXPECT_FALSE(ctx.incoming.contains("RECURSES"));
  // Two steps reach b::parse_file through the helper; the helper's call is added under CALLS.
  Names calls = ids(ctx.outgoing.at("CALLS"));
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (Names{"a::parser::parse_file", "app::helper", "b::parser::parse_file"}));
  EXPECT_EQ(ids(ctx.incoming.at("DEFINES")), (Names{"pkg.mod.util"}));
}

TEST(CodeEntityLookupTest, EntityGroupsBecomeOwnedSnapshots) {
  CodeGraph c;
  const OwnedNode run = c.g.backend.node_view(c.run)->to_owned_node(c.g.interner);
  EXPECT_EQ(run.id, Value::string("app::Runner"));
  EXPECT_EQ(run.properties.at("name"), Value::string("RunAll"));
  EntityIndexGroups in;
  // Index 999 belongs to no node and is skipped, and repeats collapse onto their first place: run,
  // 999, run, helper, run becomes run, helper.
  in["callers"] = {c.run, 999, c.run, c.helper, c.run};
  in["none"] = {};
  // The groups are moved in, so the input map must not be read after this call.
  EntityGroups out = resolve_entity_groups(c.g, std::move(in));
  // A group without members keeps its key. The size is checked before the lookups below because
  // operator[] would add a missing key and hide its absence.
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out["callers"].size(), 2u);
  EXPECT_EQ(out["callers"][0], run);
  EXPECT_EQ(out["callers"][1].id, Value::string("app::helper"));
  EXPECT_EQ(out["callers"][1].node_type, "Function");
  EXPECT_TRUE(out["none"].empty());
}

}  // namespace
}  // namespace tovlex::explore
