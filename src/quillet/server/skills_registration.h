// Putting a resolved skill set in front of agents, and keeping it current.
//
// A registration pass (McpServer::inject_skills) gates every skill, then installs for each one
// that passes: an MCP prompt named after it (one assistant message holding the body), an entry
// in the loader tool `skill`, and, when the skill asks for it, a block at the end of each of its
// target tools' descriptions: a marker comment, "## When to use" with the description, and
// either a one-line pointer to the loader (lazy delivery) or the whole body under
// "## Methodology" (eager delivery). Results of a target tool then carry a hint line for each
// lazy skill its session has not loaded. Each pass first removes everything the previous one
// installed, so a pass is complete on its own.
//
// Embedding servers call `register_skills` once at start and keep a `SkillReloader` to rerun
// the pass after they re-resolved their skills (for example after the served graph changed);
// after a successful reinjection they tell the client that the tool list changed. In outline:
//
//   McpServerOptions options;                 // options.extensions = manifest.extensions
//   auto server = std::make_shared<McpServer>(options);
//   register_builtin_tools(*server, tools);   // and the host's own tools
//   SkillLayers layers;                       // the host's documents into layers.builtin
//   layers = builtin_framework_skills(std::move(layers));
//   layers.owned = {...};                     // e.g. "producer", then "graph"
//   layers = std::move(layers).with_project_dir(manifest_path)
//                .with_manifest_skills(manifest.skills, manifest_path);
//   register_skills(*server, skills::resolve_layers(layers));
//   SkillReloader reloader(server);           // later: reloader.reinject_skills(resolved)
//
// Tools registered after a pass carry no skill block until the next pass.
//
// Skill texts reach agents as tool descriptions and prompts: every layer a server admits is
// trusted to steer the agent, so layers from outside the operator's control (skills stored in a
// served file) need a gate of their own before they are resolved.
//
// Log lines use the target "quillet::server::server".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillet/server/mcp_server.h"
#include "quillet/server/skills.h"

namespace tovlex::quillet {

inline constexpr std::string_view kSkillLoaderName = "skill";
inline constexpr std::string_view kSkillMarkerPrefix = "<!-- mcp-skill:";

// ---- gates ----------------------------------------------------------------------------------

enum class ConditionResult : std::uint8_t { Holds, DoesNotHold, Undecidable };

struct ConditionOutcome {
  std::string text;  // "tool_registered: grep", ...
  ConditionResult result;
  bool operator==(const ConditionOutcome&) const = default;
};

struct GateOutcome {
  std::vector<ConditionOutcome> conditions;  // in the order node type, property, tool, extension
  bool passes = true;                        // every evaluated condition holds
};

// Graph conditions without a context (or without its answer) are undecidable; a tool condition
// holds when the tool is listed; an extension condition holds when `extensions` has the key with
// a value other than null and false.
GateOutcome evaluate_applies_when(const std::optional<AppliesWhen>& applies_when, const SkillGateContext* context,
                                  const std::set<std::string, std::less<>>& listed_tools, const Json& extensions);

// ---- texts ----------------------------------------------------------------------------------

// SipHash-1-3 with both keys zero over the body's bytes and the byte 0xFF.
std::uint64_t skill_body_fingerprint(std::string_view body);

// The block a skill appends to a target tool's description (leading blank line included).
// Lazy delivery with a loader points at the loader; otherwise the body is inlined.
std::string skill_block(std::string_view name, std::string_view description, std::string_view body,
                        Delivery delivery, const std::optional<std::string>& loader);

// The description without any skill block: cut at the first marker, together with the blank
// line before it. Nothing left means no description.
std::optional<std::string> strip_skill_blocks(const std::string& description);

// ---- the loader tool ------------------------------------------------------------------------

// What a pass hands its loader; fixed once the route is built.
struct SkillLoaderState {
  std::vector<std::string> names;  // advertised, ascending
  std::map<std::string, std::string, std::less<>> bodies;
  SessionSkillRecords* session_store = nullptr;  // the server's; the route lives in the server
};

struct SkillToolAnswer {
  bool is_error = false;
  std::string text;
};

// A load by name: the trimmed name is looked up exactly. Found: the body, recorded as loaded for
// `session` when there is one. Not found: 'No skill named "x" is active in this session. Active
// skills: a, b.' with the error flag.
SkillToolAnswer skill_tool(const SkillLoaderState& state, std::string_view name,
                           const std::optional<std::string>& session,
                           SessionSkillRecords::Clock::time_point now = SessionSkillRecords::Clock::now());

// The route of the loader tool `name`; its text goes through `finisher` (the host's result
// hook) when there is one.
RegisteredTool skill_tool_route(std::string_view name, std::shared_ptr<const SkillLoaderState> state,
                                McpServer::TextFinisher finisher);

// ---- entry points ---------------------------------------------------------------------------

// The start-up pass: what was advertised, or nothing when the pass was refused (the refusal is
// logged at ERROR and the server keeps what it had).
std::vector<SkillAdvertisement> register_skills(McpServer& server, const ResolvedSkills& skills);

// A handle for reruns of the registration pass that does not keep its server alive: once the
// server is gone, reinject_skills fails with "reinject_skills: the server this SkillReloader came
// from has been dropped". Safe to keep in a background task and to call from any thread that is
// not inside a result hook. Sessions that had loaded a skill whose body changed are hinted to
// load it again.
class SkillReloader {
 public:
  explicit SkillReloader(const std::shared_ptr<McpServer>& server) : server_(server) {}
  SkillPassResult reinject_skills(const ResolvedSkills& skills) const;

 private:
  std::weak_ptr<McpServer> server_;
};

}  // namespace tovlex::quillet
