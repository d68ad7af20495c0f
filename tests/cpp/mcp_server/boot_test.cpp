// Boot of the served mode (source roots, the unresolved-root note, the workspace modes) and the
// one-line boot report.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/util/temp_dir.h"
#include "mcp_server/boot.h"
#include "mcp_server/boot_report.h"
#include "quillet/server/logging.h"
#include "test_support/scoped_env.h"

namespace tovlex::mcp_server {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;

// An ofstream does not create folders, so the parents are made first. An existing file is
// overwritten, which lets one test write m.yaml several times.
void put_file(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A run that succeeds returns a marker that none of the expected texts equal, so a missing failure
// shows up as a mismatch. Exceptions of other types pass through to the test.
std::string boot_failure(const std::function<void()>& run) {
  try {
    run();
  } catch (const Error& e) {
    return e.chain_text();
  }
  return "<no error>";
}

class ServedModeBoot : public ::testing::Test {
 protected:
  // cli is taken by value, so the manifest path set here does not reach the caller's Cli, which
  // the tests hand to boot_served_mode separately. No test creates the no-comm path.
  BootConfig config(Cli cli, const std::optional<std::string>& manifest_yaml = std::nullopt) {
    if (manifest_yaml) {
      put_file(dir_.child("m.yaml"), *manifest_yaml);
      cli.mcp_config = dir_.child("m.yaml");
    }
    BootInputs in;
    in.cli = std::move(cli);
    in.comm_path = dir_.child("no-comm");
    return apply_manifest_extensions(in);
  }
  // A graph opener that records its calls instead of opening anything.
  ServedModeHooks recording_hooks(bool create = false) {
    // The lambda captures this and appends to opened, so the hooks must not outlive the fixture.
    // The create flag is merely what the opener returns.
    ServedModeHooks h;
    h.open_graph = [this, create](const std::string& path, std::optional<StorageMode> storage) {
      opened.emplace_back(path, storage);
      return create;
    };
    return h;
  }
  // Resolving symbolic links keeps the comparison valid when the temporary base is itself a link.
  // canonical throws for a path that does not exist, so folders are created before this is called.
  std::string canon(const std::string& p) const { return fs::canonical(p).string(); }

  TempDir dir_{"mcp_boot_mode_"};
  ScopedEnv label_{"TOVLEX_LEASE_LABEL", std::nullopt};
  std::vector<std::pair<std::string, std::optional<StorageMode>>> opened;
};

TEST_F(ServedModeBoot, SingleGraphServesItsDirectoryUnlessRootsAreDeclared) {
  put_file(dir_.child("data/g.tvx"), "");
  Cli cli;
  cli.graph = dir_.child("data/g.tvx");
  cli.storage = "disk";
  const BootConfig b = config(cli);
  BootedMode m = boot_served_mode(b, cli, recording_hooks());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].first, dir_.child("data/g.tvx"));
  EXPECT_EQ(opened[0].second, StorageMode::Disk);
  // Without declared roots the graph file's own folder is the single source root, and there is no
  // report because there was nothing to resolve.
  EXPECT_EQ(m.tools.roots_provider(), (std::vector<std::string>{canon(dir_.child("data"))}));
  EXPECT_FALSE(m.report);

  // Declared roots that all fail: no source root at all, and the note says so.
  fs::create_directories(dir_.child("src"));
  cli.mcp_config.reset();
  const BootConfig none = config(cli, "instructions: '  '\nsource_roots: [gone, also-gone]\n");
  BootedMode nm = boot_served_mode(none, cli, recording_hooks());
  ASSERT_TRUE(nm.report);
  EXPECT_EQ(nm.report->resolved, 0u);
  EXPECT_TRUE(!nm.tools.roots_provider || nm.tools.roots_provider().empty());
  EXPECT_EQ(nm.tools.unresolved_source_roots.size(), 2u);
  // The install call edits the text in place, so it works on a copy and the const BootConfig stays
  // as it was.
  std::optional<std::string> instructions = none.instructions;
  install_source_tool_hooks(nm, instructions, {});
  const std::string unavailable =
      "NOTE: source tools (`read_source`, `grep`, `list_source`) are unavailable on this server \xe2\x80\x94 no "
      "declared source root resolved: " +
      dir_.child("gone") + ", " + dir_.child("also-gone") + ".";
  // Instructions of white space only are replaced by the note.
  ASSERT_TRUE(instructions);
  EXPECT_EQ(instructions->substr(0, unavailable.size()), unavailable);

  // Two of three resolve: exactly those are served.
  fs::create_directories(dir_.child("lib"));
  const BootConfig some = config(cli, "instructions: Start here.\nsource_roots: [src, gone, lib]\n");
  BootedMode sm = boot_served_mode(some, cli, recording_hooks());
  // Served roots keep the manifest's order, src before lib, with gone left out. Since these
  // instructions have content, the note is appended after a blank line instead of replacing them.
  EXPECT_EQ(sm.tools.roots_provider(), (std::vector<std::string>{canon(dir_.child("src")), canon(dir_.child("lib"))}));
  std::optional<std::string> text = some.instructions;
  install_source_tool_hooks(sm, text, {});
  EXPECT_EQ(*text,
            "Start here.\n\nNOTE: source tools (`read_source`, `grep`, `list_source`) serve 2 of the declared source "
            "roots on this server \xe2\x80\x94 these did not resolve and are NOT searched: " +
                dir_.child("gone") +
                ". Results from those directories will be missing without any per-call warning.");
}

TEST_F(ServedModeBoot, OpenFailuresAndMissingProducersStopTheBoot) {
  Cli cli;
  cli.graph = dir_.child("missing.tvx");
  const BootConfig b = config(cli);
  ServedModeHooks failing;
  failing.open_graph = [](const std::string&, std::optional<StorageMode>) -> bool {
    throw Error("tovlex graph open/create failed: no such graph");
  };
  // The opener's text must come through with nothing added, whereas a failed workspace build below
  // is reported behind its own prefix.
  EXPECT_EQ(boot_failure([&] { boot_served_mode(b, cli, failing); }), "tovlex graph open/create failed: no such graph");

  Cli watch;
  watch.watch = dir_.path();
  const BootConfig w = config(watch);
  const std::string not_configured =
      "initial workspace graph build failed: workspace-graph building is not configured in this binary. Embed";
  EXPECT_EQ(boot_failure([&] { boot_served_mode(w, watch, {}); }).substr(0, not_configured.size()), not_configured);
  std::vector<std::string> built;
  ServedModeHooks producer;
  producer.build_workspace_graph = [&](const std::string& root) { built.push_back(root); };
  BootedMode wm = boot_served_mode(w, watch, producer);
  // The producer runs exactly once and receives the canonical folder rather than the path as
  // given; that same folder is then served.
  EXPECT_EQ(built, (std::vector<std::string>{canon(dir_.path())}));
  EXPECT_EQ(wm.tools.roots_provider(), built);

  // A source-root server serves its directory and ignores declared roots.
  Cli src;
  src.source_root = dir_.path();
  const BootConfig s = config(src, "source_roots: [gone]\n");
  BootedMode sm = boot_served_mode(s, src, {});
  EXPECT_EQ(sm.tools.roots_provider(), (std::vector<std::string>{canon(dir_.path())}));
  EXPECT_FALSE(sm.report);
}

TEST_F(ServedModeBoot, ALocalWorkspaceManifestBootsTheWorkspaceNotTheGraph) {
  fs::create_directories(dir_.child("root/sub"));
  Cli cli;
  cli.graph = dir_.child("never.tvx");
  // The command line names a graph and the manifest a workspace. The workspace wins, so the opener
  // is not called and it does not matter that never.tvx does not exist.
  const BootConfig b = config(cli, "workspace: {kind: local, root: root}\n");
  BootedMode m = boot_served_mode(b, cli, recording_hooks());
  EXPECT_TRUE(opened.empty());
  ASSERT_TRUE(m.workspace);
  EXPECT_FALSE(m.report);
  EXPECT_EQ(b.instructions, std::string(TOOL_DISCOVERY_NOTE));
}

// The mode and env segments are present even for a bare server; the others appear once their
// inputs are set, joined by semicolons in a fixed order.
TEST(BootReport, OneLinePerServer) {
  BootReportInputs bare;
  EXPECT_EQ(boot_report_line(bare), "tovlex-mcp-server: mode: bare; env: (no .env found)");

  BootReportInputs graph;
  graph.mode.kind = ServeMode::Kind::SingleGraph;
  graph.mode.path = "/d/g.tvx";
  graph.env_file = "/d/.env";
  graph.manifest_path = "/d/g_mcp.yaml";
  graph.graph_counts = {{3, 0}};
  EXPECT_EQ(boot_report_line(graph),
            "tovlex-mcp-server: mode: graph [\"/d/g.tvx\"]; env: \"/d/.env\"; manifest: \"/d/g_mcp.yaml\"; "
            "graph: 3 nodes, 0 edges");

  BootReportInputs ws;
  ws.mode.kind = ServeMode::Kind::LocalWorkspace;
  ws.mode.path = "/r";
  ws.mode.watch = true;
  ws.csv_http.status = CsvHttpReport::Status::Disabled;
  ws.csv_http.reason = "port 8080 in use";
  // The report pairs each unresolved root with its path and ends with the number that resolved. A
  // count of 1 gives "1 root(s) serving", while the 0 in the vault case turns the segment into
  // "unavailable".
  ws.source_roots = SourceRootReport{{{"a", "/m/a"}, {"b", "/m/b"}}, 1};
  ws.producer_skills = {2, 1200, 1};
  ws.producer_recipes = {0, 3};
  // A zero in third place drops the "active as" phrase, so this prints "1 served (10 B), 2
  // skipped: x; y". A zero served count is still printed, as the producer recipes show.
  ws.graph_skills = {1, 10, 0, {"x", "y"}};
  ws.graph_recipes = {4, 1, {"r.q"}};
  EXPECT_EQ(boot_report_line(ws),
            "tovlex-mcp-server: mode: local-workspace [\"/r\" +watch]; env: (no .env found); csv_http: disabled (port "
            "8080 in use); source tools: 1 root(s) serving, unresolved: /m/a, /m/b; producer skills: 2 served (1200 "
            "B), 1 active as owned:producer; producer recipes: 0 served, 3 overridden by the graph or the manifest; "
            "graph skills: 1 served (10 B), 2 skipped: x; y; graph recipes: 4 served, 1 overridden by the manifest, "
            "1 skipped: r.q");

  BootReportInputs vault;
  vault.mode.kind = ServeMode::Kind::Vault;
  vault.mode.path = "/v";
  vault.csv_http.status = CsvHttpReport::Status::Listening;
  vault.csv_http.port = 8123;
  vault.source_roots = SourceRootReport{{{"a", "/m/a"}}, 0};
  EXPECT_EQ(boot_report_line(vault),
            "tovlex-mcp-server: mode: vault [\"/v\"]; env: (no .env found); csv_http: http://127.0.0.1:8123; "
            "source tools: unavailable (unresolved: /m/a)");

  ::testing::internal::CaptureStderr();
  print_boot_report(bare);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "tovlex-mcp-server: mode: bare; env: (no .env found)\n");
}

TEST_F(ServedModeBoot, ABareServerInAnEmptyDirectoryReportsNoEnvFile) {
  const auto cwd = fs::current_path();
  // The configuration is built from inside the empty scratch folder, so a .env where the tests
  // were started is not picked up. The working directory belongs to the whole process and is put
  // back before dir_ is removed.
  fs::current_path(dir_.path());
  const BootConfig b = config({});
  fs::current_path(cwd);
  BootReportInputs in;
  in.mode = b.mode;
  in.env_file = b.env_file;
  EXPECT_EQ(boot_report_line(in), "tovlex-mcp-server: mode: bare; env: (no .env found)");
}

}  // namespace
}  // namespace tovlex::mcp_server
