/*
 * Checks how skills from the binary, the manifest, the embedding producer and the graph itself are
 * gathered, offered as prompts, summarised in a catalogue and rebuilt after the graph changes.
 * Most tests fill SkillBuildInputs, pass them with a server and a SkillCells to
 * skills_registry_build, and then look at the server's prompts, the returned summary and the log.
 * The cells hold what a later rebuild works from, including the way to reach the client. Log
 * events arrive through one observer, so a LogCapture has to exist before the call whose events it
 * counts, and the graph has to outlive everything built on it.
 */
#include "mcp_server/skills.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../engine/graph/dir_graph/dir_graph_fixture.h"
#include "engine/recipes/skill_store.h"
#include "engine/util/temp_dir.h"
#include "mcp_server/tools/code_tools.h"
#include "quillet/error.h"
#include "quillet/server/logging.h"
#include "quillet/server/mcp_server.h"
#include "quillet/server/peer.h"

namespace tovlex::mcp_server {
namespace {

using testing::add_node;

// Keeps the order of the entries, so comparing the result checks the order as well as the names.
std::vector<std::string> names_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.first);
  return out;
}

// Log events while the fixture lives.
struct LogCapture {
  // Guards events, which the observer appends to while the counting methods read it.
  std::mutex mutex;
  std::vector<quillet::log::Event> events;
  LogCapture() {
    // The observer holds a pointer to this object, so the destructor has to clear it; an event
    // logged later would otherwise write into a destroyed vector.
    quillet::log::set_observer([this](const quillet::log::Event& e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
    });
  }
  ~LogCapture() { quillet::log::set_observer({}); }
  // Compares the whole message, so a changed word in the logged text makes the count 0.
  std::size_t count(std::string_view message) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& e : events) n += e.message == message ? 1 : 0;
    return n;
  }
  // Counts by target, whatever the message says, which lets a test show that the skills code
  // logged nothing at all.
  std::size_t from_skills() {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& e : events) n += e.target == "tovlex_mcp_server::skills" ? 1 : 0;
    return n;
  }
};

// Owns a graph and lends it out through a callback. The callback points at this object and copies
// nothing, so a node added later is seen by the next read, and the object must outlive each server
// and input set made from it.
struct Served {
  DirGraph graph;
  ServedGraphAccess access() {
    ServedGraphAccess a;
    a.read_active_graph = [this](const std::function<void(const DirGraph*)>& fn) { fn(&graph); };
    return a;
  }
};

TEST(BuiltinSkills, EveryFileParsesUnderItsName) {
  const auto& files = builtin_skill_files();
  // The count agrees with the entries test below: four names in every case, four for code graphs
  // and two more in the vault case make ten.
  ASSERT_EQ(files.size(), 10u);
  std::size_t total = 0;
  const std::string banner = "> **Code-graph workflow \xE2\x80\x94 do these in order:**";
  const std::set<std::string> code = {"read_code_source", "explore", "code_graph_analysis", "code_graph_views"};
  for (const auto& [name, text] : files) {
    const quillet::ParsedSkill parsed = quillet::skills::parse_skill_file(text, name);
    EXPECT_EQ(parsed.frontmatter.name, name);
    // Comparing two booleans checks both directions: cypher_query has to be Eager, and no other
    // file may be.
    EXPECT_EQ(parsed.frontmatter.delivery == quillet::Delivery::Eager, name == "cypher_query") << name;
    EXPECT_TRUE(parsed.frontmatter.auto_inject_hint) << name;
    // Works the same way: the banner has to be in the four code skills and absent from the other
    // six.
    EXPECT_EQ(parsed.body.find(banner) != std::string::npos, code.contains(name)) << name;
    if (code.contains(name)) {
      // Both optionals are checked before the next line reads through them. The gate opens for a
      // graph that has Function or Class nodes.
      ASSERT_TRUE(parsed.frontmatter.applies_when && parsed.frontmatter.applies_when->graph_has_node_type) << name;
      EXPECT_EQ(*parsed.frontmatter.applies_when->graph_has_node_type, (std::vector<std::string>{"Function", "Class"}));
    }
    EXPECT_LE(text.size(), quillet::kSkillHardLimit) << name;
    total += text.size();
  }
  // A floor on the sum, because files cut down to little more than their frontmatter could still
  // pass most of the checks above.
  EXPECT_GT(total, 30000u);
}

TEST(BuiltinSkills, EntriesByModeCodeGraphAndRecipes) {
  Served code;
  // One Class node is enough to make this a code graph; the Case node below is an ordinary type
  // and opens no gate.
  add_node(code.graph, "Class", Value::string("pkg.C"));
  Served plain;
  add_node(plain.graph, "Case", Value::string("c"));
  struct Case {
    ServeMode::Kind mode;
    Served* graph;
    bool recipes;
    std::vector<std::string> names;
  };
  // These four are expected in each case, even when no graph access is given.
  const std::vector<std::string> always = {"cypher_query", "graph_overview", "save_graph", "fetch_images"};
  // Appends to a copy of the shared four, so the extra names are expected after them and in the
  // order given.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> out = always;
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  };
  // The last row sets vault mode and the recipe catalogue together; the two names this adds follow
  // the shared four, and the plain graph adds no code skills.
  const std::vector<Case> cases = {
      {ServeMode::Kind::SingleGraph, &plain, false, always},
      {ServeMode::Kind::SingleGraph, nullptr, false, always},
      {ServeMode::Kind::SingleGraph, &code, false,
       with({"read_code_source", "explore", "code_graph_analysis", "code_graph_views"})},
      {ServeMode::Kind::Vault, &plain, true, with({"vault_authoring", "recipe_queries"})},
  };
  for (const Case& k : cases) {
    SkillBuildInputs inputs;
    inputs.mode = k.mode;
    inputs.has_recipe_catalog = k.recipes;
    if (k.graph) inputs.graph = k.graph->access();
    EXPECT_EQ(names_of(builtin_skill_entries(inputs)), k.names);
  }
}

TEST(SkillsCatalogue, SummariesAndLayout) {
  // With no skills there is no catalogue at all, rather than an empty element.
  EXPECT_EQ(render_skills_catalogue({}), std::nullopt);
  // 149 letters and a full stop make 150 bytes, which is within the limit of 160, so the summary
  // ends with the sentence and takes no ellipsis.
  const std::string sentence150 = std::string(149, 'a') + ". Then more text that runs on.";
  // Has no sentence end, so it is cut after 160 bytes and marked with an ellipsis.
  const std::string long300(300, 'b');
  std::string accented;
  while (accented.size() < 200) accented += "\xC3\xA9";  // two bytes each: byte 160 is a boundary
  // After the leading x, the two-byte characters start at the odd offsets 1, 3 and so on up to
  // 159. A cut at 160 would leave half of the last one.
  accented = "x" + accented;                               // now byte 160 splits a character
  // In "a" a line break ends the sentence just as a blank would. In "d" the dot inside v1.2 has no
  // blank after it and ends nothing, and the outer blanks are trimmed. "f" is only white space:
  // its summary is empty, but its line stays and is counted.
  const std::vector<quillet::SkillAdvertisement> skills = {
      {quillet::SkillLayer::builtin(), "a", "First.\r\nSecond.", quillet::Delivery::Eager},
      {quillet::SkillLayer::builtin(), "b", sentence150, quillet::Delivery::Lazy},
      {quillet::SkillLayer::builtin(), "c", long300, quillet::Delivery::Lazy},
      {quillet::SkillLayer::builtin(), "d", "  v1.2 is out  ", quillet::Delivery::Lazy},
      {quillet::SkillLayer::builtin(), "e", accented, quillet::Delivery::Lazy},
      {quillet::SkillLayer::builtin(), "f", " \n ", quillet::Delivery::Lazy},
  };
  const std::string dash = " \xE2\x80\x94 ";
  const std::string ellipsis = "\xE2\x80\xA6";
  // The cut moves back to 159 bytes: the x and 79 whole characters of two bytes.
  std::string e_cut = accented.substr(0, 159);
  EXPECT_EQ(*render_skills_catalogue(skills),
            "<skills count=\"6\" get-via=\"skill(name)\">\n"
            "a [eager]" + dash + "First.\n"
            "b [lazy]" + dash + std::string(149, 'a') + ".\n"
            "c [lazy]" + dash + std::string(160, 'b') + ellipsis + "\n"
            "d [lazy]" + dash + "v1.2 is out\n"
            "e [lazy]" + dash + e_cut + ellipsis + "\n"
            "f [lazy]" + dash + "\n"
            "</skills>");
}

// A manifest file in a temporary directory.
struct ManifestDir {
  // Has to be declared before path, since members are initialised in declaration order and path is
  // built from this directory.
  TempDir dir{"server_skills_"};
  std::string path;
  explicit ManifestDir(const std::string& text) : path(dir.child("tovlex_mcp.yaml")) {
    // The temporary stream is closed at the end of the statement, so manifest() can read the
    // complete text.
    std::ofstream(path, std::ios::binary) << text;
  }
  quillet::Manifest manifest() const { return quillet::parse_manifest(path); }
};

// A null m means no manifest, which leaves the manifest path and its skills declaration at their
// defaults. The result refers to served through its access callback and must not outlive it.
SkillBuildInputs inputs_for(const ManifestDir* m, Served& served, ServeMode::Kind mode = ServeMode::Kind::SingleGraph) {
  SkillBuildInputs inputs;
  if (m) {
    const quillet::Manifest manifest = m->manifest();
    inputs.manifest_path = manifest.path;
    inputs.manifest_skills = manifest.skills;
  }
  inputs.mode = mode;
  inputs.graph = served.access();
  return inputs;
}

// A server with the graph tools the built-in skills target: cypher_query and graph_overview
// (bodies do not matter here), then the code and image tools.
std::shared_ptr<quillet::McpServer> graph_server(Served& served) {
  auto server = std::make_shared<quillet::McpServer>();
  for (const char* name : {"cypher_query", "graph_overview"}) {
    // The names are what counts here: built-in skills are served only when the tools they target
    // are registered.
    server->insert_tool({Json{{"name", name}, {"description", "d"}, {"inputSchema", {{"type", "object"}}}},
                         [](const quillet::ToolCall&, quillet::RequestContext&) { return quillet::ToolResult{}; }});
  }
  tool_definitions(*server, served.access(), nullptr, {});
  return server;
}

// The state is fetched once so that begin and end belong to the same object. Returning a set
// leaves the order of the prompts out of the comparison.
std::set<std::string> prompts_of(const quillet::McpServer& server) {
  const auto state = server.skill_state();
  return {state.skill_prompts.begin(), state.skill_prompts.end()};
}

TEST(SkillsRegistry, NoManifestNoProducerServesNothing) {
  Served served;
  // The Function node meets the gate of the code skills, so the empty result comes from having
  // neither a manifest nor a producer skill.
  add_node(served.graph, "Function", Value::string("pkg.f"));
  auto server = std::make_shared<quillet::McpServer>();
  auto cells = std::make_shared<SkillCells>();
  const SkillRegistrySummary s = skills_registry_build(server, inputs_for(nullptr, served), cells);
  EXPECT_EQ(s.graph_skills + s.producer_skills + s.producer_offered, 0u);
  EXPECT_TRUE(prompts_of(*server).empty());
  // No layer is stored, which also makes a later rebuild do nothing, as the last test of the group
  // shows.
  EXPECT_FALSE(cells->layer);
  EXPECT_EQ(cells->catalogue_text(), std::nullopt);
}

TEST(SkillsRegistry, ManifestWithoutSkillsLineServesTheOwnLayers) {
  for (const bool code_graph : {false, true}) {
    Served served;
    if (code_graph) add_node(served.graph, "Function", Value::string("pkg.f"));
    // A skill stored in the graph itself. It is served whether or not the graph holds code, and it
    // is the one that graph_skills counts.
    recipes::Skill carried;
    carried.name = "triage";
    carried.description = "Look at the triage notes first.";
    carried.body = "Read the notes.";
    recipes::skill_set(served.graph, carried, false);
    // An indented `skills:` is not a top-level declaration.
    const ManifestDir m("name: test\nextensions:\n  skills: [nowhere]\n");
    auto server = graph_server(served);
    auto cells = std::make_shared<SkillCells>();
    const SkillRegistrySummary s = skills_registry_build(server, inputs_for(&m, served), cells);
    const std::set<std::string> prompts = prompts_of(*server);
    EXPECT_TRUE(prompts.contains("cypher_query") && prompts.contains("graph_overview"));
    EXPECT_TRUE(prompts.contains("triage"));
    EXPECT_EQ(s.graph_skills, 1u);
    // Compared with the loop variable, so the code skills have to appear for the code graph and
    // stay away for the empty one.
    EXPECT_EQ(prompts.contains("read_code_source"), code_graph);
    EXPECT_EQ(prompts.contains("explore"), code_graph);
    // Gated on tools this server does not have.
    EXPECT_FALSE(prompts.contains("save_graph") || prompts.contains("fetch_images"));
    ASSERT_TRUE(cells->catalogue_text());
    EXPECT_NE(cells->catalogue_text()->find("cypher_query [eager]"), std::string::npos);
    EXPECT_TRUE(cells->layer);
  }
}

TEST(SkillsRegistry, MissingDeclaredDirectoryStopsTheStart) {
  Served served;
  // The declaration also asks for the built-in layer with `true`, but the missing directory still
  // stops the whole build instead of being skipped.
  const ManifestDir m("name: test\nskills: [true, ./missing_skills]\n");
  auto server = std::make_shared<quillet::McpServer>();
  try {
    skills_registry_build(server, inputs_for(&m, served), std::make_shared<SkillCells>());
    FAIL() << "expected the build to fail";
  } catch (const quillet::Error& e) {
    const std::string text = e.chain_text();
    EXPECT_NE(text.find(". Declared by `skills:` in " + m.path + ". Create the directory, or drop the entry"),
              std::string::npos)
        << text;
  }
  // The failure leaves the server without any prompts, not with part of the set.
  EXPECT_TRUE(prompts_of(*server).empty());
}

TEST(SkillsRegistry, ProducerSkills) {
  Served served;
  quillet::InlineSkill good{"house_rules", "How this house works.", "Be kind.", {}, std::nullopt, std::nullopt};
  quillet::InlineSkill bad{"bad/name", "x", "y", {}, std::nullopt, std::nullopt};
  {
    SkillBuildInputs inputs = inputs_for(nullptr, served);
    // One invalid producer skill fails the build even with a valid one beside it. A broken skill
    // carried by the graph is only skipped.
    inputs.producer_skills = {good, bad};
    try {
      skills_registry_build(std::make_shared<quillet::McpServer>(), inputs, std::make_shared<SkillCells>());
      FAIL() << "expected the build to fail";
    } catch (const quillet::Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("producer skill bad/name (ServerExtensions::with_skills) is invalid: "))
          << e.what();
    }
  }
  SkillBuildInputs inputs = inputs_for(nullptr, served);
  inputs.producer_skills = {good};
  auto server = graph_server(served);
  const SkillRegistrySummary s = skills_registry_build(server, inputs, std::make_shared<SkillCells>());
  EXPECT_EQ(s.producer_offered, 1u);
  EXPECT_EQ(s.producer_skills, 1u);
  // The length of "Be kind.", so the body alone is counted and not the name or the description.
  EXPECT_EQ(s.producer_body_bytes, 8u);
  EXPECT_TRUE(prompts_of(*server).contains("house_rules"));

  // `skills: false` excludes the producer layer: the build succeeds and says so.
  LogCapture log;
  const ManifestDir m("name: test\nskills: false\n");
  SkillBuildInputs excluded = inputs_for(&m, served);
  excluded.producer_skills = {good};
  const SkillRegistrySummary none = skills_registry_build(std::make_shared<quillet::McpServer>(), excluded,
                                                          std::make_shared<SkillCells>());
  EXPECT_EQ(none.producer_skills, 0u);
  EXPECT_EQ(log.count("producer skills served none \xE2\x80\x94 the manifest's `skills:` declaration excludes the "
                      "binary's own layers (`skills: false`, or a list without `true`), or a graph or operator "
                      "layer took every name"),
            1u);
}

// A skill stored in the graph that does not validate is left out with a warning; the rest of
// the set is served.
TEST(SkillsRegistry, InvalidGraphSkillIsSkipped) {
  LogCapture log;
  Served served;
  // The description is two blanks: present, but not accepted as one. The node is added directly
  // and not through recipes::skill_set.
  add_node(served.graph, "TovlexSkill", Value::string("skill:bad"),
           {{"name", Value::string("bad")}, {"description", Value::string("  ")}, {"body", Value::string("x")}});
  // Runs the assembly step alone, with no server, so the resolved set and the list of skipped
  // entries can be read directly.
  const AssembledSkills assembled = assemble_skill_layers(inputs_for(nullptr, served));
  EXPECT_EQ(assembled.graph_skills, 0u);
  EXPECT_FALSE(assembled.resolved.skills.contains("bad"));
  ASSERT_FALSE(assembled.skipped.empty());
  EXPECT_TRUE(assembled.skipped.front().entry.starts_with("bad: ")) << assembled.skipped.front().entry;
  EXPECT_EQ(log.count("graph-carried skill skipped"), 1u);
  EXPECT_TRUE(assembled.resolved.skills.contains("cypher_query"));
}

// Over the session budget: a warning, and every skill is still served.
TEST(SkillsRegistry, OverTheBudgetEverythingIsServed) {
  LogCapture log;
  Served served;
  SkillBuildInputs inputs = inputs_for(nullptr, served);
  for (int i = 0; i < 5; ++i) {
    // Five bodies of 15000 bytes make 75000 together, which is over the budget for the whole set.
    inputs.producer_skills.push_back(
        {"bulky_" + std::to_string(i), "A large skill.", std::string(15000, 'x'), {}, std::nullopt, std::nullopt});
  }
  auto server = graph_server(served);
  const SkillRegistrySummary s = skills_registry_build(server, inputs, std::make_shared<SkillCells>());
  EXPECT_EQ(s.producer_skills, 5u);
  // The overrun is reported once for the set, not once for each skill.
  EXPECT_EQ(log.count("skill bodies exceed the session budget: nothing is dropped and nothing is truncated \xE2\x80\x94 "
                      "every skill is still served, and the overrun is context every client pays for on every "
                      "tools/list. Trim a skill, or narrow an `applies_when:` gate, to get under it"),
            1u);
  const std::set<std::string> prompts = prompts_of(*server);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(prompts.contains("bulky_" + std::to_string(i))) << i;
}

// A peer whose sends are recorded; `fail` makes every send fail.
struct FakePeer {
  std::mutex mutex;
  std::vector<std::string> sent;
  bool fail = false;
  // The callback holds a pointer to this object, so the peer must not be used after the FakePeer
  // is gone.
  std::shared_ptr<quillet::Peer> peer = std::make_shared<quillet::Peer>([this](const quillet::jsonrpc::Message& m) {
    std::lock_guard lock(mutex);
    // A failing send returns before anything is recorded, so sent lists only what was delivered.
    if (fail) return false;
    // Keeps the method names of notifications; any other message counts as sent but is not
    // recorded.
    if (const auto* n = std::get_if<quillet::jsonrpc::Notification>(&m)) sent.push_back(n->method);
    return true;
  });
};

TEST(SkillRebuild, NotifiesToolsThenPromptsOnce) {
  Served served;
  const ManifestDir m("name: test\n");
  auto server = graph_server(served);
  auto cells = std::make_shared<SkillCells>();
  FakePeer client;
  skills_registry_build(server, inputs_for(&m, served), cells);
  ASSERT_TRUE(cells->layer);
  EXPECT_FALSE(prompts_of(*server).contains("read_code_source"));

  LogCapture log;
  // Delivery needs a client peer first and then a way to run the task. Lacking either one only
  // drops the notification; the layer is rebuilt all the same, and both of these calls count
  // towards the three rebuilds checked below.
  rebuild_skill_layer(cells);  // no client yet
  EXPECT_EQ(log.count("skills rebuilt before the client connected; tools/list_changed not sent"), 1u);

  cells->client_peer = [&] { return client.peer; };
  rebuild_skill_layer(cells);  // nothing to run the notification on
  EXPECT_EQ(log.count("no async runtime in reach; tools/list_changed not sent"), 1u);
  EXPECT_TRUE(client.sent.empty());

  // Runs the task at once on the calling thread, so the notifications have been sent by the time
  // the hook returns and the checks need no waiting.
  cells->spawn = [](std::function<void()> task) { task(); };
  // The graph became a code graph: the rebuild follows it.
  add_node(served.graph, "Function", Value::string("pkg.f"));
  // skill_rebuild_hook returns a callable bound to the cells; the second pair of parentheses runs
  // it.
  skill_rebuild_hook(cells)();
  EXPECT_EQ(client.sent, (std::vector<std::string>{"notifications/tools/list_changed",
                                                   "notifications/prompts/list_changed"}));
  EXPECT_TRUE(prompts_of(*server).contains("read_code_source"));
  EXPECT_NE(cells->catalogue_text()->find("read_code_source [lazy]"), std::string::npos);
  // The two rebuilds that could not notify, plus the one from the hook.
  EXPECT_EQ(log.count("skill layer rebuilt after the graph change"), 3u);

  // A failed first send stops: the second is not attempted.
  client.fail = true;
  // Drops the two methods recorded above, so the check below sees only the failing round.
  client.sent.clear();
  rebuild_skill_layer(cells);
  EXPECT_TRUE(client.sent.empty());
  EXPECT_EQ(log.count("tools/list_changed notification failed"), 1u);
}

TEST(SkillRebuild, EmptyCellDoesNothing) {
  LogCapture log;
  auto cells = std::make_shared<SkillCells>();
  FakePeer client;
  // Peer and spawn are both set, so the silence below comes from the missing layer and not from
  // having no way to notify.
  cells->client_peer = [&] { return client.peer; };
  cells->spawn = [](std::function<void()> task) { task(); };
  rebuild_skill_layer(cells);
  EXPECT_TRUE(client.sent.empty());
  // Not even the rebuild message is logged when the cell holds no layer.
  EXPECT_EQ(log.from_skills(), 0u);
  EXPECT_EQ(cells->catalogue_text(), std::nullopt);
}

}  // namespace
}  // namespace tovlex::mcp_server
