/*
 * Runs skill registration against an in-process McpServer and looks at the outcome as a client
 * would: in tool descriptions, tool results, prompts and log events. Most tests build a set with
 * resolved(), hand it to register_skills or SkillReloader, and read the server through Session
 * objects. Lazy skills leave a pointer in the description of their target tools and a hint in
 * results until the session loads the body through the `skill` tool; eager skills put the body
 * into the description. A further pass on the same server replaces what the previous one set up.
 */
#include "quillet/server/skills_registration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/util/temp_dir.h"
#include "quillet/server/builtin_tools.h"
#include "quillet/server/logging.h"

namespace tovlex::quillet {
// Named, so that the helpers stay apart from those of the other tests of a unity build.
namespace skill_registration_test {
namespace {

// One initialized client session of a server.
class Session {
 public:
  explicit Session(McpServer& server) : server_(server), peer_(std::make_shared<Peer>()) {
    const Outcome init = call("initialize", Json{{"capabilities", Json::object()},
                                                 {"clientInfo", {{"name", "t"}, {"version", "1"}}},
                                                 {"protocolVersion", "2025-06-18"}});
    if (init.ok()) initialized = init.result();
  }
  // Holds the result of `initialize`, or stays null when that call fails, so a check for a
  // capability then fails too.
  Json initialized;
  // Passes the same peer_ with each request. Request ids start at 1 in every Session and the
  // client info is identical, so the peer is what tells two sessions of one server apart.
  Outcome call(std::string method, Json params = Json::object()) {
    jsonrpc::Request r;
    r.id = ++id_;
    r.method = std::move(method);
    r.params = std::move(params);
    RequestContext ctx{peer_, Json(), nullptr};
    return server_.handle_request(r, ctx);
  }
  // Without a value the `arguments` key is left out of the request altogether, which the loader
  // answers differently from an empty object.
  Json tool(const std::string& name, std::optional<Json> arguments = std::nullopt) {
    Json params = {{"name", name}};
    if (arguments) params["arguments"] = *arguments;
    const Outcome out = call("tools/call", params);
    // A protocol error fails the test here. A tool that reports its own failure still gives an ok
    // outcome, with `isError` set inside the result.
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message);
    return out.ok() ? out.result() : Json();
  }
  // Reads the first content item. After a refused call the text is null, and converting that to a
  // string throws.
  std::string text(const std::string& name, std::optional<Json> arguments = std::nullopt) {
    return tool(name, std::move(arguments))["content"][0]["text"];
  }
  // The stored descriptions of the listed tools by name (absent descriptions as null); the
  // listing itself appends the response-budget note to each.
  std::map<std::string, Json> descriptions() {
    std::map<std::string, Json> out;
    const Outcome listed = call("tools/list");
    for (const Json& t : listed.result()["tools"]) {
      // The listing decides which names appear, so a disabled tool is absent from the map; the
      // text itself comes from the server's stored definition.
      const auto def = server_.tool_definition(t["name"].get<std::string>());
      if (def) out[t["name"]] = def->value("description", Json());
    }
    return out;
  }
  std::string listed_description(const std::string& name) {
    const Outcome listed = call("tools/list");
    for (const Json& t : listed.result()["tools"]) {
      if (t["name"] == name) return t["description"];
    }
    // A marker text instead of a failure: a search in it finds nothing, so the caller's own
    // expectation reports the missing tool.
    return "<not listed>";
  }

 private:
  McpServer& server_;
  std::shared_ptr<Peer> peer_;
  int id_ = 0;
};

// Collects log events for the lifetime of the object. The observer holds `this`, so the capture
// has to stay in place while it is registered, and the destructor installs an empty observer
// before the vector goes away.
struct LogCapture {
  LogCapture() {
    log::set_observer([this](const log::Event& e) { events.push_back(e); });
  }
  ~LogCapture() { log::set_observer({}); }
  // Returns the first event whose message matches exactly. The pointer leads into `events`, so the
  // next logged event may invalidate it when the vector grows.
  const log::Event* find(std::string_view message) const {
    for (const auto& e : events) {
      if (e.message == message) return &e;
    }
    return nullptr;
  }
  static std::string field(const log::Event& e, std::string_view name) {
    for (const auto& [k, v] : e.fields) {
      if (k == name) return v;
    }
    return "<absent>";
  }
  std::vector<log::Event> events;
};

// The defaults describe a lazy, ungated, hinted skill without explicit targets, so a test spells
// out just what matters to it. The designated initializers used below must follow the order of
// these fields.
struct SkillSpec {
  std::string name;
  std::string body = "Body.\n";
  std::vector<std::string> refs = {};
  Delivery delivery = Delivery::Lazy;
  std::optional<AppliesWhen> gate = std::nullopt;
  bool hint = true;
  std::string description = "Use it well.";
};

// Builds the set by hand in place of reading skill files. With a null ctx the graph conditions of
// a gate cannot be decided, and a skill that depends on them is not advertised.
ResolvedSkills resolved(const std::vector<SkillSpec>& specs, std::shared_ptr<const SkillGateContext> ctx = nullptr) {
  ResolvedSkills r;
  r.gate_context = std::move(ctx);
  for (const SkillSpec& s : specs) {
    Skill skill;
    skill.layer = SkillLayer::inline_layer();
    skill.frontmatter.name = s.name;
    skill.frontmatter.description = s.description;
    skill.frontmatter.references_tools = s.refs;
    skill.frontmatter.delivery = s.delivery;
    skill.frontmatter.applies_when = s.gate;
    skill.frontmatter.auto_inject_hint = s.hint;
    skill.body = s.body;
    r.skills.emplace(s.name, std::move(skill));
  }
  return r;
}

Json plain_tool(std::string name, std::optional<std::string> description) {
  Json def = {{"inputSchema", {{"properties", Json::object()}, {"type", "object"}}}, {"name", name}};
  // No description and an empty one are different inputs: the block added to the first starts
  // without a blank line, the block added to the second with one.
  if (description) def["description"] = *description;
  return def;
}

RegisteredTool text_tool(std::string name, std::optional<std::string> description = "plain") {
  return RegisteredTool{plain_tool(std::move(name), std::move(description)), [](const ToolCall&, RequestContext&) {
                          return ToolResult{text_tool_result_json("plain result", false)};
                        }};
}

// A server with the framework's built-in tools over one source root holding "a.txt".
struct BuiltinServer {
  explicit BuiltinServer(ResultHook hook = nullptr) : dir("quillet_skills_reg_") {
    // Written before the tools are registered over the directory. A grep for "needle" then answers
    // "a.txt:1:needle": file, line number and text.
    std::ofstream(dir.child("a.txt")) << "needle\n";
    BuiltinToolOptions options = with_source_roots({}, {dir.path()});
    options.result_hook = std::move(hook);
    server = std::make_shared<McpServer>();
    register_builtin_tools(*server, std::move(options));
  }
  // Declared before `server`, so this object's hold on the server is released before the directory
  // object is destroyed.
  TempDir dir;
  std::shared_ptr<McpServer> server;
};

const std::string kGrepHint =
    "Skill \"grep\" applies to this tool and has not been loaded this session — call skill(\"grep\").";

TEST(SkillDelivery, LazySkillPointsAtTheLoaderAndHintsUntilLoaded) {
  BuiltinServer s;
  // The skill lists no targets; sharing its name with the tool `grep` is enough to attach it
  // there.
  const auto advertised = register_skills(*s.server, resolved({{.name = "grep", .body = "How to grep.\n"}}));
  ASSERT_EQ(advertised.size(), 1u);
  EXPECT_EQ(advertised[0], (SkillAdvertisement{SkillLayer::inline_layer(), "grep", "Use it well.", Delivery::Lazy}));

  Session a(*s.server);
  const std::string grep_description = a.descriptions().at("grep");
  EXPECT_TRUE(grep_description.ends_with(
      "\n\n<!-- mcp-skill:grep -->\n\n## When to use\n\nUse it well.\n\nLoad the full methodology with "
      "skill(\"grep\") before first use."))
      << grep_description;
  const std::string listed = a.listed_description("grep");
  EXPECT_NE(listed.find("<!-- mcp-skill:grep -->"), std::string::npos);
  EXPECT_NE(listed.find("Load the full methodology with skill(\"grep\") before first use."), std::string::npos);
  // The loader's own listing is the exception to the response-budget note, which the next line
  // checks by its opening words.
  EXPECT_NE(a.listed_description("skill").find("Load a skill's full methodology by name."), std::string::npos);
  EXPECT_EQ(a.listed_description("skill").find("Responses default to"), std::string::npos);
  EXPECT_EQ(a.text("grep", Json{{"pattern", "needle"}}), "a.txt:1:needle\n\n" + kGrepHint);

  // The name is trimmed before the lookup, so "  grep " finds `grep`. The body comes back
  // unchanged, with its final newline.
  const Json loaded = a.tool("skill", Json{{"name", "  grep "}});
  EXPECT_EQ(loaded, text_tool_result_json("How to grep.\n", false));
  // Loading was recorded for this session, so the same call now returns the bare result.
  EXPECT_EQ(a.text("grep", Json{{"pattern", "needle"}}), "a.txt:1:needle");
  // Another session has loaded nothing.
  Session b(*s.server);
  EXPECT_EQ(b.text("grep", Json{{"pattern", "needle"}}), "a.txt:1:needle\n\n" + kGrepHint);
  // Tools without skills and the loader itself carry no hint.
  EXPECT_EQ(b.text("ping"), "pong");

  // One prompt per advertised skill, answered with one assistant message holding the body.
  EXPECT_TRUE(b.initialized["capabilities"].contains("prompts")) << b.initialized;
  EXPECT_EQ(b.call("prompts/list").result()["prompts"],
            (Json::array({{{"description", "Use it well."}, {"name", "grep"}}})));
  EXPECT_EQ(b.call("prompts/get", Json{{"name", "grep"}}).result(),
            (Json{{"messages",
                   {{{"content", {{"text", "How to grep.\n"}, {"type", "text"}}}, {"role", "assistant"}}}}}));
}

TEST(SkillDelivery, EagerSkillInlinesItsMethodology) {
  BuiltinServer s;
  // An eager skill has its description and body trimmed for the block: "\n  Step one.\n\n" ends up
  // as "Step one.". The name `probe` matches no tool, so `refs` alone attaches it to `ping`.
  register_skills(*s.server, resolved({{.name = "probe",
                                        .body = "\n  Step one.\n\n",
                                        .refs = {"ping"},
                                        .delivery = Delivery::Eager,
                                        .description = "  When probing.  "}}));
  Session a(*s.server);
  const std::string ping = a.descriptions().at("ping");
  EXPECT_TRUE(ping.ends_with(
      "\n\n<!-- mcp-skill:probe -->\n\n## When to use\n\nWhen probing.\n\n## Methodology\n\nStep one."))
      << ping;
  EXPECT_EQ(a.text("ping"), "pong");  // eager skills are never hinted
  // This map drives the hints, and an eager skill gets no entry because its text is already in the
  // description.
  EXPECT_TRUE(s.server->skill_state().lazy_skills_by_tool.empty());
}

TEST(SkillDelivery, LoaderAnswers) {
  BuiltinServer s;
  // The only skill is gated out; the loader is still there and says what it holds.
  AppliesWhen gate;
  gate.tool_registered = "github_issues";
  EXPECT_TRUE(register_skills(*s.server, resolved({{.name = "gh", .gate = gate}})).empty());
  Session a(*s.server);
  EXPECT_EQ(a.tool("skill", Json{{"name", "x"}}),
            text_tool_result_json("No skill named \"x\" is active in this session. Active skills: (none).", true));
  // An empty object lacks the required `name` and is refused as invalid. Leaving out the
  // arguments, as in the call after it, is treated as an empty name and gets the ordinary
  // unknown-skill answer.
  const Json missing = a.tool("skill", Json::object());
  EXPECT_EQ(missing["isError"], true);
  EXPECT_EQ(missing["content"][0]["text"], "invalid arguments: missing field `name`");
  EXPECT_EQ(a.tool("skill")["content"][0]["text"],
            "No skill named \"\" is active in this session. Active skills: (none).");

  // A second pass on the same server: the open session sees the new skills without initializing
  // again, and the answer lists them in name order, not in the order given.
  register_skills(*s.server, resolved({{.name = "b"}, {.name = "a"}}));
  // The name is trimmed first and then quoted with escapes, so ` say "hi" ` is reported as "say
  // \"hi\"".
  EXPECT_EQ(a.text("skill", Json{{"name", " say \"hi\" "}}),
            "No skill named \"say \\\"hi\\\"\" is active in this session. Active skills: a, b.");
  // Names are matched with regard to case: `A` does not find `a`.
  EXPECT_EQ(a.text("skill", Json{{"name", "A"}}), "No skill named \"A\" is active in this session. Active skills: a, b.");
}

TEST(SkillDelivery, LoaderRecordsPerSessionOnly) {
  SessionSkillRecords store;
  SkillLoaderState state;
  state.names = {"a"};
  state.bodies = {{"a", "A"}};
  // The state merely points at the store, which is declared first and so outlives it.
  state.session_store = &store;
  const auto t0 = SessionSkillRecords::Clock::now();
  EXPECT_FALSE(skill_tool(state, "a", std::nullopt, t0).is_error);
  EXPECT_EQ(store.size(), 0u);  // no session, nothing recorded
  skill_tool(state, "a", std::string("s1"), t0);
  // Loading the same skill one second later adds neither a second session nor a second name: the
  // store still holds one session with the set {a}.
  skill_tool(state, "a", std::string("s1"), t0 + std::chrono::seconds(1));
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.loaded("s1"), (std::set<std::string>{"a"}));
  EXPECT_TRUE(skill_tool(state, "b", std::string("s2"), t0).is_error);
  EXPECT_EQ(store.size(), 1u);  // an unknown name touches nothing
}

TEST(SkillDelivery, TargetsAndBlocks) {
  McpServer server;
  server.insert_tool(text_tool("bare", std::nullopt));
  server.insert_tool(text_tool("empty", ""));
  server.insert_tool(text_tool("mine", "Mine.\n\n<!-- mcp-skill:old -->\nleft over"));
  server.insert_tool(text_tool("hidden"));
  // A disabled tool stays registered. It is therefore a valid target for `to_hidden`, but it fails
  // the `tool_registered` condition, which looks at listed tools.
  server.set_tool_disabled("hidden", true);
  server.insert_tool(text_tool("multi"));
  server.insert_tool(text_tool("bare2", std::nullopt));

  AppliesWhen on_hidden;
  on_hidden.tool_registered = "hidden";
  const ResolvedSkills set = resolved({
      {.name = "bare"},                                                 // named like a tool
      {.name = "empty", .refs = {"empty", "empty"}},                   // named like a tool and listed too
      {.name = "ghost", .refs = {"nowhere"}},                           // only unknown targets
      {.name = "free"},                                                 // no target at all
      {.name = "to_hidden", .refs = {"hidden"}},                        // an excluded target still counts
      {.name = "gated_hidden", .refs = {"multi"}, .gate = on_hidden},  // but is not listed
      {.name = "z2", .refs = {"multi"}},
      {.name = "a1", .refs = {"multi", "nowhere"}, .delivery = Delivery::Eager},
      {.name = "m", .refs = {"multi"}},
      {.name = "quiet", .refs = {"bare2"}, .hint = false},
      {.name = "skill"},
  });
  LogCapture logs;
  const auto advertised = register_skills(server, set);
  std::vector<std::string> names;
  for (const auto& ad : advertised) names.push_back(ad.name);
  // Eight of the eleven skills remain, in name order. `ghost` has no known target, `gated_hidden`
  // fails its gate and `skill` bears the loader's name. `a1` also names the unknown `nowhere`, but
  // `multi` is a real target and keeps it in.
  EXPECT_EQ(names, (std::vector<std::string>{"a1", "bare", "empty", "free", "m", "quiet", "to_hidden", "z2"}));
  ASSERT_NE(logs.find("skill declares only unregistered target tools; not advertised"), nullptr);
  const log::Event* only_unknown = logs.find("skill declares only unregistered target tools; not advertised");
  EXPECT_EQ(LogCapture::field(*only_unknown, "declared_targets"), "[\"nowhere\"]");
  ASSERT_NE(logs.find("skill suppressed by applies_when predicates"), nullptr);
  EXPECT_EQ(LogCapture::field(*logs.find("skill suppressed by applies_when predicates"), "suppressed_by"),
            "[\"tool_registered: hidden\"]");
  EXPECT_NE(logs.find("skill name collides with the framework's skill-loader tool; skipped"), nullptr);

  // Expected block of a lazy skill, including the two newlines that part it from a description
  // already there.
  const auto pointer = [](const std::string& name) {
    return "\n\n<!-- mcp-skill:" + name +
           " -->\n\n## When to use\n\nUse it well.\n\nLoad the full methodology with skill(\"" + name +
           "\") before first use.";
  };
  Session a(server);
  auto d = a.descriptions();
  EXPECT_EQ(d.at("bare"), pointer("bare").substr(2));  // no description: the block without the blank line
  // The skill reaches this tool three times, by its name and twice through `refs`, and still
  // leaves one block here and one entry in the hint map.
  EXPECT_EQ(d.at("empty"), pointer("empty"));          // present but empty: appended
  EXPECT_EQ(d.at("mine"), "Mine.");                    // a foreign marker cuts the text
  EXPECT_EQ(d.at("bare2"), Json());                    // the skill asks for no block
  const std::string eager_a1 = "\n\n<!-- mcp-skill:a1 -->\n\n## When to use\n\nUse it well.\n\n## Methodology\n\nBody.";
  // Blocks follow the name order a1, m, z2, although the set was written as z2, a1, m; eager and
  // lazy blocks are not grouped.
  EXPECT_EQ(d.at("multi"), "plain" + eager_a1 + pointer("m") + pointer("z2"));
  const SkillRegistryState state = server.skill_state();
  // `a1` targets `multi` as well, but being eager it is left out of the hint list.
  EXPECT_EQ(state.lazy_skills_by_tool.at("multi"), (std::vector<std::string>{"m", "z2"}));
  EXPECT_EQ(state.lazy_skills_by_tool.at("empty"), (std::vector<std::string>{"empty"}));
  EXPECT_TRUE(state.lazy_skills_by_tool.contains("hidden"));

  // A second pass with the same set changes nothing, except that the emptied description is
  // now absent and then holds the block without the blank line.
  LogCapture again;
  register_skills(server, set);
  auto d2 = a.descriptions();
  EXPECT_EQ(d2.at("empty"), pointer("empty").substr(2));
  d2.erase("empty");
  d.erase("empty");
  EXPECT_EQ(d2, d);
  EXPECT_EQ(again.find("skill bodies changed in a re-resolve; sessions will be nudged to reload them"), nullptr);

  // An empty set takes away the loader, the prompts and the blocks.
  EXPECT_TRUE(register_skills(server, ResolvedSkills{}).empty());
  const auto d3 = a.descriptions();
  EXPECT_FALSE(d3.contains("skill"));
  EXPECT_EQ(d3.at("multi"), "plain");
  // The description is gone again, not left behind as an empty string, so a tool that began
  // without one ends without one.
  EXPECT_EQ(d3.at("bare"), Json());
  EXPECT_TRUE(a.call("prompts/list").result()["prompts"].empty());
  EXPECT_TRUE(server.skill_state().lazy_skills_by_tool.empty());
}

TEST(SkillDelivery, AForeignSkillToolMakesEveryDeliveryEager) {
  McpServer server;
  // Inserted before the pass, so the loader's name is already taken and lazy skills would have
  // nothing to point at.
  server.insert_tool(text_tool("skill", "someone else's"));
  server.insert_tool(text_tool("t"));
  LogCapture logs;
  register_skills(server, resolved({{.name = "lazy", .refs = {"t"}}}));
  EXPECT_NE(logs.find("a registered tool already owns the skill-loader name; lazy skills will be delivered "
                      "eagerly instead"),
            nullptr);
  Session a(server);
  const auto d = a.descriptions();
  EXPECT_EQ(d.at("skill"), "someone else's");
  EXPECT_TRUE(d.at("t").get<std::string>().ends_with("## Methodology\n\nBody.")) << d.at("t");
  EXPECT_TRUE(server.skill_state().lazy_skills_by_tool.empty());
  // The other tool keeps its handler as well as its description.
  EXPECT_EQ(a.text("skill"), "plain result");
}

// A graph with fixed answers. It compares the whole type list, so {"Function"} holds and {"Class",
// "Module"} does not, while {"Unknown"} gives nullopt: no answer, which is distinct from false.
class FixedGraph : public SkillGateContext {
 public:
  std::optional<bool> graph_has_node_type(const std::vector<std::string>& types) const override {
    if (types == std::vector<std::string>{"Unknown"}) return std::nullopt;
    return types == std::vector<std::string>{"Function"};
  }
  std::optional<bool> graph_has_property(const std::string& type, const std::string& prop) const override {
    return type == "Function" && prop == "id";
  }
};

TEST(SkillGates, ConditionsAndTheirTexts) {
  const std::set<std::string, std::less<>> listed = {"grep"};
  // Values that many languages treat as false, namely 0, "", [] and {}, still enable an extension.
  // Of the values here just `false` and null do not, the same as a key that is absent.
  const Json extensions = {{"on", true}, {"zero", 0}, {"empty", ""}, {"list", Json::array()}, {"obj", Json::object()},
                           {"off", false}, {"null", nullptr}};
  struct Case {
    AppliesWhen gate;
    bool with_context;
    ConditionResult result;
    std::string text;
  };
  // These helpers set one condition each, so an outcome below can be matched against a single text
  // and result.
  const auto types = [](std::vector<std::string> t) {
    AppliesWhen w;
    w.graph_has_node_type = std::move(t);
    return w;
  };
  const auto prop = [](std::string t, std::string p) {
    AppliesWhen w;
    w.graph_has_property = GraphPropertyCheck{std::move(t), std::move(p)};
    return w;
  };
  const auto tool = [](std::string t) {
    AppliesWhen w;
    w.tool_registered = std::move(t);
    return w;
  };
  const auto ext = [](std::string e) {
    AppliesWhen w;
    w.extension_enabled = std::move(e);
    return w;
  };
  using R = ConditionResult;
  std::vector<Case> cases = {
      {types({"Function"}), true, R::Holds, "graph_has_node_type: [\"Function\"]"},
      {types({"Class", "Module"}), true, R::DoesNotHold, "graph_has_node_type: [\"Class\", \"Module\"]"},
      {types({"Unknown"}), true, R::Undecidable, "graph_has_node_type: [\"Unknown\"]"},
      {types({"Function"}), false, R::Undecidable, "graph_has_node_type: [\"Function\"]"},
      {prop("Function", "id"), true, R::Holds, "graph_has_property: Function.id"},
      {prop("Function", "id"), false, R::Undecidable, "graph_has_property: Function.id"},
      {tool("grep"), false, R::Holds, "tool_registered: grep"},
      {tool("read_source"), false, R::DoesNotHold, "tool_registered: read_source"},
  };
  for (const char* on : {"on", "zero", "empty", "list", "obj"}) {
    cases.push_back({ext(on), false, R::Holds, std::string("extension_enabled: ") + on});
  }
  for (const char* off : {"off", "null", "missing"}) {
    cases.push_back({ext(off), false, R::DoesNotHold, std::string("extension_enabled: ") + off});
  }
  const FixedGraph graph;
  for (const Case& c : cases) {
    const GateOutcome out = evaluate_applies_when(c.gate, c.with_context ? &graph : nullptr, listed, extensions);
    ASSERT_EQ(out.conditions.size(), 1u);
    EXPECT_EQ(out.conditions[0], (ConditionOutcome{c.text, c.result}));
    // An undecidable condition blocks the skill just as a false one does; the separate result
    // tells the two apart in the report.
    EXPECT_EQ(out.passes, c.result == R::Holds) << c.text;
  }
  EXPECT_TRUE(evaluate_applies_when(std::nullopt, nullptr, listed, extensions).passes);
  EXPECT_FALSE(evaluate_applies_when(ext("on"), nullptr, listed, Json()).passes);

  // Through a pass: the server's extensions and the resolved set's graph context decide.
  McpServerOptions options;
  options.extensions = {{"code", true}};
  McpServer server(options);
  // All conditions of a gate must hold. `code` is enabled in both passes below, but without a
  // graph context the node-type condition is undecidable and the skill stays out; FixedGraph then
  // lets it in.
  AppliesWhen both = types({"Function"});
  both.extension_enabled = "code";
  const auto names = [](const std::vector<SkillAdvertisement>& ads) {
    std::vector<std::string> out;
    for (const auto& a : ads) out.push_back(a.name);
    return out;
  };
  EXPECT_TRUE(register_skills(server, resolved({{.name = "g", .gate = both}})).empty());
  EXPECT_EQ(names(register_skills(server, resolved({{.name = "g", .gate = both}}, std::make_shared<FixedGraph>()))),
            (std::vector<std::string>{"g"}));
}

// A lazy skill for grep and an eager one for ping, with the given bodies.
ResolvedSkills pair(std::string lazy_body, std::string eager_body) {
  return resolved({{.name = "grep", .body = std::move(lazy_body)},
                   {.name = "e", .body = std::move(eager_body), .refs = {"ping"}, .delivery = Delivery::Eager}});
}

TEST(SkillReloading, ChangedBodiesAreLoadedAgain) {
  BuiltinServer s;
  SkillReloader reloader(s.server);
  // The first pass gives the later ones bodies to compare with.
  ASSERT_TRUE(reloader.reinject_skills(pair("v1", "Body.\n")).ok());
  Session a(*s.server);
  Session b(*s.server);
  a.tool("skill", Json{{"name", "grep"}});
  // The loader also serves eager skills, although no hint ever asks for them.
  a.tool("skill", Json{{"name", "e"}});
  EXPECT_EQ(a.text("grep", Json{{"pattern", "needle"}}), "a.txt:1:needle");

  LogCapture same;
  // Equal bodies leave the sessions' load records alone, so the next grep still carries no hint.
  ASSERT_TRUE(reloader.reinject_skills(pair("v1", "Body.\n")).ok());
  EXPECT_EQ(same.find("skill bodies changed in a re-resolve; sessions will be nudged to reload them"), nullptr);
  EXPECT_EQ(a.text("grep", Json{{"pattern", "needle"}}), "a.txt:1:needle");

  LogCapture changed;
  const SkillPassResult pass =
      reloader.reinject_skills(pair("v2", "new"));
  ASSERT_TRUE(pass.ok());
  const log::Event* e = changed.find("skill bodies changed in a re-resolve; sessions will be nudged to reload them");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(LogCapture::field(*e, "skills"), "[\"e\", \"grep\"]");
  // The changed body makes the earlier load of session `a` count no longer, so its hint returns;
  // loading "v2" clears it again below.
  EXPECT_EQ(a.text("grep", Json{{"pattern", "needle"}}), "a.txt:1:needle\n\n" + kGrepHint);
  EXPECT_EQ(b.text("grep", Json{{"pattern", "needle"}}), "a.txt:1:needle\n\n" + kGrepHint);
  EXPECT_EQ(a.text("skill", Json{{"name", "grep"}}), "v2");
  EXPECT_EQ(a.text("grep", Json{{"pattern", "needle"}}), "a.txt:1:needle");
  EXPECT_TRUE(a.descriptions().at("ping").get<std::string>().ends_with("## Methodology\n\nnew"));

  // A skill that stops being advertised is no changed skill and keeps its fingerprint.
  ASSERT_TRUE(reloader.reinject_skills(resolved({{.name = "grep", .body = "v2"}})).ok());
  // `e` is absent from the last set, yet its fingerprint stays in the server's state.
  EXPECT_TRUE(s.server->skill_state().skill_fingerprints.contains("e"));

  // The reloader does not keep the server alive, so after this reset it reports the loss as a
  // failure. The sessions hold plain references and must not be used from here on.
  s.server.reset();
  const SkillPassResult gone = reloader.reinject_skills(resolved({}));
  EXPECT_EQ(gone.failure, "reinject_skills: the server this SkillReloader came from has been dropped");
}

TEST(SkillReloading, PassesWhileToolsAreCalled) {
  // Calls that run while passes replace the surface see one surface or the other, never a
  // half-built one, and nothing waits on anything else for long.
  BuiltinServer s;
  SkillReloader reloader(s.server);
  ASSERT_TRUE(reloader.reinject_skills(pair("v0", "e0")).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&] {
      // Each thread has its own session, so its load record is independent of the other callers.
      Session session(*s.server);
      while (!stop) {
        const std::string text = session.text("grep", Json{{"pattern", "needle"}});
        // Both answers are legitimate, because a pass that changes the body can bring the hint
        // back between two calls. Other text counts as odd.
        if (text != "a.txt:1:needle" && text != "a.txt:1:needle\n\n" + kGrepHint) ++odd;
        const std::string body = session.text("skill", Json{{"name", "grep"}});
        if (!body.starts_with("v")) ++odd;
      }
    });
  }
  // Successive values of i differ both modulo 3 and modulo 2, so each pass changes the lazy and
  // the eager body: v1/e1, v2/e0, v0/e1 and so on.
  for (int i = 1; i <= 200; ++i) {
    ASSERT_TRUE(reloader.reinject_skills(pair("v" + std::to_string(i % 3), "e" + std::to_string(i % 2))).ok());
  }
  // Must come before the joins, since the callers loop until they see it.
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(odd, 0);
  const std::string ping = *s.server->tool_definition("ping")->find("description");
  // Equal first and last positions mean that the marker does not occur twice after 201 passes.
  EXPECT_EQ(ping.find("<!-- mcp-skill:e -->"), ping.rfind("<!-- mcp-skill:e -->"));  // one block, not stacked
}

TEST(SkillReloading, APassInsideAResultHookIsRefusedAndChangesNothing) {
  // Both are declared before the server because its hook captures them by reference. `held` is
  // null while the server is being built and is filled in afterwards.
  std::shared_ptr<McpServer> held;
  std::optional<SkillPassResult> inner;
  BuiltinServer s([&](std::string_view, const Json&, const std::string&,
                      const ResultHookContext&) -> std::optional<std::string> {
    // The check on `inner` limits this to one nested attempt. Returning nullopt afterwards
    // supplies no replacement text for the result.
    if (held && !inner) inner = SkillReloader(held).reinject_skills(resolved({{.name = "other", .refs = {"ping"}}}));
    return std::nullopt;
  });
  held = s.server;
  register_skills(*s.server, resolved({{.name = "grep"}}));
  Session a(*s.server);
  const auto before = a.descriptions();
  a.text("ping");
  ASSERT_TRUE(inner);
  ASSERT_FALSE(inner->ok());
  EXPECT_TRUE(inner->failure->starts_with("reinject_skills was called from inside a result-postprocess hook"));
  EXPECT_TRUE(inner->failure->ends_with("Return first, then drive reinject_skills from the tool handler and notify the peer."));
  EXPECT_EQ(a.descriptions(), before);

  // register_skills logs the refusal and keeps the server as it was.
  LogCapture logs;
  std::vector<SkillAdvertisement> nested;
  {
    // Stands in for a running hook: the depth is raised until the closing brace, and the last
    // check of the test sees it back at 0.
    HookDepthScope depth;
    nested = register_skills(*s.server, resolved({{.name = "other"}}));
  }
  EXPECT_TRUE(nested.empty());
  bool logged = false;
  // Compares with the failure text of the reloader, so both entry points must word the refusal
  // alike.
  for (const auto& e : logs.events) logged = logged || (e.level == log::Level::Error && e.message == *inner->failure);
  EXPECT_TRUE(logged);
  EXPECT_EQ(a.descriptions(), before);
  EXPECT_EQ(result_hook_depth(), 0);
}

TEST(SkillTexts, FingerprintAndStrip) {
  // SipHash-1-3, keys zero, over the bytes and 0xFF: the empty body hashes the single byte 0xFF.
  EXPECT_NE(skill_body_fingerprint("a"), skill_body_fingerprint("b"));
  // The closing byte keeps these apart: the empty body hashes FF, the one-byte body FF FF.
  EXPECT_NE(skill_body_fingerprint(""), skill_body_fingerprint(std::string("\xFF", 1)));
  // The cut runs from the marker to the end and takes a blank line before it along. A single
  // newline, as in the next case, is kept. When nothing remains the result is nullopt, not an
  // empty string.
  EXPECT_EQ(strip_skill_blocks("x\n\n<!-- mcp-skill:a -->tail"), "x");
  EXPECT_EQ(strip_skill_blocks("x\n<!-- mcp-skill:a -->"), "x\n");
  EXPECT_EQ(strip_skill_blocks("<!-- mcp-skill:a -->"), std::nullopt);
  EXPECT_EQ(strip_skill_blocks("\n\n<!-- mcp-skill:a -->"), std::nullopt);
  EXPECT_EQ(strip_skill_blocks("plain"), "plain");
  // A blank description drops its section, while a blank body still leaves the Methodology
  // heading.
  EXPECT_EQ(skill_block("a\"b", "", "  ", Delivery::Eager, std::nullopt), "\n\n<!-- mcp-skill:a\"b -->\n\n## Methodology\n\n");
  // The marker carries the name as it is, but the call text escapes the quote, giving
  // skill("a\"b").
  EXPECT_EQ(skill_block("a\"b", "", "", Delivery::Lazy, std::string("skill")),
            "\n\n<!-- mcp-skill:a\"b -->\n\nLoad the full methodology with skill(\"a\\\"b\") before first use.");
}

}  // namespace
}  // namespace skill_registration_test
}  // namespace tovlex::quillet
