/*
 * Checks how a command line becomes either a filled Cli or a ParseExit, and how a Cli is then
 * turned into a serving mode. The parsing tests go through one small helper and pick the variant
 * alternative they expect. The mode test builds its Cli, ServeMode and Manifest values by hand and
 * runs them through the storage, directory, manifest override and vault producer checks, comparing
 * exact error texts. It works in one temporary directory, which has to exist until the override
 * cases have resolved a root inside it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mcp_server/modes.h"
#include "mcp_server/server_cli.h"
#include "quillet/error.h"

namespace tovlex::mcp_server {
namespace {

// Puts the program name at index 0, where parse_server_args gets it along with the real arguments.
// The vector is taken by value, so the insert changes a private copy and callers can pass a braced
// list.
ServerArgsOutcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), std::string(kProgramName));
  return parse_server_args(args);
}

TEST(ServerArgs, ReadsValuesInBothSpellingsWithTheirDefaults) {
  // std::get throws std::bad_variant_access when the parser refused the line, so an unexpected
  // ParseExit fails the test here and not at a later field.
  const Cli bare = std::get<Cli>(parse({}));
  EXPECT_FALSE(bare.graph || bare.storage || bare.write_scope || bare.vault_cache || bare.name);
  EXPECT_FALSE(bare.writable || bare.parallel || bare.selftest);
  EXPECT_EQ(bare.stale_after_days, 7u);

  // Mixes `--option=value` with `--option value`. The last number, 4294967295, is the largest
  // accepted; 4294967296 is among the refused lines of the next test.
  const Cli cli = std::get<Cli>(parse({"--graph=g.tvx", "--storage", "anything", "--writable",
                                       "--write-scope=", "--lease-label", "L", "--parallel",
                                       "--selftest-path", "p", "--mcp-config=m.yaml", "--name",
                                       "N", "--stale-after-days=4294967295"}));
  EXPECT_EQ(cli.graph, "g.tvx");
  EXPECT_EQ(cli.storage, "anything");  // the boot judges it
  EXPECT_TRUE(cli.writable && cli.parallel && !cli.selftest);
  EXPECT_EQ(cli.write_scope, "");  // an explicitly empty pin, not an absent one
  EXPECT_EQ(cli.lease_label, "L");
  EXPECT_EQ(cli.selftest_path, "p");
  EXPECT_EQ(cli.mcp_config, "m.yaml");
  EXPECT_EQ(cli.name, "N");
  EXPECT_EQ(cli.stale_after_days, 4294967295u);

  // `--vault-cache` is accepted here because `--vault` comes with it; on its own it is refused.
  const Cli vault = std::get<Cli>(parse({"--vault", "v", "--vault-cache", "none"}));
  EXPECT_EQ(vault.vault_cache, "none");
  // Zero is a value of its own and does not fall back to the default of 7.
  EXPECT_EQ(std::get<Cli>(parse({"--stale-after-days", "0"})).stale_after_days, 0u);
  // A path is taken as the operating system's bytes, UTF-8 or not.
  EXPECT_EQ(std::get<Cli>(parse({"--source-root", "d\xff"})).source_root, "d\xff");
}

TEST(ServerArgs, RefusesWhatTheDefinitionsRuleOut) {
  // The lines cover sources that exclude each other, `--vault-cache` without `--vault`, numbers
  // that are too large, negative or carry a unit, an option without its value, a flag given a
  // value, unknown options, a repeated option, and a name that is not UTF-8. The same stray byte
  // is fine in a path, as the `--source-root` case above shows.
  const std::vector<std::vector<std::string>> refused = {
      {"--graph", "a.tvx", "--workspace", "w"},
      {"--source-root", "s", "--vault", "v"},
      {"--watch", "w", "--workspace", "x"},
      {"--vault-cache", "none"},
      {"--stale-after-days", "4294967296"},
      {"--stale-after-days", "-1"},
      {"--stale-after-days", "7d"},
      {"--graph"},
      {"--writable=yes"},
      {"--version"},
      {"-V"},
      {"--bogus"},
      {"--name", "n\xff"},
      {"--graph", "a", "--graph", "b"},
  };
  for (const auto& args : refused) {
    const auto outcome = parse(args);
    // get_if yields null when the line was accepted, and the ASSERT stops before that pointer is
    // read.
    const auto* exit = std::get_if<cli::ParseExit>(&outcome);
    ASSERT_NE(exit, nullptr) << args[0];
    // A refusal exits with 2 and writes to stderr, while asked-for help exits with 0 and does not.
    EXPECT_EQ(exit->status, 2) << args[0];
    EXPECT_TRUE(exit->to_stderr);
    EXPECT_NE(exit->text.find("Usage: tovlex-mcp-server"), std::string::npos) << exit->text;
  }
}

TEST(ServerArgs, HelpListsTheSixteenOptionsInOrder) {
  for (const char* help : {"--help", "-h"}) {
    const auto outcome = parse({help});
    const auto& exit = std::get<cli::ParseExit>(outcome);
    EXPECT_EQ(exit.status, 0);
    EXPECT_FALSE(exit.to_stderr);
    // Carries the search position forward: each find starts where the previous option was found,
    // so an option listed too early is not seen and the order is checked along with the presence.
    std::size_t at = 0;
    for (const char* option :
         {"--graph <GRAPH>", "--storage <STORAGE>", "--source-root <SOURCE_ROOT>",
          "--workspace <WORKSPACE>", "--watch <WATCH>", "--vault <VAULT>",
          "--vault-cache <PATH|none>", "--writable", "--write-scope <WRITE_SCOPE>",
          "--lease-label <LEASE_LABEL>", "--parallel", "--selftest",
          "--selftest-path <SELFTEST_PATH>", "--mcp-config <MCP_CONFIG>", "--name <NAME>",
          "--stale-after-days <STALE_AFTER_DAYS>"}) {
      const std::size_t found = exit.text.find(option, at);
      ASSERT_NE(found, std::string::npos) << option;
      at = found;
    }
    EXPECT_NE(exit.text.find("[default: 7]", at), std::string::npos);
  }
}

TEST(ServeModes, PickedFromTheCommandLineAndChecked) {
  Cli cli;
  // With no source option set, the mode is Default.
  EXPECT_EQ(ServeMode::from_cli(cli).kind, ServeMode::Kind::Default);
  EXPECT_EQ(ServeMode::from_cli(cli).display_name(), "Tovlex");
  cli.vault = "v";
  cli.vault_cache = "none";
  const ServeMode vault = ServeMode::from_cli(cli);
  EXPECT_EQ(vault.kind, ServeMode::Kind::Vault);
  EXPECT_EQ(vault.vault_cache, "none");
  EXPECT_EQ(vault.workspace_graph_kind(), kWatchedDirectoryGraph);
  // This overload takes a plain number. 2 and 3 have a graph kind of their own, while 6 and 0 both
  // give kNoWorkspaceGraph.
  EXPECT_EQ(workspace_graph_kind(2), kWorkspaceGraph);
  EXPECT_EQ(workspace_graph_kind(3), kLocalWorkspaceGraph);
  EXPECT_EQ(workspace_graph_kind(6), kNoWorkspaceGraph);
  EXPECT_EQ(workspace_graph_kind(0), kNoWorkspaceGraph);

  Cli graph;
  graph.graph = "g.tvx";
  // The capital letter is enough for a refusal, although the message offers 'disk'; the message
  // repeats the spelling it was given.
  graph.storage = "Disk";
  try {
    requested_storage_mode(ServeMode::from_cli(graph), graph);
    FAIL() << "Disk was taken";
  } catch (const quillet::Error& e) {
    EXPECT_EQ(e.chain_text(), "Unknown storage mode 'Disk'. Expected 'memory', 'mapped', or 'disk'.");
  }
  // "default" is accepted although the error text does not list it, and for a single graph it
  // means Memory.
  graph.storage = "default";
  EXPECT_EQ(requested_storage_mode(ServeMode::from_cli(graph), graph), StorageMode::Memory);

  // The process id keeps test processes that run at the same time out of each other's directory.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("mcp_modes_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of the statement, so the file is closed before
  // the check looks at it. The path exists but is no directory, and the one message covers both
  // failures.
  std::ofstream(dir / "file.txt") << "x";
  ServeMode source;
  source.kind = ServeMode::Kind::SourceRoot;
  source.path = (dir / "file.txt").string();
  try {
    check_mode_directory(source);
    FAIL() << "a file was taken as a source root";
  } catch (const quillet::Error& e) {
    EXPECT_EQ(e.chain_text(), "path does not exist or is not a directory: " + source.path);
  }
  source.path = dir.string();
  EXPECT_NO_THROW(check_mode_directory(source));

  // A local workspace in the manifest overrides the command line, relative to the manifest.
  std::filesystem::create_directories(dir / "root");
  // The manifest exists only in memory; no workspace_mcp.yaml is written. Its path matters for its
  // parent directory, against which a relative root is resolved: "root" becomes dir/root.
  quillet::Manifest manifest;
  manifest.path = (dir / "workspace_mcp.yaml").string();
  manifest.workspace = quillet::WorkspaceSpec{};
  manifest.workspace->kind = quillet::WorkspaceKind::Local;
  manifest.workspace->watch = true;
  ServeMode single;
  single.kind = ServeMode::Kind::SingleGraph;
  single.path = "g.tvx";
  try {
    apply_local_workspace_override(single, &manifest);
    FAIL() << "a local workspace without a root was taken";
  } catch (const quillet::Error& e) {
    EXPECT_EQ(e.chain_text(), "manifest.workspace.kind=local is missing required `root`");
  }
  // Without a root but adopting the client's, it boots with no path of its own.
  manifest.workspace->adopt_client_roots = true;
  const ServeMode adopting = apply_local_workspace_override(single, &manifest);
  EXPECT_EQ(adopting.kind, ServeMode::Kind::LocalWorkspace);
  EXPECT_EQ(adopting.path, "");
  manifest.workspace->adopt_client_roots = false;
  // The quote in the name shows that the message escapes it: missing"dir is printed as
  // missing\"dir between quotes.
  manifest.workspace->root = "missing\"dir";
  try {
    apply_local_workspace_override(single, &manifest);
    FAIL() << "a root that does not resolve was taken";
  } catch (const quillet::Error& e) {
    EXPECT_EQ(e.chain_text(),
              "workspace.root \"missing\\\"dir\" resolves to a path that does not exist");
  }
  manifest.workspace->root = "root";
  const ServeMode local = apply_local_workspace_override(single, &manifest);
  EXPECT_EQ(local.kind, ServeMode::Kind::LocalWorkspace);
  // The expected side is made canonical too, because the temporary directory may itself be reached
  // through a symbolic link.
  EXPECT_EQ(local.path, std::filesystem::canonical(dir / "root").string());
  EXPECT_TRUE(local.watch);
  // With the kind set to Github the mode passes through unchanged, even though root and watch are
  // still filled in.
  manifest.workspace->kind = quillet::WorkspaceKind::Github;
  EXPECT_EQ(apply_local_workspace_override(single, &manifest).kind, ServeMode::Kind::SingleGraph);
  std::filesystem::remove_all(dir);

  // An injected producer and vault mode's own cannot both own the graph.
  const ServerExtensions injected = ServerExtensions{}.with_workspace_graph(WorkspaceGraphHooks{});
  // The conflict needs both halves: vault mode without hooks passes, and so do hooks in watch
  // mode. Empty WorkspaceGraphHooks already count as an injected producer.
  try {
    check_vault_producer(vault, injected);
    FAIL() << "two producers were taken";
  } catch (const quillet::Error& e) {
    EXPECT_EQ(e.chain_text(), kVaultHooksConflictText);
  }
  EXPECT_NO_THROW(check_vault_producer(vault, ServerExtensions{}));
  ServeMode watch;
  watch.kind = ServeMode::Kind::Watch;
  EXPECT_NO_THROW(check_vault_producer(watch, injected));
}

}  // namespace
}  // namespace tovlex::mcp_server
