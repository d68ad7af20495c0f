/*
 * Runs the code-reading tools in process against a small graph and a generated source file, and
 * pins their answers, tips and published definitions. A fixture hands the tools its graph, source
 * roots and refresh hook as callbacks, so a test changes the fixture's fields between calls and
 * the next call sees the new state. Wording that clients see is compared as whole strings, while
 * file content is checked by searching for fragments. Lines of the source file spell out their own
 * number, which shows which span a tool read.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../engine/graph/dir_graph/dir_graph_fixture.h"
#include "engine/util/temp_dir.h"
#include "mcp_server/tools/code_source.h"
#include "mcp_server/tools/code_tools.h"
#include "mcp_server/tools/explore.h"
#include "mcp_server/tools/fetch_images.h"
#include "quillet/server/builtin_tools.h"
#include "quillet/server/mcp_server.h"

namespace tovlex::mcp_server {
namespace {

using testing::add_node;

// The stream is a temporary, so the file is flushed and closed when the statement ends and a tool
// can read it straight away.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A code graph beside its source: `pkg.mod.f` at a.py lines 2-3, `pkg.mod.Big` at 10-20, two
// entities named `g`, one without a file and one without lines.
struct CodeGraph {
  TempDir dir{"code_tools_"};
  DirGraph g;
  // While false, access() passes a null graph to the reader, which is how a server with nothing
  // loaded looks to the tools.
  bool active = true;
  // Number of times the refresh hook ran; tests use it to show that a call rejected for its
  // arguments never got as far as refreshing.
  int refreshes = 0;
  std::vector<std::string> roots;

  CodeGraph() {
    std::string a;
    for (int i = 1; i <= 60; ++i) a += "line " + std::to_string(i) + "\n";
    write_file(dir.child("a.py"), a);
    roots = {dir.path()};
    add_node(g, "Function", Value::string("pkg.mod.f"),
             {{"name", Value::string("f")}, {"file_path", Value::string("a.py")},
              {"line_number", Value::int64(2)}, {"end_line", Value::int64(3)}});
    add_node(g, "Class", Value::string("pkg.mod.Big"),
             {{"name", Value::string("Big")}, {"file_path", Value::string("a.py")},
              {"line_number", Value::int64(10)}, {"end_line", Value::int64(20)}},
             Value::string("Big"));
    // Both nodes answer to the short name `g` under different ids, which makes a lookup by `g`
    // ambiguous. Neither has line numbers.
    add_node(g, "Function", Value::string("pkg.a.g"), {{"name", Value::string("g")}, {"file_path", Value::string("a.py")}});
    add_node(g, "Function", Value::string("pkg.b.g"), {{"name", Value::string("g")}, {"file_path", Value::string("a.py")}});
    add_node(g, "Function", Value::string("pkg.nofile"), {{"name", Value::string("nofile")}});
    add_node(g, "Function", Value::string("pkg.nolines"),
             {{"name", Value::string("nolines")}, {"file_path", Value::string("a.py")}});
  }

  // The callbacks capture `this`, so the result must not outlive the fixture, and the fixture must
  // stay where it is while one is in use. `active` and `roots` are read when a callback runs, not
  // when access() is called.
  ServedGraphAccess access() {
    ServedGraphAccess a;
    a.refresh_before_tool = [this] { ++refreshes; };
    a.read_active_graph = [this](const std::function<void(const DirGraph*)>& fn) { fn(active ? &g : nullptr); };
    a.source_roots = [this] { return roots; };
    return a;
  }
};

// Parses any JSON value, not just objects, so a test can also pass an array as the whole argument.
std::string read(CodeGraph& c, const std::string& args_json) {
  return read_code_source_text(Json::parse(args_json), c.access());
}

TEST(ReadCodeSource, MissingNameAnswersWithoutRefreshing) {
  CodeGraph c;
  // A missing key, a number, a null and arguments that are not an object all count as no name
  // given.
  for (const char* args : {"{}", R"({"qualified_name": 3})", R"({"qualified_name": null})", "[1]"}) {
    EXPECT_EQ(read(c, args), "read_code_source: missing required argument `qualified_name`.") << args;
  }
  // A call that carries no arguments at all gets the same answer as an empty object.
  EXPECT_EQ(read_code_source_text(std::nullopt, c.access()),
            "read_code_source: missing required argument `qualified_name`.");
  // Five rejected calls and no refresh: the name is checked before the graph is brought up to
  // date.
  EXPECT_EQ(c.refreshes, 0);
}

TEST(ReadCodeSource, ReadsTheEntitySpanUnderItsHeader) {
  CodeGraph c;
  const std::string text = read(c, R"({"qualified_name": "pkg.mod.f"})");
  // The header must match before the body checks mean anything, so a mismatch ends the test here.
  ASSERT_TRUE(text.starts_with("// pkg.mod.f (a.py:2-3)\n")) << text;
  EXPECT_NE(text.find("line 2"), std::string::npos) << text;
  EXPECT_NE(text.find("line 3"), std::string::npos) << text;
  EXPECT_EQ(text.find("line 4\n"), std::string::npos) << text;
  EXPECT_EQ(c.refreshes, 1);
}

TEST(ReadCodeSource, OverridesMoveTheWindowButNotTheHeader) {
  CodeGraph c;
  const std::string text = read(c, R"({"qualified_name": "pkg.mod.Big", "start_line": 40, "end_line": 42})");
  ASSERT_TRUE(text.starts_with("// pkg.mod.Big (a.py:10-20)\n")) << text;
  EXPECT_NE(text.find("line 41"), std::string::npos) << text;
  EXPECT_EQ(text.find("line 10\n"), std::string::npos) << text;
  // Out-of-type overrides are ignored: the entity's own span is read.
  for (const char* bad : {"-5", "2.5", "\"40\""}) {
    const std::string t = read(c, std::string(R"({"qualified_name": "pkg.mod.Big", "start_line": )") + bad + "}");
    EXPECT_NE(t.find("line 10"), std::string::npos) << bad;
    EXPECT_EQ(t.find("line 9\n"), std::string::npos) << bad;
  }
  // Lines absent on the entity: the span 1-1.
  EXPECT_TRUE(read(c, R"({"qualified_name": "pkg.nolines"})").starts_with("// pkg.nolines (a.py:1-1)\n"));
}

TEST(ReadCodeSource, FailureTexts) {
  CodeGraph c;
  struct Case {
    std::string args;
    std::string text;
  };
  // Three ways a name fails before any file is opened: nothing matches, two entities match, or the
  // one match has no file. The ambiguous answer lists full ids, so the caller can repeat the call
  // with one of them.
  const std::vector<Case> cases = {
      {R"({"qualified_name": "pkg.nope"})",
       "read_code_source: graph.source(pkg.nope) returned no match. Try passing `node_type` or using a different "
       "qualified name."},
      {R"({"qualified_name": "g"})",
       "read_code_source: ambiguous qualified_name g; matches: [\"pkg.a.g\", \"pkg.b.g\"]. Pass `node_type` to "
       "narrow."},
      {R"({"qualified_name": "pkg.nofile"})", "read_code_source: graph.source(pkg.nofile) returned no file_path"},
  };
  for (const Case& k : cases) EXPECT_EQ(read(c, k.args), k.text) << k.args;

  // `pkg.mod.f` resolves in the graph, so the only thing missing now is a root to read its file
  // from.
  c.roots.clear();
  EXPECT_EQ(read(c, R"({"qualified_name": "pkg.mod.f"})"),
            "read_code_source: no source roots configured. Pass `--source-root DIR`, `--workspace DIR`, or declare "
            "`source_root:` in the manifest.");
  // The roots are still empty here, yet the answer is about the graph. This pins the order of the
  // checks: active graph first, source roots second.
  c.active = false;
  EXPECT_EQ(read(c, R"({"qualified_name": "pkg.mod.f"})"),
            "read_code_source: No active graph. Pass --graph X.tvx, or activate one via repo_management('org/repo').");
}

TEST(ReadCodeSource, ReadErrorsFollowTheHeader) {
  CodeGraph c;
  // These three entities resolve by name, so the call gets past the lookup and fails only on the
  // file: one does not exist, one climbs out of the root by a relative path and one is absolute.
  add_node(c.g, "Function", Value::string("pkg.gone"),
           {{"file_path", Value::string("gone.py")}, {"line_number", Value::int64(1)}});
  add_node(c.g, "Function", Value::string("pkg.escape"),
           {{"file_path", Value::string("../../../etc/passwd")}, {"line_number", Value::int64(1)}});
  add_node(c.g, "Function", Value::string("pkg.absolute"),
           {{"file_path", Value::string("/etc/passwd")}, {"line_number", Value::int64(1)}});
  for (const char* name : {"pkg.gone", "pkg.escape", "pkg.absolute"}) {
    const std::string text = read(c, std::string(R"({"qualified_name": ")") + name + "\"}");
    // Without the assertion below, a missing newline would make `eol + 1` wrap round to 0, and the
    // check would look at the header instead of the text after it.
    const std::size_t eol = text.find('\n');
    ASSERT_NE(eol, std::string::npos) << text;
    EXPECT_TRUE(text.substr(eol + 1).starts_with("Error")) << text;
    EXPECT_EQ(text.find("root:"), std::string::npos) << text;  // nothing of /etc/passwd
  }
  // An invalid pattern is the read's error, after the header.
  const std::string bad = read(c, R"({"qualified_name": "pkg.mod.f", "grep": "("})");
  // "(" is an unclosed group and does not compile as a pattern. The entity was already found, so
  // its header still comes first.
  EXPECT_TRUE(bad.starts_with("// pkg.mod.f (a.py:2-3)\nError")) << bad;
}

TEST(CodeSourceTips, CypherAndGrepTips) {
  CodeGraph c;
  const ServedGraphAccess code = c.access();
  // A graph whose single node is a "Case" stands for data that is not code; grep tips must stay
  // away from it.
  DirGraph plain;
  add_node(plain, "Case", Value::string("c1"));
  // Copies the working access and swaps only the graph reader, so the graph is the one difference
  // between `code` and `other`.
  ServedGraphAccess other = code;
  other.read_active_graph = [&](const std::function<void(const DirGraph*)>& fn) { fn(&plain); };
  // No callback is assigned here; asking for a tip must then give none instead of calling an empty
  // function.
  ServedGraphAccess none;

  struct Case {
    std::string tool;
    std::string pattern;
    std::string text;
    // The tip expected on the code graph; nullopt means the tool's text goes out without one.
    std::optional<std::string_view> on_code;
  };
  // For `cypher_query` the result text decides: it must mention qualified_name. For `grep` the
  // pattern decides: it has to hold a definition keyword, even after an escaped bracket or with
  // two spaces behind it, while "de" is not enough. "def x" would earn the definition tip, but a
  // result that reports no matches gets the empty-result tip instead. The last row shows that the
  // same pattern under another tool name earns nothing.
  const std::vector<Case> cases = {
      {"cypher_query", "", "| qualified_name |", kCodeSourceTip},
      {"cypher_query", "", "| id |", std::nullopt},
      {"grep", "^def parse", "a.py:1: def parse", kDefinitionSearchTip},
      {"grep", "\\(fn  main", "x", kDefinitionSearchTip},
      {"grep", "class Foo", "x", kDefinitionSearchTip},
      {"grep", "de", "x", std::nullopt},
      {"grep", "^(  de", "x", std::nullopt},
      {"grep", "retry_after", "x", std::nullopt},
      {"grep", "def x", "No matches for pattern 'def x'", kEmptyGrepTip},
      {"read_source", "def x", "x", std::nullopt},
  };
  for (const Case& k : cases) {
    const Json args = {{"pattern", k.pattern}};
    const auto tip = code_graph_tool_tip(code, k.tool, args, k.text);
    EXPECT_EQ(tip, k.on_code ? std::optional<std::string>(std::string(*k.on_code)) : std::nullopt) << k.pattern;
    // Only grep rows are repeated against the plain graph and the empty access; the cypher rows
    // say nothing about those two.
    if (k.tool == "grep") {
      EXPECT_EQ(code_graph_tool_tip(other, k.tool, args, k.text), std::nullopt) << k.pattern;
      EXPECT_EQ(code_graph_tool_tip(none, k.tool, args, k.text), std::nullopt) << k.pattern;
    }
  }
  // A pattern that is not a string counts as empty.
  EXPECT_EQ(code_graph_tool_tip(code, "grep", Json{{"pattern", 3}}, "x"), std::nullopt);
}

// Installed as the source tools' result hook, the tip follows the grep text after a blank line.
TEST(CodeSourceTips, AsTheFrameworksResultHook) {
  CodeGraph c;
  quillet::BuiltinToolOptions options = quillet::with_source_roots({}, c.roots);
  // The hook holds the access and through it a pointer to `c`, so `options` must not be used after
  // the fixture is gone.
  options.result_hook = code_graph_result_hook(c.access());
  EXPECT_EQ(quillet::finish_tool_text(options, "grep", Json{{"pattern", "^def f"}}, "a.py:2: def f():"),
            "a.py:2: def f():\n\n" + std::string(kDefinitionSearchTip));
  // With no tip the text comes back byte for byte, without a trailing blank line.
  EXPECT_EQ(quillet::finish_tool_text(options, "grep", Json{{"pattern", "retry"}}, "a.py:9: retry"), "a.py:9: retry");
}

// The function edits both arguments in place: it adds the tip to the text and records it in
// `steering`. Its result says whether it did so, and on false both must be untouched.
TEST(CodeSourceTips, AppendTipOnlyOnQualifiedNames) {
  std::vector<std::string> steering;
  std::string plain = "| id |\n| a |";
  EXPECT_FALSE(append_code_source_tip(plain, steering));
  EXPECT_EQ(plain, "| id |\n| a |");
  EXPECT_TRUE(steering.empty());
  // The column is written with a variable in front, "f.qualified_name", so the name has to be
  // found inside the header cell and not only as the whole cell.
  std::string named = "| f.qualified_name |";
  EXPECT_TRUE(append_code_source_tip(named, steering));
  EXPECT_EQ(named, "| f.qualified_name |\n\n" + std::string(kCodeSourceTip));
  EXPECT_EQ(steering, std::vector<std::string>{std::string(kCodeSourceTip)});
  // Pins the length of the tip, so a reworded tip of another length has to be changed here too.
  EXPECT_EQ(kCodeSourceTip.size(), 81u);
}

TEST(Explore, ArgumentsAndFailures) {
  CodeGraph c;
  EXPECT_EQ(explore_text(Json::object(), c.access()), "explore: missing required argument `query`.");
  EXPECT_EQ(explore_text(std::nullopt, c.access()), "explore: missing required argument `query`.");
  EXPECT_EQ(c.refreshes, 0);

  struct Case {
    std::string args;
    std::uint64_t entities, depth;
    bool source;
  };
  // Defaults are 10 entities, depth 2 and source included. A zero is a real value and is kept,
  // while -3, 2.5, "5" and null fall back to the default. The string "false" is not a boolean, so
  // source stays on.
  const std::vector<Case> cases = {
      {"{}", 10, 2, true},
      {R"({"max_entities": 0, "max_depth": 0, "include_source": false})", 0, 0, false},
      {R"({"max_entities": -3, "max_depth": 2.5, "include_source": "false"})", 10, 2, true},
      {R"({"max_entities": "5", "max_depth": null, "include_source": null})", 10, 2, true},
  };
  for (const Case& k : cases) {
    const explore::ExploreOptions o = explore_options_from_args(Json::parse(k.args));
    EXPECT_EQ(o.max_entities, k.entities) << k.args;
    EXPECT_EQ(o.max_depth, k.depth) << k.args;
    EXPECT_EQ(o.include_source, k.source) << k.args;
    // The budget stays at 32768 in each row, whatever the other arguments are.
    EXPECT_EQ(o.source_budget, 32768u) << k.args;
  }

  const std::string digest = explore_text(Json{{"query", "Big"}}, c.access());
  EXPECT_NE(digest.find("pkg.mod.Big"), std::string::npos) << digest;
  EXPECT_NE(digest.find("line 10"), std::string::npos) << digest;
  // One refresh in total: the two calls without a query added none.
  EXPECT_EQ(c.refreshes, 1);
  // Without source roots the digest still runs; only its source slices are missing.
  c.roots.clear();
  const std::string bare = explore_text(Json{{"query", "Big"}}, c.access());
  EXPECT_NE(bare.find("pkg.mod.Big"), std::string::npos) << bare;
  EXPECT_EQ(bare.find("line 10"), std::string::npos) << bare;
  c.active = false;
  EXPECT_EQ(explore_text(Json{{"query", "Big"}}, c.access()),
            "explore: no graph is currently active. Load a graph with `cypher_query` or build one first.");
}

// The graph's file paths are read inside the source roots only, not from wherever the server
// happens to run.
TEST(Explore, SourceStaysInsideTheRoots) {
  CodeGraph c;
  // The relative path "secret.py" exists under this directory but not under the fixture's root, so
  // reading it would prove that paths are resolved against the working directory.
  TempDir cwd{"explore_cwd_"};
  write_file(cwd.child("secret.py"), "TOP SECRET\n");
  add_node(c.g, "Function", Value::string("pkg.secret"),
           {{"name", Value::string("secret")}, {"file_path", Value::string("secret.py")},
            {"line_number", Value::int64(1)}, {"end_line", Value::int64(1)}},
           Value::string("secret"));
  // The working directory belongs to the whole process. It is put back before the expectations,
  // and before `cwd` is destroyed, so that later tests do not run from a directory that is going
  // away.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  const std::string digest = explore_text(Json{{"query", "secret"}}, c.access());
  std::filesystem::current_path(before);
  // The entity itself is still reported; only its source text is withheld.
  EXPECT_NE(digest.find("pkg.secret"), std::string::npos) << digest;
  EXPECT_EQ(digest.find("TOP SECRET"), std::string::npos) << digest;
}

TEST(CodeToolDefinitions, RegistersThreeToolsAndWithdrawsImagesWithoutRoots) {
  CodeGraph c;
  // The order matters: the roots are cleared in the second pass and never restored, so the pass
  // that needs them has to come first.
  for (const bool with_roots : {true, false}) {
    if (!with_roots) c.roots.clear();
    // A fresh server for each pass, otherwise `fetch_images` from the first pass would still be
    // registered in the second.
    quillet::McpServer server;
    bool core = false;
    // nullopt means that registration met no error. The callback is the caller's chance to add its
    // own tools to the same server, and the flag proves it ran.
    EXPECT_EQ(tool_definitions(server, c.access(), nullptr, [&](quillet::McpServer&) { core = true; }), std::nullopt);
    EXPECT_TRUE(core);
    EXPECT_TRUE(server.tool_definition("read_code_source"));
    EXPECT_TRUE(server.tool_definition("explore"));
    EXPECT_EQ(server.tool_definition("fetch_images").has_value(), with_roots);
    for (const char* name : {"read_code_source", "explore", "fetch_images"}) {
      const auto def = server.tool_definition(name);
      // `fetch_images` is missing on purpose in the pass without roots; the line above has already
      // checked that.
      if (!def) continue;
      const Json& schema = (*def)["inputSchema"];
      EXPECT_FALSE(schema.contains("$schema") || schema.contains("title") || def->contains("outputSchema")) << name;
      EXPECT_EQ(schema["type"], "object");
    }
  }
  const Json def = read_code_source_definition();
  EXPECT_EQ(def["inputSchema"]["required"], Json::array({"qualified_name"}));
  EXPECT_EQ(def["inputSchema"]["properties"]["start_line"]["minimum"], 0);
  // Listing "null" beside "string" lets a client send an explicit null for an optional argument.
  EXPECT_EQ(def["inputSchema"]["properties"]["node_type"]["type"], Json::array({"string", "null"}));
  EXPECT_EQ(explore_definition()["inputSchema"]["properties"]["max_entities"]["minimum"], 1);
}

TEST(CodeToolDefinitions, ImageCapsFromTheManifest) {
  struct Case {
    std::string extensions;
    std::string outcome;  // the description's cap phrase, or the error
  };
  // Sizes are shown in whole MiB from 1048576 bytes up: 1500000 bytes is about 1.43 MiB and reads
  // "1 MiB", while 1000000 is below one MiB and is given in bytes. A missing or empty section
  // keeps the defaults, but an explicit null is an error.
  const std::vector<Case> cases = {
      {"{}", "At most 4 per call, 4 MiB each, 12 MiB total"},
      {R"({"fetch_images": {}})", "At most 4 per call, 4 MiB each, 12 MiB total"},
      {R"({"fetch_images": {"max_bytes_per_image": 1500000}})", "At most 4 per call, 1 MiB each, 12 MiB total"},
      {R"({"fetch_images": {"max_bytes_per_image": 1000000, "max_items": 2}})", "At most 2 per call, 1000000 bytes each, 12 MiB total"},
      {R"({"fetch_images": null})", "extensions.fetch_images must be a mapping of cap names to integers"},
      {R"({"fetch_images": [1]})", "extensions.fetch_images must be a mapping of cap names to integers"},
      {R"({"fetch_images": {"max_items": 0}})", "extensions.fetch_images.max_items must be a positive integer; found 0"},
      {R"({"fetch_images": {"max_items": -1}})", "extensions.fetch_images.max_items must be a positive integer; found -1"},
      {R"({"fetch_images": {"max_items": 1.5}})", "extensions.fetch_images.max_items must be a positive integer; found 1.5"},
      {R"({"fetch_images": {"max_items": "4"}})", "extensions.fetch_images.max_items must be a positive integer; found \"4\""},
      {R"({"fetch_images": {"size": 3}})",
       "extensions.fetch_images: unknown key `size` (max_items, max_bytes_per_image, max_total_bytes)"},
      // The positive-integer check comes first, and the first key in order is reported.
      {R"({"fetch_images": {"size": 0}})", "extensions.fetch_images.size must be a positive integer; found 0"},
      {R"({"fetch_images": {"zz": 1, "max_total_bytes": 0}})",
       "extensions.fetch_images.max_total_bytes must be a positive integer; found 0"},
  };
  for (const Case& k : cases) {
    const Json ext = Json::parse(k.extensions);
    const auto caps = image_caps_from_extensions(&ext);
    // The result holds either the caps or an error text, and the row's `outcome` is read to suit
    // whichever came back.
    if (const auto* error = std::get_if<std::string>(&caps)) {
      EXPECT_EQ(*error, k.outcome) << k.extensions;
      quillet::McpServer server;
      // Registration must hand back the same error text, so a bad manifest is reported in one
      // wording.
      EXPECT_EQ(tool_definitions(server, {}, &ext, {}), k.outcome);
    } else {
      EXPECT_NE(fetch_images_description(std::get<ImageCaps>(caps)).find(k.outcome), std::string::npos) << k.extensions;
    }
  }
  // A null pointer means that the manifest has no extensions at all, which equals the default
  // caps.
  EXPECT_EQ(std::get<ImageCaps>(image_caps_from_extensions(nullptr)), ImageCaps{});
}

}  // namespace
}  // namespace tovlex::mcp_server
