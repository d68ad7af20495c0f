/*
 * Turns the boot configuration into a BootedMode: it opens the graph, builds the workspace graph
 * or boots the framework workspace through the hooks, and gathers the source roots for the
 * framework's tools as it goes. Declared roots that do not resolve do not stop the boot; they are
 * logged and kept in a report. That report goes to the framework's tools at the end of the boot
 * and, in a later call to install_source_tool_hooks, becomes a note in the instructions.
 */
#include "mcp_server/boot.h"

#include <filesystem>

#include <fmt/format.h>

#include "engine/datatypes/debug_quote.h"
#include "engine/util/utf8.h"
#include "mcp_server/activation.h"
#include "quillet/server/logging.h"
#include "quillet/workspace/boot.h"

namespace tovlex::mcp_server {

namespace fs = std::filesystem;
namespace log = quillet::log;

namespace {

using Kind = ServeMode::Kind;

// For directories the mode cannot do without: a path that does not resolve ends the boot with the
// system's error.
std::string canonical_dir(const std::string& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  if (ec) throw Error::with_os_error(fmt::format("cannot resolve {}", debug_quote(path)), ec.value());
  return c.string();
}

// Gives the path back as written when it does not resolve, leaving it to the code that uses the
// path to deal with that.
std::string canonical_with_fallback(const std::string& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  return ec ? path : c.string();
}

bool declares_source_roots(const Manifest* manifest) {
  return manifest != nullptr && !manifest->source_roots.empty();
}

}  // namespace

// When every root resolves, `report` is left as it was, so callers pass an empty one.
std::vector<std::string> resolve_declared_source_roots(const Manifest& manifest,
                                                       std::optional<SourceRootReport>& report) {
  quillet::ResolvedRoots roots = manifest.resolve_source_roots();
  for (const quillet::UnresolvedRoot& u : roots.unresolved) {
    log::event(log::Level::Warn, kBootLogTarget,
               "declared source_root does not resolve \xe2\x80\x94 continuing without it; graph tools "
               "are unaffected",
               {{"manifest", manifest.path}, {"declared", u.declared}, {"path", u.joined}});
  }
  if (!roots.unresolved.empty()) {
    SourceRootReport r;
    for (const quillet::UnresolvedRoot& u : roots.unresolved) r.unresolved.emplace_back(u.declared, u.joined);
    // Counted here because the list is moved out on return. This number later chooses between the
    // two texts of source_root_note.
    r.resolved = roots.resolved.size();
    report = std::move(r);
  }
  return std::move(roots.resolved);
}

std::string source_root_note(const SourceRootReport& report) {
  std::vector<std::string> paths;
  for (const auto& [declared, path] : report.unresolved) paths.push_back(path);
  const std::string joined = join_texts(paths, ", ");
  // With 2 roots resolved and 1 not, the note says the tools serve 2 and names the missing path.
  // With 0 resolved it calls the source tools unavailable and points to the graph tools instead.
  if (report.resolved > 0) {
    return fmt::format(
        "NOTE: source tools (`read_source`, `grep`, `list_source`) serve {} of the declared source "
        "roots on this server \xe2\x80\x94 these did not resolve and are NOT searched: {}. Results from "
        "those directories will be missing without any per-call warning.",
        report.resolved, joined);
  }
  return fmt::format(
      "NOTE: source tools (`read_source`, `grep`, `list_source`) are unavailable on this server "
      "\xe2\x80\x94 no declared source root resolved: {}. They remain listed but every call reports no "
      "active source root. The graph tools are unaffected: use `cypher_query` / `graph_overview`.",
      joined);
}

std::string attach_instructions_note(const std::optional<std::string>& instructions,
                                     const std::string& note) {
  if (!instructions || trim_unicode_white_space(*instructions).empty()) return note;
  return *instructions + "\n\n" + note;
}

BootedMode boot_served_mode(const BootConfig& boot, const Cli& cli, const ServedModeHooks& hooks) {
  BootedMode out;
  const Manifest* manifest = boot.manifest ? &*boot.manifest : nullptr;
  const ServeMode& mode = boot.mode;
  switch (mode.kind) {
    case Kind::SingleGraph: {
      if (!hooks.open_graph) throw Error("tovlex graph open/create failed: no graph opener is configured");
      const bool created = hooks.open_graph(mode.path, boot.storage);
      // Resolved after the open, and it decides the default source root below: if /srv/g is a link
      // to /data/g, the tools serve /data and not /srv.
      const std::string graph_path = created ? mode.path : canonical_with_fallback(mode.path);
      out.graph_path = graph_path;
      // Declaring roots switches off the fallback to the graph's own directory, even when none of
      // them resolves; the tools then get no root at all rather than one the manifest did not
      // name.
      if (declares_source_roots(manifest)) {
        std::vector<std::string> roots = resolve_declared_source_roots(*manifest, out.report);
        if (!roots.empty()) out.tools = quillet::with_source_roots(std::move(out.tools), std::move(roots));
      } else if (const fs::path parent = fs::path(graph_path).parent_path(); !parent.empty()) {
        out.tools = quillet::with_source_roots(std::move(out.tools), {parent.string()});
      }
      break;
    }
    case Kind::SourceRoot:
    case Kind::Watch:
    case Kind::Vault: {
      // Resolved once, so the source tools and the graph builder work on the same spelling of the
      // root.
      const std::string root = canonical_dir(mode.path);
      out.tools = quillet::with_source_roots(std::move(out.tools), {root});
      if (mode.kind == Kind::SourceRoot) break;
      // The server always hands a builder; a caller without one (a vault's files served alone)
      // gets no graph for a vault and the not-configured refusal for a watched directory.
      if (mode.kind == Kind::Vault && !hooks.build_workspace_graph) break;
      try {
        if (!hooks.build_workspace_graph) throw workspace_graph_not_configured();
        hooks.build_workspace_graph(root);
      } catch (const Error& e) {
        throw Error("initial workspace graph build failed", e);
      }
      break;
    }
    case Kind::Workspace:
    case Kind::LocalWorkspace: {
      quillet::WorkspaceBootOptions options;
      options.is_local = mode.kind == Kind::LocalWorkspace;
      // A local path goes on as given, as it may be empty until a client's root is adopted. The
      // command line's stale limit applies to the other workspace mode alone.
      options.dir = options.is_local ? mode.path : canonical_with_fallback(mode.path);
      options.stale_after_days = options.is_local ? 0 : cli.stale_after_days;
      options.transaction = hooks.activation_transaction;
      if (manifest != nullptr && manifest->workspace) {
        options.sandbox_root = manifest->workspace->sandbox_root;
        options.adopt_client_roots = manifest->workspace->adopt_client_roots;
        options.manifest_dir = manifest_base_dir(manifest);
      }
      out.workspace = quillet::boot_workspace(options);
      out.tools = quillet::with_workspace(std::move(out.tools), out.workspace);
      break;
    }
    case Kind::Default:
      if (declares_source_roots(manifest)) {
        std::vector<std::string> roots = resolve_declared_source_roots(*manifest, out.report);
        if (!roots.empty()) out.tools = quillet::with_source_roots(std::move(out.tools), std::move(roots));
      }
      break;
  }
  // Done after the switch, since several modes can fill the report. The list is copied, not moved:
  // install_source_tool_hooks still needs it for the note.
  if (out.report) out.tools = quillet::with_unresolved_source_roots(std::move(out.tools), out.report->unresolved);
  // The manifest's `builtins:` switches (the GitHub tools among them).
  if (manifest != nullptr) out.tools.builtins = manifest->builtins;
  return out;
}

// Call once, after boot_served_mode: the hook is simply replaced, but a second call would append
// the note to the instructions again.
void install_source_tool_hooks(BootedMode& booted, std::optional<std::string>& instructions,
                               quillet::ResultHook grep_hook) {
  booted.tools.result_hook = std::move(grep_hook);
  if (booted.report) instructions = attach_instructions_note(instructions, source_root_note(*booted.report));
}

}  // namespace tovlex::mcp_server
