/*
 * Carries out the agent's calls to load, create, save, reload and rebuild the served graph, and
 * registers them as tools on the server. A path passed by an agent first goes through the
 * confinement checks; the opening itself is left to the graph_reload functions, and a save goes
 * through the writer binding kept with the served graph. Bodies return a text with a failed flag,
 * which the adapter completes with notes and the hook's tip. The served graph is shared state
 * behind one reader/writer lock, and a re-read must take the refresh gate before that lock. New
 * graphs and new bindings are built aside and put in place after they succeed, so a refused or
 * failed call leaves the served graph in use.
 */
#include "mcp_server/tools/lifecycle.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/formats/records/ontology_records.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/schema_overview.h"
#include "engine/util/utf8.h"
#include "okf/build/report.h"
#include "mcp_server/activation.h"
#include "mcp_server/arrival_order.h"
#include "mcp_server/vault.h"
#include "mcp_server/tools/cypher_query.h"
#include "mcp_server/tools/graph_reload.h"
#include "quillet/error.h"
#include "quillet/response_budget.h"
#include "quillet/server/source_walk.h"

namespace tovlex::mcp_server {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace lifecycle_internal {
namespace {

// The long tails close a refusal over a file that changed on disk, the short ones a refusal over a
// held lease, where lease_held_text adds the retry advice itself. The dirty variants tell the
// agent that its changes survive the refusal.
constexpr std::string_view kLongTailDirty =
    "Your unsaved changes are still here and still queryable. save_graph_as to a different path "
    "keeps them; reload_graph(discard_unsaved=true) drops them and serves the file on disk. There "
    "is no merge between the two versions.";
constexpr std::string_view kLongTailClean =
    "Nothing was changed here. Call reload_graph to serve the current file, then retry the save.";
constexpr std::string_view kShortTailDirty = "Your unsaved changes are still here and still queryable.";
constexpr std::string_view kShortTailClean =
    "Nothing was changed here, and this graph is still readable — keep querying it.";

// `middle` must be a complete sentence, since a tail sentence follows it after a space. It is
// either the lease error's own message or the fixed text for a lock held at engine level.
std::string lease_held_text(std::string_view tool, std::string_view middle, bool dirty) {
  return fmt::format(
      "{} refused: {} {} Retry once that server releases the file, or save_graph_as to a "
      "different path.",
      tool, middle, dirty ? kShortTailDirty : kShortTailClean);
}

// Shared by both dirty tests of replace_active_graph, the early one and the one repeated at
// install, so an agent gets the same advice whichever of them catches the changes.
std::string unsaved_refusal(std::string_view tool) {
  return fmt::format(
      "{} refused: this server has unsaved changes that replacing the active graph would discard. "
      "Call save_graph to write them to disk, or reload_graph(discard_unsaved=true) to drop them "
      "first.",
      tool);
}

// ---- paths ------------------------------------------------------------------------------------

bool inside(const fs::path& root, const fs::path& path) {
  // Compares whole path components, not characters: /data/graphs holds /data/graphs/a.tvx but not
  // /data/graphs2/a.tvx. A path equal to the root counts as inside. Nothing is resolved here, so
  // both arguments must already be free of links and dot-dot parts.
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// A portable graph file starts with the container magic.
bool is_graph_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[3] = {};
  // A file that cannot be opened or is shorter than three bytes fails this read and so counts as
  // no graph file.
  if (!in.read(magic, sizeof magic)) return false;
  return std::string_view(magic, sizeof magic) == "RGF";
}

// A disk graph directory (published or started), or an empty directory to start one in.
bool is_graph_directory(const fs::path& path) {
  std::error_code ec;
  // CURRENT marks a published graph and disk_graph_meta.json one that was started. Either is
  // enough here; confine_agent_path asks for more when the directory is a save target.
  if (fs::exists(path / "CURRENT", ec) || fs::exists(path / "disk_graph_meta.json", ec)) return true;
  return fs::is_empty(path, ec) && !ec;
}

// A name a new graph may take: a graph file "….tvx", or a disk graph directory's name, which
// has no dot at all (so no manifest, env or other file name passes).
bool is_graph_name(std::string_view name) {
  // The length test turns away a bare ".tvx". So "a.tvx" and "graph" pass, while "notes.yaml",
  // ".env" and an empty name do not.
  if (name.size() > 4 && name.ends_with(".tvx")) return true;
  return !name.empty() && name.find('.') == std::string_view::npos;
}

// Counts of the active graph, under the caller's lock.
std::pair<std::uint64_t, std::uint64_t> counts_of(const ServedGraph& served) {
  const SchemaOverview overview = schema_overview(*served.graph);
  return {overview.node_count, overview.edge_count};
}

// The result is set on each path, and that is what asks the open to create a graph; load_graph
// passes none instead. Without an argument the graph is created in memory mode, and the return
// after the switch covers a value outside the three enumerators.
std::optional<StorageMode> storage_mode(const std::optional<StorageArg>& arg) {
  if (!arg) return StorageMode::Memory;
  switch (*arg) {
    case StorageArg::Memory: return StorageMode::Memory;
    case StorageArg::Mapped: return StorageMode::Mapped;
    case StorageArg::Disk: return StorageMode::Disk;
  }
  return StorageMode::Memory;
}

// `path` absolute with its links resolved as far as it exists; as given when that fails.
std::string canonical_form(const std::string& path) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? path : resolved.string();
}

// The callback is optional. The bodies call it after a new graph is installed and with no lock on
// the served graph held. Saves do not call it, because the graph's content stays the same.
void graph_changed(const GraphToolContext& ctx) {
  if (ctx.graph_changed) ctx.graph_changed();
}

}  // namespace
}  // namespace lifecycle_internal
using namespace lifecycle_internal;

// ---- the adapter ------------------------------------------------------------------------------

quillet::ToolResult finish_graph_tool(const GraphToolContext& ctx, std::string_view tool,
                                      const std::optional<Json>& arguments, ToolText out) {
  // The note goes in before the hook runs, so the hook sees the text with the note, and its tip
  // ends up last. Failed results take the same way through; their flag is passed on unchanged at
  // the end.
  std::optional<std::string> note;
  if (ctx.tool_note) note = ctx.tool_note(tool);
  std::string text = quillet::append_tool_note(std::move(out.text), note);
  if (ctx.result_hook) {
    quillet::ResultHookContext hook_ctx;
    if (ctx.roots_provider) hook_ctx.source_roots = ctx.roots_provider();
    if (ctx.workspace) hook_ctx.active_repo = ctx.workspace->active_repo();
    // A call without arguments reaches the hook as JSON null, not as an empty object.
    const Json args = arguments ? *arguments : Json();
    std::optional<std::string> tip;
    {
      // The inner block ends the depth scope as soon as the hook returns or throws, so the scope
      // covers the hook call and nothing after it.
      quillet::HookDepthScope depth;
      tip = ctx.result_hook(tool, args, text, hook_ctx);
    }
    text = quillet::append_tool_note(std::move(text), tip);
  }
  return quillet::ToolResult{quillet::text_tool_result_json(std::move(text), out.failed)};
}

// ---- paths ------------------------------------------------------------------------------------

std::vector<std::string> canonical_roots(const std::vector<std::string>& dirs) {
  // Roots are resolved once here because inside compares them component by component with a
  // resolved path. Entries that do not exist or are not directories are dropped, and duplicates
  // are found after resolving: "/data" and "/data/." leave one "/data", at the place of the first.
  std::vector<std::string> out;
  for (const std::string& dir : dirs) {
    if (dir.empty()) continue;
    std::error_code ec;
    const fs::path canonical = fs::canonical(dir, ec);
    if (ec || !fs::is_directory(canonical, ec)) continue;
    const std::string text = canonical.string();
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

// Yields either a resolved path or a refusal text. Callers must go on with the resolved path, not
// the agent's spelling, because the containment test was made on the resolved one. The checks run
// from place to kind: links, roots, writer folders, then what lies at the path and whether `use`
// permits it.
ConfinedPath confine_agent_path(const std::vector<std::string>& allowed_roots,
                                const std::string& path, AgentPathUse use) {
  if (path.empty()) return {std::nullopt, "the path is empty"};
  struct stat st {};
  // lstat looks at the last component itself and does not follow it, so a link is seen as a link.
  // Following it would make the kind tests below describe the link's target.
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) {
    return {std::nullopt, fmt::format("{} is a symbolic link; pass the path it stands for", path)};
  }
  std::error_code ec;
  // Resolves the part of the path that exists and normalizes the rest by text, so a graph not yet
  // created can be checked too. Links in parent folders are followed: if /data/link points to
  // /etc, /data/link/a.tvx becomes /etc/a.tvx and falls outside the root /data.
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return {std::nullopt, fmt::format("cannot resolve {}: {}", path, ec.message())};
  bool allowed = false;
  // With no roots configured this stays false, so every path is refused and the text names "none"
  // as the permitted directories.
  for (const std::string& root : allowed_roots) allowed = allowed || inside(root, resolved);
  if (!allowed) {
    std::string roots;
    for (const std::string& root : allowed_roots) roots += (roots.empty() ? "" : ", ") + root;
    // A relative path is taken from the server's working folder, which need not be the served
    // graph's: the refusal shows where it led.
    const std::string named =
        fs::path(path).is_absolute()
            ? path
            : fmt::format("{} (relative paths are taken from the server's working folder, so it "
                          "names {})",
                          path, resolved.string());
    return {std::nullopt,
            fmt::format("{} lies outside the directories this server may use ({}); graph paths "
                        "an agent passes must lie under the served graph's directory or the "
                        "manifest's, so pass an absolute path under one of them",
                        named, roots.empty() ? "none" : roots)};
  }
  // What a disk graph's writer keeps for its own files is no place for another graph, nor a
  // graph to open: it changes under the writer's hands and goes with it.
  for (const std::string& root : allowed_roots) {
    // Roots may be nested, so the test is repeated for each root that holds the path, not just for
    // the first match.
    if (inside(root, resolved) && quillet::source::in_graph_writer_folder(resolved, root)) {
      return {std::nullopt,
              fmt::format("{} lies in a folder a disk graph's writer keeps for its own files "
                          "(.new-…, .working-… or .converting-… inside the graph's directory); "
                          "pass a path outside it",
                          path)};
    }
  }
  // Creating accepts a missing path or an empty directory; an existing file is refused even when
  // it has no bytes. If the directory cannot be read, is_empty yields false and the path is
  // refused as well. An existing empty directory does not go through the name test below, which is
  // for missing paths.
  if (exists && use == AgentPathUse::Create && (!S_ISDIR(st.st_mode) || !fs::is_empty(resolved, ec))) {
    return {std::nullopt, fmt::format("{} already exists; create_graph makes a new graph only where "
                                      "none lies. Call load_graph to open it, or pass a new path",
                                      path)};
  }
  if (exists) {
    if (S_ISREG(st.st_mode)) {
      // This holds for a save target too: save_graph_as may replace a graph file, but not a file
      // of another kind that happens to lie at the path.
      if (!is_graph_file(resolved)) {
        return {std::nullopt, fmt::format("{} exists and is not a tovlex graph file", path)};
      }
    } else if (S_ISDIR(st.st_mode)) {
      // A save target is held to a stricter rule than a load. A directory with
      // disk_graph_meta.json but no CURRENT can be loaded, yet is refused for save_graph_as, which
      // takes a published or an empty directory.
      if (!is_graph_directory(resolved) || (use == AgentPathUse::SaveAs && !fs::exists(resolved / "CURRENT", ec) &&
                                            !fs::is_empty(resolved, ec))) {
        return {std::nullopt, fmt::format("{} is a directory that holds no tovlex graph", path)};
      }
    } else {
      // Reached by what is neither a regular file nor a directory, such as a socket, a pipe or a
      // device.
      return {std::nullopt, fmt::format("{} is neither a graph file nor a graph directory", path)};
    }
  } else if (use == AgentPathUse::Load) {
    return {resolved.string(), {}};  // the open names the missing path
  } else if (!is_graph_name(resolved.filename().string())) {
    // Never a file the server reads at boot (its manifest, an env file) or any other kind.
    return {std::nullopt,
            fmt::format("{} is not a graph name: a graph is written as a .tvx file or a disk graph "
                        "directory; pass a name ending in .tvx (or a directory name without a dot)",
                        path)};
  }
  return {resolved.string(), {}};
}

// ---- texts ------------------------------------------------------------------------------------

std::string unsaved_changes_guidance(std::string_view tool, const ServedWriteResult& failure,
                                     bool dirty) {
  // Chooses the advice by the kind of failure. `dirty` must be the state from before the save,
  // because it decides whether the agent is told that unsaved changes are still there.
  if (const auto* stale = std::get_if<ServedStale>(&failure)) {
    return fmt::format(
        "{} refused: {} changed on disk since you loaded it, so saving would overwrite whatever "
        "the other writer put there. {}",
        tool, utf8_lossy(stale->path), dirty ? kLongTailDirty : kLongTailClean);
  }
  if (const auto* busy = std::get_if<LeaseBusy>(&failure)) {
    return lease_held_text(tool, busy->error.message(), dirty);
  }
  if (const auto* failed = std::get_if<LeaseFailed>(&failure)) {
    // A lock conflict found by the disk engine arrives as a general lease failure and can be told
    // apart by its message alone. If either of these two phrases changes in the engine, the agent
    // gets the plain error below and no longer the advice to retry.
    const std::string message = failed->error.message();
    if (message.find("already has an active writer") != std::string::npos ||
        message.find("Failed to acquire disk writer lock") != std::string::npos) {
      return lease_held_text(tool, kEngineLockHolderText, dirty);
    }
    return fmt::format("{} error: {}", tool, message);
  }
  // The save bodies test for ServedOk before they ask for guidance, so this covers a result that
  // is none of the three failures above.
  return fmt::format("{} error: the save did not fail", tool);
}

// ---- the bodies -------------------------------------------------------------------------------

namespace lifecycle_internal {
namespace {

// load_graph and create_graph: confine the path, then open it unless the served graph holds
// unsaved changes (tested again under the write lock right before the install).
ToolText replace_active_graph(const GraphToolContext& ctx, std::string_view tool,
                              const std::string& path, AgentPathUse use,
                              std::optional<StorageMode> mode) {
  {
    // An early test that spares the path checks and the open. It does not settle the matter, since
    // the lock is dropped right after and a write may follow; the open repeats it. Being first, it
    // also means unsaved changes are reported ahead of a bad path.
    std::shared_lock lock(ctx.state.served().mu);
    if (ctx.state.served().value.is_dirty()) return {unsaved_refusal(tool), true};
  }
  const ConfinedPath confined = confine_agent_path(ctx.allowed_roots, path, use);
  if (!confined.path) return {fmt::format("{} refused: {}", tool, confined.refusal), true};
  try {
    auto opened = open_graph_path_unless_dirty(ctx.state, *confined.path, mode);
    if (std::holds_alternative<KeptUnsavedChanges>(opened)) return {unsaved_refusal(tool), true};
  } catch (const quillet::Error& e) {
    return {fmt::format("{} error: {}", tool, e.chain_text()), true};
  }
  graph_changed(ctx);
  // The empty text stands for success; load_graph and create_graph each write their own reply.
  return {{}, false};
}

}  // namespace
}  // namespace lifecycle_internal
using namespace lifecycle_internal;

// Passes no storage mode, so a missing path fails in the open and does not become a new graph. The
// counts are read after the install under a separate lock; if no graph is served by then, the
// reply leaves them out.
ToolText load_graph_tool(const GraphToolContext& ctx, const LoadGraphArgs& args) {
  ToolText out = replace_active_graph(ctx, "load_graph", args.path, AgentPathUse::Load, std::nullopt);
  if (out.failed) return out;
  if (const auto counts = active_graph_counts(ctx.state)) {
    return {fmt::format("Loaded {} ({} nodes, {} edges).", args.path, counts->nodes, counts->edges), false};
  }
  return {fmt::format("Loaded {}.", args.path), false};
}

ToolText create_graph_tool(const GraphToolContext& ctx, const CreateGraphArgs& args) {
  ToolText out = replace_active_graph(ctx, "create_graph", args.path, AgentPathUse::Create,
                                      storage_mode(args.storage));
  if (out.failed) return out;
  return {fmt::format("Created empty graph at {} (active).", args.path), false};
}

ToolText save_graph_tool(const GraphToolContext& ctx, const SaveGraphArgs& args) {
  // Must run before the lock is taken, because a re-read installs its graph under the write lock
  // of this same mutex.
  ctx.state.refresh_before_tool();
  const bool force = args.force.value_or(false);
  // Held exclusively to the end, so no write can slip in between the dirty test, the save and the
  // counts in the reply.
  std::unique_lock lock(ctx.state.served().mu);
  ServedGraph& served = ctx.state.served().value;
  if (!served.has_graph() || !served.graph) return {std::string(kNoActiveGraphText), true};
  if (served.source_path.kind != ServedSource::Kind::WithPath) {
    return {"save_graph requires --graph mode (no source path bound).", true};
  }
  const std::string shown = utf8_lossy(served.source_path.path);
  // Without a binding there is nothing to save through. The two texts differ because save_graph_as
  // is registered on write-enabled servers alone, so a read-only server must not point to it.
  if (!served.binding) {
    if (!ctx.settings.writable) {
      return {fmt::format("save_graph refused: this server serves {} read-only and never writes it "
                          "back; nothing was changed. To save the graph, restart the server with "
                          "--writable (or extensions.writable: true), which also offers "
                          "save_graph_as.",
                          shown),
              true};
    }
    return {fmt::format("save_graph refused: this server serves {} read-only and never writes it "
                        "back. Use save_graph_as to write the active graph somewhere else.",
                        shown),
            true};
  }
  // Tested before the "nothing to save" case, so a forced save on a server that is not
  // write-enabled is refused even when the graph is clean. A plain save passes this point.
  if (force && !ctx.settings.writable) {
    return {fmt::format(
                "save_graph refused: force=true re-encodes {} and moves its identity, so every "
                "other server serving this graph pays a full re-read for it. This server is not "
                "write-enabled, and force is only offered where mutations are. Nothing was "
                "changed here. A plain save_graph still writes unsaved changes and unpersisted "
                "boot configuration; set extensions.writable: true (or pass --writable) to "
                "enable force.",
                shown),
            true};
  }
  // Read before the save, because both the failure advice and the choice of reply below depend on
  // how the graph stood before it.
  const bool dirty = served.is_dirty();
  // Any one of three reasons leads to a write: unsaved data, force, or manifest configuration not
  // yet in the file. A clean graph with just the last of these is saved without force and gets the
  // ontology reply further down.
  if (!dirty && !force && !served.manifest_config_unsaved) {
    return {fmt::format("Nothing to save: {} is clean and carries no unpersisted configuration, "
                        "so the file was not touched.{}",
                        shown, ctx.settings.writable ? " Pass force=true to rewrite it anyway." : ""),
            false};
  }
  ServedWriteResult saved = served.binding->save(served.graph);
  // Returns before the bookkeeping below, so after a failure manifest_config_unsaved is still set
  // and the next save_graph tries the write again.
  if (!std::holds_alternative<ServedOk>(saved)) {
    return {unsaved_changes_guidance("save_graph", saved, dirty), true};
  }
  const bool only_config = !dirty && !force;
  served.lease_held_since.reset();
  served.manifest_config_unsaved = false;
  // Worked out anew after the write, since a save can make a path watchable that was not, for
  // instance a file that did not exist until now.
  disk_graph_current_path(served, served.source_path.path);
  if (only_config) {
    const DirGraph& graph = *served.graph;
    const std::size_t classes = graph.ontology ? graph.ontology->classes.size() : 0;
    return {fmt::format("Saved {}: wrote manifest ontology ({} classes, {} managed labels); no "
                        "data changes.",
                        shown, classes, graph.managed_labels.size()),
            false};
  }
  const auto [nodes, edges] = counts_of(served);
  return {fmt::format("Saved {} ({} nodes, {} edges).", shown, nodes, edges), false};
}

// Writes the active graph to another path and makes that path the save target. The path is
// confined before the refresh and the lock, so a refused path costs no re-read. A graph without a
// binding can be saved here too; it then gains one.
ToolText save_graph_as_tool(const GraphToolContext& ctx, const SaveGraphAsArgs& args) {
  const ConfinedPath confined = confine_agent_path(ctx.allowed_roots, args.path, AgentPathUse::SaveAs);
  if (!confined.path) return {fmt::format("save_graph_as refused: {}", confined.refusal), true};
  const std::string& target = *confined.path;
  ctx.state.refresh_before_tool();
  std::unique_lock lock(ctx.state.served().mu);
  ServedGraph& served = ctx.state.served().value;
  if (!served.has_graph() || !served.graph) return {std::string(kNoActiveGraphText), true};
  // `target` is canonical; the source path may be as the operator typed it.
  const bool differs = served.source_path.kind != ServedSource::Kind::WithPath ||
                       !same_path(canonical_form(served.source_path.path), target);
  const bool dirty = served.is_dirty();
  GraphFingerprint stamp;
  try {
    // Taken before anything is written, since it becomes the new binding's picture of the target.
    // A target that cannot be read ends the call here with nothing changed.
    stamp = graph_path_fingerprint(target);
  } catch (const std::exception& e) {
    return {fmt::format("save_graph_as error: cannot read {}: {}", args.path, e.what()), true};
  }
  // The new binding is built aside and installed only after the write: a failed save_graph_as
  // leaves the save target, the source path and the lease of the old path as they were.
  ServedWriteResult saved;
  std::optional<ServedWriterState> aside;
  // A save to the path already bound goes through the live binding, which keeps its own
  // fingerprint, versions and lease. `aside` then stays empty, and no exchange takes place below.
  if (served.binding && !differs) {
    saved = served.binding->save(served.graph);
  } else {
    ServedWriterState fresh;
    fresh.graph_path = target;
    fresh.lease_label = ctx.state.lease_label();
    fresh.fingerprint = std::move(stamp);
    fresh.saved_version = served.graph->change_counter;
    // The highest version carries over from the old binding so that it never drops on a change of
    // path. With 12 recorded there and a change counter of 9, the new binding starts with
    // highest_version 12 and saved_version 9.
    fresh.highest_version = served.binding ? std::max(served.binding->highest_version,
                                                      served.graph->change_counter)
                                           : served.graph->change_counter;
    fresh.keep_snapshot = true;
    fresh.hold_lease = false;
    saved = fresh.save(served.graph);
    aside = std::move(fresh);
  }
  if (!std::holds_alternative<ServedOk>(saved)) {
    return {unsaved_changes_guidance("save_graph_as", saved, dirty), true};
  }
  std::optional<ServedWriterState> old_binding;
  if (aside) {
    old_binding = std::exchange(served.binding, std::move(aside));  // its lease goes below
  }
  // From here on the canonical target is the source path, so a later save_graph, reload_graph or
  // refresh works on the new file and no longer on the old one.
  served.source_path = ServedSource::with_path(target);
  served.root = target;
  served.unbound_changes = false;
  served.lease_held_since.reset();
  served.manifest_config_unsaved = false;
  disk_graph_current_path(served, target);
  // Counted while the lock is still held, so the numbers belong to the graph that was just
  // written.
  const auto [nodes, edges] = counts_of(served);
  lock.unlock();
  // The old binding is destroyed after the unlock, so calls waiting for the served graph do not
  // also wait for its lease to be released. The unlock has to be explicit: old_binding is declared
  // after `lock` and would otherwise be destroyed before it.
  old_binding.reset();
  return {fmt::format("Saved {} ({} nodes, {} edges); save target rebound here.", args.path, nodes,
                      edges),
          false};
}

ToolText reload_graph_tool(const GraphToolContext& ctx, const ReloadGraphArgs& args) {
  std::string path;
  {
    // This lock ends with the block, before the gate is taken. Waiting for the gate with it held
    // could block for good, as a re-read that owns the gate needs the write lock to install its
    // graph. The path is therefore copied out.
    std::shared_lock lock(ctx.state.served().mu);
    const ServedGraph& served = ctx.state.served().value;
    if (!served.has_graph() || served.source_path.kind != ServedSource::Kind::WithPath) {
      return {fmt::format("reload_graph error: {}", kNoActiveGraphText), true};
    }
    path = served.source_path.path;
  }
  // The gate keeps other re-reads out from the dirty test to the install; the install itself
  // checks under the write lock that no write came in between.
  RefreshGate::Hold gate(ctx.state.refresh_gate());
  // One of the two fields is set below. A clean graph must still be clean at the install. After a
  // discard the graph must be the same load: if load 4 was discarded and load 5 has been installed
  // since, the opened graph is dropped.
  InstallCondition condition;
  {
    std::unique_lock lock(ctx.state.served().mu);
    ServedGraph& served = ctx.state.served().value;
    if (served.is_dirty()) {
      if (!args.discard_unsaved) {
        return {"reload_graph refused: this server has unsaved changes that re-reading the file "
                "would discard. Call save_graph to write them to disk, or "
                "reload_graph(discard_unsaved=true) to drop them and serve the file as it is on "
                "disk.",
                true};
      }
      served.binding->abort_write(served.graph);
      served.lease_held_since.reset();
      // The discard was asked for: the graph as it stands now is replaced, whatever its state.
      condition.load_count = served.load_count;
    } else {
      condition.require_clean = true;
    }
  }
  try {
    // No storage mode is passed, so a file that has gone missing is an error and not a reason to
    // create an empty graph.
    const OpenGraphResult opened = open_graph_path(ctx.state, path, std::nullopt, condition);
    if (!opened.installed) {
      return {"reload_graph refused: a write changed the graph while the file was being read, so "
              "the re-read was dropped to keep it. Call save_graph to write it to disk, or "
              "reload_graph(discard_unsaved=true) to drop it.",
              true};
    }
  } catch (const quillet::Error& e) {
    return {fmt::format("reload_graph error: {}", e.chain_text()), true};
  }
  // Released before the callback, so whatever the callback starts does not run into a gate still
  // held by this call.
  gate.release();
  graph_changed(ctx);
  std::uint64_t load = 0;
  bool has_graph = false;
  {
    std::shared_lock lock(ctx.state.served().mu);
    has_graph = ctx.state.served().value.has_graph();
    load = ctx.state.served().value.load_count;
  }
  // The suffix brings its own leading space, so the reply ends cleanly without it. For load 3 the
  // text reads "Reloaded /data/a.tvx (10 nodes, 4 edges). Load 3 on this server."
  const std::string suffix = has_graph ? fmt::format(" Load {} on this server.", load) : "";
  if (const auto counts = active_graph_counts(ctx.state)) {
    return {fmt::format("Reloaded {} ({} nodes, {} edges).{}", path, counts->nodes, counts->edges, suffix),
            false};
  }
  return {fmt::format("Reloaded {}.{}", path, suffix), false};
}

// ---- registration -----------------------------------------------------------------------------

namespace lifecycle_internal {
namespace {

// `record` names the argument record whose schema is published to the agent. It has to be the
// record that the reader given to the same route parses, or calls that follow the schema would be
// misread.
Json tool_definition(std::string_view name, std::string description, std::string_view record) {
  Json def = Json::object();
  def["name"] = name;
  def["description"] = std::move(description);
  def["inputSchema"] = graph_args_schema(record);
  return def;
}

}  // namespace
}  // namespace lifecycle_internal
using namespace lifecycle_internal;

std::string save_graph_description(bool writable) {
  constexpr std::string_view kHead =
      "Persist the active graph to its source .tvx file (single-graph mode only). With nothing "
      "unsaved to write this is a no-op that reports \"Nothing to save\" and leaves the file "
      "untouched, so other servers reading the same graph are not made to re-read it";
  // The shared head ends without punctuation, so each branch supplies its own: a semicolon that
  // leads on to force, or a full stop before the refusal.
  if (writable) return fmt::format("{}; pass force=true to rewrite it anyway.", kHead);
  return fmt::format("{}. force=true is refused on this server, which is not write-enabled.", kHead);
}

// What is offered depends on two settings: save_graph has its own switch and can appear on a
// server that is not write-enabled, while load_graph, create_graph and save_graph_as need
// `writable`. Both saves are wrapped to run in order. reload_graph and rebuild_graph have
// registration functions of their own below.
void register_lifecycle_tools(quillet::McpServer& server, std::shared_ptr<const GraphToolContext> ctx) {
  const bool writable = ctx->settings.writable;
  // A save writes what the calls sent before it changed: it runs once they have finished.
  const auto in_order = [](quillet::RegisteredTool route) {
    // The wrapper takes over the original handler and is stored in its place, so the route keeps
    // its definition and just the timing of the call changes.
    route.handler = after_earlier_calls(std::move(route.handler));
    return route;
  };
  if (ctx->settings.save_graph) {
    server.insert_tool(in_order(graph_tool_route<SaveGraphArgs>(
        tool_definition("save_graph", save_graph_description(writable), "SaveGraphArgs"), ctx,
        read_save_graph_args, save_graph_tool)));
  }
  if (!writable) return;
  server.insert_tool(graph_tool_route<LoadGraphArgs>(
      tool_definition("load_graph",
                      "Load a .tvx file as the new active graph (replaces the current one). "
                      "Refused while this server has unsaved changes — call save_graph first to "
                      "keep them, or reload_graph(discard_unsaved=true) to drop them. "
                      "Write-enabled servers only.",
                      "LoadGraphArgs"),
      ctx, read_load_graph_args, load_graph_tool));
  server.insert_tool(graph_tool_route<CreateGraphArgs>(
      tool_definition("create_graph",
                      "Create a fresh, empty graph bound to a path where nothing lies yet (its "
                      "save_graph target) and make it active; an existing graph is opened with "
                      "load_graph. storage = memory (default) | mapped | disk. Refused while "
                      "this server has unsaved changes — call save_graph first to keep them, or "
                      "reload_graph(discard_unsaved=true) to drop them. Write-enabled servers only.",
                      "CreateGraphArgs"),
      ctx, read_create_graph_args, create_graph_tool));
  server.insert_tool(in_order(graph_tool_route<SaveGraphAsArgs>(
      tool_definition("save_graph_as",
                      "Save the active graph to an explicit path and rebind the save target there. "
                      "Write-enabled servers only.",
                      "SaveGraphAsArgs"),
      ctx, read_save_graph_as_args, save_graph_as_tool)));
}

// Does not look at `writable`, so it can also be offered on a read-only server: a reload reads the
// file and writes nothing to it.
void reload_graph_definition(quillet::McpServer& server, std::shared_ptr<const GraphToolContext> ctx) {
  server.insert_tool(graph_tool_route<ReloadGraphArgs>(
      tool_definition(
          "reload_graph",
          "Re-read the served graph file from disk, replacing the in-memory graph — use this when "
          "the file has been rebuilt by another process and queries are returning stale results. "
          "The path is the one this server was started on. If this server has unsaved in-memory "
          "changes the reload is refused, because it would discard them: call save_graph first to "
          "keep them, or pass discard_unsaved=true to drop them and serve the file as it is on "
          "disk. If the re-read fails, the current graph stays active and the error is returned.",
          "ReloadGraphArgs"),
      std::move(ctx), read_reload_graph_args, reload_graph_tool));
}

ToolText rebuild_graph_tool(const GraphToolContext& ctx, const std::string& vault_dir,
                            VaultReportSlot& last_report) {
  {
    // The rebuilt graph replaces the served one: writes not saved yet would go with it.
    std::shared_lock served_lock(ctx.state.served().mu);
    // The shared lock covers this test alone. The build that follows runs without it, so queries
    // on the present graph can go on in the meantime.
    if (ctx.state.served().value.holds_unsaved_writes()) {
      return {"rebuild_graph refused: the active graph has unsaved changes, which a rebuild from "
              "the vault would discard. Keep them first with save_graph_as(path) (or save_graph "
              "when the graph has a file), then rebuild.",
              true};
    }
  }
  // The new graph is built in a local and handed over by activate_workspace_root after success.
  // Both catch branches return before that, which is why a failed build leaves the previous graph
  // active.
  ServedGraph built;
  try {
    built = build_workspace_graph(ctx.state, vault_dir, std::nullopt, std::nullopt, /*rebuild_now=*/true);
  } catch (const quillet::Error& e) {
    return {fmt::format("rebuild_graph error: {}", e.message()), true};
  } catch (const std::exception& e) {
    return {fmt::format("rebuild_graph error: {}", e.what()), true};
  }
  activate_workspace_root(ctx.state, std::move(built));
  graph_changed(ctx);
  // The report comes from the shared slot, not from the build's return value, and the slot's own
  // mutex guards it. An empty slot gives the short confirmation.
  std::lock_guard lock(last_report.mu);
  if (!last_report.report) return {"Rebuilt the vault graph.", false};
  return {okf::report_text(*last_report.report), false};
}

void rebuild_graph_definition(quillet::McpServer& server, std::shared_ptr<const GraphToolContext> ctx,
                              std::string vault_dir, std::shared_ptr<VaultReportSlot> last_report) {
  // The handler dereferences the slot on each successful rebuild, so it must exist. A slot made
  // here is known to this handler alone and stays empty, so the reply is then the short
  // confirmation.
  if (!last_report) last_report = std::make_shared<VaultReportSlot>();
  server.insert_tool(graph_tool_route<RebuildGraphArgs>(
      tool_definition(
          "rebuild_graph",
          "Rebuild the served graph from the vault directory now, and report what the build saw "
          "\xe2\x80\x94 use it after editing notes if queries still return the old content (the "
          "watcher normally rebuilds on the next tool call by itself), or after editing "
          "`.tovlex/vault.yaml`, `.tovlex/skills/` or `.tovlex/recipes/`. Takes no arguments: the "
          "directory is the one this server was started on. The reply is the build report "
          "\xe2\x80\x94 notes scanned, nodes by label, edges by type, and any errors or warnings "
          "such as dangling links or missing images. If the build fails the previous graph stays "
          "active and the error is returned.",
          "RebuildGraphArgs"),
      std::move(ctx), read_rebuild_graph_args,
      [vault_dir = std::move(vault_dir), last_report](const GraphToolContext& c,
                                                      const RebuildGraphArgs&) {
        // The directory and the slot are owned by the handler, which outlives this registration
        // call; capturing the parameters by reference would leave it with dangling ones.
        return rebuild_graph_tool(c, vault_dir, *last_report);
      }));
}

}  // namespace tovlex::mcp_server
