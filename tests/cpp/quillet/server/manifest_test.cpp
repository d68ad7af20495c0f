/*
 * Tests how YAML text becomes typed manifest settings and how bad input is refused. Most tests
 * pass a string through a helper that parses the document and then reads its keys, while a second
 * helper turns an exception from either step into text for the tables. The merge tests compare a
 * one-line summary of the settings, and the last group works on real files and paths. Many tables
 * compare messages whole, so rewording one in the reader means changing it here too.
 */
#include "quillet/server/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "engine/util/temp_dir.h"
#include "quillet/server/yaml_value.h"

namespace tovlex::quillet {
namespace {

// Runs both steps without a file: "m.yaml" is just the label that errors and the path field carry.
// The document stays in a local variable, so what untagged() hands out remains valid during the
// call. Exceptions pass through to the caller.
Manifest read(const std::string& yaml) {
  const YamlValue doc = parse_yaml_document(yaml);
  return read_manifest_keys(doc.untagged(), "m.yaml");
}

// Gives the refusal as text. The "YAML: " prefix marks an error from parsing the document, and no
// prefix means the keys were refused. Input that is accepted gives "(read)", so a row that should
// fail but does not shows up as a plain mismatch.
std::string error_of(const std::string& yaml) {
  try {
    read(yaml);
  } catch (const ManifestError& e) {
    // Checked on each ManifestError that passes through: what() is the path, a colon and the
    // message, so the tables can leave the path out.
    EXPECT_EQ(std::string(e.what()), e.path() + ": " + e.message());
    return e.message();
  } catch (const YamlError& e) {
    return "YAML: " + e.message;
  }
  return "(read)";
}

// Fixes what an absent key means. Both trust switches start off, so a manifest has to ask for
// Python tools or an embedder, while screen_stargazers is the one builtin that starts on.
TEST(ManifestKeys, Defaults) {
  const Manifest m = read("{}");
  EXPECT_EQ(m.path, "m.yaml");
  EXPECT_TRUE(m.source_roots.empty());
  EXPECT_TRUE(m.tools.empty());
  EXPECT_FALSE(m.embedder || m.workspace || m.skills || m.name || m.env_file);
  EXPECT_EQ(m.extensions, Json::object());
  EXPECT_FALSE(m.trust.allow_python_tools || m.trust.allow_embedder);
  EXPECT_TRUE(m.builtins.screen_stargazers);
  EXPECT_FALSE(m.builtins.save_graph || m.builtins.github);
  EXPECT_EQ(m.builtins.temp_cleanup, TempCleanup::Never);
  // An empty document is an empty mapping too.
  EXPECT_TRUE(read("").source_roots.empty());
  EXPECT_TRUE(read("# only a comment\n").tools.empty());
}

TEST(ManifestKeys, Messages) {
  // The allowed names come in a fixed order that is not alphabetical, unlike the unknown names in
  // the same message, which are sorted: keys written as zz, 1, aa are reported as
  // <non-string-key>, aa, zz.
  const std::string top_allowed =
      R"(["name", "instructions", "overview_prefix", "source_root", "source_roots", "trust", )"
      R"("tools", "embedder", "builtins", "env_file", "workspace", "extensions", "skills"])";
  struct Case {
    const char* yaml;
    std::string message;
  };
  // A key with a null value still counts as written: source_root next to `source_roots: null` is a
  // conflict, and `trust: null` is not a mapping. A bool must be true or false, so 1, yes and
  // 'true' are refused. For temp_cleanup a wrong string is quoted back in the message, while a
  // value of another type is not.
  const Case cases[] = {
      {"Name: x", R"(unknown top-level keys: ["Name"]. Allowed: )" + top_allowed},
      {"zz: 1\n1: 2\naa: 3\nsource_root: ''", R"(unknown top-level keys: ["<non-string-key>", "aa", "zz"]. Allowed: )" + top_allowed},
      {"source_root: x\nsource_roots: null", "specify either source_root (str) or source_roots (list), not both"},
      {"source_root: ''", "source_root must be a non-empty string"},
      {"source_root: null", "source_root must be a non-empty string"},
      {"source_root: 3", "source_root must be a non-empty string"},
      {"source_roots: []", "source_roots must be non-empty when set"},
      {"source_roots: [a, '']", "source_roots must be a list of non-empty strings"},
      {"source_roots: a", "source_roots must be a list of non-empty strings"},
      {"trust: null", "trust must be a mapping"},
      {"trust: {allow_python_tools: 1}", "trust.allow_python_tools must be a bool"},
      {"trust: {allow_embedder: null}", "trust.allow_embedder must be a bool"},
      {"trust: {allow: true}", R"(unknown trust keys: ["allow"]. Allowed: ["allow_python_tools", "allow_embedder"])"},
      {"embedder: [1]", "embedder must be a mapping"},
      {"embedder: {class: E}", "embedder.module must be a non-empty string (path or dotted name)"},
      {"embedder: {module: m}", "embedder.class must be a valid identifier matching ^[a-zA-Z_][a-zA-Z0-9_]*$"},
      {"embedder: {module: m, class: 9E}", "embedder.class must be a valid identifier matching ^[a-zA-Z_][a-zA-Z0-9_]*$"},
      {"embedder: {module: m, class: E, kwargs: [1]}", "embedder.kwargs must be a mapping"},
      {"builtins: 3", "builtins must be a mapping"},
      {"builtins: {temp_cleanup: Never}", R"(builtins.temp_cleanup must be one of ["never", "on_overview"], got "Never")"},
      {"builtins: {temp_cleanup: 1}", R"(builtins.temp_cleanup must be one of ["never", "on_overview"])"},
      {"builtins: {screen_stargazers: null}", "builtins.screen_stargazers must be a bool"},
      {"builtins: {save_graph: yes}", "builtins.save_graph must be a bool"},
      {"builtins: {github: 'true'}", "builtins.github must be a bool"},
      {"extensions: [a]", "extensions must be a mapping (downstream-binary-specific keys)"},
      {"name: 5", "name must be a string"},
      {"env_file: [x]", "env_file must be a string"},
      {"instructions: !t x", "instructions must be a string"},
      {"extensions: {[1]: x}", "yaml→json conversion failed: a mapping key must be a string, a number or a boolean, found sequence"},
      // The unknown-key check runs before everything else.
      {"source_root: ''\nstray: 1", R"(unknown top-level keys: ["stray"]. Allowed: )" + top_allowed},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.yaml), c.message) << c.yaml;
}

// Accepted values that are easy to get wrong. A source root of one space is kept, since just the
// empty string is refused there, and null kwargs turn into an empty object.
TEST(ManifestKeys, ValuesAndConversions) {
  const Manifest m = read(
      "name: ''\nsource_root: ' '\ntrust: {}\n"
      "embedder: {module: pkg.mod, class: _E1, kwargs: null}\n"
      "builtins: {temp_cleanup: on_overview, screen_stargazers: false}\n"
      "extensions: {b: 1, a: {true: x, 1.50: y, 0x10: z}, t: !color red, big: 18446744073709551615}\n");
  // An empty name is a name that was set, not a missing one.
  EXPECT_EQ(m.name, "");
  EXPECT_EQ(m.source_roots, std::vector<std::string>{" "});
  ASSERT_TRUE(m.embedder);
  EXPECT_EQ(m.embedder->class_name, "_E1");
  EXPECT_EQ(m.embedder->kwargs, Json::object());
  EXPECT_EQ(m.builtins.temp_cleanup, TempCleanup::OnOverview);
  EXPECT_FALSE(m.builtins.screen_stargazers);
  // Number keys become strings in their normal form: 1.50 gives "1.5" and 0x10 gives "16". The
  // value 18446744073709551615 is 2^64 - 1, which fits just an unsigned 64-bit integer and must
  // not turn into a rounded float. A tagged value becomes an object with the tag as its key.
  EXPECT_EQ(m.extensions.dump(),
            R"({"a":{"1.5":"y","16":"z","true":"x"},"b":1,"big":18446744073709551615,"t":{"!color":"red"}})");
  // Tags are looked through for the listed keys.
  EXPECT_EQ(read("source_roots: !list [!p a, b]").source_roots, (std::vector<std::string>{"a", "b"}));
}

TEST(ManifestKeys, Identifiers) {
  for (const char* yes : {"_", "abc123", "A_b"}) EXPECT_TRUE(is_identifier(yes)) << yes;
  // Letters outside ASCII are refused: the é in the fourth word is two bytes, neither of them
  // allowed.
  for (const char* no : {"", "1a", "a-b", "caf\xC3\xA9", "a b"}) EXPECT_FALSE(is_identifier(no)) << no;
}

TEST(ManifestTools, Messages) {
  struct Case {
    const char* yaml;
    const char* message;
  };
  // Entries are named by index, and by name too once that is known. The order of the checks shows
  // in rows with two mistakes: an override with both function and parameters is refused for
  // parameters. Cypher text of white space alone counts as empty. Overrides and own tools share
  // one set of names, so a Cypher tool q and an override of q collide. A Cypher tool's parameters
  // are checked down to each property, which is how `type: int` is caught.
  const Case cases[] = {
      {"tools: null", "tools must be a list"},
      {"tools: [1]", "tools[0] must be a mapping"},
      {"tools: [{name: a, cypher: '  '}]", R"(tools[0] ("a").cypher must be a non-empty string)"},
      {"tools: [{name: a, cypher: null}]", R"(tools[0] ("a").cypher must be a non-empty string)"},
      {"tools: [{name: a, cypher: \"\\n \\t\"}]", R"(tools[0] ("a").cypher must be a non-empty string)"},
      {"tools: [{name: a, cypher: x, bundled: b}]",
       R"(tools[0] has multiple kinds set (["cypher", "bundled"]); pick exactly one)"},
      {"tools: [{name: a, description: d}]", R"(tools[0] needs exactly one of: ["cypher", "python", "bundled"])"},
      {"tools: [{bundled: b, name: null}]",
       R"(tools[0] bundled override "b" cannot set `name:` (only `description:`, `hidden:`, and `rename:` are permitted on overrides))"},
      {"tools: [{bundled: b, function: f, parameters: {}}]",
       R"(tools[0] bundled override "b" cannot set `parameters:` (only `description:`, `hidden:`, and `rename:` are permitted on overrides))"},
      {"tools: [{bundled: b-c}]",
       "tools[0] `bundled:` must be a string naming a bundled tool (must match ^[a-zA-Z_][a-zA-Z0-9_]*$)"},
      {"tools: [{bundled: b, rename: a-b}]",
       R"(tools[0] bundled override "b".rename must be a valid identifier (^[a-zA-Z_][a-zA-Z0-9_]*$), got "a-b")"},
      {"tools: [{bundled: b, rename: 5}]", R"(tools[0] bundled override "b".rename must be a string)"},
      {"tools: [{bundled: b, hidden: 1}]", R"(tools[0] bundled override "b".hidden must be a bool)"},
      {"tools: [{bundled: b, description: [x]}]", R"(tools[0] bundled override "b".description must be a string)"},
      {"tools: [{cypher: x}]", "tools[0] needs a string `name:` matching ^[a-zA-Z_][a-zA-Z0-9_]*$"},
      {"tools: [{name: a, cypher: x, hidden: false}]",
       R"(tools[0] ("a") `hidden:` is only valid on `bundled:` override entries)"},
      {"tools: [{name: a, cypher: x, description: 1}]", R"(tools[0] ("a").description must be a string)"},
      {"tools: [{name: a, cypher: x, parameters: [1]}]", R"(tools[0] ("a").parameters must be a mapping)"},
      {"tools: [{name: a, python: f.py, function: f, parameters: {type: array}}]",
       R"(tools[0] ("a").parameters must describe the arguments object: its `type:` must be `object` (or left out), got "array")"},
      {"tools: [{name: a, cypher: x, parameters: {properties: {limit: {type: int}}}}]",
       R"(tools[0] ("a").parameters.properties.limit.type: unsupported JSON Schema type "int" (the arguments of a Cypher tool are checked against its `parameters:`, which may use only ["type", "properties", "required", "items", "enum", "minimum", "maximum", "minItems", "maxItems", "additionalProperties", "description", "default"]))"},
      {"tools: [{name: p, python: ''}]", R"(tools[0] ("p").python must be a non-empty path string)"},
      {"tools: [{name: p, python: f.py}]", R"(tools[0] ("p") python tools need `function:` set to a valid Python identifier)"},
      {"tools: [{name: p, python: f.py, function: \"f\xC3\xA9\"}]",
       R"(tools[0] ("p") python tools need `function:` set to a valid Python identifier)"},
      {"tools: [{bundled: b}, {bundled: b}]", R"(duplicate tool name: "b")"},
      {"tools: [{name: q, cypher: x}, {bundled: q}]", R"(duplicate tool name: "q")"},
      // A bad field is reported before the repeated name.
      {"tools: [{name: q, cypher: x}, {name: q, cypher: ''}]", R"(tools[1] ("q").cypher must be a non-empty string)"},
      {"tools: [{name: a, cypher: x, kind: y}]",
       R"(unknown tool keys: ["kind"]. Allowed: ["name", "description", "parameters", "cypher", "python", "function", "bundled", "hidden", "rename"])"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.yaml), c.message) << c.yaml;

  // The accepted forms. A rename on a Cypher entry is read over without an error, whereas hidden
  // on such an entry is refused in the table above.
  const Manifest m = read(
      "tools:\n"
      "  - {name: q, cypher: ' MATCH (n) RETURN n ', parameters: {properties: {limit: {type: integer}}}, rename: ignored}\n"
      "  - {name: p, python: tools/f.py, function: run, description: ''}\n"
      "  - {bundled: cypher_query, hidden: null, rename: query}\n"
      "  - {bundled: other, description: D}\n"
      "  - {name: query, cypher: x}\n");  // a rename target is not a duplicate
  // Stops the test here if the count is wrong, before the entries are indexed.
  ASSERT_EQ(m.tools.size(), 5u);
  // std::get throws when the entry is of another kind, so each of these lines checks the kind as
  // well.
  const auto& q = std::get<CypherToolEntry>(m.tools[0]);
  // The blanks at both ends stay: trimming serves the emptiness check alone.
  EXPECT_EQ(q.cypher, " MATCH (n) RETURN n ");
  EXPECT_EQ(*q.parameters, (Json{{"properties", {{"limit", {{"type", "integer"}}}}}}));
  EXPECT_EQ(std::get<PythonToolEntry>(m.tools[1]).description, "");
  const auto& o = std::get<BundledToolOverride>(m.tools[2]);
  // A null hidden reads as false, while a null name on an override is refused in the table.
  EXPECT_FALSE(o.hidden);
  EXPECT_EQ(o.rename, "query");
  EXPECT_EQ(std::get<BundledToolOverride>(m.tools[3]).description, "D");
}

TEST(ManifestWorkspace, MessagesAndForms) {
  struct Case {
    const char* yaml;
    const char* message;
  };
  // Leaving out kind means github, so watch, sandbox_root and adopt_client_roots without `kind:
  // local` are refused. A local workspace needs a root unless it adopts client roots, and then it
  // may not watch. A leading ./ is stripped from a pattern once, so `././x` still holds a slash
  // and is refused. Errors in a list of patterns carry the index in front of the message for the
  // pattern itself.
  const Case cases[] = {
      {"workspace: 1", "workspace must be a mapping"},
      {"workspace: {kind: Local}", R"(workspace.kind must be one of ["github", "local"], got "Local")"},
      {"workspace: {kind: true}", R"(workspace.kind must be one of ["github", "local"])"},
      {"workspace: {root: ''}", "workspace.root must be a non-empty string"},
      {"workspace: {sandbox_root: 1}", "workspace.sandbox_root must be a non-empty string"},
      {"workspace: {watch: 1}", "workspace.watch must be a bool"},
      {"workspace: {adopt_client_roots: x}", "workspace.adopt_client_roots must be a bool"},
      {"workspace: {kind: local}", "workspace.kind: local requires workspace.root to be set"},
      {"workspace: {kind: local, watch: true, adopt_client_roots: true}",
       "workspace.watch requires workspace.root — an adoption-only workspace has nothing to watch at boot"},
      {"workspace: {watch: true, sandbox_root: s}", "workspace.watch is only valid with workspace.kind: local"},
      {"workspace: {sandbox_root: s}", "workspace.sandbox_root is only valid with workspace.kind: local"},
      {"workspace: {adopt_client_roots: true}", "workspace.adopt_client_roots is only valid with workspace.kind: local"},
      {"workspace: {applies_to: ''}", "workspace.applies_to: pattern must not be empty"},
      {"workspace: {applies_to: './'}", "workspace.applies_to: pattern must not be empty after stripping `./` prefix"},
      {"workspace: {applies_to: ././x}",
       R"(workspace.applies_to: pattern "././x" must be a single path segment (no embedded `/`) — parent-walk discovery is bounded to one level)"},
      {"workspace: {applies_to: ../x}",
       R"(workspace.applies_to: pattern "../x" must be a single path segment (no embedded `/`) — parent-walk discovery is bounded to one level)"},
      {"workspace: {applies_to: /srv}",
       R"(workspace.applies_to: pattern "/srv" must be a single path segment (no embedded `/`) — parent-walk discovery is bounded to one level)"},
      {"workspace: {applies_to: '..'}", R"(workspace.applies_to: pattern ".." must not contain `..`)"},
      {"workspace: {applies_to: 'repo-[ab'}",
       R"(workspace.applies_to: invalid glob pattern "repo-[ab": unclosed character class; missing ']')"},
      {"workspace: {applies_to: []}", "workspace.applies_to: list must contain at least one pattern"},
      {"workspace: {applies_to: [a, 1]}", "workspace.applies_to[1] must be a string"},
      {"workspace: {applies_to: [a, '']}", "workspace.applies_to[1]: workspace.applies_to: pattern must not be empty"},
      {"workspace: {applies_to: {a: 1}}",
       "workspace.applies_to must be a non-empty string (a pattern) or a list of patterns"},
      {"workspace: {kind: !k local}", R"(workspace.kind must be one of ["github", "local"])"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.yaml), c.message) << c.yaml;

  // The spec is copied out of the temporary manifest, which is gone after this statement. An empty
  // mapping gives a workspace with default settings, unlike null, which gives none.
  const WorkspaceSpec empty = *read("workspace: {}").workspace;
  EXPECT_EQ(empty.kind, WorkspaceKind::Github);
  EXPECT_FALSE(empty.root || empty.sandbox_root || empty.applies_to || empty.watch || empty.adopt_client_roots);
  EXPECT_FALSE(read("workspace: null").workspace);
  const WorkspaceSpec adopt = *read("workspace: {kind: local, adopt_client_roots: true, applies_to: ' ./repo-* '}").workspace;
  EXPECT_EQ(adopt.kind, WorkspaceKind::Local);
  EXPECT_FALSE(adopt.applies_to->is_list);
  // Blanks and one ./ are removed: ' ./repo-* ' becomes repo-*.
  EXPECT_EQ(adopt.applies_to->patterns, std::vector<std::string>{"repo-*"});
  const WorkspaceSpec gh = *read("workspace: {root: r, applies_to: [a..b, !t 'x{1,2}']}").workspace;
  EXPECT_EQ(gh.root, "r");
  EXPECT_TRUE(gh.applies_to->is_list);
  // Two dots inside a longer name are fine, though a pattern that is just `..` is refused. The tag
  // on the second entry is looked through, while a tag on kind is an error in the table.
  EXPECT_EQ(gh.applies_to->patterns, (std::vector<std::string>{"a..b", "x{1,2}"}));
}

TEST(ManifestSkills, FormsAndMessages) {
  struct Case {
    const char* yaml;
    const char* message;
  };
  // Messages start with the index of the entry, so [true, false] blames skills[1]. A wrong
  // delivery is shown with its type, String("Lazy") or Number(5), and its case must match. In
  // applies_when an unknown field is reported even next to a valid one. A graph_has_property
  // without any fields is reported for node_type, the first of the two it needs.
  const Case cases[] = {
      {"skills: 3", "skills must be `false`, `true`, a path string, or a list of (true | path string | inline skill mapping) entries"},
      {"skills: {name: a}", "skills must be `false`, `true`, a path string, or a list of (true | path string | inline skill mapping) entries"},
      {"skills: ''", "skills: path must be a non-empty string"},
      {"skills: [true, false]", "skills[1]: `false` is not a valid entry in a `skills:` list (only `true` for bundled, or a path string)"},
      {"skills: [a, null]", "skills[1]: each entry must be `true` (for bundled), a path string, or a mapping declaring an inline skill"},
      {"skills: [a, '']", "skills[1]: path must be a non-empty string"},
      {"skills: [{name: n, description: d}]", "skills[0]: inline skill `body` must be a non-empty string"},
      {"skills: [{name: n, description: '', body: b}]", "skills[0]: inline skill `description` must be a non-empty string"},
      {"skills: [{name: n, description: d, body: b, references_tools: grep}]",
       "skills[0]: inline skill `references_tools` must be a list of strings"},
      {"skills: [{name: n, description: d, body: b, references_tools: [grep, '']}]",
       "skills[0]: inline skill `references_tools` entries must be non-empty strings"},
      {"skills: [{name: n, description: d, body: b, delivery: Lazy}]",
       R"(skills[0]: inline skill `delivery` must be one of ["eager", "lazy"], got String("Lazy"))"},
      {"skills: [{name: n, description: d, body: b, delivery: 5}]",
       R"(skills[0]: inline skill `delivery` must be one of ["eager", "lazy"], got Number(5))"},
      {"skills: [{name: n, description: d, body: b, applies_when: text}]",
       R"(skills[0]: inline skill `applies_when` is invalid: invalid type: string "text", expected struct AppliesWhen)"},
      {"skills: [{name: n, description: d, body: b, applies_when: {tool: x, tool_registered: y}}]",
       "skills[0]: inline skill `applies_when` is invalid: unknown field `tool`, expected one of "
       "`graph_has_node_type`, `graph_has_property`, `tool_registered`, `extension_enabled`"},
      {"skills: [{name: n, description: d, body: b, applies_when: {tool_registered: 5}}]",
       "skills[0]: inline skill `applies_when` is invalid: invalid type: integer `5`, expected a string"},
      {"skills: [{name: n, description: d, body: b, applies_when: {graph_has_property: {node_type: T}}}]",
       "skills[0]: inline skill `applies_when` is invalid: missing field `prop_name`"},
      {"skills: [{name: n, description: d, body: b, applies_when: {graph_has_property: {}}}]",
       "skills[0]: inline skill `applies_when` is invalid: missing field `node_type`"},
      {"skills: [{name: n, description: d, body: b, applies_when: {graph_has_property: {node_type: T, prop_name: p, kind: k}}}]",
       "skills[0]: inline skill `applies_when` is invalid: unknown field `kind`, expected `node_type` or `prop_name`"},
      {"skills: [true, {name: n, description: d, body: b, extra: 1}]",
       R"(unknown skills[1] keys: ["extra"]. Allowed: ["name", "description", "body", "references_tools", "delivery", "applies_when"])"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.yaml), c.message) << c.yaml;

  // Null and false both leave skills unset, which is not the same as the empty list below: that
  // one is set and holds nothing.
  for (const char* none : {"{}", "skills: null", "skills: false"}) EXPECT_FALSE(read(none).skills) << none;
  EXPECT_TRUE(read("skills: []").skills->empty());
  // Repeated entries are kept, not folded into one.
  EXPECT_EQ(read("skills: [true, true]").skills->size(), 2u);
  const auto one = *read("skills: true").skills;
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<BundledSkills>(one[0]));
  // Mixes a path, a full inline skill and one whose gate is a tagged null, to show that the order
  // of the list is kept.
  const auto mixed = *read(
      "skills:\n  - ./packs\n  - name: n\n    description: d\n    body: b\n    delivery: eager\n"
      "    references_tools: [grep]\n"
      "    applies_when: {graph_has_node_type: [Function, Class], graph_has_property: {node_type: T, prop_name: p}}\n"
      "  - {name: m, description: d, body: b, applies_when: !g null}\n").skills;
  ASSERT_EQ(mixed.size(), 3u);
  EXPECT_EQ(std::get<SkillPath>(mixed[0]).path, "./packs");
  const auto& inline_skill = std::get<InlineSkill>(mixed[1]);
  EXPECT_EQ(inline_skill.delivery, "eager");
  EXPECT_EQ(inline_skill.references_tools, std::vector<std::string>{"grep"});
  AppliesWhen gate;
  gate.graph_has_node_type = std::vector<std::string>{"Function", "Class"};
  gate.graph_has_property = GraphPropertyCheck{"T", "p"};
  EXPECT_EQ(inline_skill.applies_when, gate);
  // The tag is looked through and the null behind it reads as a gate without conditions.
  EXPECT_EQ(std::get<InlineSkill>(mixed[2]).applies_when, AppliesWhen{});
}

// ---- merge keys ----------------------------------------------------------------------------

// The settings a merge can carry, one field after another, as one line to compare.
std::string settings(const Manifest& m) {
  // Two places show the switches: p for Python tools and e for the embedder, with a dash for one
  // that is off. So "trust=-e" means the embedder alone is allowed. This part is printed for each
  // manifest, the others just when they are set.
  std::string out = fmt::format("trust={}{}", m.trust.allow_python_tools ? "p" : "-",
                                m.trust.allow_embedder ? "e" : "-");
  if (m.name) out += " name=" + *m.name;
  for (const std::string& root : m.source_roots) out += " root=" + root;
  if (m.embedder) {
    out += fmt::format(" embedder={}:{}{}", m.embedder->module, m.embedder->class_name,
                       m.embedder->kwargs.dump());
  }
  for (const ToolEntry& tool : m.tools) {
    // Python tools have no branch and add nothing to the line, so a merge test with one would need
    // a branch here first.
    if (const auto* c = std::get_if<CypherToolEntry>(&tool)) {
      out += fmt::format(" tool={}:{}:{}", c->name, c->cypher, c->description.value_or("-"));
    } else if (const auto* o = std::get_if<BundledToolOverride>(&tool)) {
      out += fmt::format(" override={}:{}:{}", o->bundled, o->hidden ? "hidden" : "shown",
                         o->rename.value_or("-"));
    }
  }
  // Shows the root alone; a wrong workspace kind would not be seen in this text.
  if (m.workspace) out += fmt::format(" workspace={}", m.workspace->root.value_or("-"));
  if (m.skills) {
    for (const SkillSource& s : *m.skills) {
      // Bundled skills and skill paths are left out of the line.
      if (const auto* i = std::get_if<InlineSkill>(&s)) {
        out += fmt::format(" skill={}:{}:{}", i->name, i->description, i->delivery.value_or("-"));
      }
    }
  }
  if (m.extensions != Json::object()) out += " ext=" + m.extensions.dump();
  return out;
}

TEST(ManifestMerges, MergedSettingsAreInForce) {
  // Anchors live where a manifest allows any keys: under `extensions`.
  const std::string shared =
      "extensions:\n"
      "  e: &emb {module: pkg.emb, class: E, kwargs: {dim: 4, norm: true}}\n"
      "  o: &open {allow_python_tools: true, allow_embedder: true}\n"
      "  s: &shut {allow_embedder: false}\n"
      "  q: &q {cypher: 'MATCH (n) RETURN n', description: D}\n";
  // The anchors sit in extensions and so are part of the settings themselves. Each row that starts
  // with the shared text therefore ends in this tail, with the keys in alphabetical order whatever
  // their order in the YAML.
  const std::string ext =
      R"( ext={"e":{"class":"E","kwargs":{"dim":4,"norm":true},"module":"pkg.emb"},)"
      R"("o":{"allow_embedder":true,"allow_python_tools":true},)"
      R"("q":{"cypher":"MATCH (n) RETURN n","description":"D"},"s":{"allow_embedder":false}})";
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;
  };
  // To trace the second row: *open turns both switches on, the map's own allow_python_tools: false
  // wins, and the result is "-e". In the third row *shut comes first and settles allow_embedder as
  // false, so *open can add just allow_python_tools, giving "p-". In the shallow row the own
  // kwargs {dim: 8} replace the merged ones, and norm is lost.
  const Case cases[] = {
      {"a merged map gives its keys", "trust: {<<: *open}\nembedder: {<<: *emb}\n",
       R"(trust=pe embedder=pkg.emb:E{"dim":4,"norm":true})" + ext},
      // The map's own keys win, written before the merge or after it.
      {"own keys win", "trust: {allow_python_tools: false, <<: *open}\nembedder: {<<: *emb, class: F}\n",
       R"(trust=-e embedder=pkg.emb:F{"dim":4,"norm":true})" + ext},
      // Of a list of maps, the first that holds a key gives it.
      {"a list of maps", "trust: {<<: [*shut, *open]}\n", "trust=p-" + ext},
      // Only the top level is merged: an own map replaces the merged one whole.
      {"shallow", "embedder: {<<: *emb, kwargs: {dim: 8}}\n", R"(trust=-- embedder=pkg.emb:E{"dim":8})" + ext},
      {"block style", "trust:\n  <<: *open\n  allow_embedder: false\n", "trust=p-" + ext},
      {"each tool entry", "tools:\n  - {<<: *q, name: a}\n  - {<<: *q, name: b, description: E}\n",
       "trust=-- tool=a:MATCH (n) RETURN n:D tool=b:MATCH (n) RETURN n:E" + ext},
      {"an explicit merge tag", "trust: {!!merge <<: *open}\n", "trust=pe" + ext},
      {"into a tagged map", "trust: !t {<<: *open}\n", "trust=pe" + ext},
      {"a map written in place", "tools: [{<<: {bundled: grep, hidden: true}, rename: find}]\n",
       "trust=-- override=grep:hidden:find" + ext},
      {"a merged map that merges",
       "workspace: {<<: {<<: {root: r, kind: github}, kind: local}}\n", "trust=-- workspace=r" + ext},
      {"an empty list merges nothing", "trust: {<<: [], allow_embedder: true}\n", "trust=-e" + ext},
  };
  for (const Case& c : cases) {
    std::string got;
    // An unexpected refusal becomes the text to compare, so the row fails with the message shown
    // and the rows after it still run.
    try {
      got = settings(read(shared + c.yaml));
    } catch (const ManifestError& e) {
      got = e.message();
    } catch (const YamlError& e) {
      got = "YAML: " + e.message;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Into the top level, into extensions and into an inline skill; nothing is left under `<<`.
  const Manifest m = read(
      "<<: {name: shared, source_root: src}\n"
      "name: own\n"
      "extensions: {d: &d {a: 1, b: {c: 2}}, x: {<<: *d, a: 3}}\n"
      "skills: [{<<: {name: s, description: from the merge, body: b, delivery: eager}, name: t}]\n");
  // Own keys win at each place: name is own and not shared, the skill is t and not s, and x has a:
  // 3. What they do not set comes from the merge, such as the source root and b from d.
  EXPECT_EQ(settings(m),
            R"(trust=-- name=own root=src skill=t:from the merge:eager ext={"d":{"a":1,"b":{"c":2}},"x":{"a":3,"b":{"c":2}}})");
  // Quoted, `<<` is a key like any other.
  EXPECT_EQ(read(R"(extensions: {"<<": x, '<<y': z})").extensions.dump(), R"({"<<":"x","<<y":"z"})");
}

TEST(ManifestMerges, UnreadableMergesAreRefusedSayingWhatToDo) {
  const std::string what =
      "a merge key `<<` takes a map or a list of maps; write \"<<\" in quotes for a key of that name";
  struct Case {
    const char* yaml;
    std::string message;
  };
  // The position is that of the merge key and not of the bad value: in `trust: {<<: 5}` the `<<`
  // starts at column 9. An entry in a list must be a map itself, so [[]] is refused, though an
  // empty list is allowed. A second `<<` in one map is an error and not a further merge, and a map
  // that merges itself is caught before it can recurse.
  const Case cases[] = {
      {"trust: {<<: 5}", what + " at line 1 column 9"},
      {"extensions: {a: &a {x: 1}}\ntrust:\n  <<: [*a, 5]\n", what + " at line 3 column 3"},
      {"trust: {<<: ~}", what + " at line 1 column 9"},
      {"trust: {<<: [[]]}", what + " at line 1 column 9"},
      {"trust: {<<: {}, <<: {}}",
       "a map holds two merge keys `<<` (the second at line 1 column 17); merge a list of maps with one: `<<: [*a, *b]`"},
      {"extensions: {a: &a {x: 1, <<: *a}}",
       "a merge key `<<` names a map that holds it, at line 1 column 27; merge a map written elsewhere"},
      // Without a merge, the same alias would nest without end.
      {"extensions:\n  a: &a {b: [*a]}\n",
       "an alias names a collection that holds it (the collection begins at line 2); write the value "
       "out in place of the alias"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.yaml), "YAML: " + c.message) << c.yaml;

  // Read from a file, the refusal names the file.
  TempDir dir("quillet_merge_");
  // The strings above never pass through parse_manifest, so this part checks what that call makes
  // of the same error.
  const std::string p = dir.child("m.yaml");
  std::ofstream(p, std::ios::binary) << "trust: {<<: true}\n";
  try {
    parse_manifest(p);
    // Without this line the test would pass when nothing is thrown, since the check sits in the
    // catch block.
    ADD_FAILURE() << "a merge of a boolean was read";
  } catch (const ManifestError& e) {
    // The YAML error arrives as a ManifestError, with the path and "YAML parse error: " in front
    // and the position kept at the end.
    EXPECT_EQ(std::string(e.what()), p + ": YAML parse error: " + what + " at line 1 column 9");
  }
}

// The merged result stays at two keys on each level, as all ten copies hold the same ones. A limit
// on the size of the result would not notice, so the limit has to count the entries walked.
TEST(ManifestMerges, MergesStayWithinTheBoundOfAliases) {
  // Each level merges ten copies of the one below: a few lines, 10^8 entries walked if unbounded.
  std::string bomb = "extensions:\n  a: &a {x: 1, y: 2}\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    // Doubled braces are how fmt writes single ones. For c = 'b' the line is `b: &b {<<: [*a, *a,
    // ...]}`, with c - 1 giving the letter of the level below.
    bomb += fmt::format("  {}: &{} {{<<: [*{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}]}}\n",
                        c, c, fmt::arg("p", std::string(1, static_cast<char>(c - 1))));
  }
  // The first 46 characters end right after the digits 100000, so the words that follow the limit
  // are free to change.
  EXPECT_EQ(error_of(bomb).substr(0, 46), "YAML: the document expands to more than 100000") << bomb;
}

// ---- files ---------------------------------------------------------------------------------

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Catches ManifestError alone. A YamlError that got out of parse_manifest unwrapped would end the
// test as a failure, which is intended: callers of parse_manifest should need one catch.
std::string parse_error(const std::string& path) {
  try {
    parse_manifest(path);
  } catch (const ManifestError& e) {
    return e.message();
  }
  return "(parsed)";
}

TEST(ManifestFiles, ParseManifest) {
  TempDir dir("quillet_manifest_");
  const std::string p = dir.child("m.yaml");
  struct Case {
    std::string text;
    std::string prefix;
  };
  // Just the start of each message is compared, since the rest may come from the parser or the
  // system. Bytes that are not UTF-8 count as a read error and not as a YAML error. With a limit
  // of 500 levels, 600 brackets are refused for their depth. The row with 400 gets past that check
  // and fails later, on the unknown key a, which proves that the parser accepted it.
  const Case cases[] = {
      {"- a\n- b\n", "top-level must be a mapping"},
      {"a: 1\n---\nb: 2\n", "YAML parse error: "},
      {"a: [1\n", "YAML parse error: "},
      {"a: 1\na: 2\n", "YAML parse error: duplicate entry with key \"a\""},
      {"name: \xFF\n", "read error: "},
      {"", "(parsed)"},
      {"~\n", "(parsed)"},
      {"# nothing\n", "(parsed)"},
      {"a: " + std::string(600, '[') + std::string(600, ']') + "\n",
       "YAML parse error: the document is nested too deeply (the limit is 500 levels of nested "
       "collections, passed near line 1); write it with fewer levels"},
      {"a: " + std::string(400, '[') + std::string(400, ']') + "\n", "unknown top-level keys"},
  };
  for (const Case& c : cases) {
    write_file(p, c.text);
    EXPECT_EQ(parse_error(p).substr(0, c.prefix.size()), c.prefix) << c.text;
  }
  EXPECT_EQ(parse_error(dir.child("missing.yaml")).substr(0, 12), "read error: ");
  try {
    // That this throws was shown by the check above; here the point is that the error carries the
    // path as it was given.
    parse_manifest(dir.child("missing.yaml"));
  } catch (const ManifestError& e) {
    EXPECT_EQ(e.path(), dir.child("missing.yaml"));
  }
  // Aliases are expanded, but not without bound.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // The first list has ten items and each of the seven lines from b to h multiplies by ten, so h
  // would hold 10^8 items if the aliases were expanded in full.
  for (char c = 'b'; c <= 'h'; ++c) {
    bomb += fmt::format("{}: &{} [*{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}]\n", c, c,
                        fmt::arg("p", std::string(1, static_cast<char>(c - 1))));
  }
  write_file(p, bomb);
  // The 18 characters are the prefix "YAML parse error: ", which tells this refusal from the one
  // for unknown keys that the same text would earn if it were read.
  EXPECT_EQ(parse_error(p).substr(0, 18), "YAML parse error: ");
}

TEST(ManifestFiles, SiblingPaths) {
  TempDir dir("quillet_sibling_");
  for (const char* name : {"g_mcp.yaml", "g.old_mcp.yaml", ".graph_mcp.yaml", "big_mcp.yaml"}) {
    write_file(dir.child(name), "{}");
  }
  // Has the right name for the graph d.tvx but is a directory.
  std::filesystem::create_directory(dir.child("d_mcp.yaml"));
  struct Case {
    std::string graph;
    std::optional<std::string> manifest;
  };
  // Just the last extension is dropped, so g.old.tvx looks for g.old_mcp.yaml. The dot that starts
  // .graph is part of the name and not an extension, and a trailing slash is ignored. Paths
  // without a usable last part, such as / and .., have no sibling.
  const Case cases[] = {
      {dir.child("g.tvx"), dir.child("g_mcp.yaml")},
      {dir.child("g.old.tvx"), dir.child("g.old_mcp.yaml")},
      {dir.child(".graph"), dir.child(".graph_mcp.yaml")},
      {dir.child("big"), dir.child("big_mcp.yaml")},
      {dir.child("big") + "/", dir.child("big_mcp.yaml")},
      {dir.child("d.tvx"), std::nullopt},  // a directory does not count
      {dir.child("h.tvx"), std::nullopt},
      {"/", std::nullopt},
      {dir.child(".."), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sibling_manifest_path(c.graph), c.manifest) << c.graph;
}

TEST(ManifestFiles, ResolveSourceRoots) {
  TempDir dir("quillet_roots_");
  std::filesystem::create_directory(dir.child("src"));
  write_file(dir.child("file.txt"), "x");
  Manifest m;
  m.path = dir.child("m.yaml");
  // Mixes relative and absolute roots, a file, a missing name and a repeat. Relative ones are
  // resolved against the directory of m.path, and the manifest file does not have to exist.
  m.source_roots = {"src", dir.path(), "file.txt", "nope", "src"};
  const ResolvedRoots r = m.resolve_source_roots();
  // The temporary directory may itself be reached through a link, so the expected paths must be
  // made canonical first.
  const std::string canonical = std::filesystem::canonical(dir.path()).string();
  // Good roots come back in the order declared, repeats included, and a bad one does not stop
  // those after it.
  EXPECT_EQ(r.resolved, (std::vector<std::string>{canonical + "/src", canonical, canonical + "/src"}));
  ASSERT_EQ(r.unresolved.size(), 2u);
  // This path exists and so is shown in canonical form. The missing one below cannot be made
  // canonical, so its message shows the plain joined path.
  EXPECT_EQ(r.unresolved[0].error.message(),
            fmt::format("source root \"file.txt\" resolves to \"{}/file.txt\" which is not a directory", canonical));
  EXPECT_EQ(r.unresolved[1].error.message(),
            fmt::format("source root \"nope\" resolves to \"{}\" which is not an existing directory", dir.child("nope")));
  // The root is kept as it was written, so a caller can name the entry to correct.
  EXPECT_EQ(r.unresolved[1].declared, "nope");
  EXPECT_EQ(r.unresolved[1].error.path(), m.path);
}

}  // namespace
}  // namespace tovlex::quillet
