#include "mcp_server/server_run.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "mcp_server/skills.h"
#include "mcp_server/tools/code_tools.h"
#include "mcp_server/tools/graph_reload.h"
#include "quillet/error.h"
#include "quillet/server/logging.h"
#include "quillet/server/serve.h"

namespace tovlex::mcp_server {

namespace {

using quillet::Error;
using quillet::McpServer;

constexpr std::string_view kRunTarget = "tovlex_mcp_server::server_run";

// The tools that only make sense on a code graph.
constexpr const char* kDomainTools[] = {"explore", "read_code_source"};

// ---- boot configuration -------------------------------------------------------------------
//
// Logging, the served mode with its checks, the manifest, the server's name, and the preparation
// of what the mode serves. The manifest's `extensions` keys, manifest discovery, the .env file,
// the lease label, the ontology and embedder extensions and the opening or building of the
// served graph, workspace or vault belong to the boot configuration proper; until it is linked
// in, the run serves the framework's tools over the mode's source roots.

std::optional<quillet::Manifest> load_manifest(const Cli& cli) {
  if (!cli.mcp_config) return std::nullopt;
  try {
    return quillet::parse_manifest(*cli.mcp_config);
  } catch (const quillet::ManifestError& e) {
    throw Error(e.what());
  }
}

// What the mode serves at boot: the single graph, and the source roots of the framework's tools.
void boot_served_mode(BootProducts& boot) {
  // A graph that cannot be opened stops the start with the open's own message.
  if (boot.mode.kind == ServeMode::Kind::SingleGraph) {
    boot_single_graph(boot.graph_state, boot.mode.path, boot.storage);
  }
  std::vector<std::string> roots;
  if (boot.mode.kind == ServeMode::Kind::SourceRoot) {
    std::error_code ec;
    const auto root = std::filesystem::canonical(boot.mode.path, ec);
    roots.push_back(ec ? boot.mode.path : root.string());
  } else if (boot.manifest) {
    quillet::ResolvedRoots resolved = boot.manifest->resolve_source_roots();
    roots = std::move(resolved.resolved);
    std::vector<std::pair<std::string, std::string>> unresolved;
    for (const quillet::UnresolvedRoot& u : resolved.unresolved) {
      quillet::log::event(quillet::log::Level::Warn, kRunTarget, "source root does not resolve",
                          {{"root", u.declared}, {"error", u.error.what()}});
      unresolved.emplace_back(u.declared, u.joined);
    }
    boot.builtin_options =
        quillet::with_unresolved_source_roots(std::move(boot.builtin_options), std::move(unresolved));
  }
  boot.builtin_options = quillet::with_source_roots(std::move(boot.builtin_options), std::move(roots));
}

BootProducts apply_manifest_extensions(const Cli& cli, const ServerExtensions& extensions,
                                       const EmbedderFactoryHandle& /*embedder_factory*/) {
  quillet::log::init_logging();
  BootProducts boot;
  boot.mode = ServeMode::from_cli(cli);
  boot.storage = requested_storage_mode(boot.mode, cli);
  check_mode_directory(boot.mode);
  boot.manifest = load_manifest(cli);
  boot.mode = apply_local_workspace_override(std::move(boot.mode),
                                             boot.manifest ? &*boot.manifest : nullptr);
  check_vault_producer(boot.mode, extensions);
  boot.writable = cli.writable && !extensions.read_only;
  boot.graph_state =
      GraphState(GraphStateSettings{boot.mode.workspace_graph_kind(), cli.parallel, !boot.writable,
                                    cli.lease_label, nullptr})
          .with_workspace_hooks(extensions.workspace_hooks);
  std::optional<std::string> name = cli.name;
  if (!name && boot.manifest) name = boot.manifest->name;
  boot.server_options.name = name ? *name : std::string(boot.mode.display_name());
  if (boot.manifest) boot.server_options.instructions = boot.manifest->instructions;
  boot_served_mode(boot);
  return boot;
}

// ---- the steps after the boot ---------------------------------------------------------------
//
// Each step the graph server's own modules perform is one function here, called in its place of
// the run; a step whose module is not linked in yet does nothing.

// The base directory for the server's relative paths: the manifest's directory, else the
// served directory, else the current one.
std::string manifest_base_dir(const BootProducts& boot) {
  if (boot.manifest) {
    const std::filesystem::path dir = std::filesystem::path(boot.manifest->path).parent_path();
    return dir.empty() ? std::string(".") : dir.string();
  }
  return ".";
}

// The CSV-over-HTTP side server of `extensions.csv_http_server`; none without the key.
struct CsvSideServer {};
std::shared_ptr<const CsvSideServer> start_csv_side_server(const BootProducts& /*boot*/,
                                                          const std::string& /*base_dir*/) {
  return nullptr;
}

// The lifecycle tools' settings (writable flag, temporary directory, write scope).
void prepare_lifecycle_tool_settings(const BootProducts& /*boot*/,
                                     const std::shared_ptr<const CsvSideServer>& /*csv*/,
                                     const std::string& /*base_dir*/) {}

// The preview of every tool result under _meta "quillet/preview".
quillet::PostProcessHook preview_hook() { return {}; }

// Single-graph read-only servers offer the code-graph tools only on a graph with Function or
// Class nodes; every other server offers them.
bool serves_code_graph(const BootProducts& boot) {
  if (boot.mode.kind != ServeMode::Kind::SingleGraph || boot.writable) return true;
  return active_graph_has_node_type(boot.graph_state, "Function") ||
         active_graph_has_node_type(boot.graph_state, "Class");
}

// The connected client, for the notifications the server sends on its own.
struct ClientPeerCell {
  std::shared_mutex mutex;
  std::shared_ptr<quillet::Peer> peer;
};

// The cells the tools share with the run: the skill layer and the skill summary (filled by the
// skill registry) and the client peer (filled once the client has initialized).
struct SharedCells {
  ClientPeerCell client_peer;
  std::shared_ptr<SkillCells> skills = std::make_shared<SkillCells>();
};

// The served graph as the code and image tools and the skills see it, with the source roots
// of the framework's tools.
ServedGraphAccess boot_graph_access(const BootProducts& boot) {
  return served_graph_access(boot.graph_state, boot.builtin_options.roots_provider);
}

// The graph tools: the core ones (cypher_query, graph_overview, ...), then read_code_source,
// explore and fetch_images. A malformed `extensions.fetch_images` stops the start.
void register_graph_tools(McpServer& server, const BootProducts& boot,
                          const std::shared_ptr<SharedCells>& /*cells*/) {
  const Json* extensions = boot.manifest ? &boot.manifest->extensions : nullptr;
  if (std::optional<std::string> failure = tool_definitions(server, boot_graph_access(boot), extensions, {})) {
    throw Error(std::move(*failure));
  }
}

// Single-graph mode: reload_graph.
void register_reload_graph(McpServer& /*server*/, const BootProducts& /*boot*/,
                           const std::shared_ptr<SharedCells>& /*cells*/) {}

// Vault mode: rebuild_graph over the vault directory (canonical when it resolves).
void register_rebuild_graph(McpServer& /*server*/, const BootProducts& /*boot*/,
                            const std::string& /*vault_dir*/,
                            const std::shared_ptr<SharedCells>& /*cells*/) {}

// Workspace and local-workspace modes: set_root_dir and repo_management rebuild the skill layer
// after a successful call.
void wrap_workspace_tools(McpServer& /*server*/, const std::shared_ptr<SharedCells>& /*cells*/) {}

// The recipe catalogue's budgets, recipe-tool switch and recipe tool names.
struct RecipeCatalogSettings {
  std::vector<std::string> recipe_tool_names;
};
RecipeCatalogSettings parse_recipe_catalog_extension(const BootProducts& /*boot*/) { return {}; }

// The manifest's overrides of built-in tools, the embedding program's domain tools, the
// manifest's Cypher tools and the recipe routes.
void register_overrides_and_recipes(McpServer& server, const BootProducts& /*boot*/,
                                    const RecipeCatalogSettings& /*recipes*/,
                                    const ServerExtensions& extensions) {
  if (extensions.domain_tools) extensions.domain_tools(server);
}

// `extensions.tools_allow`: every tool not listed is removed.
void apply_tools_allow(McpServer& /*server*/, const std::vector<std::string>& /*allowed*/,
                       bool /*has_cypher_recipes*/) {}

// The file watcher of the workspace, watch and vault modes; dropping the handle stops it.
struct WatchHandle {};
std::shared_ptr<WatchHandle> start_workspace_watch(const BootProducts& /*boot*/) { return nullptr; }

// When a new graph is installed, the skill layer is rebuilt.
void install_graph_change_callback(const BootProducts& boot, const std::shared_ptr<SharedCells>& cells) {
  GraphState state = boot.graph_state;  // a handle: the copy shares the state
  state.set_on_graph_changed(skill_rebuild_hook(cells->skills));
}

// The skill registry: the manifest's skills, the embedding program's extra skills and the
// graph's own, into the skill cells. Its failures stop the start.
void skills_registry_build(const std::shared_ptr<McpServer>& server, const BootProducts& boot,
                           const ServerExtensions& extensions, const std::shared_ptr<SharedCells>& cells) {
  SkillCells& skills = *cells->skills;
  std::weak_ptr<SharedCells> weak = cells;
  skills.client_peer = [weak]() -> std::shared_ptr<quillet::Peer> {
    const std::shared_ptr<SharedCells> held = weak.lock();
    if (!held) return nullptr;
    std::shared_lock lock(held->client_peer.mutex);
    return held->client_peer.peer;
  };
  // The notifications run on a thread of their own: nothing waits for them.
  skills.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  SkillBuildInputs inputs;
  if (boot.manifest) {
    inputs.manifest_path = boot.manifest->path;
    inputs.manifest_skills = boot.manifest->skills;
  }
  inputs.producer_skills = extensions.extra_skills;
  inputs.mode = boot.mode.kind;
  inputs.has_recipe_catalog = boot.has_cypher_recipes;
  inputs.graph = boot_graph_access(boot);
  ::tovlex::mcp_server::skills_registry_build(server, std::move(inputs), cells->skills);
}

// The one summary line on standard error.
void print_boot_report(const BootProducts& /*boot*/) {}

}  // namespace

RawRescanTable build_raw_rescan_table(const quillet::Manifest* manifest, bool has_cypher_recipes,
                                      const std::vector<std::string>& recipe_tool_names) {
  RawRescanTable table;
  table["cypher_query"] = {"params", "arguments", "params"};
  if (manifest != nullptr) {
    for (const quillet::ToolEntry& entry : manifest->tools) {
      if (const auto* cypher = std::get_if<quillet::CypherToolEntry>(&entry)) {
        table[cypher->name] = {"params", "arguments"};
      }
    }
  }
  if (has_cypher_recipes) table["run_recipe_query"] = {"params", "arguments", "variables"};
  for (const std::string& name : recipe_tool_names) table[name] = {"params", "arguments"};
  return table;
}

namespace server_run {

void run(ServerExtensions extensions, Cli cli, EmbedderFactoryHandle embedder_factory) {
  BootProducts boot = apply_manifest_extensions(cli, extensions, embedder_factory);
  const std::string base_dir = manifest_base_dir(boot);
  const std::shared_ptr<const CsvSideServer> csv = start_csv_side_server(boot, base_dir);
  prepare_lifecycle_tool_settings(boot, csv, base_dir);

  quillet::McpServerOptions server_options = boot.server_options;
  server_options.post_process = preview_hook();
  auto server = std::make_shared<McpServer>(std::move(server_options));
  quillet::register_builtin_tools(*server, boot.builtin_options);

  const bool code_graph = serves_code_graph(boot);
  auto cells = std::make_shared<SharedCells>();
  register_graph_tools(*server, boot, cells);
  if (boot.mode.kind == ServeMode::Kind::SingleGraph) register_reload_graph(*server, boot, cells);
  if (boot.mode.kind == ServeMode::Kind::Vault) {
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(boot.mode.path, ec);
    register_rebuild_graph(*server, boot, ec ? boot.mode.path : canonical.string(), cells);
  }
  if (boot.mode.kind == ServeMode::Kind::Workspace ||
      boot.mode.kind == ServeMode::Kind::LocalWorkspace) {
    wrap_workspace_tools(*server, cells);
  }
  if (!code_graph) {
    for (const char* tool : kDomainTools) server->remove_tool(tool);
  }
  const RecipeCatalogSettings recipes = parse_recipe_catalog_extension(boot);
  register_overrides_and_recipes(*server, boot, recipes, extensions);
  if (boot.tools_allow) {
    try {
      apply_tools_allow(*server, *boot.tools_allow, boot.has_cypher_recipes);
    } catch (Error& e) {
      throw Error("extensions.tools_allow could not be applied", std::move(e));
    }
  }
  // Held to the end of the run: dropping it stops the watching.
  const std::shared_ptr<WatchHandle> watch = start_workspace_watch(boot);
  install_graph_change_callback(boot, cells);
  skills_registry_build(server, boot, extensions, cells);
  print_boot_report(boot);

  auto table = std::make_shared<const RawRescanTable>(build_raw_rescan_table(
      boot.manifest ? &*boot.manifest : nullptr, boot.has_cypher_recipes, recipes.recipe_tool_names));
  const QueryAwareStdio transport(STDIN_FILENO, STDOUT_FILENO, std::move(table));
  quillet::ServeOptions options;
  options.on_initialized = [cells](const std::shared_ptr<quillet::Peer>& peer) {
    std::unique_lock lock(cells->client_peer.mutex);
    cells->client_peer.peer = peer;
  };
  const quillet::ServeResult served = transport.serve(server, std::move(options));
  if (!served.initialized) {
    // Nothing was served: the input ended (or failed) before any client initialized.
    const std::string cause = served.quit_reason == "input ended" || served.quit_reason.empty()
                                  ? std::string("connection closed: initialize request")
                                  : served.quit_reason;
    throw Error("failed to start MCP service over stdio", Error(cause));
  }
  quillet::log::event(quillet::log::Level::Debug, kRunTarget, "server run finished",
                      {{"drained", served.drained ? "true" : "false"}});
}

}  // namespace server_run

}  // namespace tovlex::mcp_server
