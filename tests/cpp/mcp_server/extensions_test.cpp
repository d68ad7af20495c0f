// The graph server's boot configuration: manifests written beside a small graph directory, read
// through apply_manifest_extensions as the run sequence does.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/io/file/writer_lease.h"
#include "engine/session/execute.h"
#include "engine/util/temp_dir.h"
#include "mcp_server/extensions.h"
#include "quillet/server/logging.h"
#include "test_support/scoped_env.h"

namespace tovlex::mcp_server {
namespace {

namespace fs = std::filesystem;
namespace log = quillet::log;
using testing_support::ScopedEnv;

// Parent directories are made on demand and an existing file is overwritten. The temporary stream
// closes at the end of the statement, so the text is on disk before the caller's next line reads
// it.
void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Reads the file byte for byte. A file that cannot be opened gives an empty string, which then
// fails the caller's search.
std::string owner_record_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Collects log events for as long as it lives. The callback holds this, so an object must stay
// where it was built, and the destructor clears the observer so that no later log call writes into
// a dead vector. Create it before the boot whose messages are wanted.
struct Events {
  Events() {
    log::set_observer([this](const log::Event& e) { seen.push_back(e); });
  }
  ~Events() { log::set_observer({}); }
  // Returns the first event whose message begins with the prefix, or null. The pointer leads into
  // seen, so it is good only until another event is recorded.
  const log::Event* find(std::string_view prefix) const {
    for (const log::Event& e : seen) {
      if (e.message.rfind(prefix, 0) == 0) return &e;
    }
    return nullptr;
  }
  // A missing event or field comes back as a marker string, so a failed comparison shows which of
  // the two was absent and nothing dereferences null.
  std::string field(std::string_view prefix, std::string_view name) const {
    const log::Event* e = find(prefix);
    if (e == nullptr) return "<no event>";
    for (const auto& [k, v] : e->fields) {
      if (k == name) return v;
    }
    return "<no field>";
  }
  std::vector<log::Event> seen;
};

// Returns the whole error chain as one text, outer context first, as in "manifest load failed:
// ..." followed by the cause. Only Error is caught, so another kind of exception escapes and fails
// the test by itself.
std::string failure_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const Error& e) {
    return e.chain_text();
  }
  return "<no error>";
}

class BootConfigTest : public ::testing::Test {
 protected:
  // A manifest beside the graph directory, given with --mcp-config; no mode option.
  BootConfig boot(const std::string& manifest_yaml, Cli cli = {}, const EmbedderFactory* factory = nullptr,
                  bool pin = false) {
    // The same manifest file is rewritten on each call, so one test can boot many times in one
    // directory, and relative paths in the manifest resolve against files placed beside it.
    put(manifest_path(), manifest_yaml);
    cli.mcp_config = manifest_path();
    ServerExtensions extensions;
    extensions.read_only = pin;
    BootInputs in;
    in.cli = std::move(cli);
    // Only the address of a local is passed, which is enough because the boot finishes before this
    // function returns.
    in.extensions = &extensions;
    // The factory is copied into shared ownership. Without one the pointer stays null, which the
    // boot treats as a server started with no factory.
    if (factory != nullptr) in.embedder_factory = std::make_shared<const EmbedderFactory>(*factory);
    // No such file is created, so the name of the process that runs the tests cannot become the
    // lease label.
    in.comm_path = dir_.child("no-comm");
    return apply_manifest_extensions(in);
  }
  std::string manifest_path() const { return dir_.child("graph_mcp.yaml"); }

  TempDir dir_{"mcp_boot_ext_"};
  // The lease label falls through to its default unless a test sets it.
  ScopedEnv label_{"TOVLEX_LEASE_LABEL", std::nullopt};
};

TEST_F(BootConfigTest, MistypedKeysStopTheBootWithTheirMessage) {
  // This document is valid, so the case that uses it with a wrong materialize value fails on that
  // type and not on the file.
  put(dir_.child("onto.json"), R"({"classes": {"Dog": {}}})");
  // A FIFO in the document's place is refused, not waited on.
  ASSERT_EQ(::mkfifo(dir_.child("fifo.json").c_str(), 0600), 0);
  struct Case {
    const char* yaml;
    std::string starts_with;
  };
  // Each manifest breaks one rule, and only the beginning of the message is compared, because some
  // endings come from the regex, JSON or operating system layer. In the map case both a and b lead
  // to 1, so a stored 1 could not be turned back into a single key. The case naming graph_mcp.yaml
  // as the ontology uses the manifest itself as a file that exists but is not JSON.
  const Case cases[] = {
      {"extensions: {graph_watch: \"yes\"}", "extensions.graph_watch must be a boolean (true or false)"},
      {"extensions: {tools_allow: x}", "extensions.tools_allow must be a list of tool names"},
      {"extensions: {tools_allow: [a, {b: 1}]}",
       "extensions.tools_allow entries must be tool names (strings); found {\"b\":1}"},
      {"extensions: {write_scope: [1]}", "extensions.write_scope entries must be node types (strings); found 1"},
      {"extensions: {write_scope: Task}", "extensions.write_scope must be a list of node types"},
      {"extensions: {writable: 1}", "extensions.writable must be a boolean (true or false)"},
      {"extensions: {parallel: \"true\"}", "extensions.parallel must be a boolean (true or false)"},
      {"extensions: {value_codecs: {property: p}}", "extensions.value_codecs must be a list of codec mappings"},
      {"extensions: {value_codecs: [{property: p, kind: map, map: {a: 1, b: 1}}]}",
       "extensions.value_codecs parse failed: value_codecs[0].map is not bijective \xe2\x80\x94 two keys map to "
       "the same value, so the result-side encode would be ambiguous"},
      // The first bad entry is the one reported.
      {"extensions: {value_codecs: [{property: p, kind: prefix, prefix: Q}, {property: q, kind: hex}, {kind: map}]}",
       "extensions.value_codecs parse failed: value_codecs[1].kind = \"hex\" is not supported (prefix | map | regex)"},
      {"extensions: {value_codecs: [{property: p, kind: prefix, prefix: Q, stored_type: integer}]}",
       "extensions.value_codecs parse failed: value_codecs[0].stored_type = \"integer\" invalid (int | float | str)"},
      {"extensions: {value_codecs: [{property: p, kind: regex, match: '(a', decode: x}]}",
       "extensions.value_codecs parse failed: value_codecs[0].match \"(a\" is not a valid regex: "},
      // The encode pattern is named, not the decode one.
      {"extensions: {value_codecs: [{property: p, kind: regex, match: 'a', decode: x, encode: {match: '[', "
       "replace: y}}]}",
       "extensions.value_codecs parse failed: value_codecs[0].encode.match \"[\" is not valid: "},
      {"extensions: {value_codecs: [{property: p, kind: regex, match: 'a', decode: x, encode: [1]}]}",
       "extensions.value_codecs parse failed: value_codecs[0].encode must be a mapping {match, replace}"},
      {"extensions: {value_codecs: [{property: p, kind: regex, match: 'a', decode: x, encode: {match: a}}]}",
       "extensions.value_codecs parse failed: value_codecs[0].encode.replace (template) is required"},
      {"extensions: {value_codecs: [{kind: map, map: {}}]}",
       "extensions.value_codecs parse failed: value_codecs[0].property (string) is required"},
      {"extensions: {value_codecs: [{property: p, kind: map}]}",
       "extensions.value_codecs parse failed: value_codecs[0] (map) requires `map`"},
      {"extensions: {value_codecs: [7]}", "extensions.value_codecs parse failed: value_codecs[0] must be a mapping"},
      {"extensions: {recipe_catalog: {block_budget: 0}}",
       "extensions.recipe_catalog.block_budget must be at least 1 byte; a zero budget publishes no catalogue at all"},
      {"extensions: {recipe_catalog: {block_budget: -1}}",
       "extensions.recipe_catalog.block_budget must be a non-negative integer; found -1"},
      {"extensions: {recipe_catalog: {block_budget: 1.5}}",
       "extensions.recipe_catalog.block_budget must be a non-negative integer; found 1.5"},
      // The integer test comes before the key test.
      {"extensions: {recipe_catalog: {blocks: x}}", "extensions.recipe_catalog.blocks must be a non-negative integer"},
      {"extensions: {recipe_catalog: {blocks: 3}}",
       "extensions.recipe_catalog: unknown key `blocks` (block_budget, description_budget)"},
      {"extensions: {recipe_catalog: 5}", "extensions.recipe_catalog must be a mapping of budget names"},
      {"extensions: {recipe_tools: \"no\"}", "extensions.recipe_tools must be a boolean"},
      {"extensions: {ontology: {file: missing.json}}",
       "extensions.ontology: cannot read \"" + dir_.child("missing.json") + "\": "},
      {"extensions: {ontology: {file: fifo.json}}",
       "extensions.ontology: cannot read \"" + dir_.child("fifo.json") + "\": "},
      {"extensions: {ontology: {file: onto.json, materialize: \"yes\"}}",
       "extensions.ontology.materialize must be a boolean"},
      {"extensions: {ontology: onto.json}", "extensions.ontology must be a map with a 'file' path (JSON document)"},
      {"extensions: {ontology: {file: graph_mcp.yaml}}",
       "extensions.ontology \"" + dir_.child("graph_mcp.yaml") + "\": ontology JSON parse: "},
      {"extensions: {embedder: {library: sentence-transformers}}",
       "extensions.embedder is disabled unless the manifest explicitly sets trust.allow_embedder: true"},
      {"extensions: {cypher_recipes: [1]}", "extensions.cypher_recipes parse failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    const std::string got = failure_of([&] { boot(c.yaml); });
    // substr shortens to what is there, so a message shorter than expected fails the comparison
    // instead of throwing.
    EXPECT_EQ(got.substr(0, c.starts_with.size()), c.starts_with) << got;
    // For the missing file the system's reason must follow the path as well. The FIFO case is
    // exempt because it fails for another reason.
    if (std::string_view(c.yaml).find("missing.json") != std::string_view::npos) {
      EXPECT_NE(got.find("No such file or directory"), std::string::npos) << got;
    }
  }
}

TEST_F(BootConfigTest, AMissingManifestStopsTheBootButNoManifestIsFine) {
  const std::string fifo = dir_.child("fifo.yaml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
      {dir_.child("nothing.yaml"), "does not exist: \"" + dir_.child("nothing.yaml") + "\""},
      {dir_.path(), "is not a regular file: \"" + dir_.path() + "\" (name a YAML manifest file)"},
      {fifo, "is not a regular file: \"" + fifo + "\" (name a YAML manifest file)"},
  };
  for (const auto& [path, says] : cases) {
    BootInputs in;
    // The inputs are built by hand here, since boot() would first write a manifest and point the
    // option at it.
    in.cli.mcp_config = path;
    EXPECT_EQ(failure_of([&] { apply_manifest_extensions(in); }),
              "manifest load failed: <manifest>: --mcp-config path " + says);
  }
  // A source-root server finds no manifest by discovery, even one lying in its directory.
  put(dir_.child("src/workspace_mcp.yaml"), "extensions: {writable: yes-please}\n");
  // The planted manifest has a writable value of the wrong type, so reading it at all would stop
  // the boot. Getting a result with the default name shows that it was skipped.
  BootInputs in;
  in.cli.source_root = dir_.child("src");
  const BootConfig b = apply_manifest_extensions(in);
  EXPECT_FALSE(b.manifest);
  EXPECT_EQ(b.name, "Tovlex (source-root)");
  EXPECT_FALSE(b.settings.writable);

  // A graph server reads the manifest named after the graph file's stem.
  put(dir_.child("g.tvx"), "");
  put(dir_.child("g_mcp.yaml"), "name: Beside\nextensions: {writable: true}\n");
  BootInputs g;
  g.cli.graph = dir_.child("g.tvx");
  const BootConfig gb = apply_manifest_extensions(g);
  ASSERT_TRUE(gb.manifest);
  EXPECT_EQ(gb.manifest->path, dir_.child("g_mcp.yaml"));
  EXPECT_EQ(gb.name, "Beside");
  EXPECT_TRUE(gb.settings.writable);
}

TEST_F(BootConfigTest, ModeChecksComeFirst) {
  BootInputs in;
  in.cli.graph = dir_.child("g.tvx");
  // Storage names are matched with their case, so "Disk" is refused although "disk" is accepted.
  // The graph file does not exist here, yet the storage name is the error reported.
  in.cli.storage = "Disk";
  EXPECT_EQ(failure_of([&] { apply_manifest_extensions(in); }),
            "Unknown storage mode 'Disk'. Expected 'memory', 'mapped', or 'disk'.");
  // The path exists but is a file, which the source root check refuses just like a missing path.
  put(dir_.child("file"), "");
  BootInputs w;
  w.cli.source_root = dir_.child("file");
  EXPECT_EQ(failure_of([&] { apply_manifest_extensions(w); }),
            "path does not exist or is not a directory: " + dir_.child("file"));
  BootInputs v;
  v.cli.vault = dir_.path();
  ServerExtensions injected;
  // Even an empty set of injected hooks conflicts with the vault mode, because that mode builds
  // its graph with its own producer.
  injected.workspace_hooks = std::make_shared<const WorkspaceGraphHooks>();
  v.extensions = &injected;
  EXPECT_EQ(failure_of([&] { apply_manifest_extensions(v); }).substr(0, 60),
            std::string("--vault builds the graph with this binary's own vault producer").substr(0, 60));
}

TEST_F(BootConfigTest, AKeyNothingReadsStopsTheStartBeforeAMistypedValue) {
  // Three things are wrong at once. The unknown keys are reported before the mistyped graph_watch,
  // and alpha comes first although zeta is written before it, so the message does not depend on
  // the order in the manifest.
  const std::string got = failure_of([&] { boot("extensions: {zeta: 1, alpha: 2, graph_watch: 3}"); });
  EXPECT_EQ(got.rfind("extensions.alpha is not a key this server reads", 0), 0u) << got;
  EXPECT_NE(got.find("nothing was started"), std::string::npos) << got;
  EXPECT_NE(got.find("graph_watch"), std::string::npos) << got;

  // A retired key warns even when false, and changes nothing.
  Events retired;
  boot("extensions: {graph_watch: false}");
  EXPECT_NE(retired.find("extensions.graph_watch is retired"), nullptr);
}

TEST_F(BootConfigTest, WriteScopeIsTheIntersectionOfBothSides) {
  Events events;
  Cli cli;
  // The space after the comma is not part of the name: the flag field logged below reads
  // "Plan,Task", and Task still matches the manifest's entry.
  cli.write_scope = "Plan, Task";
  cli.writable = true;
  const BootConfig b = boot("extensions: {write_scope: [Task, Note]}", cli);
  EXPECT_EQ(b.settings.write_scope, (std::vector<std::string>{"Task"}));
  const std::string info = "write_scope pinned by both --write-scope and extensions.write_scope";
  EXPECT_EQ(events.field(info, "manifest"), "Task,Note");
  EXPECT_EQ(events.field(info, "flag"), "Plan,Task");
  EXPECT_EQ(events.field(info, "effective"), "Task");
  // The server is writable here, so the warning about a scope that has no effect must stay silent.
  EXPECT_EQ(events.find("--write-scope / extensions.write_scope is set on a server"), nullptr);

  using Scope = std::optional<std::vector<std::string>>;
  struct Case {
    std::optional<std::string> flag;
    Scope manifest;
    // An absent value means no restriction at all, while an empty list means that no node type may
    // be written. Mixing up the two would turn a full denial into full access.
    Scope want;
  };
  // When both sides are given, the flag's entries are kept if the manifest lists them too, in the
  // flag's order and with its duplicates: "Task,Task,Plan" against [Task] gives Task twice. Flag
  // entries are trimmed, but a manifest entry on its own is passed through as written, leading
  // space included.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      // A pin of only commas and spaces denies everything; it is not an absent pin.
      {" , ,", std::nullopt, std::vector<std::string>{}},
      {"", std::vector<std::string>{"Task"}, std::vector<std::string>{}},
      {std::nullopt, std::vector<std::string>{" Task"}, std::vector<std::string>{" Task"}},
      {"Task,Task,Plan", std::vector<std::string>{"Task"}, std::vector<std::string>{"Task", "Task"}},
      {"Plan", std::vector<std::string>{"Task"}, std::vector<std::string>{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag.value_or("<none>"));
    EXPECT_EQ(merge_write_scope(c.flag, c.manifest), c.want);
  }

  Events read_only;
  // A scope alone does not make the server writable, so the operator is warned that there are no
  // writes for it to limit.
  boot("extensions: {write_scope: [Task]}");
  EXPECT_NE(read_only.find("--write-scope / extensions.write_scope is set on a server whose cypher_query is "
                           "read-only"),
            nullptr);
}

TEST_F(BootConfigTest, TheReadOnlyPinWinsOverEveryWriteOptIn) {
  struct Case {
    bool pin, flag, manifest, writable;
    const char* overridden;
  };
  // The result is writable when the flag or the manifest asks for it and the pin is off. The last
  // column names the requests that the pin overrode, with the manifest first when both were made,
  // and is null when nothing was overridden.
  const Case cases[] = {
      {false, false, false, false, nullptr},
      {false, true, false, true, nullptr},
      {false, false, true, true, nullptr},
      {true, false, false, false, nullptr},
      {true, true, false, false, "--writable"},
      {true, false, true, false, "extensions.writable: true"},
      {true, true, true, false, "extensions.writable: true and --writable"},
  };
  // Events are found by exact prefix, so this text has to match the logged message character by
  // character, the run of blanks included.
  const std::string inert = "this build pins the server read-only, so the write opt-in is inert; mutations"
                            "              stay refused";
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pin << c.flag << c.manifest);
    // A fresh collector for each case keeps one case's message from being found in the next.
    Events events;
    Cli cli;
    cli.writable = c.flag;
    const BootConfig b = boot(c.manifest ? "extensions: {writable: true}" : "name: x", cli, nullptr, c.pin);
    EXPECT_EQ(b.settings.writable, c.writable);
    // The manifests used here do not mention save_graph, so without the pin the setting follows
    // writable. With the pin both sides are true, and the line says nothing more about those
    // cases.
    EXPECT_EQ(b.settings.writable || c.pin,
              lifecycle_tool_settings(&*b.manifest, b.settings.writable, std::nullopt, "/d", std::nullopt).save_graph ||
                  c.pin);
    if (c.overridden != nullptr) {
      EXPECT_EQ(events.field(inert, "overridden"), c.overridden);
    } else {
      EXPECT_EQ(events.find(inert), nullptr);
    }
  }
}

TEST_F(BootConfigTest, ParallelReportsTheWidthAndWhereItCameFrom) {
  struct Case {
    std::optional<std::string> setting;
    std::string source;
  };
  // Surrounding spaces and a leading plus are accepted, so " +4 " means 4. Zero, a negative
  // number, a sign without digits and trailing letters all fall back to the machine's own width.
  const Case cases[] = {
      {"3", "TOVLEX_QUERY_THREADS"}, {" +4 ", "TOVLEX_QUERY_THREADS"}, {"0", "available_parallelism"},
      {"-2", "available_parallelism"}, {"+", "available_parallelism"}, {"4x", "available_parallelism"},
      {std::nullopt, "available_parallelism"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.value_or("<unset>"));
    ScopedEnv threads("TOVLEX_QUERY_THREADS", c.setting);
    Events events;
    const BootConfig b = boot("extensions: {parallel: true}");
    EXPECT_TRUE(b.settings.parallel);
    const std::string info = "parallel runtime enabled for reads";
    EXPECT_EQ(events.field(info, "width_source"), c.source);
    // The width is compared only when the variable supplied it, because the fallback depends on
    // the machine running the test. stoi skips the blank and the plus sign, so the expected text
    // for " +4 " is "4".
    if (c.source == "TOVLEX_QUERY_THREADS") {
      EXPECT_EQ(events.field(info, "pool_threads"), std::to_string(std::stoi(*c.setting)));
    }
  }
  // A width the manifest's env file sets is the width the pool takes, so it is the one reported.
  {
    // The variable starts out unset, so a reported width of 6 can have come only from the env
    // file. This also needs the env file to be loaded before the width is worked out.
    ScopedEnv threads("TOVLEX_QUERY_THREADS", std::nullopt);
    put(dir_.child("threads.env"), "TOVLEX_QUERY_THREADS=6\n");
    Events events;
    boot("env_file: threads.env\nextensions: {parallel: true}");
    EXPECT_EQ(events.field("parallel runtime enabled for reads", "pool_threads"), "6");
    EXPECT_EQ(events.field("parallel runtime enabled for reads", "width_source"), "TOVLEX_QUERY_THREADS");
  }
  // The setting written as false behaves like no setting: nothing is enabled and no width is
  // reported.
  Events off;
  EXPECT_FALSE(boot("extensions: {parallel: false}").settings.parallel);
  EXPECT_EQ(off.find("parallel runtime enabled"), nullptr);
}

TEST_F(BootConfigTest, LeaseLabelTakesTheFirstNonEmptySource) {
  // The process name file may hold a full path with blanks around it. The label is the trimmed
  // last path component.
  put(dir_.child("comm"), " /usr/bin/claude-desktop \n");
  put(dir_.child("blank"), "  \n");
  struct Case {
    std::optional<std::string> flag;
    std::optional<std::string> env;
    std::string comm;
    std::string want;
  };
  // The sources are tried in order: flag, environment, process name file, built-in default. Each
  // is trimmed first, so a source of blanks counts as empty and the next one is tried. The file
  // named "unreadable" is never created, which leads to the default just as the blank one does.
  const Case cases[] = {
      {"  Desk A ", "env", dir_.child("comm"), "Desk A"},
      {"   ", " From Env ", dir_.child("comm"), "From Env"},
      {std::nullopt, "", dir_.child("comm"), "claude-desktop"},
      {std::nullopt, std::nullopt, dir_.child("blank"), "tovlex-mcp-server"},
      {"", std::nullopt, dir_.child("unreadable"), "tovlex-mcp-server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedEnv env("TOVLEX_LEASE_LABEL", c.env);
    EXPECT_EQ(lease_label(c.flag, c.comm), c.want);
  }

  // The label is what a refused writer reads in the owner record.
  Cli cli;
  cli.lease_label = "Desk A";
  const BootConfig b = boot("name: x", cli);
  // A wait of zero means a single attempt. The lease has to stay in this variable while the owner
  // record is read, since it is what holds the lock.
  LeaseAttempt lease = acquire_writer_lease(dir_.child("g.tvx"), std::chrono::nanoseconds(0), b.lease_label);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<WriterLease>>(lease));
  // The record lies beside the graph under the graph's name plus the suffix. Searching up to the
  // newline checks that the label ends there.
  EXPECT_NE(owner_record_text(dir_.child("g.tvx") + std::string(kLeaseOwnerSuffix)).find("label=Desk A\n"), std::string::npos);
}

TEST_F(BootConfigTest, NameAndInstructionsByMode) {
  Cli named;
  named.name = "Flag name";
  // The flag wins over the manifest's name, and the manifest's name wins over the default for the
  // mode.
  EXPECT_EQ(boot("name: Manifest name", named).name, "Flag name");
  EXPECT_EQ(boot("name: Manifest name").name, "Manifest name");
  EXPECT_EQ(boot("instructions: Read me.").instructions, "Read me.");

  struct Case {
    std::optional<std::string> instructions;
    std::string want;
  };
  const std::string note(TOOL_DISCOVERY_NOTE);
  // Missing and blank instructions both give the note alone, with no empty lines before it. Other
  // text keeps its place and gets the note after one blank line, unless it already speaks of
  // always registered tools. The capitals in the last case show that the spelling need not match
  // exactly.
  const Case cases[] = {
      {std::nullopt, note},
      {" \n\t", note},
      {"Use the graph.", "Use the graph.\n\n" + note},
      {"Both tools are Always Registered here.", "Both tools are Always Registered here."},
  };
  for (const Case& c : cases) EXPECT_EQ(instructions_with_discovery_note(c.instructions), c.want);
  // The length is fixed on purpose, so an edit to the note has to change this number as well.
  EXPECT_EQ(note.size(), 299u);

  // A manifest declaring a local workspace turns a graph server into a local-workspace server.
  fs::create_directories(dir_.child("root"));
  Cli graph;
  // This graph does not exist, and the boot passes because the manifest's workspace replaces the
  // graph mode before anything opens the file.
  graph.graph = dir_.child("never-opened.tvx");
  const BootConfig b = boot("workspace: {kind: local, root: root, watch: true}", graph);
  EXPECT_EQ(b.mode.kind, ServeMode::Kind::LocalWorkspace);
  // The stored path is canonical, so the expected one has to be resolved too: a temporary
  // directory may itself be reached through a link.
  EXPECT_EQ(b.mode.path, fs::canonical(dir_.child("root")).string());
  EXPECT_TRUE(b.mode.watch);
  EXPECT_EQ(b.name, "Tovlex (local-workspace)");
  EXPECT_EQ(b.instructions, note);
  // A workspace root that does not exist stops the boot, and the message quotes the root as the
  // manifest spells it.
  EXPECT_EQ(failure_of([&] { boot("workspace: {kind: local, root: nowhere}"); }),
            "workspace.root \"nowhere\" resolves to a path that does not exist");
}

TEST_F(BootConfigTest, ADefaultEnvFileOnlyFillsAllowedUnsetVariables) {
  // The four variables cover the four outcomes: an unset name that may be filled, a name the
  // operator has already set, an unset name that the file may not set, and PATH, which must keep
  // its value.
  ScopedEnv fresh("TOVLEX_BOOT_EXT_FRESH", std::nullopt);
  ScopedEnv kept("TOVLEX_BOOT_EXT_KEPT", "operator");
  ScopedEnv ssh("GIT_SSH_COMMAND", std::nullopt);
  // getenv may return null, and a std::string must not be built from a null pointer, hence the
  // test before each conversion.
  ScopedEnv path_guard("PATH", std::getenv("PATH") ? std::optional<std::string>(std::getenv("PATH")) : std::nullopt);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Planted in the served graph's directory by whoever shared it.
  put(dir_.child("served/.env"),
      "TOVLEX_BOOT_EXT_FRESH=1\nTOVLEX_BOOT_EXT_KEPT=planted\nGIT_SSH_COMMAND=touch /tmp/pwned\nPATH=/evil\n");
  put(dir_.child("served/g.tvx"), "");
  BootInputs in;
  // No manifest is given or present here, so the .env file is found only because it lies in the
  // graph's directory.
  in.cli.graph = dir_.child("served/g.tvx");
  const BootConfig b = apply_manifest_extensions(in);
  // The reported path is built from the canonical directory, so links on the way to the graph are
  // already resolved in it.
  EXPECT_EQ(b.env_file, fs::canonical(dir_.child("served")).string() + "/.env");
  EXPECT_STREQ(std::getenv("TOVLEX_BOOT_EXT_FRESH"), "1");
  EXPECT_STREQ(std::getenv("TOVLEX_BOOT_EXT_KEPT"), "operator");
  // The variable was unset, so being unset is not enough: the name also has to be one that a
  // discovered file is allowed to set.
  EXPECT_EQ(std::getenv("GIT_SSH_COMMAND"), nullptr);
  EXPECT_EQ(std::getenv("PATH") ? std::string(std::getenv("PATH")) : "", old_path);

  // A manifest's env_file that is missing stops the boot.
  EXPECT_EQ(failure_of([&] { boot("env_file: absent.env"); }),
            "manifest env_file load failed: env_file does not exist: " + dir_.child("absent.env"));
}

TEST_F(BootConfigTest, ValueCodecsParseIntoTheEngineForm) {
  // The seven entries cover the defaults and the odd forms: a missing stored type, one that is not
  // a string, map values of mixed types, and an encode part that is null or complete.
  const BootConfig b = boot(R"(extensions:
  value_codecs:
    - {property: qid, kind: prefix, prefix: Q}
    - {property: qid2, kind: prefix, prefix: Q, stored_type: 5}
    - {property: ratio, kind: prefix, prefix: r, stored_type: float}
    - {property: colour, kind: map, map: {one: 1, half: 1.5, name: "1"}}
    - {property: solo, kind: map, map: {only: true}}
    - {property: code, kind: regex, match: 'ID-(\d+)', decode: '$1', encode: null}
    - {property: code2, kind: regex, match: 'ID-(\d+)', decode: '$1', encode: {match: '(\d+)', replace: 'ID-$1'}}
)");
  const auto& codecs = *b.settings.value_codecs;
  // Stops here on a wrong count, because the checks that follow index up to the seventh entry.
  ASSERT_EQ(codecs.size(), 7u);
  using K = cypher::ValueCodec::Kind;
  using T = cypher::ValueCodec::StoredType;
  EXPECT_EQ(codecs[0].stored_type, T::Int);
  // A stored type that is not a string falls back to Int like a missing one, while an unknown
  // string such as "integer" stops the boot.
  EXPECT_EQ(codecs[1].stored_type, T::Int);
  EXPECT_TRUE(codecs[1].map.empty());
  EXPECT_EQ(codecs[2].stored_type, T::Float);
  EXPECT_EQ(codecs[3].kind, K::Map);
  EXPECT_EQ(codecs[3].map.at("half"), Value::float64(1.5));
  EXPECT_EQ(codecs[4].map.size(), 1u);
  // encode: null counts as not given, so the encode pattern stays empty. A list in the same place
  // is refused.
  EXPECT_EQ(codecs[5].encode_match, "");
  EXPECT_EQ(codecs[6].encode_match, "(\\d+)");
  EXPECT_EQ(codecs[6].encode_replace, "ID-$1");

  // Results are encoded through the map's reverse table: variants must match.
  std::vector<std::optional<cypher::ValueCodec>> columns = {codecs[3]};
  std::vector<std::vector<Value>> rows = {{Value::int64(1)},  {Value::float64(1.0)}, {Value::float64(1.5)},
                                          {Value::string("1")}, {Value::int64(2)}};
  session::apply_result_codecs(columns, rows);
  // The lookup goes by type as well as value. The integer 1 becomes "one" and the string "1"
  // becomes "name", but the float 1.0 has no entry of its own type and stays as it is. The integer
  // 2 is not in the map and also passes through unchanged.
  EXPECT_EQ(rows[0][0], Value::string("one"));
  EXPECT_EQ(rows[1][0], Value::float64(1.0));
  EXPECT_EQ(rows[2][0], Value::string("half"));
  EXPECT_EQ(rows[3][0], Value::string("name"));
  EXPECT_EQ(rows[4][0], Value::int64(2));

  // A manifest without codecs gives an empty list and not a null pointer, so readers may
  // dereference it without a check.
  EXPECT_TRUE(boot("name: x").settings.value_codecs->empty());
}

TEST_F(BootConfigTest, RecipeCatalogueBudgetsAndToolNames) {
  // The text starts with a newline and is indented by two spaces, so it can follow "extensions:"
  // directly and further keys at the same depth can be appended after it.
  const std::string recipes = R"(
  cypher_recipes:
    people:
      description: People.
      queries:
        find: {description: Find., cypher: 'MATCH (n) RETURN n.name AS name', tool: find_people,
               parameters: {type: object, properties: {}, required: [], additionalProperties: false}}
        list: {description: List., cypher: 'MATCH (n) RETURN n.name AS name', tool: all_people,
               parameters: {type: object, properties: {}, required: [], additionalProperties: false}}
)";
  Events events;
  // A description budget of 0 is accepted, unlike a block budget of 0, which stops the boot. The
  // block budget is not given here and keeps its default of 16000.
  const BootConfig b = boot("extensions:" + recipes + "  recipe_catalog: {description_budget: 0}\n");
  EXPECT_TRUE(b.settings.has_cypher_recipes);
  EXPECT_EQ(events.field("Cypher recipe catalog validated", "recipes"), "1");
  EXPECT_EQ(events.field("Cypher recipe catalog validated", "queries"), "2");
  EXPECT_EQ(b.settings.recipe_catalog.block_budget, 16000u);
  EXPECT_EQ(b.settings.recipe_catalog.description_budget, 0u);
  EXPECT_TRUE(b.settings.recipe_catalog.recipe_tools);
  // The names come out sorted by tool name. Both the manifest order and the order of the query
  // keys would have put find_people first.
  EXPECT_EQ(b.settings.recipe_catalog.tool_names, (std::vector<std::string>{"all_people", "find_people"}));

  // With the recipe tools turned off no names are collected, although the recipes are still there.
  // A block budget of 1 is the smallest value accepted.
  const BootConfig off = boot("extensions:" + recipes + "  recipe_tools: false\n  recipe_catalog: {block_budget: 1}\n");
  EXPECT_FALSE(off.settings.recipe_catalog.recipe_tools);
  EXPECT_TRUE(off.settings.recipe_catalog.tool_names.empty());
  EXPECT_EQ(off.settings.recipe_catalog.block_budget, 1u);

  const BootConfig none = boot("name: x");
  EXPECT_FALSE(none.settings.has_cypher_recipes);
  // Without any recipes the budgets still hold their defaults, so 600 is the description budget
  // when the key is absent.
  EXPECT_EQ(none.settings.recipe_catalog.description_budget, 600u);
}

TEST_F(BootConfigTest, OntologyFilesResolveAgainstTheManifestDirectory) {
  put(dir_.child("onto/o.json"),
      R"({"classes": {"Dog": {"is_a": "Animal"}, "Animal": {}}, "relationships": {"OWNS": {}}})");
  Events events;
  // Relative to the manifest, not to the working directory.
  const auto cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back right after the boot and
  // before the assertions. From "/" the relative path would miss the file unless it is resolved
  // against the manifest.
  fs::current_path("/");
  const BootConfig b = boot("extensions: {ontology: {file: onto/o.json, materialize: true}}");
  fs::current_path(cwd);
  ASSERT_TRUE(b.settings.ontology);
  EXPECT_TRUE(b.settings.ontology->materialize);
  EXPECT_EQ(b.settings.ontology->ontology->classes.size(), 2u);
  const std::string info = "manifest ontology parsed (memory-only; persists only via an explicit save_graph)";
  // Log fields are strings, so counts and booleans are compared as text. Dog and Animal make two
  // classes, and OWNS is the one relationship.
  EXPECT_EQ(events.field(info, "classes"), "2");
  EXPECT_EQ(events.field(info, "relationships"), "1");
  EXPECT_EQ(events.field(info, "materialize"), "true");

  // An absolute path is used as it stands, and materialize is false when the key is left out.
  const BootConfig abs = boot("extensions: {ontology: {file: " + dir_.child("onto/o.json") + "}}");
  ASSERT_TRUE(abs.settings.ontology);
  EXPECT_FALSE(abs.settings.ontology->materialize);
  EXPECT_FALSE(boot("name: x").settings.ontology);

  // Each class names the other as its parent, so following is_a would never reach a root. Such a
  // document is refused at boot.
  put(dir_.child("bad.json"), R"({"classes": {"A": {"is_a": "B"}, "B": {"is_a": "A"}}})");
  EXPECT_EQ(failure_of([&] { boot("extensions: {ontology: {file: bad.json}}"); }).substr(0, 40),
            ("extensions.ontology \"" + dir_.child("bad.json") + "\": class").substr(0, 40));
}

// A stand-in model: the factory's contract is all the boot sees of Python.
class FixedModel final : public EmbeddingModel {
 public:
  // This has to agree with the width of the vectors that embed builds, which is 3 as well.
  std::uint64_t dimension() const override { return 3; }
  // Gives one vector for each input text in the same number, so an empty list of texts yields an
  // empty list of vectors.
  EmbedResult embed(const std::vector<std::string>& texts) override {
    EmbedResult r;
    r.vectors.assign(texts.size(), std::vector<float>(3, 0.5f));
    return r;
  }
  std::optional<std::string> model_name() const override { return std::nullopt; }
  std::optional<std::string> load() override { return std::nullopt; }
  void unload() noexcept override {}
};

TEST_F(BootConfigTest, EmbedderNeedsTrustAndAFactory) {
  // Without this line an embedder section is refused before its contents are looked at, so every
  // case below starts with it.
  const std::string trusted = "trust: {allow_embedder: true}\n";
  struct Case {
    std::string yaml;
    std::string starts_with;
  };
  // No factory is passed in these cases. fastembed-rs is handled apart from the Python libraries:
  // it asks for a model first and then for a binary built with the feature, so the third case
  // holds only for a build without it. When the library is missing, the message puts a general
  // phrase where the name would stand.
  const Case cases[] = {
      {trusted + "extensions: {embedder: [1]}", "extensions.embedder must be a mapping (got: Array [Number(1)])"},
      {trusted + "extensions: {embedder: {library: fastembed-rs}}",
       "extensions.embedder.model is required for library: fastembed-rs"},
      {trusted + "extensions: {embedder: {library: fastembed-rs, model: m}}",
       "extensions.embedder.library = \"fastembed-rs\" requires this binary to be built with the `fastembed` "
       "feature: "},
      {trusted + "extensions: {embedder: {model: m}}",
       "extensions.embedder.library = <a Python library> is a Python embedding library, and this "
       "server was started without an embedder factory to build it (`tovlex mcp` and the "
       "tovlex-mcp-server script pass none). Start the server from Python with "
       "tovlex._run_mcp_server(argv, embedder_factory=...)"},
      {trusted + "extensions: {embedder: {library: fastembed}}",
       "extensions.embedder.library = \"fastembed\" is a Python embedding library, and this "
       "server was started without an embedder factory "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    const std::string got = failure_of([&] { boot(c.yaml); });
    EXPECT_EQ(got.substr(0, c.starts_with.size()), c.starts_with) << got;
  }

  // The factory reports failure by returning the text alternative and does not throw. The boot
  // turns that text into its own error with a prefix in front.
  const EmbedderFactory raising = [](const std::string&) -> std::variant<std::shared_ptr<EmbeddingModel>, std::string> {
    return std::string("embedder factory raised: ValueError: no such model");
  };
  EXPECT_EQ(failure_of([&] { boot(trusted + "extensions: {embedder: {library: x}}", {}, &raising); }),
            "python embedder construction failed: embedder factory raised: ValueError: no such model");

  // The lambda refers to this variable, and so does the copy of the factory that the boot keeps,
  // so it is declared first and outlives both.
  std::string received;
  const EmbedderFactory working = [&](const std::string& text) -> std::variant<std::shared_ptr<EmbeddingModel>, std::string> {
    received = text;
    return std::make_shared<FixedModel>();
  };
  Events events;
  const BootConfig b =
      boot(trusted + "extensions: {embedder: {library: sentence-transformers, model: m, extra: [1, 2]}}", {}, &working);
  ASSERT_NE(b.embedder, nullptr);
  EXPECT_EQ(b.embedder->dimension(), 3u);
  // Both sides are parsed so that key order and spacing do not matter. The factory gets the whole
  // embedder mapping, including the key "extra", which the server passes on unchanged.
  EXPECT_EQ(nlohmann::json::parse(received),
            nlohmann::json::parse(R"({"library": "sentence-transformers", "model": "m", "extra": [1, 2]})"));
  const log::Event* info = events.find("registered python embedder");
  const log::Event* debug = events.find("embedder loaded before any graph is active; binding deferred");
  ASSERT_NE(info, nullptr);
  ASSERT_NE(debug, nullptr);
  // Both pointers lead into the same vector, and no event is recorded between the two lookups, so
  // the lower address is the earlier event: the embedder is registered before its binding is put
  // off.
  EXPECT_LT(info, debug);
  EXPECT_EQ(events.field("registered python embedder", "library"), "sentence-transformers");

  // Without the key, no factory is called.
  received.clear();
  EXPECT_EQ(boot(trusted, {}, &working).embedder, nullptr);
  EXPECT_TRUE(received.empty());
}

TEST_F(BootConfigTest, LifecycleSettingsAndBaseDirectory) {
  const BootConfig b = boot("builtins: {save_graph: true, temp_cleanup: on_overview}\n");
  const std::string base = manifest_base_dir(&*b.manifest);
  EXPECT_EQ(base, dir_.path());
  // The manifest's save_graph is enough by itself, even with writable false. With no CSV directory
  // given, the temporary directory is "temp" below the base directory.
  const LifecycleToolSettings s =
      lifecycle_tool_settings(&*b.manifest, false, std::nullopt, base, std::vector<std::string>{"Task"});
  EXPECT_EQ(s.temp_dir, dir_.child("temp"));
  EXPECT_TRUE(s.save_graph);
  EXPECT_FALSE(s.writable);
  EXPECT_TRUE(s.temp_cleanup);
  EXPECT_EQ(s.write_scope, (std::vector<std::string>{"Task"}));
  // Without a manifest save_graph follows the writable argument, cleanup is off, and the given CSV
  // directory is used as it is, so "/base" plays no part in the result.
  const LifecycleToolSettings bare = lifecycle_tool_settings(nullptr, true, "/csv", "/base", std::nullopt);
  EXPECT_EQ(bare.temp_dir, "/csv");
  EXPECT_TRUE(bare.save_graph);
  EXPECT_FALSE(bare.temp_cleanup);
  Manifest plain;
  // A bare file name has no parent part, so its base directory is empty. Without a manifest the
  // working directory is used instead.
  plain.path = "m.yaml";
  EXPECT_EQ(manifest_base_dir(&plain), "");
  EXPECT_EQ(manifest_base_dir(nullptr), fs::current_path().string());
}

}  // namespace
}  // namespace tovlex::mcp_server
