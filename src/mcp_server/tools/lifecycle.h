// The graph lifecycle tools of the graph server: save_graph, load_graph, create_graph,
// save_graph_as and reload_graph, the one adapter that turns a tools/call into a call of a tool
// body (decode, body, tool note, result hook, one text block), and the sentence that explains a
// failed save.
//
// The tools guard unsaved in-memory work: anything that would replace or re-read a graph with
// unsaved changes is refused with the way out, and a failed save leaves the graph, its binding,
// the lease and the file as they were.
//
// The paths an agent passes to load_graph, create_graph and save_graph_as come from text the
// agent may have read anywhere, so they are confined to the directories the operator chose at
// start (the served graph's directory tree and the manifest's directory), compared by canonical
// path; a path that is a symbolic link, an existing file that is not a graph file and an empty
// path are refused.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/io/file/served_writer_state.h"
#include "mcp_server/extensions.h"
#include "mcp_server/tools/graph_args.h"
#include "mcp_server/tools/state.h"
#include "quillet/server/builtin_tools.h"
#include "quillet/server/mcp_server.h"

namespace tovlex::mcp_server {

// What a lifecycle or overview body answers: the text and whether the call failed.
struct ToolText {
  std::string text;
  bool failed = false;
};

// The handles every graph-tool route captures at registration.
struct GraphToolContext {
  GraphState state;
  LifecycleToolSettings settings;
  // Canonical directories under which agent-given paths may lie.
  std::vector<std::string> allowed_roots;
  // The framework's result hook with what it reads (source roots, workspace); may be empty.
  quillet::ResultHook result_hook;
  quillet::RootsProvider roots_provider;
  Arc<quillet::Workspace> workspace;
  // The tool note computed when a call arrives (the skill hints); may be empty.
  std::function<std::optional<std::string>(std::string_view tool)> tool_note;
  // After the active graph was replaced (the skill layer rebuild); may be empty.
  std::function<void()> graph_changed;
  // The manifest's overview prefix and what a bare overview appends; may be empty.
  std::function<std::string(std::string text, bool bare)> decorate_bare_overview;
};

// ---- the adapter -----------------------------------------------------------------------------

// Steps 3 to 5 of every call: the tool note and the result hook appended, one text block with
// isError from `out.failed`.
quillet::ToolResult finish_graph_tool(const GraphToolContext& ctx, std::string_view tool,
                                      const std::optional<nlohmann::json>& arguments, ToolText out);

// A route whose handler reads `Args` with `reader` ("invalid arguments: {}" on failure) and
// calls `body`.
template <class Args>
quillet::RegisteredTool graph_tool_route(
    nlohmann::json definition, std::shared_ptr<const GraphToolContext> ctx,
    Args (*reader)(const std::optional<nlohmann::json>&),
    std::function<ToolText(const GraphToolContext&, const Args&)> body) {
  std::string name = definition.at("name").get<std::string>();
  return quillet::RegisteredTool{
      std::move(definition),
      [ctx = std::move(ctx), reader, body = std::move(body), name](
          const quillet::ToolCall& call, quillet::RequestContext&) {
        ToolText out;
        try {
          const Args args = reader(call.arguments);
          out = body(*ctx, args);
        } catch (const ArgumentError& e) {
          out = ToolText{std::string("invalid arguments: ") + e.what(), true};
        }
        return finish_graph_tool(*ctx, name, call.arguments, std::move(out));
      }};
}

// ---- paths -----------------------------------------------------------------------------------

enum class AgentPathUse : std::uint8_t { Load, Create, SaveAs };

// The canonical form of `path` when an agent may use it for `use`, else the refusal's reason
// (the caller puts it after "{tool} refused: ").
struct ConfinedPath {
  std::optional<std::string> path;
  std::string refusal;
};
ConfinedPath confine_agent_path(const std::vector<std::string>& allowed_roots,
                                const std::string& path, AgentPathUse use);

// The canonical, existing directories of `dirs`, without duplicates.
std::vector<std::string> canonical_roots(const std::vector<std::string>& dirs);

// ---- texts -----------------------------------------------------------------------------------

// Who holds the lease when the disk graph's own directory lock refused: it does not say.
inline constexpr std::string_view kEngineLockHolderText =
    "this disk graph's directory is held by another process (engine lock — the holder cannot be "
    "named).";

// The sentence for a failed save (ServedStale, LeaseBusy or LeaseFailed) of `tool`; `dirty`:
// whether the graph had unsaved changes when the save began.
std::string unsaved_changes_guidance(std::string_view tool, const ServedWriteResult& failure,
                                     bool dirty);

// ---- the bodies ------------------------------------------------------------------------------

ToolText load_graph_tool(const GraphToolContext& ctx, const LoadGraphArgs& args);
ToolText create_graph_tool(const GraphToolContext& ctx, const CreateGraphArgs& args);
ToolText save_graph_tool(const GraphToolContext& ctx, const SaveGraphArgs& args);
ToolText save_graph_as_tool(const GraphToolContext& ctx, const SaveGraphAsArgs& args);
ToolText reload_graph_tool(const GraphToolContext& ctx, const ReloadGraphArgs& args);

// ---- registration ----------------------------------------------------------------------------

// save_graph (when the settings enable it), then load_graph, create_graph and save_graph_as on
// a write-enabled server.
void register_lifecycle_tools(quillet::McpServer& server, std::shared_ptr<const GraphToolContext> ctx);
// reload_graph, for single-graph mode.
void reload_graph_definition(quillet::McpServer& server, std::shared_ptr<const GraphToolContext> ctx);

struct VaultReportSlot;

// rebuild_graph, for vault mode: the vault at `vault_dir` built afresh through the served
// state's producer and installed; the answer is the report the vault producer left in
// `last_report` ("Rebuilt the vault graph." without one), a failure "rebuild_graph error: {}".
ToolText rebuild_graph_tool(const GraphToolContext& ctx, const std::string& vault_dir,
                            VaultReportSlot& last_report);
void rebuild_graph_definition(quillet::McpServer& server, std::shared_ptr<const GraphToolContext> ctx,
                              std::string vault_dir, std::shared_ptr<VaultReportSlot> last_report);

std::string save_graph_description(bool writable);

}  // namespace tovlex::mcp_server
