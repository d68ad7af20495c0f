// The graph server's skills: its own methodology documents, the skills an embedding program
// supplies (the "producer" layer) and the skills the served graph carries (the "graph" layer),
// handed to the framework's resolution and registration at start-up, and rebuilt after the
// served graph was replaced so that skills gated on the graph follow it.
//
// Graph-carried skills come from a file anyone who can write the graph controls; each is
// validated and parsed on its own, and a bad one is skipped with a warning, never fatal.
//
// Log lines use the target "tovlex_mcp_server::skills".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp_server/modes.h"
#include "mcp_server/tools/code_tools.h"
#include "quillet/server/manifest.h"
#include "quillet/server/skills.h"
#include "quillet/server/skills_registration.h"

namespace tovlex::quillet {
class McpServer;
class Peer;
}  // namespace tovlex::quillet

namespace tovlex::mcp_server {

inline constexpr std::size_t kSkillSessionBudget = 65536;

// The server's own skill files, in the order the registry adds them: (name, file text).
const std::vector<std::pair<std::string, std::string>>& builtin_skill_files();

// What the skill set is built from; kept for the rebuilds after a graph change.
struct SkillBuildInputs {
  // The manifest's path and its parsed `skills:` value, when there is a manifest.
  std::optional<std::string> manifest_path;
  std::optional<std::vector<quillet::SkillSource>> manifest_skills;
  std::vector<quillet::InlineSkill> producer_skills;
  ServeMode::Kind mode = ServeMode::Kind::Default;
  bool has_recipe_catalog = false;
  ServedGraphAccess graph;
};

// The built-in entries that apply to this server: four always, `vault_authoring` in vault mode,
// four on a code graph, `recipe_queries` with a recipe catalogue.
std::vector<std::pair<std::string, std::string>> builtin_skill_entries(const SkillBuildInputs& inputs);

// Answers the graph conditions of skill gates from the served graph.
class ServedGraphGate : public quillet::SkillGateContext {
 public:
  explicit ServedGraphGate(ServedGraphAccess graph) : graph_(std::move(graph)) {}
  std::optional<bool> graph_has_node_type(const std::vector<std::string>& node_types) const override;
  std::optional<bool> graph_has_property(const std::string& node_type,
                                         const std::string& prop_name) const override;

 private:
  ServedGraphAccess graph_;
};

// One entry left out of the skill set: what and why.
struct SkippedSkillEntry {
  std::string entry;
  std::string reason;
};

struct AssembledSkills {
  quillet::ResolvedSkills resolved;
  std::vector<SkippedSkillEntry> skipped;
  // Graph-carried skills that made it into the "graph" layer.
  std::size_t graph_skills = 0;
};

// The layers resolved into one set. Throws quillet::SkillError from the framework's resolution
// (MissingPath for a declared skills directory that is not there).
AssembledSkills assemble_skill_layers(const SkillBuildInputs& inputs);

// One warning per entry.
void log_skill_skipped(const std::vector<SkippedSkillEntry>& skipped);

// The catalogue of the registered skills, or none for an empty set.
std::optional<std::string> render_skills_catalogue(const std::vector<quillet::SkillAdvertisement>& skills);

// Sends tools/list_changed, then (when that went out) prompts/list_changed; a failed send is
// logged and nothing is retried.
void notify_tools_list_changed(const std::shared_ptr<quillet::Peer>& peer);

// What the rebuilds need from the start-up build.
struct SkillLayerInputs {
  SkillBuildInputs inputs;
  quillet::SkillReloader reloader;
};

// The shared cells of the skill layer: the rebuild inputs (empty when the layer was not set
// up), the catalogue of the served skills, and how to reach the connected client.
struct SkillCells {
  std::shared_mutex layer_mutex;
  std::optional<SkillLayerInputs> layer;
  std::shared_mutex catalogue_mutex;
  std::optional<std::string> catalogue;
  // The connected client's peer (null before one connected); may be empty.
  std::function<std::shared_ptr<quillet::Peer>()> client_peer;
  // Runs a task detached; empty when there is nothing to run it on.
  std::function<void(std::function<void()>)> spawn;

  std::optional<std::string> catalogue_text();
};

struct SkillRegistrySummary {
  std::size_t graph_skills = 0;     // registered with the "graph" label
  std::size_t producer_skills = 0;  // registered with the "producer" label
  std::size_t producer_offered = 0;
  std::size_t producer_body_bytes = 0;
};

// The start-up build. Throws quillet::Error for an invalid producer skill and for a declared
// skills directory that is missing; any other resolution failure leaves the session without
// skills (a warning) and returns an empty summary.
SkillRegistrySummary skills_registry_build(const std::shared_ptr<quillet::McpServer>& server,
                                           SkillBuildInputs inputs, const std::shared_ptr<SkillCells>& cells);

// The rebuild after a graph change: reassembles the layers from the start-up inputs and the
// graph served now, reinjects them, stores the new catalogue and tells a connected client that
// its tool and prompt lists changed. Outcomes are logged; an empty layer cell does nothing.
void rebuild_skill_layer(const std::shared_ptr<SkillCells>& cells);

// The graph-change callback that runs the rebuild.
std::function<void()> skill_rebuild_hook(std::shared_ptr<SkillCells> cells);

}  // namespace tovlex::mcp_server
