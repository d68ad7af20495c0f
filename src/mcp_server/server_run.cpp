#include "mcp_server/server_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/util/parallel.h"
#include "engine/util/utf8.h"
#include "mcp_server/activation.h"
#include "mcp_server/arrival_order.h"
#include "mcp_server/boot_report.h"
#include "mcp_server/csv_http.h"
#include "mcp_server/preview.h"
#include "mcp_server/recipes/catalogue.h"
#include "mcp_server/skills.h"
#include "mcp_server/tools/activation_refresh.h"
#include "mcp_server/tools/code_source.h"
#include "mcp_server/tools/code_tools.h"
#include "mcp_server/tools/cypher_query.h"
#include "mcp_server/tools/cypher_write.h"
#include "mcp_server/tools/graph_overview.h"
#include "mcp_server/tools/lifecycle.h"
#include "mcp_server/tools/state_workspace.h"
#include "mcp_server/tool_registration.h"
#include "mcp_server/tools_allow.h"
#include "mcp_server/vault.h"
#include "mcp_server/tools/graph_reload.h"
#include "quillet/workspace/activation_ops.h"
#include "quillet/error.h"
#include "quillet/server/logging.h"
#include "quillet/server/serve.h"
#include "engine/util/thread_start.h"

namespace tovlex::mcp_server {

namespace {

using quillet::Error;
using quillet::McpServer;

constexpr std::string_view kRunTarget = "tovlex_mcp_server::server_run";

// While the server runs, standard output belongs to the protocol alone. The protocol gets a
// private copy of descriptor 1, and descriptor 1 itself is pointed at standard error, so that
// whatever else writes there (an embedder that prints, a library's diagnostics) lands on
// standard error instead of corrupting the stream. Undone when the run ends.
class ProtocolOutput {
 public:
  ProtocolOutput() {
    std::fflush(stdout);
    fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd_ >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ProtocolOutput() {
    if (fd_ < 0) return;
    std::fflush(stdout);
    ::dup2(fd_, STDOUT_FILENO);
    ::close(fd_);
  }
  ProtocolOutput(const ProtocolOutput&) = delete;
  ProtocolOutput& operator=(const ProtocolOutput&) = delete;

  // The descriptor the protocol is written to (descriptor 1 itself when it could not be set
  // aside).
  int fd() const { return fd_ >= 0 ? fd_ : STDOUT_FILENO; }

 private:
  int fd_ = -1;
};

// The longest request line, from TOVLEX_MCP_MAX_LINE_MB (whole MiB, 1 to 64); a value that does
// not read keeps the 64 MiB limit, with a line on standard error.
std::size_t max_line_bytes_from_env() {
  constexpr std::string_view kVar = "TOVLEX_MCP_MAX_LINE_MB";
  const std::size_t max_mb = quillet::line_codec::kMaxLineBytes >> 20;
  const char* raw = std::getenv(kVar.data());
  if (raw == nullptr) return quillet::line_codec::kMaxLineBytes;
  const std::string_view text(raw);
  std::size_t mb = 0;
  bool ok = !text.empty() && text.size() <= 6;
  for (char c : text) {
    if (c < '0' || c > '9') ok = false;
    if (ok) mb = mb * 10 + static_cast<std::size_t>(c - '0');
  }
  if (!ok || mb == 0 || mb > max_mb) {
    std::fprintf(stderr,
                 "tovlex-mcp-server: ignoring %s=%s — expected a whole number of MiB from 1 to "
                 "%zu; request lines are limited to %zu MiB\n",
                 kVar.data(), raw, max_mb, max_mb);
    return quillet::line_codec::kMaxLineBytes;
  }
  return mb << 20;
}

// ---- boot configuration -------------------------------------------------------------------
//
// Logging, the served mode with its checks, the manifest and its `extensions` keys, the .env
// file, the server's name and instructions, the lease label, the value codecs, ontology and
// embedder; then what the mode serves: the graph opened or created, the workspace initialised,
// the source roots resolved, and the note on declared roots that did not.

BootProducts boot_configuration(const Cli& cli, const ServerExtensions& extensions,
                                const EmbedderFactoryHandle& embedder_factory) {
  BootInputs in;
  in.cli = cli;
  in.extensions = &extensions;
  in.embedder_factory = embedder_factory;
  BootProducts boot;
  boot.config = apply_manifest_extensions(in);
  const ExtensionSettings& settings = boot.config.settings;

  GraphStateSettings state_settings;
  state_settings.workspace_kind = boot.config.mode.workspace_graph_kind();
  state_settings.parallel = settings.parallel;
  state_settings.read_only = !settings.writable;
  state_settings.lease_label = boot.config.lease_label;
  if (!settings.value_codecs->empty()) state_settings.value_codecs = settings.value_codecs;
  const GraphState bare_state(std::move(state_settings));
  std::shared_ptr<const WorkspaceGraphHooks> workspace_hooks = extensions.workspace_hooks;
  if (boot.config.mode.kind == ServeMode::Kind::Vault && !workspace_hooks) {
    // Vault mode brings its own producer (an injected one was refused by the mode checks).
    boot.vault_report = std::make_shared<VaultReportSlot>();
    workspace_hooks = vault_hooks(bare_state, boot.config.mode.path,
                                  VaultCacheChoice::from_option(boot.config.mode.vault_cache),
                                  boot.vault_report);
  }
  boot.graph_state = bare_state.with_workspace_hooks(std::move(workspace_hooks));
  // The workspace modes rebuild a graph the watcher marked stale before the next graph tool.
  if (!boot.graph_state.serves_graph_file()) boot.graph_state.set_workspace_refresh(refresh_workspace_graph);
  if (settings.ontology) {
    boot.graph_state.set_manifest_ontology(settings.ontology->ontology, settings.ontology->materialize);
  }
  // Every graph the server opens or builds gets the model; none is open yet.
  if (boot.config.embedder) boot.graph_state.set_embedder(boot.config.embedder);

  ServedModeHooks hooks;
  const GraphState state = boot.graph_state;
  hooks.open_graph = [state](const std::string& path, std::optional<StorageMode> storage) {
    return boot_single_graph(state, path, storage).created;
  };
  hooks.build_workspace_graph = [state](const std::string& root) {
    activate_workspace_root(state, build_workspace_graph(state, root, std::nullopt, std::nullopt));
  };
  hooks.activation_transaction =
      std::make_shared<const quillet::ActivationTransaction>(workspace_activation_transaction(state));
  boot.served = boot_served_mode(boot.config, cli, hooks);
  // The code-graph tips after grep and Cypher results.
  install_source_tool_hooks(boot.served, boot.config.instructions,
                            code_graph_result_hook(served_graph_access(boot.graph_state, boot.served.tools.roots_provider)));
  return boot;
}

// ---- the steps after the boot ---------------------------------------------------------------
//
// Each step the graph server's own modules perform is one function here, called in its place of
// the run; a step whose module is not linked in yet does nothing.

// The lifecycle tools' settings (writable flag, temporary directory, write scope).
LifecycleToolSettings prepare_lifecycle_tool_settings(const BootProducts& boot,
                                                      const std::shared_ptr<const CsvSideServer>& csv,
                                                      const std::string& base_dir) {
  const Manifest* manifest = boot.config.manifest ? &*boot.config.manifest : nullptr;
  return lifecycle_tool_settings(manifest, boot.config.settings.writable,
                                 csv_http_directory(csv.get()), base_dir,
                                 boot.config.settings.write_scope);
}

// Single-graph read-only servers offer the code-graph tools only on a graph with Function or
// Class nodes; every other server offers them.
bool serves_code_graph(const BootProducts& boot) {
  if (boot.config.mode.kind != ServeMode::Kind::SingleGraph || boot.config.settings.writable) {
    return true;
  }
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
  // What the overview and lifecycle tools capture.
  std::shared_ptr<const GraphToolContext> graph_tools;
  std::shared_ptr<SkillCells> skills = std::make_shared<SkillCells>();
};

// The directories agent-given graph paths may lie under: the served graph's directory tree and
// the manifest's directory (the current directory when the server has neither).
std::vector<std::string> agent_path_roots(const BootProducts& boot, const Manifest* manifest) {
  std::vector<std::string> dirs;
  const ServeMode& mode = boot.config.mode;
  if (!mode.path.empty()) {
    dirs.push_back(mode.kind == ServeMode::Kind::SingleGraph
                       ? std::filesystem::absolute(mode.path).parent_path().string()
                       : mode.path);
  }
  if (manifest != nullptr) dirs.push_back(manifest_base_dir(manifest));
  std::vector<std::string> roots = canonical_roots(dirs);
  if (roots.empty()) roots = canonical_roots({manifest_base_dir(nullptr)});
  return roots;
}

std::shared_ptr<const GraphToolContext> graph_tool_context(const BootProducts& boot,
                                                           const LifecycleToolSettings& lifecycle,
                                                           McpServer& server,
                                                           const std::shared_ptr<SkillCells>& skills,
                                                           const recipes::RecipeCatalog& recipe_catalogue) {
  const Manifest* manifest = boot.config.manifest ? &*boot.config.manifest : nullptr;
  auto ctx = std::make_shared<GraphToolContext>();
  ctx->state = boot.graph_state;
  ctx->settings = lifecycle;
  ctx->allowed_roots = agent_path_roots(boot, manifest);
  ctx->result_hook = boot.served.tools.result_hook;
  ctx->roots_provider = boot.served.tools.roots_provider;
  ctx->workspace = boot.served.tools.workspace;
  ctx->tool_note = [&server](std::string_view tool) { return server.skill_hints(tool); };
  const GraphState state = boot.graph_state;
  ctx->graph_changed = [state] { state.notify_graph_changed(); };
  std::optional<std::string> prefix;
  if (manifest != nullptr) prefix = manifest->overview_prefix;
  std::optional<std::string> catalogue_element;
  if (const auto summary = recipe_catalogue_summary(recipe_catalogue)) {
    std::vector<std::string> names;
    for (const auto& [name, group] : recipe_catalogue) names.push_back(name);
    catalogue_element = query_catalog_element(summary->recipes, summary->queries, names);
  }
  ctx->decorate_bare_overview = [prefix, catalogue_element, skills](std::string text, bool bare) {
    return decorate_bare_overview(prefix, std::move(text), bare, catalogue_element,
                                  bare && skills ? skills->catalogue_text() : std::nullopt);
  };
  return ctx;
}


// The served graph as the code and image tools and the skills see it, with the source roots
// of the framework's tools.
ServedGraphAccess boot_graph_access(const BootProducts& boot) {
  return served_graph_access(boot.graph_state, boot.served.tools.roots_provider);
}

// The graph tools: the core ones (cypher_query, graph_overview, ...), then read_code_source,
// explore and fetch_images. A malformed `extensions.fetch_images` stops the start.
void register_graph_tools(McpServer& server, const BootProducts& boot,
                          const std::shared_ptr<SharedCells>& cells, const CsvHttpStatus& csv_status) {
  const ExtensionSettings& settings = boot.config.settings;
  const auto core_tools = [&](McpServer& s) {
    // A result that names qualified names points at read_code_source.
    const auto steering = [](std::string& text, CypherResultEnvelope& envelope) {
      append_code_source_tip(text, envelope.identity.steering);
    };
    if (settings.writable) {
      auto write = std::make_shared<CypherWriteContext>();
      write->state = boot.graph_state;
      write->pinned_scope = settings.write_scope;
      write->csv_status = csv_status;
      write->append_steering = steering;
      register_cypher_write_tool(s, std::move(write));
    } else {
      auto ctx = std::make_shared<CypherToolContext>(
          *served_cypher_tool_context(boot.graph_state, csv_status));
      ctx->append_steering = steering;
      register_cypher_query_tool(s, std::move(ctx), settings.write_scope);
    }
    register_graph_overview(s, cells->graph_tools);
    register_lifecycle_tools(s, cells->graph_tools);
  };
  const Json* extensions = boot.config.manifest ? &boot.config.manifest->extensions : nullptr;
  if (std::optional<std::string> failure =
          tool_definitions(server, boot_graph_access(boot), extensions, core_tools)) {
    throw Error(std::move(*failure));
  }
}

// Single-graph mode: reload_graph.
void register_reload_graph(McpServer& server, const BootProducts& /*boot*/,
                           const std::shared_ptr<SharedCells>& cells) {
  reload_graph_definition(server, cells->graph_tools);
}

// Vault mode: rebuild_graph over the vault directory (canonical when it resolves).
void register_rebuild_graph(McpServer& server, const BootProducts& boot,
                            const std::string& vault_dir,
                            const std::shared_ptr<SharedCells>& cells) {
  rebuild_graph_definition(server, cells->graph_tools, vault_dir, boot.vault_report);
}

// Workspace and local-workspace modes: set_root_dir and repo_management rebuild the skill layer
// after a call that moved the active root, through the graph-change callback (which rebuilds it).
void wrap_workspace_tools(McpServer& server, const BootProducts& boot,
                          const std::shared_ptr<SharedCells>& /*cells*/) {
  const GraphState state = boot.graph_state;
  const quillet::WorkspaceHandle workspace = boot.served.workspace;
  mcp_server::wrap_workspace_tools(
      server, [state] { state.notify_graph_changed(); },
      [workspace]() -> std::optional<std::string> {
        return workspace ? workspace->active_root() : std::nullopt;
      });
}

// When a new graph is installed, the skill layer is rebuilt.
void install_graph_change_callback(const BootProducts& boot, const std::shared_ptr<SharedCells>& cells) {
  GraphState state = boot.graph_state;  // a handle: the copy shares the state
  state.set_on_graph_changed(skill_rebuild_hook(cells->skills));
}

// The skill registry: the manifest's skills, the embedding program's extra skills and the
// graph's own, into the skill cells. Its failures stop the start.
void skills_registry_build(const std::shared_ptr<McpServer>& server, const BootProducts& boot,
                           const ServerExtensions& extensions, const std::shared_ptr<SharedCells>& cells,
                           bool has_recipe_catalogue) {
  SkillCells& skills = *cells->skills;
  std::weak_ptr<SharedCells> weak = cells;
  skills.client_peer = [weak]() -> std::shared_ptr<quillet::Peer> {
    const std::shared_ptr<SharedCells> held = weak.lock();
    if (!held) return nullptr;
    std::shared_lock lock(held->client_peer.mutex);
    return held->client_peer.peer;
  };
  // The notifications run on a thread of their own: nothing waits for them.
  skills.spawn = [](std::function<void()> task) {
    start_thread("a skill task", std::move(task)).detach();
  };
  SkillBuildInputs inputs;
  if (boot.config.manifest) {
    inputs.manifest_path = boot.config.manifest->path;
    inputs.manifest_skills = boot.config.manifest->skills;
  }
  inputs.producer_skills = extensions.extra_skills;
  inputs.mode = boot.config.mode.kind;
  inputs.has_recipe_catalog = has_recipe_catalogue;
  inputs.graph = boot_graph_access(boot);
  ::tovlex::mcp_server::skills_registry_build(server, std::move(inputs), cells->skills);
}

// The one summary line on standard error.
void report_boot(const BootProducts& boot, const CsvSideServer* csv,
                 const RecipeCatalogueBuild& recipes) {
  BootReportInputs in;
  in.mode = boot.config.mode;
  in.env_file = boot.config.env_file;
  if (boot.config.manifest) in.manifest_path = boot.config.manifest->path;
  if (const auto counts = active_graph_counts(boot.graph_state)) {
    in.graph_counts = std::pair{counts->nodes, counts->edges};
  }
  in.csv_http = csv_http_report(csv);
  in.source_roots = boot.served.report;
  in.producer_recipes = {recipes.producer_kept, recipes.producer_replaced};
  in.graph_recipes = {recipes.graph_added, recipes.graph_replaced, recipes.warnings};
  print_boot_report(in);
}

// Changes the run leaves unsaved are lost with the process: one line on standard error says so.
void report_unsaved_at_exit(const ServedGraph& served) {
  std::string line;
  if (served.is_dirty()) {
    line = fmt::format(
        "tovlex-mcp-server: ending with unsaved changes to {}: the writes since the last save "
        "are lost (call save_graph before closing the input to keep them)\n",
        utf8_lossy(served.binding->graph_path));
  } else if (served.unbound_changes) {
    line = fmt::format(
        "tovlex-mcp-server: ending with changes to a graph that has no graph file to save to{}: "
        "they are lost (call save_graph_as before closing the input to keep them)\n",
        served.root ? fmt::format(" (built from {})", utf8_lossy(*served.root)) : std::string());
  }
  if (line.empty()) return;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// A graph directory this run created and never wrote holds nothing anyone saved: it goes at
// exit, and with it the lock files of its lease, so the folder is left as it was found.
void remove_never_written_graph(ServedGraph& served) {
  if (!served.created_stamp || !served.binding || served.is_dirty() || served.unbound_changes)
    return;
  const std::string path = served.binding->graph_path;
  if (served.source_path.kind != ServedSource::Kind::WithPath ||
      !same_path(served.source_path.path, path) ||
      served.binding->fingerprint != *served.created_stamp)
    return;
  try {
    if (graph_path_fingerprint(path) != *served.created_stamp) return;
  } catch (const std::exception&) {
    return;
  }
  served.graph = Arc<DirGraph>{};  // its files are closed before they go
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

namespace server_run {

void run(ServerExtensions extensions, Cli cli, EmbedderFactoryHandle embedder_factory) {
  // From the boot on: an embedder loaded at boot may print too.
  const ProtocolOutput protocol_output;
  BootProducts boot = boot_configuration(cli, extensions, embedder_factory);
  const Manifest* manifest = boot.config.manifest ? &*boot.config.manifest : nullptr;
  const std::string base_dir = manifest_base_dir(manifest);
  const std::shared_ptr<const CsvSideServer> csv = start_csv_side_server(boot.config.settings, base_dir);
  const LifecycleToolSettings lifecycle = prepare_lifecycle_tool_settings(boot, csv, base_dir);

  quillet::McpServerOptions server_options;
  server_options.name = boot.config.name;
  server_options.instructions = boot.config.instructions;
  // A workspace that adopts client roots is offered the client's first usable root.
  if (boot.served.workspace) server_options.workspace = quillet::client_root_workspace(boot.served.workspace);
  // The preview of every tool result under _meta "quillet/preview".
  install_preview_hook(server_options);
  auto server = std::make_shared<McpServer>(std::move(server_options));
  quillet::register_builtin_tools(*server, boot.served.tools);

  const bool code_graph = serves_code_graph(boot);
  // The catalogue merges the embedding program's, the active graph's and the manifest's recipes;
  // the recipe-tool names are read from the merged catalogue.
  const ServeMode& mode = boot.config.mode;
  const ExtensionSettings& settings = boot.config.settings;
  const RecipeCatalogueBuild recipe_build =
      build_recipe_catalogue(mode, boot.graph_state, extensions.producer_recipes, settings.cypher_recipes);
  auto cells = std::make_shared<SharedCells>();
  cells->graph_tools = graph_tool_context(boot, lifecycle, *server, cells->skills, *recipe_build.catalogue);
  register_graph_tools(*server, boot, cells, csv_http_status(csv.get()));
  if (mode.kind == ServeMode::Kind::SingleGraph) register_reload_graph(*server, boot, cells);
  if (mode.kind == ServeMode::Kind::Vault) {
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(mode.path, ec);
    register_rebuild_graph(*server, boot, ec ? mode.path : canonical.string(), cells);
  }
  if (mode.kind == ServeMode::Kind::Workspace || mode.kind == ServeMode::Kind::LocalWorkspace) {
    wrap_workspace_tools(*server, boot, cells);
  }
  if (!code_graph) unregister_domain_tools(*server);
  const bool has_recipe_catalogue = !recipe_build.catalogue->empty();
  const RecipeCatalogSettings recipes = parse_recipe_catalog_extension(manifest, *recipe_build.catalogue);
  register_overrides_and_recipes(*server, boot.graph_state, manifest, csv, recipe_build.catalogue,
                                 recipes, extensions.domain_tools);
  if (settings.tools_allow) {
    try {
      // Only a catalogue the manifest configures protects the recipe routes from the list.
      apply_tools_allow(*server, *settings.tools_allow, settings.has_cypher_recipes);
    } catch (Error& e) {
      throw Error("extensions.tools_allow could not be applied", std::move(e));
    }
  }
  // Held to the end of the run: dropping it stops the watching.
  const std::unique_ptr<quillet::WatchHandle> watch =
      start_workspace_watch(boot.config.mode, boot.graph_state);
  install_graph_change_callback(boot, cells);
  skills_registry_build(server, boot, extensions, cells, has_recipe_catalogue);
  report_boot(boot, csv.get(), recipe_build);

  // The table follows the manifest's renames, so a renamed query tool keeps its check.
  RawRescanTable rescan = query_parameter_paths(manifest, has_recipe_catalogue, recipes.tool_names);
  follow_tool_renames(rescan, manifest);
  auto table = std::make_shared<const RawRescanTable>(std::move(rescan));
  // Every tool call finishes its arrival ticket; the saves wait for the calls before them.
  server->edit_tools([](McpServer::ToolRoutes& routes, McpServer::HiddenTools&) {
    for (auto& [name, route] : routes) route.handler = finishing_its_ticket(std::move(route.handler));
  });
  const QueryAwareStdio transport(STDIN_FILENO, protocol_output.fd(), std::move(table),
                                  std::make_shared<ArrivalOrder>());
  quillet::ServeOptions options;
  options.max_line_bytes = max_line_bytes_from_env();
  options.on_initialized = [cells](const std::shared_ptr<quillet::Peer>& peer) {
    std::unique_lock lock(cells->client_peer.mutex);
    cells->client_peer.peer = peer;
  };
  // The query pool is built now, before the first request, while memory is plentiful: its
  // workers live to the process's end, and built by a first read under a tight memory limit a
  // worker could end the process when its block of thread-local data cannot be allocated.
  (void)parallel::pool_size();
  const quillet::ServeResult served = transport.serve(server, std::move(options));
  {
    // The run is over: the served graph's writer lease is given back now (a lease on a path
    // where nothing was written takes its lock files with it), not with the last reference to
    // the graph, which a thread still winding down may hold past the process's exit.
    std::unique_lock served_lock(boot.graph_state.served().mu);
    report_unsaved_at_exit(boot.graph_state.served().value);
    remove_never_written_graph(boot.graph_state.served().value);
    boot.graph_state.served().value.binding.reset();
  }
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
