// The tool framework's MCP server: the answer to every request and notification a client sends
// once the transport has decoded it.
//
// The framework answers initialize, server/discover, ping, the tool and prompt listings, the
// fixed empty answers and the protocol errors itself; tools/call runs a registered tool under
// the per-call response budget, retains over-budget results for the calling session and pages
// them through the expansion tool. After initialization it may ask the client for its roots.
//
// Handlers are synchronous: the serve loop runs every request and notification as a task of its
// own on a worker thread, so a slow tool or a roots request that waits for the client holds up
// nothing else. Locks are held only to copy a reference or a name, never while a tool or a prompt
// runs or while the client is awaited. Within tools/call the order is session records, tool
// registry, retained-result store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/retained.h"
#include "quillet/server/client_roots.h"
#include "quillet/server/jsonrpc.h"
#include "quillet/server/peer.h"
#include "quillet/server/serve.h"
#include "quillet/server/skills_core.h"

namespace tovlex::quillet {

using jsonrpc::ErrorObject;
using jsonrpc::Outcome;

// What a handler knows of the request it answers.
struct RequestContext {
  std::shared_ptr<Peer> peer;
  // The request's "_meta" object (null when it has none).
  Json meta;
  // What the transport attached to the request; null for notifications and direct calls.
  const jsonrpc::Extensions* extensions = nullptr;
  // The response options of a tools/call (its "_response" argument), for a tool that bounds
  // its own answer to them.
  ResponseOptions response;
};

// The input of a tool: its name and the call's arguments (an object, or absent).
struct ToolCall {
  std::string name;
  std::optional<Json> arguments;
  // A key the request's arguments object repeated (its text keeps both values, the decoded
  // arguments only the last): the argument readers refuse such a call.
  std::optional<std::string> repeated_argument;
};

// What a tool answers: a tool result (content blocks, optionally structuredContent, isError and
// _meta), a result of another kind (`ordinary` false; passed on untouched), or an error.
struct ToolResult {
  Json value;
  bool ordinary = true;
};

using ToolHandler = std::function<ToolResult(const ToolCall&, RequestContext&)>;

// Raised by a tool whose arguments do not read: tools/call turns it into an error result.
// The message is the reader's, after "failed to deserialize parameters: ".
ErrorObject deserialize_failure(std::string_view reader_message);

struct RegisteredTool {
  Json definition;  // the MCP Tool object: name, description, inputSchema, ...
  ToolHandler handler;
  // True for a handler that refuses a key its arguments object repeats itself, in its own words
  // (ToolCall::repeated_argument). Any other tool's call with such a key, and every call with a
  // key repeated deeper inside its arguments, is refused before the handler runs.
  bool refuses_repeated_arguments = false;
};

using PromptHandler = std::function<Outcome(const Json& arguments, RequestContext&)>;

struct RegisteredPrompt {
  Json definition;  // the MCP Prompt object: name, description, arguments
  PromptHandler handler;
};

// Optional: given the tool name, the call's arguments and its result, returns the value stored
// under "_meta" / "quillet/preview" of the result.
using PostProcessHook =
    std::function<Json(std::string_view tool, const Json& arguments, const Json& result)>;

struct McpServerOptions {
  std::optional<std::string> name;
  std::optional<std::string> instructions;
  // The served workspace, when it can adopt client roots.
  std::shared_ptr<ClientRootWorkspace> workspace;
  PostProcessHook post_process;
  // How long roots/list may take before the server goes on without the client's roots.
  std::chrono::milliseconds roots_timeout{5000};
  // The manifest's `extensions` object: skill gates read it (extension_enabled).
  Json extensions = Json::object();
};

// Which skills each client session has loaded; a session's record goes once it has been idle
// for the limit, and the least recently used ones go while more than 32 remain.
class SessionSkillRecords {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxRecords = 32;

  explicit SessionSkillRecords(std::chrono::seconds idle_limit = std::chrono::seconds(600))
      : idle_limit_(idle_limit) {}

  // Upkeep, then refreshes the session's record when it has one (it creates none).
  void touch(std::string_view session, Clock::time_point now);
  // Upkeep, then records a loaded skill, creating the session's record when needed.
  void mark_loaded(std::string_view session, std::string_view skill, Clock::time_point now);
  // The skills the session has loaded (empty without a record).
  std::set<std::string> loaded(std::string_view session) const;
  std::size_t size() const;
  // Takes the skills out of every record's loaded set, so that sessions are hinted to load
  // them again; no upkeep, and every record keeps its last use.
  void forget(const std::vector<std::string>& skills);

 private:
  struct Record {
    std::string session;
    std::set<std::string> loaded;
    Clock::time_point last_use;
  };
  void upkeep_locked(Clock::time_point now);

  std::chrono::seconds idle_limit_;
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// The session of the tool call running on this thread, for the duration of the tool's run.
std::optional<std::string> current_session();

// Known protocol versions, oldest first, and the server's default.
inline constexpr std::string_view kProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                         "2025-11-25", "2026-07-28"};
inline constexpr std::string_view kDefaultProtocolVersion = "2024-11-05";
inline constexpr std::string_view kCurrentProtocolVersion = "2026-07-28";
inline constexpr std::string_view kServerVersion = "0.4.12";

// The member that tells a result's type, and the type of a result that asks the client for
// input.
inline constexpr std::string_view kResultTypeKey = "resultType";
inline constexpr std::string_view kInputRequiredResultType = "input_required";

struct ResolvedSkills;

class McpServer : public RequestHandler {
 public:
  explicit McpServer(McpServerOptions options = {});

  // Registration. A route inserted under a name that is present replaces the earlier one.
  void insert_tool(RegisteredTool tool);
  void remove_tool(std::string_view name);
  // Replaces the handler of the tool of that name by `wrap(old handler)`, under the table's
  // write lock; false (and nothing changes) when no such tool is registered.
  bool wrap_tool_handler(std::string_view name, const std::function<ToolHandler(ToolHandler)>& wrap);
  void set_tool_disabled(std::string_view name, bool disabled);
  using ToolRoutes = std::map<std::string, RegisteredTool, std::less<>>;
  using HiddenTools = std::set<std::string, std::less<>>;
  // Several changes of the tool table as one step under its write lock: `edit` works on a copy
  // of the routes and the hidden names, which becomes the table when it returns. When it throws,
  // the table stays as it was, so a batch refused halfway leaves nothing half done.
  void edit_tools(const std::function<void(ToolRoutes& routes, HiddenTools& hidden)>& edit);
  void insert_prompt(RegisteredPrompt prompt);
  // The skill loader: listed without the budget argument, never budgeted or retained.
  void set_skill_loader_name(std::optional<std::string> name);

  // The answer to one request.
  Outcome handle_request(const jsonrpc::Request& request, RequestContext& ctx) override;
  // Everything but tools/call and prompts/get, which run registered handlers.
  bool answers_at_once(const jsonrpc::Request& request) const override;
  // tools/call: `params` holds "name" and optionally "arguments".
  Outcome call_tool(const Json& params, RequestContext& ctx);
  // Reacts to notifications/initialized and notifications/roots/list_changed; ignores others.
  void handle_notification(const jsonrpc::Notification& notification, RequestContext& ctx) override;
  // Asks the client for its roots and offers the first usable directory to the workspace. The
  // trigger ("initialized" or "roots/list_changed") is named in every log line.
  void fetch_client_roots(std::string_view trigger, RequestContext& ctx);

  // The server description that initialize and server/discover answer with.
  Json server_info() const;
  // The expansion tool's name for the current registry.
  std::string expansion_tool_name() const;

  RetainedResultStore& retained() { return retained_; }
  SessionSkillRecords& session_records() { return session_records_; }
  const McpServerOptions& options() const { return options_; }

  // ---- skills (skills_registration.cpp) ----
  // One registration pass over a resolved skill set: prompts, the loader tool "skill", skill
  // blocks in the target tools' descriptions and the per-tool lazy lists, replacing whatever
  // the previous pass installed. Refused (nothing changed) on a thread that is inside a result
  // hook or inside another pass.
  SkillPassResult inject_skills(const ResolvedSkills& skills);
  // The hint lines for the lazy skills of `tool` that the current session has not loaded,
  // joined by line feeds; none without a loader, for the loader itself, or with nothing to say.
  std::optional<std::string> skill_hints(std::string_view tool) const;
  // The finishing step the loader's text goes through (the host's result hook); installed by
  // register_builtin_tools.
  using TextFinisher = std::function<std::string(std::string_view tool, const Json& arguments, std::string text)>;
  void set_text_finisher(TextFinisher finisher);
  // A copy of what the last pass left behind.
  SkillRegistryState skill_state() const;
  // A registered tool's definition as stored (tools/list shows it decorated), or none.
  std::optional<Json> tool_definition(std::string_view name) const;
  // A registered tool's route (definition and handler) as stored, or none; for wrapping it.
  std::optional<RegisteredTool> tool_route(std::string_view name) const;

  // Stand-ins for the clocks, for tests of expiry.
  void set_clock(std::function<RetainedResultStore::Clock::time_point()> clock) {
    clock_ = std::move(clock);
  }

 private:
  struct ToolTable {
    ToolRoutes tools;
    HiddenTools disabled;
  };
  using PromptTable = std::map<std::string, RegisteredPrompt, std::less<>>;

  std::shared_ptr<const ToolTable> tool_table() const;
  std::shared_ptr<const PromptTable> prompt_table() const;
  std::optional<std::string> skill_loader() const;

  Outcome dispatch(const jsonrpc::Request& request, RequestContext& ctx, bool current);
  Outcome initialize(const Json& params, RequestContext& ctx);
  Outcome list_tools(bool current) const;
  Outcome list_prompts() const;
  Outcome get_prompt(const Json& params, RequestContext& ctx);
  Outcome call_registered(const ToolTable& table, ToolCall call, const ClientInitRecord& session,
                          RequestContext& ctx);
  Outcome call_expansion(const std::optional<Json>& arguments, const ClientInitRecord& session,
                         std::string_view expansion_name);

  McpServerOptions options_;
  mutable std::shared_mutex state_mutex_;
  std::shared_ptr<const ToolTable> tools_;
  std::shared_ptr<const PromptTable> prompts_;
  std::optional<std::string> skill_loader_name_;
  SkillRegistryState skill_state_;
  TextFinisher text_finisher_;

  SessionSkillRecords session_records_;
  RetainedResultStore retained_;
  std::function<RetainedResultStore::Clock::time_point()> clock_;
};

}  // namespace tovlex::quillet
