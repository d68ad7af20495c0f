#include "mcp_server/vault.h"


#include <filesystem>

#include <fmt/format.h>
#include <system_error>
#include <variant>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "okf/build.h"
#include "okf/config.h"
#include "okf/rebuild.h"
#include "okf/walk.h"
#include "quillet/error.h"
#include "quillet/server/logging.h"

namespace tovlex::mcp_server {

namespace fs = std::filesystem;
namespace log = quillet::log;

VaultCacheChoice VaultCacheChoice::from_option(const std::optional<std::string>& value) {
  if (!value) return {};
  if (*value == "none") return {Kind::Off, {}};
  return {Kind::Path, *value};
}

okf::CacheLocation VaultCacheChoice::location() const {
  switch (kind) {
    case Kind::Off:
      return okf::CacheLocation::none();
    case Kind::Path:
      return okf::CacheLocation::at(path);
    case Kind::Default:
      break;
  }
  return okf::CacheLocation::default_location();
}

bool vault_change_filter(const std::string& root, const std::vector<std::string>& own_files,
                         const std::string& path) {
  const fs::path rel = fs::path(path).lexically_normal().lexically_relative(fs::path(root).lexically_normal());
  if (rel.empty() || rel == "." || *rel.begin() == "..") return false;
  if (okf::is_own_file(rel.generic_string(), own_files)) return false;
  std::vector<std::string> parts;
  for (const fs::path& part : rel) parts.push_back(part.string());
  if (parts.front() == ".tovlex") {
    if (parts.size() == 2) {
      const std::string& name = parts[1];
      if (name == "export-manifest.json" || name.starts_with("graph.tvx")) return false;
    }
    return true;
  }
  for (const std::string& part : parts) {
    if (part.starts_with('.')) return false;
  }
  // A graph file and the files beside it are never read by the walk (a build's output kept in
  // the vault).
  return !okf::is_graph_file_name(parts.back());
}

namespace {

// Dialect code 2: the vault is read as an Obsidian vault (wiki links, skills and recipes).
constexpr okf::VaultDialect kVaultDialect = okf::VaultDialect::Obsidian;

struct ProducerState {
  GraphState state;
  std::string root;
  VaultCacheChoice cache;
  std::shared_ptr<VaultReportSlot> last_report;
  std::mutex build_mu;
  Arc<DirGraph> previous;
};

// A build from the notes: logged with its note count, each error (a note the build left out)
// and each warning, in report order.
void log_build_report(const std::string& root, const okf::VaultReport& report) {
  log::event(log::Level::Info, kVaultTarget, "vault built from its notes",
             {{"root", root}, {"notes", std::to_string(report.concepts)}});
  for (const std::string& error : report.errors) {
    log::event(log::Level::Error, kVaultTarget, "vault build", {{"error", error}});
  }
  for (const std::string& warning : report.warnings) {
    log::event(log::Level::Warn, kVaultTarget, "vault build", {{"warning", warning}});
  }
}

Arc<DirGraph> take_built(const std::string& root, okf::BuildResult& result,
                         std::optional<okf::VaultReport>& report) {
  log_build_report(root, result.report);
  report = std::move(result.report);
  return std::move(result.graph);
}

// What a lazy rebuild did after its build: the vectors carried over from the graph it replaces,
// then each embedding target, or why none ran.
void log_rebuild_steps(const okf::BuildResult& result, bool embedder_bound) {
  if (result.carried && result.carried->stores > 0) {
    log::event(log::Level::Debug, kVaultTarget, "vault rebuild carried embeddings",
               {{"stores", std::to_string(result.carried->stores)},
                {"vectors", std::to_string(result.carried->vectors)},
                {"skipped", std::to_string(result.carried->skipped)}});
  }
  const std::size_t targets = result.report.embed_targets.size();
  if (targets > 0 && !embedder_bound) {
    log::event(log::Level::Warn, kVaultTarget,
               ".tovlex/vault.yaml declares embed targets but no embedder is bound "
               "(extensions.embedder + trust.allow_embedder) \xe2\x80\x94 no vectors were computed",
               {{"targets", std::to_string(targets)}});
  }
  for (const okf::EmbedTargetRun& run : result.embed_runs) {
    if (run.error) {
      log::event(log::Level::Warn, kVaultTarget, "vault embed target failed",
                 {{"label", run.label}, {"property", run.property}, {"error", *run.error}});
    } else {
      log::event(log::Level::Info, kVaultTarget, "vault embed target",
                 {{"label", run.label}, {"property", run.property},
                  {"embedded", std::to_string(run.embedded)}});
    }
  }
}

void refresh_cache(ProducerState& p, Arc<DirGraph>& graph) {
  const std::optional<std::string> path = vault::default_graph_path(p.cache.location(), p.root);
  if (!path) return;
  // The vault's own cache is written only into a folder of the vault (never through a link).
  const std::optional<std::string> warning =
      okf::write_graph_cache(graph, *path, p.cache.kind == VaultCacheChoice::Kind::Default);
  if (warning) {
    log::event(log::Level::Warn, kVaultTarget, "vault cache", {{"warning", *warning}});
  } else {
    log::event(log::Level::Debug, kVaultTarget, "vault cache refreshed", {{"path", *path}});
  }
}

WorkspaceGraphBuilt produce(ProducerState& p, const WorkspaceGraphRequest& request) {
  // Builds of one vault never overlap: the lazy rebuild holds the refresh gate, and this lock
  // keeps the rebuild tool and the boot out of each other's way too.
  std::lock_guard build_lock(p.build_mu);
  const std::shared_ptr<EmbeddingModel> embedder = p.state.embedder();
  okf::VaultOptions options;
  options.dialect = kVaultDialect;
  // The cache is the server's own file: one kept inside the vault is never read as part of it.
  if (std::optional<std::string> cache = vault::default_graph_path(p.cache.location(), p.root))
    options.own_files.push_back(*cache);
  Arc<DirGraph> graph;
  std::optional<okf::VaultReport> report;
  if (!p.previous) {
    auto opened = okf::open(request.root, options, p.cache.location(), embedder, {});
    if (auto* failure = std::get_if<okf::Failure>(&opened)) throw quillet::Error(failure->message);
    auto& outcome = std::get<okf::OpenOutcome>(opened);
    if (auto* loaded = std::get_if<okf::Loaded>(&outcome)) {
      log::event(log::Level::Info, kVaultTarget,
                 "vault served from its cached graph (nothing under the root has changed)",
                 {{"root", request.root}});
      graph = std::move(loaded->graph);
    } else {
      graph = take_built(request.root, std::get<okf::BuildResult>(outcome), report);
    }
  }
  if (p.previous || (request.rebuild_now && !report)) {
    // A rebuild after file changes (or asked for by name): built afresh, the previous graph's
    // vectors carried over by node id (then chunk hash), then the embed targets, then the cache
    // rewritten.
    const DirGraph& from = p.previous ? *p.previous : *graph;
    auto rebuilt = request.rebuild_now ? okf::rebuild_now(from, options, embedder, {})
                                       : okf::rebuild_if_changed(from, options, embedder, {});
    if (auto* failure = std::get_if<okf::Failure>(&rebuilt)) throw quillet::Error(failure->message);
    auto& outcome = std::get<okf::RebuildOutcome>(rebuilt);
    if (std::holds_alternative<okf::Unchanged>(outcome)) {
      // Nothing the build reads has changed (a file it skips was touched): the same graph.
      graph = p.previous;
    } else {
      okf::BuildResult& built = std::get<okf::BuildResult>(outcome);
      log_build_report(request.root, built.report);
      log_rebuild_steps(built, embedder != nullptr);
      report = std::move(built.report);
      graph = std::move(built.graph);
      refresh_cache(p, graph);
    }
  }
  p.previous = graph;
  if (report) {
    std::lock_guard lock(p.last_report->mu);
    p.last_report->report = std::move(report);
  }
  return WorkspaceGraphBuilt{std::nullopt, std::move(graph)};
}

}  // namespace

std::shared_ptr<const WorkspaceGraphHooks> vault_hooks(const GraphState& state,
                                                       const std::string& vault_root,
                                                       VaultCacheChoice cache,
                                                       std::shared_ptr<VaultReportSlot> last_report) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(vault_root, ec);
  const std::string root = ec ? vault_root : canonical.string();
  auto producer = std::make_shared<ProducerState>();
  producer->state = state;
  producer->root = root;
  producer->cache = std::move(cache);
  producer->last_report = last_report ? std::move(last_report) : std::make_shared<VaultReportSlot>();
  auto hooks = std::make_shared<WorkspaceGraphHooks>();
  hooks->build = [producer](const WorkspaceGraphRequest& request) { return produce(*producer, request); };
  std::vector<std::string> own_files;
  if (std::optional<std::string> cache = vault::default_graph_path(producer->cache.location(), root))
    own_files = okf::own_files_inside(root, {*cache});
  hooks->filter = [root, own_files](const std::string& path, WorkspaceGraphKind) {
    return vault_change_filter(root, own_files, path);
  };
  return hooks;
}

}  // namespace tovlex::mcp_server
